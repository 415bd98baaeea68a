// Extended M3U playlists into channel candidates of one source. Pure and synchronous: the
// parser workers run it off the page, and the tests run it directly. Every limit is checked
// before the work it protects (whole text before splitting, each line before parsing it).
import { boundedText } from '../native/bridge';
import { hashUnits, KeyHashes } from './hashed_slots';
import { plainWebAddress } from './playlist_address';
import type { ChannelGeography, GeographyProvenance } from '../records/catalog_document';

export const PLAYLIST_TEXT_LIMIT = 20_971_520;
export const PLAYLIST_ENTRY_LIMIT = 100_000;
export const PLAYLIST_LINE_LIMIT = 16_384;

export type PlaylistErrorCode =
  | 'source'
  | 'size'
  | 'line'
  | 'header'
  | 'metadata'
  | 'entry'
  | 'name'
  | 'entries'
  | 'protocol'
  | 'url'
  | 'empty'
  | 'identity';

/** A parse or reconciliation failure; `message` is the sentence the user sees. */
export class PlaylistError extends Error {
  constructor(
    readonly code: PlaylistErrorCode,
    message: string,
  ) {
    super(message);
    this.name = 'PlaylistError';
  }
}

export interface ChannelCandidate {
  sourceId: string;
  providerId?: string;
  name: string;
  category: string;
  urls: string[];
  geography?: ChannelGeography;
  geographyProvenance?: GeographyProvenance[];
}

export interface ParseResult {
  channels: ChannelCandidate[];
  warnings: string[];
}

const MISSING_URL = 'A channel entry is missing its stream URL.';
const PROTOCOL = 'Only HTTP and HTTPS stream URLs are supported.';

/** UTF-8 bytes beyond one per code unit in text[from, to); a lone surrogate counts as its 3-byte replacement. */
function extraUtf8Bytes(text: string, from: number, to: number): number {
  let extra = 0;
  for (let i = from; i < to; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) continue;
    if (unit < 0x800) extra += 1;
    else if (unit >= 0xd800 && unit <= 0xdbff && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      extra += 2; // four bytes for two code units
      i += 1;
    } else extra += 2;
  }
  return extra;
}

const SURROGATES = /[\ud800-\udfff]/g;

/** Position of the first surrogate code unit at or after `from`, or the text's length when none. */
function nextSurrogate(text: string, from: number): number {
  SURROGATES.lastIndex = from;
  return SURROGATES.test(text) ? SURROGATES.lastIndex - 1 : text.length;
}

const ASCII_RUN = /[\x00-\x7f]*/y;
// Past this many units found one by one, the rest of the text is counted in one loop.
const SEARCHED_UNITS = 4_096;

/**
 * UTF-8 length without encoding, and where the first surrogate code unit lies (the text's
 * length when there is none): the count meets every surrogate on its way.
 */
function utf8Length(text: string): { bytes: number; surrogate: number } {
  // Playlists are nearly all ASCII: the pattern passes over runs of ASCII at native speed and
  // stops only where there is something to count.
  const length = text.length;
  let bytes = length;
  let surrogate = length;
  let found = 0;
  ASCII_RUN.lastIndex = 0;
  for (;;) {
    ASCII_RUN.test(text);
    const at = ASCII_RUN.lastIndex;
    if (at === length) break;
    if ((found += 1) > SEARCHED_UNITS) {
      return { bytes: bytes + extraUtf8Bytes(text, at, length), surrogate: surrogate < length ? surrogate : nextSurrogate(text, at) };
    }
    const unit = text.charCodeAt(at);
    if (surrogate === length && unit >= 0xd800 && unit <= 0xdfff) surrogate = at;
    const end = unit >= 0xd800 && unit <= 0xdbff && (text.charCodeAt(at + 1) & 0xfc00) === 0xdc00 ? at + 2 : at + 1;
    bytes += extraUtf8Bytes(text, at, end);
    ASCII_RUN.lastIndex = end;
  }
  return { bytes, surrogate };
}

/** -1 when the text is over the size limit, else where its first surrogate code unit lies (its length when none). */
function firstSurrogateWithinSize(text: string): number {
  if (text.length > PLAYLIST_TEXT_LIMIT) return -1;
  // Each code unit is at least one byte and at most three, so most texts need no count.
  if (text.length * 3 <= PLAYLIST_TEXT_LIMIT) return nextSurrogate(text, 0);
  const { bytes, surrogate } = utf8Length(text);
  return bytes > PLAYLIST_TEXT_LIMIT ? -1 : surrogate;
}

export function exceedsPlaylistSize(text: string): boolean {
  if (text.length > PLAYLIST_TEXT_LIMIT) return true;
  return text.length * 3 > PLAYLIST_TEXT_LIMIT && utf8Length(text).bytes > PLAYLIST_TEXT_LIMIT;
}

