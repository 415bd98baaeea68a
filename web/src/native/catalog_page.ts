// The catalog page the core answers a `query_catalog_page` with: its members, its rows and its
// continuation cursor, each checked here word by word and against the page's own counts. How
// the page must relate to the request (its id, revisions, filters and position) is checked by
// the library, which holds the request.
import { utf8Length as utf8ByteLength } from './reply_checks';

export interface Cursor {
  schemaVersion: 1;
  queryKey: string;
  catalogRevision: string;
  viewRevision: string;
  sortKey: string;
  id: string;
}

export interface ChannelRow {
  id: string;
  sourceId: string;
  providerId?: string;
  name: string;
  category: string;
  originalCategory?: string;
  ppv?: boolean;
  geography?: { country?: string; region?: string; state?: string };
  favorite: boolean;
}

export interface CatalogPage {
  schemaVersion: 1;
  requestId: string;
  catalogRevision: string;
  viewRevision: string;
  guideRevision?: string;  // exactly when the request carried a sports scope
  queryVersion: string;
  totalCount: number;
  startIndex: number;
  anchorIndex: number | null;
  rows: ChannelRow[];
  after: Cursor | null;
}

export type QueryErrorCode =
  | 'invalid-query' | 'invalid-page' | 'unavailable' | 'catalog-stale' | 'view-stale' | 'cursor-stale' | 'cancel-unconfirmed';

const READ_FAILED = 'The channel list could not be read. Retry when ready.';
const CHANGED = 'Saved channels changed. Refresh the channel list.';

export class CatalogQueryError extends Error {
  readonly code: QueryErrorCode;
  constructor(code: QueryErrorCode) {
    super(code === 'cancel-unconfirmed' ? 'Channel query cancellation could not be confirmed.' : code.endsWith('stale') ? CHANGED : READ_FAILED);
    this.name = 'CatalogQueryError';
    this.code = code;
  }
}

const REPLY_KEYS = new Set([
  'schemaVersion', 'requestId', 'catalogRevision', 'viewRevision', 'guideRevision', 'queryVersion', 'totalCount', 'startIndex',
  'anchorIndex', 'rows', 'after',
]);
const ROW_KEYS = new Set(['id', 'sourceId', 'providerId', 'name', 'category', 'originalCategory', 'ppv', 'geography', 'favorite']);
const CURSOR_KEYS = ['schemaVersion', 'queryKey', 'catalogRevision', 'viewRevision', 'sortKey', 'id'];
export const MAX_INDEX = 100_000;
export const MAX_TEXT = 16_384;
const MAX_REPLY_BYTES = 1_048_576;
/** The most rows a page request may ask for. */
export const MAX_PAGE_ROWS = 50;


// --- text and number rules -------------------------------------------------------------------

/** UTF-8 length counted over UTF-16 code units; -1 for a lone surrogate. */
export function utf8Length(text: string): number {
  return utf8ByteLength(text) ?? -1;
}

export function boundedText(value: unknown, max: number, options: { clean?: boolean; allowEmpty?: boolean } = {}): value is string {
  if (typeof value !== 'string') return false;
  const length = utf8Length(value);
  if (length < 0 || length > max) return false;
  if (!options.allowEmpty && value.trim() === '') return false;
  // eslint-disable-next-line no-control-regex
  return !options.clean || !/[\u0000-\u001f\u007f]/.test(value);
}

const REVISION = /^(?:0|[1-9][0-9]{0,18})$/;
export function isRevision(value: unknown): value is string {
  return typeof value === 'string' && REVISION.test(value) && (value.length < 19 || value <= '9223372036854775807');
}

export function indexIn(value: unknown, max: number): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 && value <= max;
}

export function plainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const prototype = Object.getPrototypeOf(value) as unknown;
  return prototype === Object.prototype || prototype === null;
}

const CODE = /^[A-Z0-9_-]{1,32}$/;
export function geographyValid(value: unknown, rowForm: boolean): boolean {
  if (!plainObject(value)) return false;
  const keys = Object.keys(value);
  if ('countries' in value) {
    const list = value['countries'];
    return !rowForm && keys.length === 1 && Array.isArray(list) && list.length >= 2 && list.length <= 64 &&
      new Set(list).size === list.length && list.every((code) => typeof code === 'string' && CODE.test(code));
  }
  return keys.every((key) => ['country', 'region', 'state'].includes(key) &&
    ((value[key] === null && !rowForm) || (typeof value[key] === 'string' && CODE.test(value[key] as string))));
}

