// The account browser: presents the pages of the selected provider account's channels to the
// channel window in the catalog page shape, so that the window and the list need not know which
// library they show. The account's protocol has four revisions and plain offsets; the browser
// carries them in the page's view revision ("m:<media>;p:<preferences>[;g:<guide>]"), keeps
// the last page's fence and up to three recent pages (the channels a selection can play), and
// drops every answer of a selection or query generation that has moved on.
import type { AccountMetadata } from '../native/account_replies';
import {
  ACCOUNT_QUERY_VERSION,
  isAccountChannelId,
  type AccountChannel,
  type AccountChannelPage,
  type AccountChannelQuery,
  type AccountCountries,
  type AccountPreferenceReceipt,
} from '../native/account_channel_replies';
import { CatalogQueryError, type CatalogPage, type ChannelRow, type PageRequest } from './catalog_query';
import { utf8Length } from '../native/reply_checks';
import type { PlayableAccountChannel } from '../native/account_playback_replies';
import { AccountQueryError } from './account_channels_client';

export const BROWSING_CLOSED = 'Account browsing is closed.';
export const SELECT_ACCOUNT_FIRST = 'Select a saved account before browsing its channels.';
export const BROWSING_CANCELED = 'Account browsing was canceled.';
export const REQUEST_INVALID = 'The account browsing request is invalid.';
export const CURSOR_REFUSED = 'Account browsing requires an offset or channel anchor. Reload the channel list.';
export const COUNTRY_ONLY = 'Paid channels can be filtered by country only. Clear the region or state.';
export const CHANNELS_CHANGED = 'Account channels changed. Reload the channel list.';
export const READ_FAILED = 'Account channels could not be read. Reload the account channel list and try again.';

const MAX_RECENT = 3;
const MAX_PAGE = 50;
const PAGE_BYTES = 1_048_576;

/** The account channel query client as the browser uses it. */
export interface AccountPages {
  query(request: AccountChannelQuery, signal?: AbortSignal): Promise<AccountChannelPage>;
  countries(account: { id: string; revision: string }, hideAdult: boolean, signal?: AbortSignal): Promise<AccountCountries>;
}

/** The state an account channel was seen in. */
export interface AccountFence {
  accountId: string;
  accountRevision: string;
  mediaRevision: string;
}

/** What the list plays an account channel with. */
export interface AccountSelection {
  channel: PlayableAccountChannel;
  fence: AccountFence;
  favorite: boolean;
  ppv: boolean;
  originalCategory: string;
  preferencesRevision: string;
}

const abortError = () => new DOMException(BROWSING_CANCELED, 'AbortError');
const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

/** The account view revision: "m:" media ";p:" preferences, and ";g:" guide when there is one. */
export function viewRevisionOf(media: string, preferences: string, guide?: string): string {
  return `m:${media};p:${preferences}${guide !== undefined ? `;g:${guide}` : ''}`;
}

const REVISION = '(?:0|[1-9][0-9]{0,18})';
const VIEW = new RegExp(`^m:(${REVISION});p:(${REVISION})(?:;g:(${REVISION}))?$`);

/** The revisions a view revision carries; undefined when it is not of the account form. */
export function parseViewRevision(text: string): { media: string; preferences: string; guide?: string } | undefined {
  const match = VIEW.exec(text);
  if (!match) return undefined;
  return { media: match[1]!, preferences: match[2]!, ...(match[3] !== undefined ? { guide: match[3] } : {}) };
}

const SORTS: Readonly<Record<string, AccountChannelQuery['sort']>> = { name: 'name', geography: 'country', source: 'source' };
const ACCOUNT_FILTERS: readonly string[] = ['all', 'news', 'sports', 'favorites', 'movies', 'ppv', 'watched'];
const REQUEST_KEYS = new Set([
  'schemaVersion', 'requestId', 'expectedCatalogRevision', 'expectedViewRevision', 'expectedGuideRevision', 'query', 'filter', 'geography',
  'sort', 'favoritesFirst', 'favoritesOnly', 'hideAdult', 'historyIds', 'after', 'startIndex', 'anchorId', 'pageSize', 'sports',
]);
const COUNTRY = /^[A-Z]{2}$/;

