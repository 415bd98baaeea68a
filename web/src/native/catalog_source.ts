// A playlist source as the catalog keeps it, and the rules a source and its addresses follow.
// They live here because the core's replies carry sources (a resume plan's captured sources),
// and those are checked before an area reads them.
import { boundedText } from './reply_checks';

const LONG_TEXT = 16_384;

export interface CatalogSource {
  id: string;
  name: string;
  location: string;
  kind: 'url' | 'file';
  allowHttp?: boolean;
  contentKind?: 'catalog' | 'hls' | 'media';
  mediaMime?: string;
}

const fail = (message: string): never => {
  throw new Error(message);
};

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

// Checks one address against the URL rules; `allowHttp` is the owning source's permission.
export function checkCatalogUrl(text: string, allowHttp: boolean): void {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return fail('Invalid catalog URL.');
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') fail('Unsupported catalog URL protocol.');
  if (url.protocol === 'http:' && !allowHttp) fail('HTTP requires explicit source permission.');
  if (url.username !== '' || url.password !== '') fail('Credentials embedded in catalog URLs are not supported.');
}

const CONTENT_KINDS = new Set(['catalog', 'hls', 'media']);
const MEDIA_MIME = /^[A-Za-z0-9.+-]+\/[A-Za-z0-9.+-]+$/;

/** The source rules alone: a normalised copy with exactly the known members. */
export function normalizeSource(record: unknown): CatalogSource {
  if (!isRecord(record)) return fail('Invalid playlist source.');
  const { id, name, location, kind, allowHttp, contentKind, mediaMime } = record;
  if (!boundedText(id, 256) || !boundedText(name, 512) || !boundedText(location, LONG_TEXT)) {
    return fail('Invalid playlist source.');
  }
  if (kind !== 'url' && kind !== 'file') return fail('Invalid playlist source.');
  if (allowHttp !== undefined && typeof allowHttp !== 'boolean') fail('Invalid HTTP permission.');
  if (kind === 'url') checkCatalogUrl(location, allowHttp === true);
  if (contentKind !== undefined && (typeof contentKind !== 'string' || !CONTENT_KINDS.has(contentKind))) {
    fail('Invalid source content kind.');
  }
  if (mediaMime !== undefined && !(boundedText(mediaMime, 128) && MEDIA_MIME.test(mediaMime))) {
    fail('Invalid media MIME type.');
  }
  const source: CatalogSource = { id, name, location, kind };
  if (allowHttp !== undefined) source.allowHttp = allowHttp as boolean;
  if (contentKind !== undefined) source.contentKind = contentKind as CatalogSource['contentKind'] & string;
  if (mediaMime !== undefined) source.mediaMime = mediaMime as string;
  return source;
}
