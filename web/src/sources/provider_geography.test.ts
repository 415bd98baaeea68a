import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import { handleGeographyRequest } from './provider_geography_worker';
import {
  belongsToChannelDatabase,
  buildGeographyIndex,
  lookupChannelGeography,
  type GeographyDocuments,
} from './provider_geography';
import type { ChannelCandidate } from './playlist';

type Row = Record<string, unknown>;

const countries: Row[] = [{ code: 'US', name: 'United States' }, { code: 'CA' }, { code: 'UK' }, { code: 'DE' }];
const subdivisions: Row[] = [
  { country: 'US', code: 'US-CA', name: 'California' },
  { country: 'US', code: 'US-NY' },
  { country: 'CA', code: 'CA-ON' },
  { country: 'UK', code: 'GB-SCT' },
];
const channels: Row[] = [
  { id: 'Metro.us', country: 'US' },
  { id: 'Border.us', country: 'US' },
  { id: 'Highland.uk', country: 'UK' },
  { id: 'Nowhere.zz', country: 'ZZ' },
];
const feeds: Row[] = [
  { channel: 'Metro.us', id: 'LA', broadcast_area: ['s/US-CA'] },
  { channel: 'Metro.us', id: 'City', broadcast_area: ['ct/USNYC'] },
  { channel: 'Metro.us', id: 'National', broadcast_area: ['c/US'] },
  { channel: 'Border.us', id: 'Both', broadcast_area: ['s/US-NY', 's/CA-ON'] },
  { channel: 'Border.us', id: 'Far', broadcast_area: ['c/DE'] },
  { channel: 'Highland.uk', id: 'SD', broadcast_area: ['s/GB-SCT'] },
  { channel: 'Nowhere.zz', id: 'SD', broadcast_area: ['s/US-CA'] },
  { channel: 'Metro.us', id: 'Odd', broadcast_area: ['r/EUR', 'c/XX', 's/US-ZZ', 'ct/NOPE'] },
];
const cities: Row[] = [
  { code: 'USNYC', country: 'US', subdivision: 'US-NY', name: 'New York' },
  { code: 'USLAX', country: 'US', subdivision: 'US-CA' },
  { code: 'DEBER', country: 'DE', subdivision: null },
];

const docs = (change: Partial<Record<'countries' | 'channels' | 'subdivisions' | 'feeds', unknown>> = {}, rawCities: unknown = cities): GeographyDocuments => {
  const text = (value: unknown) => (typeof value === 'string' ? value : JSON.stringify(value));
  const documents = {
    countries: text(change.countries ?? countries),
    channels: text(change.channels ?? channels),
    subdivisions: text(change.subdivisions ?? subdivisions),
    feeds: text(change.feeds ?? feeds),
  };
  return rawCities === null ? { documents } : { documents, rawCities: text(rawCities) };
};

