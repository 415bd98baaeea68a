import { describe, expect, it } from 'vitest';
import type { ChannelGeography } from '../records/catalog_document';
import { createDiscoveryIndex } from './discovery_metadata';
import { prioritizeCandidates, PRIORITY_SCOPE_EXCEEDED, queryMatcher, regionRank } from './discovery_priority';

describe('query match rank', () => {
  it.each<[string, string[], number]>([
    ['BBC One', ['bbc one'], 0],
    ['  ｂｂｃ   one ', ['BBC One'], 0],
    ['bbc', ['BBC One HD'], 1],
    ['bbc on', ['BBC One'], 1],
    ['one bbc', ['BBC One'], 2],
    ['news 24', ['Welt-News (24h)'], 2],
    ['bbc two', ['BBC One', 'Two Cities'], 3],
    ['ews', ['News'], 3],
    ['', ['News'], 3],
    ['   ', ['News'], 3],
    ['!!!', ['!!! News'], 1],
    ['!!!', ['News !!!'], 3],
    ['?', ['News'], 3],
  ])('%j against %j ranks %i', (query, names, rank) => {
    expect(queryMatcher(query)(names)).toBe(rank);
  });
});

describe('region rank', () => {
  const region = { country: 'US', state: 'US-CA' };
  it.each<[string, ChannelGeography | undefined, { country: string; state?: string } | undefined, number]>([
    ['the preferred state', { country: 'US', state: 'US-CA' }, region, 0],
    ['another state of the country', { country: 'US', state: 'US-NY' }, region, 1],
    ['the country without a state', { country: 'US' }, region, 1],
    ['a state match needs a preferred state', { country: 'US', state: 'US-CA' }, { country: 'US' }, 1],
    ['another country', { country: 'DE' }, region, 2],
    ['no country', {}, region, 3],
    ['no geography', undefined, region, 3],
    ['no preferred region', { country: 'US', state: 'US-CA' }, undefined, 3],
  ])('%s', (_case, geography, preferred, rank) => {
    expect(regionRank(geography, preferred)).toBe(rank);
  });
});

describe('review priority', () => {
  const candidate = (key: string, name: string, extra: { providerId?: string; geography?: ChannelGeography } = {}) =>
    ({ key, channel: { name, ...extra } });
  const index = createDiscoveryIndex({
    ids: ['sky.uk', 'old.us'], names: [['Sky Sports', 'Sports Network'], ['Sports Old']], demoted: [false, true],
  });
  const keys = (list: Array<{ key: string }>) => list.map((c) => c.key);

  it('orders by match rank, demoted providers after every match, region within a rank', () => {
    const candidates = [
      candidate('none', 'Cooking'),
      candidate('words-de', 'Live Sports News', { geography: { country: 'DE' } }),
      candidate('demoted-exact', 'Sports', { providerId: 'old.us' }),
      candidate('prefix', 'Sports Extra'),
      candidate('words-us', 'Daily Sports', { geography: { country: 'US' } }),
      candidate('alias-prefix', 'Channel 401', { providerId: 'sky.uk@HD' }),
      candidate('exact', 'sports'),
    ];
    const ordered = prioritizeCandidates(candidates, 'Sports', { country: 'US' }, index);
    expect(keys(ordered)).toEqual(['exact', 'prefix', 'alias-prefix', 'words-us', 'words-de', 'none', 'demoted-exact']);
  });

  it('keeps the collected order among equals, and orders only by region without a query', () => {
    const candidates = ['a', 'b', 'c', 'd', 'e'].map((key, i) =>
      candidate(key, `Channel ${key}`, i % 2 === 0 ? { geography: { country: 'FR' } } : { geography: { country: 'US', state: 'US-TX' } }));
    expect(keys(prioritizeCandidates(candidates, '', { country: 'US', state: 'US-TX' }))).toEqual(['b', 'd', 'a', 'c', 'e']);
    expect(keys(prioritizeCandidates(candidates, '', undefined))).toEqual(['a', 'b', 'c', 'd', 'e']);
  });

  it('refuses more than 100,000 candidates', () => {
    const many = Array.from({ length: 100_001 }, (_, i) => candidate(`${i}`, 'x'));
    expect(() => prioritizeCandidates(many, '', undefined)).toThrow(PRIORITY_SCOPE_EXCEEDED);
    expect(prioritizeCandidates(many.slice(1), '', undefined)).toHaveLength(100_000);
  });
});
