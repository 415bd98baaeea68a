// A programme's categories in one normalised form: bounded, folded for comparison, without
// duplicates, and a key that two programmes with the same categories share.
import { utf8Length } from './reply_checks';

export interface GuideCategory {
  text: string;
  language?: string | null;
}

export const CATEGORIES_INVALID = 'Invalid program categories.';
const MAX_CATEGORIES = 32;
const MAX_TEXT_BYTES = 512;
const MAX_TOTAL_BYTES = 4_096;
const LANGUAGE = /^[A-Za-z0-9-]{1,32}$/;
// Controls other than tab, line feed and carriage return, and the C1 range.
const CONTROL = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/;

/** NFKC, lower-cased, white space runs (U+FEFF included) folded to one space, trimmed. */
export function foldCategory(text: string): string {
  return text.normalize('NFKC').toLowerCase().split(/[\s\ufeff]+/u).filter((piece) => piece !== '').join(' ');
}

const fail = (): never => {
  throw new Error(CATEGORIES_INVALID);
};

function isPlain(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) &&
    [Object.prototype, null].includes(Object.getPrototypeOf(value) as object | null);
}

/** The checked, de-duplicated categories (first kept), frozen; anything malformed throws. */
export function normalizeCategories(value: unknown): readonly Readonly<GuideCategory>[] {
  if (!Array.isArray(value) || value.length > MAX_CATEGORIES) return fail();
  const seen = new Set<string>();
  const kept: GuideCategory[] = [];
  let total = 0;
  for (const entry of value) {
    if (!isPlain(entry) || !Object.keys(entry).every((key) => key === 'text' || key === 'language')) fail();
    const { text, language } = entry as { text: unknown; language?: unknown };
    if (typeof text !== 'string' || text.trim() === '' || CONTROL.test(text)) fail();
    const bytes = utf8Length(text as string);
    if (bytes === undefined || bytes > MAX_TEXT_BYTES) fail();
    total += bytes!;
    if (total > MAX_TOTAL_BYTES) fail();
    if (language !== undefined && language !== null && (typeof language !== 'string' || !LANGUAGE.test(language))) fail();
    const folded = foldCategory(text as string);
    if (folded === '') fail();
    const key = JSON.stringify([folded, typeof language === 'string' ? language.toLowerCase() : null]);
    if (seen.has(key)) continue;
    seen.add(key);
    kept.push(Object.freeze({ text: (text as string).trim(), ...(language !== undefined ? { language: language as string | null } : {}) }));
  }
  return Object.freeze(kept);
}

const byCodePoints = (a: string, b: string): number => {
  const left = [...a];
  const right = [...b];
  for (let i = 0; i < Math.min(left.length, right.length); i += 1) {
    const diff = left[i]!.codePointAt(0)! - right[i]!.codePointAt(0)!;
    if (diff !== 0) return diff;
  }
  return left.length - right.length;
};

/** The JSON text of the sorted (folded text, language) pairs: equal for equal category sets. */
export function categoryKey(categories: readonly GuideCategory[]): string {
  const pairs = categories.map((c) => [foldCategory(c.text), typeof c.language === 'string' ? c.language.toLowerCase() : null] as const);
  pairs.sort((a, b) => byCodePoints(a[0], b[0]) || byCodePoints(a[1] ?? '', b[1] ?? ''));
  return JSON.stringify(pairs);
}
