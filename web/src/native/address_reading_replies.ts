// The replies of the core's inspections of an address: a source inspection (`inspect_source`),
// a health inspection, a media inspection's receipt, an inspected web page and a downloaded
// information text. Their members are checked here; the callers compare a reply with the
// request it answers. The failures callers tell apart by code and class live here too, since a
// reply's check throws them.
import { boundedText, exactRecord } from './reply_checks';

/** What an inspection of a source found: its kind, the playlist text of a catalog, a media type. */
export interface SourceInspection {
  kind: 'catalog' | 'hls' | 'media' | 'unsupported';
  text?: string;
  mime?: string;
}

export const MEDIA_KINDS = ['catalog', 'hls', 'media', 'unsupported'] as const;
export type MediaKind = (typeof MEDIA_KINDS)[number];

export const isMediaKind = (value: unknown): value is MediaKind => (MEDIA_KINDS as readonly unknown[]).includes(value);

/** A health inspection's answer: the HTTP status, and for a 2xx answer what the body is. */
export interface HealthInspection {
  status: number;
  retryAfter?: string;
  kind?: MediaKind;
  mime?: string;
}

/** The text before ";", trimmed and lower-cased, kept only in the type/subtype form. */
export function normalizeMime(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const mime = (value.split(';')[0] ?? '').trim().toLowerCase();
  return mime.length <= 128 && /^[a-z0-9.+-]+\/[a-z0-9.+-]+$/.test(mime) ? mime : undefined;
}

/** A header value taken over from an answer: at most `maxBytes` of UTF-8 and no control characters. */
export function isHeaderText(value: unknown, maxBytes = 128): value is string {
  return boundedText(value, maxBytes, true) && !/[\u0000-\u001f\u007f]/.test(value);
}

/** A failure of an inspection that the core or the check named with one of its codes. */
export class InspectionFailure extends Error {
  constructor(
    readonly code: string,
    readonly status?: number,
    readonly retryAfter?: string,
    message?: string,
  ) {
    super(message ?? (code === 'http' ? 'The source request failed.' : code));
    this.name = 'InspectionFailure';
  }
}

/** The failure codes an inspection passes on as they are. */
export const FAILURE_CODES: ReadonlySet<string> = new Set([
  'timeout', 'dns-failure', 'tls-failure', 'connectivity-failure', 'network-failure', 'redirect-refused',
  'url-policy-refused', 'playlist-too-large', 'playlist-invalid-utf8',
]);

const SOURCE_REPLY_INVALID = 'The source inspection reply is invalid.';

/** The core's `inspect_source` reply, its media type normalised (and dropped when it is not one). */
export function readSourceInspection(value: unknown): SourceInspection {
  if (!exactRecord(value, ['kind'], ['text', 'mime']) || !isMediaKind(value['kind'])) throw new Error(SOURCE_REPLY_INVALID);
  const { kind, text } = value;
  if (text !== undefined && typeof text !== 'string') throw new Error(SOURCE_REPLY_INVALID);
  const mime = normalizeMime(value['mime']);
  return { kind, ...(text !== undefined ? { text } : {}), ...(mime !== undefined ? { mime } : {}) };
}

export const HEALTH_REPLY_INVALID = 'The native health response is invalid.';

/** An inspection's own refusal: it reaches the caller with its text, never reworded. */
export class HealthRefusal extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'HealthRefusal';
  }
}

const isStatus = (value: unknown): value is number => Number.isInteger(value) && (value as number) >= 100 && (value as number) <= 599;

/** The core's `inspect_health_source` reply, taken only in exactly its documented form. */
export function readHealthReply(value: unknown): HealthInspection {
  if (!exactRecord(value, ['status'], ['retryAfter', 'kind', 'mime'])) throw new HealthRefusal(HEALTH_REPLY_INVALID);
  const { status, retryAfter, kind, mime } = value;
  const success = isStatus(status) && status >= 200 && status <= 299;
  const valid = isStatus(status) &&
    (retryAfter === undefined || isHeaderText(retryAfter)) &&
    (mime === undefined || (success && isHeaderText(mime))) &&
    (kind === undefined || (success && isMediaKind(kind)));
  if (!valid) throw new HealthRefusal(HEALTH_REPLY_INVALID);
  return {
    status,
    ...(retryAfter !== undefined ? { retryAfter } : {}),
    ...(kind !== undefined ? { kind } : {}),
    ...(mime !== undefined ? { mime } : {}),
  };
}

// ---------------------------------------------------------------------------------------------
// Media inspection receipts

const RECEIPT_STATUSES = new Set(['resources-responded', 'unverified', 'unavailable']);
export const RECEIPT_INVALID = 'Stream check receipt is invalid.';
// The receipt bounds its Retry-After in characters, not bytes.
const receiptRetryAfter = (text: unknown) => typeof text === 'string' && [...text].length <= 128 && isHeaderText(text, 512);

