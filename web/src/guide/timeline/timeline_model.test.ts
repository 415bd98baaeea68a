import { describe, expect, it } from 'vitest';
import {
  checkChannelPage, currentSlot, matchesSearch, moveFocus, movedStart, placeListings, renderedSlice, SCOPE_MISMATCH,
  visibleChannels, windowAllowed, HORIZON_MS, WINDOW_MS, type FocusPlace, type Listing, type TimelineChannel, type WindowMove,
} from './timeline_model';
import { isPpvListing } from './timeline_model';

const at = (hours: number, minutes = 0) => Date.UTC(2026, 11, 19, hours, minutes);
const MIN = 60_000;
const format = (ms: number) => new Date(ms).toISOString().slice(11, 16);

const channel: TimelineChannel = {
  id: 'c1', sourceId: 's', name: 'Alpha One', category: 'News', originalCategory: '', favorite: false,
  guideSourceId: 'g', xmltvChannelId: 'alpha.tv', guideRevision: 3,
};
const listing = (startMs: number, stopMs: number | null, title = 'Show', ordinal = 0): Listing => ({
  catalogSourceId: 's', appChannelId: 'c1', guideSourceId: 'g', xmltvChannelId: 'alpha.tv', startMs, stopMs, title,
  description: null, categories: [], ordinal,
});

describe('the time window', () => {
  const now = at(10, 40);
  it('starts at the current half hour and allows only moves inside the seven days', () => {
    const start = currentSlot(now);
    expect(start).toBe(at(10, 30));
    const allowed = (move: WindowMove, from = start) => windowAllowed(movedStart(from, move, now), now);
    expect(allowed('previous')).toBe(false);
    expect(allowed('previous-day')).toBe(false);
    expect(allowed('next')).toBe(true);
    expect(allowed('next-day')).toBe(true);
    // The last window that fits ends at 10:30 seven days on; a day later would pass it.
    const lastDay = start + 6 * 86_400_000;
    expect(allowed('next', lastDay)).toBe(true);
    expect(allowed('next-day', lastDay)).toBe(false);
    expect(windowAllowed(start + HORIZON_MS - WINDOW_MS, now)).toBe(true);
    expect(windowAllowed(start + HORIZON_MS - WINDOW_MS + 1, now)).toBe(false);
    expect(movedStart(lastDay, 'now', now)).toBe(start);
  });
});

describe('the rendered slice of rows', () => {
  it.each([
    // scrollTop, viewport, total, first, end
    [0, 640, 100_000, 0, 26],
    [64 * 50_000, 640, 100_000, 49_992, 50_018],
    [64 * 99_995, 640, 100_000, 99_974, 100_000],
    [0, 640, 3, 0, 3],
    // A tall viewport is still capped at 32 rows.
    [64 * 500, 10_000, 100_000, 492, 524],
    [0, 0, 100_000, 0, 17],
  ])('at %i px in a %i px view of %i rows draws rows %i to %i', (top, view, total, first, end) => {
    const slice = renderedSlice(top, view, 64, total);
    expect(slice).toEqual({ first, end });
    expect(slice.end - slice.first).toBeLessThanOrEqual(32);
  });
});

describe('listings placed on a track', () => {
  const start = at(10, 30);
  it('joins two listings ten minutes apart on a 300 px track into one cell with "+1"', () => {
    const cells = placeListings([listing(at(11), at(11, 10), 'First'), listing(at(11, 10), at(12), 'Second', 1)], start, 300, at(10, 40), format);
    expect(cells).toHaveLength(1);
    expect(cells[0]).toMatchObject({ text: 'First +1', label: 'First and 1 more listing', conflict: true, current: false });
    expect(cells[0]!.tooltip).toBe('First · 11:00 – 11:10\nSecond · 11:10 – 12:00');
    // From 11:00 (a sixth of the window) to the later end at 12:00.
    expect(cells[0]!.left).toBeCloseTo(100 / 6);
    expect(cells[0]!.width).toBeCloseTo(100 / 3);
  });

  it('keeps separate cells on a wide track, marks the running one, and draws nothing outside the window', () => {
    const cells = placeListings([
      listing(at(10), at(11), 'Running'),
      listing(at(11), at(12), 'Next', 1),
      listing(at(9), null, 'Open before'),
      listing(at(14), at(15), 'Later'),
    ], start, 1200, at(10, 40), format);
    expect(cells.map((c) => c.text)).toEqual(['Running', 'Next']);
    expect(cells.map((c) => c.current)).toEqual([true, false]);
    expect(cells[0]!.left).toBe(0);
    expect(cells[0]!.width).toBeCloseTo(100 / 6);
  });

  it('draws an open-ended listing inside the window at the minimum width, kept inside the track', () => {
    const [cell] = placeListings([listing(at(13, 29), null, 'Late')], start, 440, at(10, 40), format);
    expect(cell!.text).toBe('Late · end unknown');
    expect(cell!.width).toBeCloseTo(10); // 44 px of 440
    expect(cell!.left + cell!.width).toBeLessThanOrEqual(100);
  });

  it.each([300, 768, 1000, 1337])('keeps six back-to-back half hours apart on a %i px track', (width) => {
    const halfHours = Array.from({ length: 6 }, (_, i) => listing(start + i * 30 * MIN, start + (i + 1) * 30 * MIN, `S${i}`, i));
    const cells = placeListings(halfHours, start, width, at(10, 40), format);
    expect(cells.map((c) => c.text)).toEqual(['S0', 'S1', 'S2', 'S3', 'S4', 'S5']);
    expect(cells.reduce((sum, c) => sum + c.width, 0)).toBeCloseTo(100);
  });

  it('sorts by start and then ordinal whatever order the page came in', () => {
    const cells = placeListings([listing(at(12), at(13), 'B', 2), listing(at(12), at(13), 'A', 1), listing(at(11), at(12), 'Z', 9)],
      start, 1200, at(10, 40), format);
    expect(cells.map((c) => c.text)).toEqual(['Z', 'A +1']);
  });
});

