// The guide grid: one row per channel along a three-hour window. Only the rows in view and a few
// around them are in the document (at most 32, each with at most one page of 50 listings), so
// the grid costs the same at a hundred thousand channels as at ten. It sends no command itself:
// the page that creates it reads the programme pages through its host.
import {
  CELL_LIMIT, CELL_LIMIT_REACHED, cardCategory, channelKey, checkChannelPage, currentSlot, isLinked,
  matchesSearch, monogram, moveFocus, movedStart, normalizeSearch, OUTSIDE_HORIZON, PAGE_SIZE, placeListings,
  renderedSlice, sameRow, SLOT_MS, visibleChannels, WINDOW_MS, windowAllowed, HORIZON_MS,
  type CategoryFilter, type Cell, type FocusPlace, type Listing, type ProgrammePage, type RowSlice, type TimelineChannel,
  type WindowMove,
} from './timeline_model';
import type { ChannelCoverage, CoverageQuery, GuideSummary } from '../../native/guide_replies';
import { GuideAgenda } from './agenda';
import { ppvBadge } from './ppv_badge';
import {
  checkInventory, decidedChannels, historyRowsDecided, nextMatchStart, withListedLinks, type CheckedInventory, type ListedInventory,
} from './listed_model';
import {
  CHECK_FAILED, CHECK_FAILED_RUNNING, countdownText, coverageText, NOT_CONFIRMED, NOT_CONFIRMED_RUNNING, runningAt, SEVEN_DAYS_FAILED,
  emptyDetailVerdict, MAPPING_CHANGED, summaryConfirms, WATCH_FAILED,
} from './detail_model';
import { compactAgenda, layoutFor, type TimelineLayout } from './agenda_model';
import { checkWatchedScope, INVENTORY_CAPACITY, type WatchedScope } from '../listed_channels';
import { mountSportsFilters, type SportsFilters } from '../../library/sports_filters';
import { factsOf, facetMatches, sportsScope, type Facet, type SportsScope } from '../../library/sports_vocabulary';
import { CATEGORY_FILTERS, channelIdentity, isPpvChannel, isPpvListing, SCOPE_MISMATCH, type ChannelScope } from './timeline_model';

export const REFRESH_FAILED = 'Guide could not refresh. Choose Now to retry.';
export const LOADING = 'Loading visible listings…';
const COVERAGE_NOT_ASSESSED = 'Channel schedule coverage not assessed. Listings do not confirm stream availability.';
const MAX_READS = 4;
const CACHE_PAGES = 600;
const SEARCH_DELAY_MS = 250;
const DEFAULT_ROW_HEIGHT = 64;
const FALLBACK_TRACK_PX = 600;

export interface TimelineHost {
  now(): number;
  channels(): readonly TimelineChannel[];
  /**
   * The channels with the guide links the page is reading, when it reads them alongside the
   * listed inventory: the first screen is then drawn with the inventory's own links, and the
   * whole inventory is checked against these.
   */
  linkedChannels?(): Promise<readonly TimelineChannel[]>;
  /** One programme page (the `guide_programs` query). */
  query(query: Record<string, unknown>, signal: AbortSignal): Promise<Readonly<Record<string, unknown>>>;
  formatTime(ms: number): string;
  formatAxisTime?(ms: number): string;
  channelActivate?: ((channel: TimelineChannel) => void | Promise<void>) | undefined;
  mapChannel?(channel: TimelineChannel): void;
  /** Text of the row height in px; 64 when not given. */
  rowHeight?(): number;
  /** Below this width one channel is shown at a time; 650 px when not given. */
  agendaWidth?(): number;
  /** The catalog revision the summaries must speak of. */
  catalogRevision?(): string | null;
  /** The selected-channel summary at an instant: what confirms a listing before its countdown runs. */
  summary?(channel: TimelineChannel, atMs: number, signal: AbortSignal): Promise<GuideSummary>;
  /** How much of a period a channel's saved schedule covers. */
  channelCoverage?(query: CoverageQuery, signal: AbortSignal): Promise<ChannelCoverage>;
  /** The saved listings' inventory of a period; given, the timeline shows only channels with listings. */
  listedChannels?(startMs: number, endMs: number, signal: AbortSignal, search: string, ppv: boolean, sports?: SportsScope,
    history?: WatchedScope, progress?: (partial: ListedInventory) => void): Promise<ListedInventory>;
  /** The channel list's browse scope, adopted on every refresh when it changed. */
  browseScope?(): TimelineBrowseScope | undefined;
  /** A search covers only the visible window; "Next match" looks further ahead. */
  searchVisibleWindow?: boolean;
  /** False: the timeline waits in the background (no pass, no resize work) until brought forward. */
  initiallyForeground?: boolean;
  /** Channel logos for the cards in view. */
  logos?: TimelineLogos;
  /** The channel the user moved to: a row's control took the focus, or the agenda shows it. */
  channelChosen?(channel: TimelineChannel): void;
  /**
   * The count of channels with listings in the window; null while checking (or, with `failed`,
   * when the check failed, or with `tooMany`, when more have listings than can be counted).
   */
  listedCount?(count: number | null, startMs: number, endMs: number, failed?: boolean, tooMany?: boolean): void;
  /** The replay line of a listing ("Originally aired · …"); none when it is not a replay with a known date. */
  replayDate?(listing: Listing, signal: AbortSignal): Promise<string | undefined>;
}

export interface TimelineBrowseScope {
  filter: string;
  query: string;
  favoritesOnly: boolean;
  sports?: SportsScope;
  history?: WatchedScope;
}

export interface TimelineLogos {
  get(row: { id: string }): string | null;
  visible(rows: ReadonlyArray<{ id: string }>): void;
  rejected(row: { id: string }): void;
  suspend(): Promise<void>;
}

export const NO_LATER_MATCH = (search: string) => `No later matches for “${search}” in the next seven days.`;
export const LOOK_AHEAD_FAILED = 'Could not look ahead. Choose Next match to retry.';
// A logo the card draws: a PNG or JPEG data address of bounded length.
const LOGO_ADDRESS = /^data:image\/(?:png|jpeg);base64,[A-Za-z0-9+/]+={0,2}$/;
const MAX_LOGO_ADDRESS = 350_000;
export const usableLogo = (url: string | null): url is string => url !== null && url.length <= MAX_LOGO_ADDRESS && LOGO_ADDRESS.test(url);

const CHECK_SEVEN_DAYS = 'Check this channel’s saved schedule. No guide download is started.';
const TICK_MS = 1_000;

// The agenda's order: the three-hour steps first, the day steps after them.
const AGENDA_ORDER: readonly WindowMove[] = ['previous', 'now', 'next', 'previous-day', 'next-day'];
const MOVES: ReadonlyArray<{ move: WindowMove; text: string; label: string }> = [
  { move: 'previous-day', text: '-Day', label: 'Previous day' },
  { move: 'previous', text: '-3h', label: 'Previous 3 hours' },
  { move: 'now', text: 'Now', label: 'Now' },
  { move: 'next', text: '+3h', label: 'Next 3 hours' },
  { move: 'next-day', text: '+Day', label: 'Next day' },
];
const FILTERS: ReadonlyArray<{ filter: CategoryFilter; text: string; label: string }> = [
  { filter: 'all', text: 'All', label: 'All channels' },
  { filter: 'favorites', text: 'Favorites', label: 'Favorites' },
  { filter: 'news', text: 'News', label: 'News' },
  { filter: 'sports', text: 'Sports', label: 'Sports' },
  { filter: 'ppv', text: 'PPV', label: 'PPV' },
  { filter: 'watched', text: 'History', label: 'History' },
];

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(className: string, text: string, label?: string): HTMLButtonElement {
  const node = element('button', className, text);
  node.type = 'button';
  if (label !== undefined) node.setAttribute('aria-label', label);
  return node;
}

