// The few file reads the scan tests make to load the sample playlists; the front end itself
// never touches the file system, so the Node type package is not a dependency.
declare module 'node:fs' {
  export function existsSync(path: string): boolean;
  export function readdirSync(path: string): string[];
  export function readFileSync(path: string, encoding: 'utf8'): string;
}
