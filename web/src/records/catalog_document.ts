// The catalog document: the channel sources and the channels found in them, as the front end
// stores, patches, checkpoints and exports them. One set of rules validates and normalises it
// wherever it is read; its canonical text is what is stored and compared.
import { boundedText } from '../native/bridge';
import { admit, isRecord, JsonBoundError } from './json_admission';
import { checkCatalogUrl as checkUrl, normalizeSource, type CatalogSource } from '../native/catalog_source';

export { normalizeSource, type CatalogSource } from '../native/catalog_source';

export const CATALOG_TEXT_LIMIT = 20_971_520;
export const MAX_CATALOG_SOURCES = 100;
export const MAX_CATALOG_CHANNELS = 100_000;
const MAX_CHANNEL_URLS = 16;
const LONG_TEXT = 16_384;

export interface ChannelGeography {
  country?: string;
  region?: string;
  state?: string;
}

export interface GeographyProvenance {
  field: 'country' | 'region' | 'state';
  value: string;
  sourceId: string;
  kind: 'provider' | 'm3u' | 'registry' | 'user';
  scope: 'channel-origin' | 'provider-declared' | 'country-group' | 'user-reviewed';
  providerId?: string;
}

/** One channel as a source's parse hands it over, before it is saved. */
export interface ChannelCandidate {
  sourceId: string;
  providerId?: string;
  name: string;
  category: string;
  urls: string[];
  geography?: ChannelGeography;
  geographyProvenance?: GeographyProvenance[];
}

/** A parsed source: its channels and what the parse warned about. */
export interface ParseResult {
  channels: ChannelCandidate[];
  warnings: string[];
}

export interface CatalogChannel {
  id: string;
  sourceId: string;
  name: string;
  category: string;
  urls: string[];
  providerId?: string;
  geography?: ChannelGeography;
  geographyProvenance?: GeographyProvenance[];
}

export interface CatalogDocument {
  schemaVersion: 1;
  sources: CatalogSource[];
  channels: CatalogChannel[];
}

export function emptyCatalog(): CatalogDocument {
  return { schemaVersion: 1, sources: [], channels: [] };
}

const fail = (message: string): never => {
  throw new Error(message);
};

const hasControl = (text: string) => /[\u0000-\u001f\u007f]/.test(text);

const COUNTRY = /^[A-Z]{2}$/;
const REGION = /^[A-Z0-9_-]{1,32}$/;
const STATE = /^[A-Z]{2}-[A-Z0-9]{1,8}$/;
const GEOGRAPHY_FIELDS = ['country', 'region', 'state'] as const;

/** A channel's or region's geography codes, checked as the catalog checks them. */
export function normalizeGeography(value: unknown): ChannelGeography {
  if (!isRecord(value) || Object.keys(value).some((key) => !(GEOGRAPHY_FIELDS as readonly string[]).includes(key))) {
    return fail('Channel geography is invalid.');
  }
  const { country, state } = value;
  const patterns = { country: COUNTRY, region: REGION, state: STATE };
  const geography: ChannelGeography = {};
  for (const field of GEOGRAPHY_FIELDS) {
    const code = value[field];
    if (code === undefined) continue;
    if (typeof code !== 'string' || !patterns[field].test(code)) fail('Channel geography contains an invalid code.');
    geography[field] = code as string;
  }
  if (state !== undefined && (country === undefined || !(state as string).startsWith(`${country as string}-`))) {
    fail('Channel subdivision does not match its country.');
  }
  return geography;
}

const PROVENANCE_KINDS = new Set(['provider', 'm3u', 'registry', 'user']);
const PROVENANCE_SCOPES = new Set(['channel-origin', 'provider-declared', 'country-group', 'user-reviewed']);

