// The free-channel list: a virtualised view over the channel window. Only the rows in view,
// plus 3 above and 7 below, exist in the document; drawing runs at most once per frame.

import type { BrowseState } from './browse_state';
import type { RowGuide } from '../records/area_context';
import type { ChannelRow, Filter } from './catalog_query';
import type { Anchor, ChannelWindow, WindowInput } from './channel_window';
import type { GeographyFilter, Sort } from './catalog_query';
import { builtInRegistry, type GeographyRegistry } from './geography_registry';
import { guideDetails, keepUnchangedRows, RowDisplayCache, rowsOnScreen, showLogo, type RowLogos } from './channel_rows';
import {
  checkGuideRows, checkNowPlaying, ProgrammeMembership, type KnownProgramme, type ListGuideRow, type NowPlayingEntry,
} from './guide_rows';
import { rowTime } from './row_time';
import type { SportsFilters } from './sports_filters';
import { sportsScope, type Facet } from './sports_vocabulary';
import { channelCountText } from '../records/channel_count';
import type { GuideLines } from '../records/area_context';

const ROWS_ABOVE = 3;
const ROWS_BELOW = 7;
const CATEGORY_ART = ['news', 'sports', 'movies', 'kids', 'nature', 'food', 'history'];

export interface ChannelListElements {
  list: HTMLElement;
  spacer: HTMLElement;
  rows: HTMLElement;
  count: HTMLElement;
  empty: HTMLElement;
}

export interface ChannelListOptions {
  onSelect(id: string, row: ChannelRow): void;
  /** The wall clock of the rows' programme times; Date.now when not given. */
  now?(): number;
  /** Why the free library has no channel at all, or null while it has some. */
  libraryEmpty?(): EmptyReason | null;
  /** The base row height, fixed or asked for on every width change; otherwise it follows the window size. */
  baseRowHeight?: number | (() => number);
  /** With these the row carries its manage and favourite buttons. */
  onFavorite?(id: string): void;
  onManage?(id: string): void;
  /** The favourite state to draw (a pending toggle's wanted state first). */
  favoriteShown?(id: string, row: ChannelRow): boolean;
  pendingFavorite?(id: string): boolean | undefined;
  /** Logos for the rows in view; rows keep their monogram without it. */
  logos?: RowLogos;
  /** What is on now and next beside the rows in view; told which rows are on screen. */
  guideLines?(): GuideLines | undefined;
  /** The free scope's watch history, newest first, for the "watched" filter. */
  historyIds?(): string[];
  /** Whether the history has loaded, is still loading, or failed to load or save. */
  historyStatus?(): HistoryStatus;
  /** With this, rows under the "watched" filter carry a button that takes them out of History. */
  onHistoryRemove?(id: string): void;
  /** What the saved channel checks found about a channel. */
  marks?(id: string): ChannelMarks;
  /** The sport and league selectors: shown under the sports filter, told the scope of every query. */
  sportsControls?: SportsFilters;
  /**
   * Given only where the core answers the pages: whether it may be read now. Without it, or
   * while it answers false, the pages come from the channels in memory.
   */
  indexedReady?(): boolean;
  /** The sentence a failed read shows instead of the list's own, given the failure's message; null keeps the list's. */
  failureText?(message: string | null): string | null;
}

/** Where the list's pages come from: the core's catalog query, or the channels in memory. */
export type ListMode = 'indexed' | 'local';

/**
 * The core's query only while a core is there and ready, and while the places are named as the
 * core names them: it labels, searches and orders by the built-in names, so a registry that
 * names a place otherwise is answered from memory, where the list's own names apply.
 */
export function chooseListMode(indexedReady: (() => boolean) | undefined, registry: GeographyRegistry | undefined): ListMode {
  if (indexedReady === undefined || indexedReady() === false) return 'local';
  return registry === undefined || builtInRegistry(registry) ? 'indexed' : 'local';
}

export interface ChannelMarks {
  notResponding: boolean;
  slow: boolean;
}

/** The badges before a row's subtitle, in drawing order, with their classes. */
export function rowBadges(ppv: boolean, marks: ChannelMarks): Array<readonly [string, string]> {
  const badges: Array<readonly [string, string]> = [];
  if (ppv) badges.push(['ppv-badge', 'PPV']);
  if (marks.slow && !marks.notResponding) badges.push(['channel-slow-mark', 'Slow']);
  if (marks.notResponding) badges.push(['channel-dead-mark', 'Not responding']);
  return badges;
}

/** Search text as the list compares it: NFKC, lower case, trimmed. */
export function normaliseQuery(text: string): string {
  return text.normalize('NFKC').toLowerCase().trim();
}

export const TELEVISION_ROW_HEIGHT = 52;

/** The base row height on a television, else for a window of this size. */
export function baseRowHeightFor(width: number, height: number, television = false): number {
  if (television) return TELEVISION_ROW_HEIGHT;
  if (width >= 1100 && height >= 600) return 72;
  if (width >= 700 && width <= 1100 && height <= 600) return 60;
  return 72;
}

