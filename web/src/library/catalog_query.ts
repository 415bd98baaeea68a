// Reads the saved channel catalog one page at a time. Every request is checked before it is
// sent and every reply word by word before the list uses it; an abandoned read is cancelled in
// the core so that it stops spending time on a page nobody will show.

import { callNative, type Invoke } from '../native/bridge';
import { checkScope, type SportsScope } from './sports_vocabulary';

export type Filter = 'all' | 'favorites' | 'news' | 'sports' | 'movies' | 'ppv' | 'watched' | 'unresponsive';
export type Sort = 'source' | 'name' | 'geography';
export const FILTERS: readonly Filter[] = ['all', 'favorites', 'news', 'sports', 'movies', 'ppv', 'watched', 'unresponsive'];
export const SORTS: readonly Sort[] = ['source', 'name', 'geography'];

export interface GeographyFilter {
  country?: string | null;
  region?: string | null;
  state?: string | null;
  countries?: string[];
}

export interface Cursor {
  schemaVersion: 1;
  queryKey: string;
  catalogRevision: string;
  viewRevision: string;
  sortKey: string;
  id: string;
}

export interface PageRequest {
  schemaVersion: 1;
  requestId?: string;
  expectedCatalogRevision?: string | null;
  expectedViewRevision?: string | null;
  expectedGuideRevision?: string | null;
  query: string;
  sports?: SportsScope | null;
  filter: Filter;
  geography?: GeographyFilter;
  sort: Sort;
  favoritesFirst?: boolean;
  favoritesOnly?: boolean;
  hideAdult?: boolean;
  historyIds?: string[];
  after?: Cursor | null;
  startIndex?: number;
  anchorId?: string | null;
  pageSize: number;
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

const CORE_CODES: Readonly<Record<string, QueryErrorCode>> = {
  'catalog-revision-stale': 'catalog-stale',
  'catalog-view-revision-stale': 'view-stale',
  'catalog-query-cursor-stale': 'cursor-stale',
};

const REQUEST_KEYS = new Set([
  'schemaVersion', 'requestId', 'expectedCatalogRevision', 'expectedViewRevision', 'query', 'filter', 'geography', 'sort',
  'favoritesFirst', 'favoritesOnly', 'hideAdult', 'historyIds', 'after', 'startIndex', 'anchorId', 'pageSize',
  'sports', 'expectedGuideRevision',
]);
const REPLY_KEYS = new Set([
  'schemaVersion', 'requestId', 'catalogRevision', 'viewRevision', 'guideRevision', 'queryVersion', 'totalCount', 'startIndex',
  'anchorIndex', 'rows', 'after',
]);
const ROW_KEYS = new Set(['id', 'sourceId', 'providerId', 'name', 'category', 'originalCategory', 'ppv', 'geography', 'favorite']);
const CURSOR_KEYS = ['schemaVersion', 'queryKey', 'catalogRevision', 'viewRevision', 'sortKey', 'id'];
const MAX_INDEX = 100_000;
const MAX_TEXT = 16_384;
const MAX_REPLY_BYTES = 1_048_576;

// --- text and number rules -------------------------------------------------------------------

/** UTF-8 length counted over UTF-16 code units; -1 for a lone surrogate. */
export function utf8Length(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit <= 0x7f) bytes += 1;
    else if (unit <= 0x7ff) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (!(next >= 0xdc00 && next <= 0xdfff)) return -1;
      bytes += 4;
      i += 1;
    } else if (unit >= 0xdc00 && unit <= 0xdfff) return -1;
    else bytes += 3;
  }
  return bytes;
}

function boundedText(value: unknown, max: number, options: { clean?: boolean; allowEmpty?: boolean } = {}): value is string {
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

function indexIn(value: unknown, max: number): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 && value <= max;
}

function plainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const prototype = Object.getPrototypeOf(value) as unknown;
  return prototype === Object.prototype || prototype === null;
}