/** A channel's geography provenance, which must agree with its geography and source. */
export function normalizeProvenance(value: unknown, channel: Pick<CatalogChannel, 'sourceId' | 'geography'>): GeographyProvenance[] {
  const invalid = () => fail('Invalid geography provenance.');
  if (!Array.isArray(value) || value.length > 3) return invalid();
  const fields = new Set<string>();
  return value.map((entry: unknown) => {
    if (!isRecord(entry)) return invalid();
    const { field, value: text, sourceId, kind, scope, providerId } = entry;
    if (field !== 'country' && field !== 'region' && field !== 'state') return invalid();
    if (fields.has(field)) return invalid();
    fields.add(field);
    const length = typeof text === 'string' ? [...text].length : 0;
    if (typeof text !== 'string' || length < 1 || length > 32 || hasControl(text)) return invalid();
    if (channel.geography?.[field] !== text || sourceId !== channel.sourceId) return invalid();
    if (typeof kind !== 'string' || !PROVENANCE_KINDS.has(kind)) return invalid();
    if (typeof scope !== 'string' || !PROVENANCE_SCOPES.has(scope)) return invalid();
    const record = { field, value: text, sourceId, kind, scope } as GeographyProvenance;
    if (providerId !== undefined) {
      const chars = typeof providerId === 'string' ? [...providerId].length : 0;
      if (typeof providerId !== 'string' || chars < 1 || chars > LONG_TEXT || hasControl(providerId)) invalid();
      record.providerId = providerId as string;
    }
    return record;
  });
}

function normalizeChannel(
  record: unknown,
  sources: ReadonlyMap<string, CatalogSource>,
  seen: Set<string>,
): CatalogChannel {
  if (!isRecord(record)) return fail('Invalid catalog channel.');
  const { id, sourceId, name, category, urls, providerId, geography, geographyProvenance } = record;
  if (
    !boundedText(id, LONG_TEXT) ||
    typeof sourceId !== 'string' ||
    !boundedText(name, LONG_TEXT) ||
    !boundedText(category, LONG_TEXT, true) ||
    !Array.isArray(urls) ||
    urls.length < 1 ||
    urls.length > MAX_CHANNEL_URLS
  ) {
    return fail('Invalid catalog channel.');
  }
  if (providerId !== undefined && !boundedText(providerId, LONG_TEXT)) fail('Invalid provider identity.');
  if (seen.has(id)) fail('Duplicate catalog channel identity.');
  seen.add(id);
  const source = sources.get(sourceId);
  if (!source) return fail('Channel references a missing catalog source.');
  const distinct = new Set<string>();
  for (const url of urls) {
    if (!boundedText(url, LONG_TEXT)) fail('Invalid channel URL.');
    checkUrl(url as string, source.allowHttp === true);
    if (distinct.has(url as string)) fail('Duplicate channel stream candidates.');
    distinct.add(url as string);
  }
  const channel: CatalogChannel = { id, sourceId, name, category, urls: [...distinct] };
  if (providerId !== undefined) channel.providerId = providerId as string;
  if (geography !== undefined) channel.geography = normalizeGeography(geography);
  if (geographyProvenance !== undefined) channel.geographyProvenance = normalizeProvenance(geographyProvenance, channel);
  return channel;
}

/** The normalised document, or an error naming the first rule it breaks. */
export function validateCatalog(document: unknown): CatalogDocument {
  if (!isRecord(document) || document['schemaVersion'] !== 1) return fail('Invalid catalog schema.');
  const { sources, channels } = document;
  if (!Array.isArray(sources) || !Array.isArray(channels)) return fail('Invalid catalog schema.');
  if (sources.length > MAX_CATALOG_SOURCES || channels.length > MAX_CATALOG_CHANNELS) {
    fail('Catalog exceeds source or channel limits.');
  }
  const byId = new Map<string, CatalogSource>();
  for (const entry of sources) {
    const source = normalizeSource(entry);
    if (byId.has(source.id)) fail('Duplicate catalog source identity.');
    byId.set(source.id, source);
  }
  const seen = new Set<string>();
  return {
    schemaVersion: 1,
    sources: [...byId.values()],
    channels: channels.map((entry: unknown) => normalizeChannel(entry, byId, seen)),
  };
}

const TOO_LARGE = 'Catalog exceeds the 20 MiB storage limit.';

// Measures before serialising, so an oversized document never builds its text.
function measuredText(document: CatalogDocument): string {
  try {
    admit(document, CATALOG_TEXT_LIMIT);
  } catch (error) {
    if (error instanceof JsonBoundError) fail(TOO_LARGE);
    throw error;
  }
  return JSON.stringify(document);
}

/** Validates and serialises; two documents are equal when these texts are equal. */
export function canonicalCatalogText(document: unknown): string {
  return measuredText(validateCatalog(document));
}

export function parseCatalog(text: string): CatalogDocument {
  if (text.length > CATALOG_TEXT_LIMIT || new TextEncoder().encode(text).length > CATALOG_TEXT_LIMIT) {
    fail(TOO_LARGE);
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return fail('Catalog is not valid JSON.');
  }
  return validateCatalog(value);
}
