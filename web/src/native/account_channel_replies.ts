// Replies of the account channel commands: a page of an account's imported channels, checked
// against the query that asked for it, and the account's country summary.
import { exactRecord, isRevisionText, utf8Length } from './reply_checks';

export const ACCOUNT_PAGE_INVALID = 'The account channel query or response is invalid.';
export const ACCOUNT_QUERY_VERSION = 'account-sqlite-ascii-v4-sports';
export const ACCOUNT_PAGE_BYTES = 1_048_576;
const MAX_INDEX = 100_000;
const TEXT_BYTES = 16_384;

export type AccountFilter = 'all' | 'news' | 'sports' | 'favorites' | 'movies' | 'ppv' | 'watched';
export type AccountSort = 'source' | 'name' | 'category' | 'country';

export interface AccountChannel {
  id: string;
  name: string;
  category: string;
  providerId: string | null;
  epgId: string | null;
  streamReference: string;
  favorite: boolean;
  originalCategory: string;
  ppv?: boolean;
}

/** The request of `query_iptv_account_channels`. */
export interface AccountChannelQuery {
  schemaVersion: 1;
  accountId: string;
  expectedAccountRevision: string;
  expectedMediaRevision: string | null;
  expectedPreferencesRevision?: string | null;
  expectedGuideRevision?: string;
  query: string;
  category: string | null;
  filter: AccountFilter;
  sort: AccountSort;
  favoritesFirst?: boolean;
  favoritesOnly?: boolean;
  country?: string;
  hideAdult?: boolean;
  sports?: Record<string, unknown>;
  historyIds?: string[];
  startIndex: number;
  pageSize: number;
  anchorId?: string;
}

export interface AccountChannelPage {
  schemaVersion: 1;
  accountId: string;
  accountRevision: string;
  mediaRevision: string;
  preferencesRevision: string;
  guideRevision?: string;
  queryVersion: typeof ACCOUNT_QUERY_VERSION;
  startIndex: number;
  anchorIndex: number | null;
  total: number;
  items: AccountChannel[];
}

export interface AccountCountries {
  schemaVersion: 1;
  accountId: string;
  accountRevision: string;
  total: number;
  countries: Array<{ code: string | null; count: number }>;
}

const CONTROL = /[\u0000-\u001f\u007f]/;

/** Text of an account channel: at most 16,384 bytes, no control character and no "://". */
export function isChannelText(value: unknown, allowEmpty: boolean): value is string {
  if (typeof value !== 'string' || (!allowEmpty && value === '') || CONTROL.test(value) || value.includes('://')) return false;
  const bytes = utf8Length(value);
  return bytes !== undefined && bytes <= TEXT_BYTES;
}

/** An account channel id of the account `accountId`. */
export const isAccountChannelId = (value: unknown, accountId: string): value is string =>
  typeof value === 'string' && value.length === 8 + 32 + 1 + 64 && value.startsWith(`account-${accountId}-`) && /^[0-9a-f]{64}$/.test(value.slice(41));

const isIndex = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) <= MAX_INDEX;

function isChannel(value: unknown, accountId: string): value is AccountChannel {
  return exactRecord(value, ['id', 'name', 'category', 'providerId', 'epgId', 'streamReference', 'favorite', 'originalCategory'], ['ppv']) &&
    isAccountChannelId(value['id'], accountId) && isChannelText(value['name'], false) && isChannelText(value['category'], true) &&
    isChannelText(value['originalCategory'], true) &&
    (value['providerId'] === null || isChannelText(value['providerId'], false)) && (value['epgId'] === null || isChannelText(value['epgId'], false)) &&
    typeof value['streamReference'] === 'string' && /^[0-9a-f]{32}$/.test(value['streamReference']) &&
    typeof value['favorite'] === 'boolean' && (value['ppv'] === undefined || typeof value['ppv'] === 'boolean');
}

const given = (expected: string | null | undefined, actual: unknown) => isRevisionText(actual) && (expected == null || expected === actual);

function revisionsFit(page: Record<string, unknown>, query: AccountChannelQuery): boolean {
  const guide = page['guideRevision'];
  const guideFits = query.sports === undefined ? guide === undefined
    : isRevisionText(guide) && (query.expectedGuideRevision === undefined || query.expectedGuideRevision === guide);
  return page['schemaVersion'] === 1 && page['accountId'] === query.accountId && page['accountRevision'] === query.expectedAccountRevision &&
    given(query.expectedMediaRevision, page['mediaRevision']) && given(query.expectedPreferencesRevision, page['preferencesRevision']) &&
    guideFits && page['queryVersion'] === ACCOUNT_QUERY_VERSION;
}

