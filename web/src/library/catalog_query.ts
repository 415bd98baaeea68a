// Reads the saved channel catalog one page at a time. Every request is checked before it is
// sent and every reply word by word before the list uses it; an abandoned read is cancelled in
// the core so that it stops spending time on a page nobody will show.

import { callNative, isReplyRefusal, type Invoke } from '../native/bridge';
import {
  boundedText,
  CatalogQueryError,
  cursorValid,
  geographyValid,
  indexIn,
  isRevision,
  MAX_INDEX,
  MAX_PAGE_ROWS,
  MAX_TEXT,
  plainObject,
  type CatalogPage,
  type Cursor,
  type QueryErrorCode,
} from '../native/catalog_page';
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

export {
  CatalogQueryError,
  isRevision,
  utf8Length,
  type CatalogPage,
  type ChannelRow,
  type Cursor,
  type QueryErrorCode,
} from '../native/catalog_page';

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
// --- text and number rules -------------------------------------------------------------------

/** A location filter as the list applies it (or saved browse state carries it). */
export function geographyFilterValid(value: unknown): value is GeographyFilter {
  return geographyValid(value, false);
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
  if (!indexIn(r['pageSize'], MAX_PAGE_ROWS) || r['pageSize'] === 0) bad();
}

// --- reply -----------------------------------------------------------------------------------

/** Checks a checked page against the request it answers; throws the matching query error. */
export function checkReply(request: PageRequest & { requestId: string }, page: CatalogPage): CatalogPage {
  const bad = (code: QueryErrorCode = 'invalid-page'): never => { throw new CatalogQueryError(code); };
  if (page.requestId !== request.requestId || page.rows.length > request.pageSize) bad();
  if ((request.sports != null) !== (page.guideRevision !== undefined)) bad();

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

  let historyPosition = -1;
  const history = request.historyIds ?? [];
  for (const row of page.rows) {
    if (row.ppv === true && request.filter !== 'ppv' && request.filter !== 'watched' && request.sports?.includePpv !== true) bad();
    if (request.filter === 'ppv' && row.ppv === false) bad();
    if (request.filter === 'watched') {
      const position = history.indexOf(row.id);
      if (position <= historyPosition) bad();
      historyPosition = position;
    }
  }
  if (request.filter === 'watched' && page.totalCount > history.length) bad();
  if (page.after !== null && hasAfter && page.after.queryKey !== request.after!.queryKey) bad();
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
        let reply: CatalogPage;
        try {
          reply = await callNative({ invoke }, 'query_catalog_page', { query: request });
        } catch (failure) {
          if (signal?.aborted) throw new DOMException('Channel query canceled.', 'AbortError');
          // A page the command map refused keeps its own error.
          if (isReplyRefusal(failure)) throw failure;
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
