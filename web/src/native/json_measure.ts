// Measures the exact UTF-8 size of a value's compact JSON text without building the text, so
// that a record too large for its bound is refused before serialising it costs the memory the
// bound protects. The replies the core sends are held to their bounds with it too.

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
