// Measures the exact UTF-8 size of a value's compact JSON text without building the text, so
// that a record too large for its bound is refused before serialising it costs the memory the
// bound protects. Also the deep freeze that hands plain data between stages without copies.

export const MAX_ADMISSION_LIMIT = 67_108_864;
const MAX_DEPTH = 32;

/** Raised when the measured size passes the caller's bound; callers map it to their own text. */
export class JsonBoundError extends Error {
  constructor() {
    super('JSON record exceeds its storage bound.');
    this.name = 'JsonBoundError';
  }
}

const NOT_PLAIN = 'JSON byte admission requires normalized plain data.';

// Bytes of a string's JSON text: quotes, escapes, and UTF-8 for the rest. JSON.stringify escapes
// lone surrogates as \uXXXX, which this counts the same way.
export function jsonStringBytes(text: string): number {
  let bytes = 2;
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit === 0x22 || unit === 0x5c) bytes += 2;
    else if (unit < 0x20) bytes += unit === 8 || unit === 9 || unit === 10 || unit === 12 || unit === 13 ? 2 : 6;
    else if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i += 1;
      } else bytes += 6;
    } else if (unit >= 0xdc00 && unit <= 0xdfff) bytes += 6;
    else bytes += 3;
  }
  return bytes;
}

function isPlainRecord(value: object): boolean {
  const prototype: unknown = Object.getPrototypeOf(value);
  return prototype === Object.prototype || prototype === null;
}

/** The own keys of a plain record in JSON order, or undefined when the record is not plain. */
function plainRecordKeys(value: object): string[] | undefined {
  if (!isPlainRecord(value)) return undefined;
  const keys: string[] = [];
  for (const key of Reflect.ownKeys(value)) {
    if (typeof key !== 'string' || key === 'toJSON') return undefined;
    const descriptor = Object.getOwnPropertyDescriptor(value, key);
    if (!descriptor || !('value' in descriptor) || !descriptor.enumerable) return undefined;
    keys.push(key);
  }
  return keys;
}

function isDenseArray(value: unknown[]): boolean {
  if (Object.getPrototypeOf(value) !== Array.prototype) return false;
  const keys = Reflect.ownKeys(value);
  if (keys.length !== value.length + 1) return false; // indices plus length, nothing else
  for (let i = 0; i < value.length; i += 1) {
    const descriptor = Object.getOwnPropertyDescriptor(value, i);
    if (!descriptor || !('value' in descriptor)) return false;
  }
  return true;
}

/**
 * The exact number of bytes of the compact UTF-8 JSON text of `value`. Refuses anything that is
 * not plain data, cycles and nesting deeper than 32 levels; raises JsonBoundError as soon as
 * the running total passes `limit`.
 */
export function admit(value: unknown, limit: number, signal?: AbortSignal): number {
  if (!Number.isSafeInteger(limit) || limit < 0 || limit > MAX_ADMISSION_LIMIT) {
    throw new Error('JSON byte admission limit is invalid.');
  }
  const path = new Set<object>();
  let total = 0;
  const add = (bytes: number) => {
    total += bytes;
    if (total > limit) throw new JsonBoundError();
  };
  const visit = (node: unknown, depth: number): void => {
    signal?.throwIfAborted();
    if (depth > MAX_DEPTH) throw new Error(NOT_PLAIN);
    if (node === null) return add(4);
    switch (typeof node) {
      case 'string':
        return add(jsonStringBytes(node));
      case 'boolean':
        return add(node ? 4 : 5);
      case 'number':
        if (!Number.isFinite(node)) throw new Error(NOT_PLAIN);
        return add(JSON.stringify(node).length);
      case 'object':
        break;
      default:
        throw new Error(NOT_PLAIN);
    }
    const object = node as object;
    if (path.has(object)) throw new Error(NOT_PLAIN);
    path.add(object);
    add(2);
    if (Array.isArray(object)) {
      if (!isDenseArray(object)) throw new Error(NOT_PLAIN);
      object.forEach((element, index) => {
        if (index > 0) add(1);
        visit(element, depth + 1);
      });
    } else {
      const keys = plainRecordKeys(object);
      if (!keys) throw new Error(NOT_PLAIN);
      keys.forEach((key, index) => {
        add((index > 0 ? 1 : 0) + jsonStringBytes(key) + 1);
        visit((object as Record<string, unknown>)[key], depth + 1);
      });
    }
    path.delete(object);
  };
  visit(value, 0);
  return total;
}

/** Freezes every record and array reachable from `value` (shared values once) and returns it. */
export function deepFreeze<T>(value: T): T {
  const seen = new Set<object>();
  const walk = (node: unknown) => {
    if (typeof node !== 'object' || node === null || seen.has(node)) return;
    seen.add(node);
    for (const key of Reflect.ownKeys(node)) {
      const descriptor = Object.getOwnPropertyDescriptor(node, key);
      if (descriptor && 'value' in descriptor) walk(descriptor.value);
    }
    Object.freeze(node);
  };
  walk(value);
  return value;
}

/** A JSON object: not null, not an array. */
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Owned data: large parse results and check scopes are handed between stages frozen, so that a
// stage may keep and read them without copying. The walk is iterative and yields now and then,
// so freezing 100,000 channels never holds the page for long.
const OWNED_MAX_DEPTH = 32;
const OWNED_MAX_OBJECTS = 1_000_000;
const OWNED_MAX_MEMBERS = 8_000_000;
const OWNED_MAX_ARRAY = 100_000;
const OWNED_MAX_RECORD_KEYS = 32;
const OWNED_SIGNAL_EVERY = 128;
const OWNED_YIELD_EVERY = 16_384;

