import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  artworkCategory, baseRowHeightFor, ChannelList, chooseListMode, countText, emptyText, grownRowHeight, monogram, normaliseQuery,
  rowBadges, validRowHeight, type ChannelListElements,
} from './channel_list';
import type { ChannelWindow, WindowInput } from './channel_window';
import type { GeographyRegistry } from './geography_registry';

describe('channel list texts', () => {
  it.each([
    [{ failed: true, closed: false, known: true, total: 3 }, 'Channels unavailable'],
    [{ failed: false, closed: true, known: true, total: 3 }, 'Channels unavailable'],
    [{ failed: false, closed: false, known: false, total: 0 }, 'Loading channels…'],
    [{ failed: false, closed: false, known: true, total: 1 }, '1 channel'],
    [{ failed: false, closed: false, known: true, total: 100_000 }, `${(100_000).toLocaleString()} channels`],
    // The history view counts nothing until the history has loaded; other views do not wait for it.
    [{ failed: false, closed: false, known: true, total: 4, filter: 'watched' as const, history: 'loading' as const }, 'Loading History…'],
    [{ failed: false, closed: false, known: true, total: 4, filter: 'all' as const, history: 'loading' as const }, '4 channels'],
    [{ failed: true, closed: false, known: true, total: 4, filter: 'watched' as const, history: 'loading' as const }, 'Channels unavailable'],
  ])('counts %o as %s', (state, text) => {
    expect(countText(state)).toBe(text);
  });

  it.each([
    [{ loading: true, failed: false, filter: 'all' as const, query: '' }, 'Loading channels…'],
    [{ loading: false, failed: true, filter: 'all' as const, query: '' }, 'Channels could not be loaded. Try another filter or refresh.'],
    [{ loading: false, failed: false, filter: 'watched' as const, query: '' }, 'No watched channels here. Play a channel, or change the search or location filter.'],
    [{ loading: false, failed: false, filter: 'all' as const, query: '', libraryEmpty: 'no-sources' as const }, 'Select the search icon to find channels.'],
    [{ loading: false, failed: false, filter: 'all' as const, query: '', libraryEmpty: 'removed-channels' as const }, 'All saved channels are removed. Restore removed channels in Settings.'],
    [{ loading: false, failed: false, filter: 'news' as const, query: 'bbc' }, 'No matching channels or saved guide listings. Programme matches need a connected guide.'],
    [{ loading: false, failed: false, filter: 'news' as const, query: '' }, 'No channels here. Try another filter or search.'],
    // A failed history outranks every other reason under "watched", and only there.
    [{ loading: true, failed: true, filter: 'watched' as const, query: '', history: 'failed' as const }, 'History could not be loaded or saved. Try again after reopening the app.'],
    [{ loading: true, failed: false, filter: 'watched' as const, query: '', history: 'loading' as const }, 'Loading History…'],
    [{ loading: false, failed: false, filter: 'watched' as const, query: '', history: 'ready' as const }, 'No watched channels here. Play a channel, or change the search or location filter.'],
    [{ loading: false, failed: false, filter: 'news' as const, query: '', history: 'failed' as const }, 'No channels here. Try another filter or search.'],
  ])('explains an empty list: %o', (state, text) => {
    expect(emptyText(state)).toBe(text);
  });

  it.each([
    ['Sky Sports News', 'SS', 'Sports News', 'news'],
    ['  ', 'TV', '', 'other'],
    ['écran', 'É', 'Kids & Family', 'kids'],
  ])('draws the artwork of %j', (name, letters, category, art) => {
    expect(monogram(name)).toBe(letters);
    expect(artworkCategory(category)).toBe(art);
  });

  it('normalises search text and picks the row height for the window', () => {
    expect(normaliseQuery('  ＢＢＣ One ')).toBe('bbc one');
    expect([baseRowHeightFor(1280, 800), baseRowHeightFor(900, 500), baseRowHeightFor(360, 480)]).toEqual([72, 60, 72]);
  });

  it.each([
    // width, height, television, base height
    [1100, 600, false, 72],
    [1920, 1080, false, 72],
    [1099, 600, false, 60],
    [700, 600, false, 60],
    [1100, 599, false, 60],
    [699, 600, false, 72],
    [900, 601, false, 72],
    [360, 480, false, 72],
    [1920, 1080, true, 52],
    [900, 500, true, 52],
  ])('a %ix%i window (television %s) has %i-pixel rows', (width, height, television, base) => {
    expect(baseRowHeightFor(width, height, television)).toBe(base);
  });

  it.each([
    [48, true], [512, true], [72, true],
    [47, false], [513, false], [60.5, false], [Number.NaN, false], ['72', false], [undefined, false], [2 ** 53, false],
  ])('takes %o as a base row height: %s', (value, valid) => {
    if (valid) expect(validRowHeight(value)).toBe(value);
    else expect(() => validRowHeight(value)).toThrow('Channel row height is invalid.');
  });

  it.each([
    // current height, measured rows (text block, padding), grown height
    [52, [], 52],
    [52, [{ text: 30, padding: 8 }], 52],
    [52, [{ text: 38, padding: 8 }], 52],
    [52, [{ text: 38.2, padding: 8 }], 53],
    [52, [{ text: 20, padding: 0 }, { text: 57.5, padding: 4 }, { text: 40, padding: 4 }], 68],
    [72, [{ text: 200, padding: 0 }], 206],
  ])('grows %i-pixel rows measured as %o to %i', (current, rows, grown) => {
    expect(grownRowHeight(current, rows)).toBe(grown);
  });

  it.each([
    [false, { notResponding: false, slow: false }, []],
    [true, { notResponding: false, slow: false }, ['PPV']],
    [false, { notResponding: false, slow: true }, ['Slow']],
    // A channel that stopped responding is not also called slow.
    [false, { notResponding: true, slow: true }, ['Not responding']],
    [true, { notResponding: true, slow: false }, ['PPV', 'Not responding']],
  ])('badges a row (PPV %s, marks %o) as %j', (ppv, marks, texts) => {
    const badges = rowBadges(ppv, marks);
    expect(badges.map(([, text]) => text)).toEqual(texts);
    const classes: Record<string, string> = { PPV: 'ppv-badge', Slow: 'channel-slow-mark', 'Not responding': 'channel-dead-mark' };
    expect(badges.map(([name]) => name)).toEqual(texts.map((text) => classes[text]));
  });
});

