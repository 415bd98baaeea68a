import { describe, expect, it } from 'vitest';
import type { GeographyFilter } from './catalog_query';
import { COUNTRIES, POPULATION, SUBDIVISIONS } from './geography_tables';
import { countryName, type Geography } from './geography_registry';
import { compareCountries, matchesGeography, SortPanelState, subdivisionName, UNKNOWN } from './sort_panel';

const at = (country?: string, region?: string, state?: string): { geography?: Geography } => {
  const geography: Geography = {};
  if (country) geography.country = country;
  if (region) geography.region = region;
  if (state) geography.state = state;
  return Object.keys(geography).length > 0 ? { geography } : {};
};

describe('geography filter', () => {
  it.each<[string, Geography | undefined, GeographyFilter, boolean]>([
    ['empty filter', { country: 'FR' }, {}, true],
    ['equal country', { country: 'FR' }, { country: 'FR' }, true],
    ['other country', { country: 'DE' }, { country: 'FR' }, false],
    ['null country wants none', undefined, { country: null }, true],
    ['null country refuses one', { country: 'FR' }, { country: null }, false],
    ['region code', { country: 'US', region: 'WEST' }, { country: 'US', region: 'WEST' }, true],
    ['region null refuses a region', { country: 'US', region: 'WEST' }, { country: 'US', region: null }, false],
    ['state equal', { country: 'US', state: 'US-TX' }, { country: 'US', state: 'US-TX' }, true],
    ['state differs', { country: 'US', state: 'US-CA' }, { country: 'US', state: 'US-TX' }, false],
    ['countries includes', { country: 'CA' }, { countries: ['US', 'CA'] }, true],
    ['countries excludes', { country: 'FR' }, { countries: ['US', 'CA'] }, false],
    ['countries needs a country', undefined, { countries: ['US', 'CA'] }, false],
  ])('%s', (_name, geography, filter, expected) => {
    expect(matchesGeography(geography, filter)).toBe(expected);
  });
});

describe('country order', () => {
  it('lists the fixed first group in order, then English-speaking, then the rest, each by population', () => {
    const codes = ['FR', 'UK', 'DE', 'IN', 'IE', 'US', 'CA', 'NG', 'AU', 'NZ', 'JM', 'AT'];
    expect([...codes].sort((a, b) => compareCountries(a, b))).toEqual(
      ['US', 'CA', 'UK', 'AU', 'NZ', 'IE', 'IN', 'NG', 'JM', 'DE', 'FR', 'AT'],
    );
  });

  it('puts a country with a population figure before one without, then goes by name', () => {
    // Neither XK nor BV has a figure; "Bouvet Island" sorts before "Kosovo".
    expect(['XK', 'BV', 'MC'].sort((a, b) => compareCountries(a, b))).toEqual(['MC', 'BV', 'XK']);
  });

  it('puts the preferred country first, inside its group or not', () => {
    expect(['US', 'DE', 'FR'].sort((a, b) => compareCountries(a, b, 'FR'))).toEqual(['FR', 'US', 'DE']);
    expect(['US', 'CA', 'UK'].sort((a, b) => compareCountries(a, b, 'UK'))).toEqual(['UK', 'US', 'CA']);
  });

  it('counts the preferred country among the English-speaking group of the panel', () => {
    const view = new SortPanelState(() => 'FR').view([at('FR'), at('DE'), at('US')]);
    expect(view.english.map((c) => c.code)).toEqual(['FR', 'US']);
    expect(view.other.map((c) => c.code)).toEqual(['DE']);
  });
});