const CODE = /^[A-Z0-9_-]{1,32}$/;
function geographyValid(value: unknown, rowForm: boolean): boolean {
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

/** A location filter as the list applies it (or saved browse state carries it). */
export function geographyFilterValid(value: unknown): value is GeographyFilter {
  return geographyValid(value, false);
}

function cursorValid(value: unknown): value is Cursor {
  if (!plainObject(value)) return false;
  const keys = Object.keys(value);
  return keys.length === CURSOR_KEYS.length && CURSOR_KEYS.every((key) => keys.includes(key)) &&
    value['schemaVersion'] === 1 && typeof value['queryKey'] === 'string' && /^[0-9a-f]{64}$/.test(value['queryKey']) &&
    isRevision(value['catalogRevision']) && isRevision(value['viewRevision']) &&
    typeof value['sortKey'] === 'string' && value['sortKey'].length <= 262_144 && /^(?:[0-9a-f]{2})*$/.test(value['sortKey']) &&
    boundedText(value['id'], MAX_TEXT, { clean: true });
}

/** History ids: unique, at most 256, each a plain non-address text. */
export function historyIdsValid(value: unknown): value is string[] {
  return Array.isArray(value) && value.length <= 256 && new Set(value).size === value.length &&
    value.every((id) => boundedText(id, MAX_TEXT, { clean: true }) && !id.includes('://') && !/^(?:data|file):/i.test(id));
}

// --- request ---------------------------------------------------------------------------------

/** Throws "invalid-query" unless the request obeys every rule of the page request. */
export function checkRequest(request: unknown): asserts request is PageRequest & { requestId: string } {
  const bad = (): never => { throw new CatalogQueryError('invalid-query'); };
  if (!plainObject(request)) bad();
  const r = request as Record<string, unknown>;
  for (const key of Reflect.ownKeys(r)) {
    if (typeof key !== 'string' || !REQUEST_KEYS.has(key)) bad();
    if (!('value' in (Object.getOwnPropertyDescriptor(r, key) ?? {}))) bad();
  }
  if (r['schemaVersion'] !== 1 || !boundedText(r['requestId'], 256, { clean: true })) bad();
  for (const key of ['expectedCatalogRevision', 'expectedViewRevision']) {
    if (r[key] !== undefined && r[key] !== null && !isRevision(r[key])) bad();
  }
  if (!boundedText(r['query'], MAX_TEXT, { allowEmpty: true })) bad();
  // A guide revision fences sports pages only.
  const sports = r['sports'] ?? null;
  if (sports !== null) { try { checkScope(sports, r['query'] as string); } catch { bad(); } }
  const guide = r['expectedGuideRevision'] ?? null;
  if (guide !== null && (sports === null || !isRevision(guide))) bad();
  if (!FILTERS.includes(r['filter'] as Filter) || !SORTS.includes(r['sort'] as Sort)) bad();
  if (r['geography'] !== undefined && !geographyValid(r['geography'], false)) bad();
  for (const key of ['favoritesFirst', 'favoritesOnly', 'hideAdult']) {
    if (r[key] !== undefined && typeof r[key] !== 'boolean') bad();
  }
  if ((r['filter'] === 'watched') !== (r['historyIds'] !== undefined)) bad();
  if (r['historyIds'] !== undefined && !historyIdsValid(r['historyIds'])) bad();
  const after = r['after'];
  if (after !== undefined && after !== null) {
    if (!cursorValid(after)) bad();
    const cursor = after as Cursor;
    if (cursor.catalogRevision !== r['expectedCatalogRevision'] || cursor.viewRevision !== r['expectedViewRevision']) bad();
  }
  if (r['startIndex'] !== undefined && !indexIn(r['startIndex'], MAX_INDEX)) bad();
  const anchor = r['anchorId'];
  if (anchor !== undefined && anchor !== null && !boundedText(anchor, MAX_TEXT, { clean: true })) bad();
  const hasAfter = after !== undefined && after !== null;
  if (r['startIndex'] !== undefined && hasAfter) bad();
  if (anchor !== undefined && anchor !== null && (r['startIndex'] !== undefined || hasAfter)) bad();
  if (!indexIn(r['pageSize'], 50) || r['pageSize'] === 0) bad();
}

// --- reply -----------------------------------------------------------------------------------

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

/** Checks a reply against the request it answers; throws the matching query error. */
export function checkReply(request: PageRequest & { requestId: string }, reply: unknown): CatalogPage {
  const bad = (code: QueryErrorCode = 'invalid-page'): never => { throw new CatalogQueryError(code); };
  if (!plainObject(reply)) return bad();
  let text: string;
  try { text = JSON.stringify(reply); } catch { return bad(); }
  if (utf8Length(text) > MAX_REPLY_BYTES || !Object.keys(reply).every((key) => REPLY_KEYS.has(key))) bad();
  const p = reply;
  if (p['schemaVersion'] !== 1 || p['requestId'] !== request.requestId) bad();
  if (!isRevision(p['catalogRevision']) || !isRevision(p['viewRevision'])) bad();
  if (request.sports != null ? !isRevision(p['guideRevision']) : p['guideRevision'] !== undefined) bad();
  if (typeof p['queryVersion'] !== 'string' || !/^v1-[0-9a-f]{64}$/.test(p['queryVersion'])) bad();
  if (!indexIn(p['totalCount'], MAX_INDEX) || !indexIn(p['startIndex'], MAX_INDEX)) bad();
  if (p['anchorIndex'] !== null && !indexIn(p['anchorIndex'], MAX_INDEX - 1)) bad();
  const rows = p['rows'];
  if (!Array.isArray(rows) || rows.length > request.pageSize) bad();
  if (p['after'] !== null && !plainObject(p['after'])) bad();
  const page = p as unknown as CatalogPage;

  if (request.expectedCatalogRevision != null && page.catalogRevision !== request.expectedCatalogRevision) bad('catalog-stale');
  if (request.expectedViewRevision != null && page.viewRevision !== request.expectedViewRevision) bad('view-stale');
  if (request.expectedGuideRevision != null && page.guideRevision !== request.expectedGuideRevision) bad('view-stale');

  const hasAfter = request.after != null;
  const anchored = request.anchorId != null;
  if (!hasAfter && !anchored && page.startIndex !== (request.startIndex ?? 0)) bad();
  if (!anchored && page.anchorIndex !== null) bad();
  if (anchored) {
    if (page.anchorIndex === null) { if (page.startIndex !== 0) bad(); }
    else if (page.startIndex !== Math.max(0, page.anchorIndex - 1) || page.anchorIndex >= page.totalCount) bad();
  }

  const ids = new Set<string>();
  let historyPosition = -1;
  const history = request.historyIds ?? [];
  for (const row of page.rows) {
    if (!rowValid(row) || ids.has(row.id)) bad();
    ids.add(row.id);
    if (row.ppv === true && request.filter !== 'ppv' && request.filter !== 'watched' && request.sports?.includePpv !== true) bad();
    if (request.filter === 'ppv' && row.ppv === false) bad();
    if (request.filter === 'watched') {
      const position = history.indexOf(row.id);
      if (position <= historyPosition) bad();
      historyPosition = position;
    }
  }
  if (request.filter === 'watched' && page.totalCount > history.length) bad();
  const end = page.startIndex + page.rows.length;
  if (page.rows.length > 0 && end > page.totalCount) bad();
  if (page.after !== null) {
    const cursor = page.after;
    const last = page.rows[page.rows.length - 1];
    if (!cursorValid(cursor) || cursor.catalogRevision !== page.catalogRevision || cursor.viewRevision !== page.viewRevision ||
      last === undefined || cursor.id !== last.id || (hasAfter && cursor.queryKey !== request.after!.queryKey) ||
      end >= page.totalCount) bad();
  } else if (page.rows.length > 0 && end < page.totalCount) bad();
  return page;
}

// --- client ----------------------------------------------------------------------------------

export interface QueryCounters {
  originalPending: number;
  cancelRequested: number;
  cancelAckPending: number;
  originalSettled: number;
  abortedPending: number;
}

const counters: QueryCounters = { originalPending: 0, cancelRequested: 0, cancelAckPending: 0, originalSettled: 0, abortedPending: 0 };

/** A frozen copy of the front end's query counters. */
export function queryCounters(): Readonly<QueryCounters> {
  return Object.freeze({ ...counters });
}

if (typeof window !== 'undefined' && !Object.prototype.hasOwnProperty.call(window, '__ZORV_CATALOG_QUERY__')) {
  Object.defineProperty(window, '__ZORV_CATALOG_QUERY__', { get: queryCounters, enumerable: false, configurable: false });
}

export type RawInvoke = Invoke;

export interface CatalogQueryClient {
  queryPage(request: Omit<PageRequest, 'requestId'>, signal?: AbortSignal): Promise<CatalogPage>;
}

export function createCatalogQueryClient(
  invoke: RawInvoke,
  options: { available?: () => boolean; idFactory?: () => string } = {},
): CatalogQueryClient {
  const newId = options.idFactory ?? (() => crypto.randomUUID());
  return {
    async queryPage(partial, signal) {
      if (options.available && !options.available()) throw new CatalogQueryError('unavailable');
      if (signal?.aborted) throw signal.reason;
      const request = { ...partial, requestId: newId() };
      checkRequest(request);
      if (signal?.aborted) throw signal.reason;

      counters.originalPending += 1;
      let cancel: Promise<void> | undefined;
      let cancelFailed = false;
      let abortCounted = false;
      const onAbort = (): void => {
        abortCounted = true;
        counters.abortedPending += 1;
        counters.cancelRequested += 1;
        counters.cancelAckPending += 1;
        cancel = callNative({ invoke }, 'cancel_catalog_query', { requestId: request.requestId }).then(
          () => undefined,
          () => void (cancelFailed = true),
        ).finally(() => void (counters.cancelAckPending -= 1));
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      try {
        let reply: unknown;
        try {
          reply = await callNative({ invoke }, 'query_catalog_page', { query: request });
        } catch (failure) {
          if (signal?.aborted) throw new DOMException('Channel query canceled.', 'AbortError');
          throw new CatalogQueryError(CORE_CODES[coreCode(failure)] ?? 'unavailable');
        } finally {
          counters.originalSettled += 1;
          counters.originalPending -= 1;
        }
        if (signal?.aborted) throw new DOMException('Channel query canceled.', 'AbortError');
        return checkReply(request, reply);
      } finally {
        signal?.removeEventListener('abort', onAbort);
        if (cancel) await cancel;
        if (abortCounted) counters.abortedPending -= 1;
        // An unconfirmed cancellation outranks every other outcome: the core may still be reading.
        // eslint-disable-next-line no-unsafe-finally
        if (cancelFailed) throw new CatalogQueryError('cancel-unconfirmed');
      }
    },
  };
}

function coreCode(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (typeof failure === 'object' && failure !== null && typeof (failure as { code?: unknown }).code === 'string') {
    return (failure as { code: string }).code;
  }
  return '';
}
