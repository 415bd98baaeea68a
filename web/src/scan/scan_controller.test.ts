import { afterEach, describe, expect, it, vi } from 'vitest';
import { assign, foregroundViewing, idleActivity } from '../records/shared_state';
import { Store } from '../records/store';
import { CatalogStore } from '../records/catalog_store';
import type { DiagnosticEvent } from '../native/events';
import type { CatalogDocument, CatalogSource } from '../records/catalog_document';
import { defaultPreferences, PreferencesStore } from '../records/preferences';
import type { PairUpdate } from '../records/records_client';
import { parsePlaylist } from '../sources/playlist';
import { handleGeographyRequest } from '../sources/provider_geography_worker';
import { handleDiscoveryMetadataRequest } from '../sources/discovery_metadata';
import { captureSources, createScanController, type ScanControllerOptions } from './scan_controller';
import { PUBLIC_PLAYLIST_BASE } from '../sources/public_playlists';
import { WorkerDouble } from '../native/worker_double';
import { SourceScan } from './scan_engine';
import type { BoundedProgress } from './scan_host';
import type { SlowPassHost } from './scan_activity';

// Every window the controller admits before sending it, as it admitted it.
const admitted = vi.hoisted(() => [] as Array<Record<string, any>>);
vi.mock('./scan_commit', async (original) => {
  const actual = await original<typeof import('./scan_commit')>();
  return { ...actual, admitScanWindow: (window: unknown) => (admitted.push(window as Record<string, any>), actual.admitScanWindow(window)) };
});

const LOCATION = 'https://list.test/channels.m3u';
const playlist = (count: number) =>
  '#EXTM3U\n' + Array.from({ length: count }, (_, i) => `#EXTINF:-1 group-title="News",Channel ${i}\nhttps://s${i}.test/live.m3u8\n`).join('');

type Answer = (args: Record<string, unknown>) => unknown;

/** The application around the controller, and a core whose commands the test answers. */
function setup(
  count: number,
  answers: Record<string, Answer>,
  initial: CatalogDocument = { schemaVersion: 1, sources: [], channels: [] },
  playing = () => false,
  options: Partial<ScanControllerOptions> = {},
) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  let revision = 0;
  const written: string[] = [];
  const pairs: PairUpdate[] = [];
  const context = {
    catalog: new CatalogStore({ document: initial, revision: 1, persistedRevision: '0' }),
    activity: new Store(idleActivity()),
    records: {
      readRecordPair: () => Promise.reject(new Error('unused')),
      async writeRecordPair(update: PairUpdate) {
        pairs.push(update);
        revision += 1;
        return { committed: true as const, catalogRevision: String(revision), healthRevision: String(revision) };
      },
    },
    mutateCatalog: <T>(work: () => Promise<T>) => work(),
    renderCatalog: () => undefined,
    parsePlaylist: async (text: string | Blob, sourceId: string) => parsePlaylist(typeof text === 'string' ? text : await text.text(), sourceId),
    preferences: new PreferencesStore({ read: async () => null, write: async (text) => void written.push(text) }),
  };
  const core: Record<string, Answer> = {
    runtime_info: () => ({ platform: 'linux', dataMode: 'default' }),
    scan_window_capabilities: () => {
      throw 'Command scan_window_capabilities not found';
    },
    scan_batch_capabilities: () => ({ schemaVersion: 1, scanBatch: 1 }),
    read_scan_commit_revisions: () => ({ schemaVersion: 1, catalogRevision: '0', healthRevision: '0' }),
    inspect_source: () => ({ kind: 'catalog', text: playlist(count), mime: 'audio/x-mpegurl' }),
    inspect_media_resources: (args) => ({ requestId: args['requestId'], status: 'resources-responded', reasonCode: 'ok', checkedResources: 2 }),
    commit_scan_batch: () => {
      revision += 1;
      return { committed: true, catalogRevision: String(revision), healthRevision: String(revision) };
    },
    record_scan_channel_checks: () => ({ schemaVersion: 1, recorded: 0 }),
    ...answers,
  };
  const controller = createScanController(context, {
    available: () => true,
    ...options,
    playing,
    bridge: {
      async invoke(command, args) {
        calls.push([command, args]);
        const answer = core[command];
        if (!answer) throw `Command ${command} not found`;
        return answer(args);
      },
    },
  });
  const source: CatalogSource = { id: 'src', name: 'List', location: LOCATION, kind: 'url' };
  return { context, controller, calls, pairs, scan: new SourceScan(controller.host), source };
}