/** A base row height: a whole number of pixels from 48 to 512. */
export function validRowHeight(value: unknown): number {
  if (!Number.isSafeInteger(value) || (value as number) < 48 || (value as number) > 512) throw new Error('Channel row height is invalid.');
  return value as number;
}

/**
 * The row height once the drawn rows are measured: the base, or more when the tallest text
 * block with the row's padding and 6 pixels of air does not fit.
 */
export function grownRowHeight(current: number, rows: ReadonlyArray<{ text: number; padding: number }>): number {
  let height = current;
  for (const row of rows) height = Math.max(height, Math.ceil(row.text + row.padding + 6));
  return height;
}

/** The first letters of the first two words of a name, upper-cased; "TV" when none. */
export function monogram(name: string): string {
  const letters = name.split(/\s+/).filter(Boolean).slice(0, 2).map((word) => [...word][0] ?? '').join('').toUpperCase();
  return letters === '' ? 'TV' : [...letters].slice(0, 2).join('');
}

export function artworkCategory(category: string): string {
  const lower = category.toLowerCase();
  return CATEGORY_ART.find((word) => lower.includes(word)) ?? 'other';
}

export type HistoryStatus = 'loading' | 'ready' | 'failed';

export const HISTORY_FAILED = 'History could not be loaded or saved. Try again after reopening the app.';
const HISTORY_LOADING = 'Loading History…';

/** The "watched" view waits for the history before it can count or explain anything. */
const historyLoading = (state: { filter?: Filter; history?: HistoryStatus }): boolean =>
  state.filter === 'watched' && state.history === 'loading';

export function countText(state: {
  failed: boolean; closed: boolean; known: boolean; total: number; filter?: Filter; history?: HistoryStatus;
}): string {
  if (state.failed || state.closed) return 'Channels unavailable';
  if (historyLoading(state)) return HISTORY_LOADING;
  if (!state.known) return 'Loading channels…';
  return channelCountText(state.total);
}

export type EmptyReason = 'no-sources' | 'empty-sources' | 'removed-channels';

const LIBRARY_EMPTY: Readonly<Record<EmptyReason, string>> = {
  'no-sources': 'Select the search icon to find channels.',
  'empty-sources': 'Your saved sources contain no channels. Update or replace a source in Settings.',
  'removed-channels': 'All saved channels are removed. Restore removed channels in Settings.',
};

export function emptyText(state: {
  loading: boolean; failed: boolean; filter: Filter; query: string; libraryEmpty?: EmptyReason | null; history?: HistoryStatus;
}): string {
  if (state.filter === 'watched' && state.history === 'failed') return HISTORY_FAILED;
  if (historyLoading(state)) return HISTORY_LOADING;
  if (state.loading) return 'Loading channels…';
  if (state.failed) return 'Channels could not be loaded. Try another filter or refresh.';
  if (state.filter === 'watched') return 'No watched channels here. Play a channel, or change the search or location filter.';
  if (state.libraryEmpty) return LIBRARY_EMPTY[state.libraryEmpty];
  if (state.query !== '') return 'No matching channels or saved guide listings. Programme matches need a connected guide.';
  return 'No channels here. Try another filter or search.';
}

interface DisplayAnchor {
  anchor: Anchor;
  scope: string;
  /** The row's distance from the top of the view, and the scroll position, when taken. */
  offset: number;
  scrollTop: number;
  /** The action button that had focus ('' for the row's own button), or null when focus was elsewhere. */
  focus: string | null;
  intent: number;
}

export class ChannelList {
  private identity = '';
  private input: WindowInput = { query: '', filter: 'all', sort: 'source', hideAdult: true };
  private favoritesOnly = false;
  private sportsFacet: Facet = {};
  private registry: GeographyRegistry | undefined;
  private mode_: ListMode = 'local';
  private readonly display = new RowDisplayCache();
  private selected: string | null = null;
  private rowHeight: number;
  // The width the height was fitted at: another width starts again from the base height.
  private fittedWidth = -1;
  private frame = 0;
  private focusIntent = 0;
  private actionFocus: { action: string; id: string } | null = null;
  // The row kept in place across a re-read of the same browse scope, with where it stood.
  private displayAnchor: DisplayAnchor | null = null;
  // The favourite state each row in view was drawn with: one that differs from the row's data
  // was just toggled, and the row will move.
  private drawnFavorites = new Map<string, boolean>();
  private readonly favoriteMoved = (id: string): boolean => {
    const drawn = this.drawnFavorites.get(id);
    const index = this.window_.indexOf(id);
    return drawn !== undefined && index >= 0 && this.window_.row(index)?.favorite !== drawn;
  };
  private disposed = false;
  private readonly detach: Array<() => void> = [];
  // The programmes the guide rows and the now-playing entries make known, for matches in memory.
  private readonly membership = new ProgrammeMembership();
  private guideForeground = true;
  private membershipRefreshes = 0;

