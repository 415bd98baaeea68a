// What the Paid TV guide page works out without the document: when the provider's guide is
// stale, the sentence of a failed download, the status line, the timeline's channels and
// composite revision, and the turning of the account guide's answers into the timeline's pages.
import type {
  AccountGuideChannel, AccountGuideListed, AccountGuideProgram, AccountGuideStatus, ListedAsk, ProgramsAsk, WatchedScope,
} from '../../library/account_guide_client';
import type { ListedChannel } from '../../native/guide_replies';
import type { LocationFilter } from '../listed_channels';
import type { TimelineChannel } from '../timeline/timeline_model';
import type { SportsScope } from '../../library/sports_vocabulary';

export const STALE_MS = 10_800_000;
export const GUIDE_CHANGED = 'Paid TV guide changed.';
export const GUIDE_NOT_LOADED = 'Paid TV guide is not loaded.';
export const CHANNEL_UNAVAILABLE = 'Paid TV guide channel is unavailable.';
export const CHANNEL_SCOPE_UNAVAILABLE = 'Paid TV guide channel scope is unavailable.';
export const HISTORY_PPV_UNAVAILABLE = 'Paid TV guide History PPV scope is unavailable.';
export const PPV_MASK = 8;

export interface PaidAccount {
  id: string;
  name: string;
  revision: string;
}

/** The guide needs downloading: none yet, or fetched three hours ago or more. */
export const isStale = (status: AccountGuideStatus | null, nowMs: number) => status === null || nowMs - status.fetchedMs >= STALE_MS;

const EXPLANATIONS: ReadonlyArray<[readonly string[], string]> = [
  [['account-guide-not-offered'], 'Your provider doesn\'t offer a program guide for this account.'],
  [['account-guide-no-ids'], 'Your provider gives these channels no guide IDs, so listings cannot be matched.'],
  [['account-guide-busy'], 'The guide is already updating.'],
  [['account-guide-too-large', 'account-response-too-large'], 'Your provider\'s guide is larger than Zorv can store.'],
  [['account-guide-malformed', 'account-guide-encoding'], 'Your provider\'s guide file is damaged or incomplete.'],
  [['account-guide-storage'], 'There is not enough space on this device to store the guide.'],
  [['account-authentication-refused'], 'Your provider refused the sign-in.'],
  [['account-rate-limited'], 'Your provider is limiting requests. Try again in a few minutes.'],
  [['account-timeout'], 'Your provider took too long to send the guide.'],
  [['account-dns', 'account-network', 'tls'], 'Your provider\'s server could not be reached.'],
  [['account-revision-conflict'], 'The account changed while the guide was downloading. Open the guide again.'],
];

/** The sentence of a failed download, by the first code the error holds. */
export function refreshExplanation(error: unknown): string {
  const code = typeof error === 'object' && error !== null && typeof (error as { code?: unknown }).code === 'string'
    ? (error as { code: string }).code
    : error instanceof Error ? error.message : String(error);
  const found = EXPLANATIONS.find(([codes]) => codes.some((c) => code.includes(c)));
  return found?.[1] ?? 'Your provider\'s guide could not be downloaded.';
}

/** "Guide from <time> · N channels with listings", and what was left out. */
export function guideStatusText(status: AccountGuideStatus, formatTime: (ms: number) => string): string {
  const channels = `${status.channels} ${status.channels === 1 ? 'channel' : 'channels'} with listings`;
  const skipped = status.skipped > 0 ? ` · ${status.skipped} unusable ${status.skipped === 1 ? 'listing' : 'listings'} left out` : '';
  return `Guide from ${formatTime(status.fetchedMs)} · ${channels}${skipped}`;
}

/** The location filter's one key and whether a channel passes it (account channels carry only a country). */
export function passesLocation(channel: AccountGuideChannel, filter: LocationFilter): boolean {
  if ('countries' in filter && Array.isArray(filter.countries)) return channel.country != null && filter.countries.includes(channel.country);
  const country = (filter as { country?: string | null }).country;
  return country === undefined || country === null || channel.country === country;
}

export const paidSourceId = (accountId: string) => `account:${accountId}`;

/** The timeline's channels: the guide channels that pass the location filter. */
export function timelineChannels(channels: readonly AccountGuideChannel[], account: PaidAccount, status: AccountGuideStatus,
  filter: LocationFilter): TimelineChannel[] {
  const source = paidSourceId(account.id);
  return channels.filter((channel) => passesLocation(channel, filter)).map((channel) => ({
    id: channel.id, sourceId: source, name: channel.name, category: channel.category,
    originalCategory: channel.originalCategory ?? channel.category, ppv: channel.ppv === true, favorite: channel.favorite,
    ...(channel.country ? { geography: { country: channel.country } } : {}),
    guideSourceId: source, xmltvChannelId: channel.epgId, guideRevision: status.revision,
  }));
}

export const compositeRevision = (account: PaidAccount, status: AccountGuideStatus | null, locationKey: string) =>
  `${account.id}:${account.revision}:${status?.revision ?? 0}:${locationKey}`;

const PPV_WORDS = /\bppv\b|pay[- ]per[- ]view/i;

