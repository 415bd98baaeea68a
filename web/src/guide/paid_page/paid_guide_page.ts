// The Paid TV guide page: the guide timeline over the selected account's own programme guide,
// downloaded first when it is three hours old or more, and a channel chosen in it played
// through the account player. Each load replaces the previous one.
import './paid_guide.css';
import type { AccountGuideChannel, AccountGuideClient, AccountGuideStatus } from '../../library/account_guide_client';
import { GuideTimeline } from '../timeline/timeline';
import { PAGE_SIZE, type TimelineChannel } from '../timeline/timeline_model';
import { isAbortError } from '../guide_call';
import { make } from '../../library/elements';
import { replayNote } from '../../library/replay_notes';
import type { LocationFilter, WatchedScope } from '../listed_channels';
import type { SportsScope } from '../../library/sports_vocabulary';
import type { TimelineBrowseScope } from '../timeline/timeline';
import {
  CHANNEL_UNAVAILABLE, compositeRevision, GUIDE_CHANGED, GUIDE_NOT_LOADED, guideStatusText, isStale, listedInventory, listingOf,
  listedAsk, listedScopeOf, programsAsk, refreshExplanation, timelineChannels, type PaidAccount,
} from './paid_guide_model';

export const CHANNEL_GONE = 'This channel is no longer available.';
export const ACCOUNT_NOT_SELECTED = 'This Paid TV account is no longer selected.';

export interface PaidGuideHooks {
  guide: Pick<AccountGuideClient, 'status' | 'refresh' | 'channels' | 'listed' | 'programs'>;
  now(): number;
  formatTime(ms: number): string;
  /** The location filter of the Paid TV library, normalised. */
  location(): LocationFilter;
  /** The channel list's browse scope, which the timeline takes over. */
  browseScope?(): TimelineBrowseScope | undefined;
  /** The account the Paid TV library has selected now, or none. */
  selected(): PaidAccount | null;
  /** Plays an account channel under the account fence. */
  watch?(channel: AccountGuideChannel, fence: { accountId: string; accountRevision: string }): Promise<void>;
  /** After a load: wakes the daily refresh. */
  opened?(): void;
  /** The guide revision moved: the live list's programme lines follow. */
  guideChanged?(account: PaidAccount): void;
  /** Returns to the watch page. */
  closed(): void;
}

const axisTime = (ms: number) => new Date(ms).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });

export class PaidGuidePage {
  readonly root = make('section', undefined, 'paid-guide');
  readonly timeline: GuideTimeline;
  readonly #hooks: PaidGuideHooks;
  readonly #heading = make('h2', 'Paid TV guide', 'paid-guide-title');
  readonly #status = make('p', undefined, 'paid-guide-status');
  readonly #update = make('button', 'Update guide', 'paid-guide-update');
  readonly #close = make('button', 'Close guide', 'paid-guide-close');
  #account: PaidAccount | null = null;
  #guide: AccountGuideStatus | null = null;
  #channels: TimelineChannel[] = [];
  #byId = new Map<string, AccountGuideChannel>();
  #locationKey = '{}';
  #location: LocationFilter = {};
  #load = new AbortController();
  #shown = false;

