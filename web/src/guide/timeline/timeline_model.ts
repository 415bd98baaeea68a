// The guide grid's arithmetic, kept free of the document so it can be checked on its own: the
// time window and its moves, the slice of rows worth drawing, the check of a programme page, the
// placing of listings into cells along a track, and the moves of the focus between rows.

export const SLOT_MS = 1_800_000;
export const WINDOW_MS = 10_800_000;
export const HORIZON_MS = 604_800_000;
export const DAY_MS = 86_400_000;
export const PAGE_SIZE = 50;
export const CELL_LIMIT = 1_600;
export const MAX_RENDERED_ROWS = 32;
export const OVERSCAN = 8;
export const MIN_CELL_PX = 44;
const PIXEL_TOLERANCE = 1e-6;

export const OUTSIDE_HORIZON = 'Choose a time within the next seven days. Actual listings may cover less.';
export const SCOPE_MISMATCH = 'Guide scope mismatch.';
export const CELL_LIMIT_REACHED = 'Guide visible cell limit.';

/** A channel as the grid shows it; linked when both guide ids are present. */
export interface TimelineChannel {
  id: string;
  sourceId: string;
  name: string;
  category: string;
  originalCategory: string;
  favorite: boolean;
  guideSourceId?: string;
  xmltvChannelId?: string;
  guideRevision?: number;
  ppv?: boolean;
}

/** One programme of a page, as the core answers it. */
export interface Listing {
  catalogSourceId: string;
  appChannelId: string;
  guideSourceId: string;
  xmltvChannelId: string;
  startMs: number;
  stopMs: number | null;
  title: string;
  description: string | null;
  categories: ReadonlyArray<{ text: string }>;
  ordinal: number;
  /** A replayed programme's earlier air dates, when its guide tells them. */
  replay?: { originalAirDate: string | null; previousAirDate: string | null };
}

export interface ProgrammePage {
  programs: readonly Listing[];
  more: boolean;
}

export const isLinked = (channel: TimelineChannel): channel is TimelineChannel & { guideSourceId: string; xmltvChannelId: string } =>
  typeof channel.guideSourceId === 'string' && typeof channel.xmltvChannelId === 'string';

export const channelKey = (c: TimelineChannel) =>
  JSON.stringify([c.id, c.sourceId, c.guideSourceId ?? null, c.xmltvChannelId ?? null, c.guideRevision ?? null]);

/** Whether a drawn row of one channel shows the other as it is: the same guide link and the same card. */
export const sameRow = (a: TimelineChannel, b: TimelineChannel) => a === b || (channelKey(a) === channelKey(b) &&
  a.name === b.name && a.category === b.category && a.originalCategory === b.originalCategory && a.favorite === b.favorite &&
  a.ppv === b.ppv);

export const listingKey = (l: Listing) =>
  JSON.stringify([l.catalogSourceId, l.appChannelId, l.guideSourceId, l.xmltvChannelId, l.startMs, l.stopMs, l.ordinal,
    l.title, l.description, l.categories.map((c) => c.text)]);

// ---------------------------------------------------------------------------------------------
// The window

export const currentSlot = (nowMs: number) => Math.floor(nowMs / SLOT_MS) * SLOT_MS;

/** Whether the window may start at `startMs`: not before the current slot, ending inside the horizon. */
export function windowAllowed(startMs: number, nowMs: number): boolean {
  const slot = currentSlot(nowMs);
  return startMs >= slot && startMs + WINDOW_MS <= slot + HORIZON_MS;
}

export type WindowMove = 'previous-day' | 'previous' | 'now' | 'next' | 'next-day';

export function movedStart(startMs: number, move: WindowMove, nowMs: number): number {
  switch (move) {
    case 'previous-day': return startMs - DAY_MS;
    case 'previous': return startMs - WINDOW_MS;
    case 'now': return currentSlot(nowMs);
    case 'next': return startMs + WINDOW_MS;
    case 'next-day': return startMs + DAY_MS;
  }
}

// ---------------------------------------------------------------------------------------------
// The rendered slice

export interface RowSlice {
  first: number;
  end: number;
}

/** The rows worth drawing: those in view plus the overscan on each side, never more than 32. */
export function renderedSlice(scrollTop: number, viewportHeight: number, rowHeight: number, total: number): RowSlice {
  const fit = Math.max(1, Math.ceil(Math.max(0, viewportHeight) / rowHeight));
  const count = Math.min(MAX_RENDERED_ROWS, fit + 2 * OVERSCAN);
  const top = Math.max(0, Math.floor(Math.max(0, scrollTop) / rowHeight));
  const first = Math.max(0, Math.min(top - OVERSCAN, total - count));
  return { first, end: Math.min(total, first + count) };
}