describe('provider geography index', () => {
  const index = buildGeographyIndex(docs());

  it.each<[string, string, unknown]>([
    ['a channel of a known country', 'Metro.us', { geography: { country: 'US' }, issues: [] }],
    ['a channel of an unknown country', 'Nowhere.zz', { geography: {}, issues: ['unknown-country'] }],
    ['a feed for one state', 'Metro.us@LA', { geography: { country: 'US', state: 'US-CA' }, issues: [] }],
    ['a feed for one city', 'Metro.us@City', { geography: { country: 'US', state: 'US-NY' }, issues: [] }],
    ['a national feed', 'Metro.us@National', { geography: { country: 'US' }, issues: [] }],
    ['a feed across two countries', 'Border.us@Both',
      { geography: { country: 'US' }, issues: ['ambiguous-broadcast-area', 'inconsistent-geography'] }],
    ['a feed for another country', 'Border.us@Far', { geography: { country: 'US' }, issues: ['inconsistent-geography'] }],
    ['a GB- subdivision of the UK', 'Highland.uk@SD', { geography: { country: 'UK', state: 'UK-SCT' }, issues: [] }],
    ['a feed of a channel without country', 'Nowhere.zz@SD', { geography: {}, issues: ['unknown-country'] }],
    ['a feed of unknown and unsupported areas', 'Metro.us@Odd',
      { geography: { country: 'US' }, issues: ['unknown-country', 'unknown-subdivision', 'unknown-city', 'unsupported-broadcast-area'] }],
  ])('indexes %s', (_name, key, entry) => {
    expect(index.get(key)).toEqual(entry);
  });

  it('keeps only channels and feeds', () => {
    expect(index.size).toBe(channels.length + feeds.length);
  });

  it('leaves a city feed without state when the cities were not read', () => {
    expect(buildGeographyIndex(docs({}, null)).get('Metro.us@City')).toEqual({ geography: { country: 'US' }, issues: ['unknown-city'] });
  });

  it('reduces the cities to those a feed names', () => {
    // An unnamed city whose subdivision is unknown would fail the index if it were kept.
    const extra = [...cities, { code: 'XXQQQ', country: 'US', subdivision: 'US-QQ' }];
    expect(buildGeographyIndex(docs({}, extra)).get('Metro.us@City')?.geography.state).toBe('US-NY');
  });

  const manyCountries = (count: number) => Array.from({ length: count }, () => ({ code: 'US' }));
  const padded = (bytes: number) => {
    const base = JSON.stringify(countries);
    return `${base}${' '.repeat(bytes - base.length)}`;
  };
  it.each<[string, GeographyDocuments, string]>([
    ['countries that are not JSON', docs({ countries: '[{' }), 'Provider geography document is invalid JSON.'],
    ['a document that is an object', docs({ feeds: {} }), 'Provider geography document exceeds its record limit or schema.'],
    ['a record that is not an object', docs({ channels: [1] }), 'Provider geography document exceeds its record limit or schema.'],
    ['100,001 records', docs({ countries: manyCountries(100_001) }), 'Provider geography document exceeds its record limit or schema.'],
    ['documents past 20 MiB together', docs({ countries: padded(20_971_520 - 10), subdivisions: '[]', feeds: '[]' }),
      'Provider geography documents exceed 20 MiB.'],
    ['a repeated country', docs({ countries: [{ code: 'US' }, { code: 'US' }] }), 'Duplicate provider country code.'],
    ['a lower-case country', docs({ countries: [{ code: 'us' }] }), 'Provider geography metadata is invalid.'],
    ['a country with a control character', docs({ countries: [{ code: 'U\u0007' }] }), 'Provider geography metadata is invalid.'],
    ['a subdivision code over 11 characters', docs({ subdivisions: [{ country: 'US', code: 'US-ABCDEFGHI' }] }),
      'Provider geography metadata is invalid.'],
    ['a subdivision of an unknown country', docs({ subdivisions: [{ country: 'FR', code: 'FR-IDF' }] }), 'Invalid or duplicate provider subdivision.'],
    ['a subdivision of another country', docs({ subdivisions: [{ country: 'US', code: 'CA-ON' }] }), 'Invalid or duplicate provider subdivision.'],
    ['a repeated subdivision', docs({ subdivisions: [...subdivisions, { country: 'US', code: 'US-CA' }] }), 'Invalid or duplicate provider subdivision.'],
    ['a city of an unknown country', docs({}, [{ code: 'USNYC', country: 'FR' }]), 'Invalid or duplicate provider city.'],
    ['a repeated city', docs({}, [cities[0], cities[0]]), 'Invalid or duplicate provider city.'],
    ['a city in a subdivision of another country', docs({}, [{ code: 'USNYC', country: 'US', subdivision: 'CA-ON' }]),
      'Invalid provider city subdivision.'],
    ['cities that are not JSON', docs({}, '{'), 'Provider city metadata is invalid.'],
    ['cities past 8 MiB', docs({}, `[${' '.repeat(8_388_608)}]`), 'Provider cities exceed 8 MiB.'],
    ['a channel identity with "@"', docs({ channels: [{ id: 'a@b', country: 'US' }] }), 'Duplicate or invalid provider channel identity.'],
    ['a repeated channel', docs({ channels: [channels[0], channels[0]], feeds: [] }), 'Duplicate or invalid provider channel identity.'],
    ['a channel identity over 16,384 characters', docs({ channels: [{ id: 'a'.repeat(16_385), country: 'US' }], feeds: [] }),
      'Duplicate or invalid provider channel identity.'],
    ['a channel with a three-letter country', docs({ channels: [{ id: 'x', country: 'USA' }], feeds: [] }), 'Provider geography metadata is invalid.'],
    ['a feed of an unknown channel', docs({ feeds: [{ channel: 'Gone.us', id: 'SD', broadcast_area: [] }] }), 'Provider feed channel identity is invalid.'],
    ['a feed identity with "@"', docs({ feeds: [{ channel: 'Metro.us', id: 'S@D', broadcast_area: [] }] }), 'Provider feed channel identity is invalid.'],
    ['a repeated feed', docs({ feeds: [feeds[0], feeds[0]] }), 'Duplicate provider feed identity.'],
    ['257 area entries', docs({ feeds: [{ channel: 'Metro.us', id: 'SD', broadcast_area: Array(257).fill('c/US') }] }, null),
      'Provider broadcast area is invalid or exceeds its limit.'],
    ['an area entry over 64 bytes', docs({ feeds: [{ channel: 'Metro.us', id: 'SD', broadcast_area: [`c/${'U'.repeat(63)}`] }] }, null),
      'Provider broadcast area is invalid or exceeds its limit.'],
    ['an invalid area while reducing cities', docs({ feeds: [{ channel: 'Metro.us', id: 'SD', broadcast_area: 'c/US' }] }),
      'Provider broadcast area is invalid.'],
  ])('refuses %s', { timeout: 60_000 }, (_name, input, message) => {
    expect(() => buildGeographyIndex(input)).toThrow(message);
  });

  it.each<[string, GeographyDocuments]>([
    ['256 area entries of 64 bytes', docs({ feeds: [{ channel: 'Metro.us', id: 'SD', broadcast_area: Array(256).fill(`ct/${'A'.repeat(61)}`) }] })],
    ['100,000 records', docs({ channels: Array.from({ length: 100_000 }, (_, i) => ({ id: `c${i}`, country: 'US' })), feeds: [] })],
    ['documents of exactly 20 MiB', docs({ countries: padded(20_971_520 - 6), channels: '[]', subdivisions: '[]', feeds: '[]' }, null)],
    ['a channel identity of 16,384 characters', docs({ channels: [{ id: 'a'.repeat(16_384), country: 'US' }], feeds: [] })],
    ['cities of exactly 8 MiB', docs({}, `[${' '.repeat(8_388_606)}]`)],
  // Documents near their bounds take seconds to build on a busy machine.
  ])('accepts %s', { timeout: 60_000 }, (_name, input) => {
    expect(() => buildGeographyIndex(input)).not.toThrow();
  });
});

