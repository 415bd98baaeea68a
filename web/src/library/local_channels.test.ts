import { describe, expect, it } from 'vitest';
import type { Filter, GeographyFilter, PageRequest, Sort } from './catalog_query';
import { filterChannels, localPage, localPager, personalChannels, type LocalChannel, type LocalLibrary, type LocalMarks, type PersonalLayer } from './local_channels';
import type { KnownProgramme } from './guide_rows';
import { sportsScope } from './sports_vocabulary';

// The same channels as the core's query tests, so that shared rules give the same order.
const CHANNELS: LocalChannel[] = [
  { id: 'bbc1', sourceId: 's1', name: 'BBC One', category: 'General', geography: { country: 'UK' } },
  { id: 'bbcn', sourceId: 's1', name: 'BBC News', category: 'News', geography: { country: 'UK' } },
  { id: 'cnn', sourceId: 's1', name: 'CNN International', category: 'News', geography: { country: 'US', state: 'US-GA' } },
  { id: 'espn', sourceId: 's1', name: 'ESPN', category: 'Sports', geography: { country: 'US' } },
  { id: 'ppv1', sourceId: 's1', name: 'UFC 300 PPV', category: 'Sports', geography: { country: 'US' } },
  { id: 'film', sourceId: 's1', name: 'Movie Central', category: 'Movies', geography: { country: 'DE' } },
  { id: 'arte', sourceId: 's1', name: 'Arte', category: 'Culture', geography: { country: 'FR', region: 'EU' } },
  { id: 'orf', sourceId: 's1', name: 'ORF 1', category: 'General', geography: { country: 'AT' } },
  { id: 'late', sourceId: 's1', name: 'Late Night', category: 'XXX Adult' },
  { id: 'abc', sourceId: 's1', name: 'Local 7', category: 'General', geography: { country: 'US' }, providerId: 'ABC.us' },
  { id: 'zdf', sourceId: 's2', name: 'ZDF', category: 'General', geography: { country: 'DE' } },
];

const marksOf = (favorites: string[], slow: string[] = [], dead: string[] = []): LocalMarks => ({
  favorite: (id) => favorites.includes(id),
  slow: (id) => slow.includes(id),
  notResponding: (id) => dead.includes(id),
});

type Request = Omit<PageRequest, 'requestId'>;
const request = (over: Partial<Request> = {}): Request => ({
  schemaVersion: 1, query: '', filter: 'all', sort: 'name', pageSize: 50, favoritesFirst: false, ...over,
});
const ids = (over: Partial<Request>, marks = marksOf(['cnn', 'arte'])): string[] =>
  filterChannels(CHANNELS, request(over), marks).map((channel) => channel.id);

