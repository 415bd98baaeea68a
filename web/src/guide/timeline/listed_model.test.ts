import { describe, expect, it } from 'vitest';
import type { ListedChannel } from '../../native/guide_replies';
import {
  checkInventory, decidedChannels, historyRowsDecided, listedCountText, nextMatchStart, withListedLinks, type ListedInventory,
} from './listed_model';
import { isPpvChannel, sameRow, visibleChannels, type TimelineChannel } from './timeline_model';

const channel = (id: string, change: Partial<TimelineChannel> = {}): TimelineChannel => ({
  id, sourceId: 'tv', name: id, category: 'General', originalCategory: '', favorite: false,
  guideSourceId: 'g', xmltvChannelId: `${id}.tv`, guideRevision: 2, ...change,
});
const listed = (id: string, filterMask = 0, change: Partial<ListedChannel> = {}): ListedChannel => ({
  catalogSourceId: 'tv', appChannelId: id, guideSourceId: 'g', xmltvChannelId: `${id}.tv`, sourceRevision: 2, filterMask, firstStartMs: 0, ...change,
});
const inventory = (channels: ListedChannel[], grouped = true): ListedInventory => ({
  catalogRevision: '5', databaseRevision: 9, channels,
  ...(grouped ? { groupingPolicy: 'exact-ordered-endpoints-policy-v2', viewRevision: '12' } : {}),
});

describe('the saved listings\' inventory', () => {
  it('keeps only listed channels and filters by its bits: favourites 1, news 2, sports 4, PPV 8', () => {
    const known = [channel('fav', { favorite: true }), channel('news'), channel('sport'), channel('fight'), channel('unlisted')];
    const { scope } = checkInventory(inventory([listed('fav', 1), listed('news', 2), listed('sport', 4), listed('fight', 8)]), '5', known);
    const shown = (filter: Parameters<typeof visibleChannels>[1]) => visibleChannels(known, filter, '', scope).map((c) => c.id);
    expect(shown('all')).toEqual(['fav', 'news', 'sport']);
    expect(shown('favorites')).toEqual(['fav']);
    expect(shown('news')).toEqual(['news']);
    expect(shown('sports')).toEqual(['sport']);
    expect(shown('ppv')).toEqual(['fight']);
  });

  it('reads an ungrouped inventory for membership only, the categories by their names', () => {
    const known = [channel('a', { category: 'News' }), channel('b', { category: 'Movies' }), channel('c', { category: 'News' })];
    const { scope } = checkInventory(inventory([listed('a'), listed('b')], false), '5', known);
    expect(visibleChannels(known, 'news', '', scope).map((c) => c.id)).toEqual(['a']);
  });

  it.each([
    ['another catalog revision', inventory([]), '6', 'Guide listing scope changed.'],
    ['a duplicated channel', inventory([listed('a'), listed('a')]), '5', 'Guide listing scope duplicated.'],
    ['a mask out of range', inventory([listed('a', 16)]), '5', 'Guide listing scope invalid.'],
    ['a revision below 1', inventory([listed('a', 0, { sourceRevision: 0 })]), '5', 'Guide listing scope invalid.'],
    ['an empty guide id', inventory([listed('a', 0, { xmltvChannelId: '' })]), '5', 'Guide listing scope invalid.'],
    ['another policy', { ...inventory([]), groupingPolicy: 'other' }, '5', 'Guide grouping policy invalid.'],
    ['a view revision past 2^63 - 1', { ...inventory([]), viewRevision: '9223372036854775808' }, '5', 'Guide grouping policy invalid.'],
    ['another guide channel', inventory([listed('a', 0, { xmltvChannelId: 'other.tv' })]), '5', 'Guide listing mapping changed.'],
    ['another guide revision', inventory([listed('a', 0, { sourceRevision: 3 })]), '5', 'Guide listing mapping changed.'],
    ['a favourite bit the channel does not have', inventory([listed('a', 1)]), '5', 'Guide listing mapping changed.'],
  ])('refuses %s', (_name, value, revision, message) => {
    expect(() => checkInventory(value, revision, [channel('a')])).toThrow(message);
  });

  it('counts the channels with listings', () => {
    expect([listedCountText(null), listedCountText(null, true), listedCountText(1), listedCountText(3), listedCountText(null, false, true)]).toEqual([
      'Checking saved listings…', 'Saved listings unavailable. Retry Now.', '1 channel with listings', '3 channels with listings',
      'Too many channels have saved listings to count here; every linked channel is shown.',
    ]);
  });
});

