// The checks replies are held to: exact key sets, texts bounded in UTF-8 bytes, revision and
// reference texts. The command map and the areas' own readers share them.
const LONG_TEXT = 4_096;
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
const ASCII_RUNS = /[\x00-\x7f]+/g;
const TWO_BYTE_RUNS = /[\u0080-\u07ff\uD800-\uDFFF]+/g;

/** The UTF-8 length of `text`; undefined when it holds a lone surrogate. */
export function utf8Length(text: string): number | undefined {
  return text.length > LONG_TEXT ? longUtf8Length(text) : shortUtf8Length(text);
}

/**
 * A long text (a whole stored record, say) counted by the regular-expression engine: a code unit
 * past ASCII adds a byte, one past U+07FF (not a surrogate) another; a pair's two units make four.
 * The unit-by-unit loop ran several times slower on such a text inside the page than alone.
 */
function longUtf8Length(text: string): number | undefined {
  if (!wellFormed(text)) return undefined;
  const beyondAscii = text.replace(ASCII_RUNS, '');
  const threeBytes = beyondAscii.replace(TWO_BYTE_RUNS, '');
  return text.length + beyondAscii.length + threeBytes.length;
}

// The engine's own check where it has one: on a whole record pair (23 MB) the pattern took a
// quarter of the page's time while the reply was taken in.
function wellFormed(text: string): boolean {
  const own = (text as { isWellFormed?: () => boolean }).isWellFormed;
  return typeof own === 'function' ? own.call(text) : !LONE_SURROGATE.test(text);
}

function shortUtf8Length(text: string): number | undefined {
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (!(next >= 0xdc00 && next <= 0xdfff)) return undefined;
      bytes += 4;
      i += 1;
    } else if (unit >= 0xdc00 && unit <= 0xdfff) return undefined;
    else bytes += 3;
  }
  return bytes;
}

/** A text that is not blank (unless allowed) and fits `maxBytes` as UTF-8; lone surrogates fail. */
export function boundedText(value: unknown, maxBytes: number, allowEmpty = false): value is string {
  if (typeof value !== 'string') return false;
  if (!allowEmpty && value.trim().length === 0) return false;
  if (value.length > maxBytes) return false;
  const bytes = utf8Length(value);
  return bytes !== undefined && bytes <= maxBytes;
}

/** A plain object with exactly the allowed own keys, every required one, and only data properties. */
export function exactRecord(
  value: unknown,
  required: readonly string[],
  optional: readonly string[] = [],
): value is Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const prototype: unknown = Object.getPrototypeOf(value);
  if (prototype !== Object.prototype && prototype !== null) return false;
  const allowed = new Set([...required, ...optional]);
  for (const key of Reflect.ownKeys(value)) {
    if (typeof key !== 'string' || !allowed.has(key)) return false;
    const descriptor = Object.getOwnPropertyDescriptor(value, key);
    if (!descriptor || !('value' in descriptor)) return false;
  }
  return required.every((key) => Object.prototype.hasOwnProperty.call(value, key));
}

const MAX_REVISION = 9223372036854775807n;

/** A decimal revision text: "0", or no leading zero, at most 19 digits and 9223372036854775807. */
export function isRevisionText(value: unknown): value is string {
  if (typeof value !== 'string' || !/^(0|[1-9][0-9]{0,18})$/.test(value)) return false;
  return BigInt(value) <= MAX_REVISION;
}

/** A reference to a title, file, download or job: 64 lowercase hexadecimal digits. */
export function isReferenceText(value: unknown): value is string {
  return typeof value === 'string' && /^[0-9a-f]{64}$/.test(value);
}

/** Opaque text: 1 to `limit` UTF-8 bytes, not blank, no control characters, no address. */
export function isOpaqueText(value: unknown, limit = 256): value is string {
  return typeof value === 'string' && value.trim() !== '' && new TextEncoder().encode(value).length <= limit &&
    !/[\u0000-\u001f\u007f]/.test(value) && !/https?:\/\//i.test(value);
}