describe('in-memory channel list', () => {
  it.each<[string, Filter, string, GeographyFilter | undefined, boolean, boolean, string[]]>([
    ['everything but pay-per-view', 'all', '', undefined, false, false, ['arte', 'bbcn', 'bbc1', 'cnn', 'espn', 'late', 'abc', 'film', 'orf', 'zdf']],
    ['hiding adult', 'all', '', undefined, false, true, ['arte', 'bbcn', 'bbc1', 'cnn', 'espn', 'abc', 'film', 'orf', 'zdf']],
    ['news', 'news', '', undefined, false, false, ['bbcn', 'cnn']],
    ['sports leaves pay-per-view out', 'sports', '', undefined, false, false, ['espn']],
    ['pay-per-view', 'ppv', '', undefined, false, false, ['ppv1']],
    ['movies', 'movies', '', undefined, false, false, ['film']],
    ['a search under the pay-per-view filter', 'ppv', 'ufc', undefined, false, false, ['ppv1']],
    ['favourites', 'favorites', '', undefined, false, false, ['arte', 'cnn']],
    ['news among favourites', 'news', '', undefined, true, false, ['cnn']],
    ['unresponsive without checks', 'unresponsive', '', undefined, false, false, []],
    ['three letters', 'all', 'bbc', undefined, false, false, ['bbcn', 'bbc1']],
    ['one character', 'all', '7', undefined, false, false, ['abc']],
    ['two characters', 'all', 'zd', undefined, false, false, ['zdf']],
    ['category words', 'all', 'news', undefined, false, false, ['bbcn', 'cnn']],
    ['provider network word', 'all', 'abc', undefined, false, false, ['abc']],
    ['no match', 'all', 'nothing like it', undefined, false, false, []],
    ['country', 'all', '', { country: 'DE' }, false, false, ['film', 'zdf']],
    ['countries', 'all', '', { countries: ['AT', 'FR'] }, false, false, ['arte', 'orf']],
    ['state', 'all', '', { state: 'US-GA' }, false, false, ['cnn']],
    ['region null in a country', 'all', '', { country: 'FR', region: null }, false, false, []],
    ['no country', 'all', '', { country: null }, false, false, ['late']],
    ['country name from the built-in table', 'all', 'austria', undefined, false, false, ['orf']],
  ])('%s', (_name, filter, query, geography, favoritesOnly, hideAdult, expected) => {
    expect(ids({ filter, query, ...(geography ? { geography } : {}), favoritesOnly, hideAdult })).toEqual(expected);
  });

  it('compares the search as the list normalises it (full-width letters)', () => {
    // The list hands over NFKC, lower-cased text; the same channel is found either way.
    expect(ids({ query: '\uff22\uff22\uff23 news'.normalize('NFKC').toLowerCase() })).toEqual(['bbcn']);
  });

  it.each<[string, Partial<Request>, LocalMarks, string[]]>([
    ['source order keeps the catalog order', { sort: 'source' as Sort, filter: 'news' }, marksOf([]), ['bbcn', 'cnn']],
    ['favourites first keep their own order', { favoritesFirst: true }, marksOf(['cnn', 'arte']),
      ['arte', 'cnn', 'bbcn', 'bbc1', 'espn', 'late', 'abc', 'film', 'orf', 'zdf']],
    ['slow channels go last within favourites and the rest', { favoritesFirst: true, filter: 'news' },
      marksOf(['bbcn', 'cnn'], ['bbcn']), ['cnn', 'bbcn']],
    ['slow after quick without favourites', { sort: 'source' as Sort, query: 'bbc' }, marksOf([], ['bbc1']), ['bbcn', 'bbc1']],
    ['geography orders by country name, then name', { sort: 'geography' as Sort, filter: 'general' as Filter },
      marksOf([]), ['orf', 'zdf', 'bbc1', 'abc']],
    ['not responding lists the marked ones', { filter: 'unresponsive' }, marksOf([], [], ['zdf', 'espn']), ['espn', 'zdf']],
  ])('%s', (_name, over, marks, expected) => {
    expect(ids(over, marks)).toEqual(expected);
  });

  it('lists the history in its own order and still hides adult channels', () => {
    const history = ['zdf', 'ppv1', 'late', 'gone', 'bbc1'];
    expect(ids({ filter: 'watched', historyIds: history })).toEqual(['zdf', 'ppv1', 'late', 'bbc1']);
    expect(ids({ filter: 'watched', historyIds: history, hideAdult: true })).toEqual(['zdf', 'ppv1', 'bbc1']);
  });

  it.each<[string, string, { sport?: string; league?: string }, string[]]>([
    ['a plain search keeps pay-per-view out', 'ufc', {}, []],
    ['a league search lets its pay-per-view in', 'nba', {}, ['nbappv', 'nba']],
    ['a sport facet keeps channels about it', '', { sport: 'basketball' }, ['nbappv', 'nba']],
  ])('sports: %s', (_name, query, facet, expected) => {
    const channels = [...CHANNELS, { id: 'nba', sourceId: 's1', name: 'NBA TV', category: 'Sports' },
      { id: 'nbappv', sourceId: 's1', name: 'NBA Finals PPV', category: 'Sports' }];
    const sports = sportsScope(query, facet, Date.UTC(2026, 0, 1));
    const found = filterChannels(channels, request({ query, filter: facet.sport ? 'sports' : 'all', ...(sports ? { sports } : {}) }), marksOf([]));
    expect(found.map((channel) => channel.id)).toEqual(expected);
  });

  describe('programme matches', () => {
    const NOW = Date.UTC(2026, 0, 1, 18, 0);
    const HOUR = 3_600_000;
    const channels: LocalChannel[] = [
      { id: 'local', sourceId: 's1', name: 'Channel 5', category: 'General' },
      { id: 'later', sourceId: 's1', name: 'Channel 9', category: 'General' },
      { id: 'film', sourceId: 's1', name: 'Movie Central', category: 'Movies' },
      { id: 'fan', sourceId: 's1', name: 'Fan Sports', category: 'General' },
      { id: 'club', sourceId: 's1', name: 'Club Football TV', category: 'Soccer' },
    ];
    const known: Record<string, KnownProgramme[]> = {
      local: [{ title: 'NFL Football: Chiefs at Bills', categories: [], startMs: NOW, stopMs: NOW + 3 * HOUR }],
      // Past the end of the sports window.
      later: [{ title: 'NFL Football: Jets at Bears', categories: [], startMs: NOW + 8 * 24 * HOUR, stopMs: NOW + 8 * 24 * HOUR + HOUR }],
      film: [{ title: 'Premier League Football', categories: [], startMs: NOW, stopMs: NOW + HOUR }],
      fan: [{ title: 'Premier League Football PPV', categories: [], startMs: NOW, stopMs: NOW + HOUR }],
    };
    const programmes = (channel: LocalChannel): KnownProgramme[] => known[channel.id] ?? [];
    const found = (query: string, filter: Filter = 'all', facet: { sport?: string; league?: string } = {}, withProgrammes = true) => {
      const sports = sportsScope(query, facet, NOW);
      return filterChannels(channels, request({ query, filter, sort: 'source', ...(sports ? { sports } : {}) }), marksOf([]),
        withProgrammes ? programmes : undefined).map((channel) => channel.id);
    };

    it('keeps a channel whose known programme in the sports window passes the sports rules', () => {
      expect(found('nfl')).toEqual(['local']);
      expect(found('nfl', 'all', {}, false)).toEqual([]);
      expect(found('', 'sports', { league: 'nfl' })).toEqual(['local']);
    });

    it('under pay-per-view counts only programmes that read as pay-per-view', () => {
      expect(found('premier league', 'ppv')).toEqual(['fan']);
    });

    it('orders football alone as direct matches, then programme matches, then sports names', () => {
      // The film channel is left out by its category, whatever it shows.
      expect(found('football')).toEqual(['club', 'local', 'fan']);
    });
  });

  it('answers pages of the sorted result with the total count', () => {
    const marks = marksOf(['cnn']);
    const first = localPage(CHANNELS, request({ pageSize: 4, favoritesFirst: true }), marks, '7');
    const second = localPage(CHANNELS, request({ pageSize: 4, startIndex: 4, favoritesFirst: true }), marks, '7');
    const whole = filterChannels(CHANNELS, request({ favoritesFirst: true }), marks).map((channel) => channel.id);
    expect(first.totalCount).toBe(whole.length);
    expect([...first.rows, ...second.rows].map((row) => row.id)).toEqual(whole.slice(0, 8));
    expect(first.rows[0]).toMatchObject({ id: 'cnn', favorite: true });
    expect(first.rows[1]?.favorite).toBe(false);
    expect(second.startIndex).toBe(4);
    expect(first.catalogRevision).toBe('7');
  });
});

