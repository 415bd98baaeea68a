// Reads the links and media references of one web page for "Find sources". Nothing runs and
// nothing is fetched: the HTML is scanned for tags, never built into a document, so a hostile
// page can only make the scan refuse. The page worker serves `handlePageRequest`; the page
// itself never parses a website's HTML.

import { utf8Bytes, WEBSITE_PAGE_BYTES as PAGE_BYTE_LIMIT } from '../native/address_reading_replies';

export { PAGE_BYTE_LIMIT, utf8Bytes };
export const PAGE_CANDIDATE_LIMIT = 1_000;
export const PAGE_URL_LIMIT = 16_384;
export const PAGE_LABEL_LIMIT = 512;
export const PAGE_MIME_LIMIT = 128;

export const NO_REFERENCES =
  'No explicit web or media references were found. This page may require scripts, sign-in or an explicit source URL.';
export const PAGE_WORKER_FAILED = 'The page references could not be read safely.';

export type DiscoveryInputCode = 'page-url' | 'byte-limit' | 'candidate-limit' | 'malformed-html' | 'field-limit';

const INPUT_TEXTS: Record<DiscoveryInputCode, string> = {
  'page-url': 'Choose a complete HTTP or HTTPS page URL without embedded credentials.',
  'byte-limit': 'The supplied page exceeds the 2 MiB discovery limit.',
  'candidate-limit': 'The supplied page exceeds 1,000 distinct discovery candidates.',
  'malformed-html': 'The supplied page could not be read safely. Choose an explicit source URL instead.',
  'field-limit': 'A supplied page reference exceeds its metadata or URL limits.',
};

export class DiscoveryInputError extends Error {
  constructor(readonly code: DiscoveryInputCode) {
    super(INPUT_TEXTS[code]);
    this.name = 'DiscoveryInputError';
  }
}

export interface PageRequest {
  pageUrl: string;
  responseUrl?: string;
  html: string;
}

export type PageRole = 'link' | 'media-candidate';

export interface PageCandidate {
  key: string;
  url: string;
  role: PageRole;
  label: string;
  provenance: { pageUrl: string; responseUrl: string };
  mime?: string;
}

export interface PageResult {
  candidates: PageCandidate[];
  unsupportedReason: string | null;
}

/** An absolute http or https address without credentials, its fragment removed; else undefined. */
export function webAddress(text: string, base?: string): string | undefined {
  let url: URL;
  try {
    url = base === undefined ? new URL(text) : new URL(text, base);
  } catch {
    return undefined;
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username !== '' || url.password !== '') return undefined;
  url.hash = '';
  return url.href;
}

// The only named references decoded; any other name makes an address untrustworthy.
const NAMED: Readonly<Record<string, string>> = {
  amp: '&', quot: '"', apos: "'", lt: '<', gt: '>', nbsp: '\u00a0', colon: ':', sol: '/', period: '.',
};
// A named reference needs its semicolon, so "?a=1&b=2" stays an address with a query.
const REFERENCE = /&(?:#([0-9]+);?|#[xX]([0-9a-fA-F]+);?|([A-Za-z][A-Za-z0-9]*);)/g;

function codePoint(digits: string, radix: number): string {
  const value = digits.length > 8 ? Infinity : parseInt(digits, radix);
  const broken = value === 0 || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff);
  return broken ? '\ufffd' : String.fromCodePoint(value);
}

/**
 * Decodes character references. An unknown named reference gives undefined when `strict`
 * (an address is dropped), else it keeps its literal text (a label).
 */
export function decodeReferences(text: string, strict: boolean): string | undefined {
  if (!text.includes('&')) return text;
  let unknown = false;
  const decoded = text.replace(REFERENCE, (whole, decimal: string | undefined, hex: string | undefined, name: string | undefined) => {
    if (decimal !== undefined) return codePoint(decimal, 10);
    if (hex !== undefined) return codePoint(hex, 16);
    const known = NAMED[name!];
    if (known === undefined) unknown = true;
    return known ?? whole;
  });
  return strict && unknown ? undefined : decoded;
}

const collapse = (text: string) => text.replace(/\s+/g, ' ').trim();

const RAW_TEXT = new Set(['script', 'style', 'textarea', 'title']);
const IGNORED = new Set(['template', 'iframe', 'object', 'noscript', 'svg', 'math']);
const REFERENCE_ATTRIBUTE: Readonly<Record<string, { attribute: string; role: PageRole }>> = {
  a: { attribute: 'href', role: 'link' },
  link: { attribute: 'href', role: 'link' },
  video: { attribute: 'src', role: 'media-candidate' },
  audio: { attribute: 'src', role: 'media-candidate' },
  source: { attribute: 'src', role: 'media-candidate' },
};

