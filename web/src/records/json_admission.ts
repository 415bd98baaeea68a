// The JSON size measure (kept in native/, where the replies are measured too), the deep freeze
// that hands plain data between stages without copies, and the owned collections.

export { admit, JsonBoundError, jsonStringBytes, MAX_ADMISSION_LIMIT } from '../native/json_measure';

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