describe('the preview\'s personal layer', () => {
  const layer = (over: Partial<PersonalLayer> = {}): PersonalLayer => ({ favorites: [], removedChannels: [], ...over });
  const library = (personal: PersonalLayer, marksKey: unknown = 'none'): LocalLibrary => ({
    channels: CHANNELS, layer: personal, notResponding: (id) => id === 'zdf', slow: () => false, marksKey, revision: '3',
  });
  const total = (pager: ReturnType<typeof localPager>, personal: PersonalLayer, over: Partial<Request> = {}) =>
    pager(library(personal), request({ favoritesFirst: true, ...over })).totalCount;

  it('shows the user\'s category and keeps the source\'s as the original one', () => {
    const shown = personalChannels(CHANNELS, layer({
      channelCategoryOverrides: [{ channelId: 'arte', category: 'News' }, { channelId: 'espn', category: 'Sports' }],
    }));
    expect(shown.find((channel) => channel.id === 'arte')).toMatchObject({ category: 'News', originalCategory: 'Culture' });
    // The same category as the source's is no change of the user's.
    expect(shown.find((channel) => channel.id === 'espn')?.originalCategory).toBeUndefined();
    expect(CHANNELS.find((channel) => channel.id === 'arte')?.category).toBe('Culture');
    expect(ids({ filter: 'news' }, marksOf([]))).toEqual(['bbcn', 'cnn']);
    expect(filterChannels(shown, request({ filter: 'news' }), marksOf([])).map((channel) => channel.id)).toEqual(['arte', 'bbcn', 'cnn']);
  });

  it.each<[string, Partial<Request>, number, number]>([
    ['everything', {}, 10, 9],
    ['the favourites filter', { filter: 'favorites' }, 2, 1],
    ['favourites only', { favoritesOnly: true }, 2, 1],
    ['news', { filter: 'news' }, 2, 1],
    ['not responding', { filter: 'unresponsive' }, 1, 1],
    ['a search for it', { query: 'cnn' }, 1, 0],
  ])('a removed channel leaves the list and the count of %s', (_name, over, before, after) => {
    const pager = localPager();
    expect(total(pager, layer({ favorites: ['cnn', 'arte'] }), over)).toBe(before);
    // The same pager, asked again after the removal, must not answer from its earlier result.
    const removed = layer({ favorites: ['cnn', 'arte'], removedChannels: ['cnn'] });
    expect(total(pager, removed, over)).toBe(after);
    expect(pager(library(removed), request({ favoritesFirst: true, pageSize: 50, ...over })).rows.map((row) => row.id)).not.toContain('cnn');
  });

  it('orders a new favourite first and marks it on the next page read', () => {
    const pager = localPager();
    const page = (personal: PersonalLayer) => pager(library(personal), request({ favoritesFirst: true, pageSize: 2 }));
    expect(page(layer()).rows.map((row) => [row.id, row.favorite])).toEqual([['arte', false], ['bbcn', false]]);
    expect(page(layer({ favorites: ['zdf'] })).rows.map((row) => [row.id, row.favorite])).toEqual([['zdf', true], ['arte', false]]);
    expect(page(layer()).rows[0]?.id).toBe('arte');
  });

  it('reads the result again when the marks change under the same request', () => {
    const pager = localPager();
    const asked = request({ filter: 'unresponsive' });
    expect(pager(library(layer()), asked).totalCount).toBe(1);
    const marked = { ...library(layer(), 'later'), notResponding: (id: string) => id === 'zdf' || id === 'orf' };
    expect(pager(marked, asked).totalCount).toBe(2);
  });
});