const commits = (calls: Array<[string, Record<string, unknown>]>) =>
  calls.filter(([command]) => command === 'commit_scan_batch').map(([, args]) => args['batch'] as Record<string, any>);

describe('scan controller', () => {
  it('saves a reviewed selection as chained batches with the checks of each channel', async () => {
    const { scan, context, calls, source } = setup(70, {});
    await scan.scan([source]);
    expect(scan.snapshot().responded).toBe(70);
    await scan.save();
    expect(scan.snapshot().status).toBe('Selected channels saved. 70 channels added or updated.');
    const sent = commits(calls);
    expect(sent.map((b) => [b['catalogPatch'].baseChannelCount, b['catalogPatch'].finalChannelCount])).toEqual([[0, 64], [64, 70]]);
    expect(sent.map((b) => b['catalogPatch'].sources.length)).toEqual([1, 0]);
    expect(sent.map((b) => b['expectedCatalogRevision'])).toEqual(['0', '1']);
    expect(sent[0]!['incomingHealth'][0]).toMatchObject({
      channelId: sent[0]!['catalogPatch'].channels[0].id, platform: 'linux', verdict: 'Reachable', checkedUrlOrdinal: 0,
      observerProfile: 'reachability-v3/native-media-resources-v1/max-20000/sequential',
    });
    expect(context.catalog.document.channels).toHaveLength(70);
    expect(context.catalog.document.sources[0]).toMatchObject({ id: 'src', contentKind: 'catalog', mediaMime: 'audio/x-mpegurl' });
    expect(context.catalog.persistedRevision).toBe('2');
    expect(context.preferences.snapshot().sources).toEqual(context.catalog.document.sources);
  });

  it('keeps every channel of the batches saved before a refused one and counts them', async () => {
    let n = 0;
    const { scan, context, source } = setup(70, {
      commit_scan_batch: () => {
        n += 1;
        if (n === 2) throw 'sqlite-storage-full';
        return { committed: true, catalogRevision: '1', healthRevision: '1' };
      },
    });
    await scan.scan([source]);
    const saving = scan.save();
    await saving;
    expect(scan.snapshot()).toMatchObject({ published: 64, lastFailure: 'publish-failed' });
    expect(scan.snapshot().error).toContain('64 channels of this selection were saved before the failure');
    expect(context.catalog.document.channels).toHaveLength(64);
    expect(context.catalog.persistedRevision).toBe('1');
  });

  it('changes nothing when the first commit is refused', async () => {
    const { scan, context, source } = setup(3, {
      commit_scan_batch: () => {
        throw 'health-revision-stale';
      },
    });
    await scan.scan([source]);
    await scan.save();
    expect(scan.snapshot()).toMatchObject({ published: 0, lastFailure: 'catalog-cas', status: 'Review retained.' });
    expect(context.catalog.document.channels).toHaveLength(0);
    expect(context.catalog.persistedRevision).toBe('0');
    expect(context.preferences.snapshot().sources).toEqual([]);
  });

  it('sends a window of chunks when the core offers windows', async () => {
    const windows: Array<Record<string, any>> = [];
    const { scan, calls, source } = setup(70, {
      scan_window_capabilities: () => ({ schemaVersion: 1, scanWindow: 1, maxChunks: 4 }),
      commit_scan_window: (args) => {
        windows.push(args['window'] as Record<string, any>);
        return { committed: true, catalogRevision: '1', healthRevision: '1' };
      },
    });
    await scan.scan([source]);
    await scan.save();
    expect(windows.map((w) => w['chunks'].length)).toEqual([2]);
    expect(commits(calls)).toEqual([]);
  });

  describe('a save of several windows', () => {
    // A core that holds each window's answer until the test gives it.
    function heldCore(count: number) {
      const held: Array<{ window: Record<string, any>; answer: (outcome: () => unknown) => void }> = [];
      const setupResult = setup(count, {
        scan_window_capabilities: () => ({ schemaVersion: 1, scanWindow: 1, maxChunks: 4 }),
        cancel_playlist: () => null,
        commit_scan_window: (args) => new Promise((resolve, reject) => {
          held.push({
            window: args['window'] as Record<string, any>,
            answer: (outcome) => {
              try {
                resolve(outcome());
              } catch (refusal) {
                reject(refusal);
              }
            },
          });
        }),
      });
      return { ...setupResult, held };
    }
    const receipt = (catalogRevision: string, healthRevision: string) => () => ({ committed: true, catalogRevision, healthRevision });
    const settle = async (condition: () => boolean) => {
      for (let turn = 0; turn < 500 && !condition(); turn += 1) await new Promise((resolve) => setTimeout(resolve, 0));
      return condition();
    };
    // The windows admitted for the catalog of `base` channels.
    const admittedAt = (base: number) => admitted.filter((window) => window['chunks'][0].catalogPatch.baseChannelCount === base);

    it('prepares the next window while the core commits one, and sends it only after the receipt was checked', async () => {
      admitted.length = 0;
      const { scan, context, held, source } = heldCore(520);
      await scan.scan([source]);
      const saving = scan.save();
      // The second window is admitted while the first one's answer is still held, and waits for it.
      expect(await settle(() => held.length === 1 && admittedAt(256).length === 1)).toBe(true);
      await settle(() => false);
      expect(held).toHaveLength(1);
      held[0]!.answer(receipt('1', '1'));
      expect(await settle(() => held.length === 2)).toBe(true);
      expect(held[1]!.window).toMatchObject({ expectedCatalogRevision: '1', expectedHealthRevision: '1' });
      expect(held[1]!.window['chunks'][0].catalogPatch).toMatchObject({ baseChannelCount: 256, finalChannelCount: 320 });
      // Prepared once: the receipt named the revisions the window was prepared for.
      expect(admittedAt(256)).toHaveLength(1);
      expect(await settle(() => admittedAt(512).length === 1)).toBe(true);
      // A receipt that leaves the health revision where it was: the window prepared for the
      // raised one is dropped, and the one sent names what the receipt said.
      held[1]!.answer(receipt('2', '1'));
      expect(await settle(() => held.length === 3)).toBe(true);
      expect(held[2]!.window).toMatchObject({ expectedCatalogRevision: '2', expectedHealthRevision: '1' });
      expect(admittedAt(512)).toHaveLength(2);
      expect(admittedAt(512)[0]).toMatchObject({ expectedHealthRevision: '2' });
      held[2]!.answer(receipt('3', '2'));
      await saving;
      expect(scan.snapshot().status).toBe('Selected channels saved. 520 channels added or updated.');
      expect(context.catalog.document.channels.map((channel) => channel.name)).toEqual(Array.from({ length: 520 }, (_, i) => `Channel ${i}`));
      expect(context.catalog.persistedRevision).toBe('3');
    });

    it.each([
      ['refused', 'sqlite-storage-full'],
      ['canceled', 'abort'],
    ])('never sends the window prepared ahead when the one before it is %s', async (_case, how) => {
      admitted.length = 0;
      const { scan, context, controller, held, source } = heldCore(520);
      await scan.scan([source]);
      const abort = new AbortController();
      const commit = controller.host.commit;
      controller.host.commit = (selection, _signal, progress) => commit(selection, abort.signal, progress);
      const saving = scan.save();
      expect(await settle(() => held.length === 1 && admittedAt(256).length === 1)).toBe(true);
      if (how === 'abort') {
        abort.abort(new DOMException('Save canceled.', 'AbortError'));
        held[0]!.answer(receipt('1', '1'));
      } else {
        held[0]!.answer(() => {
          throw how;
        });
      }
      await saving;
      await settle(() => false);
      expect(held).toHaveLength(1);
      // A durable commit answered after the cancel is kept; a refused one leaves nothing.
      expect(context.catalog.document.channels).toHaveLength(how === 'abort' ? 256 : 0);
      expect(scan.snapshot().published).toBe(how === 'abort' ? 256 : 0);
    });
  });

  it('keeps the identities of saved channels that a rescan finds again', async () => {
    const existing: CatalogDocument = {
      schemaVersion: 1,
      sources: [{ id: 'src', name: 'List', location: LOCATION, kind: 'url' }],
      channels: [{ id: 'kept', sourceId: 'src', name: 'Channel 0', category: 'News', urls: ['https://s0.test/live.m3u8'] }],
    };
    const { scan, calls, context } = setup(2, {
      read_scan_commit_revisions: () => ({ schemaVersion: 1, catalogRevision: '0', healthRevision: '0' }),
    }, existing);
    await scan.scan([{ id: 'fresh-id', name: 'x', location: LOCATION, kind: 'url' }]);
    await scan.save();
    const [batch] = commits(calls);
    expect(batch!['catalogPatch'].channels[0].id).toBe('kept');
    expect(batch!['catalogPatch']).toMatchObject({ baseChannelCount: 1, finalChannelCount: 2, baseSourceCount: 1, finalSourceCount: 1 });
    expect(context.catalog.document.channels.map((c) => c.id)[0]).toBe('kept');
  });

  it('refuses to save a review of a catalog that changed meanwhile', async () => {
    const { scan, context, calls, source } = setup(2, {});
    await scan.scan([source]);
    context.catalog.touch();
    await scan.save();
    expect(scan.snapshot().lastFailure).toBe('catalog-cas');
    expect(commits(calls)).toEqual([]);
  });

  it('says that the saved catalog moved when the core reads another revision at the start', async () => {
    const { scan, source } = setup(2, {
      read_scan_commit_revisions: () => ({ schemaVersion: 1, catalogRevision: '5', healthRevision: '0' }),
    });
    await scan.scan([source]);
    expect(scan.snapshot()).toMatchObject({ phase: 'failed', lastFailure: 'catalog-cas', error: 'Saved channels changed. Scan again before saving.' });
  });

  it.each([
    ['nothing plays', false, 4],
    ['a channel plays', true, 2],
  ])('checks streams at most as often at once as allowed while %s', async (_, playing, limit) => {
    let inFlight = 0;
    let most = 0;
    const { scan, source } = setup(12, {
      inspect_media_resources: async (args) => {
        inFlight += 1;
        most = Math.max(most, inFlight);
        await new Promise((resolve) => setTimeout(resolve, 5));
        inFlight -= 1;
        return { requestId: args['requestId'], status: 'resources-responded', reasonCode: 'ok', checkedResources: 2 };
      },
    }, undefined, () => playing);
    await scan.scan([source]);
    expect(scan.snapshot().responded).toBe(12);
    expect(most).toBe(limit);
  });

  it('takes over the identity of a saved address source with the same address', () => {
    const saved: CatalogSource = { id: 'old', name: 'Old', location: LOCATION, kind: 'url' };
    const catalog: CatalogDocument = { schemaVersion: 1, sources: [saved], channels: [] };
    expect(captureSources(catalog, [{ id: 'new', name: 'New', location: LOCATION, kind: 'url', allowHttp: true }])).toEqual([
      { ...saved, allowHttp: true },
    ]);
    expect(captureSources(catalog, undefined)).toEqual([saved]);
  });

  it('covers the saved address sources and then each reviewed provider not already among them', () => {
    const saved: CatalogSource = { id: 'old', name: 'Old', location: LOCATION, kind: 'url' };
    const file: CatalogSource = { id: 'file', name: 'File', location: 'local.m3u', kind: 'file' };
    const catalog: CatalogDocument = { schemaVersion: 1, sources: [saved, file], channels: [] };
    const provider = (id: string, location: string, allowHttp = false) => ({ id, name: id, location, provenance: location, allowHttp });
    const providers = [
      provider('same-address', LOCATION),                               // already saved: dropped
      provider('same-address-http', LOCATION, true),                    // another permission: kept
      provider('news', 'https://news.test/list.m3u8'),
      provider('news-again', 'https://news.test/list.m3u8'),            // duplicate key: dropped
      provider('old', 'https://other.test/list.m3u'),                   // a saved source's id: dropped
      provider('docs', 'https://www.example.com/list.m3u'),             // a name under a documentation host: kept
      provider('docs-root', 'https://EXAMPLE.org/list.m3u'),            // placeholder host: dropped
      provider('template', 'https://lists.test/iptv/FILENAME.m3u8'),    // placeholder file: dropped
      { id: 'broken', name: 'Broken', location: 'ftp://lists.test/x.m3u', provenance: '', allowHttp: false },
    ];
    expect(captureSources(catalog, undefined, providers).map((source) => [source.id, source.allowHttp === true])).toEqual([
      ['old', false], ['same-address-http', true], ['news', false], ['docs', false],
    ]);
    // Sources named by the caller are the scope, whatever the registry holds.
    expect(captureSources(catalog, [saved], providers).map((source) => source.id)).toEqual(['old']);
  });

  describe('HTTP adoption of included providers', () => {
    const saved: CatalogSource = { id: 'src', name: 'List', location: LOCATION, kind: 'url', allowHttp: false };
    const provider = { id: 'p', name: 'P', location: LOCATION, provenance: LOCATION, allowHttp: true };
    async function adopting(closing: boolean, entries?: CatalogSource[]) {
      const catalog: CatalogDocument = { schemaVersion: 1, sources: [saved], channels: [] };
      // The core reports whatever revision the page last stored.
      let stored = '0';
      const run = setup(1, { read_scan_commit_revisions: () => ({ schemaVersion: 1, catalogRevision: stored, healthRevision: '0' }) }, catalog);
      const document = JSON.stringify({ ...defaultPreferences(), sources: [saved], reviewedChannelProviders: [provider] });
      run.context.preferences = new PreferencesStore({ read: async () => document, write: async () => undefined });
      await run.context.preferences.load();
      assign(run.context.activity, { closing });
      const written = run.context.records.writeRecordPair;
      run.context.records.writeRecordPair = async (update) => {
        const receipt = await written(update);
        stored = receipt.catalogRevision;
        return receipt;
      };
      const captured = await run.controller.host.capture(entries, new AbortController().signal);
      return { ...run, captured };
    }

    it('grants the permission in the catalog, the preferences and the providers with one pair write', async () => {
      const { pairs, context, captured } = await adopting(false);
      expect(pairs).toHaveLength(1);
      expect(pairs[0]!.expectedCatalogRevision).toBe('0');
      const catalog = JSON.parse(pairs[0]!.catalog) as CatalogDocument;
      const preferences = JSON.parse(pairs[0]!.preferences) as { sources: CatalogSource[]; reviewedChannelProviders: typeof provider[] };
      expect(catalog.sources.map((source) => source.allowHttp)).toEqual([true]);
      expect(preferences.sources.map((source) => source.allowHttp)).toEqual([true]);
      expect(preferences.reviewedChannelProviders.map((entry) => entry.allowHttp)).toEqual([true]);
      expect(context.catalog.persistedRevision).toBe('1');
      expect(context.catalog.document.sources[0]!.allowHttp).toBe(true);
      expect(context.preferences.snapshot().sources[0]!.allowHttp).toBe(true);
      // The provider now has the saved source's key, so the scan reads the address once.
      expect(captured.sources.map(({ source }) => [source.id, source.allowHttp])).toEqual([['src', true]]);
      expect(captured.revision).toBe(String(context.catalog.revision));
    });

    it.each([
      ['while the application closes', true, undefined],
      ['for sources the caller named', false, [saved]],
    ])('writes nothing %s', async (_case, closing, entries) => {
      const { pairs, context } = await adopting(closing, entries);
      expect(pairs).toHaveLength(0);
      expect(context.catalog.document.sources[0]!.allowHttp).toBe(false);
    });
  });

  describe('the public playlist collection', () => {
    const at = (file: string) => `${PUBLIC_PLAYLIST_BASE}${file}`;
    const url = (id: string, location: string, allowHttp = false): CatalogSource => ({ id, name: id, location, kind: 'url', allowHttp });
    const provider = (id: string, location: string, allowHttp = false) => ({ id, name: id, location, provenance: location, allowHttp });
    it.each([
      ['a provider best-of beside a saved index', [url('index', at('index.m3u'))], [provider('best', at('best.m3u'))], ['index']],
      ['a provider online beside a provider index', [], [provider('index', at('index.m3u'), true), provider('online', at('online.m3u'), true)], ['index']],
      ['an alias written in another form', [url('index', at('index.m3u'))], [provider('best', at('best.m3u').toUpperCase().replace('BEST.M3U', 'best.m3u'))], ['index']],
      ['an alias with the other HTTP permission', [url('index', at('index.m3u'))], [provider('online', at('online.m3u'), true)], ['index', 'online']],
      ['an alias without the index', [url('other', LOCATION)], [provider('best', at('best.m3u')), provider('online', at('online.m3u'))], ['other', 'best', 'online']],
      ['a saved alias', [url('best', at('best.m3u'))], [provider('index', at('index.m3u'))], ['best', 'index']],
      ['another playlist of the collection', [url('index', at('index.m3u'))], [provider('news', at('news.m3u'))], ['index', 'news']],
      ['two saved sources with one key', [url('first', LOCATION), url('second', LOCATION.replace('https', 'HTTPS'))], [], ['first']],
    ])('%s', (_case, sources, providers, kept) => {
      const catalog: CatalogDocument = { schemaVersion: 1, sources, channels: [] };
      expect(captureSources(catalog, undefined, providers).map((source) => source.id)).toEqual(kept);
    });
  });
});

