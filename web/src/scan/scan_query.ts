// Which collected channels a scan keeps for its query: a provider identity named whole, or every
// word of the query somewhere in the channel's search text. Geography names come from the
// built-in tables so that a scan matches the same way on every platform.
import { COUNTRIES, SUBDIVISIONS } from '../library/geography_tables';
import { categorySynonyms } from '../library/local_channels';
import type { ChannelCandidate } from '../sources/playlist';

const fold = (text: string): string => text.normalize('NFKC').toLowerCase();
const COUNTRY_NAMES = new Map(COUNTRIES);

/** Answers a provider's alias names (none when it has none). */
export type ProviderAliases = (providerId: string) => readonly string[];

function geographyText(channel: ChannelCandidate): string[] {
  const { country, state, region } = channel.geography ?? {};
  const parts: string[] = [];
  if (country) parts.push(country, COUNTRY_NAMES.get(country) ?? country);
  if (state) parts.push(state, SUBDIVISIONS[state] ?? state);
  if (region) parts.push(region, region);
  return parts;
}

/** The channel's search text, NFKC lower case; aliases are read only for a query. */
export function scanSearchText(channel: ChannelCandidate, aliases?: ProviderAliases): string {
  const parts = [channel.name, channel.category, ...categorySynonyms(channel.category), ...geographyText(channel)];
  if (aliases && channel.providerId) parts.push(...aliases(channel.providerId));
  return fold(parts.join(' '));
}

/** Whether the query keeps every channel (it is empty once trimmed). */
export const scanQueryKeepsAll = (query: string): boolean => fold(query.trim()) === '';

/** A matcher for the query; an empty query keeps every channel. */
export function scanQueryMatcher(query: string, aliases?: ProviderAliases): (channel: ChannelCandidate) => boolean {
  const folded = fold(query.trim());
  if (folded === '') return () => true;
  const words = folded.split(/\s+/u);
  return (channel) => {
    if (channel.providerId !== undefined && fold(channel.providerId) === folded) return true;
    const text = scanSearchText(channel, aliases);
    return words.every((word) => text.includes(word));
  };
}