describe('a programme page of one channel', () => {
  const page = (programs: Listing[], extra: Record<string, unknown> = {}) => ({ programs, nextCursor: null, sourceRevision: 3, ...extra });
  it('is taken when every listing is this channel\'s at its guide revision', () => {
    expect(checkChannelPage(page([listing(at(11), at(12))], { nextCursor: { k: 1 } }), channel)).toMatchObject({ more: true });
  });
  it.each([
    ['51 listings', page(Array.from({ length: 51 }, (_, i) => listing(at(11) + i * MIN, null, 'x', i)))],
    ['another channel', page([{ ...listing(at(11), at(12)), appChannelId: 'c2' }])],
    ['another guide channel', page([{ ...listing(at(11), at(12)), xmltvChannelId: 'other.tv' }])],
    ['another revision', page([listing(at(11), at(12))], { sourceRevision: 4 })],
    ['a malformed listing', page([{ ...listing(at(11), at(12)), startMs: 'soon' } as unknown as Listing])],
  ])('is refused with %s', (_, value) => {
    expect(() => checkChannelPage(value, channel)).toThrow(SCOPE_MISMATCH);
  });
});

describe('focus moves', () => {
  // Row 0 has three cells, row 1 none, row 2 five.
  const grid = { rows: 3, toolbar: 4, columns: (row: number) => [4, 1, 6][row]! };
  const row = (r: number, column: number): FocusPlace => ({ area: 'row', row: r, column });
  it.each([
    [{ area: 'toolbar', index: 0 } as FocusPlace, 'ArrowRight', { area: 'toolbar', index: 1 }],
    [{ area: 'toolbar', index: 3 } as FocusPlace, 'ArrowRight', null],
    [{ area: 'toolbar', index: 0 } as FocusPlace, 'ArrowLeft', null],
    [{ area: 'toolbar', index: 2 } as FocusPlace, 'ArrowDown', row(0, 0)],
    [row(0, 0), 'ArrowUp', { area: 'toolbar', index: 0 }],
    [row(0, 2), 'ArrowRight', row(0, 3)],
    [row(0, 3), 'ArrowRight', null],
    [row(0, 0), 'ArrowLeft', null],
    // Down into a row with fewer columns lands on its last one, and on down it keeps that column.
    [row(0, 3), 'ArrowDown', row(1, 0)],
    [row(1, 0), 'ArrowDown', row(2, 0)],
    [row(2, 4), 'ArrowUp', row(1, 0)],
    [row(2, 1), 'ArrowDown', null],
    [row(1, 0), 'End', row(2, 0)],
    [row(2, 3), 'Home', row(0, 0)],
    [row(2, 3), 'Enter', null],
  ])('from %j, %s goes to %j', (from, key, to) => {
    expect(moveFocus(from, key, grid)).toEqual(to);
  });
});

describe('search words and the channel filter', () => {
  it.each([
    ['Evening News (Live)', 'news', true],
    ['Evening News (Live)', 'eve li', true],
    ['Evening News (Live)', 'ews', false],
    ['Match: City-United', 'united', true],
    ['ＦＩＦＡ Ｗｏｒｌｄ', 'fifa', true],
    ['Anything', '   ', false],
  ])('"%s" matched by "%s": %s', (text, search, expected) => {
    expect(matchesSearch(text, search)).toBe(expected);
  });

  it('keeps favourites, categories and the channels a search names, in their order', () => {
    const channels: TimelineChannel[] = [
      { ...channel, id: 'a', name: 'Alpha News', category: 'News', favorite: true },
      { ...channel, id: 'b', name: 'Bravo Sport', category: 'Sports' },
      { ...channel, id: 'c', name: 'Charlie', category: 'Movies', originalCategory: 'World news' },
    ];
    const ids = (list: TimelineChannel[]) => list.map((c) => c.id);
    expect(ids(visibleChannels(channels, 'all', ''))).toEqual(['a', 'b', 'c']);
    expect(ids(visibleChannels(channels, 'favorites', ''))).toEqual(['a']);
    expect(ids(visibleChannels(channels, 'news', ''))).toEqual(['a', 'c']);
    expect(ids(visibleChannels(channels, 'sports', ''))).toEqual(['b']);
    expect(ids(visibleChannels(channels, 'all', 'bra'))).toEqual(['b']);
  });
});

describe('the PPV badge of a listing', () => {
  const listing = (title: string, categories: string[] = []) => ({ title, categories: categories.map((text) => ({ text, lang: null })) });
  it.each([
    ['any listing of a PPV channel', listing('Evening News'), true, true],
    ['a PPV title on another channel', listing('UFC 300 PPV Main Card'), false, true],
    ['a pay-per-view category', listing('Title Fight', ['Pay Per View']), false, true],
    ['an ordinary listing', listing('Evening News', ['News']), false, false],
  ])('%s: %s', (_name, value, channelPpv, badged) => {
    expect(isPpvListing(value as never, channelPpv)).toBe(badged);
  });
});