describe('scan controller geography', () => {
  class GeographyWorker extends WorkerDouble {
    postMessage(message: unknown) {
      queueMicrotask(() => this.reply(handleGeographyRequest(message)));
    }
  }
  const documents: Record<string, string> = {
    '/api/countries.json': '[{"code":"US"},{"code":"CA"}]',
    '/api/channels.json': '[{"id":"Lake.ca","country":"CA"},{"id":"Metro.us","country":"US"}]',
    '/api/subdivisions.json': '[{"code":"US-NY","country":"US"}]',
    '/api/feeds.json': '[{"channel":"Metro.us","id":"NY","broadcast_area":["s/US-NY"]}]',
  };
  const text = ['#EXTM3U', '#EXTINF:-1 tvg-id="Lake.ca",Lake', 'https://s.test/1', '#EXTINF:-1,Plain', 'https://s.test/2',
    '#EXTINF:-1 tvg-id="Metro.us@NY",Metro', 'https://s.test/3'].join('\n');

  it('reads the database through the core once per scan, adds its geography and puts the preferred region first', async () => {
    const { controller, context, calls } = setup(0, {
      inspect_source: () => ({ kind: 'catalog', text }),
      fetch_playlist: (args) => {
        const answer = documents[new URL(args['url'] as string).pathname];
        if (answer === undefined) throw 'http-404';
        return answer;
      },
    }, undefined, undefined, { geographyWorker: () => new GeographyWorker(), channelDatabaseOrigin: () => 'https://db.test' });
    await context.preferences.update((draft) => void (draft.preferredRegion = { country: 'US', state: 'US-NY', origin: 'manual' }));
    const database: CatalogSource = { id: 'db', name: 'Database', location: 'https://db.test/iptv/countries/us.m3u', kind: 'url' };
    const signal = new AbortController().signal;
    const collected = await controller.host.collect(database, signal);
    expect(collected.channels.map((channel) => [channel.name, channel.geography])).toEqual([
      ['Metro', { country: 'US', state: 'US-NY' }], ['Lake', { country: 'CA' }], ['Plain', undefined],
    ]);
    // The cities are missing here: that leaves them out without a warning.
    expect(collected.warnings).toEqual([]);
    const reads = calls.filter(([command]) => command === 'fetch_playlist').map(([, args]) => args);
    // The catalog names providers, so the discovery metadata follows: only its blocklist is new.
    expect(reads.map((args) => new URL(args['url'] as string).pathname)).toEqual([
      '/api/countries.json', '/api/channels.json', '/api/subdivisions.json', '/api/feeds.json', '/api/cities.json', '/api/blocklist.json',
    ]);
    expect(reads.every((args) => args['allowHttp'] === false && /^metadata-/.test(args['requestId'] as string))).toBe(true);
    await controller.host.collect(database, signal);
    expect(calls.filter(([command]) => command === 'fetch_playlist')).toHaveLength(6);
    await controller.host.capture(undefined, signal);
    await controller.host.collect(database, signal);
    expect(calls.filter(([command]) => command === 'fetch_playlist')).toHaveLength(12);
  });

  describe('a query', () => {
    class DiscoveryWorker extends WorkerDouble {
      postMessage(message: unknown) {
        queueMicrotask(() => this.reply(handleDiscoveryMetadataRequest(message)));
      }
    }
    // The database's channels carry names: the provider's other names become a channel's aliases.
    const named = {
      ...documents,
      '/api/channels.json': JSON.stringify([
        { id: 'Lake.ca', country: 'CA', name: 'Lake', alt_names: ['Lakeshore Television'] },
        { id: 'Metro.us', country: 'US', name: 'Metro', alt_names: [] },
      ]),
    };
    const database: CatalogSource = { id: 'db', name: 'Database', location: 'https://db.test/iptv/countries/us.m3u', kind: 'url' };

    it.each([
      ['finds a channel by its provider\'s other name', 'lakeshore', ['Lake']],
      ['still finds channels by their own names', 'metro', ['Metro']],
      ['keeps every channel when empty', '', ['Lake', 'Plain', 'Metro']],
    ])('%s', async (_case, query, kept) => {
      const { scan } = setup(0, {
        inspect_source: () => ({ kind: 'catalog', text }),
        fetch_playlist: (args) => {
          const answer = named[new URL(args['url'] as string).pathname as keyof typeof named];
          if (answer === undefined) throw 'http-404';
          return answer;
        },
      }, undefined, undefined, {
        geographyWorker: () => new GeographyWorker(), discoveryWorker: () => new DiscoveryWorker(), channelDatabaseOrigin: () => 'https://db.test',
      });
      await scan.scan([database], { query });
      expect(scan.review!.candidates.map((candidate) => candidate.channel.name)).toEqual(kept);
    });
  });

  it('reads the built-in database with the page\'s own fetch when there is no core', async () => {
    const origin = 'https://iptv-org.github.io';
    const asked: string[] = [];
    // The stubbed fetch is the network: the built-in database is named, never asked.
    vi.stubGlobal('fetch', async (input: string) => {
      asked.push(input);
      const url = new URL(input);
      const answer = url.origin !== origin ? undefined : url.pathname === '/iptv/countries/us.m3u' ? text : documents[url.pathname];
      return answer === undefined ? new Response(null, { status: 404 }) : new Response(answer);
    });
    try {
      const { controller, calls } = setup(0, {}, undefined, undefined, { available: () => false, geographyWorker: () => new GeographyWorker() });
      const database: CatalogSource = { id: 'db', name: 'Database', location: `${origin}/iptv/countries/us.m3u`, kind: 'url' };
      const collected = await controller.host.collect(database, new AbortController().signal);
      expect(collected.channels.map((channel) => [channel.name, channel.geography])).toEqual([
        ['Lake', { country: 'CA' }], ['Plain', undefined], ['Metro', { country: 'US', state: 'US-NY' }],
      ]);
      expect(asked.filter((address) => address.includes('/api/'))).toEqual(
        ['countries', 'channels', 'subdivisions', 'feeds', 'cities', 'blocklist'].map((name) => `${origin}/api/${name}.json`));
      expect(calls).toEqual([]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('keeps a database source\'s channels with the regional warning when the documents cannot be read', async () => {
    const { controller } = setup(0, {
      inspect_source: () => ({ kind: 'catalog', text }),
      fetch_playlist: () => {
        throw 'timeout';
      },
    }, undefined, undefined, { geographyWorker: () => new GeographyWorker(), channelDatabaseOrigin: () => 'https://db.test' });
    const database: CatalogSource = { id: 'db', name: 'Database', location: 'https://db.test/iptv/countries/us.m3u', kind: 'url' };
    const collected = await controller.host.collect(database, new AbortController().signal);
    expect(collected.channels.map((channel) => channel.name)).toEqual(['Lake', 'Plain', 'Metro']);
    expect(collected.warnings).toEqual(['Regional metadata is unavailable. Existing channel geography is retained; channels without metadata remain Unknown.']);
  });
});

describe('a local file read for review', () => {
  const file: CatalogSource = { id: 'f', name: 'File', location: 'list.m3u', kind: 'file' };

  it.each([
    ['stays in the foreground', false, undefined],
    ['went to the background meanwhile', true, 'File review canceled.'],
  ])('is parsed when the page %s, and canceled otherwise', async (_name, away, refusal) => {
    const { controller, context } = setup(0, {});
    const viewing = new Store({ ...foregroundViewing(), foregroundGeneration: 3 });
    const held = Object.assign(context, { viewing });
    const parse = held.parsePlaylist;
    held.parsePlaylist = async (text, sourceId) => {
      if (away) assign(viewing, { foregroundGeneration: 4 });
      return parse(typeof text === 'string' ? text : await text.text(), sourceId);
    };
    const read = controller.host.readFileSnapshot!(file, new Blob([playlist(2)]), new AbortController().signal);
    if (refusal) await expect(read).rejects.toMatchObject({ name: 'AbortError', message: refusal });
    else expect((await read).channels).toHaveLength(2);
  });
});

describe('scan controller bookkeeping around an automatic scan', () => {
  afterEach(() => void vi.useRealTimers());

  const finished = (published: number): BoundedProgress =>
    ({ phase: 'completed', counts: { total: 4, checked: 4, responded: published, published } });

  /**
   * A controller whose automatic scans continue in the core (answered by `resume`), with a slow
   * pass that continues the scan again the way the refresh does.
   */
  function automatic(resume: () => Promise<BoundedProgress>) {
    const events: DiagnosticEvent[] = [];
    const scanning: boolean[] = [];
    let scan: SourceScan | undefined;
    const slowPass: SlowPassHost = {
      closing: () => false,
      scanActive: () => scan!.snapshot().busy,
      refreshAvailable: () => true,
      conditions: () => ({
        liveLibraryShown: true, pageVisible: true, viewingForeground: true, addChannelsBusy: false, importRunning: false, transferBusy: false,
      }),
      start: vi.fn(() => scan!.continueAutomatic({ slow: true })),
    };
    const made = setup(0, {}, undefined, undefined, {
      diagnose: (event) => events.push(event),
      boundedResume: () => resume(),
      slowPass,
      scanning: (running) => scanning.push(running),
      now: () => 500_000,
    });
    scan = made.scan;
    const recorded = () => made.calls.filter(([command]) => command === 'record_scan_channel_checks').map(([, args]) => args);
    return { ...made, events, scanning, slowPass, recorded };
  }

  it('reports the scan, records its checks once at its end, and runs a slow pass 10 s later that is recorded as one', async () => {
    vi.useFakeTimers();
    const { scan, events, scanning, slowPass, recorded } = automatic(async () => finished(2));
    await scan.continueAutomatic();
    expect(events.map((event) => event.code)).toEqual(['scan-started', 'scan-completed']);
    expect(events[1]).toMatchObject({ total: 4, checked: 4, published: 2 });
    expect(scanning).toEqual([true, false]);
    expect(recorded()).toHaveLength(1);
    expect(recorded()[0]).toMatchObject({ sinceMs: 440_000 });
    expect(recorded()[0]).not.toHaveProperty('slowPass');
    await vi.advanceTimersByTimeAsync(9_999);
    expect(slowPass.start).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(slowPass.start).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => expect(recorded()).toHaveLength(2));
    expect(recorded()[1]).toMatchObject({ sinceMs: 440_000, slowPass: true });
    // The slow pass itself plans no further one.
    await vi.advanceTimersByTimeAsync(600_000);
    expect(slowPass.start).toHaveBeenCalledTimes(1);
  });

  it('retries a slow pass refused for busy storage, and reports the refusal as its reason', async () => {
    vi.useFakeTimers();
    let busy = false;
    const { scan, events, slowPass } = automatic(async () => {
      if (busy) throw new Error('sqlite-busy');
      busy = true;
      return finished(1);
    });
    await scan.continueAutomatic();
    await vi.advanceTimersByTimeAsync(10_000);
    await vi.waitFor(() => expect(events.at(-1)).toMatchObject({ code: 'scan-failed', level: 'error', reason: 'sqlite-busy' }));
    await vi.advanceTimersByTimeAsync(4 * 120_000);
    expect(slowPass.start).toHaveBeenCalledTimes(4);
  });

  it('never starts a slow pass once the controller was disposed', async () => {
    vi.useFakeTimers();
    const { scan, controller, slowPass } = automatic(async () => finished(1));
    await scan.continueAutomatic();
    expect(controller.activity.slowPassScheduled).toBe(true);
    await controller.dispose();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(slowPass.start).not.toHaveBeenCalled();
  });
});

describe('scan controller without the core', () => {
  afterEach(() => void vi.unstubAllGlobals());

  it('reads sources and checks streams with the page\'s own fetch, calling no command', async () => {
    const asked: Array<[string, RequestInit | undefined]> = [];
    vi.stubGlobal('fetch', async (input: string, init?: RequestInit) => {
      asked.push([input, init]);
      return input === LOCATION ? new Response(playlist(2)) : new Response(null, { status: 302, headers: { location: 'http://s0.test/plain' } });
    });
    const { controller, calls, source } = setup(0, {}, undefined, undefined, { available: () => false });
    const collected = await controller.host.collect(source, new AbortController().signal);
    expect(collected.channels.map((channel) => channel.name)).toEqual(['Channel 0', 'Channel 1']);
    // The stream redirects to plain HTTP, which its source did not allow: no further request.
    expect(await controller.streamEvidence('https://s0.test/live.m3u8', false, undefined, 20_000)).toEqual({ kind: 'network-failure' });
    expect(asked.map(([url, init]) => [url, init?.redirect])).toEqual([[LOCATION, undefined], ['https://s0.test/live.m3u8', 'manual']]);
    expect(calls).toEqual([]);
  });
});
