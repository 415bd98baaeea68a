// The few file reads the tests make (the sample playlists, the shared state rules); the front end itself
// never touches the file system, so the Node type package is not a dependency.
declare module 'node:fs' {
  export function existsSync(path: string): boolean;
  export function readdirSync(path: string): string[];
  /** Every file and folder below `path`, as paths relative to it. */
  export function readdirSync(path: string, options: { recursive: true }): string[];
  export function readFileSync(path: string, encoding: 'utf8'): string;
}
