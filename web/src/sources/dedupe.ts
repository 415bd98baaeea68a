// Candidate de-duplication by canonical form: two candidates are the same when every member
// has the same type and value, whatever the member order. Used in the parser worker and again
// wherever a collection of candidates from elsewhere is taken over, so it also refuses input
// that is not plain finite data.
import { PLAYLIST_ENTRY_LIMIT, PlaylistError, type ChannelCandidate } from './playlist';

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

function checkCount(candidates: readonly unknown[]): void {
  if (candidates.length > PLAYLIST_ENTRY_LIMIT) {
    throw new PlaylistError(
      'entries',
      'Collection exceeds the 100,000 candidate limit. Narrow the configured sources and retry.',
    );
  }
}

/** The candidates without repeats, first occurrence kept, in input order. */
export function dedupeCandidates<T>(candidates: readonly T[]): T[] {
  checkCount(candidates);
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

/**
 * The same result as dedupeCandidates for the parser's own output, whose members are plain
 * data within the limits by construction. Repeats share their address, so candidates are
 * grouped by it and canonical texts are built only inside a group of two or more: a large
 * playlist of distinct addresses builds none, which keeps the parse's peak memory down.
 */
export function dedupeParsedCandidates(candidates: readonly ChannelCandidate[]): ChannelCandidate[] {
  checkCount(candidates);
  const firsts = new Map<string, ChannelCandidate>();
  const texts = new Map<string, Set<string>>(); // only for addresses seen more than once
  const kept: ChannelCandidate[] = [];
  for (const candidate of candidates) {
    const address = candidate.urls[0] as string;
    const first = firsts.get(address);
    if (first === undefined) {
      firsts.set(address, candidate);
      kept.push(candidate);
      continue;
    }
    let seen = texts.get(address);
    if (seen === undefined) texts.set(address, (seen = new Set([canonicalText(first)])));
    const text = canonicalText(candidate);
    if (seen.has(text)) continue;
    seen.add(text);
    kept.push(candidate);
  }
  return kept;
}