// ---------------------------------------------------------------------------------------------
// Programme pages

const isListing = (value: unknown): value is Listing => {
  if (typeof value !== 'object' || value === null) return false;
  const l = value as Record<string, unknown>;
  return typeof l['catalogSourceId'] === 'string' && typeof l['appChannelId'] === 'string' &&
    typeof l['guideSourceId'] === 'string' && typeof l['xmltvChannelId'] === 'string' &&
    Number.isSafeInteger(l['startMs']) && (l['stopMs'] === null || Number.isSafeInteger(l['stopMs'])) &&
    typeof l['title'] === 'string' && (l['description'] === null || typeof l['description'] === 'string') &&
    Array.isArray(l['categories']) && Number.isSafeInteger(l['ordinal']);
};

/** A page read for one channel: at most 50 programmes, all of this channel and guide, at its revision. */
export function checkChannelPage(page: Readonly<Record<string, unknown>>, channel: TimelineChannel): ProgrammePage {
  const programs = page['programs'];
  if (!Array.isArray(programs) || programs.length > PAGE_SIZE || !programs.every(isListing)) throw new Error(SCOPE_MISMATCH);
  if (channel.guideRevision !== undefined && page['sourceRevision'] !== channel.guideRevision) throw new Error(SCOPE_MISMATCH);
  const ours = (l: Listing) => l.appChannelId === channel.id && l.catalogSourceId === channel.sourceId &&
    l.guideSourceId === channel.guideSourceId && l.xmltvChannelId === channel.xmltvChannelId;
  if (!programs.every(ours)) throw new Error(SCOPE_MISMATCH);
  return { programs, more: page['nextCursor'] !== null && page['nextCursor'] !== undefined };
}

// ---------------------------------------------------------------------------------------------
// Placing listings

export interface Cell {
  listings: readonly Listing[];
  /** Percentages of the track. */
  left: number;
  width: number;
  text: string;
  label: string;
  tooltip: string;
  conflict: boolean;
  current: boolean;
}

const inWindow = (l: Listing, start: number, end: number) =>
  l.stopMs === null ? l.startMs >= start && l.startMs < end : l.startMs < end && l.stopMs > start;

const compareListings = (a: Listing, b: Listing) =>
  a.startMs - b.startMs || a.ordinal - b.ordinal || (listingKey(a) < listingKey(b) ? -1 : listingKey(a) > listingKey(b) ? 1 : 0);

export function listingLine(l: Listing, formatTime: (ms: number) => string): string {
  const end = l.stopMs === null ? ' · end unknown' : ` – ${formatTime(l.stopMs)}`;
  return `${l.title} · ${formatTime(l.startMs)}${end}`;
}

/**
 * The cells of one track: listings inside the window in start order, each taking at least 44 px;
 * one that starts before the previous group's drawn end joins that group.
 */
export function placeListings(
  listings: readonly Listing[], windowStart: number, trackWidth: number, nowMs: number, formatTime: (ms: number) => string,
): Cell[] {
  const windowEnd = windowStart + WINDOW_MS;
  const width = Math.max(1, trackWidth);
  const pxPerMs = width / WINDOW_MS;
  const kept = listings.filter((l) => inWindow(l, windowStart, windowEnd)).sort(compareListings);
  const groups: Array<{ listings: Listing[]; drawnEnd: number; latestEnd: number }> = [];
  for (const listing of kept) {
    const left = Math.max(0, listing.startMs - windowStart) * pxPerMs;
    const clippedEnd = listing.stopMs === null ? Math.max(listing.startMs, windowStart) : Math.min(listing.stopMs, windowEnd);
    const drawn = Math.max(0, clippedEnd - Math.max(listing.startMs, windowStart)) * pxPerMs;
    const last = groups[groups.length - 1];
    // A listing that starts where the previous one ends does not overlap it, whatever the rounding.
    if (last !== undefined && left < last.drawnEnd - PIXEL_TOLERANCE) {
      last.listings.push(listing);
      last.drawnEnd = Math.max(last.drawnEnd, left + Math.max(MIN_CELL_PX, drawn));
      last.latestEnd = Math.max(last.latestEnd, clippedEnd);
    } else {
      groups.push({ listings: [listing], drawnEnd: left + Math.max(MIN_CELL_PX, drawn), latestEnd: clippedEnd });
    }
  }
  const minPct = (MIN_CELL_PX * 100) / width;
  const pct = (ms: number) => (ms * 100) / WINDOW_MS;
  return groups.map(({ listings: members, latestEnd }) => {
    const first = members[0]!;
    const firstStart = Math.max(first.startMs, windowStart);
    const firstEnd = first.stopMs === null ? firstStart : Math.min(first.stopMs, windowEnd);
    const left = Math.min(pct(firstStart - windowStart), Math.max(0, 100 - minPct));
    const span = pct(latestEnd - windowStart) - left;
    const cellWidth = Math.min(100 - left, Math.max(minPct, pct(firstEnd - firstStart), span));
    const more = members.length - 1;
    const single = more === 0;
    return {
      listings: members,
      left,
      width: cellWidth,
      text: single ? first.title + (first.stopMs === null ? ' · end unknown' : '') : `${first.title} +${more}`,
      label: single ? first.title : `${first.title} and ${more} more ${more === 1 ? 'listing' : 'listings'}`,
      tooltip: members.map((l) => listingLine(l, formatTime)).join('\n'),
      conflict: !single,
      current: single && first.startMs <= nowMs && first.stopMs !== null && nowMs < first.stopMs,
    };
  });
}