  constructor(
    private readonly window_: ChannelWindow,
    private readonly elements: ChannelListElements,
    private readonly options: ChannelListOptions,
  ) {
    this.rowHeight = this.baseHeight();
    const onScroll = (): void => this.schedule();
    const onKey = (event: KeyboardEvent): void => this.key(event);
    const onClick = (event: MouseEvent): void => this.click(event);
    elements.list.addEventListener('scroll', onScroll, { passive: true });
    elements.list.addEventListener('keydown', onKey);
    elements.list.addEventListener('click', onClick);
    this.detach.push(
      () => elements.list.removeEventListener('scroll', onScroll),
      () => elements.list.removeEventListener('keydown', onKey),
      () => elements.list.removeEventListener('click', onClick),
    );
    this.publishHeight();
  }

  private baseHeight(): number {
    const base = this.options.baseRowHeight;
    return validRowHeight(typeof base === 'function' ? base()
      : base ?? baseRowHeightFor(globalThis.innerWidth ?? 1280, globalThis.innerHeight ?? 800));
  }

  private publishHeight(): void {
    this.elements.list.style.setProperty('--channel-row-height', `${this.rowHeight}px`);
  }

  /** Grows the rows to the tallest drawn text; true when the height changed and the rows need drawing again. */
  private fitHeight(): boolean {
    const measured = [...this.elements.rows.querySelectorAll<HTMLElement>('button.channel')].map((button) => {
      const style = getComputedStyle(button);
      const text = button.querySelector<HTMLElement>('.channel-copy')?.getBoundingClientRect().height ?? 0;
      return { text, padding: (parseFloat(style.paddingTop) || 0) + (parseFloat(style.paddingBottom) || 0) };
    });
    const height = grownRowHeight(this.rowHeight, measured);
    if (height === this.rowHeight) return false;
    this.rowHeight = height;
    this.publishHeight();
    return true;
  }

  /** The window calls this after every read. */
  changed(): void {
    this.schedule();
  }

  search(text: string): void {
    const query = normaliseQuery(text);
    if (query === this.input.query) return;
    this.apply({ ...this.input, query });
  }

  /** A filter chip: favourites toggles the favourites-only flag and keeps the filter. */
  setFilter(filter: Filter | 'favorites-toggle'): void {
    if (filter === 'favorites-toggle') {
      this.favoritesOnly = !this.favoritesOnly;
      const base = this.input.filter === 'favorites' ? 'all' : this.input.filter;
      this.apply({ ...this.input, filter: base });
      return;
    }
    // A sport or league is chosen under the sports filter only; leaving it must not keep a
    // narrowing whose selectors are gone.
    if (filter !== 'sports' && (this.sportsFacet.sport || this.sportsFacet.league)) {
      this.sportsFacet = {};
      this.options.sportsControls?.setFacet({});
    }
    this.options.sportsControls?.setActive(filter === 'sports');
    this.apply({ ...this.input, filter });
  }

  /** The sport and league chosen in the sports filter. */
  setSportsFacet(facet: Facet): void {
    const next = { ...(facet.sport ? { sport: facet.sport } : {}), ...(facet.league ? { league: facet.league } : {}) };
    if (JSON.stringify(next) === JSON.stringify(this.sportsFacet)) return;
    this.sportsFacet = next;
    this.options.sportsControls?.setFacet(next);
    this.apply(this.input);
  }

  /** The location and sort panel's choice, with the registry that names its places. */
  setGeography(geography: GeographyFilter, sort: Sort, registry?: GeographyRegistry): void {
    this.registry = registry;
    const { geography: _old, ...rest } = this.input;
    void _old;
    this.apply({ ...rest, ...(Object.keys(geography).length > 0 ? { geography } : {}), sort });
  }

  setHideAdult(hideAdult: boolean): void {
    if (this.input.hideAdult === hideAdult) return;
    this.apply({ ...this.input, hideAdult });
  }

  /** A sport or league is chosen, or the search is football alone. */
  private get sportsMode(): boolean {
    return Boolean(this.sportsFacet.sport || this.sportsFacet.league) || this.input.query.trim().toLowerCase() === 'football';
  }

  /** Whether adult channels are hidden (the viewing setting as the list applies it). */
  get hideAdult(): boolean {
    return this.input.hideAdult !== false;
  }

  get browseState(): { filter: Filter; favoritesOnly: boolean; query: string; sportsFacet: Facet } {
    return { filter: this.input.filter, favoritesOnly: this.favoritesOnly, query: this.input.query, sportsFacet: { ...this.sportsFacet } };
  }

  /** The location filter applied now ({} for none). */
  get geography(): GeographyFilter {
    return { ...(this.input.geography ?? {}) };
  }

