// Reading a source address with the page's own fetch, where no core reads the network: one
// request without credentials or referrer, its body classified from its first 8 KiB. A media
// stream or an HTML page is recognised from its start and the rest never downloaded. Two
// callers read sources this way and word their refusals differently: the scan's source
// inspection, and the refresh queue's download of a saved source.
import { joinedBytes, readBoundedBody } from '../native/bounded_body';
import type { CatalogSource } from '../records/catalog_document';
import { InspectionFailure, normalizeMime } from './probe_reply';
import { PLAYLIST_TEXT_LIMIT } from './playlist';
import type { SourceInspection } from './source_collector';

export const PREFIX_BYTES = 8_192;
const FETCH_LIMIT_MS = 20_000;

// The scan's source inspection.
export const INSPECTION_NOT_ADMITTED = 'Use HTTPS or explicitly allow HTTP for this source.';
export const INSPECTION_EMPTY = 'The source response is empty.';
export const INSPECTION_TOO_LARGE = 'Source playlist exceeds the 20 MiB limit.';
// The refresh queue's download.
export const SOURCE_NOT_ADDRESS = 'Read local files through the native file picker.';
export const SOURCE_PROTOCOL = 'Playlist sources must use HTTP or HTTPS.';
export const SOURCE_HTTP_NOT_PERMITTED = 'HTTP requires explicit source permission.';
export const SOURCE_CREDENTIALS = 'Credentials embedded in playlist URLs are not supported.';
export const SOURCE_EMPTY = 'Playlist download has no content.';
export const SOURCE_TOO_LARGE = 'Playlist exceeds the 20 MiB limit.';
// Both.
export const SOURCE_ENCODING = 'Source playlist uses unsupported text encoding.';

type ReadSource = Pick<CatalogSource, 'kind' | 'location' | 'allowHttp'>;

export type ContentKind = SourceInspection['kind'];

const ascii = (bytes: Uint8Array, at: number, text: string) =>
  bytes.length >= at + text.length && [...text].every((char, i) => bytes[at + i] === char.charCodeAt(0));

// Container and stream signatures, checked in this order.
const SIGNATURES: Array<[(b: Uint8Array) => boolean, string]> = [
  [(b) => ascii(b, 4, 'ftyp'), 'video/mp4'],
  [(b) => ascii(b, 0, 'OggS'), 'video/ogg'],
  [(b) => b[0] === 0x1a && b[1] === 0x45 && b[2] === 0xdf && b[3] === 0xa3, 'video/webm'],
  [(b) => ascii(b, 0, 'RIFF') && ascii(b, 8, 'WAVE'), 'audio/wav'],
  [(b) => ascii(b, 0, 'RIFF') && ascii(b, 8, 'AVI '), 'video/x-msvideo'],
  [(b) => b.length >= 189 && b[0] === 0x47 && b[188] === 0x47, 'video/mp2t'],
  [(b) => b[0] === 0xff && b.length > 1 && (b[1]! & 0xf6) === 0xf0, 'audio/aac'],
  [(b) => ascii(b, 0, 'ID3') || (b[0] === 0xff && b.length > 1 && (b[1]! & 0xe0) === 0xe0), 'audio/mpeg'],
];

const MARKUP = ['#', '<!doctype html', '<html', '<?xml', '{', '['];

