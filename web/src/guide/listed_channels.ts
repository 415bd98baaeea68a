// The complete list of catalog channels that have guide data in a window, read page by page in
// strict order and within a memory budget, so that the timeline can trust it whole.
import { historyIdValid } from '../library/watch_history';
import { checkScope, type SportsScope } from '../library/sports_vocabulary';
import {
  GUIDE_INSTANT_MAX,
  GUIDE_INSTANT_MIN,
  isListedText,
  LISTED_INVALID,
  WEEK_MS,
  type ListedChannel,
  type ListedPage,
} from '../native/guide_replies';
import { boundedText, utf8Length } from '../native/reply_checks';
import { coreCode, freshId, guideCall, isAbortError, type GuideTransport } from './guide_call';

export const NATIVE_GUIDE_UNAVAILABLE = 'The native program guide is unavailable.';
export const INVENTORY_CANCEL_FAILED = 'The program guide cancellation acknowledgement failed.';
export const INVENTORY_CANCELED = 'Program guide inventory canceled.';
export const INVENTORY_CAPACITY = 'The listed program guide channel inventory exceeds its safe capacity.';
export const LOCATION_FILTER_INVALID = 'The program guide location filter is invalid.';
export const WATCHED_SCOPE_INVALID = 'The watched guide scope is invalid.';

const MAX_PAGES = 100_001;
const MAX_CHANNELS = 100_000;
const MAX_BUDGET_BYTES = 8_388_608;
const CANCEL_CODES = new Set(['canceled', 'guide-cancelled', 'application-closing']);

export type LocationFilter = { countries: string[] } | { country?: string | null; region?: string | null; state?: string | null };

const CODE = /^[A-Z0-9_-]{1,32}$/;

/** The location filter in its normalised form; its JSON text is the location scope key. */
export function normalizeLocation(value: unknown): LocationFilter {
  const bad = (): never => {
    throw new Error(LOCATION_FILTER_INVALID);
  };
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return bad();
  const v = value as Record<string, unknown>;
  const keys = Object.keys(v);
  if (!keys.every((key) => ['country', 'countries', 'region', 'state'].includes(key))) bad();
  if (keys.includes('countries')) {
    const countries = v['countries'];
    if (keys.length !== 1 || !Array.isArray(countries) || countries.length < 2 || countries.length > 64 ||
      !countries.every((c) => typeof c === 'string' && CODE.test(c)) || new Set(countries).size !== countries.length) {
      bad();
    }
    return { countries: [...(countries as string[])].sort() };
  }
  const filter: Record<string, string | null> = {};
  for (const key of keys) {
    const code = v[key];
    if (code !== null && (typeof code !== 'string' || !CODE.test(code))) bad();
    filter[key] = code as string | null;
  }
  return filter;
}

export interface WatchedScope {
  ids: readonly string[];
  hideAdult: boolean;
}

export function checkWatchedScope(value: unknown): WatchedScope {
  const scope = value as WatchedScope;
  if (typeof value !== 'object' || value === null || typeof scope.hideAdult !== 'boolean' || !Array.isArray(scope.ids) ||
    !scope.ids.every((id) => historyIdValid(id, 'free'))) {
    throw new Error(WATCHED_SCOPE_INVALID);
  }
  return { ids: [...scope.ids], hideAdult: scope.hideAdult };
}

export interface InventoryRequest {
  startMs: number;
  endMs: number;
  search?: string | undefined;
  ppv?: boolean | undefined;
  sports?: SportsScope | undefined;
  history?: WatchedScope | undefined;
  geography: unknown;
}

export interface ListedInventory {
  catalogRevision: string;
  databaseRevision: number;
  viewRevision: string;
  groupingPolicy: 'exact-ordered-endpoints-policy-v2';
  channels: readonly ListedChannel[];
}

const encoder = new TextEncoder();

/** Orders two texts by their UTF-8 bytes. */
export function compareUtf8(a: string, b: string): number {
  const left = encoder.encode(a);
  const right = encoder.encode(b);
  for (let i = 0; i < Math.min(left.length, right.length); i += 1) {
    if (left[i] !== right[i]) return left[i]! - right[i]!;
  }
  return left.length - right.length;
}

const channelOrder = (a: ListedChannel, b: ListedChannel) =>
  compareUtf8(a.catalogSourceId, b.catalogSourceId) || compareUtf8(a.appChannelId, b.appChannelId);

