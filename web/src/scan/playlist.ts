// Extended M3U playlists into channel candidates of one source. Pure and synchronous: the
// parser workers run it off the page, and the tests run it directly. Every limit is checked
// before the work it protects (whole text before splitting, each line before parsing it).
import { boundedText } from '../native/bridge';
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

/** UTF-8 length without encoding; a lone surrogate counts as its 3-byte replacement. */
function utf8Bytes(text: string): number {
  let bytes = text.length;
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) continue;
    if (unit < 0x800) bytes += 1;
    else if (unit >= 0xd800 && unit <= 0xdbff && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 2; // four bytes for two code units
      i += 1;
    } else bytes += 2;
  }
  return bytes;
}

export function exceedsPlaylistSize(text: string): boolean {
  // Each code unit is at least one byte and at most three, so most texts need no count.
  if (text.length > PLAYLIST_TEXT_LIMIT) return true;
  return text.length * 3 > PLAYLIST_TEXT_LIMIT && utf8Bytes(text) > PLAYLIST_TEXT_LIMIT;
}

/** Attribute names (lower case) and values of one EXTINF line, side by side in one flat list. */
export type ExtinfAttributes = string[];

export function attribute(attributes: ExtinfAttributes, name: string): string | undefined {
  for (let i = 0; i < attributes.length; i += 2) if (attributes[i] === name) return attributes[i + 1];
  return undefined;
}

interface ExtinfEntry {
  name: string;
  attributes: ExtinfAttributes;
  needsHeaders: boolean;
}

const isDigit = (unit: number) => unit >= 0x30 && unit <= 0x39;

/** Length of the leading duration (an optional minus, digits, optionally a point and digits), or 0. */
function durationLength(head: string): number {
  let at = head.charCodeAt(0) === 0x2d ? 1 : 0;
  const digits = at;
  while (isDigit(head.charCodeAt(at))) at += 1;
  if (at === digits) return 0;
  if (head.charCodeAt(at) === 0x2e && isDigit(head.charCodeAt(at + 1))) {
    at += 1;
    while (isDigit(head.charCodeAt(at))) at += 1;
  }
  return at;
}
const malformedAttributes = () => new PlaylistError('metadata', 'An EXTINF entry has malformed attributes.');

// The white space of regular expressions and trim(), tested by code unit: attributes are read
// by hand because a pattern per attribute costs more than the rest of the line's parse.
function isSpace(unit: number): boolean {
  if (unit <= 0x20) return unit === 0x20 || (unit >= 0x09 && unit <= 0x0d);
  if (unit < 0xa0) return false;
  return (
    unit === 0xa0 || unit === 0x1680 || (unit >= 0x2000 && unit <= 0x200a) || unit === 0x2028 || unit === 0x2029 ||
    unit === 0x202f || unit === 0x205f || unit === 0x3000 || unit === 0xfeff
  );
}

// Word characters and hyphens.
function isNameUnit(unit: number): boolean {
  return (
    (unit >= 0x61 && unit <= 0x7a) || (unit >= 0x41 && unit <= 0x5a) || (unit >= 0x30 && unit <= 0x39) ||
    unit === 0x5f || unit === 0x2d
  );
}

