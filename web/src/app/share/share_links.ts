// Share links in both directions: building the web and application forms of a link for a channel
// or an archive title, and reading one back. The checks keep account streams (whose addresses
// carry a login) and private or local network addresses out of links. Pure functions.
import { isReferenceText } from '../../native/reply_checks';
declare const __ZORVEX_PUBLIC_WATCH_HOST__: string;

/** The host of the program's public watch page (the core's setting). */
export const PUBLIC_WATCH_HOST: string = __ZORVEX_PUBLIC_WATCH_HOST__;
const WATCH_PATH = '/Zorvex/watch/';
const WATCH_PATHS = new Set(['/Zorvex/watch', '/Zorvex/watch/', '/Zorvex/watch/index.html']);

const MAX_LINK = 6000;
const MAX_ADDRESS = 2048;
const MAX_NAME_INPUT = 480;
const MAX_NAME = 120;

export type ShareErrorCode =
  | 'share-name-invalid' | 'share-stream-invalid' | 'share-title-invalid' | 'share-link-invalid'
  | 'share-stream-account' | 'share-stream-private' | 'share-link-version';

const INVALID_TEXT = 'This link is not a valid Zorvex share link.';
const SHARE_ERROR_TEXTS: Record<ShareErrorCode, string> = {
  'share-name-invalid': INVALID_TEXT,
  'share-stream-invalid': INVALID_TEXT,
  'share-title-invalid': INVALID_TEXT,
  'share-link-invalid': INVALID_TEXT,
  'share-stream-account': 'This channel cannot be shared: its address belongs to an account. Paid TV channels are never shared.',
  'share-stream-private': 'This link points to a private or local network address, so Zorvex will not open it.',
  'share-link-version': 'This link was made by a newer Zorvex. Update Zorvex to open it.',
};

export class ShareError extends Error {
  constructor(readonly code: ShareErrorCode) {
    super(code);
    this.name = 'ShareError';
  }
}

/** The sentence shown for a share error. */
export const shareErrorText = (code: ShareErrorCode): string => SHARE_ERROR_TEXTS[code];

/** A share action's failure as a code: "share-" and 1 to 58 lowercase letters or hyphens keeps
 * its code, anything else is "share-unavailable". */
export function shareFailureCode(failure: unknown): string {
  const message = failure instanceof Error ? failure.message : '';
  return /^share-[a-z-]{1,58}$/.test(message) ? message : 'share-unavailable';
}

export type SharePayload =
  | { kind: 'channel'; name: string; stream: string; logo?: string }
  | { kind: 'title'; name: string; titleRef: string };

export interface SharedLink {
  link: string;
  appLink: string;
  title: string;
  text: string;
}

// Controls, zero-width and directional marks and the byte-order mark read as spaces.
const INVISIBLE = /[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]/gu;

/** A name as links carry it; throws share-name-invalid. */
export function cleanShareName(name: unknown): string {
  if (typeof name !== 'string' || name.length > MAX_NAME_INPUT) throw new ShareError('share-name-invalid');
  const cleaned = name.normalize('NFC').replace(INVISIBLE, ' ').replace(/\s+/gu, ' ').trim();
  const codePoints = [...cleaned].length;
  if (codePoints === 0 || codePoints > MAX_NAME) throw new ShareError('share-name-invalid');
  return cleaned;
}

const NAME_SUFFIXES = [
  'localhost', 'local', 'lan', 'home', 'internal', 'intranet', 'corp', 'private', 'localdomain',
  'test', 'invalid', 'example',
];

// Dotted-quad ranges that never reach the public internet: [first octets, prefix length].
const PRIVATE_IPV4: ReadonlyArray<readonly [readonly number[], number]> = [
  [[0], 8], [[10], 8], [[127], 8], [[224], 3], [[100, 64], 10], [[169, 254], 16], [[172, 16], 12],
  [[192, 168], 16], [[192, 0, 0], 24], [[192, 0, 2], 24], [[198, 18], 15], [[198, 51, 100], 24],
  [[203, 0, 113], 24],
];

function privateIpv4(parts: readonly number[]): boolean {
  if (parts.some((part) => part > 255)) return true;
  const value = ((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]) >>> 0;
  return PRIVATE_IPV4.some(([octets, prefix]) => {
    const base = octets.concat([0, 0, 0]).slice(0, 4).reduce((sum, octet) => sum * 256 + octet, 0);
    const size = 2 ** (32 - prefix);
    return value >= base && value < base + size;
  });
}

/** Whether a host (as an address's host part) is private or local: such links are refused. */
export function isPrivateHost(rawHost: string): boolean {
  const host = rawHost.toLowerCase().replace(/\.$/, '');
  if (host.startsWith('[') && host.endsWith(']')) {
    const literal = host.slice(1, -1);
    const globalUnicast = /^[23][0-9a-f]{0,3}:/.test(literal);
    const documentation = /^2001:0*db8:/.test(literal);
    const teredo = /^2001:(0+:|:)/.test(literal);
    return !globalUnicast || documentation || teredo;
  }
  if (host === '' || !host.includes('.')) return true;
  const lastLabel = host.slice(host.lastIndexOf('.') + 1);
  if (NAME_SUFFIXES.includes(lastLabel)) return true;
  if (host.endsWith('.home.arpa')) return true;
  const quad = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(host);
  if (quad) return privateIpv4(quad.slice(1).map(Number));
  return /^[\d.]+$/.test(host);
}

