// Candidate de-duplication by canonical form: two candidates are the same when every member
// has the same type and value, whatever the member order. Used in the parser worker and again
// wherever a collection of candidates from elsewhere is taken over, so it also refuses input
// that is not plain finite data.
import { PLAYLIST_ENTRY_LIMIT, PlaylistError } from './playlist';

const MAX_DEPTH = 32;
const MAX_STRING = 16_384;

const metadataError = (message: string) => new PlaylistError('metadata', message);
const NOT_DATA = 'Candidate metadata is not finite JSON data.';

/**
 * The JSON text of a value's canonical form: each value is [type, value], numbers keep -0
 * as "-0", object members are sorted by name, and an absent value is the word "undefined".
 * Built directly as text, without the intermediate pairs.
 */
export function canonicalText(value: unknown): string {
  const path = new Set<object>();
  const write = (item: unknown, depth: number): string => {
    if (depth > MAX_DEPTH) throw metadataError('Candidate metadata nesting exceeds the supported limit.');
    switch (typeof item) {
      case 'undefined':
        return '"undefined"';
      case 'string':
        if (item.length > MAX_STRING) {
          throw metadataError('A candidate metadata field exceeds the supported size limit.');
        }
        return `["string",${JSON.stringify(item)}]`;
      case 'number':
        if (!Number.isFinite(item)) throw metadataError(NOT_DATA);
        return Object.is(item, -0) ? '["number","-0"]' : `["number",${JSON.stringify(item)}]`;
      case 'boolean':
        return `["boolean",${item ? 'true' : 'false'}]`;
      case 'object':
        break;
      default:
        throw metadataError(NOT_DATA);
    }
    if (item === null) return '["null",null]';
    if (path.has(item)) throw metadataError(NOT_DATA);
    path.add(item);
    let text: string;
    if (Array.isArray(item)) {
      if (Object.getPrototypeOf(item) !== Array.prototype) throw metadataError('Candidate metadata must use plain records.');
      const parts: string[] = [];
      for (let i = 0; i < item.length; i += 1) {
        const descriptor = Object.getOwnPropertyDescriptor(item, i);
        if (descriptor !== undefined && !('value' in descriptor)) throw metadataError(NOT_DATA);
        parts.push(write(descriptor?.value, depth + 1));
      }
      text = `["array",[${parts.join(',')}]]`;
    } else {
      const prototype: unknown = Object.getPrototypeOf(item);
      if (prototype !== Object.prototype && prototype !== null) {
        throw metadataError('Candidate metadata must use plain records.');
      }
      const keys = Reflect.ownKeys(item);
      if (keys.some((key) => typeof key !== 'string')) throw metadataError(NOT_DATA);
      const parts: string[] = [];
      for (const key of (keys as string[]).sort()) {
        const descriptor = Object.getOwnPropertyDescriptor(item, key) as PropertyDescriptor;
        if (!('value' in descriptor)) throw metadataError(NOT_DATA);
        parts.push(`[${JSON.stringify(key)},${write(descriptor.value, depth + 1)}]`);
      }
      text = `["object",[${parts.join(',')}]]`;
    }
    path.delete(item);
    return text;
  };
  return write(value, 1);
}

/** The candidates without repeats, first occurrence kept, in input order. */
export function dedupeCandidates<T>(candidates: readonly T[]): T[] {
  if (candidates.length > PLAYLIST_ENTRY_LIMIT) {
    throw new PlaylistError(
      'entries',
      'Collection exceeds the 100,000 candidate limit. Narrow the configured sources and retry.',
    );
  }
  const seen = new Set<string>();
  const kept: T[] = [];
  for (const candidate of candidates) {
    const key = canonicalText(candidate);
    if (seen.has(key)) continue;
    seen.add(key);
    kept.push(candidate);
  }
  return kept;
}
