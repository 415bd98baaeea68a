// The order in which a review's candidates are checked: how well a candidate's names match the
// scan's query (its own name plus its provider's names from the discovery metadata), demoted
// providers after everything else, and within one rank the channels of the user's region first.
import type { ChannelGeography } from '../records/catalog_document';
import { foldName, type DiscoveryIndex } from './discovery_metadata';
import { rankedOrder, regionRank, type Region } from './region_order';

export { regionRank } from './region_order';

export const PRIORITY_LIMIT = 100_000;
export const PRIORITY_SCOPE_EXCEEDED = 'Scan priority scope exceeds 100,000 channels.';
const DEMOTED_RANK = 10;

const normalizedQuery = (text: string) => foldName(text).trim().replace(/\s+/gu, ' ');
const words = (text: string) => text.split(/[^\p{L}\p{N}]+/u).filter((word) => word !== '');

/** Ranks names against one query: 0 a name equals it, 1 a name starts with it, 2 every query word starts a word of one name, else 3. */
export function queryMatcher(query: string): (names: readonly string[]) => number {
  const wanted = normalizedQuery(query);
  const queryWords = words(wanted);
  return (names) => {
    if (wanted === '') return 3;
    const folded = names.map(normalizedQuery);
    if (folded.includes(wanted)) return 0;
    if (folded.some((name) => name.startsWith(wanted))) return 1;
    if (queryWords.length > 0 && folded.some((name) => {
      const nameWords = words(name);
      return queryWords.every((word) => nameWords.some((nameWord) => nameWord.startsWith(word)));
    })) return 2;
    return 3;
  };
}

export interface PrioritizedCandidate {
  channel: { name: string; providerId?: string; geography?: ChannelGeography };
}

/**
 * Candidates grouped by match rank (demoted providers 10 ranks later), each group ordered by
 * region; equal candidates keep their order.
 */
export function prioritizeCandidates<T extends PrioritizedCandidate>(candidates: readonly T[], query: string,
  region: Region | undefined, index?: DiscoveryIndex): T[] {
  if (candidates.length > PRIORITY_LIMIT) throw new Error(PRIORITY_SCOPE_EXCEEDED);
  const matchRank = queryMatcher(query);
  return rankedOrder(candidates, ({ channel }) => {
    const provider = channel.providerId === undefined ? undefined : index?.lookup(channel.providerId);
    const rank = matchRank(provider ? [channel.name, ...provider.names] : [channel.name]);
    // Four region ranks fit between two match ranks.
    return (rank + (provider?.demoted ? DEMOTED_RANK : 0)) * 4 + regionRank(channel.geography, region);
  });
}
