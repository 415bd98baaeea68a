import { describe, expect, it } from 'vitest';
import type { ChannelCandidate } from '../sources/playlist';
import { scanQueryMatcher } from './scan_query';

const channel = (extra: Partial<ChannelCandidate>): ChannelCandidate =>
  ({ sourceId: 's', name: 'Channel One', category: 'News', urls: ['https://s.test/1.m3u8'], ...extra });

const aliases = (id: string) => (id === 'one.fr' ? ['Première Chaîne'] : []);

describe('scan query matching', () => {
  it.each([
    ['', channel({}), true],
    ['   ', channel({}), true],
    ['news', channel({}), true],
    ['NEWS one', channel({}), true],
    ['sports', channel({}), false],
    ['news sports', channel({}), false],
    // Full-width letters fold to the plain ones.
    ['ＮＥＷＳ', channel({}), true],
    ['kids', channel({ category: 'Animation' }), false],
    ['cartoon', channel({ category: 'Animation' }), true],
    ['kids', channel({ category: 'Children' }), true],
    ['france', channel({ geography: { country: 'FR' } }), true],
    ['fr', channel({ geography: { country: 'FR' } }), true],
    ['bayern', channel({ geography: { country: 'DE', state: 'DE-BY' } }), true],
    ['ZZ-QQ', channel({ geography: { country: 'ZZ', state: 'ZZ-QQ' } }), true],
    ['eu', channel({ geography: { region: 'EU' } }), true],
    ['germany', channel({ geography: { country: 'FR' } }), false],
    // The provider identity matches only as the whole query.
    ['one.fr', channel({ name: 'Other', providerId: 'one.fr' }), true],
    ['one.fr extra', channel({ name: 'Other', providerId: 'one.fr' }), false],
    ['première', channel({ name: 'Other', providerId: 'one.fr' }), true],
    ['première', channel({ name: 'Other', providerId: 'two.fr' }), false],
  ])('query %j for %j is %s', (query, candidate, expected) => {
    expect(scanQueryMatcher(query, aliases)(candidate)).toBe(expected);
  });

  it('reads no aliases when there is no query', () => {
    let asked = 0;
    const counting = (id: string) => { asked += 1; return aliases(id); };
    expect(scanQueryMatcher('', counting)(channel({ providerId: 'one.fr' }))).toBe(true);
    expect(asked).toBe(0);
  });
});