  /**
   * Takes a saved browse state back at once: filter, favourites only, search text, sport and
   * league (under the sports filter only), location and the sort that applies.
   */
  restoreBrowseState(state: BrowseState): void {
    this.favoritesOnly = state.favoritesOnly === true;
    this.sportsFacet = state.filter === 'sports' ? { ...state.sportsFacet } : {};
    this.options.sportsControls?.setFacet(this.sportsFacet);
    this.options.sportsControls?.setActive(state.filter === 'sports');
    const { geography: _old, ...rest } = this.input;
    void _old;
    this.apply({
      ...rest,
      filter: state.filter,
      query: normaliseQuery(state.query),
      sort: this.favoritesOnly ? (state.favoritesSort ?? 'source') : state.sort,
      ...(Object.keys(state.geography).length > 0 ? { geography: { ...state.geography } } : {}),
    });
  }

  /** Starts (or restarts) the list with the current query. */
  start(): void {
    this.apply(this.input, true);
  }

  private apply(input: WindowInput, force = false): void {
    if (this.disposed) return;
    const { favoritesOnly: _ignored, historyIds: _history, sports: _sports, ...rest } = input;
    void _ignored;
    void _history;
    void _sports;
    const sports = sportsScope(rest.query, this.sportsFacet, Date.now());
    this.options.sportsControls?.presentScope(sports);
    const next: WindowInput = { ...rest, ...(this.favoritesOnly ? { favoritesOnly: true } : {}), ...(sports ? { sports } : {}) };
    if (next.filter === 'watched') next.historyIds = this.options.historyIds?.() ?? [];
    const mode = chooseListMode(this.options.indexedReady, this.registry);
    // Rows of the other mode are other rows: a switch starts from the top, like a new filter.
    const changedScope = force || mode !== this.mode_ || JSON.stringify(next) !== JSON.stringify(this.input);
    this.input = next;
    this.mode_ = mode;
    if (changedScope) {
      this.focusIntent += 1;
      this.actionFocus = null;
      this.displayAnchor = null;
      this.elements.list.scrollTop = 0;
    }
    this.window_.reset(next, this.windowIdentity(), !changedScope, this.favoriteMoved);
    this.schedule();
  }

  /** Where the pages come from since the last query was applied. */
  get mode(): ListMode {
    return this.mode_;
  }

  // A mode switch opens a new window generation even when the query is the same.
  // The core matches programmes itself and is asked again only when the saved guides changed;
  // the channels in memory are matched again whenever the known programmes change.
  private windowIdentity(): string {
    return JSON.stringify([this.mode_, this.identity, this.membershipRefreshes, this.mode_ === 'local' ? this.membership.epoch : 0]);
  }

  // The browse scope a display anchor belongs to.
  private scope(): string {
    return JSON.stringify([this.mode_, this.input]);
  }

  /**
   * The guide rows of the rows in view (each with its summary). Throws "Guide viewport limit
   * exceeded." or "Guide row identity did not match." and keeps the previous rows.
   */
  setGuideRows(rows: readonly ListGuideRow[]): void {
    const checked = checkGuideRows(rows);
    if (this.disposed) return;
    this.programmesChanged(this.membership.guideRows(checked));
  }

  /** What plays now on the account rows in view. Throws "Guide viewport limit exceeded." or "Now playing row is invalid.". */
  setNowPlaying(rows: ReadonlyArray<Omit<NowPlayingEntry, 'stopMs'> & { stopMs: number | null }>): void {
    const checked = checkNowPlaying(rows);
    if (this.disposed) return;
    this.programmesChanged(this.membership.nowPlaying(checked));
  }

  /** In the background the list reports no visible rows and no visible logos. */
  setGuideForeground(foreground: boolean): void {
    if (this.disposed || foreground === this.guideForeground) return;
    this.guideForeground = foreground;
    if (!foreground) this.reportNothingVisible();
    else this.schedule();
  }

  /** Reads the result again, so that the programmes known now decide which channels match. */
  refreshProgrammeMembership(): void {
    if (this.disposed) return;
    this.membershipRefreshes += 1;
    this.apply(this.input);
  }

  /** The programmes known of one channel, for the channels in memory. */
  programmes(sourceId: string, channelId: string): KnownProgramme[] {
    return this.membership.programmes(sourceId, channelId);
  }

  /** Changes whenever the known programmes do. */
  get programmeEpoch(): number {
    return this.membership.epoch;
  }

  // New programmes change which channels match only in memory and only for a sports scope.
  private programmesChanged(changed: boolean): void {
    if (!changed) return;
    if (this.mode_ === 'local' && this.input.sports !== undefined) this.apply(this.input);
    else this.schedule();
  }

  private reportNothingVisible(): void {
    this.options.logos?.visible([]);
    this.options.guideLines?.()?.visible([]);
  }

