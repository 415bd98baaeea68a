// What the QR decoding test uses of Node to run the independent reader; the front end itself
// never starts programs, so the Node type package is not a dependency.
declare module 'node:child_process' {
  export function execFileSync(file: string, args: string[], options: { stdio: 'ignore' }): unknown;
  export function execFile(
    file: string, args: string[], options: { encoding: 'buffer' },
    callback: (error: Error | null, stdout: Uint8Array, stderr: Uint8Array) => void,
  ): unknown;
}
declare module 'node:fs' {
  export function mkdtempSync(prefix: string): string;
  export function rmSync(path: string, options: { recursive: true; force: true }): void;
  export function writeFileSync(path: string, data: string): void;
}
declare module 'node:os' {
  export function tmpdir(): string;
}
declare module 'node:process' {
  export const env: Record<string, string | undefined>;
}
// The favourites list test checks the digests with Node's own SHA-256, independent of the page's.
declare module 'node:crypto' {
  export function createHash(algorithm: 'sha256'): {
    update(data: string, encoding: 'utf8'): { digest(encoding: 'hex'): string };
  };
}