describe('pay-per-view channels', () => {
  it.each([
    ['Box Office PPV1', true],
    ['PPV', true],
    ['Main Event Pay-Per-View', true],
    ['payperview live', true],
    ['P.P.V. Events', true],
    ['Happy Valley', false],
    ['PPVX Sports', false],
  ])('%s: %s', (name, ppv) => {
    expect(isPpvChannel({ name, category: '', originalCategory: '' })).toBe(ppv);
  });

  it('shows a PPV channel only under the PPV filter, and outside listed mode also by its flag', () => {
    const known = [channel('plain'), channel('flagged', { ppv: true }), channel('named', { name: 'Fight Night PPV' })];
    expect(visibleChannels(known, 'all', '').map((c) => c.id)).toEqual(['plain']);
    expect(visibleChannels(known, 'ppv', '').map((c) => c.id)).toEqual(['flagged', 'named']);
  });
});

describe('the channel scope beside the category', () => {
  const known = [
    channel('late', { favorite: true }), channel('early'), channel('adult', { category: 'XXX Adult' }),
    channel('fight', { name: 'Fight Night PPV' }), channel('unwatched', { favorite: true }),
  ];
  const ids = (found: TimelineChannel[]) => found.map((c) => c.id);

  it('shows the history in its own order, hides adult channels unless allowed, and nothing without ids', () => {
    const history = { ids: ['early', 'adult', 'late'], hideAdult: true };
    expect(ids(visibleChannels(known, 'watched', '', undefined, { history }))).toEqual(['early', 'late']);
    expect(ids(visibleChannels(known, 'watched', '', undefined, { history: { ...history, hideAdult: false } })))
      .toEqual(['early', 'adult', 'late']);
    expect(visibleChannels(known, 'watched', '', undefined, {})).toEqual([]);
  });

  it('keeps favourites only across every category, and PPV channels under a sports scope that includes them', () => {
    expect(ids(visibleChannels(known, 'all', '', undefined, { favoritesOnly: true }))).toEqual(['late', 'unwatched']);
    const { scope } = checkInventory(inventory([listed('early', 4), listed('fight', 12), listed('late', 1)]), '5', known);
    const withScope = (includePpv: boolean) => ids(visibleChannels(known, 'sports', '', scope, { sports: { includePpv } }));
    // The inventory was read with the sports scope: every listed channel stands.
    expect(withScope(true)).toEqual(['late', 'early', 'fight']);
    expect(withScope(false)).toEqual(['late', 'early']);
  });

  it('outside listed mode takes the vocabulary for Sports, and a scope needs it', () => {
    const sportsMatch = (c: TimelineChannel) => c.id === 'early';
    expect(ids(visibleChannels(known, 'sports', '', undefined, { sportsMatch }))).toEqual(['early']);
    const named = [channel('named', { category: 'Sports' }), channel('early')];
    expect(ids(visibleChannels(named, 'sports', '', undefined, { sportsMatch }))).toEqual(['named', 'early']);
    expect(ids(visibleChannels(named, 'sports', '', undefined, { sportsMatch, sports: { includePpv: false } }))).toEqual(['early']);
  });
});

describe('Next match', () => {
  const HOUR = 3_600_000;
  // 10:40 on a whole-day clock: the current slot is 10:30, the horizon seven days on.
  const now = 10 * HOUR + 40 * 60_000;
  const start = 10.5 * HOUR;
  const horizon = start + 7 * 24 * HOUR;

  it.each([
    ['the earliest first start, down to its slot', [20.75 * HOUR, 30 * HOUR], 20.5 * HOUR],
    ['a listing running at the window end moves to the end', [12 * HOUR], start + 3 * HOUR],
    ['no later than the last window of the horizon', [horizon - HOUR], horizon - 3 * HOUR],
    ['nothing before the horizon', [horizon, undefined], null],
    ['no candidate', [], null],
  ])('%s', (_name, starts, expected) => {
    expect(nextMatchStart(starts as Array<number | undefined>, start, now)).toBe(expected);
  });

  it('does not move when the window already ends at the horizon', () => {
    expect(nextMatchStart([horizon - 2 * HOUR], horizon - 3 * HOUR, now)).toBeNull();
  });

  it('keeps the first starts of a checked inventory by identity', () => {
    const { firstStarts } = checkInventory(inventory([listed('a', 0, { firstStartMs: 42 })]), '5', [channel('a')]);
    expect([...firstStarts]).toEqual([[JSON.stringify(['tv', 'a']), 42]]);
  });
});