describe('the list mode', () => {
  const builtIn: GeographyRegistry = {
    countries: [{ code: 'US', name: 'United States' }, { code: 'ZZ', name: 'ZZ' }],
    regions: [{ code: 'SOUTH', name: 'SOUTH', countries: ['US'] }],
    states: [{ code: 'US-TX', name: 'Texas', country: 'US' }],
  };
  const renamed = (change: Partial<GeographyRegistry>): GeographyRegistry => ({ ...builtIn, ...change });
  it.each<[string, (() => boolean) | undefined, GeographyRegistry | undefined, 'indexed' | 'local']>([
    ['no core', undefined, undefined, 'local'],
    ['a core not ready', () => false, undefined, 'local'],
    ['a ready core', () => true, undefined, 'indexed'],
    ['a ready core with the built-in names', () => true, builtIn, 'indexed'],
    ['a ready core with no places at all', () => true, { countries: [], regions: [], states: [] }, 'indexed'],
    ['a country named by the platform', () => true, renamed({ countries: [{ code: 'HK', name: 'Hong Kong SAR China' }] }), 'local'],
    ['a region with a name of its own', () => true, renamed({ regions: [{ code: 'SOUTH', name: 'The South', countries: ['US'] }] }), 'local'],
    ['a subdivision named otherwise', () => true, renamed({ states: [{ code: 'US-TX', name: 'Lone Star', country: 'US' }] }), 'local'],
    ['no core, with the built-in names', undefined, builtIn, 'local'],
    ['a core not ready, with the built-in names', () => false, builtIn, 'local'],
  ])('%s: %s', (_, ready, registry, mode) => {
    expect(chooseListMode(ready, registry)).toBe(mode);
  });
});