function checkRequest(request: InventoryRequest): { query: Record<string, unknown>; history: Set<string> | null } {
  const { startMs, endMs, search, ppv = false, sports, history } = request;
  const invalid = () => new Error(LISTED_INVALID);
  if (typeof ppv !== 'boolean' || (history !== undefined && ppv)) throw invalid();
  if (search !== undefined && (!boundedText(search, 256, true) || /[\u0000-\u001f\u007f]/.test(search))) throw invalid();
  if (!Number.isSafeInteger(startMs) || !Number.isSafeInteger(endMs) || startMs < GUIDE_INSTANT_MIN || endMs <= startMs ||
    endMs - startMs > WEEK_MS || endMs > GUIDE_INSTANT_MAX) {
    throw invalid();
  }
  const checkedSports = sports === undefined ? undefined : checkScope(sports, search ?? '');
  const watched = history === undefined ? undefined : checkWatchedScope(history);
  const geography = normalizeLocation(request.geography);
  return {
    query: {
      startMs, endMs, cursor: null,
      ...(search !== undefined ? { search } : {}),
      ...(Object.keys(geography).length > 0 ? { geography } : {}),
      ...(ppv ? { ppv: true } : {}),
      ...(checkedSports !== undefined ? { sports: checkedSports } : {}),
      ...(watched !== undefined ? { historyIds: watched.ids, hideAdult: watched.hideAdult } : {}),
    },
    history: watched === undefined ? null : new Set(watched.ids),
  };
}

/**
 * What the inventory holds after a page: the pages' revisions and every channel so far, all
 * checked as the whole is. A channel ordered after the last one may still follow.
 */
export type InventoryProgress = (partial: ListedInventory) => void;

/**
 * Reads every page of the inventory; any inconsistency refuses the whole of it. `progress`
 * hears of each page but the last, before the next one is asked for.
 */
export async function listedChannels(
  transport: GuideTransport,
  request: InventoryRequest,
  signal?: AbortSignal,
  progress?: InventoryProgress,
): Promise<ListedInventory> {
  const { query, history } = checkRequest(request);
  if (!transport.installed()) throw new Error(NATIVE_GUIDE_UNAVAILABLE);
  const channels: ListedChannel[] = [];
  const cursors = new Set<string>();
  const sources = new Map<string, number>();
  let budget = 0;
  let first: ListedPage | undefined;
  let cursor: string | null = null;
  const invalid = () => new Error(LISTED_INVALID);
  for (let pages = 0; ; pages += 1) {
    if (pages >= MAX_PAGES) throw invalid();
    const page = await readPage(transport, { ...query, cursor }, signal);
    first ??= page;
    if (page.rootGeneration !== first.rootGeneration || page.catalogRevision !== first.catalogRevision ||
      page.viewRevision !== first.viewRevision || page.databaseRevision !== first.databaseRevision) {
      throw invalid();
    }
    for (const channel of page.channels) {
      if ((history !== null && !history.has(channel.appChannelId)) ||
        (channels.length > 0 && channelOrder(channels[channels.length - 1]!, channel) >= 0)) {
        throw invalid();
      }
      const revision = sources.get(channel.guideSourceId);
      if (revision === undefined) {
        sources.set(channel.guideSourceId, channel.sourceRevision);
        budget += utf8Length(channel.guideSourceId)! + 96;
      } else if (revision !== channel.sourceRevision) {
        throw invalid();
      }
      budget += utf8Length(JSON.stringify(channel))! + 256;
      channels.push(Object.freeze(channel));
    }
    cursor = page.nextCursor;
    if (cursor !== null) {
      if (page.channels.length === 0 || cursors.has(cursor) || !isListedText(cursor, 131_072)) throw invalid();
      cursors.add(cursor);
      budget += utf8Length(cursor)! + 96;
    }
    if (channels.length > MAX_CHANNELS || budget > MAX_BUDGET_BYTES) throw new Error(INVENTORY_CAPACITY);
    if (cursor === null) break;
    progress?.(inventoryOf(first, [...channels]));
  }
  return inventoryOf(first, channels);
}

function inventoryOf(page: ListedPage, channels: ListedChannel[]): ListedInventory {
  const { catalogRevision, databaseRevision, viewRevision, groupingPolicy } = page;
  return Object.freeze({ catalogRevision, databaseRevision, viewRevision, groupingPolicy, channels: Object.freeze(channels) });
}

async function readPage(
  transport: GuideTransport,
  query: Record<string, unknown>,
  signal: AbortSignal | undefined,
): Promise<ListedPage> {
  const requestId = freshId(transport);
  try {
    return await guideCall(transport, 'guide_listed_channels',
      { query: query as { startMs: number; endMs: number }, requestId },
      { signal, failures: { cancelUnconfirmed: INVENTORY_CANCEL_FAILED } });
  } catch (error) {
    if (error instanceof Error && error.message === INVENTORY_CANCEL_FAILED) throw error;
    const code = coreCode(error);
    if (signal?.aborted && (isAbortError(error) || (code !== undefined && CANCEL_CODES.has(code)))) {
      throw new DOMException(INVENTORY_CANCELED, 'AbortError');
    }
    throw error;
  }
}
