// A scan in the browser preview: no core, the records in the page's own store (a map standing
// in for the indexed database), every write through the browser record transaction with its
// preparation run in the page, sources and streams read with the page's fetch.
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CatalogDocument, CatalogSource } from '../records/catalog_document';
import { memoryStore } from '../records/memory_store';
import { PreferencesStore } from '../records/preferences';
import { browserRecordsClient } from '../records/records_client';
import { captureWorkers } from './capture_worker_double';
import { decodeHealthPayload } from '../records/health_payload';
import { parsePlaylist } from '../sources/playlist';
import { createScanController } from './scan_controller';
import { SourceScan } from './scan_engine';

const LOCATION = 'https://list.test/channels.m3u';
const LIVE = 'https://alive.test/live.ts';
const SILENT = 'https://silent.test/live.ts';
const source: CatalogSource = { id: 'src', name: 'List', location: LOCATION, kind: 'url' };
const PLAYLIST = `#EXTM3U\n#EXTINF:-1 group-title="News",Alive\n${LIVE}\n#EXTINF:-1 group-title="News",Silent\n${SILENT}\n`;
// A few transport stream packets: a stream that answers with media.
const PACKETS = new Uint8Array(188 * 4).map((_, i) => (i % 188 === 0 ? 0x47 : 0));

/**
 * The page's fetch: the playlist, one stream that answers and one that does not. `silent` says
 * how the second one fails: refused at once, held until the request is aborted, or answering.
 */
function network() {
  const state = { silent: 'refused' as 'refused' | 'held' | 'answers', asked: [] as string[] };
  vi.stubGlobal('fetch', (input: string, init?: RequestInit) => {
    state.asked.push(input);
    if (input === LOCATION) return Promise.resolve(new Response(PLAYLIST, { headers: { 'content-type': 'audio/x-mpegurl' } }));
    const media = () => Promise.resolve(new Response(PACKETS, { headers: { 'content-type': 'video/mp2t' } }));
    if (input === LIVE || (input === SILENT && state.silent === 'answers')) return media();
    if (state.silent === 'held') {
      return new Promise((_, reject) => init?.signal?.addEventListener('abort', () => reject(init.signal!.reason), { once: true }));
    }
    return Promise.reject(new TypeError('Failed to fetch'));
  });
  return state;
}

type Store = ReturnType<typeof memoryStore>;

/** One page of the preview over `store`: its records client, preferences, catalog and scan. */
async function openPage(store: Store) {
  const records = browserRecordsClient(store.store);
  const pair = await records.readRecordPair();
  const preferences = new PreferencesStore({
    read: () => records.readRecord('preferences'),
    write: async (text) => void (await records.writeRecord('preferences', text)),
  });
  await preferences.load();
  const commands: string[] = [];
  const context = {
    catalog: (pair.catalog ? JSON.parse(pair.catalog) : { schemaVersion: 1, sources: [], channels: [] }) as CatalogDocument,
    catalogRevision: 1,
    persistedCatalogRevision: pair.catalogRevision,
    importRunning: false,
    transferBusy: false,
    applicationClosing: false,
    mutateCatalog: <T>(work: () => Promise<T>) => work(),
    renderCatalog: () => undefined,
    parsePlaylist: async (text: string | Blob, sourceId: string) => parsePlaylist(typeof text === 'string' ? text : await text.text(), sourceId),
    records,
    preferences,
  };
  const controller = createScanController(context, {
    available: () => false,
    captureWorker: captureWorkers().factory,
    bridge: {
      async invoke(command) {
        commands.push(command);
        throw `Command ${command} not found`;
      },
    },
  });
  const scan = new SourceScan(controller.host);
  return { context, controller, scan, commands, records };
}

/** A store whose catalog already holds the source, as a saved playlist leaves it. */
async function storeWithSource(): Promise<Store> {
  const store = memoryStore();
  const preferences = { schemaVersion: 1, sources: [source], reviewedChannelProviders: [] };
  await browserRecordsClient(store.store).writeRecordPair({
    catalog: JSON.stringify({ schemaVersion: 1, sources: [source], channels: [] }), preferences: JSON.stringify(preferences),
  });
  return store;
}

const storedCatalog = (store: Store) => JSON.parse(store.values.get('catalog') as string) as CatalogDocument;
const storedHealth = (store: Store) => decodeHealthPayload(store.values.get('health') as string);
const channelNames = (catalog: CatalogDocument) => catalog.channels.map((channel) => channel.name);

afterEach(() => void vi.unstubAllGlobals());

