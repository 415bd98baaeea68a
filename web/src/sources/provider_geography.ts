// Geography from the public channel database: an index of every provider channel and feed
// built from the database's documents, and the lookup that adds a provider's country and state
// to one parsed channel. Runs in the provider geography worker and in the paged parser.
import { boundedText } from '../native/bridge';
import {
  normalizeGeography,
  normalizeProvenance,
  type CatalogSource,
  type ChannelGeography,
  type GeographyProvenance,
} from '../records/catalog_document';
import type { ChannelCandidate } from './playlist';

export const GEOGRAPHY_DOCUMENTS_BYTES = 20_971_520;
export const GEOGRAPHY_CITIES_BYTES = 8_388_608;
export const GEOGRAPHY_RECORD_LIMIT = 100_000;
export const GEOGRAPHY_CHANNEL_LIMIT = 100_000;
const AREA_ENTRY_LIMIT = 256;
const AREA_ENTRY_BYTES = 64;
const IDENTITY_CHARS = 16_384;
const SCOPE_LIMIT = 100;
const SCOPE_LOCATION_BYTES = 16_384;

/** The database's documents in the order they are read; `rawCities` is left out when it could not be read. */
export interface GeographyDocuments {
  documents: { countries: string; channels: string; subdivisions: string; feeds: string };
  rawCities?: string;
}

export const GEOGRAPHY_ISSUES = [
  'unknown-country',
  'unknown-subdivision',
  'unknown-city',
  'unsupported-broadcast-area',
  'ambiguous-broadcast-area',
  'inconsistent-geography',
] as const;
export type GeographyIssue = (typeof GEOGRAPHY_ISSUES)[number];
export type LookupIssue = GeographyIssue | 'source-not-admitted' | 'provider-not-found' | 'declared-geography-conflict';

export interface GeographyEntry {
  geography: ChannelGeography;
  issues: GeographyIssue[];
}

/** Entries by provider channel identity and by channel + "@" + feed identity. */
export type GeographyIndex = ReadonlyMap<string, GeographyEntry>;

const fail = (message: string): never => {
  throw new Error(message);
};

const METADATA_INVALID = 'Provider geography metadata is invalid.';
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

/** A text within its byte bound and without control characters, else the metadata failure. */
function metadataText(value: unknown, maxBytes: number): string {
  if (!boundedText(value, maxBytes) || CONTROL.test(value)) return fail(METADATA_INVALID);
  return value;
}

const utf8Bytes = (text: string) => new TextEncoder().encode(text).length;

function recordsOf(text: unknown, budget: number, messages: { size: string; json: string; schema: string }): Array<Record<string, unknown>> {
  if (typeof text !== 'string') return fail(messages.schema);
  if (text.length > budget || utf8Bytes(text) > budget) return fail(messages.size);
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return fail(messages.json);
  }
  if (!Array.isArray(parsed) || parsed.length > GEOGRAPHY_RECORD_LIMIT) return fail(messages.schema);
  for (const record of parsed) {
    if (typeof record !== 'object' || record === null || Array.isArray(record)) fail(messages.schema);
  }
  return parsed as Array<Record<string, unknown>>;
}

const DOCUMENT_MESSAGES = {
  size: 'Provider geography documents exceed 20 MiB.',
  json: 'Provider geography document is invalid JSON.',
  schema: 'Provider geography document exceeds its record limit or schema.',
};

function broadcastArea(feed: Record<string, unknown>, message: string): string[] {
  const area = feed['broadcast_area'] ?? [];
  if (!Array.isArray(area) || area.length > AREA_ENTRY_LIMIT) return fail(message);
  return area.map((entry: unknown) => {
    if (!boundedText(entry, AREA_ENTRY_BYTES) || CONTROL.test(entry)) return fail(message);
    return entry;
  });
}

/**
 * Keeps only the cities some feed's broadcast area names, with their code, country and
 * subdivision, so an 8 MiB city list never reaches the index whole.
 */
export function reduceCities(rawCities: string, feeds: ReadonlyArray<Record<string, unknown>>, documentBytes: number): Array<Record<string, unknown>> {
  const named = new Set<string>();
  for (const feed of feeds) {
    for (const entry of broadcastArea(feed, 'Provider broadcast area is invalid.')) {
      if (entry.startsWith('ct/')) named.add(entry.slice(3));
    }
  }
  const cities = recordsOf(rawCities, GEOGRAPHY_CITIES_BYTES, {
    size: 'Provider cities exceed 8 MiB.',
    json: 'Provider city metadata is invalid.',
    schema: 'Provider city metadata is invalid.',
  });
  const kept = cities
    .filter((city) => typeof city['code'] === 'string' && named.has(city['code']))
    .map(({ code, country, subdivision }) => ({ code, country, ...(subdivision === undefined ? {} : { subdivision }) }));
  if (documentBytes + utf8Bytes(JSON.stringify(kept)) > GEOGRAPHY_DOCUMENTS_BYTES) fail('Provider city metadata exceeds 20 MiB.');
  return kept;
}