/** The core's media inspection receipt, as it wrote it. */
export interface MediaReceipt {
  requestId: string;
  status: 'resources-responded' | 'unverified' | 'unavailable';
  reasonCode: string;
  checkedResources: number;
  httpStatus?: number;
  retryAfter?: string;
  headerRetryCount?: 1;
  headerRetryReason?: 'network-failure';
}

/** A receipt whose members agree: a retried header only with two resources, responded ones with a 2xx status. */
export function readMediaReceipt(value: unknown): MediaReceipt {
  const optional = ['httpStatus', 'retryAfter', 'headerRetryCount', 'headerRetryReason'];
  if (!exactRecord(value, ['requestId', 'status', 'reasonCode', 'checkedResources'], optional)) throw new HealthRefusal(RECEIPT_INVALID);
  const { requestId, status, reasonCode, checkedResources, httpStatus, retryAfter, headerRetryCount, headerRetryReason } = value;
  const retried = headerRetryCount !== undefined || headerRetryReason !== undefined;
  const checked = checkedResources as number;
  const valid =
    boundedText(requestId, 256) &&
    typeof status === 'string' && RECEIPT_STATUSES.has(status) &&
    typeof reasonCode === 'string' && /^[a-z0-9-]{1,128}$/.test(reasonCode) &&
    Number.isInteger(checkedResources) && checked >= 0 && checked <= 8 &&
    (!retried || (headerRetryCount === 1 && headerRetryReason === 'network-failure' && checked >= 2)) &&
    (httpStatus === undefined || (Number.isInteger(httpStatus) && (httpStatus as number) >= 100 && (httpStatus as number) <= 599)) &&
    (retryAfter === undefined || receiptRetryAfter(retryAfter)) &&
    (status !== 'resources-responded' || (checked > 0 && (httpStatus === undefined || ((httpStatus as number) >= 200 && (httpStatus as number) <= 299))));
  if (!valid) throw new HealthRefusal(RECEIPT_INVALID);
  return { ...(value as unknown as MediaReceipt) };
}

// ---------------------------------------------------------------------------------------------
// Inspected web pages

export const WEBSITE_PAGE_BYTES = 2_097_152;

export const WEBSITE_TEXTS = {
  unparsable: 'Enter a complete website URL.',
  scheme: 'Choose an HTTP or HTTPS URL without embedded credentials.',
  http: 'Allow unencrypted HTTP explicitly for this website first.',
  restarting: 'A website scan is already restarting. Wait for its cleanup.',
  native: 'The website could not be inspected. Check its URL, access restrictions and connection.',
  opaqueRedirect: 'This browser cannot inspect the redirect safely. Enter the final website URL or use the native app.',
  redirectLimit: 'The website redirect limit was reached. Enter its final URL.',
  pageLimit: 'The website exceeds the 2 MiB page limit.',
  empty: 'The website response is empty.',
  encoding: 'This website uses an unsupported text encoding. Choose an explicit source URL.',
  notHtml: 'This response is not an HTML page. Review an explicit playlist source instead.',
  unreadable: 'The website could not be read. Check browser cross-origin access or use the native app.',
  otherRequest: 'The website response belongs to another request.',
  deadline: 'The website scan reached its 20 second deadline.',
  canceled: 'Website scan canceled.',
  failed: 'The website could not be inspected.',
} as const;

/** A failure of the page input; its message is meant for the user. */
export class WebsiteScanError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'WebsiteScanError';
  }
}

/** UTF-8 length of `text`; a lone surrogate counts as the three bytes of its replacement. */
export function utf8Bytes(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 4;
      i += 1;
    } else bytes += 3;
  }
  return bytes;
}

/** The page an `inspect_discovery_page` reply carries, as the core wrote it. */
export interface InspectedPage {
  pageUrl: string;
  responseUrl?: string;
  html: string;
}

/** The inspected page: its HTML within 2 MiB of UTF-8, its addresses as texts. */
export function readInspectedPage(value: unknown): InspectedPage {
  if (!exactRecord(value, ['pageUrl', 'html'], ['responseUrl'])) throw new WebsiteScanError(WEBSITE_TEXTS.native);
  const { pageUrl, responseUrl, html } = value;
  if (typeof html !== 'string' || (responseUrl !== undefined && typeof responseUrl !== 'string')) {
    throw new WebsiteScanError(WEBSITE_TEXTS.native);
  }
  if (html.length > WEBSITE_PAGE_BYTES || utf8Bytes(html) > WEBSITE_PAGE_BYTES) throw new WebsiteScanError(WEBSITE_TEXTS.pageLimit);
  // An address that is no text cannot be the one asked for.
  if (typeof pageUrl !== 'string') throw new WebsiteScanError(WEBSITE_TEXTS.otherRequest);
  return { pageUrl, html, ...(responseUrl !== undefined ? { responseUrl } : {}) };
}

// ---------------------------------------------------------------------------------------------
// Downloaded information texts

export const INFORMATION_UNAVAILABLE = 'Information unavailable.';

/** `fetch_playlist` answers the downloaded text; its size is held to the caller's limit there. */
export function readDownloadedText(value: unknown): string {
  if (typeof value !== 'string') throw new Error(INFORMATION_UNAVAILABLE);
  return value;
}