/** The country text of a catalog geography filter; throws the country-only text for a region or state. */
export function countryText(geography: PageRequest['geography']): string | undefined {
  if (geography === undefined) return undefined;
  const keys = Object.keys(geography);
  if (keys.length === 0) return undefined;
  if ('countries' in geography) {
    const list = (geography as { countries: unknown }).countries;
    if (keys.length !== 1 || !Array.isArray(list) || list.length > 64 || !list.every((code) => typeof code === 'string' && COUNTRY.test(code))) {
      throw new Error(COUNTRY_ONLY);
    }
    return list.join(',');
  }
  const { country, region, state } = geography as { country?: string | null; region?: string | null; state?: string | null };
  if ((region !== undefined && region !== null) || (state !== undefined && state !== null) || keys.some((key) => key !== 'country' && key !== 'region' && key !== 'state')) {
    throw new Error(COUNTRY_ONLY);
  }
  if (country === null || country === undefined) return '';
  if (!COUNTRY.test(country)) throw new Error(COUNTRY_ONLY);
  return country;
}

const flag = (value: unknown) => value === undefined || typeof value === 'boolean';

/** Checks the catalog-shaped request the channel window sends; throws the browsing texts. */
export function checkCatalogRequest(request: Omit<PageRequest, 'requestId'> & { requestId?: string }): void {
  const record = request as unknown as Record<string, unknown>;
  if (record['after'] !== undefined && record['after'] !== null) throw new Error(CURSOR_REFUSED);
  const watched = request.filter === 'watched';
  const valid = Object.keys(record).every((key) => REQUEST_KEYS.has(key)) && request.schemaVersion === 1 &&
    typeof request.query === 'string' && (utf8Length(request.query) ?? Infinity) <= 256 &&
    ACCOUNT_FILTERS.includes(request.filter) && request.sort in SORTS &&
    Number.isSafeInteger(request.pageSize) && request.pageSize >= 1 && request.pageSize <= MAX_PAGE &&
    (request.startIndex === undefined || (Number.isSafeInteger(request.startIndex) && request.startIndex >= 0 && request.startIndex <= 100_000 &&
      (request.anchorId === undefined || request.anchorId === null))) &&
    flag(request.favoritesFirst) && flag(request.favoritesOnly) && flag(request.hideAdult) &&
    (watched ? Array.isArray(request.historyIds) : request.historyIds === undefined) &&
    (request.expectedCatalogRevision == null || (typeof request.expectedCatalogRevision === 'string' && /^[1-9][0-9]{0,18}$/.test(request.expectedCatalogRevision))) &&
    (request.expectedViewRevision == null || parseViewRevision(request.expectedViewRevision) !== undefined) &&
    (request.expectedGuideRevision == null || (request.sports !== undefined && request.sports !== null));
  if (!valid) throw new Error(REQUEST_INVALID);
}

/** The query key: a new one starts a new query generation. */
function queryKey(request: Omit<PageRequest, 'requestId'>, country: string | undefined): string {
  return JSON.stringify([request.query, request.filter, request.historyIds ?? null, request.sports ?? null, request.sort,
    request.favoritesFirst ?? true, request.favoritesOnly ?? false, country ?? null, request.hideAdult ?? null]);
}

