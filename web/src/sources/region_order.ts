// Ordering by the user's preferred region: the region's own state first, then the rest of its
// country, then other countries, then what has no country; otherwise the given order is kept.
import type { ChannelGeography } from '../records/catalog_document';
import type { PreferredRegion } from '../records/preferences';

export type Region = Pick<PreferredRegion, 'country' | 'state'>;

/** 0 the preferred state, 1 the preferred country, 2 another country, 3 no region or no country. */
export function regionRank(geography: ChannelGeography | undefined, region: Region | undefined): number {
  if (!region || geography?.country === undefined) return 3;
  if (region.state !== undefined && geography.state === region.state) return 0;
  return geography.country === region.country ? 1 : 2;
}

/** `items` by ascending rank; items of one rank keep their order. */
export function rankedOrder<T>(items: readonly T[], rankOf: (item: T) => number): T[] {
  const ranked = items.map((item, position) => ({ item, position, rank: rankOf(item) }));
  ranked.sort((a, b) => a.rank - b.rank || a.position - b.position);
  return ranked.map(({ item }) => item);
}

/** Items ordered by region alone. */
export function orderByRegion<T>(items: readonly T[], region: Region | undefined, geographyOf: (item: T) => ChannelGeography | undefined): T[] {
  return region ? rankedOrder(items, (item) => regionRank(geographyOf(item), region)) : [...items];
}