function placementFits(page: Record<string, unknown>, query: AccountChannelQuery, items: unknown[]): boolean {
  const { startIndex, total, anchorIndex } = page;
  if (!isIndex(startIndex) || !isIndex(total)) return false;
  if (items.length > query.pageSize || items.length > Math.max(0, total - startIndex)) return false;
  if (startIndex < total && items.length === 0) return false;
  if (anchorIndex === null) return startIndex === query.startIndex;
  if (query.anchorId === undefined || !Number.isSafeInteger(anchorIndex) || (anchorIndex as number) < 0 || (anchorIndex as number) >= total) return false;
  if (startIndex !== Math.max(0, (anchorIndex as number) - 1)) return false;
  const anchored = items[(anchorIndex as number) - startIndex] as { id?: unknown } | undefined;
  return anchored === undefined || anchored.id === query.anchorId;
}

function itemsFit(items: AccountChannel[], query: AccountChannelQuery): boolean {
  if (new Set(items.map((item) => item.id)).size !== items.length) return false;
  if (new Set(items.map((item) => item.streamReference)).size !== items.length) return false;
  if (query.filter === 'favorites' && !items.every((item) => item.favorite)) return false;
  if (query.filter === 'watched') {
    const history = query.historyIds ?? [];
    const positions = items.map((item) => history.indexOf(item.id));
    if (positions.some((at) => at < 0) || positions.some((at, i) => i > 0 && at <= positions[i - 1]!)) return false;
  }
  const bytes = items.reduce((sum, item) => sum + (utf8Length(JSON.stringify(item)) ?? Infinity), 0);
  return bytes <= ACCOUNT_PAGE_BYTES;
}

/** A page that answers `query`; throws the account page failure text otherwise. */
export function readAccountChannelPage(value: unknown, query: AccountChannelQuery): AccountChannelPage {
  const fits = exactRecord(value,
    ['schemaVersion', 'accountId', 'accountRevision', 'mediaRevision', 'preferencesRevision', 'queryVersion', 'startIndex', 'anchorIndex', 'total', 'items'],
    ['guideRevision']) &&
    revisionsFit(value, query) && Array.isArray(value['items']) && placementFits(value, query, value['items']) &&
    value['items'].every((item) => isChannel(item, query.accountId)) && itemsFit(value['items'] as AccountChannel[], query) &&
    (query.filter !== 'watched' || (value['total'] as number) <= (query.historyIds?.length ?? 0)) &&
    (utf8Length(JSON.stringify(value)) ?? Infinity) <= ACCOUNT_PAGE_BYTES;
  if (!fits) throw new Error(ACCOUNT_PAGE_INVALID);
  return value as unknown as AccountChannelPage;
}

/** The account's country summary: unique codes whose counts add up to the total. */
export function readAccountCountries(value: unknown, request: { accountId: string; expectedAccountRevision: string }): AccountCountries {
  const fits = exactRecord(value, ['schemaVersion', 'accountId', 'accountRevision', 'total', 'countries']) && value['schemaVersion'] === 1 &&
    value['accountId'] === request.accountId && value['accountRevision'] === request.expectedAccountRevision &&
    Number.isSafeInteger(value['total']) && (value['total'] as number) >= 0 &&
    Array.isArray(value['countries']) && value['countries'].length <= 300 &&
    value['countries'].every((entry) => exactRecord(entry, ['code', 'count']) &&
      (entry['code'] === null || (typeof entry['code'] === 'string' && /^[A-Z]{2}$/.test(entry['code']))) &&
      Number.isSafeInteger(entry['count']) && (entry['count'] as number) >= 0) &&
    new Set(value['countries'].map((entry) => (entry as { code: unknown }).code)).size === value['countries'].length &&
    value['countries'].reduce((sum: number, entry) => sum + (entry as { count: number }).count, 0) === value['total'];
  if (!fits) throw new Error(ACCOUNT_PAGE_INVALID);
  return value as unknown as AccountCountries;
}

/** One change of an account's channel preferences. */
export type AccountPreferenceMutation =
  | { kind: 'favorite'; channelId: string; favorite: boolean }
  | { kind: 'remove'; channelId: string }
  | { kind: 'restore'; channelId: string }
  | { kind: 'category'; channelId: string; category: string | null }
  | { kind: 'restoreAll' };

/** The request of `write_iptv_account_preferences`. */
export interface AccountPreferenceWrite {
  schemaVersion: 1;
  accountId: string;
  expectedAccountRevision: string;
  expectedMediaRevision: string;
  expectedPreferencesRevision: string;
  mutation: AccountPreferenceMutation;
}

export interface AccountPreferenceReceipt {
  schemaVersion: 1;
  committed: true;
  accountId: string;
  accountRevision: string;
  mediaRevision: string;
  preferencesRevision: string;
  changed: boolean;
  cleanupPending: boolean;
}

export const PREFERENCES_INVALID = 'The account channel preferences request or response is invalid.';

const MUTATION_KEYS: Record<AccountPreferenceMutation['kind'], readonly string[]> = {
  favorite: ['kind', 'channelId', 'favorite'],
  remove: ['kind', 'channelId'],
  restore: ['kind', 'channelId'],
  category: ['kind', 'channelId', 'category'],
  restoreAll: ['kind'],
};

