import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import type { PreferredRegion } from '../records/preferences';
import { createGeographyReader, DATABASE_DOCUMENT_PATHS, REGIONAL_METADATA_WARNING } from '../sources/geography_documents';
import type { FetchText } from '../sources/information_fetch';
import type { ChannelCandidate } from '../sources/playlist';
import { handleGeographyRequest, type GeographyRequest } from '../sources/provider_geography_worker';
import { createScanCollector } from './scan_collector';
import { rawCount } from '../records/json_admission';
import type { CollectedSource } from './scan_host';

const ORIGIN = 'https://db.example';
const documents: Record<string, string> = {
  [DATABASE_DOCUMENT_PATHS.countries]: '[{"code":"US"},{"code":"CA"}]',
  [DATABASE_DOCUMENT_PATHS.channels]: '[{"id":"Metro.us","country":"US"},{"id":"Lake.ca","country":"CA"}]',
  [DATABASE_DOCUMENT_PATHS.subdivisions]: '[{"code":"US-NY","country":"US"}]',
  [DATABASE_DOCUMENT_PATHS.feeds]: '[{"channel":"Metro.us","id":"City","broadcast_area":["ct/USNYC"]}]',
  [DATABASE_DOCUMENT_PATHS.cities]: '[{"code":"USNYC","country":"US","subdivision":"US-NY"}]',
};

/** Serves the documents above, recording each address with the limit it was read under. */
function server(change: Record<string, string | Error> = {}) {
  const reads: Array<[path: string, limit: number | undefined]> = [];
  const fetchText: FetchText = async (address, _signal, limit) => {
    const path = new URL(address).pathname;
    reads.push([path, limit]);
    const answer = change[path] ?? documents[path];
    if (answer instanceof Error || answer === undefined) throw answer ?? new Error('Information unavailable.');
    return answer;
  };
  return { reads, fetchText };
}

describe('geography documents reader', () => {
  it('reads the four documents in order within one budget, then the cities', async () => {
    const { reads, fetchText } = server();
    const read = await createGeographyReader(fetchText, () => ORIGIN).read();
    const sizes = [DATABASE_DOCUMENT_PATHS.countries, DATABASE_DOCUMENT_PATHS.channels, DATABASE_DOCUMENT_PATHS.subdivisions]
      .map((path) => new TextEncoder().encode(documents[path]).length);
    expect(reads).toEqual([
      [DATABASE_DOCUMENT_PATHS.countries, 20_971_520],
      [DATABASE_DOCUMENT_PATHS.channels, 20_971_520 - sizes[0]!],
      [DATABASE_DOCUMENT_PATHS.subdivisions, 20_971_520 - sizes[0]! - sizes[1]!],
      [DATABASE_DOCUMENT_PATHS.feeds, 20_971_520 - sizes[0]! - sizes[1]! - sizes[2]!],
      [DATABASE_DOCUMENT_PATHS.cities, 8_388_608],
    ]);
    expect(read).toEqual({
      documents: {
        countries: documents[DATABASE_DOCUMENT_PATHS.countries], channels: documents[DATABASE_DOCUMENT_PATHS.channels],
        subdivisions: documents[DATABASE_DOCUMENT_PATHS.subdivisions], feeds: documents[DATABASE_DOCUMENT_PATHS.feeds],
      },
      rawCities: documents[DATABASE_DOCUMENT_PATHS.cities],
    });
  });

  it('leaves the cities out when they cannot be read, but fails without a document', async () => {
    const withoutCities = server({ [DATABASE_DOCUMENT_PATHS.cities]: new Error('Information unavailable.') });
    expect(await createGeographyReader(withoutCities.fetchText, () => ORIGIN).read()).not.toHaveProperty('rawCities');
    const withoutFeeds = server({ [DATABASE_DOCUMENT_PATHS.feeds]: new Error('Information exceeds its size limit.') });
    await expect(createGeographyReader(withoutFeeds.fetchText, () => ORIGIN).read()).rejects.toThrow('Information exceeds its size limit.');
    expect(withoutFeeds.reads.map(([path]) => path)).not.toContain(DATABASE_DOCUMENT_PATHS.cities);
  });

  it('reads once for concurrent and later callers until released', async () => {
    const { reads, fetchText } = server();
    const reader = createGeographyReader(fetchText, () => ORIGIN);
    expect(reader.current()).toBeUndefined();
    const [first, second] = await Promise.all([reader.read(), reader.read()]);
    expect(second).toBe(first);
    expect(reader.current()).toBe(first);
    await reader.read();
    expect(reads).toHaveLength(5);
    reader.release();
    expect(reader.current()).toBeUndefined();
    await reader.read();
    expect(reads).toHaveLength(10);
  });

  it('ends only the aborted caller\'s wait', async () => {
    const { fetchText } = server();
    const reader = createGeographyReader(fetchText, () => ORIGIN);
    const controller = new AbortController();
    const aborted = reader.read(controller.signal);
    const other = reader.read();
    controller.abort(new DOMException('stop', 'AbortError'));
    await expect(aborted).rejects.toMatchObject({ name: 'AbortError' });
    await expect(other).resolves.toHaveProperty('rawCities');
  });
});

const database: CatalogSource = { id: 'db', name: 'Database', location: `${ORIGIN}/iptv/countries/us.m3u`, kind: 'url' };
const other: CatalogSource = { id: 'o', name: 'Other', location: 'https://lists.example/iptv/us.m3u', kind: 'url' };
const channel = (name: string, providerId?: string, extra: Partial<ChannelCandidate> = {}): ChannelCandidate => ({
  sourceId: 'db', ...(providerId ? { providerId } : {}), name, category: '', urls: [`https://media.example/${name}.m3u8`], ...extra,
});