describe('the channels a partial inventory decides', () => {
  // Byte order puts "B" before "a" and "Z" before "é"; a later page may still list any channel
  // ordered after the last one read.
  const known = (...ids: Array<[string, string]>) => ids.map(([sourceId, id]) => channel(id, { sourceId }));
  it.each([
    ['nothing read yet', known(['tv', 'a']), undefined, []],
    ['the page order ahead of the last listed channel', known(['tv', 'a'], ['tv', 'b'], ['tv', 'c']), listed('b'), ['a', 'b']],
    ['every channel up to the last listed one', known(['tv', 'a'], ['tv', 'b']), listed('z'), ['a', 'b']],
    ['nothing past the first channel a later page may list', known(['tv', 'c'], ['tv', 'a']), listed('b'), []],
    ['ids by their bytes, not their letters', known(['tv', 'B'], ['tv', 'a'], ['tv', 'é']), listed('Z'), ['B']],
    ['the catalog source before the id', known(['radio', 'z'], ['tv', 'a'], ['uk', 'a']), listed('a'), ['z', 'a']],
  ])('%s', (_name, channels, last, decided) => {
    expect(decidedChannels(channels, last).map((c) => c.id)).toEqual(decided);
  });
});


describe('rows drawn before the page has read its mappings', () => {
  const unlinked = (id: string, sourceId = 'tv'): TimelineChannel => {
    const { guideSourceId: _g, xmltvChannelId: _x, guideRevision: _r, ...base } = channel(id, { sourceId });
    return base;
  };
  const links = (c: TimelineChannel) => [c.sourceId, c.id, c.guideSourceId ?? null, c.xmltvChannelId ?? null, c.guideRevision ?? null];

  it('take each listed channel\'s guide from the inventory, by identity, and leave the others as they are', () => {
    const stale = channel('stale', { guideSourceId: 'old', xmltvChannelId: 'old.tv', guideRevision: 1 });
    const linked = withListedLinks([unlinked('a'), unlinked('a', 'radio'), unlinked('b'), stale],
      inventory([listed('a', 0, { guideSourceId: 'g2', sourceRevision: 7 }), listed('stale')]));
    expect(linked.map(links)).toEqual([
      ['tv', 'a', 'g2', 'a.tv', 7], ['radio', 'a', null, null, null], ['tv', 'b', null, null, null], ['tv', 'stale', 'g', 'stale.tv', 2],
    ]);
  });

  it('stand for the channels the whole inventory shows, and the mapping check still runs against the page\'s links', () => {
    const page = [channel('a'), channel('b', { xmltvChannelId: 'moved.tv' })];
    const read = inventory([listed('a'), listed('b')]);
    const early = withListedLinks(page.map((c) => unlinked(c.id)), read);
    // The early rows pass their own check; the row of "a" stays when the page's links agree.
    expect(() => checkInventory(read, '5', early)).not.toThrow();
    expect(sameRow(early[0]!, page[0]!)).toBe(true);
    expect(sameRow(early[1]!, page[1]!)).toBe(false);
    expect(() => checkInventory(read, '5', page)).toThrow('Guide listing mapping changed.');
  });

  it.each([
    ['another name', { name: 'Renamed' }],
    ['another category', { category: 'News' }],
    ['another favourite flag', { favorite: true }],
    ['another guide revision', { guideRevision: 3 }],
  ])('are drawn again for %s', (_name, change) => {
    expect(sameRow(channel('a'), channel('a', change))).toBe(false);
  });
});

describe('the History rows a partial inventory decides', () => {
  // The page lists a, b, c, d; the inventory has been read up to b, so c and d may still come.
  const known = ['a', 'b', 'c', 'd'].map((id) => channel(id));
  const decided = known.slice(0, 2);
  const undecided = known.slice(2);
  const rows = (ids: string[]) => {
    const history = { ids, hideAdult: false };
    const shown = visibleChannels(decided, 'watched', '', undefined, { history });
    return historyRowsDecided(shown, undecided, history).map((c) => c.id);
  };
  it.each([
    ['none while a channel not yet decided was watched last', ['d', 'a', 'b'], []],
    ['those watched before the first one not yet decided', ['b', 'a', 'c', 'd'], ['b', 'a']],
    ['all when no channel left was watched', ['a', 'b'], ['a', 'b']],
    ['the ones before it, in history order', ['a', 'c', 'b'], ['a']],
  ])('%s', (_name, ids, expected) => {
    expect(rows(ids)).toEqual(expected);
  });

  it('keeps a decided channel whose id an undecided one of a later source shares: the page order puts it first', () => {
    const history = { ids: ['x'], hideAdult: false };
    const [radio, tv] = [channel('x', { sourceId: 'radio' }), channel('x', { sourceId: 'tv' })];
    expect(historyRowsDecided([radio], [tv], history)).toEqual([radio]);
    expect(visibleChannels([radio, tv], 'watched', '', undefined, { history })[0]).toBe(radio);
  });
});