/** A channel or feed identity: at most 16,384 characters, no "@", no control characters. */
function providerIdentity(value: unknown, message: string): string {
  if (typeof value !== 'string' || value.trim() === '' || value.length > IDENTITY_CHARS || value.includes('@')) return fail(message);
  return metadataText(value, IDENTITY_CHARS * 3);
}

const validCountry = (code: string) => {
  try {
    normalizeGeography({ country: code });
    return true;
  } catch {
    return false;
  }
};

/** The provider geography index of the documents (see GeographyEntry). */
export function buildGeographyIndex(input: GeographyDocuments): Map<string, GeographyEntry> {
  const { documents, rawCities } = (input ?? {}) as Partial<GeographyDocuments>;
  if (typeof documents !== 'object' || documents === null) return fail(DOCUMENT_MESSAGES.schema);
  let left = GEOGRAPHY_DOCUMENTS_BYTES;
  const read = (text: unknown) => {
    const records = recordsOf(text, left, DOCUMENT_MESSAGES);
    left -= utf8Bytes(text as string);
    return records;
  };
  const countryRecords = read(documents.countries);
  const channelRecords = read(documents.channels);
  const subdivisionRecords = read(documents.subdivisions);
  const feedRecords = read(documents.feeds);
  const cityRecords = rawCities === undefined ? [] : reduceCities(rawCities, feedRecords, GEOGRAPHY_DOCUMENTS_BYTES - left);

  const countries = new Set<string>();
  for (const record of countryRecords) {
    const code = metadataText(record['code'], 2);
    if (!validCountry(code)) fail(METADATA_INVALID);
    if (countries.has(code)) fail('Duplicate provider country code.');
    countries.add(code);
  }

  // Subdivisions by the database's own code; the United Kingdom's "GB-" codes are stored as "UK-".
  const subdivisions = new Map<string, { country: string; state: string }>();
  const states = new Set<string>();
  for (const record of subdivisionRecords) {
    const code = metadataText(record['code'], 11);
    const country = metadataText(record['country'], 2);
    const state = country === 'UK' && code.startsWith('GB-') ? `UK-${code.slice(3)}` : code;
    let valid = countries.has(country) && !subdivisions.has(code) && !states.has(state);
    try {
      normalizeGeography({ country, state });
    } catch {
      valid = false;
    }
    if (!valid) fail('Invalid or duplicate provider subdivision.');
    subdivisions.set(code, { country, state });
    states.add(state);
  }

  const cities = new Map<string, ChannelGeography>();
  for (const record of cityRecords) {
    const code = metadataText(record['code'], 32);
    const country = metadataText(record['country'], 2);
    if (!countries.has(country) || cities.has(code)) fail('Invalid or duplicate provider city.');
    const city: ChannelGeography = { country };
    const subdivision = record['subdivision'];
    if (subdivision !== undefined && subdivision !== null) {
      const known = subdivisions.get(metadataText(subdivision, 11));
      if (!known || known.country !== country) fail('Invalid provider city subdivision.');
      city.state = known!.state;
    }
    cities.set(code, city);
  }

  const index = new Map<string, GeographyEntry>();
  for (const record of channelRecords) {
    const id = providerIdentity(record['id'], 'Duplicate or invalid provider channel identity.');
    if (index.has(id)) fail('Duplicate or invalid provider channel identity.');
    const country = metadataText(record['country'], 2);
    if (!validCountry(country)) fail(METADATA_INVALID);
    index.set(id, countries.has(country) ? { geography: { country }, issues: [] } : { geography: {}, issues: ['unknown-country'] });
  }

  const feeds = new Map<string, GeographyEntry>();
  for (const record of feedRecords) {
    const channelId = record['channel'];
    const channel = typeof channelId === 'string' ? index.get(channelId) : undefined;
    if (!channel) return fail('Provider feed channel identity is invalid.');
    const key = `${channelId as string}@${providerIdentity(record['id'], 'Provider feed channel identity is invalid.')}`;
    if (feeds.has(key)) fail('Duplicate provider feed identity.');
    feeds.set(key, feedEntry(channel, broadcastArea(record, 'Provider broadcast area is invalid or exceeds its limit.'), { countries, subdivisions, cities }));
  }
  for (const [key, entry] of feeds) index.set(key, entry);
  return index;
}