/** An account page as the catalog page the channel window reads. */
export function catalogPageOf(page: AccountChannelPage): CatalogPage {
  const rows: ChannelRow[] = page.items.map((item) => ({
    id: item.id,
    sourceId: `account-${page.accountId}`,
    name: item.name,
    category: item.category,
    originalCategory: item.originalCategory,
    ...(item.ppv !== undefined ? { ppv: item.ppv } : {}),
    favorite: item.favorite,
    ...(item.providerId !== null ? { providerId: item.providerId } : {}),
  }));
  const answer: CatalogPage = {
    schemaVersion: 1,
    requestId: crypto.randomUUID(),
    catalogRevision: page.accountRevision,
    viewRevision: viewRevisionOf(page.mediaRevision, page.preferencesRevision, page.guideRevision),
    ...(page.guideRevision !== undefined ? { guideRevision: page.guideRevision } : {}),
    queryVersion: ACCOUNT_QUERY_VERSION,
    totalCount: page.total,
    startIndex: page.startIndex,
    anchorIndex: page.anchorIndex,
    rows,
    after: null,
  };
  if ((utf8Length(JSON.stringify(answer)) ?? Infinity) > PAGE_BYTES) throw new Error(READ_FAILED);
  return answer;
}

export class AccountBrowser {
  private account: AccountMetadata | null = null;
  private selection = new AbortController();
  private fence: AccountFence | null = null;
  private confirmedPreferences: string | null = null;
  private guideRevision: string | null = null;
  private selectionGeneration = 0;
  private queryGeneration = 0;
  private lastKey: string | null = null;
  private epoch = 0;
  private readonly recent = new Map<number, AccountChannel[]>();
  private queries = new AbortController();
  private work: Promise<unknown> = Promise.resolve();
  private readonly listeners = new Set<(account: AccountMetadata | null) => void>();
  private closed = false;

  constructor(private readonly pages: AccountPages) {}

  get selectedAccount(): AccountMetadata | null {
    return this.account ? { ...this.account } : null;
  }

  get selectionSignal(): AbortSignal {
    return this.selection.signal;
  }

  get preferenceEpoch(): number {
    return this.epoch;
  }