const isSpace = (c: string | undefined) => c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === '\f';
const isLetter = (c: string | undefined) => c !== undefined && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
const isNameChar = (c: string | undefined) => isLetter(c) || (c !== undefined && ((c >= '0' && c <= '9') || c === ':' || c === '-'));
const ATTRIBUTE_STOP = new Set(['"', "'", '<', '>', '/', '=']);

interface Tag {
  name: string;
  closing: boolean;
  selfClosing: boolean;
  attributes: Map<string, string>;
  end: number;
}

const malformed = () => new DiscoveryInputError('malformed-html');

/** Reads the tag whose name starts at `at`; throws when the page ends inside it. */
function readTag(html: string, at: number, closing: boolean): Tag {
  let i = at;
  while (isNameChar(html[i])) i += 1;
  const name = html.slice(at, i).toLowerCase();
  const attributes = new Map<string, string>();
  for (;;) {
    while (isSpace(html[i])) i += 1;
    const c = html[i];
    if (c === undefined) throw malformed();
    if (c === '>') return { name, closing, selfClosing: false, attributes, end: i + 1 };
    if (c === '/') {
      if (html[i + 1] === '>') return { name, closing, selfClosing: true, attributes, end: i + 2 };
      i += 1;
      continue;
    }
    const start = i;
    while (i < html.length && !isSpace(html[i]) && !ATTRIBUTE_STOP.has(html[i]!)) i += 1;
    if (i === start) {
      // A stray quote, "<" or "=" where a name belongs carries no attribute.
      i += 1;
      continue;
    }
    const attribute = html.slice(start, i).toLowerCase();
    let value = '';
    let j = i;
    while (isSpace(html[j])) j += 1;
    if (html[j] === '=') {
      j += 1;
      while (isSpace(html[j])) j += 1;
      const quote = html[j];
      if (quote === '"' || quote === "'") {
        const close = html.indexOf(quote, j + 1);
        if (close < 0) throw malformed();
        value = html.slice(j + 1, close);
        i = close + 1;
      } else {
        const valueStart = j;
        while (j < html.length && !isSpace(html[j]) && html[j] !== '>') j += 1;
        value = html.slice(valueStart, j);
        i = j;
      }
    }
    if (!attributes.has(attribute)) attributes.set(attribute, value);
  }
}

interface Entry {
  url: string;
  role: PageRole;
  label: string;
  mime?: string;
}

/** The anchor whose text still becomes its label, with the ignored depth it was opened at. */
interface PendingAnchor {
  entry: Entry;
  depth: number;
  text: string[];
}

function checkedLabel(text: string): string {
  const label = collapse(text);
  if (label.length > PAGE_LABEL_LIMIT) throw new DiscoveryInputError('field-limit');
  return label;
}

/** The reference entry of an opening tag, or undefined when it gives none. */
function referenceOf(tag: Tag, base: string): { entry: Entry; needsText: boolean } | undefined {
  const kind = REFERENCE_ATTRIBUTE[tag.name];
  const raw = kind && tag.attributes.get(kind.attribute);
  if (!kind || raw === undefined) return undefined;
  const decoded = decodeReferences(raw, true);
  if (decoded === undefined) return undefined;
  const url = webAddress(decoded, base);
  if (url === undefined) return undefined;
  if (url.length > PAGE_URL_LIMIT) throw new DiscoveryInputError('field-limit');
  const title = tag.attributes.get('title') ?? tag.attributes.get('aria-label');
  const entry: Entry = { url, role: kind.role, label: title === undefined ? '' : checkedLabel(decodeReferences(title, false)!) };
  const type = tag.attributes.get('type');
  if (type !== undefined) {
    const mime = decodeReferences(type, false)!.trim();
    if (mime.length > PAGE_MIME_LIMIT) throw new DiscoveryInputError('field-limit');
    if (mime !== '') entry.mime = mime;
  }
  return { entry, needsText: tag.name === 'a' && title === undefined };
}