/** At most `limit` reads at a time; the rest wait their turn. */
class ReadLimiter {
  #running = 0;
  readonly #waiting: Array<() => void> = [];
  constructor(readonly limit: number) {}

  async run<T>(work: () => Promise<T>): Promise<T> {
    if (this.#running >= this.limit) await new Promise<void>((go) => this.#waiting.push(go));
    this.#running += 1;
    try {
      return await work();
    } finally {
      this.#running -= 1;
      this.#waiting.shift()?.();
    }
  }
}

/** Programme pages by key, least recently used first out. */
class PageCache {
  readonly #pages = new Map<string, ProgrammePage>();
  constructor(readonly limit: number) {}
  get(key: string): ProgrammePage | undefined {
    const page = this.#pages.get(key);
    if (page !== undefined) {
      this.#pages.delete(key);
      this.#pages.set(key, page);
    }
    return page;
  }
  set(key: string, page: ProgrammePage): void {
    this.#pages.delete(key);
    this.#pages.set(key, page);
    while (this.#pages.size > this.limit) this.#pages.delete(this.#pages.keys().next().value!);
  }
  clear(): void {
    this.#pages.clear();
  }
  get size(): number {
    return this.#pages.size;
  }
}

interface RenderedRow {
  channel: TimelineChannel;
  node: HTMLElement;
  track: HTMLElement;
  cells: Cell[] | null;
}

export class GuideTimeline {
  readonly root: HTMLElement;
  /** Where a page adds its own toolbar buttons (after the grid's). */
  readonly toolbarExtras: HTMLElement;
  readonly #host: TimelineHost;
  readonly #toolbar: HTMLElement;
  readonly #moveButtons = new Map<WindowMove, HTMLButtonElement>();
  readonly #filterButtons = new Map<CategoryFilter, HTMLButtonElement>();
  readonly #date: HTMLElement;
  readonly #search: HTMLInputElement;
  readonly #status: HTMLElement;
  readonly #error: HTMLElement;
  readonly #focusedListing: HTMLElement;
  readonly #axis: HTMLElement;
  readonly #viewport: HTMLElement;
  readonly #sizer: HTMLElement;
  readonly #nowLine: HTMLElement;
  readonly #detail: HTMLElement;
  readonly #limiter = new ReadLimiter(MAX_READS);
  readonly #cache = new PageCache(CACHE_PAGES);
  readonly #rows = new Map<number, RenderedRow>();
  #channels: TimelineChannel[] = [];
  #slice: RowSlice = { first: 0, end: 0 };
  #start: number;
  #filter: CategoryFilter = 'all';
  #favoritesOnly = false;
  #facet: Facet = {};
  #history: WatchedScope | null = null;
  #historyRevision = 0;
  #adopted = '';
  #lookingAhead = false;
  /** The listing scope whose inventory exceeded its capacity. */
  #tooMany: string | null = null;
  readonly #nextMatch: HTMLButtonElement;
  readonly #sports: SportsFilters;
  #searchText = '';
  #searchTimer: ReturnType<typeof setTimeout> | undefined;
  #generation = 0;
  #pass = new AbortController();
  #sliceWork = new AbortController();
  #work = new Set<Promise<unknown>>();
  #remembered: FocusPlace | null = null;
  #foreground: boolean;
  #disposed = false;
  #cellsPlaced = 0;
  #failed = false;
  #virtualTop: number | null = null;
  #layout: TimelineLayout = 'timeline';
  #detailWork = new AbortController();
  #layoutPending = false;
  #listed: { key: string; checked: CheckedInventory } | undefined;
  /** The inventory's revision while rows are drawn from its first pages, before it is complete. */
  #partialRevision: number | null = null;
  #ticker: ReturnType<typeof setInterval> | undefined;
  readonly #agenda: GuideAgenda;
  readonly #controlsToggle: HTMLButtonElement;
  readonly #resize: ResizeObserver | null;