const MEDIA_EXTENSIONS = [
  '.m3u8', '.m3u', '.ts', '.mts', '.m2ts', '.mp4', '.m4v', '.mov', '.mkv', '.webm', '.mp3', '.aac',
  '.m4a', '.ogg', '.oga', '.opus', '.flac',
];
const ACCOUNT_PREFIX = /^\/(live|movie|series|timeshift|streaming)\/[^/]+\/[^/]+\/./;
const ACCOUNT_ID_PATH = /^\/[^/]+\/[^/]+\/\d+(\.[^/.]+)?$/;
const UNSAFE_TEXT = /[\s\u0000-\u001f\u007f-\u009f]/u;

const parseAddress = (text: string): URL | null => {
  try {
    return new URL(text);
  } catch {
    return null;
  }
};

const withoutFragment = (text: string): string => text.split('#', 1)[0];

/** A channel's stream address fit for a link, without its fragment; throws a share error. */
export function checkShareStream(stream: unknown): string {
  if (typeof stream !== 'string' || stream.length > MAX_ADDRESS || UNSAFE_TEXT.test(stream)) {
    throw new ShareError('share-stream-invalid');
  }
  const url = parseAddress(stream);
  if (url === null || (url.protocol !== 'http:' && url.protocol !== 'https:') || url.hostname === '') {
    throw new ShareError('share-stream-invalid');
  }
  let path: string;
  try {
    path = decodeURIComponent(url.pathname);
  } catch {
    throw new ShareError('share-stream-invalid');
  }
  // A private host is refused whatever else the address carries.
  if (isPrivateHost(url.hostname)) throw new ShareError('share-stream-private');
  const hasQuery = withoutFragment(stream).includes('?');
  if (url.username !== '' || url.password !== '' || hasQuery || /[%\\\u0000-\u001f\u007f-\u009f]/u.test(path)
    || ACCOUNT_PREFIX.test(path) || ACCOUNT_ID_PATH.test(path)) {
    throw new ShareError('share-stream-account');
  }
  const last = path.slice(path.lastIndexOf('/') + 1).toLowerCase();
  if (last.includes('.') && !MEDIA_EXTENSIONS.some((extension) => last.endsWith(extension))) {
    throw new ShareError('share-stream-invalid');
  }
  return withoutFragment(stream);
}

/** A logo address fit for a link, without its fragment, or undefined when it is left out. */
export function checkShareLogo(logo: unknown): string | undefined {
  if (typeof logo !== 'string' || logo.length > MAX_ADDRESS || UNSAFE_TEXT.test(logo)) return undefined;
  const url = parseAddress(logo);
  if (url === null || url.protocol !== 'https:' || url.username !== '' || url.password !== '' || url.port !== ''
    || isPrivateHost(url.hostname)) return undefined;
  return withoutFragment(logo);
}

function checkTitleRef(titleRef: unknown): string {
  if (!isReferenceText(titleRef)) throw new ShareError('share-title-invalid');
  return titleRef;
}

/** The links and share text of a channel or a title; throws a share error. */
export function shareLink(payload: SharePayload): SharedLink {
  const name = cleanShareName(payload.name);
  const params = new URLSearchParams({ v: '1', c: payload.kind === 'channel' ? 'ch' : 'zv', n: name });
  if (payload.kind === 'channel') {
    params.append('s', checkShareStream(payload.stream));
    const logo = checkShareLogo(payload.logo);
    if (logo !== undefined) params.append('l', logo);
  } else {
    params.append('t', checkTitleRef(payload.titleRef));
  }
  const link = `https://${PUBLIC_WATCH_HOST}${WATCH_PATH}#${params}`;
  if (link.length > MAX_LINK) throw new ShareError('share-link-invalid');
  return { link, appLink: `zorv://watch?${params}`, title: name, text: `Watch ${name} on Zorvex: ${link}` };
}

const KEYS = new Set(['v', 'c', 'n', 's', 'l', 't']);

function linkParameters(text: unknown): Map<string, string> {
  if (typeof text !== 'string') throw new ShareError('share-link-invalid');
  const trimmed = text.trim();
  const url = trimmed.length <= MAX_LINK ? parseAddress(trimmed) : null;
  if (url === null || url.username !== '' || url.password !== '' || url.port !== '') throw new ShareError('share-link-invalid');
  const appLink = url.protocol === 'zorv:' && url.hostname === 'watch' && (url.pathname === '' || url.pathname === '/');
  const webLink = url.protocol === 'https:' && url.hostname === PUBLIC_WATCH_HOST.toLowerCase() && WATCH_PATHS.has(url.pathname);
  if (!appLink && !webLink) throw new ShareError('share-link-invalid');
  const query = url.hash.length > 1 ? url.hash.slice(1) : url.search.slice(1);
  const params = new Map<string, string>();
  for (const [key, value] of new URLSearchParams(query)) {
    if (!KEYS.has(key) || params.has(key)) throw new ShareError('share-link-invalid');
    params.set(key, value);
  }
  return params;
}

/** The channel or title a link shares; throws a share error. */
export function parseShareLink(text: unknown): SharePayload {
  const params = linkParameters(text);
  const version = params.get('v');
  if (version === undefined) throw new ShareError('share-link-invalid');
  if (version !== '1') throw new ShareError('share-link-version');
  const name = cleanShareName(params.get('n'));
  const kind = params.get('c');
  if (kind === 'ch' && !params.has('t')) {
    const logo = checkShareLogo(params.get('l'));
    const stream = checkShareStream(params.get('s'));
    return logo === undefined ? { kind: 'channel', name, stream } : { kind: 'channel', name, stream, logo };
  }
  if (kind === 'zv' && !params.has('s') && !params.has('l')) {
    return { kind: 'title', name, titleRef: checkTitleRef(params.get('t')) };
  }
  throw new ShareError('share-link-invalid');
}