describe('the list switches between the core and memory', () => {
  beforeEach(() => vi.stubGlobal('requestAnimationFrame', () => 1));
  afterEach(() => vi.unstubAllGlobals());

  // A window that only records its resets; the list draws nothing while no frame runs.
  function mounted(ready?: { value: boolean }) {
    const resets: Array<{ input: WindowInput; identity: string; keepAnchor: boolean }> = [];
    const window_ = {
      reset: (input: WindowInput, identity: string, keepAnchor: boolean) => void resets.push({ input, identity, keepAnchor }),
      waiting: false,
    } as unknown as ChannelWindow;
    const element = () => ({ addEventListener() {}, style: { setProperty() {} }, scrollTop: 0 });
    const elements = { list: element(), spacer: element(), rows: element(), count: element(), empty: element() };
    const list = new ChannelList(window_, elements as unknown as ChannelListElements, {
      onSelect: () => undefined, baseRowHeight: 72, ...(ready ? { indexedReady: () => ready.value } : {}),
    });
    return { list, resets, scroll: elements.list };
  }
  const HONG_KONG: GeographyRegistry = { countries: [{ code: 'HK', name: 'Hong Kong SAR China' }], regions: [], states: [] };
  const US: GeographyRegistry = { countries: [{ code: 'US', name: 'United States' }], regions: [], states: [] };

  it('a registry with names of its own moves the same query to memory and back, each time from the top', () => {
    const { list, resets, scroll } = mounted({ value: true });
    list.start();
    expect(list.mode).toBe('indexed');
    scroll.scrollTop = 720;
    list.setGeography({}, 'source', US);
    // Same query, same mode: the list keeps its place.
    expect([list.mode, resets.at(-1)!.keepAnchor, scroll.scrollTop]).toEqual(['indexed', true, 720]);
    list.setGeography({}, 'source', HONG_KONG);
    expect([list.mode, resets.at(-1)!.keepAnchor, scroll.scrollTop]).toEqual(['local', false, 0]);
    expect(resets.at(-1)!.identity).not.toBe(resets.at(-2)!.identity);
    scroll.scrollTop = 360;
    list.setGeography({}, 'source', US);
    expect([list.mode, resets.at(-1)!.keepAnchor, scroll.scrollTop]).toEqual(['indexed', false, 0]);
    expect(resets.map((reset) => reset.input)).toEqual(Array(4).fill({ query: '', filter: 'all', sort: 'source', hideAdult: true }));
  });

  it('a reload chooses again: a core that is not ready is left for memory, and taken back once ready', () => {
    const ready = { value: true };
    const { list, resets } = mounted(ready);
    list.start();
    list.reload('7:0');
    expect([list.mode, resets.length]).toEqual(['indexed', 2]);
    list.reload('7:0');
    expect(resets).toHaveLength(2);
    ready.value = false;
    list.reload('7:0');
    expect([list.mode, resets.length, resets.at(-1)!.keepAnchor]).toEqual(['local', 3, false]);
    // A new catalog while still not ready stays in memory, keeping its place.
    list.reload('8:0');
    expect([list.mode, resets.length, resets.at(-1)!.keepAnchor]).toEqual(['local', 4, true]);
    ready.value = true;
    list.reload('8:0');
    expect([list.mode, resets.length, resets.at(-1)!.keepAnchor]).toEqual(['indexed', 5, false]);
  });

  it('without a core the list stays in memory whatever the registry', () => {
    const { list, resets } = mounted();
    list.start();
    list.setGeography({}, 'source', US);
    expect([list.mode, resets.length]).toEqual(['local', 2]);
  });
});