  /** The watch history changed: the "watched" view reads it again. */
  historyChanged(): void {
    if (this.input.filter === 'watched') this.apply(this.input);
  }

  /** Re-reads in place when the saved catalog's identity (its revision) changed. */
  /** Reads the list again for `identity`; with `keepPlace` false (another library) from the top. */
  reload(identity: string, keepPlace = true): void {
    const switched = chooseListMode(this.options.indexedReady, this.registry) !== this.mode_;
    // A read refused while browsing was suspended is retried under the same identity.
    if (identity === this.identity && !this.window_.waiting && !switched) return;
    this.identity = identity;
    if (switched) {
      this.apply(this.input);
      return;
    }
    if (!keepPlace) {
      this.apply(this.input, true);
      return;
    }
    this.window_.reset(this.input, this.windowIdentity(), true, this.favoriteMoved);
    this.schedule();
  }

  /**
   * The window asks which row to keep in place: the pending one, else the focused row when in
   * view, else the first row in view; `reject` names rows that make poor anchors.
   */
  captureAnchor(reject: (id: string) => boolean = () => false): Anchor | null {
    const scope = this.scope();
    const pending = this.displayAnchor;
    if (pending && pending.scope === scope) {
      if (reject(pending.anchor.id) && pending.anchor.alternatives.length > 0) {
        const [id, ...alternatives] = pending.anchor.alternatives;
        pending.anchor = { id: id!, index: pending.anchor.index, alternatives };
      }
      return pending.anchor;
    }
    const { list, rows } = this.elements;
    const height = this.rowHeight;
    const firstVisible = Math.floor(list.scrollTop / height);
    const lastVisible = firstVisible + Math.max(1, Math.ceil((list.clientHeight || height) / height)) - 1;
    const active = document.activeElement instanceof HTMLElement && rows.contains(document.activeElement) ? document.activeElement : undefined;
    const focusedIndex = Number(active?.closest<HTMLElement>('[data-index]')?.dataset['index'] ?? NaN);
    const start = focusedIndex >= firstVisible && focusedIndex <= lastVisible ? focusedIndex : firstVisible;
    const usable = (index: number): string | undefined => {
      const id = this.window_.row(index)?.id;
      return id !== undefined && !reject(id) ? id : undefined;
    };
    const index = [start, start + 1, start - 1].find((candidate) => usable(candidate) !== undefined);
    if (index === undefined) return null;
    const alternatives = [usable(index + 1), usable(index - 1)].filter((id): id is string => id !== undefined);
    const anchor: Anchor = { id: usable(index)!, index, alternatives };
    this.displayAnchor = {
      anchor, scope, offset: index * height - list.scrollTop, scrollTop: list.scrollTop,
      focus: index === focusedIndex && active ? (active.dataset['channelAction'] ?? '') : null,
      intent: this.focusIntent,
    };
    return anchor;
  }

  /** The anchor's row is at `index` now: keep it at the same height on screen and give focus back. */
  restoreAnchor(anchor: Anchor, index: number, id: string | null): void {
    const held = this.displayAnchor;
    if (this.disposed || !held || held.anchor !== anchor) return;
    this.displayAnchor = null;
    if (held.scope !== this.scope()) return;
    const { list, spacer, rows } = this.elements;
    if (id === null) {
      this.schedule();
      return;
    }
    // Scrolling done while the row was looked for moves it along.
    const drift = list.scrollTop - held.scrollTop;
    spacer.style.height = `${this.window_.total * this.rowHeight}px`;
    list.scrollTop = Math.max(0, index * this.rowHeight - held.offset + drift);
    this.draw();
    if (held.focus === null || held.intent !== this.focusIntent || !this.focusFree()) return;
    const selector = held.focus === ''
      ? `[data-index="${index}"] button.channel`
      : `[data-channel-action="${held.focus}"][data-channel-id="${CSS.escape(id)}"]`;
    rows.querySelector<HTMLElement>(selector)?.focus({ preventScroll: true });
  }

  /** Channel up and down: selects the next or previous channel, wrapping around. */
  selectAdjacent(step: 1 | -1): Promise<void> {
    return this.window_.adjacent(this.selected, step, (row, index) => {
      if (this.disposed) return;
      this.selected = row.id;
      this.scrollToRow(index);
      this.options.onSelect(row.id, row);
      this.schedule();
    });
  }