// ---------------------------------------------------------------------------------------------
// Search words

const fold = (text: string) => text.normalize('NFKC').toLowerCase();
const SEPARATORS = /[\s()[\]\-/:"#.]+/u;

/** Every search word is the start of some word of the text. */
export function matchesSearch(text: string, search: string): boolean {
  const words = fold(search).split(/\s+/).filter(Boolean);
  if (words.length === 0) return false;
  const parts = fold(text).split(SEPARATORS).filter(Boolean);
  return words.every((word) => parts.some((part) => part.startsWith(word)));
}

/** Trimmed, with white-space runs collapsed, at most 120 characters. */
export const normalizeSearch = (text: string) => text.slice(0, 120).trim().replace(/\s+/g, ' ');

// ---------------------------------------------------------------------------------------------
// Focus moves

/** Where the focus is: the toolbar, or a row and a column (0 is the channel button, then the cells). */
export type FocusPlace = { area: 'toolbar'; index: number } | { area: 'row'; row: number; column: number };

export interface FocusGrid {
  rows: number;
  toolbar: number;
  /** Number of focusable columns of a row (channel button included); unknown rows count 1. */
  columns(row: number): number;
}

/** Where an arrow key moves the focus to; null when it stays. */
export function moveFocus(place: FocusPlace, key: string, grid: FocusGrid): FocusPlace | null {
  if (place.area === 'toolbar') {
    if (key === 'ArrowLeft') return place.index > 0 ? { area: 'toolbar', index: place.index - 1 } : null;
    if (key === 'ArrowRight') return place.index < grid.toolbar - 1 ? { area: 'toolbar', index: place.index + 1 } : null;
    if (key === 'ArrowDown') return grid.rows > 0 ? { area: 'row', row: 0, column: 0 } : null;
    return null;
  }
  const { row, column } = place;
  const clamp = (target: number) => Math.min(column, Math.max(0, grid.columns(target) - 1));
  switch (key) {
    case 'ArrowLeft': return column > 0 ? { area: 'row', row, column: column - 1 } : null;
    case 'ArrowRight': return column < grid.columns(row) - 1 ? { area: 'row', row, column: column + 1 } : null;
    case 'ArrowUp': return row > 0 ? { area: 'row', row: row - 1, column: clamp(row - 1) } : { area: 'toolbar', index: 0 };
    case 'ArrowDown': return row < grid.rows - 1 ? { area: 'row', row: row + 1, column: clamp(row + 1) } : null;
    case 'Home': return { area: 'row', row: 0, column: 0 };
    case 'End': return { area: 'row', row: grid.rows - 1, column: 0 };
    default: return null;
  }
}

// ---------------------------------------------------------------------------------------------
// Channel filter

export type CategoryFilter = 'all' | 'favorites' | 'news' | 'sports' | 'ppv' | 'watched';
export const CATEGORY_FILTERS: readonly CategoryFilter[] = ['all', 'favorites', 'news', 'sports', 'ppv', 'watched'];

// Words of letters and digits: "ppv" (with digits after it), "payperview", "pay per view" or "p p v".
const PPV_WORDS = /(?:^| )(?:ppv[0-9]*|payperview|pay per view|p p v)(?= |$)/u;
const PPV_MASK = 8;

/** A pay-per-view channel: by the inventory's mask when it has one, else by its flag or its names. */
export function isPpvChannel(channel: Pick<TimelineChannel, 'ppv' | 'name' | 'category' | 'originalCategory'>, mask?: number): boolean {
  if (mask !== undefined && (mask & PPV_MASK) !== 0) return true;
  if (channel.ppv === true) return true;
  return [channel.name, channel.category, channel.originalCategory].some((text) =>
    PPV_WORDS.test(fold(text).split(/[^\p{L}\p{N}]+/u).filter(Boolean).join(' ')));
}

/** The channels of an inventory by identity (`channelIdentity`), and for a grouped one their filter bits. */
export interface ListedScope {
  members: ReadonlySet<string>;
  masks?: ReadonlyMap<string, number>;
}
export const channelIdentity = (c: Pick<TimelineChannel, 'sourceId' | 'id'>) => JSON.stringify([c.sourceId, c.id]);
const MASK_BITS: Partial<Record<CategoryFilter, number>> = { favorites: 1, news: 2, sports: 4 };

/** A listing counts as PPV on a PPV channel, or when its own title or categories read as PPV. */
export function isPpvListing(listing: Pick<Listing, 'title' | 'categories'>, channelPpv: boolean): boolean {
  return channelPpv || isPpvChannel({ name: listing.title, category: listing.categories.map((c) => c.text).join(' '), originalCategory: '' });
}


/** What narrows the channels besides the category: the favourites flag, the history and the sports scope. */
export interface ChannelScope {
  favoritesOnly?: boolean;
  /** Under "watched": the history's ids in its order (none: no ids), and whether adult channels hide. */
  history?: { ids: readonly string[]; hideAdult: boolean };
  /** A sports scope is set: the listed inventory was read with it. */
  sports?: { includePpv: boolean };
  /** Whether a channel matches the sports vocabulary (and the chosen facet); outside listed mode. */
  sportsMatch?: (channel: TimelineChannel) => boolean;
}

const ADULT = /xxx|adult/;

/**
 * The channels a filter keeps, in their order (the history's order under "watched"). A PPV
 * channel shows only under the PPV filter (or a sports scope that includes PPV), which shows only
 * those. With a grouped inventory (`masks`) its bits decide the categories and a search is the
 * inventory's; otherwise the category names do and the search filters names and categories.
 */
export function visibleChannels(
  channels: readonly TimelineChannel[], filter: CategoryFilter, search: string, listed?: ListedScope, scope: ChannelScope = {},
): TimelineChannel[] {
  const history = filter === 'watched' ? scope.history ?? { ids: [], hideAdult: true } : undefined;
  const order = history === undefined ? undefined : new Map(history.ids.map((id, index) => [id, index]));
  const kept = channels.filter((c) => {
    const identity = channelIdentity(c);
    if (listed !== undefined && !listed.members.has(identity)) return false;
    if (scope.favoritesOnly === true && !c.favorite) return false;
    if (order !== undefined) {
      if (!order.has(c.id)) return false;
      if (history!.hideAdult && ADULT.test(fold(`${c.category}\n${c.originalCategory}`))) return false;
    }
    const mask = listed?.masks?.get(identity);
    const ppv = isPpvChannel(c, mask);
    if (filter === 'ppv' ? !ppv : ppv && scope.sports?.includePpv !== true) return false;
    if (filter === 'sports' && scope.sports !== undefined) {
      // The listed inventory was read with the scope; without one the vocabulary decides.
      if (listed !== undefined) return true;
      if (scope.sportsMatch !== undefined && !scope.sportsMatch(c)) return false;
    } else if (mask !== undefined) {
      const bit = MASK_BITS[filter];
      if (bit !== undefined && (mask & bit) === 0) return false;
    } else if (filter === 'favorites' && !c.favorite) {
      return false;
    } else if (filter === 'news' || filter === 'sports') {
      const named = fold(`${c.category}\n${c.originalCategory}`).includes(filter);
      if (!named && !(filter === 'sports' && scope.sportsMatch?.(c) === true)) return false;
    }
    // In listed mode the inventory was read with the search.
    return search === '' || listed !== undefined || matchesSearch(`${c.name} ${c.category} ${c.originalCategory}`, search);
  });
  return order === undefined ? kept : kept.sort((a, b) => order.get(a.id)! - order.get(b.id)!);
}

/** Monogram of a channel card: first letters of the first two words, "TV" when none. */
export function monogram(name: string): string {
  const letters = name.split(/\s+/).filter(Boolean).slice(0, 2).map((w) => [...w][0]!.toUpperCase()).join('');
  return letters === '' ? 'TV' : letters;
}

const CARD_CATEGORIES = ['news', 'sports', 'movies', 'kids', 'nature', 'food', 'history'];
export const cardCategory = (category: string) => CARD_CATEGORIES.find((name) => category.toLowerCase().includes(name)) ?? 'other';
