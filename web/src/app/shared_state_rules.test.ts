// Shared state has one way in: stores. Local storage is reached only through the settings store,
// and no page code sends a data change as a DOM event with a payload (the window shell's notices
// come from outside the page and are only listened to). Tests may stand in for either.
import { readdirSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const ROOT = decodeURIComponent(new URL('..', import.meta.url).pathname);
const SETTINGS_STORE = 'records/settings_store.ts';

/** The page's own sources under web/src, as paths with forward slashes; tests left out. */
function sources(): string[] {
  return readdirSync(ROOT, { recursive: true })
    .map((path) => path.replaceAll('\\', '/'))
    .filter((path) => /\.ts$/.test(path) && !/\.test\.ts$/.test(path) && !/\.d\.ts$/.test(path));
}

/** The files among `files` whose code (comments left out) matches `pattern`, with the first such line. */
function offenders(files: ReadonlyMap<string, string>, pattern: RegExp): string[] {
  const found: string[] = [];
  for (const [file, text] of files) {
    // Comments are blanked, keeping their line breaks so that the line reported is the real one.
    const code = text.replace(/\/\*[\s\S]*?\*\//g, (comment) => comment.replace(/[^\n]/g, ' ')).replace(/(^|\s)\/\/.*$/gm, '$1');
    const at = code.search(pattern);
    if (at >= 0) found.push(`${file}:${code.slice(0, at).split('\n').length}`);
  }
  return found;
}

const LOCAL_STORAGE = /\blocalStorage\b/;
const DATA_EVENT = /\bnew\s+CustomEvent\b/;

describe('shared state rules', () => {
  const files = new Map(sources().map((file) => [file, readFileSync(ROOT + file, 'utf8')]));

  it('find the page sources', () => {
    expect(files.has(SETTINGS_STORE)).toBe(true);
    expect(files.size).toBeGreaterThan(100);
  });

  it('let only the settings store touch local storage', () => {
    const others = new Map([...files].filter(([file]) => file !== SETTINGS_STORE));
    expect(offenders(others, LOCAL_STORAGE)).toEqual([]);
  });

  it('let no page code dispatch an event that carries data', () => {
    expect(offenders(files, DATA_EVENT)).toEqual([]);
  });

  it.each<[string, string, RegExp, boolean]>([
    ['a read of local storage', "const kind = localStorage.getItem('zorv.deviceKind');", LOCAL_STORAGE, true],
    ['local storage through the window', 'return window.localStorage;', LOCAL_STORAGE, true],
    ['local storage named in a comment', '// kept in localStorage by the settings store', LOCAL_STORAGE, false],
    ['local storage after an address', "fetch('https://a.example'); localStorage.clear();", LOCAL_STORAGE, true],
    ['a setting of another name', 'const localStorageKey = 1;', LOCAL_STORAGE, false],
    ['an event with a payload', "list.dispatchEvent(new CustomEvent('catalog-changed', { detail }));", DATA_EVENT, true],
    ['an event with a payload over lines', 'target.dispatchEvent(new\n  CustomEvent(type));', DATA_EVENT, true],
    ['a plain notification', "video.dispatchEvent(new Event('subtitle-choices-change'));", DATA_EVENT, false],
  ])('tell %s apart', (_name, text, pattern, offends) => {
    expect(offenders(new Map([['planted.ts', text]]), pattern)).toEqual(offends ? ['planted.ts:1'] : []);
  });
});