/** How the listed read was narrowed: the PPV filter, any channel scope (PPV, sports, history), the history. */
export interface ListedScopeAsked {
  ppv: boolean;
  scoped: boolean;
  history: boolean;
}

/**
 * The timeline's inventory of the channels with listings in a window. A narrowed read must say
 * which channels it kept (and, under History, which of them are PPV): its guide ids alone would
 * bring back every channel sharing one.
 */
export function listedInventory(listed: AccountGuideListed, shown: readonly TimelineChannel[], status: AccountGuideStatus,
  catalogRevision: string, asked: ListedScopeAsked): { catalogRevision: string; databaseRevision: number; channels: ListedChannel[] } {
  if (listed.revision !== status.revision) throw new Error(GUIDE_CHANGED);
  if (asked.scoped && listed.channelIds === undefined) throw new Error(CHANNEL_SCOPE_UNAVAILABLE);
  if (asked.history && listed.ppvChannelIds === undefined) throw new Error(HISTORY_PPV_UNAVAILABLE);
  const ids = listed.channelIds ? new Set(listed.channelIds) : undefined;
  const epgIds = new Set(listed.epgIds);
  const ppvIds = listed.ppvChannelIds ? new Set(listed.ppvChannelIds) : undefined;
  // The first starts come in the order of the channel ids; without them a channel's is unknown (NaN).
  const firstStarts = new Map(listed.channelIds && listed.firstStartsMs ? listed.channelIds.map((id, i) => [id, listed.firstStartsMs![i]!]) : []);
  const channels = shown.filter((channel) => (ids ? ids.has(channel.id) : epgIds.has(channel.xmltvChannelId!))).map((channel) => {
    const ppv = ppvIds ? ppvIds.has(channel.id) : asked.ppv || PPV_WORDS.test(`${channel.name} ${channel.category}`);
    return {
      catalogSourceId: channel.sourceId, guideSourceId: channel.guideSourceId!, appChannelId: channel.id,
      xmltvChannelId: channel.xmltvChannelId!, sourceRevision: status.revision, filterMask: ppv ? PPV_MASK : 0,
      firstStartMs: firstStarts.get(channel.id) ?? Number.NaN,
    };
  });
  return { catalogRevision, databaseRevision: status.revision, channels };
}

/** The account guide's listed read for a timeline window, narrowed as the timeline asks. */
export function listedAsk(window: { start: number; end: number }, search: string, ppv: boolean, sports: SportsScope | undefined,
  history: WatchedScope | undefined): ListedAsk {
  return {
    fromMs: window.start, toMs: window.end, search,
    ...(ppv ? { ppv: true } : {}),
    // The sports scope reads the shown window, not the seven days the channel list's scope spans.
    ...(sports !== undefined ? { sports: { ...sports, windowStartMs: window.start, windowEndMs: window.end } } : {}),
    ...(history !== undefined ? { watched: history } : {}),
  };
}

/** How a listed read was narrowed, for the checks of its answer. */
export const listedScopeOf = (ask: ListedAsk): ListedScopeAsked => ({
  ppv: ask.ppv === true, scoped: ask.ppv === true || ask.sports !== undefined || ask.watched !== undefined, history: ask.watched !== undefined,
});

/**
 * One channel's programme page as the timeline's query narrows it (the PPV filter, the sports
 * scope with its search, the history), and the key its next cursor carries.
 */
export function programsAsk(query: Readonly<Record<string, unknown>>, channel: { id: string; epgId: string }, limit: number):
  { ask: ProgramsAsk; queryKey: string } {
  const sports = query['sports'] as SportsScope | undefined;
  const ids = query['historyIds'];
  const history = Array.isArray(ids) ? { ids: ids as string[], hideAdult: query['hideAdult'] === true } : undefined;
  const search = typeof query['search'] === 'string' ? query['search'] : '';
  const ppv = query['ppv'] === true;
  const cursor = query['cursor'] as { startMs?: number; ordinal?: number } | null | undefined;
  const ask: ProgramsAsk = {
    epgId: channel.epgId, fromMs: query['windowStartMs'] as number, toMs: query['windowEndMs'] as number, limit, channelId: channel.id,
    ...(ppv ? { ppv: true } : {}),
    ...(sports !== undefined ? { sports } : {}),
    ...(search !== '' || sports !== undefined ? { search } : {}),
    ...(history !== undefined ? { watched: history } : {}),
    ...(cursor && typeof cursor.startMs === 'number' ? { after: { startMs: cursor.startMs, ordinal: cursor.ordinal ?? 0 } } : {}),
  };
  const queryKey = JSON.stringify([channel.id, query['windowStartMs'], query['windowEndMs'], ppv, sports ?? null, search, history ?? null]);
  return { ask, queryKey };
}

/** One account programme as a timeline listing of its channel. */
export function listingOf(program: AccountGuideProgram, channel: TimelineChannel) {
  return {
    catalogSourceId: channel.sourceId, appChannelId: channel.id, guideSourceId: channel.guideSourceId!, xmltvChannelId: channel.xmltvChannelId!,
    startMs: program.startMs, stopMs: program.stopMs, title: program.title, description: program.description,
    categories: program.categories, ordinal: program.ordinal, ...(program.replay ? { replay: program.replay } : {}),
  };
}