  subscribeSelection(listener: (account: AccountMetadata | null) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** The selected account's revision, or "0" with none. */
  revision(): string {
    return this.account?.revision ?? '0';
  }

  /** What the channel list is showing: "account/<id>/<revision>/<selection generation>", or "public". */
  identity(): string {
    return this.account ? `account/${this.account.id}/${this.account.revision}/${this.selectionGeneration}` : 'public';
  }

  /** Selects an account (or none): everything of the previous selection is dropped. */
  async select(account: AccountMetadata | null): Promise<void> {
    if (this.closed) throw new Error(BROWSING_CLOSED);
    if (account !== null && !(/^[0-9a-f]{32}$/.test(account.id) && /^[1-9][0-9]{0,18}$/.test(account.revision))) throw new Error(REQUEST_INVALID);
    this.selection.abort(abortError());
    this.selection = new AbortController();
    this.selectionGeneration += 1;
    this.queryGeneration += 1;
    this.account = account ? { ...account } : null;
    this.fence = null;
    this.confirmedPreferences = null;
    this.guideRevision = null;
    this.lastKey = null;
    this.recent.clear();
    this.abortQueries();
    await this.work.catch(() => undefined);
    for (const listener of [...this.listeners]) listener(this.selectedAccount);
  }

  /** The fence and preferences revision preference writes are sent with; null before a page was read. */
  preferenceScope(): (AccountFence & { preferencesRevision: string }) | null {
    if (!this.account || !this.fence || this.confirmedPreferences === null || this.fence.accountId !== this.account.id ||
      this.fence.accountRevision !== this.account.revision) return null;
    return { ...this.fence, preferencesRevision: this.confirmedPreferences };
  }

  /** The channel and fence a row of the recent pages plays with; null when it cannot play. */
  selectionFor(id: string): AccountSelection | null {
    const scope = this.preferenceScope();
    if (!scope) return null;
    for (const items of this.recent.values()) {
      const item = items.find((candidate) => candidate.id === id);
      if (!item) continue;
      const { preferencesRevision, ...fence } = scope;
      return {
        channel: { id: item.id, name: item.name, category: item.category, providerId: item.providerId, epgId: item.epgId, streamReference: item.streamReference },
        fence, favorite: item.favorite, ppv: item.ppv === true, originalCategory: item.originalCategory, preferencesRevision,
      };
    }
    return null;
  }

  /** Takes a favourite write's receipt; true when it is the selected account's and not older than the confirmed one. */
  acknowledgeFavorite(receipt: AccountPreferenceReceipt): boolean {
    const account = this.account;
    const fence = this.fence;
    const confirmed = this.confirmedPreferences;
    if (!account || !fence || confirmed === null || receipt.accountId !== account.id || receipt.accountRevision !== account.revision ||
      receipt.mediaRevision !== fence.mediaRevision || BigInt(receipt.preferencesRevision) < BigInt(confirmed)) return false;
    if (receipt.preferencesRevision === confirmed) return true;
    this.confirmedPreferences = receipt.preferencesRevision;
    this.epoch += 1;
    this.queryGeneration += 1;
    this.abortQueries();
    this.recent.clear();
    return true;
  }

  /** The selected account's country summary; an answer for an account no longer selected is dropped. */
  async countries(hideAdult: boolean, signal?: AbortSignal): Promise<AccountCountries> {
    const account = this.account;
    if (this.closed) throw new Error(BROWSING_CLOSED);
    if (!account) throw new Error(SELECT_ACCOUNT_FIRST);
    const generation = this.selectionGeneration;
    const summary = await this.pages.countries(account, hideAdult, signal);
    if (generation !== this.selectionGeneration || signal?.aborted) throw abortError();
    return summary;
  }

  /** One page for the channel window, in the catalog page shape. */
  query(request: Omit<PageRequest, 'requestId'>, signal: AbortSignal): Promise<CatalogPage> {
    if (this.closed) return Promise.reject(new Error(BROWSING_CLOSED));
    const account = this.account;
    if (!account) return Promise.reject(new Error(SELECT_ACCOUNT_FIRST));
    if (signal.aborted) return Promise.reject(abortError());
    let country: string | undefined;
    try {
      checkCatalogRequest(request);
      country = countryText(request.geography);
    } catch (error) {
      return Promise.reject(error);
    }
    if (request.expectedCatalogRevision != null && request.expectedCatalogRevision !== account.revision) {
      return Promise.reject(new Error(CHANNELS_CHANGED));
    }
    const key = queryKey(request, country);
    if (key !== this.lastKey) {
      this.lastKey = key;
      this.queryGeneration += 1;
      this.abortQueries();
      this.recent.clear();
      this.guideRevision = null;
    }
    const selection = this.selectionGeneration;
    const generation = this.queryGeneration;
    const queries = this.queries.signal;
    const current = () => !this.closed && !signal.aborted && !queries.aborted && selection === this.selectionGeneration &&
      generation === this.queryGeneration && this.account?.id === account.id && this.account.revision === account.revision;
    const run = this.work.catch(() => undefined).then(async () => {
      if (!current()) throw abortError();
      const sent = this.accountQuery(request, account, country);
      try {
        const page = await this.pages.query(sent, AbortSignal.any([signal, queries]));
        if (!current()) throw abortError();
        return this.keep(page, sent);
      } catch (error) {
        throw this.failure(error, current());
      }
    });
    this.work = run;
    return run;
  }

  dispose(): void {
    this.closed = true;
    this.selection.abort(abortError());
    this.abortQueries();
    this.recent.clear();
    this.listeners.clear();
  }

  // -------------------------------------------------------------------------------------------

  private accountQuery(request: Omit<PageRequest, 'requestId'>, account: AccountMetadata, country: string | undefined): AccountChannelQuery {
    const view = request.expectedViewRevision != null ? parseViewRevision(request.expectedViewRevision) : undefined;
    // An anchored read starts at offset 0 too: either may open a selection.
    const first = (request.startIndex ?? 0) === 0;
    const media = view?.media ?? this.fence?.mediaRevision ?? null;
    const preferences = view?.preferences ?? this.confirmedPreferences;
    const sports = request.sports !== undefined && request.sports !== null;
    let guide: string | undefined;
    if (sports) {
      const given = request.expectedGuideRevision ?? undefined;
      if (view && view.guide === undefined) throw new CatalogQueryError('view-stale');
      if (given !== undefined && view?.guide !== undefined && given !== view.guide) throw new CatalogQueryError('view-stale');
      guide = given ?? view?.guide ?? (first && !view ? undefined : this.guideRevision ?? undefined);
    }
    if ((view && this.fence && view.media !== this.fence.mediaRevision) ||
      (view && this.confirmedPreferences !== null && view.preferences !== this.confirmedPreferences)) {
      throw new Error(CHANNELS_CHANGED);
    }
    if (!first && (media === null || preferences === null)) throw new Error(CHANNELS_CHANGED);
    const startIndex = request.anchorId != null ? 0 : request.startIndex ?? 0;
    if (request.anchorId != null && !isAccountChannelId(request.anchorId, account.id)) throw new Error(REQUEST_INVALID);
    return {
      schemaVersion: 1,
      accountId: account.id,
      expectedAccountRevision: account.revision,
      expectedMediaRevision: first && media === null ? null : media,
      ...(preferences !== null ? { expectedPreferencesRevision: preferences } : {}),
      ...(guide !== undefined ? { expectedGuideRevision: guide } : {}),
      query: request.query,
      category: null,
      filter: request.filter === 'unresponsive' ? 'all' : request.filter,
      sort: SORTS[request.sort]!,
      ...(request.favoritesFirst !== undefined ? { favoritesFirst: request.favoritesFirst } : {}),
      ...(request.favoritesOnly !== undefined ? { favoritesOnly: request.favoritesOnly } : {}),
      ...(country !== undefined ? { country } : {}),
      ...(request.hideAdult !== undefined ? { hideAdult: request.hideAdult } : {}),
      ...(sports ? { sports: request.sports as unknown as Record<string, unknown> } : {}),
      ...(request.historyIds !== undefined ? { historyIds: request.historyIds } : {}),
      startIndex,
      pageSize: request.pageSize,
      ...(request.anchorId != null ? { anchorId: request.anchorId } : {}),
    };
  }

  /** Keeps the page's fence and revisions and the page among the recent ones, and answers its catalog form. */
  private keep(page: AccountChannelPage, sent: AccountChannelQuery): CatalogPage {
    if (page.guideRevision !== undefined && this.guideRevision !== null && page.guideRevision !== this.guideRevision) this.recent.clear();
    this.fence = { accountId: page.accountId, accountRevision: page.accountRevision, mediaRevision: page.mediaRevision };
    this.confirmedPreferences = page.preferencesRevision;
    this.guideRevision = page.guideRevision ?? (sent.sports ? this.guideRevision : null);
    this.recent.delete(page.startIndex);
    this.recent.set(page.startIndex, page.items);
    while (this.recent.size > MAX_RECENT) this.recent.delete(this.recent.keys().next().value as number);
    return catalogPageOf(page);
  }

  private failure(error: unknown, current: boolean): unknown {
    if (!current || isAbort(error)) return abortError();
    if (error instanceof CatalogQueryError && error.code === 'view-stale') {
      this.guideRevision = null;
      return error;
    }
    this.recent.clear();
    if (error instanceof AccountQueryError && error.code === 'account-not-imported') return error;
    if (error instanceof Error && (error.message === CHANNELS_CHANGED || error.message === REQUEST_INVALID || error.message === COUNTRY_ONLY)) return error;
    return new Error(READ_FAILED);
  }

  private abortQueries(): void {
    this.queries.abort(abortError());
    this.queries = new AbortController();
  }
}