/** One "#EXTINF:" line: duration, attributes, and the name after the first unquoted comma. */
export function parseExtinf(line: string): ExtinfEntry {
  let comma = -1;
  let quoted = false;
  for (let i = 8; i < line.length; i += 1) {
    const unit = line.charCodeAt(i);
    if (unit === 0x22) quoted = !quoted;
    else if (unit === 0x2c && !quoted) {
      comma = i;
      break;
    }
  }
  if (comma < 0) throw new PlaylistError('metadata', 'An EXTINF entry has malformed quoted metadata.');
  const head = line.slice(8, comma).trim();
  const durationEnd = durationLength(head);
  if (durationEnd === 0) throw new PlaylistError('metadata', 'An EXTINF entry has an invalid duration.');
  // A flat list rather than a map: lines carry a handful of attributes and there are 100,000 lines.
  const attributes: ExtinfAttributes = [];
  let at = durationEnd;
  for (;;) {
    const start = at;
    while (at < head.length && isSpace(head.charCodeAt(at))) at += 1;
    if (at === head.length) break; // only white space is left
    if (at === start) throw malformedAttributes();
    const nameStart = at;
    let upper = false;
    for (let unit = head.charCodeAt(at); isNameUnit(unit); unit = head.charCodeAt((at += 1))) {
      if (unit <= 0x5a && unit >= 0x41) upper = true;
    }
    if (nameStart === at || head.charCodeAt(at) !== 0x3d) throw malformedAttributes();
    // Lower-casing makes a fresh string each time; names are nearly always written in lower case.
    const name = upper ? head.slice(nameStart, at).toLowerCase() : head.slice(nameStart, at);
    let value: string;
    at += 1;
    if (head.charCodeAt(at) === 0x22) {
      const close = head.indexOf('"', at + 1);
      if (close < 0) throw malformedAttributes();
      value = head.slice(at + 1, close);
      at = close + 1;
    } else {
      const valueStart = at;
      while (at < head.length && head.charCodeAt(at) !== 0x22 && !isSpace(head.charCodeAt(at))) at += 1;
      if (at === valueStart) throw malformedAttributes();
      value = head.slice(valueStart, at);
    }
    if (attribute(attributes, name) !== undefined) {
      throw new PlaylistError('metadata', 'An EXTINF entry repeats an attribute.');
    }
    attributes.push(name, value);
  }
  const needsHeaders =
    attribute(attributes, 'http-user-agent') !== undefined || attribute(attributes, 'http-referrer') !== undefined;
  return { name: line.slice(comma + 1).trim(), attributes, needsHeaders };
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

function declared(attributes: ExtinfAttributes, name: string): string | undefined {
  const value = attribute(attributes, name)?.trim();
  return value === undefined || value === '' ? undefined : upperCased(value);
}

const PROVENANCE_ORDER = ['country', 'state', 'region'] as const;
const NO_GEOGRAPHY = Object.freeze({ warnings: Object.freeze([]) as unknown as string[] });

/** Declared geography of one entry, with its provenance and the warnings for refused fields. */
export function declaredGeography(
  attributes: ExtinfAttributes,
  sourceId: string,
  providerId: string | undefined,
): { geography?: ChannelGeography; provenance?: GeographyProvenance[]; warnings: string[] } {
  const country = declared(attributes, 'tvg-country');
  const state = declared(attributes, 'tvg-state');
  const region = declared(attributes, 'tvg-region');
  if (country === undefined && state === undefined && region === undefined) return NO_GEOGRAPHY;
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
  const provenance: GeographyProvenance[] = [];
  for (const field of PROVENANCE_ORDER) {
    const value = geography[field];
    if (value === undefined) continue;
    provenance.push(
      providerId === undefined
        ? { field, value, sourceId, kind: 'm3u', scope: 'provider-declared' }
        : { field, value, sourceId, providerId, kind: 'm3u', scope: 'provider-declared' },
    );
  }
  if (provenance.length === 0) return { warnings };
  // An exact-size copy: a list grown by push keeps room for 16 entries, for every channel.
  return { geography, provenance: provenance.slice(), warnings };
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

function marksRequestHeaders(line: string): boolean {
  const lower = line.slice(0, 27).toLowerCase();
  return REQUEST_HEADER_OPTIONS.some((prefix) => lower.startsWith(prefix));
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

function buildCandidate(
  entry: ExtinfEntry,
  address: string,
  sourceId: string,
  warnings: string[],
  index: number,
): ChannelCandidate {
  const providerId = attribute(entry.attributes, 'tvg-id')?.trim() || undefined;
  const name = entry.name;
  const category = attribute(entry.attributes, 'group-title')?.trim() ?? '';
  const urls = [address];
  const { geography, provenance, warnings: refused } = declaredGeography(entry.attributes, sourceId, providerId);
  for (const warning of refused) warnings.push(`Entry ${index}: ${warning}`);
  // Whole literals, one per shape: members added one by one would each cost a property store
  // on 100,000 candidates.
  if (geography === undefined || provenance === undefined) {
    return providerId === undefined
      ? { sourceId, name, category, urls }
      : { sourceId, providerId, name, category, urls };
  }
  return providerId === undefined
    ? { sourceId, name, category, urls, geography, geographyProvenance: provenance }
    : { sourceId, providerId, name, category, urls, geography, geographyProvenance: provenance };
}

const SURROGATE = /[\ud800-\udfff]/;

/** The trimmed line between `start` and `end`, cut once; refused when it passes the line limit. */
function checkedLine(text: string, start: number, end: number): string {
  while (start < end && isSpace(text.charCodeAt(start))) start += 1;
  while (end > start && isSpace(text.charCodeAt(end - 1))) end -= 1;
  const line = text.slice(start, end);
  // Short lines without surrogates fit whatever their characters; only the rest are counted.
  if (line.length * 3 <= PLAYLIST_LINE_LIMIT && !SURROGATE.test(line)) return line;
  if (!boundedText(line, PLAYLIST_LINE_LIMIT, true)) {
    throw new PlaylistError('line', 'Playlist metadata exceeds the line size limit.');
  }
  return line;
}

/**
 * The candidates of one playlist in file order, before de-duplication, and its warnings.
 * Throws PlaylistError for anything that makes the whole playlist unusable; dropped entries
 * only add summary warnings.
 */
export function parsePlaylist(text: string, sourceId: string): ParseResult {
  if (typeof sourceId !== 'string' || sourceId.trim() === '') {
    throw new PlaylistError('source', 'A source identity is required.');
  }
  if (typeof text !== 'string' || exceedsPlaylistSize(text)) {
    throw new PlaylistError('size', 'Playlist exceeds the 20 MiB limit.');
  }
  let at = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  const channels: ChannelCandidate[] = [];
  const warnings: string[] = [];
  const counts: DropCounts = { schemes: new Map(), placeholders: 0, headers: 0, oversize: 0 };
  let pending: ExtinfEntry | undefined;
  let entries = 0;
  let first = true;
  // Lines are cut out one at a time so the whole text is never held twice.
  while (at <= text.length) {
    let end = text.indexOf('\n', at);
    if (end < 0) end = text.length;
    const line = checkedLine(text, at, end);
    at = end + 1;
    if (first) {
      first = false;
      if (!line.startsWith('#EXTM3U') || !(line.length === 7 || line[7] === ' ' || line[7] === '\t')) {
        throw new PlaylistError('header', 'This file is not an extended M3U playlist.');
      }
      continue;
    }
    if (line === '') continue;
    if (line.startsWith('#EXTINF:')) {
      if (pending) throw new PlaylistError('entry', MISSING_URL);
      pending = parseExtinf(line);
      continue;
    }
    if (line.charCodeAt(0) === 0x23) {
      if (pending && marksRequestHeaders(line)) pending.needsHeaders = true;
      continue;
    }
    if (!pending) throw new PlaylistError('entry', 'A stream URL has no EXTINF metadata.');
    if (pending.name === '') throw new PlaylistError('name', 'A channel has an empty name.');
    entries += 1;
    if (entries > PLAYLIST_ENTRY_LIMIT) {
      throw new PlaylistError('entries', 'Playlist exceeds the 100,000 channel limit.');
    }
    const entry = pending;
    pending = undefined;
    const address = streamAddress(line, counts);
    if (address === undefined) continue;
    channels.push(buildCandidate(entry, address, sourceId, warnings, entries));
    if (entry.needsHeaders) counts.headers += 1;
  }
  if (pending) throw new PlaylistError('entry', 'The last channel entry has no stream URL.');
  if (channels.length === 0) {
    throw new PlaylistError('empty', 'The playlist contains no channels; the previous catalog was retained.');
  }
  warnings.push(...summaryWarnings(counts));
  return { channels, warnings };
}

/**
 * The playlist of a source that is one stream rather than a channel catalog (an HLS stream or
 * a media file): one entry named after the source, so it goes through the same parse.
 */
export function singleEntryPlaylist(name: string, location: string): string {
  return `#EXTM3U\n#EXTINF:-1 tvg-id="direct" group-title="Custom",${name.replace(/\r\n|\r|\n/g, ' ')}\n${location}\n`;
}