/** Attribute names (lower case) and values of one EXTINF line, side by side in one flat list. */
export type ExtinfAttributes = string[];

interface ExtinfEntry {
  name: string;
  attributes: ExtinfAttributes;
  needsHeaders: boolean;
}

const isDigit = (unit: number) => unit >= 0x30 && unit <= 0x39;

const malformedAttributes = () => new PlaylistError('metadata', 'An EXTINF entry has malformed attributes.');
const repeatedAttribute = () => new PlaylistError('metadata', 'An EXTINF entry repeats an attribute.');

// The white space of regular expressions and trim(), tested by code unit: lines are read in
// place, so trimming is done on positions rather than on cut strings. One lookup for every
// unit: comparisons that only wide spaces reach would first run deep into a large playlist,
// and the engine then redoes the optimised reading of every line.
const SPACE_UNITS = new Uint8Array(0x10000);
for (const unit of [0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff]) {
  SPACE_UNITS[unit] = 1;
}
SPACE_UNITS.fill(1, 0x2000, 0x200b);

/** Whether a code unit (or NaN, past the end of a text) is white space. */
export const isSpace = (unit: number): boolean => SPACE_UNITS[unit] === 1;

// Word characters and hyphens.
function isNameUnit(unit: number): boolean {
  return (
    (unit >= 0x61 && unit <= 0x7a) || (unit >= 0x41 && unit <= 0x5a) || (unit >= 0x30 && unit <= 0x39) ||
    unit === 0x5f || unit === 0x2d
  );
}

const lowerAscii = (unit: number) => (unit >= 0x41 && unit <= 0x5a ? unit | 0x20 : unit);

/** Whether text[start, end) is `lower` (lower-case ASCII) when upper-case ASCII letters are lowered. */
function isLowered(text: string, start: number, end: number, lower: string): boolean {
  if (end - start !== lower.length) return false;
  if (text.startsWith(lower, start)) return true; // the usual case, compared natively
  for (let i = 0; i < lower.length; i += 1) if (lowerAscii(text.charCodeAt(start + i)) !== lower.charCodeAt(i)) return false;
  return true;
}

function sameLowered(text: string, a: number, b: number, length: number): boolean {
  // Names of one length mostly share a prefix ("tvg-name", "tvg-logo") and differ at the end.
  if (lowerAscii(text.charCodeAt(a + length - 1)) !== lowerAscii(text.charCodeAt(b + length - 1))) return false;
  for (let i = 0; i < length; i += 1) {
    if (lowerAscii(text.charCodeAt(a + i)) !== lowerAscii(text.charCodeAt(b + i))) return false;
  }
  return true;
}