  constructor(host: HTMLElement, hooks: PaidGuideHooks) {
    this.#hooks = hooks;
    this.root.setAttribute('aria-label', 'Paid TV guide');
    this.root.hidden = true;
    this.#status.setAttribute('role', 'status');
    this.#update.type = 'button';
    this.#close.type = 'button';
    this.#update.addEventListener('click', () => void this.#load_(true, false).then(() => hooks.opened?.()));
    this.#close.addEventListener('click', () => hooks.closed());
    const bar = make('div', undefined, 'paid-guide-bar');
    bar.append(this.#heading, this.#update, this.#close);
    this.timeline = new GuideTimeline({
      now: () => hooks.now(),
      channels: () => this.#channels,
      query: (query, signal) => this.#query(query, signal),
      formatTime: (ms) => hooks.formatTime(ms),
      formatAxisTime: axisTime,
      channelActivate: (channel) => this.#watch(channel),
      agendaWidth: () => (window.innerWidth <= 700 ? 650 : 480),
      catalogRevision: () => (this.#account === null ? null : compositeRevision(this.#account, this.#guide, this.#locationKey)),
      listedChannels: (start, end, signal, search, ppv, sports, history) => this.#listed({ start, end }, search, ppv, sports, history, signal),
      replayDate: async (listing) => replayNote(listing),
      // Search and Next match work window by window; the page brings the timeline forward once
      // the provider's guide is loaded.
      searchVisibleWindow: true,
      initiallyForeground: false,
      ...(hooks.browseScope ? { browseScope: () => hooks.browseScope!() } : {}),
    });
    this.root.append(bar, this.#status, this.timeline.root);
    this.root.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && !this.timeline.closeDetails()) hooks.closed();
    });
    host.append(this.root);
  }

  get open(): boolean {
    return this.#shown;
  }

  get statusText(): string {
    return this.#status.textContent ?? '';
  }

  async show(account: PaidAccount): Promise<void> {
    this.#recomputeLocation();
    if (this.#account?.id !== account.id || this.#account.revision !== account.revision) {
      this.#guide = null;
      this.#channels = [];
      this.#byId.clear();
    }
    this.#account = account;
    this.#heading.textContent = `Paid TV guide · ${account.name}`;
    this.root.hidden = false;
    this.#shown = true;
    await this.#load_(false, false);
    this.#hooks.opened?.();
  }

  async hide(): Promise<void> {
    this.#load.abort();
    this.root.hidden = true;
    this.#shown = false;
    await this.timeline.setForeground(false);
  }

  focus(): void {
    this.#close.focus();
  }

  closeDetails(): boolean {
    return this.timeline.closeDetails();
  }

  async cacheChanged(): Promise<void> {
    if (this.#shown) await this.#load_(false, true);
  }

  async locationChanged(): Promise<void> {
    this.#recomputeLocation();
    if (this.#shown && this.#guide !== null && this.#account !== null) {
      this.#rebuild(this.#account, this.#guide, [...this.#byId.values()]);
      await this.timeline.refresh();
    }
  }

  async dispose(): Promise<void> {
    this.#load.abort();
    await this.timeline.dispose();
    this.root.remove();
  }

  #recomputeLocation(): void {
    this.#location = this.#hooks.location();
    this.#locationKey = JSON.stringify(this.#location);
  }