/** What a body's start is: a channel catalog, an HLS stream, media, or something unsupported. */
export function classifyContent(prefix: Uint8Array, mime?: string): { kind: ContentKind; mime?: string } {
  const text = new TextDecoder('utf-8').decode(prefix).replace(/^\uFEFF/, '').trimStart();
  if (/^#EXTM3U(\s|$)/i.test(text)) return { kind: /^#EXT-X-/im.test(text) ? 'hls' : 'catalog' };
  for (const [matches, type] of SIGNATURES) if (matches(prefix)) return { kind: 'media', mime: type };
  const lower = text.toLowerCase();
  if (MARKUP.some((start) => lower.startsWith(start))) return { kind: 'unsupported' };
  const normalized = normalizeMime(mime);
  if (normalized && /^(video|audio)\//.test(normalized) && !/mpegurl|m3u/.test(normalized)) return { kind: 'media', mime: normalized };
  return { kind: 'unsupported' };
}

/** What the page may download: an address source, http or https, http only with the source's permission, no credentials. */
export function admittedSourceAddress(source: ReadSource): URL {
  if (source.kind !== 'url') throw new Error(SOURCE_NOT_ADDRESS);
  let url: URL;
  try {
    url = new URL(source.location);
  } catch {
    throw new Error(SOURCE_PROTOCOL);
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') throw new Error(SOURCE_PROTOCOL);
  if (url.protocol === 'http:' && source.allowHttp !== true) throw new Error(SOURCE_HTTP_NOT_PERMITTED);
  if (url.username !== '' || url.password !== '') throw new Error(SOURCE_CREDENTIALS);
  return url;
}

/** What the scan may inspect: http or https, http only with permission, no credentials. */
export function inspectedSourceAddress(source: ReadSource): URL {
  let url: URL;
  try {
    url = new URL(source.location);
  } catch {
    throw new Error(INSPECTION_NOT_ADMITTED);
  }
  const scheme = url.protocol === 'https:' || (url.protocol === 'http:' && source.allowHttp === true);
  if (!scheme || url.username !== '' || url.password !== '') throw new Error(INSPECTION_NOT_ADMITTED);
  return url;
}

export interface ClassifiedBody {
  kind: ContentKind;
  /** The sniffed media type, or the one classification took from the header. */
  mime?: string;
  /** The whole body for a playlist; for anything else no more than was needed to tell. */
  bytes: Uint8Array;
}

/**
 * Reads a body until its 8 KiB start tells what it is: media at once, an unsupported body once
 * the start is full, a playlist to its end. `checkPlaylist` may refuse a playlist start early.
 */
export async function readClassifiedBody(
  body: ReadableStream<Uint8Array>,
  classify: (prefix: Uint8Array) => { kind: ContentKind; mime?: string },
  tooLarge: () => Error,
  checkPlaylist: () => void = () => undefined,
): Promise<ClassifiedBody> {
  const bytes = await readBoundedBody(body, PLAYLIST_TEXT_LIMIT, tooLarge, (chunks, size) => {
    const { kind } = classify(joinedBytes(chunks, size, PREFIX_BYTES));
    if (kind === 'catalog' || kind === 'hls') checkPlaylist();
    return kind === 'media' || (kind === 'unsupported' && size >= PREFIX_BYTES);
  });
  return { ...classify(bytes.subarray(0, PREFIX_BYTES)), bytes };
}

/** A playlist body as text; anything but strict UTF-8 is refused. */
export function playlistText(bytes: Uint8Array): string {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    throw new Error(SOURCE_ENCODING);
  }
}

/** How one caller admits an address and words the failures of its read. */
interface SourceReading {
  admit(source: ReadSource): URL;
  refused(status: number, retryAfter: string | undefined): InspectionFailure;
  empty: string;
  tooLarge: string;
}

const INSPECTION: SourceReading = {
  admit: inspectedSourceAddress,
  refused: (status, retryAfter) => new InspectionFailure('http', status, retryAfter),
  empty: INSPECTION_EMPTY,
  tooLarge: INSPECTION_TOO_LARGE,
};

const DOWNLOAD: SourceReading = {
  admit: admittedSourceAddress,
  refused: (status, retryAfter) => new InspectionFailure('http', status, retryAfter, `Playlist download failed (${status}).`),
  empty: SOURCE_EMPTY,
  tooLarge: SOURCE_TOO_LARGE,
};

/**
 * One fetch of the address, limited to 20 s besides the caller's signal: media is answered as
 * soon as its start is recognised, an unsupported body once its start is full, a playlist with
 * its whole text. The body is always released.
 */
async function readSource(reading: SourceReading, source: ReadSource, signal: AbortSignal | undefined, fetcher: typeof fetch): Promise<SourceInspection> {
  const url = reading.admit(source);
  const limit = new AbortController();
  const timer = setTimeout(() => limit.abort(new DOMException('The source request timed out.', 'TimeoutError')), FETCH_LIMIT_MS);
  try {
    const response = await fetcher(url.href, {
      credentials: 'omit',
      referrerPolicy: 'no-referrer',
      signal: signal ? AbortSignal.any([signal, limit.signal]) : limit.signal,
    });
    if (response.status < 200 || response.status > 299) {
      void response.body?.cancel().catch(() => undefined);
      throw reading.refused(response.status, response.headers.get('retry-after') ?? undefined);
    }
    if (!response.body) throw new Error(reading.empty);
    const header = response.headers.get('content-type') ?? undefined;
    const { kind, mime, bytes } = await readClassifiedBody(response.body, (prefix) => classifyContent(prefix, header),
      () => new Error(reading.tooLarge));
    if (kind !== 'catalog' && kind !== 'hls') return { kind, ...(mime ? { mime } : {}) };
    const headerMime = normalizeMime(header);
    return { kind, text: playlistText(bytes), ...(headerMime ? { mime: headerMime } : {}) };
  } finally {
    clearTimeout(timer);
  }
}

/** Source inspection in browser mode: what the address serves; a playlist comes with its text. */
export function browserInspectSource(location: string, allowHttp: boolean, signal?: AbortSignal, fetcher: typeof fetch = fetch): Promise<SourceInspection> {
  return readSource(INSPECTION, { kind: 'url', location, allowHttp }, signal, fetcher);
}

/** The refresh queue's download of a saved source in browser mode, inspected the same way. */
export function browserDownloadSource(source: ReadSource, signal?: AbortSignal, fetcher: typeof fetch = fetch): Promise<SourceInspection> {
  return readSource(DOWNLOAD, source, signal, fetcher);
}