const source: CatalogSource = { id: 'db', name: 'Database', location: 'https://db.example/iptv/countries/us.m3u', kind: 'url', contentKind: 'catalog' };
type Extra = { [K in keyof ChannelCandidate]?: ChannelCandidate[K] | undefined };
// A member given as undefined is left out, as the parser leaves it out.
const candidate = (extra: Extra = {}): ChannelCandidate => Object.fromEntries(Object.entries({
  sourceId: 'db', providerId: 'Metro.us@LA', name: 'Metro', category: '', urls: ['https://media.example/metro.m3u8'], ...extra,
}).filter(([, value]) => value !== undefined)) as unknown as ChannelCandidate;
const m3uCountry = { field: 'country', value: 'US', sourceId: 'db', kind: 'm3u', scope: 'provider-declared' } as const;

describe('provider geography lookup', () => {
  const index = buildGeographyIndex(docs());
  const provider = (field: 'country' | 'state', value: string) =>
    ({ field, value, sourceId: 'db', providerId: 'Metro.us@LA', kind: 'provider', scope: field === 'country' ? 'channel-origin' : 'provider-declared' });

  it.each<[string, Extra, CatalogSource, string[], unknown, string[]]>([
    ['adds country and state of a feed', {}, source, [source.location],
      { geography: { country: 'US', state: 'US-CA' }, geographyProvenance: [provider('country', 'US'), provider('state', 'US-CA')] }, []],
    ['adds only the state a channel lacks', { geography: { country: 'US' }, geographyProvenance: [m3uCountry] }, source, [source.location],
      { geography: { country: 'US', state: 'US-CA' }, geographyProvenance: [m3uCountry, provider('state', 'US-CA')] }, []],
    ['keeps a declared region and adds no region', { geography: { region: 'WEST' } }, source, [source.location],
      { geography: { country: 'US', state: 'US-CA', region: 'WEST' }, geographyProvenance: [provider('country', 'US'), provider('state', 'US-CA')] }, []],
  ])('%s', (_name, extra, from, allowed, added, issues) => {
    const result = lookupChannelGeography(index, candidate(extra), from, allowed);
    expect(result.channel).toEqual({ ...candidate(extra), ...(added as object) });
    expect(result.issues).toEqual(issues);
  });

  const unchanged: Array<[string, Extra, CatalogSource, string[], string[]]> = [
    ['a source outside the allowed locations', {}, source, ['https://db.example/iptv/other.m3u'], ['source-not-admitted']],
    ['an HLS source', {}, { ...source, contentKind: 'hls' }, [source.location], ['source-not-admitted']],
    ['a file source', {}, { ...source, kind: 'file', location: 'import:1' }, ['import:1'], ['source-not-admitted']],
    ['a channel of another source', { sourceId: 'other' }, source, [source.location], ['source-not-admitted']],
    ['a channel without provider identity', { providerId: undefined }, source, [source.location], ['provider-not-found']],
    ['an unknown provider', { providerId: 'metro.us@LA' }, source, [source.location], ['provider-not-found']],
    ['a channel declaring another country', { geography: { country: 'CA' }, geographyProvenance: [{ ...m3uCountry, value: 'CA' }] },
      source, [source.location], ['declared-geography-conflict']],
    ['a channel declaring another state', { geography: { country: 'US', state: 'US-NY' } }, source, [source.location], ['declared-geography-conflict']],
    ['a conflict beside the entry\'s own issues', { providerId: 'Border.us@Both', geography: { country: 'CA' } }, source, [source.location],
      ['ambiguous-broadcast-area', 'inconsistent-geography', 'declared-geography-conflict']],
    ['a provider without geography', { providerId: 'Nowhere.zz' }, source, [source.location], ['unknown-country']],
    ['a channel that already has both', { geography: { country: 'US', state: 'US-CA' } }, source, [source.location], []],
  ];
  it.each(unchanged)('leaves %s unchanged', (_name, extra, from, allowed, issues) => {
    const channel = candidate(extra);
    const result = lookupChannelGeography(index, channel, from, allowed);
    expect(result.channel).toBe(channel);
    expect(result.issues).toEqual(issues);
  });

  it('admits a source among 100 allowed locations of up to 16,384 bytes', () => {
    const allowed = [...Array.from({ length: 98 }, (_, i) => `https://db.example/iptv/${i}.m3u`), `https://db.example/${'a'.repeat(16_365)}`, source.location];
    expect(allowed.at(-2)).toHaveLength(16_384);
    expect(lookupChannelGeography(index, candidate(), source, allowed).issues).toEqual([]);
  });

  it.each<[string, string[]]>([
    ['101 allowed locations', Array.from({ length: 101 }, (_, i) => `https://db.example/iptv/${i}.m3u`)],
    ['a location over 16,384 bytes', [`https://db.example/${'a'.repeat(16_384)}`]],
  ])('refuses a scope of %s', (_name, allowed) => {
    expect(() => lookupChannelGeography(index, candidate(), source, allowed)).toThrow('Provider geography source scope exceeds its limit.');
  });
});