export function cursorValid(value: unknown): value is Cursor {
  if (!plainObject(value)) return false;
  const keys = Object.keys(value);
  return keys.length === CURSOR_KEYS.length && CURSOR_KEYS.every((key) => keys.includes(key)) &&
    value['schemaVersion'] === 1 && typeof value['queryKey'] === 'string' && /^[0-9a-f]{64}$/.test(value['queryKey']) &&
    isRevision(value['catalogRevision']) && isRevision(value['viewRevision']) &&
    typeof value['sortKey'] === 'string' && value['sortKey'].length <= 262_144 && /^(?:[0-9a-f]{2})*$/.test(value['sortKey']) &&
    boundedText(value['id'], MAX_TEXT, { clean: true });
}

function rowValid(value: unknown): value is ChannelRow {
  if (!plainObject(value) || !Object.keys(value).every((key) => ROW_KEYS.has(key))) return false;
  const v = value;
  return boundedText(v['id'], MAX_TEXT, { clean: true }) &&
    boundedText(v['sourceId'], 256, { clean: true, allowEmpty: true }) &&
    (v['providerId'] === undefined || boundedText(v['providerId'], MAX_TEXT, { clean: true })) &&
    boundedText(v['name'], MAX_TEXT, { clean: true }) &&
    boundedText(v['category'], MAX_TEXT, { clean: true, allowEmpty: true }) &&
    (v['originalCategory'] === undefined || boundedText(v['originalCategory'], MAX_TEXT, { clean: true, allowEmpty: true })) &&
    (v['ppv'] === undefined || typeof v['ppv'] === 'boolean') &&
    (v['geography'] === undefined || geographyValid(v['geography'], true)) &&
    typeof v['favorite'] === 'boolean';
}

/** A page whose members, rows and cursor agree with each other and with its counts. */
export function readCatalogPage(reply: unknown): CatalogPage {
  const bad = (): never => { throw new CatalogQueryError('invalid-page'); };
  if (!plainObject(reply)) return bad();
  let text: string;
  try { text = JSON.stringify(reply); } catch { return bad(); }
  if (utf8Length(text) > MAX_REPLY_BYTES || !Object.keys(reply).every((key) => REPLY_KEYS.has(key))) bad();
  const p = reply;
  if (p['schemaVersion'] !== 1 || !boundedText(p['requestId'], 256, { clean: true })) bad();
  if (!isRevision(p['catalogRevision']) || !isRevision(p['viewRevision'])) bad();
  if (p['guideRevision'] !== undefined && !isRevision(p['guideRevision'])) bad();
  if (typeof p['queryVersion'] !== 'string' || !/^v1-[0-9a-f]{64}$/.test(p['queryVersion'])) bad();
  if (!indexIn(p['totalCount'], MAX_INDEX) || !indexIn(p['startIndex'], MAX_INDEX)) bad();
  if (p['anchorIndex'] !== null && !indexIn(p['anchorIndex'], MAX_INDEX - 1)) bad();
  const rows = p['rows'];
  if (!Array.isArray(rows) || rows.length > MAX_PAGE_ROWS) bad();
  if (p['after'] !== null && !plainObject(p['after'])) bad();
  const page = p as unknown as CatalogPage;
  const ids = new Set<string>();
  for (const row of page.rows) {
    if (!rowValid(row) || ids.has(row.id)) bad();
    ids.add(row.id);
  }
  const end = page.startIndex + page.rows.length;
  if (page.rows.length > 0 && end > page.totalCount) bad();
  if (page.after !== null) {
    const cursor = page.after;
    const last = page.rows[page.rows.length - 1];
    if (!cursorValid(cursor) || cursor.catalogRevision !== page.catalogRevision || cursor.viewRevision !== page.viewRevision ||
      last === undefined || cursor.id !== last.id || end >= page.totalCount) bad();
  } else if (page.rows.length > 0 && end < page.totalCount) bad();
  return page;
}