function collector(options: { fetchText?: FetchText; region?: PreferredRegion; enrich?: (request: GeographyRequest) => Promise<ChannelCandidate[]> } = {}) {
  const parsed = [channel('lake', 'Lake.ca'), channel('none'), channel('city', 'Metro.us@City'), channel('metro', 'Metro.us')];
  const enriched: GeographyRequest[] = [];
  const scan = createScanCollector({
    read: async (source): Promise<CollectedSource> => ({
      source: { ...source, contentKind: 'catalog' },
      channels: parsed.map((entry) => ({ ...entry, sourceId: source.id })),
      warnings: ['Entry 9 was skipped.'],
    }),
    geography: createGeographyReader(options.fetchText ?? server().fetchText, () => ORIGIN),
    enrich: async (request) => {
      enriched.push(request);
      if (options.enrich) return options.enrich(request);
      const reply = handleGeographyRequest(request);
      if ('error' in reply) throw new Error('Channel geography preparation failed.');
      return reply.channels;
    },
    databaseOrigin: () => ORIGIN,
    preferredRegion: () => options.region,
  });
  return { scan, enriched };
}

const signal = new AbortController().signal;
const names = (collected: CollectedSource) => collected.channels.map((entry) => entry.name);

describe('scan collector', () => {
  it('adds the database\'s geography to a database source and orders it by region', async () => {
    const { scan } = collector({ region: { country: 'US', state: 'US-NY', origin: 'manual' } });
    const collected = await scan.collect(database, signal);
    expect(names(collected)).toEqual(['city', 'metro', 'lake', 'none']);
    expect(collected.channels.map((entry) => entry.geography)).toEqual([
      { country: 'US', state: 'US-NY' }, { country: 'US' }, { country: 'CA' }, undefined,
    ]);
    expect(collected.warnings).toEqual(['Entry 9 was skipped.']);
  });

  it('keeps the parsed order without a preferred region', async () => {
    expect(names(await collector().scan.collect(database, signal))).toEqual(['lake', 'none', 'city', 'metro']);
  });

  it('leaves other sources to their own geography', async () => {
    const { scan, enriched } = collector({ region: { country: 'US', origin: 'ip' } });
    const collected = await scan.collect(other, signal);
    expect(enriched).toHaveLength(0);
    expect(collected.channels.every((entry) => entry.geography === undefined)).toBe(true);
  });

  it.each<[string, Parameters<typeof collector>[0]]>([
    ['the documents cannot be read', { fetchText: server({ [DATABASE_DOCUMENT_PATHS.channels]: new Error('Information unavailable.') }).fetchText }],
    ['the worker fails', { enrich: async () => Promise.reject(new Error('Channel geography preparation timed out.')) }],
    ['the documents fail the index', { fetchText: server({ [DATABASE_DOCUMENT_PATHS.countries]: '[{"code":"US"},{"code":"US"}]' }).fetchText }],
  ])('keeps the channels with the regional warning when %s', async (_name, options) => {
    const collected = await collector(options).scan.collect(database, signal);
    expect(names(collected)).toEqual(['lake', 'none', 'city', 'metro']);
    expect(collected.channels.every((entry) => entry.geography === undefined)).toBe(true);
    expect(collected.warnings).toEqual([REGIONAL_METADATA_WARNING, 'Entry 9 was skipped.']);
  });

  it('reads the documents once per scan and again after a reset', async () => {
    const { reads, fetchText } = server();
    const { scan } = collector({ fetchText });
    expect(scan.currentGeography()).toBeUndefined();
    await scan.collect(database, signal);
    expect(scan.currentGeography()?.documents.channels).toBe(documents[DATABASE_DOCUMENT_PATHS.channels]);
    await scan.collect({ ...database, id: 'db2', location: `${ORIGIN}/iptv/countries/ca.m3u` }, signal);
    expect(reads).toHaveLength(5);
    scan.reset();
    expect(scan.currentGeography()).toBeUndefined();
    await scan.collect(database, signal);
    expect(reads).toHaveLength(10);
  });

  it('fails an aborted collection instead of warning', async () => {
    const controller = new AbortController();
    const { scan } = collector({
      enrich: async () => {
        controller.abort(new DOMException('Geography preparation canceled.', 'AbortError'));
        throw controller.signal.reason;
      },
    });
    await expect(scan.collect(database, controller.signal)).rejects.toMatchObject({ name: 'AbortError' });
  });
});

describe('scan collector results as owned data', () => {
  it('hands over a deeply frozen, de-duplicated result whose count before that is read once', async () => {
    const twin = () => ({ sourceId: 'o', name: 'Twin', category: 'News', urls: ['https://media.example/twin.m3u8'] });
    const scan = createScanCollector({
      read: async (source) => ({
        source: { ...source, contentKind: 'catalog' },
        channels: [twin(), { ...twin(), name: 'Other' }, twin()],
        warnings: ['Entry 4 was skipped.'],
      }),
      geography: createGeographyReader(server().fetchText, () => ORIGIN),
      enrich: async () => {
        throw new Error('not a database source');
      },
      databaseOrigin: () => ORIGIN,
      preferredRegion: () => undefined,
    });
    const collected = await scan.collect(other, signal);
    expect(names(collected)).toEqual(['Twin', 'Other']);
    const frozen = [collected, collected.channels, collected.warnings, collected.source, collected.channels[0], collected.channels[0]!.urls];
    expect(frozen.every((value) => Object.isFrozen(value))).toBe(true);
    expect([rawCount(collected), rawCount(collected)]).toEqual([3, undefined]);
  });
});