// The attributes a candidate is built from, by slot; the rest are only checked for form.
const KEPT_ATTRIBUTES = ['tvg-id', 'group-title', 'tvg-country', 'tvg-state', 'tvg-region'] as const;
const TVG_ID = 0;
const GROUP_TITLE = 1;
const TVG_COUNTRY = 2;
const TVG_STATE = 3;
const TVG_REGION = 4;
// Through the first comma outside double quotes (each quote opens or closes), on one line. A
// pattern runs as native code from the first entry on, where a loop only gets fast once the
// engine has optimised it.
const UNQUOTED_COMMA = /[^",\n]*(?:"[^"\n]*"[^",\n]*)*,/y;

/** Whether a code unit (not NaN) may be part of a value without quotes: no quote, comma or white space. */
const isBareValueUnit = (unit: number) => unit === unit && unit !== 0x22 && unit !== 0x2c && !isSpace(unit);
// Beyond this many attributes on one line, repeats are found through a set instead of pairwise.
const PAIRWISE_NAMES = 16;

/**
 * Reads "#EXTINF:" lines where they lie in the text and keeps positions, not strings: of the
 * attributes only the few a candidate needs are ever cut out, and only once its address is
 * accepted. One reader serves a whole parse; each read replaces the previous line's positions.
 */
class ExtinfReader {
  /** Per attribute: name start, name end, value start, value end. */
  spans = new Int32Array(4 * PAIRWISE_NAMES);
  count = 0;
  /** Value start and end of each kept attribute, -1 when the line has none. */
  readonly kept = new Int32Array(2 * KEPT_ATTRIBUTES.length);
  needsHeaders = false;
  nameStart = 0;
  nameEnd = 0;
  /** Where the value found by trimmedValue lies. */
  from = 0;
  to = 0;
  #names: Set<string> | undefined;

  /** One EXTINF line at text[start, end): duration, attributes, and the name after the first unquoted comma. */
  read(text: string, start: number, end: number): void {
    if (!this.readWellFormed(text, start, end)) this.readByUnits(text, start, end);
  }

  /**
   * The line read in one pass when it is well formed; false, with nothing thrown, for any line
   * it does not take, which the reading by units then refuses or reads. It takes only a
   * duration, attributes each after white space (a name, "=", and a quoted value or one
   * without quotes, white space or commas) and then the comma, so both readings agree on every
   * line this one takes. The line holds no line feed; what follows `end` may.
   */
  readWellFormed(text: string, start: number, end: number): boolean {
    let at = start + 8;
    while (isSpace(text.charCodeAt(at))) at += 1;
    if (text.charCodeAt(at) === 0x2d) at += 1;
    const digits = at;
    while (isDigit(text.charCodeAt(at))) at += 1;
    if (at === digits) return false;
    if (text.charCodeAt(at) === 0x2e && isDigit(text.charCodeAt(at + 1))) {
      at += 2;
      while (isDigit(text.charCodeAt(at))) at += 1;
    }
    this.#clear();
    for (;;) {
      let nameStart = at;
      while (isSpace(text.charCodeAt(nameStart))) nameStart += 1;
      // White space may run on into the next line: the rest must lie within this one.
      if (nameStart >= end) return false;
      let nameEnd = nameStart;
      if (nameStart > at) while (isNameUnit(text.charCodeAt(nameEnd))) nameEnd += 1;
      if (nameEnd === nameStart) {
        // No attribute here, so the comma must be.
        if (text.charCodeAt(nameStart) !== 0x2c) return false;
        this.#name(text, nameStart, end);
        return true;
      }
      if (text.charCodeAt(nameEnd) !== 0x3d) return false;
      let valueStart = nameEnd + 1;
      let valueEnd: number;
      if (text.charCodeAt(valueStart) === 0x22) {
        valueStart += 1;
        valueEnd = text.indexOf('"', valueStart);
        if (valueEnd < 0 || valueEnd >= end) return false;
        at = valueEnd + 1;
      } else {
        valueEnd = valueStart;
        while (isBareValueUnit(text.charCodeAt(valueEnd))) valueEnd += 1;
        if (valueEnd === valueStart || valueEnd > end) return false;
        at = valueEnd;
      }
      if (!this.#add(text, nameStart, nameEnd, valueStart, valueEnd)) return false;
    }
  }

  #clear(): void {
    this.count = 0;
    // Stores rather than fill(): a call into the engine costs more than ten stores, on every line.
    const kept = this.kept;
    for (let i = 0; i < kept.length; i += 1) kept[i] = -1;
    this.needsHeaders = false;
    this.#names = undefined;
  }

  /** The name: text(comma, end) trimmed. */
  #name(text: string, comma: number, end: number): void {
    let nameStart = comma + 1;
    let nameEnd = end;
    while (nameStart < nameEnd && isSpace(text.charCodeAt(nameStart))) nameStart += 1;
    while (nameEnd > nameStart && isSpace(text.charCodeAt(nameEnd - 1))) nameEnd -= 1;
    this.nameStart = nameStart;
    this.nameEnd = nameEnd;
  }

  /** The same line read unit by unit, which tells every way a line can be malformed. */
  readByUnits(text: string, start: number, end: number): void {
    UNQUOTED_COMMA.lastIndex = start + 8;
    const comma = UNQUOTED_COMMA.test(text) && UNQUOTED_COMMA.lastIndex <= end ? UNQUOTED_COMMA.lastIndex - 1 : -1;
    if (comma < 0) throw new PlaylistError('metadata', 'An EXTINF entry has malformed quoted metadata.');
    let headStart = start + 8;
    let headEnd = comma;
    while (headStart < headEnd && isSpace(text.charCodeAt(headStart))) headStart += 1;
    while (headEnd > headStart && isSpace(text.charCodeAt(headEnd - 1))) headEnd -= 1;
    let at = durationEnd(text, headStart, headEnd);
    if (at === headStart) throw new PlaylistError('metadata', 'An EXTINF entry has an invalid duration.');
    this.#clear();
    for (;;) {
      const spaceStart = at;
      while (at < headEnd && isSpace(text.charCodeAt(at))) at += 1;
      if (at === headEnd) break; // only white space is left
      if (at === spaceStart) throw malformedAttributes();
      const nameStart = at;
      while (at < headEnd && isNameUnit(text.charCodeAt(at))) at += 1;
      if (nameStart === at || at === headEnd || text.charCodeAt(at) !== 0x3d) throw malformedAttributes();
      const nameEnd = at;
      at += 1;
      let valueStart = at;
      if (at < headEnd && text.charCodeAt(at) === 0x22) {
        const close = text.indexOf('"', at + 1);
        if (close < 0 || close >= headEnd) throw malformedAttributes();
        valueStart = at + 1;
        at = close + 1;
        if (!this.#add(text, nameStart, nameEnd, valueStart, close)) throw repeatedAttribute();
      } else {
        while (at < headEnd && text.charCodeAt(at) !== 0x22 && !isSpace(text.charCodeAt(at))) at += 1;
        if (at === valueStart) throw malformedAttributes();
        if (!this.#add(text, nameStart, nameEnd, valueStart, at)) throw repeatedAttribute();
      }
    }
    this.#name(text, comma, end);
  }

  /**
   * Whether the line last read has the kept attribute with a value that is not blank; if so,
   * `from` and `to` are where its trimmed value lies.
   */
  trimmedValue(text: string, slot: number): boolean {
    let start = this.kept[2 * slot] as number;
    if (start < 0) return false;
    let end = this.kept[2 * slot + 1] as number;
    while (start < end && isSpace(text.charCodeAt(start))) start += 1;
    while (end > start && isSpace(text.charCodeAt(end - 1))) end -= 1;
    this.from = start;
    this.to = end;
    return start < end;
  }

  /** Names (lower case) and values of the line last read, as the flat list. */
  attributes(text: string): ExtinfAttributes {
    const list: ExtinfAttributes = [];
    for (let i = 0; i < this.count; i += 1) {
      const s = 4 * i;
      list.push(text.slice(this.spans[s], this.spans[s + 1]).toLowerCase(), text.slice(this.spans[s + 2], this.spans[s + 3]));
    }
    return list;
  }

  /** Notes one attribute; false when its name repeats an earlier one of the line. */
  #add(text: string, nameStart: number, nameEnd: number, valueStart: number, valueEnd: number): boolean {
    const length = nameEnd - nameStart;
    if (this.count < PAIRWISE_NAMES) {
      for (let i = 0; i < this.count; i += 1) {
        const other = this.spans[4 * i] as number;
        if ((this.spans[4 * i + 1] as number) - other === length && sameLowered(text, nameStart, other, length)) return false;
      }
    } else {
      let names = this.#names;
      if (names === undefined) {
        names = new Set();
        for (let i = 0; i < this.count; i += 1) names.add(text.slice(this.spans[4 * i], this.spans[4 * i + 1]).toLowerCase());
        this.#names = names;
      }
      const name = text.slice(nameStart, nameEnd).toLowerCase();
      if (names.has(name)) return false;
      names.add(name);
    }
    if (4 * this.count === this.spans.length) {
      const grown = new Int32Array(2 * this.spans.length);
      grown.set(this.spans);
      this.spans = grown;
    }
    const s = 4 * this.count;
    this.spans[s] = nameStart;
    this.spans[s + 1] = nameEnd;
    this.spans[s + 2] = valueStart;
    this.spans[s + 3] = valueEnd;
    this.count += 1;
    // The length tells which one name an attribute can be: one comparison instead of seven.
    let slot: number;
    switch (length) {
      case 6:
        slot = TVG_ID;
        break;
      case 9:
        slot = TVG_STATE;
        break;
      case 10:
        slot = TVG_REGION;
        break;
      case 11:
        slot = lowerAscii(text.charCodeAt(nameStart)) === 0x67 ? GROUP_TITLE : TVG_COUNTRY;
        break;
      case 13:
      case 15:
        if (isLowered(text, nameStart, nameEnd, length === 13 ? 'http-referrer' : 'http-user-agent')) this.needsHeaders = true;
        return true;
      default:
        return true;
    }
    if (isLowered(text, nameStart, nameEnd, KEPT_ATTRIBUTES[slot] as string)) {
      this.kept[2 * slot] = valueStart;
      this.kept[2 * slot + 1] = valueEnd;
    }
    return true;
  }
}

/** End of the leading duration (an optional minus, digits, optionally a point and digits), or `start`. */
function durationEnd(text: string, start: number, end: number): number {
  let at = start < end && text.charCodeAt(start) === 0x2d ? start + 1 : start;
  const digits = at;
  while (at < end && isDigit(text.charCodeAt(at))) at += 1;
  if (at === digits) return start;
  if (at + 1 < end && text.charCodeAt(at) === 0x2e && isDigit(text.charCodeAt(at + 1))) {
    at += 1;
    while (at < end && isDigit(text.charCodeAt(at))) at += 1;
  }
  return at;
}

/** One "#EXTINF:" line: duration, attributes, and the name after the first unquoted comma. */
export function parseExtinf(line: string): ExtinfEntry {
  return readExtinf(line, 0, line.length, 'either') as ExtinfReading;
}

/** What a reading of one EXTINF line yields, kept attribute positions included. */
export interface ExtinfReading extends ExtinfEntry {
  nameStart: number;
  nameEnd: number;
  kept: number[];
}

/**
 * The "#EXTINF:" line at text[start, end) read by the one-pass reading of well-formed lines
 * ('patterns', the name it kept from when patterns did that reading; undefined where it does
 * not take the line), unit by unit, or either way as a parse reads it. Wherever the one-pass
 * reading takes a line, both ways must yield the same.
 */
export function readExtinf(text: string, start: number, end: number, way: 'patterns' | 'units' | 'either'): ExtinfReading | undefined {
  const reader = new ExtinfReader();
  if (way === 'either') reader.read(text, start, end);
  else if (way === 'units') reader.readByUnits(text, start, end);
  else if (!reader.readWellFormed(text, start, end)) return undefined;
  return {
    name: text.slice(reader.nameStart, reader.nameEnd),
    attributes: reader.attributes(text),
    needsHeaders: reader.needsHeaders,
    nameStart: reader.nameStart,
    nameEnd: reader.nameEnd,
    kept: [...reader.kept],
  };
}

const COUNTRY_LETTERS = /^[A-Z]{2}$/;
const STATE = /^[A-Z]{2}-[A-Z0-9]{1,8}$/;
const REGION = /^[A-Z0-9_-]{1,32}$/;

// Upper case without a fresh string for the usual value that is upper-case ASCII already.
function upperCased(text: string): string {
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit >= 0x80 || (unit >= 0x61 && unit <= 0x7a)) return text.toUpperCase();
  }
  return text;
}

type GeographyField = GeographyProvenance['field'];
const PROVENANCE_ORDER = ['country', 'state', 'region'] as const;

/**
 * What one combination of declared codes yields. Playlists repeat a handful of combinations over
 * thousands of entries, so a parse works each out once and its channels share the geography
 * record, and the provenance list too where no provider identity sets entries apart.
 */
interface DeclaredGeography {
  geography?: ChannelGeography;
  fields: GeographyField[];
  warnings: string[];
  /** The provenance of an entry without a provider identity. */
  provenance?: GeographyProvenance[];
}

function declaredGeography(
  country: string | undefined,
  state: string | undefined,
  region: string | undefined,
  sourceId: string,
): DeclaredGeography {
  const warnings: string[] = [];
  const geography: ChannelGeography = {};
  if (country !== undefined) {
    if (COUNTRY_LETTERS.test(country)) geography.country = country;
    else warnings.push('Country declaration is ambiguous or invalid; country remains Unknown.');
  }
  if (state !== undefined) {
    const fits =
      STATE.test(state) &&
      (country === undefined || (geography.country !== undefined && state.startsWith(`${geography.country}-`)));
    if (fits) {
      geography.state = state;
      geography.country ??= state.slice(0, 2);
    } else warnings.push('Subdivision declaration is inconsistent or invalid; state remains Unknown.');
  }
  if (region !== undefined) {
    if (REGION.test(region)) geography.region = region;
    else warnings.push('Region declaration is invalid; region remains Unknown.');
  }
  const fields = PROVENANCE_ORDER.filter((field) => geography[field] !== undefined);
  if (fields.length === 0) return { fields, warnings };
  return { geography, fields, warnings, provenance: provenanceOf(geography, fields, sourceId, undefined) };
}

function provenanceEntry(field: GeographyField, value: string, sourceId: string, providerId: string | undefined): GeographyProvenance {
  return providerId === undefined
    ? { field, value, sourceId, kind: 'm3u', scope: 'provider-declared' }
    : { field, value, sourceId, providerId, kind: 'm3u', scope: 'provider-declared' };
}

/** One entry per accepted field, in an exact-size list: a list grown by push keeps spare room. */
function provenanceOf(
  geography: ChannelGeography,
  fields: readonly GeographyField[],
  sourceId: string,
  providerId: string | undefined,
): GeographyProvenance[] {
  const first = provenanceEntry(fields[0] as GeographyField, geography[fields[0] as GeographyField] as string, sourceId, providerId);
  if (fields.length === 1) return [first];
  const second = provenanceEntry(fields[1] as GeographyField, geography[fields[1] as GeographyField] as string, sourceId, providerId);
  if (fields.length === 2) return [first, second];
  return [first, second, provenanceEntry(fields[2] as GeographyField, geography[fields[2] as GeographyField] as string, sourceId, providerId)];
}

const CATEGORY_SLOTS = 256;
// Beyond this many combinations of declared codes, further ones are worked out per entry.
const DECLARATION_LIMIT = 4_096;

/** Index of a two-letter code in either case, or -1. */
function letterPair(text: string, from: number, to: number): number {
  if (to - from !== 2) return -1;
  const first = (text.charCodeAt(from) | 0x20) - 0x61;
  const second = (text.charCodeAt(from + 1) | 0x20) - 0x61;
  // Only A-Z and a-z land in 0 to 25 once the case bit is set.
  return first < 0 || first > 25 || second < 0 || second > 25 ? -1 : first * 26 + second;
}

/**
 * A slot for a category, from its length and its first, middle and last units: a parse meets
 * a few dozen categories, and two that share a slot would each cut a fresh copy every time.
 */
function categorySlot(text: string, from: number, to: number): number {
  const length = to - from;
  return (
    (7 * length + text.charCodeAt(from) + 31 * text.charCodeAt(to - 1) + 131 * text.charCodeAt(from + (length >> 1))) &
    (CATEGORY_SLOTS - 1)
  );
}

/**
 * Builds the candidates of one parse. Candidates share what playlists repeat (categories, the
 * geography of a combination of declared codes, the provider identity and provenance of the
 * entry before), and the builder notes the hash of every address to tell whether any two share one.
 */
class CandidateBuilder {
  /** Sized once for the most entries the text can hold: an array grown by push leaves its outgrown copies behind. */
  readonly channels: ChannelCandidate[];
  count = 0;
  readonly warnings: string[] = [];
  readonly #addresses: KeyHashes;
  /** The latest candidate with a provider identity. */
  #provided: ChannelCandidate | undefined;
  readonly #categories: string[] = new Array<string>(CATEGORY_SLOTS).fill('');
  readonly #countries: (DeclaredGeography | undefined)[] = new Array<DeclaredGeography | undefined>(26 * 26).fill(undefined);
  readonly #declarations = new Map<string, DeclaredGeography>();

  constructor(
    readonly sourceId: string,
    textLength: number,
  ) {
    // An entry takes more than 16 code units.
    const most = Math.min(PLAYLIST_ENTRY_LIMIT, Math.ceil(textLength / 16));
    this.channels = new Array<ChannelCandidate>(most);
    this.#addresses = new KeyHashes(most);
  }

  /**
   * Adds the candidate of the entry the reader last read, the `index`th entry, at `address`
   * (of hash `addressHash`).
   */
  add(text: string, reader: ExtinfReader, address: string, addressHash: number, index: number): void {
    const sourceId = this.sourceId;
    const name = text.slice(reader.nameStart, reader.nameEnd);
    const category = reader.trimmedValue(text, GROUP_TITLE) ? this.#category(text, reader.from, reader.to) : '';
    const urls = [address];
    const declaration = this.#declaration(text, reader);
    if (declaration !== undefined) {
      for (let i = 0; i < declaration.warnings.length; i += 1) this.warnings.push(`Entry ${index}: ${declaration.warnings[i]}`);
    }
    this.#addresses.add(addressHash);
    const geography = declaration?.geography;
    let providerId: string | undefined;
    let earlier: ChannelCandidate | undefined;
    if (reader.trimmedValue(text, TVG_ID)) {
      // The entries of one channel mostly follow one another: an entry that repeats the
      // provider identity of the latest shares its text, and its provenance where the
      // geography is the same too. A table of every identity would cost a random memory
      // access per entry, which takes longer than the copies it saves.
      const latest = this.#provided?.providerId as string | undefined;
      if (latest !== undefined && latest.length === reader.to - reader.from && text.startsWith(latest, reader.from)) {
        earlier = this.#provided;
        providerId = latest;
      } else providerId = text.slice(reader.from, reader.to);
    }
    // Whole literals, one per shape: members added one by one would each cost a property store
    // on 100,000 candidates.
    let candidate: ChannelCandidate;
    if (geography === undefined) {
      candidate = providerId === undefined ? { sourceId, name, category, urls } : { sourceId, providerId, name, category, urls };
    } else if (providerId === undefined) {
      const geographyProvenance = (declaration as DeclaredGeography).provenance as GeographyProvenance[];
      candidate = { sourceId, name, category, urls, geography, geographyProvenance };
    } else {
      const geographyProvenance =
        earlier !== undefined && earlier.geography === geography
          ? (earlier.geographyProvenance as GeographyProvenance[])
          : provenanceOf(geography, (declaration as DeclaredGeography).fields, sourceId, providerId);
      candidate = { sourceId, providerId, name, category, urls, geography, geographyProvenance };
    }
    if (providerId !== undefined) this.#provided = candidate;
    this.channels[this.count++] = candidate;
  }

  /** Whether no two candidates share their address. */
  distinctAddresses(): boolean {
    return !this.#addresses.anyRepeated((index) => (this.channels[index] as ChannelCandidate).urls[0] as string);
  }

  #category(text: string, from: number, to: number): string {
    const slot = categorySlot(text, from, to);
    const known = this.#categories[slot] as string;
    if (known.length === to - from && text.startsWith(known, from)) return known;
    return (this.#categories[slot] = text.slice(from, to));
  }

  #declaration(text: string, reader: ExtinfReader): DeclaredGeography | undefined {
    let country: string | undefined;
    let pair = -1;
    if (reader.trimmedValue(text, TVG_COUNTRY)) {
      pair = letterPair(text, reader.from, reader.to);
      if (pair < 0) country = upperCased(text.slice(reader.from, reader.to));
    }
    const state = reader.trimmedValue(text, TVG_STATE) ? upperCased(text.slice(reader.from, reader.to)) : undefined;
    const region = reader.trimmedValue(text, TVG_REGION) ? upperCased(text.slice(reader.from, reader.to)) : undefined;
    if (pair >= 0) {
      // The common entry declares a two-letter country and nothing else.
      const alone = state === undefined && region === undefined;
      if (alone && this.#countries[pair] !== undefined) return this.#countries[pair];
      country = String.fromCharCode(0x41 + Math.floor(pair / 26), 0x41 + (pair % 26));
      if (alone) return (this.#countries[pair] = declaredGeography(country, undefined, undefined, this.sourceId));
    }
    if (country === undefined && state === undefined && region === undefined) return undefined;
    // A line holds no line feed, so no two combinations share a key.
    const key = `${country ?? ''}\n${state ?? ''}\n${region ?? ''}`;
    let declaration = this.#declarations.get(key);
    if (declaration === undefined) {
      declaration = declaredGeography(country, state, region, this.sourceId);
      if (this.#declarations.size < DECLARATION_LIMIT) this.#declarations.set(key, declaration);
    }
    return declaration;
  }
}

const SCHEME = /^([A-Za-z0-9+.-]+):/;
const UNSUPPORTED_SCHEMES = new Set(['srt', 'rtmp', 'mmsh', 'rtsp']);
// scheme "://" authority, then a path, query, fragment or the end.
const AUTHORITY = /^[A-Za-z0-9+.-]+:\/\/(\[[^\]\s]*\]|[^\s\\/@:%?#]+)(?::\d{1,5})?(?=[/?#]|$)/;

function wellFormedAuthority(address: string): boolean {
  const match = AUTHORITY.exec(address);
  if (!match) return false;
  const authority = match[0].slice(match[0].indexOf('://') + 3);
  try {
    const url = new URL(`https://${authority}/`);
    return url.hostname !== '' && url.username === '' && url.password === '';
  } catch {
    return false;
  }
}

const REQUEST_HEADER_OPTIONS = ['#extvlcopt:http-user-agent=', '#extvlcopt:http-referrer=', '#exthttp:'];

/** Whether the line at text[start, end) begins, in any case, with an option that sets request headers. */
function marksRequestHeaders(text: string, start: number, end: number): boolean {
  for (let i = 0; i < REQUEST_HEADER_OPTIONS.length; i += 1) {
    const prefix = REQUEST_HEADER_OPTIONS[i] as string;
    if (end - start >= prefix.length && isLowered(text, start, start + prefix.length, prefix)) return true;
  }
  return false;
}

/** Counts of the entries that were dropped or flagged, for the summary warnings. */
interface DropCounts {
  schemes: Map<string, number>;
  placeholders: number;
  headers: number;
  oversize: number;
}

function summaryWarnings(counts: DropCounts): string[] {
  const warnings: string[] = [];
  if (counts.schemes.size > 0) {
    const list = [...counts.schemes].map(([scheme, count]) => `${scheme} ${count}`).join(', ');
    warnings.push(`Skipped unsupported stream protocols: ${list}. Only HTTP and HTTPS streams were collected.`);
  }
  if (counts.placeholders > 0) {
    warnings.push(`Skipped unavailable stream placeholders: ${counts.placeholders}. No stream URLs were invented.`);
  }
  if (counts.headers > 0) {
    warnings.push(
      `${counts.headers} channels declare a required User-Agent or Referrer header, which Zorv does not send. ` +
        'They may fail checks or playback here even when the stream works elsewhere.',
    );
  }
  if (counts.oversize > 0) {
    warnings.push(
      `Skipped stream URLs exceeding the 16,384-byte limit after normalization: ${counts.oversize}. ` +
        'Other supported channels were retained.',
    );
  }
  return warnings;
}

/** The normalised http(s) address of a line, or undefined when the entry is to be dropped. */
function streamAddress(line: string, counts: DropCounts): string | undefined {
  if (line === '[NO PUBLIC STREAM]') {
    counts.placeholders += 1;
    return undefined;
  }
  // Most addresses are plain web addresses; only the others need their scheme read.
  const web = /^https?:/i.test(line);
  const scheme = web ? undefined : SCHEME.exec(line)?.[1]?.toLowerCase();
  if (scheme !== undefined && UNSUPPORTED_SCHEMES.has(scheme)) {
    if (!wellFormedAuthority(line)) throw new PlaylistError('protocol', PROTOCOL);
    counts.schemes.set(scheme, (counts.schemes.get(scheme) ?? 0) + 1);
    return undefined;
  }
  let url: URL;
  try {
    url = new URL(line);
  } catch {
    throw new PlaylistError('url', 'A channel has an invalid stream URL.');
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new PlaylistError('protocol', PROTOCOL);
  const href = url.href;
  if (href === line) return line; // already normal: keep the slice of the text, not a copy
  if (!boundedText(href, PLAYLIST_LINE_LIMIT)) {
    counts.oversize += 1;
    return undefined;
  }
  return href;
}

const lineTooLong = () => new PlaylistError('line', 'Playlist metadata exceeds the line size limit.');

/**
 * The candidates of one playlist in file order, before de-duplication, and its warnings.
 * Throws PlaylistError for anything that makes the whole playlist unusable; dropped entries
 * only add summary warnings.
 */
export function parsePlaylist(text: string, sourceId: string): ParseResult {
  return readPlaylist(text, sourceId).result;
}

/**
 * The parse, and whether no two of its candidates share an address: repeated candidates
 * always do, so such a result needs no de-duplication.
 *
 * The text is read once, in place: lines are positions, and strings are cut only for the
 * fields of the candidates kept.
 */
export function readPlaylist(text: string, sourceId: string): { result: ParseResult; distinctAddresses: boolean } {
  if (typeof sourceId !== 'string' || sourceId.trim() === '') {
    throw new PlaylistError('source', 'A source identity is required.');
  }
  // Lines without surrogates fit the byte limit by their length alone; only lines at or after
  // the next surrogate are counted in full.
  let surrogate = typeof text === 'string' ? firstSurrogateWithinSize(text) : -1;
  if (surrogate < 0) throw new PlaylistError('size', 'Playlist exceeds the 20 MiB limit.');
  const length = text.length;
  let at = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  const counts: DropCounts = { schemes: new Map(), placeholders: 0, headers: 0, oversize: 0 };
  const builder = new CandidateBuilder(sourceId, length);
  const reader = new ExtinfReader();
  let pending = false;
  let entries = 0;
  let first = true;
  while (at <= length) {
    let end = text.indexOf('\n', at);
    if (end < 0) end = length;
    let start = at;
    let stop = end;
    at = end + 1;
    while (start < stop && isSpace(text.charCodeAt(start))) start += 1;
    while (stop > start && isSpace(text.charCodeAt(stop - 1))) stop -= 1;
    if (surrogate < end) {
      if (!boundedText(text.slice(start, stop), PLAYLIST_LINE_LIMIT, true)) throw lineTooLong();
      surrogate = nextSurrogate(text, end);
    } else if ((stop - start) * 3 > PLAYLIST_LINE_LIMIT && !boundedText(text.slice(start, stop), PLAYLIST_LINE_LIMIT, true)) {
      throw lineTooLong();
    }
    if (first) {
      first = false;
      const next = text.charCodeAt(start + 7);
      if (stop - start < 7 || !text.startsWith('#EXTM3U', start) || !(stop - start === 7 || next === 0x20 || next === 0x09)) {
        throw new PlaylistError('header', 'This file is not an extended M3U playlist.');
      }
      continue;
    }
    if (start === stop) continue;
    if (text.charCodeAt(start) === 0x23) {
      if (stop - start >= 8 && text.startsWith('#EXTINF:', start)) {
        if (pending) throw new PlaylistError('entry', MISSING_URL);
        reader.read(text, start, stop);
        pending = true;
      } else if (pending && !reader.needsHeaders && marksRequestHeaders(text, start, stop)) reader.needsHeaders = true;
      continue;
    }
    if (!pending) throw new PlaylistError('entry', 'A stream URL has no EXTINF metadata.');
    if (reader.nameStart === reader.nameEnd) throw new PlaylistError('name', 'A channel has an empty name.');
    entries += 1;
    if (entries > PLAYLIST_ENTRY_LIMIT) {
      throw new PlaylistError('entries', 'Playlist exceeds the 100,000 channel limit.');
    }
    pending = false;
    const plain = plainWebAddress(text, start, stop);
    const address = plain ? text.slice(start, stop) : streamAddress(text.slice(start, stop), counts);
    if (address === undefined) continue;
    // Hashed where it lies: the units of a cut string are read through its parent.
    const hash = plain ? hashUnits(text, start, stop) : hashUnits(address, 0, address.length);
    builder.add(text, reader, address, hash, entries);
    if (reader.needsHeaders) counts.headers += 1;
  }
  if (pending) throw new PlaylistError('entry', 'The last channel entry has no stream URL.');
  const { channels, warnings } = builder;
  channels.length = builder.count;
  if (channels.length === 0) {
    throw new PlaylistError('empty', 'The playlist contains no channels; the previous catalog was retained.');
  }
  warnings.push(...summaryWarnings(counts));
  return { result: { channels, warnings }, distinctAddresses: builder.distinctAddresses() };
}

/**
 * The playlist of a source that is one stream rather than a channel catalog (an HLS stream or
 * a media file): one entry named after the source, so it goes through the same parse.
 */
export function singleEntryPlaylist(name: string, location: string): string {
  return `#EXTM3U\n#EXTINF:-1 tvg-id="direct" group-title="Custom",${name.replace(/\r\n|\r|\n/g, ' ')}\n${location}\n`;
}