/** Every reference of the page in document order, labels complete. */
function scanReferences(html: string, base: string): Entry[] {
  const entries: Entry[] = [];
  const ignored: string[] = [];
  const open = new Map<string, number>();
  let pending: PendingAnchor | undefined;
  const finishAnchor = () => {
    if (pending) pending.entry.label = checkedLabel(decodeReferences(pending.text.join(''), false)!);
    pending = undefined;
  };
  const text = (from: number, to: number) => {
    if (pending && ignored.length === pending.depth && to > from) pending.text.push(html.slice(from, to));
  };
  let i = 0;
  while (i < html.length) {
    const lt = html.indexOf('<', i);
    if (lt < 0) {
      text(i, html.length);
      break;
    }
    text(i, lt);
    if (html.startsWith('<!--', lt)) {
      const end = html.indexOf('-->', lt + 4);
      if (end < 0) throw malformed();
      i = end + 3;
      continue;
    }
    const next = html[lt + 1];
    if (next === '!' || next === '?') {
      const end = html.indexOf('>', lt + 2);
      if (end < 0) throw malformed();
      i = end + 1;
      continue;
    }
    const closing = next === '/';
    const nameAt = closing ? lt + 2 : lt + 1;
    if (!isLetter(html[nameAt])) {
      // Not a tag: the "<" is text.
      text(lt, lt + 1);
      i = lt + 1;
      continue;
    }
    const tag = readTag(html, nameAt, closing);
    i = tag.end;
    if (closing) {
      if (tag.name === 'a') finishAnchor();
      // Counted per name, so closing tags of elements never opened cost nothing on a deep stack.
      if ((open.get(tag.name) ?? 0) > 0) {
        const at = ignored.lastIndexOf(tag.name);
        for (const name of ignored.splice(at)) open.set(name, open.get(name)! - 1);
      }
      continue;
    }
    if (tag.name === 'a') finishAnchor();
    if (RAW_TEXT.has(tag.name)) {
      const close = new RegExp(`</${tag.name}(?=[\\s/>])`, 'ig');
      close.lastIndex = i;
      const found = close.exec(html);
      const end = found ? html.indexOf('>', found.index) : -1;
      if (end < 0) throw malformed();
      i = end + 1;
      continue;
    }
    if (IGNORED.has(tag.name)) {
      if (!tag.selfClosing) {
        ignored.push(tag.name);
        open.set(tag.name, (open.get(tag.name) ?? 0) + 1);
      }
      continue;
    }
    if (ignored.length > 0) continue;
    const reference = referenceOf(tag, base);
    if (!reference) continue;
    entries.push(reference.entry);
    if (reference.needsText) pending = { entry: reference.entry, depth: ignored.length, text: [] };
  }
  finishAnchor();
  return entries;
}

/** The page's candidates, distinct by key in document order; throws `DiscoveryInputError`. */
export function extractPageReferences(request: PageRequest): PageResult {
  if (request.html.length > PAGE_BYTE_LIMIT || utf8Bytes(request.html) > PAGE_BYTE_LIMIT) {
    throw new DiscoveryInputError('byte-limit');
  }
  const pageUrl = webAddress(request.pageUrl);
  const responseUrl = request.responseUrl === undefined ? pageUrl : webAddress(request.responseUrl);
  if (pageUrl === undefined || responseUrl === undefined) throw new DiscoveryInputError('page-url');
  const seen = new Set<string>();
  const candidates: PageCandidate[] = [];
  for (const entry of scanReferences(request.html, responseUrl)) {
    const key = JSON.stringify([pageUrl, responseUrl, entry.url, entry.role, entry.label, entry.mime ?? null]);
    if (seen.has(key)) continue;
    if (seen.size === PAGE_CANDIDATE_LIMIT) throw new DiscoveryInputError('candidate-limit');
    seen.add(key);
    candidates.push({ key, ...entry, provenance: { pageUrl, responseUrl } });
  }
  return { candidates, unsupportedReason: candidates.length === 0 ? NO_REFERENCES : null };
}

export type PageReply = { ok: true; result: PageResult } | { ok: false; error: string };

/** The page worker's one request: {page} in, the result or the refusal's text out. */
export function handlePageRequest(data: unknown): PageReply {
  try {
    const page = typeof data === 'object' && data !== null ? (data as Record<string, unknown>)['page'] : undefined;
    if (typeof page !== 'object' || page === null) return { ok: false, error: PAGE_WORKER_FAILED };
    const { pageUrl, responseUrl, html } = page as Record<string, unknown>;
    if (typeof pageUrl !== 'string' || typeof html !== 'string' || (responseUrl !== undefined && typeof responseUrl !== 'string')) {
      return { ok: false, error: PAGE_WORKER_FAILED };
    }
    const request: PageRequest = { pageUrl, html, ...(responseUrl !== undefined ? { responseUrl } : {}) };
    return { ok: true, result: extractPageReferences(request) };
  } catch (error) {
    return { ok: false, error: error instanceof DiscoveryInputError ? error.message : PAGE_WORKER_FAILED };
  }
}