function feedEntry(
  channel: GeographyEntry,
  area: readonly string[],
  known: { countries: Set<string>; subdivisions: Map<string, { country: string; state: string }>; cities: Map<string, ChannelGeography> },
): GeographyEntry {
  const issues = new Set<GeographyIssue>(channel.issues);
  const countries = new Set<string>();
  const states = new Set<string>();
  const collect = (country: string, state?: string) => {
    countries.add(country);
    if (state !== undefined) states.add(state);
  };
  for (const entry of area) {
    const slash = entry.indexOf('/');
    const kind = entry.slice(0, slash + 1);
    const code = entry.slice(slash + 1);
    if (kind === 'c/') {
      if (known.countries.has(code)) collect(code);
      else issues.add('unknown-country');
    } else if (kind === 's/') {
      const subdivision = known.subdivisions.get(code);
      if (subdivision) collect(subdivision.country, subdivision.state);
      else issues.add('unknown-subdivision');
    } else if (kind === 'ct/') {
      const city = known.cities.get(code);
      if (city) collect(city.country!, city.state);
      else issues.add('unknown-city');
    } else {
      issues.add('unsupported-broadcast-area');
    }
  }
  const own = channel.geography.country;
  if (countries.size > 1 || states.size > 1) issues.add('ambiguous-broadcast-area');
  if (own !== undefined && [...countries].some((country) => country !== own)) issues.add('inconsistent-geography');
  const geography: ChannelGeography = { ...channel.geography };
  if (own !== undefined && countries.size === 1 && states.size === 1 && issues.size === 0) geography.state = [...states][0]!;
  return { geography, issues: GEOGRAPHY_ISSUES.filter((issue) => issues.has(issue)) };
}

export interface LookupResult {
  channel: ChannelCandidate;
  issues: LookupIssue[];
}

/**
 * Adds the provider's country and state that `channel` lacks. A channel outside the allowed
 * sources, without a known provider, or declaring other geography than its provider is
 * returned unchanged with the reason among its issues.
 */
export function lookupChannelGeography(
  index: GeographyIndex,
  channel: ChannelCandidate,
  source: CatalogSource,
  allowedLocations: readonly string[],
): LookupResult {
  if (allowedLocations.length > SCOPE_LIMIT || !allowedLocations.every((location) => boundedText(location, SCOPE_LOCATION_BYTES))) {
    fail('Provider geography source scope exceeds its limit.');
  }
  const admitted = allowedLocations.includes(source.location) && source.kind === 'url'
    && (source.contentKind === undefined || source.contentKind === 'catalog') && channel.sourceId === source.id;
  if (!admitted) return { channel, issues: ['source-not-admitted'] };
  const entry = channel.providerId === undefined ? undefined : index.get(channel.providerId);
  if (!entry) return { channel, issues: ['provider-not-found'] };
  const declared = channel.geography ?? {};
  const provider = entry.geography;
  let valid = true;
  try {
    if (channel.geography !== undefined) normalizeGeography(channel.geography);
    if (channel.geographyProvenance !== undefined) normalizeProvenance(channel.geographyProvenance, channel);
  } catch {
    valid = false;
  }
  const differs = (field: 'country' | 'state') =>
    declared[field] !== undefined && provider[field] !== undefined && declared[field] !== provider[field];
  const foreignState = declared.state !== undefined && provider.country !== undefined && !declared.state.startsWith(`${provider.country}-`);
  if (!valid || differs('country') || differs('state') || foreignState) {
    return { channel, issues: [...entry.issues, 'declared-geography-conflict'] };
  }
  const added: Array<['country' | 'state', string]> = [];
  if (declared.country === undefined && provider.country !== undefined) added.push(['country', provider.country]);
  if (declared.state === undefined && provider.state !== undefined) added.push(['state', provider.state]);
  if (added.length === 0) return { channel, issues: [...entry.issues] };
  const geography = normalizeGeography({ ...declared, ...Object.fromEntries(added) });
  const provenance: GeographyProvenance[] = [
    ...(channel.geographyProvenance ?? []),
    ...added.map(([field, value]): GeographyProvenance => ({
      field,
      value,
      sourceId: source.id,
      providerId: channel.providerId!,
      kind: 'provider',
      scope: field === 'country' ? 'channel-origin' : 'provider-declared',
    })),
  ];
  return { channel: { ...channel, geography, geographyProvenance: provenance }, issues: [...entry.issues] };
}

/** Every channel of one source through the lookup, with the source's own location as the only one allowed. */
export function enrichSourceChannels(index: GeographyIndex, source: CatalogSource, channels: readonly ChannelCandidate[]): ChannelCandidate[] {
  if (channels.length > GEOGRAPHY_CHANNEL_LIMIT) fail('Provider channel limit exceeded.');
  return channels.map((channel) => lookupChannelGeography(index, channel, source, [source.location]).channel);
}

/** True when `location` is a published playlist of the database at `origin` (its path under "/iptv/"). */
export function belongsToChannelDatabase(location: string, origin: string | undefined): boolean {
  if (origin === undefined) return false;
  try {
    const address = new URL(location);
    return address.origin === new URL(origin).origin && address.pathname.startsWith('/iptv/');
  } catch {
    return false;
  }
}