  constructor(host: TimelineHost) {
    this.#host = host;
    this.#foreground = host.initiallyForeground ?? true;
    this.#start = currentSlot(host.now());
    this.root = element('section', 'zv-timeline');
    this.root.dataset['layout'] = 'timeline';
    this.root.setAttribute('aria-label', 'Guide timeline');

    this.#toolbar = element('div', 'zv-timeline-toolbar');
    this.#toolbar.setAttribute('role', 'toolbar');
    this.#toolbar.setAttribute('aria-label', 'Guide time and filters');
    for (const { move, text, label } of MOVES) {
      const control = button('zv-timeline-move', text, label);
      control.dataset['move'] = move;
      control.addEventListener('click', () => this.move(move));
      this.#moveButtons.set(move, control);
      this.#toolbar.append(control);
    }
    this.#nextMatch = button('zv-timeline-move zv-timeline-next-match', 'Next match', 'Next match');
    this.#nextMatch.hidden = host.searchVisibleWindow !== true;
    this.#nextMatch.addEventListener('click', () => void this.nextMatch());
    this.#toolbar.append(this.#nextMatch);
    this.#date = element('span', 'zv-timeline-date');
    this.#search = element('input', 'zv-timeline-search');
    this.#search.type = 'search';
    this.#search.placeholder = 'Search channels and programs';
    this.#search.maxLength = 120;
    this.#search.setAttribute('aria-label', 'Search guide channels and programs');
    this.#search.addEventListener('input', () => this.#searchSoon());
    this.#search.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') this.#applySearch();
    });
    const filters = element('div', 'zv-timeline-filters');
    for (const { filter, text, label } of FILTERS) {
      const control = button('zv-timeline-filter', text, label);
      control.setAttribute('aria-pressed', String(filter === this.#filter));
      control.addEventListener('click', () => this.setFilter(filter));
      this.#filterButtons.set(filter, control);
      filters.append(control);
    }
    this.#filterButtons.get('watched')!.hidden = true;
    const facet = element('div', 'zv-timeline-sports');
    this.#sports = mountSportsFilters(facet, (chosen) => void this.setFacet(chosen), 'zv-timeline-sports');
    this.toolbarExtras = element('div', 'zv-timeline-extras');
    this.#toolbar.append(this.#date, this.#search, filters, facet, this.toolbarExtras);

    this.#status = element('p', 'zv-timeline-status');
    this.#status.setAttribute('role', 'status');
    this.#error = element('p', 'zv-timeline-error');
    this.#error.hidden = true;
    this.#focusedListing = element('p', 'zv-timeline-focused-listing');
    this.#focusedListing.setAttribute('aria-live', 'polite');
    this.#axis = element('div', 'zv-timeline-axis');
    this.#axis.setAttribute('aria-hidden', 'true');
    this.#viewport = element('div', 'zv-timeline-viewport');
    this.#sizer = element('div', 'zv-timeline-sizer');
    this.#nowLine = element('div', 'zv-timeline-now');
    this.#nowLine.hidden = true;
    this.#sizer.append(this.#nowLine);
    this.#viewport.append(this.#sizer);
    this.#viewport.addEventListener('scroll', () => this.#followScroll());
    // A taller view needs more rows; the cells are placed in percent and need nothing.
    this.#resize = typeof ResizeObserver === 'function' ? new ResizeObserver(() => this.#followSize()) : null;
    this.#resize?.observe(this.#viewport);
    this.#resize?.observe(this.root);
    this.#agenda = new GuideAgenda({
      formatTime: (ms) => this.#axisTime(ms),
      query: (query, signal) => this.#limiter.run(() => host.query(this.#scopedQuery(query), signal)),
      channelActivate: host.channelActivate,
      openListing: (channel, listing) => this.#openListing(channel, listing),
      openEmpty: (channel) => this.#openEmptyDetail(channel),
      status: (text) => void (this.#status.textContent = text),
      failed: (error) => this.#fail(error),
      shown: (channel) => host.channelChosen?.(channel),
      matches: (listing) => this.#matchesSearch(listing),
      ppv: (channel, listing) => isPpvListing(listing, this.#channelPpv(channel)),
    });
    this.#controlsToggle = button('zv-timeline-controls-toggle', 'Guide controls');
    this.#controlsToggle.hidden = true;
    this.#controlsToggle.setAttribute('aria-expanded', 'false');
    this.#controlsToggle.addEventListener('click', () => {
      const open = this.#toolbar.hidden;
      this.#toolbar.hidden = !open;
      this.#controlsToggle.setAttribute('aria-expanded', String(open));
    });
    this.#detail = element('div', 'zv-timeline-detail');
    this.#detail.hidden = true;
    this.root.append(this.#controlsToggle, this.#toolbar, this.#status, this.#error, this.#focusedListing, this.#axis, this.#viewport,
      this.#agenda.root, this.#detail);
    this.root.addEventListener('keydown', (event) => this.#onKey(event));
    this.root.addEventListener('focusin', (event) => this.#onFocus(event.target));
    this.#showWindowControls();
  }

  // --- public operations ------------------------------------------------------------------------

  get windowStart(): number {
    return this.#start;
  }

  /** Rows in the document now. */
  get renderedRowCount(): number {
    return this.#rows.size;
  }

  get visibleChannelCount(): number {
    return this.#channels.length;
  }

  get status(): string {
    return this.#status.textContent ?? '';
  }

  /** Rebuilds the rows from the host's channels; resolves when the rendered rows have their listings. */
  refresh(): Promise<void> {
    this.#listed = undefined;
    this.#tooMany = null;
    return this.#newPass();
  }

  move(move: WindowMove): Promise<void> {
    const now = this.#host.now();
    const next = movedStart(this.#start, move, now);
    if (!windowAllowed(next, now)) {
      this.#status.textContent = OUTSIDE_HORIZON;
      return Promise.resolve();
    }
    this.#start = next;
    return this.#newPass();
  }

  setFilter(filter: CategoryFilter): Promise<void> {
    this.#showFilter(filter);
    return this.#newPass();
  }

  /** The Sport and League choice under the Sports filter. */
  setFacet(facet: Facet): Promise<void> {
    this.#facet = { ...facet };
    this.#sports.setFacet(this.#facet);
    return this.#newPass();
  }

  #showFilter(filter: CategoryFilter): void {
    this.#filter = filter;
    for (const [name, control] of this.#filterButtons) control.setAttribute('aria-pressed', String(name === filter));
    this.#sports.setActive(filter === 'sports');
    this.#sports.presentScope(this.#sportsScope());
  }

  /** The host's browse scope, taken over when it changed since it was last taken. */
  #adoptBrowseScope(): void {
    const scope = this.#host.browseScope?.();
    if (scope === undefined) return;
    const key = JSON.stringify(scope);
    if (key === this.#adopted) return;
    this.#adopted = key;
    this.#favoritesOnly = scope.favoritesOnly === true;
    let history: WatchedScope | null = null;
    try {
      history = scope.history === undefined ? null : checkWatchedScope(scope.history);
    } catch {
      history = null;
    }
    if (JSON.stringify(history) !== JSON.stringify(this.#history)) this.#historyRevision += 1;
    this.#history = history;
    this.#filterButtons.get('watched')!.hidden = history === null;
    const filter = CATEGORY_FILTERS.includes(scope.filter as CategoryFilter) ? scope.filter as CategoryFilter : 'all';
    this.#facet = scope.sports === undefined ? {} : {
      ...(scope.sports.sport !== undefined ? { sport: scope.sports.sport } : {}),
      ...(scope.sports.league !== undefined ? { league: scope.sports.league } : {}),
    };
    this.#sports.setFacet(this.#facet);
    this.#search.value = scope.query.slice(0, 120);
    this.#searchText = normalizeSearch(scope.query);
    this.#showFilter(filter);
  }

  /** The sports scope of the Sports filter: its facet with the search, over the next seven days. */
  #sportsScope(): SportsScope | undefined {
    if (this.#filter !== 'sports') return undefined;
    return sportsScope(this.#searchText, this.#facet, this.#host.now());
  }

  /** The history under the History filter; without one the filter shows no channel and hides adult ones. */
  #historyScope(): WatchedScope | undefined {
    if (this.#filter !== 'watched') return undefined;
    return this.#history ?? { ids: [], hideAdult: true };
  }

  #channelScope(): ChannelScope {
    const sports = this.#sportsScope();
    const history = this.#historyScope();
    return {
      favoritesOnly: this.#favoritesOnly,
      ...(history !== undefined ? { history } : {}),
      ...(sports !== undefined ? { sports: { includePpv: sports.includePpv } } : {}),
      sportsMatch: (channel) => {
        const facts = factsOf([channel.name, channel.category, channel.originalCategory]);
        return (facts.sports.size > 0 || facts.leagues.size > 0) && facetMatches(facts, this.#facet);
      },
    };
  }

  /** What every programme page of this pass is narrowed by: PPV, the sports scope and the history. */
  #scopedQuery(query: Record<string, unknown>): Record<string, unknown> {
    const sports = this.#sportsScope();
    const history = this.#historyScope();
    const listed = this.#host.listedChannels !== undefined;
    const { contextAtMs, ...rest } = query;
    return {
      ...rest,
      ...(!listed && sports === undefined && contextAtMs !== undefined ? { contextAtMs } : {}),
      search: sports !== undefined ? this.#searchText : '',
      ...(this.#filter === 'ppv' ? { ppv: true } : {}),
      ...(sports !== undefined ? { sports } : {}),
      ...(history !== undefined ? { historyIds: history.ids, hideAdult: history.hideAdult } : {}),
    };
  }

  setSearch(text: string): Promise<void> {
    this.#search.value = text.slice(0, 120);
    return this.#applySearch();
  }

  get layout(): TimelineLayout {
    return this.#layout;
  }

  /** True when a detail (or the agenda's channel chooser) was open. */
  closeDetails(): boolean {
    if (this.#detail.hidden) return this.#agenda.closeChooser();
    this.#stopDetailWork();
    this.#detail.hidden = true;
    this.#detail.replaceChildren();
    this.#setInert(false);
    if (this.#layoutPending) {
      this.#layoutPending = false;
      this.#track(this.#newPass().then(() => this.firstChannelControl()?.focus()));
    } else if (this.#layout === 'agenda') {
      this.firstChannelControl()?.focus();
    } else {
      this.#restoreFocus();
    }
    return true;
  }

  async setForeground(on: boolean): Promise<void> {
    this.#foreground = on;
    if (on) return this.#newPass();
    await this.suspend();
  }

  /** Stops every read, drops the cached pages and waits for the launched work. */
  async suspend(): Promise<void> {
    this.#foreground = false;
    this.#generation += 1;
    this.#pass.abort();
    this.#sliceWork.abort();
    this.#agenda.stop();
    this.#stopDetailWork();
    clearTimeout(this.#searchTimer);
    this.#cache.clear();
    // The logo loader is told to stop, not waited for: its read may be the core's first fetch of
    // the logo list, which must not hold up a change of view.
    void this.#host.logos?.suspend().catch(() => undefined);
    await Promise.allSettled([...this.#work]);
  }

  async dispose(): Promise<void> {
    this.#disposed = true;
    this.#resize?.disconnect();
    await this.suspend();
    this.root.remove();
  }

  // --- passes -----------------------------------------------------------------------------------

  #rowHeight(): number {
    return this.#host.rowHeight?.() ?? DEFAULT_ROW_HEIGHT;
  }

  #track(work: Promise<unknown>): void {
    this.#work.add(work);
    void work.finally(() => this.#work.delete(work)).catch(() => undefined);
  }

  #newPass(): Promise<void> {
    if (this.#disposed) return Promise.resolve();
    this.#foreground = true;
    this.#generation += 1;
    this.#pass.abort();
    this.#pass = new AbortController();
    this.closeDetails();
    for (const row of this.#rows.values()) row.node.remove();
    this.#rows.clear();
    this.#failed = false;
    this.#error.hidden = true;
    this.#adoptBrowseScope();
    if (this.#host.listedChannels) return this.#listedPass();
    return this.#drawPass(visibleChannels(this.#host.channels(), this.#filter, this.#searchText, undefined, this.#channelScope()));
  }

  /** Listed mode: the inventory of the window (or of the week for a search) decides which channels show. */
  async #listedPass(): Promise<void> {
    const generation = this.#generation;
    const signal = this.#pass.signal;
    const all = this.#host.channels();
    const start = this.#start;
    const catalogRevision = this.#host.catalogRevision?.() ?? null;
    const sports = this.#sportsScope();
    const history = this.#historyScope();
    const ppv = this.#filter === 'ppv';
    const key = JSON.stringify([start, this.#searchText, catalogRevision, ppv, sports ?? null, history ?? null]);
    let checked = this.#listed?.key === key ? this.#listed.checked : undefined;
    let known: readonly TimelineChannel[] | null = all;
    // Whether the first screen was drawn from the inventory's first pages.
    let early = false;
    if (this.#tooMany === key) {
      known = await this.#linked(all, generation, start);
      return known === null ? undefined : this.#drawLinked(known, start);
    }
    if (checked === undefined) {
      this.#status.textContent = 'Checking saved listings…';
      this.#host.listedCount?.(null, start, start + WINDOW_MS);
      const week = (this.#searchText !== '' || sports !== undefined) && this.#host.searchVisibleWindow !== true;
      const from = week ? currentSlot(this.#host.now()) : start;
      const end = week ? from + HORIZON_MS : start + WINDOW_MS;
      this.#listed = undefined;
      this.#partialRevision = null;
      // The first screen is drawn as soon as the pages read so far decide its rows; the count
      // and the rest of the rows follow with the whole inventory, which is checked again.
      const progress = (partial: ListedInventory) => {
        if (early || generation !== this.#generation || signal.aborted) return;
        const shown = this.#decidedRows(partial, all, catalogRevision);
        if (shown === null) return;
        early = true;
        const drawn = this.#drawPass(shown);
        this.#track(drawn);
        // Once the first screen has its listings, the page's links are read while the rest of
        // the inventory comes (not waited for by a suspension: the pass that needs them is).
        void drawn.then(() => this.#host.linkedChannels?.()).catch(() => undefined);
      };
      try {
        if (history !== undefined && history.ids.length === 0) {
          checked = { databaseRevision: 0, scope: { members: new Set() }, firstStarts: new Map() };
          this.#listed = { key, checked };
          this.#host.listedCount?.(0, start, start + WINDOW_MS);
          await this.#drawPass([]);
          return;
        }
        const inventory = await this.#host.listedChannels!(from, end, signal, this.#searchText, ppv, sports, history, progress);
        if (generation !== this.#generation) return;
        known = await this.#host.linkedChannels?.() ?? all;
        if (generation !== this.#generation) return;
        checked = checkInventory(inventory, catalogRevision, known);
      } catch (error) {
        if (generation !== this.#generation || signal.aborted) return;
        if (error instanceof Error && error.message === INVENTORY_CAPACITY) {
          // More channels have listings than an inventory can safely hold: the linked channels
          // are shown instead, each row saying what its own page holds.
          this.#tooMany = key;
          known = await this.#linked(all, generation, start);
          if (known !== null) await this.#drawLinked(known, start);
          return;
        }
        this.#host.listedCount?.(null, start, start + WINDOW_MS, true);
        this.#fail(error);
        return;
      }
      this.#listed = { key, checked };
      this.#partialRevision = null;
    } else {
      known = await this.#linked(all, generation, start);
      if (known === null) return;
    }
    const channels = visibleChannels(known, this.#filter, this.#searchText, checked.scope, this.#channelScope());
    this.#host.listedCount?.(channels.length, start, start + WINDOW_MS);
    await this.#drawPass(channels, early);
  }

  /**
   * The channels with the page's guide links: those it was given, or those it is still reading;
   * null when that read failed (the pass fails with it) or a newer pass began meanwhile.
   */
  async #linked(given: readonly TimelineChannel[], generation: number, start: number): Promise<readonly TimelineChannel[] | null> {
    if (this.#host.linkedChannels === undefined) return given;
    try {
      const linked = await this.#host.linkedChannels();
      return generation === this.#generation ? linked : null;
    } catch (error) {
      if (generation !== this.#generation || this.#pass.signal.aborted) return null;
      this.#host.listedCount?.(null, start, start + WINDOW_MS, true);
      this.#fail(error);
      return null;
    }
  }

  /**
   * The visible channels a partial inventory already decides, when they fill the first screen:
   * the grid's rows, or in the agenda its first channel (and the one it showed before, if any,
   * is decided too); null while they do not.
   */
  #decidedRows(partial: ListedInventory, all: readonly TimelineChannel[], catalogRevision: string | null): TimelineChannel[] | null {
    const agenda = layoutFor(this.root.clientWidth, this.#host.agendaWidth?.()) === 'agenda';
    const needed = agenda ? 1 : renderedSlice(0, this.#viewport.clientHeight, this.#rowHeight(), Number.MAX_SAFE_INTEGER).end;
    const read = decidedChannels(all, partial.channels[partial.channels.length - 1]);
    if (read.length < needed) return null;
    const before = agenda ? this.#agenda.channel : undefined;
    if (before !== undefined && !read.some((c) => channelIdentity(c) === channelIdentity(before))) return null;
    // The page's links may still be on their way: the rows take the inventory's until then.
    const decided = this.#host.linkedChannels === undefined ? read : withListedLinks(read, partial);
    let checked: CheckedInventory;
    try {
      checked = checkInventory(partial, catalogRevision, decided);
    } catch {
      return null;  // the whole inventory is checked again and reports its fault
    }
    const scope = this.#channelScope();
    let shown = visibleChannels(decided, this.#filter, this.#searchText, checked.scope, scope);
    if (scope.history !== undefined) shown = historyRowsDecided(shown, all.slice(read.length), scope.history);
    if (shown.length < needed) return null;
    this.#partialRevision = checked.databaseRevision;
    return shown;
  }

  #drawLinked(all: readonly TimelineChannel[], start: number): Promise<void> {
    this.#listed = undefined;
    this.#partialRevision = null;
    this.#host.listedCount?.(null, start, start + WINDOW_MS, false, true);
    return this.#drawPass(visibleChannels(all.filter(isLinked), this.#filter, this.#searchText, undefined, this.#channelScope()));
  }

  /** `completing`: the whole list of a pass whose first screen was drawn from part of it. */
  #drawPass(channels: TimelineChannel[], completing = false): Promise<void> {
    // Rows drawn earlier in this pass stay where the same channel keeps its place.
    for (const [index, row] of this.#rows) {
      const channel = channels[index];
      if (channel === undefined || !sameRow(channel, row.channel)) {
        row.node.remove();
        this.#rows.delete(index);
      } else {
        row.channel = channel;
      }
    }
    this.#channels = channels;
    this.#sizer.style.height = `${this.#channels.length * this.#rowHeight()}px`;
    this.#showWindowControls();
    this.#applyLayout();
    if (this.#layout === 'agenda') {
      this.#nowLine.hidden = true;
      this.#status.textContent = this.#channels.length === 0 ? this.#emptyText() : LOADING;
      const shown = this.#agenda.show(this.#channels, this.#start, completing);
      this.#track(shown);
      return shown;
    }
    this.#drawAxis();
    if (this.#channels.length === 0) {
      this.#status.textContent = this.#emptyText();
      this.#nowLine.hidden = true;
      return Promise.resolve();
    }
    this.#status.textContent = LOADING;
    this.#slice = { first: 0, end: 0 };
    this.#virtualTop = null;
    return this.#renderSlice();
  }

  /** Grid or agenda by the width the timeline has; the agenda folds its controls on a small screen. */
  #applyLayout(): void {
    const layout = layoutFor(this.root.clientWidth, this.#host.agendaWidth?.());
    this.#layout = layout;
    this.root.dataset['layout'] = layout;
    const agenda = layout === 'agenda';
    this.#axis.hidden = agenda;
    this.#viewport.hidden = agenda;
    this.#agenda.root.hidden = !agenda;
    const order = agenda ? AGENDA_ORDER : MOVES.map((m) => m.move);
    for (const move of [...order].reverse()) this.#toolbar.prepend(this.#moveButtons.get(move)!);
    const compact = agenda && compactAgenda({
      viewportHeight: window.innerHeight,
      width: this.root.clientWidth,
      fontSize: parseFloat(getComputedStyle(this.root).fontSize) || 16,
      watching: this.#host.channelActivate !== undefined,
    });
    const wasCompact = !this.#controlsToggle.hidden;
    this.#controlsToggle.hidden = !compact;
    if (compact !== wasCompact) {
      this.#toolbar.hidden = compact;
      this.#controlsToggle.setAttribute('aria-expanded', 'false');
    }
    this.root.dataset['compact'] = String(compact);
  }

  /** A new size may change the layout; within the grid it may need other rows. */
  #followSize(): void {
    if (!this.#foreground || this.#disposed) return;
    const layout = layoutFor(this.root.clientWidth, this.#host.agendaWidth?.());
    if (layout !== this.#layout) {
      // An open detail stays open; the layout follows once it closes.
      if (this.#detail.hidden) this.#track(this.#newPass());
      else this.#layoutPending = true;
      return;
    }
    if (layout === 'agenda') this.#applyLayout();
    else this.#followScroll();
  }

  #emptyText(): string {
    const listed = this.#host.listedChannels !== undefined;
    const search = this.#searchText;
    if (this.#filter === 'watched') return 'No watched channels have saved listings here. Change the search, location or time, or choose All.';
    if (search !== '' && listed) {
      return this.#host.searchVisibleWindow === true
        ? `No matches for “${search}” in these 3 hours. Choose Next match to look ahead.`
        : `Nothing matches “${search}” in the next 7 days.`;
    }
    if (search !== '') return `No saved channels match “${search}”.`;
    if (listed && this.#filter === 'all') return 'No saved listings for this time. Find program guides or choose another time.';
    if (this.#favoritesOnly) return 'No favorite channels have listings in this view. Change the category, location or time.';
    if (this.#filter === 'favorites') {
      return listed ? 'No favorite channels have listings for this time. Choose All to browse saved listings.'
        : 'No favorite channels. Choose All to browse saved channels.';
    }
    if (this.#filter === 'all') return 'No saved channels.';
    return listed ? 'No saved listings in this category for this time. Choose All to browse saved listings.'
      : 'No saved channels in this category. Choose All to browse saved channels.';
  }

  /**
   * Looks past the window for the next listing that matches the search: the inventory from the
   * window's end to the horizon tells each channel's first matching start.
   */
  async nextMatch(): Promise<void> {
    const search = this.#searchText;
    const listed = this.#host.listedChannels;
    if (listed === undefined || search === '' || this.#lookingAhead) return;
    const now = this.#host.now();
    const horizon = currentSlot(now) + HORIZON_MS;
    const from = this.#start + WINDOW_MS;
    if (from >= horizon) return;
    this.#lookingAhead = true;
    this.#showWindowControls();
    const generation = this.#generation;
    const signal = this.#pass.signal;
    try {
      const history = this.#historyScope();
      const inventory = await listed(from, horizon, signal, search, this.#filter === 'ppv', this.#sportsScope(), history);
      if (generation !== this.#generation) return;
      const known = await this.#host.linkedChannels?.() ?? this.#host.channels();
      if (generation !== this.#generation) return;
      const checked = checkInventory(inventory, this.#host.catalogRevision?.() ?? null, known);
      const passing = visibleChannels(known, this.#filter, search, checked.scope, this.#channelScope());
      const target = nextMatchStart(passing.map((c) => checked.firstStarts.get(channelIdentity(c))), this.#start, now);
      if (target === null) {
        this.#status.textContent = NO_LATER_MATCH(search);
        return;
      }
      this.#start = target;
      this.#lookingAhead = false;
      await this.#newPass();
    } catch {
      if (generation === this.#generation && !signal.aborted) this.#status.textContent = LOOK_AHEAD_FAILED;
    } finally {
      this.#lookingAhead = false;
      this.#showWindowControls();
    }
  }

  #showWindowControls(): void {
    const now = this.#host.now();
    for (const [move, control] of this.#moveButtons) {
      control.disabled = move !== 'now' && !windowAllowed(movedStart(this.#start, move, now), now);
    }
    this.#nextMatch.disabled = this.#searchText === '' || this.#lookingAhead ||
      this.#start + WINDOW_MS >= currentSlot(now) + HORIZON_MS;
    this.#date.textContent = new Date(this.#start).toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' });
    this.#controlsToggle.textContent = `Guide controls · ${this.#date.textContent}`;
  }

  #axisTime(ms: number): string {
    return this.#host.formatAxisTime?.(ms) ?? new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  }

  #drawAxis(): void {
    const format = (ms: number) => this.#axisTime(ms);
    const labels = [element('span', 'zv-timeline-axis-corner')];
    for (let slot = 0; slot < WINDOW_MS / SLOT_MS; slot += 1) {
      const at = this.#start + slot * SLOT_MS;
      const label = element('span', 'zv-timeline-slot', format(at));
      label.title = this.#host.formatTime(at);
      labels.push(label);
    }
    this.#axis.replaceChildren(...labels);
  }

  #followScroll(): void {
    if (!this.#foreground || this.#failed || this.#channels.length === 0 || this.#layout === 'agenda') return;
    this.#virtualTop = null;
    const next = this.#sliceNow();
    if (next.first !== this.#slice.first || next.end !== this.#slice.end) this.#track(this.#renderSlice());
  }

  #sliceNow(): RowSlice {
    return renderedSlice(this.#virtualTop ?? this.#viewport.scrollTop, this.#viewport.clientHeight, this.#rowHeight(), this.#channels.length);
  }

  /** Draws the rows of the slice in view (reusing the rows already drawn) and reads their pages. */
  async #renderSlice(): Promise<void> {
    const generation = this.#generation;
    this.#sliceWork.abort();
    const work = new AbortController();
    this.#sliceWork = work;
    const signal = AbortSignal.any([this.#pass.signal, work.signal]);
    const slice = this.#sliceNow();
    this.#slice = slice;
    for (const [index, row] of this.#rows) {
      if (index < slice.first || index >= slice.end) {
        row.node.remove();
        this.#rows.delete(index);
      }
    }
    this.#cellsPlaced = [...this.#rows.values()].reduce((sum, row) => sum + (row.cells?.length ?? 0), 0);
    const height = this.#rowHeight();
    const reads: Array<Promise<void>> = [];
    for (let index = slice.first; index < slice.end; index += 1) {
      let row = this.#rows.get(index);
      if (row === undefined) {
        row = this.#drawRow(index, this.#channels[index]!, height);
        this.#rows.set(index, row);
        this.#sizer.append(row.node);
      }
      if (row.cells === null) reads.push(this.#fill(row, signal));
    }
    const work2 = Promise.all(reads).then(() => {
      if (generation !== this.#generation || signal.aborted) return;
      this.#status.textContent = this.#host.formatTime(this.#start);
      this.#placeNowLine();
      this.#reportLogos();
      this.#restoreFocus();
    }).catch((error: unknown) => {
      if (generation !== this.#generation || signal.aborted) return;
      this.#fail(error);
    });
    this.#track(work2);
    await work2;
  }

  #fail(error: unknown): void {
    this.#failed = true;
    this.#pass.abort();
    for (const row of this.#rows.values()) row.node.remove();
    this.#rows.clear();
    this.#cache.clear();
    this.#nowLine.hidden = true;
    this.#status.textContent = REFRESH_FAILED;
    this.#error.hidden = false;
    this.#error.textContent = error instanceof Error ? error.message : String(error);
  }

  #placeNowLine(): void {
    const now = this.#host.now();
    const inside = now >= this.#start && now < this.#start + WINDOW_MS;
    this.#nowLine.hidden = !inside;
    if (inside) this.#nowLine.style.setProperty('--zv-now', String((now - this.#start) / WINDOW_MS));
  }

  /** A PPV channel: by the listed inventory's mask when it gives one, else by its flag and texts. */
  #channelPpv(channel: TimelineChannel): boolean {
    return isPpvChannel(channel, this.#listed?.checked.scope.masks?.get(channelIdentity(channel)));
  }

  #drawRow(index: number, channel: TimelineChannel, height: number): RenderedRow {
    const node = element('div', `zv-timeline-row zv-timeline-band-${index % 2 === 0 ? 'a' : 'b'}`);
    node.dataset['row'] = String(index);
    node.style.top = `${index * height}px`;
    node.style.height = `${height}px`;
    const card = button('zv-timeline-channel', '');
    card.classList.add(`zv-card-${cardCategory(channel.category)}`);
    const art = element('span', 'zv-card-monogram', monogram(channel.name));
    this.#showLogo(art, channel);
    const category = element('span', 'zv-card-category', channel.category || 'Live channel');
    if (this.#channelPpv(channel)) category.append(' ', ppvBadge());
    card.append(art, element('span', 'zv-card-name', channel.name), category);
    card.setAttribute('aria-label', channel.name);
    card.addEventListener('click', () => {
      if (this.#host.channelActivate) void this.#host.channelActivate(channel);
      else this.#status.textContent = `${channel.name}: choose a listing.`;
    });
    const track = element('div', 'zv-timeline-track');
    track.setAttribute('role', 'group');
    track.append(element('span', 'zv-timeline-note', 'Loading listings…'));
    track.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      this.#openEmptyDetail(channel);
    });
    node.append(card, track);
    return { channel, node, track, cells: null };
  }

  /** A verified logo in place of the monogram; one that fails to draw is reported and the letters return. */
  #showLogo(art: HTMLElement, channel: TimelineChannel): void {
    const logos = this.#host.logos;
    const url = logos?.get(channel) ?? null;
    if (logos === undefined || !usableLogo(url)) return;
    const image = element('img', 'zv-card-logo');
    image.alt = '';
    image.decoding = 'async';
    image.addEventListener('error', () => {
      logos.rejected(channel);
      image.remove();
      art.textContent = monogram(channel.name);
      delete art.dataset['artwork'];
    }, { once: true });
    image.src = url;
    art.dataset['artwork'] = 'logo';
    art.replaceChildren(image);
  }

  /** The cards in view (at most 32) go to the logo loader after every pass and scroll. */
  #reportLogos(): void {
    const logos = this.#host.logos;
    if (logos === undefined || !this.#foreground) return;
    const top = this.#viewport.scrollTop;
    const bottom = top + this.#viewport.clientHeight;
    const height = this.#rowHeight();
    const shown = [...this.#rows.entries()]
      .filter(([index]) => this.#viewport.clientHeight === 0 || (index * height < bottom && (index + 1) * height > top))
      .sort(([a], [b]) => a - b)
      .slice(0, 32)
      .map(([, row]) => ({ id: row.channel.id }));
    logos.visible(shown);
  }

  /** New logos arrived: the drawn cards take them without a new pass. */
  refreshArtwork(): void {
    for (const row of this.#rows.values()) {
      const art = row.node.querySelector<HTMLElement>('.zv-card-monogram');
      if (art !== null && art.dataset['artwork'] !== 'logo') this.#showLogo(art, row.channel);
    }
  }

  async #fill(row: RenderedRow, signal: AbortSignal): Promise<void> {
    const channel = row.channel;
    let page: ProgrammePage = { programs: [], more: false };
    if (isLinked(channel)) {
      const revision = this.#listed?.checked.databaseRevision ?? this.#partialRevision;
      const sports = this.#sportsScope();
      const key = JSON.stringify([channelKey(channel), this.#start, this.#filter === 'ppv', this.#historyRevision, sports ?? null,
        sports !== undefined ? this.#searchText : null, revision]);
      const cached = this.#cache.get(key);
      if (cached !== undefined) {
        page = cached;
      } else {
        const start = this.#start;
        const reply = await this.#limiter.run(() => {
          if (signal.aborted) throw signal.reason;
          // Outside listed mode the page also tells what runs at the window's start.
          return this.#host.query(this.#scopedQuery({
            guideSourceId: channel.guideSourceId, appChannelIds: [channel.id], windowStartMs: start, windowEndMs: start + WINDOW_MS,
            contextAtMs: start, search: '', pageSize: PAGE_SIZE, cursor: null,
          }), signal);
        });
        if (signal.aborted) return;
        page = checkChannelPage(reply, channel);
        if (revision !== null && reply['databaseRevision'] !== undefined && reply['databaseRevision'] !== revision) {
          throw new Error(SCOPE_MISMATCH);
        }
        this.#cache.set(key, page);
      }
    }
    if (signal.aborted) return;
    this.#drawTrack(row, page);
  }

  #drawTrack(row: RenderedRow, page: ProgrammePage): void {
    const width = row.track.clientWidth || FALLBACK_TRACK_PX;
    const now = this.#host.now();
    const cells = placeListings(page.programs, this.#start, width, now, (ms) => this.#host.formatTime(ms));
    this.#cellsPlaced += cells.length;
    if (this.#cellsPlaced > CELL_LIMIT) throw new Error(CELL_LIMIT_REACHED);
    row.cells = cells;
    const channelPpv = this.#channelPpv(row.channel);
    const nodes: HTMLElement[] = cells.map((cell) => this.#drawCell(row.channel, cell, channelPpv));
    const linked = isLinked(row.channel);
    let note = '';
    if (cells.length === 0 || page.more) {
      note = page.more ? 'More listings available' : linked ? 'No listings for this time' : 'Guide not linked';
      nodes.push(element('span', 'zv-timeline-note', note));
    }
    row.track.setAttribute('aria-label', note === '' ? row.channel.name : `${row.channel.name} · ${note}`);
    row.track.replaceChildren(...nodes);
  }

  // `channelPpv`: the row's channel is pay-per-view (judged once a row, not once a listing).
  #drawCell(channel: TimelineChannel, cell: Cell, channelPpv: boolean): HTMLElement {
    const node = button('zv-timeline-cell', cell.text, cell.label);
    if (cell.listings.some((l) => isPpvListing(l, channelPpv))) node.append(' ', ppvBadge());
    node.title = cell.tooltip;
    node.style.left = `${cell.left}%`;
    node.style.width = `${cell.width}%`;
    node.classList.toggle('zv-timeline-conflict', cell.conflict);
    node.classList.toggle('zv-timeline-current', cell.current);
    node.classList.toggle('zv-timeline-match', cell.listings.some((l) => this.#matchesSearch(l)));
    node.addEventListener('click', () => this.#openCell(channel, cell));
    return node;
  }

  // --- search -----------------------------------------------------------------------------------

  #matchesSearch(listing: Listing): boolean {
    return this.#searchText !== '' && matchesSearch(`${listing.title} ${listing.description ?? ''}`, this.#searchText);
  }

  #searchSoon(): void {
    clearTimeout(this.#searchTimer);
    this.#searchTimer = setTimeout(() => void this.#applySearch(), SEARCH_DELAY_MS);
  }

  #applySearch(): Promise<void> {
    clearTimeout(this.#searchTimer);
    const text = normalizeSearch(this.#search.value);
    if (text === this.#searchText) return Promise.resolve();
    this.#searchText = text;
    return this.#newPass();
  }

  // --- details ----------------------------------------------------------------------------------

  #setInert(on: boolean): void {
    this.#toolbar.inert = on;
    this.#viewport.inert = on;
    this.#agenda.root.inert = on;
  }

  #showDetail(children: HTMLElement[]): void {
    const back = button('zv-timeline-back', 'Back to timeline');
    back.addEventListener('click', () => this.closeDetails());
    this.#detail.replaceChildren(back, ...children);
    this.#detail.hidden = false;
    this.#setInert(true);
    back.focus();
  }

  #openCell(channel: TimelineChannel, cell: Cell): void {
    if (cell.listings.length === 1) {
      this.#openListing(channel, cell.listings[0]!);
      return;
    }
    const choices = cell.listings.map((listing) => {
      const categories = listing.categories.map((c) => c.text);
      const text = `${listing.title} · ${this.#host.formatTime(listing.startMs)}${categories.length ? ` · ${categories.join(' · ')}` : ''}`;
      const choice = button('zv-timeline-choice', text);
      choice.addEventListener('click', () => this.#openListing(channel, listing));
      return choice;
    });
    this.#showDetail([element('h3', 'zv-timeline-detail-title', 'Choose a listing'), ...choices]);
  }

  #stopDetailWork(): void {
    this.#detailWork.abort();
    this.#detailWork = new AbortController();
    clearInterval(this.#ticker);
    this.#ticker = undefined;
  }

  #openListing(channel: TimelineChannel, listing: Listing): void {
    this.#stopDetailWork();
    const signal = this.#detailWork.signal;
    const format = (ms: number) => this.#host.formatTime(ms);
    const stop = listing.stopMs === null ? 'End unknown' : format(listing.stopMs);
    const countdown = element('p', 'zv-timeline-detail-countdown', 'Checking schedule…');
    countdown.setAttribute('role', 'status');
    const coverage = element('p', 'zv-timeline-detail-coverage', COVERAGE_NOT_ASSESSED);
    const title = element('h3', 'zv-timeline-detail-title', listing.title);
    if (isPpvListing(listing, this.#channelPpv(channel))) title.append(' ', ppvBadge());
    const parts: HTMLElement[] = [
      title,
      element('p', 'zv-timeline-detail-channel', channel.name),
      element('p', 'zv-timeline-detail-time', `${format(listing.startMs)} · ${stop}`),
      countdown,
      element('p', 'zv-timeline-detail-description', listing.description ?? 'Description unavailable'),
    ];
    if (listing.categories.length) parts.push(element('p', 'zv-timeline-detail-categories', listing.categories.map((c) => c.text).join(' · ')));
    parts.push(coverage);
    if (this.#host.replayDate) parts.push(this.#replayLine(listing, signal));
    parts.push(...this.#sevenDays(channel, signal));
    const watch = button('zv-timeline-watch-current', 'Watch current channel');
    watch.hidden = true;
    watch.addEventListener('click', () => void this.#watchCurrent(channel, listing, countdown, watch));
    if (this.#host.channelActivate) parts.push(watch);
    if (this.#host.mapChannel) parts.push(...this.#channelActions(channel).filter((a) => a.classList.contains('zv-timeline-map')));
    this.#showDetail(parts);
    this.#windowCoverage(channel, coverage, signal);
    void this.#confirm(channel, listing, signal).then((confirmed) => {
      if (signal.aborted) return;
      const running = runningAt(listing, this.#host.now());
      if (confirmed === null) countdown.textContent = `${CHECK_FAILED}${running ? CHECK_FAILED_RUNNING : ''}`;
      else if (!confirmed) countdown.textContent = `${NOT_CONFIRMED}${running ? NOT_CONFIRMED_RUNNING : ''}`;
      else this.#tick(listing, countdown, watch);
    });
  }

  /** The listing's replay line, shown once the host answers one for the detail still open. */
  #replayLine(listing: Listing, signal: AbortSignal): HTMLElement {
    const line = element('p', 'zv-timeline-detail-replay', '');
    line.hidden = true;
    void this.#host.replayDate?.(listing, signal).then((text) => {
      if (signal.aborted || text === undefined) return;
      line.textContent = text;
      line.hidden = false;
    }, () => undefined); // without a date the detail simply has no replay line
    return line;
  }

  /** Whether the summary now vouches for the listing; null when it could not be asked. */
  async #confirm(channel: TimelineChannel, listing: Listing, signal: AbortSignal): Promise<boolean | null> {
    if (!this.#host.summary || !isLinked(channel)) return null;
    try {
      const now = this.#host.now();
      const summary = await this.#host.summary(channel, now, signal);
      return summaryConfirms(summary, { catalogRevision: this.#host.catalogRevision?.() ?? null, channel, listing, nowMs: now });
    } catch {
      return null;
    }
  }

  /** The confirmed countdown, every second; watching is offered while the listing runs. */
  #tick(listing: Listing, countdown: HTMLElement, watch: HTMLButtonElement): void {
    const draw = () => {
      const now = this.#host.now();
      countdown.textContent = countdownText(listing, now);
      const running = runningAt(listing, now);
      watch.hidden = watch.hidden && !running;
      watch.disabled = !running;
    };
    draw();
    this.#ticker = setInterval(draw, TICK_MS);
  }

  async #watchCurrent(channel: TimelineChannel, listing: Listing, countdown: HTMLElement, watch: HTMLButtonElement): Promise<void> {
    const signal = this.#detailWork.signal;
    if (watch.getAttribute('aria-busy') === 'true') return;
    watch.setAttribute('aria-busy', 'true');
    const confirmed = await this.#confirm(channel, listing, signal);
    if (signal.aborted) return;
    if (confirmed !== true || !runningAt(listing, this.#host.now())) {
      watch.removeAttribute('aria-busy');
      clearInterval(this.#ticker);
      countdown.textContent = confirmed === null ? `${CHECK_FAILED}${CHECK_FAILED_RUNNING}` : `${NOT_CONFIRMED}${NOT_CONFIRMED_RUNNING}`;
      return;
    }
    try {
      await this.#host.channelActivate?.(channel);
    } catch {
      countdown.textContent = WATCH_FAILED;
    } finally {
      watch.removeAttribute('aria-busy');
    }
  }

  #coverageQuery(channel: TimelineChannel, startMs: number, endMs: number): CoverageQuery | null {
    if (!isLinked(channel) || channel.guideRevision === undefined) return null;
    return {
      schemaVersion: 1, sourceId: channel.guideSourceId, xmltvChannelId: channel.xmltvChannelId, startMs, endMs,
      expectedSourceRevision: channel.guideRevision, expectedPublishedRevision: channel.guideRevision,
    };
  }

  /** The window's coverage replaces the line that says it was not assessed. */
  #windowCoverage(channel: TimelineChannel, line: HTMLElement, signal: AbortSignal): void {
    const query = this.#coverageQuery(channel, this.#start, this.#start + WINDOW_MS);
    if (query === null || !this.#host.channelCoverage) return;
    void this.#host.channelCoverage(query, signal).then((found) => {
      if (!signal.aborted) line.textContent = coverageText(found, (ms) => this.#host.formatTime(ms));
    }, () => undefined);
  }

  /** The check of the saved schedule for the next seven days, run on request. */
  #sevenDays(channel: TimelineChannel, signal: AbortSignal): HTMLElement[] {
    if (!this.#host.channelCoverage || this.#coverageQuery(channel, 0, 1) === null) return [];
    const box = element('details', 'zv-timeline-seven-days');
    box.append(element('summary', '', 'Next seven days'), element('p', 'zv-timeline-seven-days-note', CHECK_SEVEN_DAYS));
    const check = button('zv-timeline-seven-days-check', 'Check next seven days');
    const result = element('p', 'zv-timeline-seven-days-result');
    result.setAttribute('role', 'status');
    // A running check is marked busy rather than disabled, so the focus stays on the button.
    check.addEventListener('click', () => {
      if (check.getAttribute('aria-busy') === 'true') return;
      const now = this.#host.now();
      const query = this.#coverageQuery(channel, now, now + HORIZON_MS)!;
      result.textContent = 'Checking saved schedule…';
      check.setAttribute('aria-busy', 'true');
      void this.#host.channelCoverage!(query, signal).then(
        (found) => void (signal.aborted || (result.textContent = coverageText(found, (ms) => this.#host.formatTime(ms), 'the next seven days'))),
        () => void (signal.aborted || (result.textContent = SEVEN_DAYS_FAILED)),
      ).finally(() => check.removeAttribute('aria-busy'));
    });
    box.append(check, result);
    return [box];
  }

  #openEmptyDetail(channel: TimelineChannel): void {
    this.#stopDetailWork();
    const signal = this.#detailWork.signal;
    const format = (ms: number) => this.#host.formatTime(ms);
    const note = isLinked(channel) ? 'No listings in this window. Checking saved schedule…' : 'No program guide connected. You can still watch this channel.';
    const noteLine = element('p', 'zv-timeline-detail-note', note);
    const coverage = element('p', 'zv-timeline-detail-coverage', 'Schedule coverage not assessed. Schedule information does not confirm stream availability.');
    const title = element('h3', 'zv-timeline-detail-title', channel.name);
    if (this.#channelPpv(channel)) title.append(' ', ppvBadge());
    this.#showDetail([
      title,
      element('p', 'zv-timeline-detail-time', `${format(this.#start)} – ${format(this.#start + WINDOW_MS)}`),
      noteLine,
      coverage,
      ...this.#sevenDays(channel, signal),
      ...this.#channelActions(channel),
    ]);
    this.#windowCoverage(channel, coverage, signal);
    if (!this.#host.summary) return;
    void this.#host.summary(channel, this.#host.now(), signal).then((summary) => {
      if (signal.aborted) return;
      const verdict = emptyDetailVerdict(summary, channel);
      noteLine.textContent = verdict.message;
      if (!verdict.watchable) for (const watch of this.#detail.querySelectorAll<HTMLButtonElement>('.zv-timeline-watch')) watch.disabled = true;
    }).catch((error: unknown) => {
      if (signal.aborted) return;
      noteLine.textContent = error instanceof Error && error.message === MAPPING_CHANGED ? MAPPING_CHANGED
        : 'Schedule details could not be checked. Saved listings are retained; refresh Guide or review the mapping.';
    });
  }

  #channelActions(channel: TimelineChannel): HTMLElement[] {
    const actions: HTMLElement[] = [];
    if (this.#host.channelActivate) {
      const watch = button('zv-timeline-watch', 'Watch channel');
      watch.addEventListener('click', () => void this.#host.channelActivate?.(channel));
      actions.push(watch);
    }
    if (this.#host.mapChannel) {
      const map = button('zv-timeline-map', 'Map guide');
      map.addEventListener('click', () => this.#host.mapChannel?.(channel));
      actions.push(map);
    }
    return actions;
  }

  // --- keyboard ---------------------------------------------------------------------------------

  #toolbarControls(): HTMLElement[] {
    return [...this.#toolbar.querySelectorAll<HTMLElement>('button, input')].filter((c) => !c.hidden && !(c as HTMLButtonElement).disabled);
  }

  #rowControls(row: RenderedRow): HTMLElement[] {
    return [row.node.querySelector<HTMLElement>('.zv-timeline-channel')!, ...row.track.querySelectorAll<HTMLElement>('.zv-timeline-cell')];
  }

  #placeOf(target: EventTarget | null): FocusPlace | null {
    if (!(target instanceof HTMLElement)) return null;
    const toolbarIndex = this.#toolbarControls().indexOf(target);
    if (toolbarIndex >= 0) return { area: 'toolbar', index: toolbarIndex };
    const rowNode = target.closest<HTMLElement>('.zv-timeline-row');
    if (rowNode === null) return null;
    const row = Number(rowNode.dataset['row']);
    const rendered = this.#rows.get(row);
    if (rendered === undefined) return null;
    const column = this.#rowControls(rendered).indexOf(target);
    return column >= 0 ? { area: 'row', row, column } : null;
  }

  #onFocus(target: EventTarget | null): void {
    const place = this.#placeOf(target);
    if (place?.area === 'row') {
      const chosen = this.#rows.get(place.row)?.channel;
      if (chosen !== undefined && chosen !== this.#rows.get(this.#remembered?.area === 'row' ? this.#remembered.row : -1)?.channel) {
        this.#host.channelChosen?.(chosen);
      }
      this.#remembered = place;
    }
    if (target instanceof HTMLElement && target.classList.contains('zv-timeline-cell')) {
      this.#focusedListing.textContent = target.title.split('\n')[0] ?? '';
    }
  }

  #onKey(event: KeyboardEvent): void {
    if (event.key === 'Escape' && this.closeDetails()) {
      event.preventDefault();
      event.stopPropagation();
      return;
    }
    if (!this.#detail.hidden) return;
    const place = this.#placeOf(event.target);
    if (place === null) return;
    if ((event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) && place.area === 'row') {
      event.preventDefault();
      this.#openEmptyDetail(this.#rows.get(place.row)!.channel);
      return;
    }
    // Inside the search box the side arrows move the caret.
    if (event.target === this.#search && (event.key === 'ArrowLeft' || event.key === 'ArrowRight')) return;
    const next = moveFocus(place, event.key, {
      rows: this.#channels.length,
      toolbar: this.#toolbarControls().length,
      columns: (row) => {
        const rendered = this.#rows.get(row);
        return rendered ? this.#rowControls(rendered).length : 1;
      },
    });
    if (next === null) return;
    event.preventDefault();
    this.focusPlace(next);
  }

  /** Moves the focus to a toolbar control or a row's column, drawing the row first when it is not drawn. */
  focusPlace(place: FocusPlace): void {
    if (place.area === 'toolbar') {
      this.#toolbarControls()[place.index]?.focus();
      return;
    }
    this.#remembered = place;
    if (this.#rows.has(place.row)) {
      this.#focusRemembered();
      return;
    }
    const height = this.#rowHeight();
    const top = place.row * height;
    const wanted = top < this.#viewport.scrollTop ? top : Math.max(0, top + height - this.#viewport.clientHeight);
    this.#viewport.scrollTop = wanted;
    // A viewport without layout does not scroll: the slice then follows the wanted position.
    this.#virtualTop = this.#viewport.scrollTop === wanted ? null : wanted;
    this.#track(this.#renderSlice().then(() => this.#focusRemembered()));
  }

  #focusRemembered(): void {
    const place = this.#remembered;
    if (place?.area !== 'row') return;
    const row = this.#rows.get(place.row);
    if (row === undefined) return;
    const controls = this.#rowControls(row);
    controls[Math.min(place.column, controls.length - 1)]?.focus();
  }

  #restoreFocus(): void {
    if (this.root.contains(document.activeElement) && document.activeElement !== document.body &&
      !(document.activeElement as HTMLElement).closest('.zv-timeline-detail')) return;
    if (this.#remembered !== null && this.#detail.hidden && this.root.isConnected &&
      (document.activeElement === document.body || document.activeElement === null)) {
      this.#focusRemembered();
    }
  }

  /** The first channel control in view, for the page to focus when it opens. */
  firstChannelControl(): HTMLElement | null {
    if (this.#layout === 'agenda') return this.#agenda.root.querySelector<HTMLElement>('.zv-agenda-channel');
    const first = this.#rows.get(this.#slice.first);
    return first ? first.node.querySelector<HTMLElement>('.zv-timeline-channel') : null;
  }
}
