// The live library's browse state: what the list shows (filter, favourites only, search text,
// sport and league, location and sort). The page keeps it for the session when it leaves the
// live library or unloads, and the list takes it back on its next start; a saved state is
// checked like any input before it narrows anything.
import { FILTERS, geographyFilterValid, SORTS, type Filter, type GeographyFilter, type Sort } from './catalog_query';
import { checkFacet, type Facet } from './sports_vocabulary';

export interface BrowseState {
  filter: Filter;
  favoritesOnly?: true;
  /** The search field's text as typed. */
  query: string;
  sportsFacet: Facet;
  geography: GeographyFilter;
  sort: Sort;
  /** The sort of favourites only, kept only when not "source". */
  favoritesSort?: Sort;
}

export const BROWSE_STATE_KEY = 'zorv.liveBrowseState';
// The bound of the catalog query's own search text.
const MAX_QUERY = 16_384;
const KEYS = new Set(['filter', 'favoritesOnly', 'query', 'sportsFacet', 'geography', 'sort', 'favoritesSort']);

const invalid = (): never => {
  throw new Error('Live TV browsing state is invalid.');
};

/**
 * Checks a saved browse state; throws "Live TV browsing filter is invalid." for an unknown
 * filter and "Invalid sports scope." for a sport or league that is unknown or do not belong
 * together. A sport or league outside the sports filter is dropped, as choosing another filter
 * drops it.
 */
export function checkBrowseState(value: unknown): BrowseState {
  if (typeof value !== 'object' || value === null || Object.getPrototypeOf(value) !== Object.prototype) invalid();
  const state = value as Record<string, unknown>;
  if (!Object.keys(state).every((key) => KEYS.has(key))) invalid();
  if (!FILTERS.includes(state['filter'] as Filter)) throw new Error('Live TV browsing filter is invalid.');
  const filter = state['filter'] as Filter;
  if (state['favoritesOnly'] !== undefined && state['favoritesOnly'] !== true) invalid();
  const query = state['query'];
  if (typeof query !== 'string' || query.length > MAX_QUERY) invalid();
  const facet = state['sportsFacet'];
  if (typeof facet !== 'object' || facet === null || Array.isArray(facet)) invalid();
  const { sport, league, ...rest } = facet as Record<string, unknown>;
  if (Object.keys(rest).length > 0) invalid();
  const sportsFacet = checkFacet(sport, league);
  if (!geographyFilterValid(state['geography'])) invalid();
  if (!SORTS.includes(state['sort'] as Sort)) invalid();
  const favoritesSort = state['favoritesSort'];
  if (favoritesSort !== undefined && (favoritesSort === 'source' || !SORTS.includes(favoritesSort as Sort))) invalid();
  return {
    filter,
    ...(state['favoritesOnly'] === true ? { favoritesOnly: true as const } : {}),
    query: query as string,
    sportsFacet: filter === 'sports' ? sportsFacet : {},
    geography: state['geography'] as GeographyFilter,
    sort: state['sort'] as Sort,
    ...(favoritesSort !== undefined ? { favoritesSort: favoritesSort as Sort } : {}),
  };
}

/** The browse state of this session; a state that cannot be read or checked is forgotten. */
export class BrowseStateStore {
  constructor(private readonly storage: () => Storage | undefined) {}

  save(state: BrowseState): void {
    try {
      this.storage()?.setItem(BROWSE_STATE_KEY, JSON.stringify(state));
    } catch {
      // A full or refused storage only loses the state for the next start.
    }
  }

  read(): BrowseState | null {
    let storage: Storage | undefined;
    let text: string | null = null;
    try {
      storage = this.storage();
      text = storage?.getItem(BROWSE_STATE_KEY) ?? null;
    } catch {
      return null;
    }
    if (text === null) return null;
    try {
      return checkBrowseState(JSON.parse(text));
    } catch {
      try {
        storage?.removeItem(BROWSE_STATE_KEY);
      } catch {
        // Nothing more to do: the next save replaces it.
      }
      return null;
    }
  }
}