  #rebuild(account: PaidAccount, status: AccountGuideStatus, channels: readonly AccountGuideChannel[]): void {
    this.#byId = new Map(channels.map((channel) => [channel.id, channel]));
    this.#channels = timelineChannels(channels, account, status, this.#location);
  }

  async #load_(force: boolean, cacheOnly: boolean): Promise<void> {
    const account = this.#account;
    if (account === null) return;
    this.#load.abort();
    const controller = new AbortController();
    this.#load = controller;
    const signal = controller.signal;
    const guide = this.#hooks.guide;
    try {
      this.#status.textContent = 'Checking your provider\'s guide…';
      let status = await guide.status(account, signal);
      let note: string | undefined;
      if ((force || isStale(status, this.#hooks.now())) && !cacheOnly) {
        this.#status.textContent = 'Downloading your provider\'s guide… This can take a minute.';
        if (document.activeElement === this.#update) this.#close.focus();
        this.#update.disabled = true;
        try {
          status = await guide.refresh(account, signal);
        } catch (error) {
          if (signal.aborted || isAbortError(error)) throw error;
          const explanation = refreshExplanation(error);
          status = await guide.status(account, signal);
          note = status === null
            ? `${explanation} Use Update guide to try again.`
            : `${explanation} Showing the guide from ${this.#hooks.formatTime(status.fetchedMs)}.`;
        } finally {
          if (this.#load === controller) this.#update.disabled = false;
        }
      }
      if (signal.aborted) return;
      if (status === null) {
        this.#guide = null;
        this.#channels = [];
        this.#byId.clear();
        this.#status.textContent = note ?? 'Your provider\'s guide is not downloaded yet. Use Update guide to try again.';
      } else {
        const channels = await guide.channels(account, signal);
        if (signal.aborted) return;
        // A first guide is a change too: the rows' programme lines read it.
        const moved = this.#guide?.revision !== status.revision;
        this.#guide = status;
        this.#rebuild(account, status, channels);
        if (moved) this.#hooks.guideChanged?.(account);
        this.#status.textContent = note ?? guideStatusText(status, (ms) => this.#hooks.formatTime(ms));
      }
      await this.timeline.setForeground(true);
      await this.timeline.refresh();
    } catch (error) {
      if (signal.aborted || isAbortError(error)) return;
      this.#status.textContent = error instanceof Error && error.message ? error.message : 'The Paid TV guide could not load.';
    }
  }

  async #listed(window: { start: number; end: number }, search: string, ppv: boolean, sports: SportsScope | undefined,
    history: WatchedScope | undefined, signal: AbortSignal) {
    const account = this.#account;
    const status = this.#guide;
    if (account === null || status === null) throw new Error(GUIDE_NOT_LOADED);
    const ask = listedAsk(window, search, ppv, sports, history);
    const listed = await this.#hooks.guide.listed(account, ask, signal);
    return listedInventory(listed, this.#channels, status, compositeRevision(account, status, this.#locationKey), listedScopeOf(ask));
  }

  /** One programme page of one channel, in the shape the timeline reads. */
  async #query(query: Record<string, unknown>, signal: AbortSignal): Promise<Readonly<Record<string, unknown>>> {
    const account = this.#account;
    const status = this.#guide;
    const ids = query['appChannelIds'];
    if (account === null || status === null) throw new Error(GUIDE_NOT_LOADED);
    const channel = Array.isArray(ids) && ids.length === 1 ? this.#channels.find((c) => c.id === ids[0]) : undefined;
    const saved = channel ? this.#byId.get(channel.id) : undefined;
    if (channel === undefined || saved === undefined) throw new Error(CHANNEL_UNAVAILABLE);
    const limit = Math.min(PAGE_SIZE, Number(query['pageSize']) || PAGE_SIZE);
    const { ask, queryKey } = programsAsk(query, saved, limit);
    const answer = await this.#hooks.guide.programs(account, ask, signal);
    if (answer.revision !== status.revision) throw new Error(GUIDE_CHANGED);
    const programs = answer.programs.map((program) => listingOf(program, channel));
    const last = programs.at(-1);
    const nextCursor = programs.length === limit && last !== undefined
      ? {
        queryKey,
        guideSourceId: channel.guideSourceId, sourceRevision: status.revision, databaseRevision: status.revision,
        startMs: last.startMs, ordinal: last.ordinal, appChannelId: channel.id,
      }
      : null;
    return { programs, sourceRevision: status.revision, nextCursor };
  }

  async #watch(channel: TimelineChannel): Promise<void> {
    const saved = this.#byId.get(channel.id);
    try {
      if (saved === undefined) throw new Error(CHANNEL_GONE);
      const account = this.#account;
      const selected = this.#hooks.selected();
      if (account === null || selected === null || selected.id !== account.id || selected.revision !== account.revision || !this.#hooks.watch) {
        throw new Error(ACCOUNT_NOT_SELECTED);
      }
      await this.#hooks.watch(saved, { accountId: account.id, accountRevision: account.revision });
    } catch (error) {
      if (isAbortError(error)) return;
      this.#status.textContent = error instanceof Error && (error.message === CHANNEL_GONE || error.message === ACCOUNT_NOT_SELECTED)
        ? error.message
        : `${channel.name} could not start.`;
    }
  }
}