/** True when the write names the account's own channel with the mutation's exact members. */
export function isPreferenceWrite(request: AccountPreferenceWrite): boolean {
  const { mutation } = request;
  const keys = MUTATION_KEYS[mutation?.kind];
  if (!keys || !exactRecord(mutation, keys)) return false;
  const channelFits = mutation.kind === 'restoreAll' || isAccountChannelId(mutation.channelId, request.accountId);
  const valueFits = mutation.kind === 'favorite' ? typeof mutation.favorite === 'boolean'
    : mutation.kind === 'category' ? mutation.category === null || isChannelText(mutation.category, true) : true;
  return exactRecord(request, ['schemaVersion', 'accountId', 'expectedAccountRevision', 'expectedMediaRevision', 'expectedPreferencesRevision', 'mutation']) &&
    request.schemaVersion === 1 && /^[0-9a-f]{32}$/.test(request.accountId) &&
    isRevisionText(request.expectedAccountRevision) && request.expectedAccountRevision !== '0' &&
    isRevisionText(request.expectedMediaRevision) && isRevisionText(request.expectedPreferencesRevision) && channelFits && valueFits;
}

/** The receipt of a preference write for the fence it was sent with. */
export function readPreferenceReceipt(value: unknown, request: AccountPreferenceWrite): AccountPreferenceReceipt {
  const fits = exactRecord(value, ['schemaVersion', 'committed', 'accountId', 'accountRevision', 'mediaRevision', 'preferencesRevision', 'changed', 'cleanupPending']) &&
    value['schemaVersion'] === 1 && value['committed'] === true && value['accountId'] === request.accountId &&
    value['accountRevision'] === request.expectedAccountRevision && value['mediaRevision'] === request.expectedMediaRevision &&
    isRevisionText(value['preferencesRevision']) && typeof value['changed'] === 'boolean' && typeof value['cleanupPending'] === 'boolean';
  if (!fits) throw new Error(PREFERENCES_INVALID);
  return value as unknown as AccountPreferenceReceipt;
}

const FILTERS: readonly string[] = ['all', 'news', 'sports', 'favorites', 'movies', 'ppv', 'watched'];
const SORTS: readonly string[] = ['source', 'name', 'category', 'country'];
const REQUIRED_QUERY_KEYS = ['schemaVersion', 'accountId', 'expectedAccountRevision', 'expectedMediaRevision', 'query', 'category', 'filter', 'sort', 'startIndex', 'pageSize'];
const QUERY_KEYS = [
  'schemaVersion', 'accountId', 'expectedAccountRevision', 'expectedMediaRevision', 'expectedPreferencesRevision', 'expectedGuideRevision',
  'query', 'category', 'filter', 'sort', 'favoritesFirst', 'favoritesOnly', 'country', 'hideAdult', 'sports', 'historyIds', 'startIndex',
  'pageSize', 'anchorId',
];

const isQueryText = (value: unknown): value is string =>
  typeof value === 'string' && !CONTROL.test(value) && !value.includes('://') && (utf8Length(value) ?? Infinity) <= 256;

const isCountryText = (value: unknown): boolean =>
  value === '' || (typeof value === 'string' && /^[A-Z]{2}(,[A-Z]{2})*$/.test(value) && value.split(',').length <= 64);

const optionalFlag = (value: unknown) => value === undefined || typeof value === 'boolean';

/** True when a channel query keeps the protocol's rules: only a first page may leave revisions unknown. */
export function isAccountChannelQuery(request: AccountChannelQuery): boolean {
  const record = request as unknown as Record<string, unknown>;
  if (!exactRecord(record, REQUIRED_QUERY_KEYS, QUERY_KEYS.filter((key) => !REQUIRED_QUERY_KEYS.includes(key)))) return false;
  const first = request.startIndex === 0;
  const sports = request.sports !== undefined;
  const watched = request.filter === 'watched';
  return request.schemaVersion === 1 && /^[0-9a-f]{32}$/.test(request.accountId) &&
    isRevisionText(request.expectedAccountRevision) && request.expectedAccountRevision !== '0' &&
    (request.expectedMediaRevision === null ? first : isRevisionText(request.expectedMediaRevision)) &&
    (request.expectedPreferencesRevision == null ? first : isRevisionText(request.expectedPreferencesRevision)) &&
    (request.expectedGuideRevision === undefined ? !(sports && !first) : sports && isRevisionText(request.expectedGuideRevision)) &&
    isQueryText(request.query) && (request.category === null || isChannelText(request.category, true)) &&
    FILTERS.includes(request.filter) && SORTS.includes(request.sort) &&
    optionalFlag(request.favoritesFirst) && optionalFlag(request.favoritesOnly) && optionalFlag(request.hideAdult) &&
    (request.country === undefined || isCountryText(request.country)) &&
    (sports ? typeof request.sports === 'object' && request.sports !== null : true) &&
    (watched ? Array.isArray(request.historyIds) && request.historyIds.every((id) => isAccountChannelId(id, request.accountId))
      : request.historyIds === undefined) &&
    isIndex(request.startIndex) && Number.isSafeInteger(request.pageSize) && request.pageSize >= 1 && request.pageSize <= 64 &&
    (request.anchorId === undefined || isAccountChannelId(request.anchorId, request.accountId));
}