describe('a reviewed scan in the browser preview', () => {
  it('checks with the page\'s fetch and saves only the channel that answered, with its check, in the page\'s records', async () => {
    const net = network();
    const store = memoryStore();
    const page = await openPage(store);
    expect(page.controller.host.checksAvailable()).toBe(true);
    await page.scan.scan([source]);
    expect(page.scan.snapshot()).toMatchObject({ total: 2, checked: 2, responded: 1, error: '' });
    await page.scan.save();
    expect(page.scan.snapshot().status).toBe('Selected channels saved. 1 channel added or updated.');

    const catalog = storedCatalog(store);
    expect(channelNames(catalog)).toEqual(['Alive']);
    expect(catalog.sources).toMatchObject([{ id: 'src', location: LOCATION, allowHttp: false, contentKind: 'catalog' }]);
    expect(storedHealth(store)).toMatchObject([{
      channelId: catalog.channels[0]!.id, checkedUrlOrdinal: 0, platform: 'browser-local', verdict: 'Reachable', origin: 'local',
      observerProfile: 'reachability-v3/browser-fetch-v1/max-20000/sequential',
    }]);
    expect(JSON.parse(store.values.get('preferences') as string).sources).toMatchObject([{ id: 'src', location: LOCATION, contentKind: 'catalog' }]);
    expect([store.values.get('catalogRevision'), store.values.get('healthRevision')]).toEqual(['1', '1']);
    expect(page.context.persistedCatalogRevision).toBe('1');
    expect(channelNames(page.context.catalog)).toEqual(['Alive']);

    // A later scan finds the silent stream answering: it is added, the saved channel keeps its
    // identity and both checks are kept.
    net.silent = 'answers';
    await page.scan.scan([source]);
    await page.scan.save();
    const next = storedCatalog(store);
    expect(channelNames(next)).toEqual(['Alive', 'Silent']);
    expect(next.channels[0]!.id).toBe(catalog.channels[0]!.id);
    expect(storedHealth(store).map((record) => record.channelId).sort()).toEqual(next.channels.map((channel) => channel.id).sort());
    expect(store.values.get('catalogRevision')).toBe('2');
    expect(page.commands).toEqual([]);
    expect(net.asked.filter((address) => address === LOCATION)).toHaveLength(2);
  });

  it('saves nothing over records that another page changed, before or during the review', async () => {
    network();
    const store = await storeWithSource();
    const page = await openPage(store);
    const before = new Map(store.values);

    // Another page saved meanwhile: the held revision no longer matches the stored one.
    store.values.set('catalogRevision', '7');
    await page.scan.scan([source]);
    expect(page.scan.snapshot()).toMatchObject({ phase: 'failed', lastFailure: 'catalog-cas' });

    store.values.set('catalogRevision', before.get('catalogRevision'));
    await page.scan.scan([source]);
    expect(page.scan.snapshot().responded).toBe(1);
    store.values.set('healthRevision', '3');
    await page.scan.save();
    expect(page.scan.snapshot()).toMatchObject({ published: 0, status: 'Review retained.' });
    expect(storedCatalog(store).channels).toEqual([]);
    expect(page.context.catalog.channels).toEqual([]);
    expect(page.context.persistedCatalogRevision).toBe(before.get('catalogRevision'));
  });
});

describe('an automatic scan in the browser preview', () => {
  it('keeps its progress in the page\'s records, continues it after a reload and clears it for a rescan', async () => {
    const net = network();
    net.silent = 'held';
    const store = await storeWithSource();
    const first = await openPage(store);
    const running = first.scan.startAutomatic();
    // The first checkpoint is saved before any check; stopping publishes what answered with it.
    await vi.waitFor(() => expect(first.scan.snapshot().responded).toBe(1));
    const job = store.values.get('checkpointJobId');
    expect(typeof job).toBe('string');
    expect(storedCatalog(store).channels).toEqual([]);
    await first.scan.stopAutomatic();
    await running;
    expect(first.scan.snapshot()).toMatchObject({ phase: 'paused', published: 1, canContinue: true });
    expect(channelNames(storedCatalog(store))).toEqual(['Alive']);
    const saved = JSON.parse(store.values.get('scanCheckpoint') as string);
    expect(saved).toMatchObject({ schemaVersion: 1, jobId: job, platform: 'browser-local', catalogRevision: store.values.get('catalogRevision') });
    expect(saved.publishedKeys).toHaveLength(1);
    await first.controller.dispose();

    // After a reload the saved scan is read back and only the unfinished channel is checked.
    net.silent = 'answers';
    net.asked.length = 0;
    const second = await openPage(store);
    await second.scan.continueAutomatic();
    expect(second.controller.recovery()).toMatchObject({ stage: 'accepted', reason: 'none', storedVersion: 1, published: 1 });
    expect(second.scan.snapshot()).toMatchObject({ phase: 'completed', published: 2, error: '' });
    expect(net.asked).toEqual([SILENT]);
    expect(channelNames(storedCatalog(store))).toEqual(['Alive', 'Silent']);
    expect(store.values.get('checkpointJobId')).toBe(job);

    // A rescan discards the saved scan of that job before the new one saves its own.
    await second.scan.rescanAutomatic();
    expect(second.scan.snapshot()).toMatchObject({ phase: 'completed', published: 2 });
    const rescanned = store.values.get('checkpointJobId');
    expect(typeof rescanned === 'string' && rescanned !== job).toBe(true);
    expect(channelNames(storedCatalog(store))).toEqual(['Alive', 'Silent']);
    expect([...first.commands, ...second.commands]).toEqual([]);
  });
});