describe('location and sort panel state', () => {
  const channels = [
    at('US', 'WEST', 'US-CA'), at('US', 'WEST', 'US-CA'), at('US', 'SOUTH', 'US-TX'), at('US'),
    at('UK'), at('FR'), at('FR'), at(), at('CA'),
  ];

  it('counts channels per country, groups them and presses "All countries" while none is chosen', () => {
    const view = new SortPanelState().view(channels);
    expect(view.total).toBe(9);
    expect(view.english.map((c) => [c.code, c.count])).toEqual([['US', 4], ['CA', 1], ['UK', 1]]);
    expect(view.other.map((c) => [c.label, c.count])).toEqual([['France', 2]]);
    expect(view.unknown).toMatchObject({ label: 'Unknown', count: 1, checked: false });
    expect(view.regions).toBeNull();
  });

  it.each<[string, string[], GeographyFilter]>([
    ['nothing chosen', [], {}],
    ['one country', ['FR'], { country: 'FR' }],
    ['several countries', ['FR', 'US'], { countries: ['FR', 'US'] }],
    ['unknown', [UNKNOWN], { country: null }],
    ['unknown then Canada', [UNKNOWN, 'CA'], { country: 'CA' }],
    ['Canada then unknown', ['CA', UNKNOWN], { country: null }],
    ['a country chosen twice', ['FR', 'US', 'FR'], { country: 'US' }],
  ])('turns %s into the filter', (_name, clicks, filter) => {
    const state = new SortPanelState();
    for (const code of clicks) state.toggle(code);
    expect(state.filter()).toEqual(filter);
  });

  it('refuses a 65th country', () => {
    const state = new SortPanelState();
    const codes = Array.from({ length: 65 }, (_, i) => `C${String(i).padStart(2, '0')}`);
    const taken = codes.map((code) => state.toggle(code));
    expect(taken.filter(Boolean)).toHaveLength(64);
    expect(taken[64]).toBe(false);
    expect(state.filter().countries).toEqual(codes.slice(0, 64));
  });

  it('offers regions and states for one known country and narrows the filter', () => {
    const state = new SortPanelState();
    state.toggle('US');
    let view = state.view(channels);
    expect(view.regions?.map((o) => [o.value, o.count])).toEqual([['', 4], ['SOUTH', 1], ['WEST', 2], [UNKNOWN, 1]]);
    state.setRegion('WEST');
    view = state.view(channels);
    expect(view.states?.map((o) => [o.value, o.label, o.count])).toEqual([['', 'All', 2], ['US-CA', 'California', 2]]);
    state.setState('US-CA');
    expect(state.filter()).toEqual({ country: 'US', region: 'WEST', state: 'US-CA' });
    state.setRegion(UNKNOWN);
    expect(state.filter()).toEqual({ country: 'US', region: null });
    state.toggle('FR');
    expect(state.view(channels).regions).toBeNull();
    expect(state.filter()).toEqual({ countries: ['US', 'FR'] });
  });

  it('shows an account\'s country summary: its counts and total, named countries, no region or state', () => {
    const state = new SortPanelState();
    const summary = { total: 7, countries: [{ code: 'FR', count: 3 }, { code: 'US', count: 2 }, { code: null, count: 2 }] };
    const view = state.view([], summary);
    expect(view.total).toBe(7);
    expect(view.english.map((c) => [c.code, c.label, c.count])).toEqual([['US', 'United States', 2]]);
    expect(view.other.map((c) => [c.label, c.count])).toEqual([['France', 3]]);
    expect(view.unknown).toMatchObject({ count: 2 });
    state.toggle('US');
    state.toggle('DE');
    state.toggle('DE');
    expect(state.view([], summary).regions).toBeNull();
    expect(state.filter()).toEqual({ country: 'US' });
    // A chosen country the summary no longer lists stays offered with nothing in it.
    state.toggle('IT');
    expect(state.view([], { total: 0, countries: [] }).other.map((c) => [c.code, c.count, c.checked])).toEqual([['IT', 0, true]]);
  });

  it('drops a chosen region that is no longer among the channels', () => {
    const state = new SortPanelState();
    state.toggle('US');
    state.setRegion('EAST');
    expect(state.view(channels).region).toBe('');
    expect(state.filter()).toEqual({ country: 'US' });
  });

  it('shows a chosen country missing from the channels with 0', () => {
    const state = new SortPanelState();
    state.toggle('DE');
    expect(state.view(channels).other.map((c) => [c.code, c.count, c.checked])).toEqual([['DE', 0, true], ['FR', 2, false]]);
  });

  it('keeps one sort for favourites only and one for the rest', () => {
    const state = new SortPanelState();
    state.setSort('name');
    state.favoritesOnly = true;
    expect([state.sort, state.view([]).sortLabel]).toEqual(['source', 'Sort favorites']);
    state.setSort('geography');
    state.favoritesOnly = false;
    expect([state.sort, state.view([]).sortLabel]).toEqual(['name', 'Sort']);
  });

  it.each<GeographyFilter>([{}, { country: 'US', region: 'WEST', state: 'US-CA' }, { country: null }, { countries: ['UK', 'IE'] }])(
    'restores %o', (filter) => {
      const state = new SortPanelState();
      state.restore(filter, 'geography');
      expect([state.filter(), state.sort]).toEqual([filter, 'geography']);
    },
  );
});

describe('built-in geography tables', () => {
  it('hold 250 countries in name order, the United Kingdom as UK and Kosovo as XK', () => {
    expect(COUNTRIES).toHaveLength(250);
    const names = COUNTRIES.map(([, name]) => name.toLowerCase());
    expect(names).toEqual([...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));
    const codes = new Set(COUNTRIES.map(([code]) => code));
    expect(codes.size).toBe(250);
    expect([codes.has('UK'), codes.has('XK'), codes.has('GB')]).toEqual([true, true, false]);
  });

  it('key subdivisions by their country code, the United Kingdom under UK-', () => {
    const codes = Object.keys(SUBDIVISIONS);
    expect(codes.every((code) => /^[A-Z]{2}-[A-Z0-9]{1,8}$/.test(code))).toBe(true);
    expect(codes.some((code) => code.startsWith('GB-'))).toBe(false);
    expect([SUBDIVISIONS['UK-SCT'], SUBDIVISIONS['US-TX']]).toEqual(['Scotland', 'Texas']);
  });

  it('give population only for listed countries, as positive whole numbers', () => {
    const codes = new Set(COUNTRIES.map(([code]) => code));
    for (const [code, people] of Object.entries(POPULATION)) {
      expect(codes.has(code), code).toBe(true);
      expect(Number.isSafeInteger(people) && people > 0, code).toBe(true);
    }
    expect(POPULATION['UK']).toBeGreaterThan(POPULATION['IE']!);
  });

  it('name countries and subdivisions, falling back to the code', () => {
    expect(countryName('XK')).toBe('Kosovo');
    expect(countryName('UK')).toBe('United Kingdom');
    expect(subdivisionName('US-TX')).toBe('Texas');
    expect(subdivisionName('US-ZZ')).toBe('US-ZZ');
  });
});

describe('location panel labels', () => {
  it('names its choices from the registry of the channels shown, and a chosen country no longer present by its code', () => {
    const state = new SortPanelState();
    state.toggle('FR');
    state.toggle('DE');
    const view = state.view([at('FR'), at('US', 'WEST', 'US-CA')]);
    expect(view.registry.countries.map((c) => c.code)).toEqual(['FR', 'US']);
    expect(view.other.map((c) => [c.code, c.label, c.count])).toEqual([['DE', 'DE', 0], ['FR', 'France', 1]]);
    state.toggle('FR');
    state.toggle('DE');
    state.toggle('US');
    expect(state.view([at('US', 'WEST', 'US-CA'), at('US')]).states?.map((o) => o.label)).toEqual(['All', 'California', 'Unknown']);
  });
});
