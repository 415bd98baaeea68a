// What the free-channel list narrows to now, as the programme guide takes it over: the filter,
// the search text, favourites only, the sport and league, the location filter, and under History
// the watch-history ids (of the library shown: the free one or the Paid TV account's) with the
// adult-channel setting. The list registers the reader when it starts; the guide
// reads it when it refreshes, so nothing has to follow every change.
import type { Facet } from './sports_vocabulary';
import type { GeographyFilter } from './catalog_query';

export interface LiveBrowseScope {
  filter: string;
  query: string;
  favoritesOnly: boolean;
  sportsFacet: Facet;
  geography: GeographyFilter;
  historyIds: readonly string[];
  hideAdult: boolean;
}

let reader: (() => LiveBrowseScope) | null = null;

/** The list's reader of its scope; the returned function withdraws it. */
export function provideLiveBrowseScope(read: () => LiveBrowseScope): () => void {
  reader = read;
  return () => {
    if (reader === read) reader = null;
  };
}

/** The list's scope now, or null before the list started (or after it closed). */
export function liveBrowseScope(): LiveBrowseScope | null {
  return reader?.() ?? null;
}