describe('provider geography worker', () => {
  const request = (channels: unknown) => ({ ...docs(), source, channels });

  it('answers every channel in order', () => {
    const list = [candidate({ providerId: 'Highland.uk@SD' }), candidate({ providerId: 'none' }), candidate()];
    const reply = handleGeographyRequest(request(list)) as { channels: ChannelCandidate[] };
    expect(reply.channels.map((channel) => channel.geography)).toEqual([{ country: 'UK', state: 'UK-SCT' }, undefined, { country: 'US', state: 'US-CA' }]);
  });

  it.each<[string, unknown]>([
    ['more than 100,000 channels', request(Array(100_001).fill(candidate()))],
    ['documents that fail the index', { ...request([candidate()]), documents: { ...docs().documents, countries: '{' } }],
    ['no request at all', undefined],
    ['an invalid source', { ...request([candidate()]), source: { id: 'db' } }],
  ])('answers an error for %s', (_name, message) => {
    expect(handleGeographyRequest(message)).toEqual({ error: true });
  });
});

describe('channel database sources', () => {
  it.each<[string, boolean]>([
    ['https://db.example/iptv/countries/us.m3u', true],
    ['https://DB.example:443/iptv/index.m3u', true],
    ['https://db.example/iptvx/us.m3u', false],
    ['https://db.example/api/iptv/us.m3u', false],
    ['http://db.example/iptv/us.m3u', false],
    ['https://mirror.db.example/iptv/us.m3u', false],
    ['not an address', false],
  ])('%s belongs: %s', (location, belongs) => {
    expect(belongsToChannelDatabase(location, 'https://db.example')).toBe(belongs);
  });
});