interface OwnedWalk {
  /** Freeze each object once walked; otherwise every object must be frozen already. */
  freeze: boolean;
  shape: string;
  bound: string;
}

const yieldToEvents = (): Promise<void> => new Promise((resume) => setTimeout(resume, 0));

/** Walks everything reachable from `root` as plain data within the owned bounds. */
async function walkOwned(root: unknown, walk: OwnedWalk, signal?: AbortSignal): Promise<void> {
  const fail = (message: string): never => { throw new Error(message); };
  const done = new Set<object>();
  const path = new Set<object>();
  const stack: Array<{ node: object; keys: string[]; next: number; depth: number }> = [];
  let objects = 0;
  let members = 0;
  const enter = (value: unknown, depth: number): void => {
    if (value === null || value === undefined || typeof value === 'string' || typeof value === 'number' || typeof value === 'boolean') return;
    if (typeof value !== 'object' || depth > OWNED_MAX_DEPTH || path.has(value)) fail(walk.shape);
    const node = value as object;
    if (done.has(node)) return;
    if (++objects > OWNED_MAX_OBJECTS) fail(walk.bound);
    if (!walk.freeze && !Object.isFrozen(node)) fail(walk.shape);
    const own = Reflect.ownKeys(node);
    if (!own.every((key): key is string => typeof key === 'string')) fail(walk.shape);
    let keys = own as string[];
    if (Array.isArray(node)) {
      const { length } = node;
      const indices = keys.filter((key) => key !== 'length');
      const dense = walk.freeze ? keys.length === length + 1 : keys.length <= length + 1;
      if (Object.getPrototypeOf(node) !== Array.prototype || length > OWNED_MAX_ARRAY || !dense ||
          !indices.every((key) => String(Number(key)) === key && Number(key) < length)) fail(walk.shape);
      keys = indices;
    } else {
      const prototype = Object.getPrototypeOf(node);
      if ((prototype !== Object.prototype && prototype !== null) || keys.length > OWNED_MAX_RECORD_KEYS) fail(walk.shape);
    }
    path.add(node);
    stack.push({ node, keys, next: 0, depth });
  };
  enter(root, 0);
  while (stack.length > 0) {
    const frame = stack[stack.length - 1]!;
    if (frame.next === frame.keys.length) {
      stack.pop();
      path.delete(frame.node);
      done.add(frame.node);
      if (walk.freeze) Object.freeze(frame.node);
      continue;
    }
    const key = frame.keys[frame.next++]!;
    const descriptor = Object.getOwnPropertyDescriptor(frame.node, key);
    if (!descriptor || !('value' in descriptor)) fail(walk.shape);
    if (++members > OWNED_MAX_MEMBERS) fail(walk.bound);
    if (members % OWNED_SIGNAL_EVERY === 0) signal?.throwIfAborted();
    if (members % OWNED_YIELD_EVERY === 0) await yieldToEvents();
    enter(descriptor!.value, frame.depth + 1);
  }
}

const OWNED_COLLECTION = 'Owned collection requires bounded plain playlist data.';
const rawCounts = new WeakMap<object, number>();

export interface OwnedParseResult<Channel> {
  readonly channels: readonly Channel[];
  readonly warnings: readonly unknown[];
}

/**
 * Freezes a parse result in place and answers a new frozen result with `dedupe`'s channels;
 * the count before de-duplication is kept beside it for one `rawCount`.
 */
export async function ownCollection<Channel, Result extends OwnedParseResult<Channel>>(
  result: Result, signal?: AbortSignal, dedupe: (channels: readonly Channel[]) => Channel[] = (channels) => [...channels],
): Promise<Result> {
  const member = (name: string): unknown => {
    const descriptor = isRecord(result) ? Object.getOwnPropertyDescriptor(result, name) : undefined;
    return descriptor && 'value' in descriptor ? descriptor.value : undefined;
  };
  const channels = member('channels');
  if (!Array.isArray(channels) || !Array.isArray(member('warnings')) || channels.length > OWNED_MAX_ARRAY) throw new Error(OWNED_COLLECTION);
  await walkOwned(result, { freeze: true, shape: OWNED_COLLECTION, bound: OWNED_COLLECTION }, signal);
  const owned = Object.freeze({ ...result, channels: Object.freeze(dedupe(channels as Channel[])) });
  rawCounts.set(owned, channels.length);
  return owned;
}

/** The channel count of an owned result before de-duplication; asked once, then undefined. */
export function rawCount(owned: unknown): number | undefined {
  if (typeof owned !== 'object' || owned === null) return undefined;
  const count = rawCounts.get(owned);
  rawCounts.delete(owned);
  return count;
}

/** Passes only when the review's candidates are deeply frozen plain data within the owned bounds. */
export async function verifyOwnedCheckSnapshot(review: { candidates: unknown }, signal?: AbortSignal): Promise<void> {
  const shape = 'Owned channel check requires a deeply frozen data snapshot.';
  const candidates = isRecord(review) ? Object.getOwnPropertyDescriptor(review, 'candidates') : undefined;
  if (!candidates || !('value' in candidates) || !Array.isArray(candidates.value) || candidates.value.length > OWNED_MAX_ARRAY) {
    throw new Error(shape);
  }
  await walkOwned(candidates.value, { freeze: false, shape, bound: 'Owned channel check snapshot exceeds its verification bound.' }, signal);
}