  private schedule(): void {
    if (this.disposed || this.frame !== 0) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  /** Draws the rows in view now (the frame callback, also used by tests). */
  draw(fit = true): void {
    if (this.disposed) return;
    const { list, spacer, rows } = this.elements;
    const w = this.window_;
    const total = w.total;
    if (list.clientWidth !== this.fittedWidth) {
      this.fittedWidth = list.clientWidth;
      this.rowHeight = this.baseHeight();
      this.publishHeight();
    }
    const height = this.rowHeight;
    spacer.style.height = `${total * height}px`;
    const firstVisible = Math.floor(list.scrollTop / height);
    const visible = Math.ceil((list.clientHeight || height) / height);
    const first = Math.max(0, firstVisible - ROWS_ABOVE);
    const last = Math.min(total, firstVisible + visible + ROWS_BELOW);
    rows.style.transform = `translateY(${first * height}px)`;
    const active = document.activeElement instanceof HTMLElement && rows.contains(document.activeElement) ? document.activeElement : undefined;
    const focused = active?.closest<HTMLElement>('[data-index]')?.dataset['index'];
    // An action button keeps focus through a redraw, and through a re-read that drew it away.
    if (active?.dataset['channelAction'] && active.dataset['channelId'] !== undefined) {
      this.actionFocus = { action: active.dataset['channelAction'], id: active.dataset['channelId'] };
    }
    const drawn: HTMLElement[] = [];
    this.drawnFavorites = new Map();
    for (let index = first; index < last; index += 1) {
      const row = w.row(index);
      if (!row) {
        w.ensure(index);
        drawn.push(this.placeholder(index));
      } else drawn.push(this.rowElement(index, row));
    }
    keepUnchangedRows(rows, drawn);
    w.readAhead(first, last);
    // Taller rows move every row: draw once more at the new height (and measure no further).
    if (fit && this.fitHeight()) {
      this.draw(false);
      return;
    }
    const wanted = this.actionFocus;
    if (wanted && !this.focusFree()) {
      // The user has moved on since: the button is no longer owed the focus.
      this.actionFocus = null;
    } else if (wanted) {
      const action = rows.querySelector<HTMLElement>(
        `[data-channel-action="${wanted.action}"][data-channel-id="${CSS.escape(wanted.id)}"]`);
      if (action) {
        action.focus({ preventScroll: true });
        this.actionFocus = null;
      }
    } else if (focused !== undefined) {
      rows.querySelector<HTMLElement>(`[data-index="${focused}"] button.channel`)?.focus({ preventScroll: true });
    }
    // A redraw that took the focused row away (placeholders while its page is read again) leaves
    // the focus on the list, not on the page; the row takes it back when it is drawn again.
    if (active !== undefined && !active.isConnected && (document.activeElement === null || document.activeElement === document.body)) {
      list.focus({ preventScroll: true });
    }
    this.status();
    if (!this.guideForeground) return;
    const onScreen = rowsOnScreen(list, rows, (index) => w.row(index));
    if (this.options.logos) {
      this.options.logos.visible(onScreen.map((row) => ({ id: row.id, ...(row.providerId !== undefined ? { providerId: row.providerId } : {}) })));
    }
    // The guide keeps its scope while the rows it is told are the same ones.
    this.options.guideLines?.()?.visible(onScreen.filter((row) => row.sourceId !== '')
      .map((row) => ({ catalogSourceId: row.sourceId, appChannelId: row.id })));
  }

  private status(): void {
    const w = this.window_;
    const { list, count, empty } = this.elements;
    list.dataset['catalogState'] = w.state;
    // Why the list failed, for diagnostics: the read's error code, or the check that refused it.
    if (w.failed) list.dataset['catalogFailure'] = w.failedBecause ?? w.failedMessage ?? 'unknown';
    else delete list.dataset['catalogFailure'];
    const loading = !w.countKnown && !w.failed;
    const isEmpty = !w.failed && !w.pending && w.countKnown && w.total === 0;
    list.dataset['catalogEmpty'] = String(isEmpty);
    const { filter, query } = this.input;
    const history = this.options.historyStatus?.() ?? 'ready';
    if (w.pending || historyLoading({ filter, history })) list.setAttribute('aria-busy', 'true');
    else list.removeAttribute('aria-busy');
    count.textContent = countText({ failed: w.failed, closed: w.state === 'closed', known: w.countKnown, total: w.total, filter, history });
    const own = w.failed ? this.options.failureText?.(w.failedMessage) ?? null : null;
    const text = own ?? emptyText({
      loading, failed: w.failed, filter, query, libraryEmpty: this.options.libraryEmpty?.() ?? null, history,
    });
    if (empty.textContent !== text) empty.textContent = text;
    // A failed history stays said under "watched", above whatever rows are still shown.
    const historyFailed = filter === 'watched' && history === 'failed';
    empty.hidden = w.state === 'closed' || (w.countKnown && w.total > 0 && !historyFailed);
  }

  private placeholder(index: number): HTMLElement {
    const element = document.createElement('div');
    element.className = 'channel';
    element.dataset['index'] = String(index);
    element.setAttribute('aria-hidden', 'true');
    element.style.height = `${this.rowHeight - 4}px`;
    element.textContent = 'Loading channels…';
    return element;
  }

  private rowElement(index: number, row: ChannelRow): HTMLElement {
    const container = document.createElement('div');
    container.className = 'channel-row media-result-row';
    container.setAttribute('role', 'listitem');
    container.dataset['index'] = String(index);
    container.dataset['selected'] = String(row.id === this.selected);
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'channel media-result-main';
    button.dataset['channel'] = row.id;
    button.style.height = `${this.rowHeight - 4}px`;
    if (row.id === this.selected) button.setAttribute('aria-current', 'true');
    const subtitleText = row.category === '' ? 'Live channel' : row.category;
    const marks = this.options.marks?.(row.id) ?? { notResponding: false, slow: false };
    const display = this.display.get(row);
    button.title = `${row.name} · ${subtitleText}`;
    if (display.matchUp !== undefined) button.title += ` · ${display.matchUp}`;
    if (marks.notResponding) {
      container.dataset['notResponding'] = 'true';
      button.title += ' · Not responding';
    } else if (marks.slow) {
      container.dataset['slow'] = 'true';
      button.title += ' · Slow to start';
    }
    button.setAttribute('aria-label', button.title);
    const number = document.createElement('span');
    number.className = 'channel-number';
    number.hidden = true;
    number.textContent = String(index + 1).padStart(3, '0');
    const art = document.createElement('span');
    art.className = 'monogram media-result-artwork';
    art.dataset['category'] = artworkCategory(row.category);
    art.textContent = monogram(row.name);
    if (this.options.logos) showLogo(art, row, this.options.logos, () => this.schedule());
    const copy = document.createElement('span');
    copy.className = 'channel-copy media-result-copy';
    const title = document.createElement('strong');
    title.className = 'media-result-title';
    title.textContent = row.name;
    if (display.eventTitle) title.classList.add('channel-event-title');
    const provider = document.createElement('small');
    provider.className = 'channel-provider-label';
    provider.hidden = true;
    // A known match-up is the headline; the channel's own name stays readable beneath it.
    if (display.matchUp !== undefined) {
      title.textContent = display.matchUp;
      provider.textContent = row.name;
      provider.hidden = false;
    }
    const subtitle = document.createElement('small');
    subtitle.className = 'media-result-subtitle';
    for (const [className, text] of rowBadges(display.ppv, marks)) {
      const badge = document.createElement('span');
      badge.className = className;
      badge.textContent = text;
      subtitle.append(badge, ' · ');
    }
    const guide = this.options.guideLines?.()?.line(row.sourceId, row.id) ?? null;
    subtitle.append(...(this.showProgramme(guide, { art, title, provider, copy, name: row.name }) ?? [subtitleText]));
    copy.append(title, provider, subtitle);
    if (guide !== null) {
      copy.append(guideDetails(guide, this.options.now?.() ?? Date.now()));
      // In sports mode the title speaks of the match, not of the guide's current programme.
      if (!this.sportsMode) {
        button.title += ` · ${guide.current}${guide.next !== null ? ` · ${guide.next}` : ''}`;
        button.setAttribute('aria-label', button.title);
      }
    }
    button.append(number, art, copy);
    const favorite = this.options.favoriteShown?.(row.id, row) ?? row.favorite;
    this.drawnFavorites.set(row.id, favorite);
    const star = document.createElement('span');
    star.className = 'channel-star';
    star.textContent = favorite ? '★' : row.id === this.selected ? '●' : '';
    container.append(button, star);
    const { onManage, onFavorite } = this.options;
    if (onManage) container.append(this.actionButton('manage', row, '⌄', `Manage ${row.name}`));
    if (onFavorite) {
      star.hidden = true;
      const toggle = this.actionButton('favorite', row, favorite ? '★' : '☆', `Favorite ${row.name}`);
      toggle.classList.add('media-result-favorite');
      toggle.setAttribute('aria-pressed', String(favorite));
      if (this.options.pendingFavorite?.(row.id) !== undefined) toggle.setAttribute('aria-busy', 'true');
      container.append(toggle);
    }
    if (this.input.filter === 'watched' && this.options.onHistoryRemove) {
      container.append(this.actionButton('history-remove', row, '×', `Remove ${row.name} from History`));
    }
    return container;
  }

  /**
   * The current programme in the row: with a logo it becomes the title line (the channel's name
   * moves to the provider label) and the subtitle answers its times; otherwise the subtitle is
   * the programme. An account programme's replay note goes with the channel's name in the first
   * case and on a line of its own under the programme in the second, so a long title never hides
   * it. Answers the subtitle's content, or null when the row shows no programme.
   */
  private showProgramme(guide: RowGuide | null, parts: { art: HTMLElement; title: HTMLElement; provider: HTMLElement; copy: HTMLElement; name: string }): Array<string | Node> | null {
    if (guide === null || guide.programme === null) return null;
    const now = this.options.now?.() ?? Date.now();
    if (parts.art.dataset['artwork'] === 'logo') {
      parts.title.textContent = guide.programme;
      parts.provider.textContent = guide.note !== undefined ? `${parts.name} · ${guide.note}` : parts.name;
      parts.provider.hidden = false;
      parts.copy.dataset['nowPlaying'] = 'title';
      const times = guide.times;
      return [times === undefined ? '' : `${rowTime(times.startMs, now)} – ${rowTime(times.stopMs, now)}`];
    }
    parts.copy.dataset['nowPlaying'] = 'subtitle';
    if (guide.note === undefined) return [guide.programme];
    // The separator reads in the text and to assistive technology; the note's own line replaces it on screen.
    const separator = document.createElement('span');
    separator.className = 'channel-replay-separator';
    separator.textContent = ' · ';
    const note = document.createElement('span');
    note.className = 'channel-replay-note';
    note.textContent = guide.note;
    return [guide.programme, separator, note];
  }

  private actionButton(action: 'manage' | 'favorite' | 'history-remove', row: ChannelRow, text: string, label: string): HTMLButtonElement {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = `channel-action channel-${action}`;
    button.dataset['channelAction'] = action;
    button.dataset['channelId'] = row.id;
    button.textContent = text;
    button.setAttribute('aria-label', label);
    return button;
  }

  /** Redraws the rows now (a favourite's star changed). */
  redraw(): void {
    this.schedule();
  }

  /**
   * Focuses a row's action button, now or once the row is drawn again (a re-read may be drawing
   * placeholders in its place); false when it is not drawn now, and the caller focuses the list
   * meanwhile.
   */
  focusAction(id: string, action: 'manage' | 'favorite'): boolean {
    this.actionFocus = { action, id };
    const button = this.elements.rows.querySelector<HTMLElement>(
      `[data-channel-action="${action}"][data-channel-id="${CSS.escape(id)}"]`);
    if (!button) return false;
    button.focus({ preventScroll: true });
    return true;
  }

  // Focus the list may hand back: nowhere, on the list itself, or on one of its rows.
  private focusFree(): boolean {
    const active = document.activeElement;
    const { list, rows } = this.elements;
    return active === null || active === document.body || active === list || rows.contains(active);
  }

  private click(event: MouseEvent): void {
    this.actionFocus = null;
    const action = (event.target as HTMLElement).closest<HTMLButtonElement>('button.channel-action');
    const actionId = action?.dataset['channelId'];
    if (action && actionId !== undefined) {
      if (action.dataset['channelAction'] === 'favorite') this.options.onFavorite?.(actionId);
      else if (action.dataset['channelAction'] === 'manage') this.options.onManage?.(actionId);
      else if (action.dataset['channelAction'] === 'history-remove') this.options.onHistoryRemove?.(actionId);
      return;
    }
    const button = (event.target as HTMLElement).closest<HTMLButtonElement>('button.channel');
    if (!button) return;
    const index = Number(button.closest<HTMLElement>('[data-index]')?.dataset['index']);
    const row = this.window_.row(index);
    if (!row) return;
    this.selected = row.id;
    this.options.onSelect(row.id, row);
    this.schedule();
  }

  private key(event: KeyboardEvent): void {
    if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    this.actionFocus = null;
    const holder = (event.target as HTMLElement).closest<HTMLElement>('[data-index]');
    if (!holder) return;
    const index = Number(holder.dataset['index']);
    const total = this.window_.total;
    let target: number;
    switch (event.key) {
      case 'ArrowDown': target = index + 1; break;
      case 'ArrowUp': target = index - 1; break;
      case 'Home': target = 0; break;
      case 'End': target = total - 1; break;
      default: return;
    }
    event.preventDefault();
    if (target < 0 || target >= total || target === index) return;
    this.focusIntent += 1;
    void this.focusRow(target, this.focusIntent);
  }

  /** Scrolls a row into view and focuses it once it is drawn (read first when not loaded). */
  async focusRow(index: number, intent = ++this.focusIntent): Promise<void> {
    this.scrollToRow(index);
    if (!this.window_.row(index)) {
      this.window_.ensure(index);
      await this.window_.settled();
    }
    if (intent !== this.focusIntent || this.disposed) return;
    this.draw();
    this.elements.rows.querySelector<HTMLElement>(`[data-index="${index}"] button.channel`)?.focus({ preventScroll: true });
  }

  private scrollToRow(index: number): void {
    const { list } = this.elements;
    const top = index * this.rowHeight;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (top + this.rowHeight > list.scrollTop + list.clientHeight) list.scrollTop = top + this.rowHeight - list.clientHeight;
  }

  async dispose(): Promise<void> {
    if (!this.disposed) this.reportNothingVisible();
    this.disposed = true;
    this.membership.clear();
    if (this.frame !== 0) cancelAnimationFrame(this.frame);
    for (const detach of this.detach) detach();
    this.elements.rows.replaceChildren();
    this.elements.list.style.removeProperty('--channel-row-height');
    this.elements.list.dataset['catalogState'] = 'closed';
    delete this.elements.list.dataset['catalogFailure'];
    await this.window_.dispose();
  }
}
