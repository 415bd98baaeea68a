import { describe, expect, it } from 'vitest';
import { BROWSE_STATE_KEY, BrowseStateStore, checkBrowseState, type BrowseState } from './browse_state';
import { SortPanelState } from './sort_panel';

const base: BrowseState = { filter: 'sports', query: 'Packers', sportsFacet: { sport: 'american-football', league: 'nfl' }, geography: {}, sort: 'source' };

/** A session storage of one page. */
function memoryStorage(): Storage & { items: Map<string, string> } {
  const items = new Map<string, string>();
  return {
    items,
    get length() { return items.size; },
    clear: () => items.clear(),
    getItem: (key) => items.get(key) ?? null,
    key: (index) => [...items.keys()][index] ?? null,
    removeItem: (key) => void items.delete(key),
    setItem: (key, value) => void items.set(key, value),
  };
}

describe('saved browse state', () => {
  it.each<[string, unknown, BrowseState]>([
    ['a sport and its league', base, base],
    ['a league alone', { ...base, sportsFacet: { league: 'nba' } }, { ...base, sportsFacet: { league: 'nba' } }],
    // Outside the sports filter a chosen sport would narrow the list with no selector showing it.
    ['a sport under the news filter', { ...base, filter: 'news' }, { ...base, filter: 'news', sportsFacet: {} }],
    [
      'favourites only with their own sort, a location and another sort',
      { ...base, filter: 'all', sportsFacet: {}, favoritesOnly: true, favoritesSort: 'name', geography: { country: 'US', state: 'US-CA' }, sort: 'geography' },
      { ...base, filter: 'all', sportsFacet: {}, favoritesOnly: true, favoritesSort: 'name', geography: { country: 'US', state: 'US-CA' }, sort: 'geography' },
    ],
    ['channels without a country', { ...base, geography: { country: null } }, { ...base, geography: { country: null } }],
  ])('takes back %s', (_name, saved, expected) => {
    expect(checkBrowseState(JSON.parse(JSON.stringify(saved)))).toEqual(expected);
  });

  it.each<[string, unknown, string]>([
    ['an unknown filter', { ...base, filter: 'cartoons' }, 'Live TV browsing filter is invalid.'],
    ['a league of another sport', { ...base, sportsFacet: { sport: 'baseball', league: 'nfl' } }, 'Invalid sports scope.'],
    ['an unknown sport', { ...base, sportsFacet: { sport: 'curling' } }, 'Invalid sports scope.'],
    ['an unknown league', { ...base, sportsFacet: { league: 'xfl' } }, 'Invalid sports scope.'],
    ['an empty sport id', { ...base, sportsFacet: { sport: '' } }, 'Invalid sports scope.'],
    ['another key in the facet', { ...base, sportsFacet: { team: 'nfl-chicago-bears' } }, 'Live TV browsing state is invalid.'],
    ['another key', { ...base, scroll: 10 }, 'Live TV browsing state is invalid.'],
    ['favourites only false', { ...base, favoritesOnly: false }, 'Live TV browsing state is invalid.'],
    ['a favourites sort of "source"', { ...base, favoritesSort: 'source' }, 'Live TV browsing state is invalid.'],
    ['an unknown sort', { ...base, sort: 'newest' }, 'Live TV browsing state is invalid.'],
    ['a location with a lower-case code', { ...base, geography: { country: 'us' } }, 'Live TV browsing state is invalid.'],
    ['a search text past 16,384 characters', { ...base, query: 'a'.repeat(16_385) }, 'Live TV browsing state is invalid.'],
    ['a list', [base], 'Live TV browsing state is invalid.'],
  ])('refuses %s', (_name, saved, message) => {
    expect(() => checkBrowseState(saved)).toThrow(message);
  });

  it('accepts a search text of exactly 16,384 characters', () => {
    expect(checkBrowseState({ ...base, query: 'a'.repeat(16_384) }).query).toHaveLength(16_384);
  });

  it('keeps the state for the session and forgets one it cannot use', () => {
    const storage = memoryStorage();
    const store = new BrowseStateStore(() => storage);
    expect(store.read()).toBeNull();
    store.save(base);
    expect(new BrowseStateStore(() => storage).read()).toEqual(base);
    for (const text of ['{', JSON.stringify({ ...base, sportsFacet: { sport: 'baseball', league: 'nhl' } })]) {
      storage.setItem(BROWSE_STATE_KEY, text);
      expect(store.read()).toBeNull();
      expect(storage.items.has(BROWSE_STATE_KEY)).toBe(false);
    }
  });

  it('loses nothing but the state when storage refuses', () => {
    const refusing = memoryStorage();
    refusing.setItem = () => {
      throw new DOMException('full', 'QuotaExceededError');
    };
    const store = new BrowseStateStore(() => refusing);
    expect(() => store.save(base)).not.toThrow();
    expect(store.read()).toBeNull();
    expect(new BrowseStateStore(() => undefined).read()).toBeNull();
  });

  it('gives the location panel both sorts back, the shown one following favourites only', () => {
    const panel = new SortPanelState();
    panel.restoreBrowse({ country: 'GB' }, 'name', 'geography', true);
    expect([panel.sort, panel.sorts]).toEqual(['geography', { sort: 'name', favoritesSort: 'geography' }]);
    expect(panel.filter()).toEqual({ country: 'GB' });
    panel.favoritesOnly = false;
    expect(panel.sort).toBe('name');
  });
});
