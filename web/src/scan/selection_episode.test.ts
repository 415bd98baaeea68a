import { describe, expect, it } from 'vitest';
import { idleActivity } from '../records/shared_state';
import { Store } from '../records/store';
import { CatalogStore } from '../records/catalog_store';
import { captureWorkers } from './capture_worker_double';
import type { CatalogDocument, CatalogSource } from '../records/catalog_document';
import { defaultPreferences, PreferencesStore } from '../records/preferences';
import type { DiagnosticEvent } from '../native/events';
import { createScanController } from './scan_controller';
import { SourceScan } from './scan_engine';
import type { ScanReview } from './scan_review';
import { candidate, InProcessSessionWorker, reviewOf, SOURCE } from './selection_fixture';
import { handleSelectionRequest } from './selection_worker';
import { WorkerDouble } from '../native/worker_double';

const playlist = (count: number) =>
  '#EXTM3U\n' + Array.from({ length: count }, (_, i) => `#EXTINF:-1 group-title="News",Channel ${i}\nhttps://s${i}.test/live.m3u8\n`).join('');

type Answer = (args: Record<string, unknown>) => unknown;

/** The application around the controller, a core the test answers, and in-thread session workers. */
function setup(options: {
  windows?: boolean; batches?: boolean; count?: number; worker?: (() => WorkerDouble) | null; oneShot?: (() => WorkerDouble) | null;
  answers?: Record<string, Answer>; savedPreferences?: string; drawn?: string[];
} = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const workers: InProcessSessionWorker[] = [];
  const events: DiagnosticEvent[] = [];
  let revision = 0;
  let checkpoint = 0;
  const context = {
    catalog: new CatalogStore({ document: { schemaVersion: 1, sources: [{ ...SOURCE }], channels: [] } as CatalogDocument, revision: 1, persistedRevision: '0' }),
    activity: new Store(idleActivity()),
    records: { readRecordPair: () => Promise.reject(new Error('unused')), writeRecordPair: () => Promise.reject(new Error('unused')) },
    mutateCatalog: <T>(work: () => Promise<T>) => work(),
    renderCatalog: () => undefined,
    parsePlaylist: async (text: string | Blob, sourceId: string) => (await import('../sources/playlist')).parsePlaylist(typeof text === 'string' ? text : await text.text(), sourceId),
    preferences: new PreferencesStore({ read: async () => options.savedPreferences ?? null, write: async () => undefined }),
  };
  // A commit that carries a checkpoint save moves the checkpoint revision too.
  const receipt = (args: Record<string, unknown>) => {
    revision += 1;
    const commit = (args['window'] ?? args['batch'] ?? {}) as Record<string, unknown>;
    return {
      committed: true, catalogRevision: String(revision), healthRevision: String(revision),
      ...('scanCheckpoint' in commit ? { checkpointRevision: String(++checkpoint) } : {}),
    };
  };
  const core: Record<string, Answer> = {
    runtime_info: () => ({ platform: 'linux', dataMode: 'default' }),
    read_scan_commit_revisions: () => ({ schemaVersion: 1, catalogRevision: String(revision), healthRevision: String(revision) }),
    inspect_source: () => ({ kind: 'catalog', text: playlist(options.count ?? 70), mime: 'audio/x-mpegurl' }),
    inspect_media_resources: (args) => ({ requestId: args['requestId'], status: 'resources-responded', reasonCode: 'ok', checkedResources: 2 }),
    commit_scan_batch: receipt,
    commit_scan_window: receipt,
    record_scan_channel_checks: () => ({ schemaVersion: 1, recorded: 0 }),
    // No checkpoint capabilities: the scan saves whole plain checkpoints beside its publications.
    read_scan_checkpoint: () => ({
      checkpoint: null, checkpointStatus: 'absent', jobId: null, checkpointRevision: String(checkpoint), catalogRevision: String(revision),
    }),
    write_scan_checkpoint: () => ({
      committed: true, catalogRevision: String(revision), healthRevision: String(revision), checkpointRevision: String(++checkpoint),
    }),
  };
  Object.assign(core, options.answers);
  if (options.batches !== false) core['scan_batch_capabilities'] = () => ({ schemaVersion: 1, scanBatch: 1 });
  if (options.windows) core['scan_window_capabilities'] = () => ({ schemaVersion: 1, scanWindow: 1, maxChunks: 4 });
  const controller = createScanController(context, {
    available: () => true,
    bridge: {
      async invoke(command, args) {
        calls.push([command, args]);
        const answer = core[command];
        if (!answer) throw `Command ${command} not found`;
        return answer(args);
      },
    },
    sessionWorkers: options.worker !== undefined ? options.worker : (() => {
      const worker = new InProcessSessionWorker();
      workers.push(worker);
      return worker;
    }),
    selectionWorkers: options.oneShot ?? null,
    diagnose: (event) => void events.push(event),
    captureWorker: captureWorkers().factory,
    ...(options.drawn ? {
      views: {
        channels: () => context.catalog.document.channels.length,
        settings: () => void options.drawn!.push(`settings@${context.catalog.document.channels.length}`),
        list: () => void options.drawn!.push(`list@${context.catalog.document.channels.length}`),
      },
    } : {}),
  });
  const commits = () => calls.filter(([command]) => command.startsWith('commit_scan_'));
  return { context, controller, calls, commits, workers, events, scan: new SourceScan(controller.host) };
}

/** A review of the sources the controller captured, as the engine would build it. */
async function capturedReview(controller: ReturnType<typeof setup>['controller']): Promise<ScanReview> {
  const { revision, sources } = await controller.host.capture([{ ...SOURCE }], new AbortController().signal);
  const review = reviewOf([candidate(0)], revision);
  const fingerprint = sources[0]!.fingerprint;
  review.captured = structuredClone(sources);
  review.sources[0]!.fingerprint = fingerprint;
  for (const entry of review.candidates) entry.sourceFingerprint = fingerprint;
  return review;
}

const CHANGED = 'Saved channels changed. Continue the scan again.';

describe('selection episode', () => {
  const signal = new AbortController().signal;

  const refusals: Array<[string, (review: ScanReview, context: ReturnType<typeof setup>['context']) => void]> = [
    ['a captured source of another fingerprint', (review) => void (review.captured[0]!.fingerprint = 'other')],
    ['a captured source at another address', (review) => void (review.captured[0]!.source.location = 'https://list.test/b.m3u')],
    ['a captured source that is missing', (review) => void review.captured.pop()],
    ['a review of another catalog counter', (_review, context) => context.catalog.touch()],
  ];

  it.each(refusals)('refuses %s', async (_name, change) => {
    const { controller, context, workers } = setup();
    const review = await capturedReview(controller);
    change(review, context);
    await expect(controller.beginSelectionEpisode(review, signal)).rejects.toThrow(CHANGED);
    expect(workers).toHaveLength(0);
  });

  it('ignores what inspecting a source learned about its content', async () => {
    const { controller } = setup();
    const review = await capturedReview(controller);
    review.captured[0]!.source = { ...review.captured[0]!.source, contentKind: 'catalog', mediaMime: 'audio/x-mpegurl' } as CatalogSource;
    const episode = await controller.beginSelectionEpisode(review, signal);
    expect(episode?.episodeId).toMatch(/^[0-9a-f-]{36}$/);
    expect(episode?.supportsWindow).toBe(false);
  });

  it('refuses a second episode while one is open, and opens one after disposal', async () => {
    const { controller, workers } = setup({ windows: true });
    const review = await capturedReview(controller);
    const first = await controller.beginSelectionEpisode(review, signal);
    expect(first?.supportsWindow).toBe(true);
    await expect(controller.beginSelectionEpisode(review, signal)).rejects.toThrow(CHANGED);
    await first!.dispose();
    expect(workers[0]!.handler.state()).toBe('disposed');
    expect(workers[0]!.terminated).toBe(1);
    expect(controller.episodes().open).toBe(false);
    await expect(controller.beginSelectionEpisode(review, signal)).resolves.not.toBeNull();
  });

  it('answers null where no session worker can run', async () => {
    const { context } = setup();
    const controller = createScanController(context, {
      available: () => true, sessionWorkers: null,
      bridge: { invoke: async (command) => (command === 'read_scan_commit_revisions'
        ? { schemaVersion: 1, catalogRevision: '0', healthRevision: '0' }
        : command === 'scan_batch_capabilities' ? { schemaVersion: 1, scanBatch: 1 } : Promise.reject(`Command ${command} not found`)) },
    });
    expect(await controller.beginSelectionEpisode(await capturedReview(controller), signal)).toBeNull();
  });

  it('says the episode is unavailable when its worker refuses the bootstrap', async () => {
    class Refusing extends WorkerDouble {
      postMessage(message: unknown) {
        queueMicrotask(() => this.reply({ requestId: (message as { requestId: number }).requestId, ok: false, code: 'selection-session-refused' }));
      }
    }
    const { controller } = setup({ worker: () => new Refusing() });
    await expect(controller.beginSelectionEpisode(await capturedReview(controller), signal)).rejects.toThrow('Selection episode unavailable');
    expect(controller.episodes().open).toBe(false);
  });
});

describe('automatic scan through its selection episode', () => {
  const names = (catalog: CatalogDocument) => catalog.channels.map((c) => c.name);
  const responding = Array.from({ length: 70 }, (_, i) => `Channel ${i}`);

  it.each([
    ['windows', true, 'commit_scan_window'],
    ['batches', false, 'commit_scan_batch'],
  ])('publishes every responding channel as %s prepared by the episode', async (_name, windows, command) => {
    const { scan, context, commits, controller, workers } = setup({ windows });
    await scan.startAutomatic([{ ...SOURCE }]);
    expect(scan.snapshot().phase).toBe('completed');
    expect(names(context.catalog.document)).toEqual(responding);
    const sent = commits();
    expect(sent.map(([name]) => name)).toEqual([command, command]);
    const patches = sent.map(([, args]) => windows
      ? (args['window'] as Record<string, any>)['chunks'][0].catalogPatch
      : (args['batch'] as Record<string, any>)['catalogPatch']);
    expect(patches.map((p) => [p.baseChannelCount, p.finalChannelCount])).toEqual([[0, 64], [64, 70]]);
    expect(controller.episodes()).toMatchObject({
      opened: 1, open: false, acknowledged: 2, broken: 0, [windows ? 'preparedWindows' : 'preparedBatches']: 2,
    });
    expect(workers[0]!.handler.state()).toBe('disposed');
  });

  it('keeps a publication whose acknowledgement failed, breaks the episode and reports it', async () => {
    const { scan, context, controller, workers, events, commits } = setup({ windows: true });
    const started = scan.startAutomatic([{ ...SOURCE }]);
    await new Promise<void>((resolve) => {
      const wait = () => (workers[0] ? resolve() : setTimeout(wait, 1));
      wait();
    });
    // The worker refuses the last acknowledgement although the core committed that window.
    const worker = workers[0]!;
    worker.tamper = (reply) => {
      const acks = worker.sent.filter((m) => m['kind'] === 'ack-window');
      return acks.length === 2 && acks[1]!['requestId'] === reply['requestId']
        ? { requestId: reply['requestId'], ok: false, code: 'selection-session-refused' }
        : reply;
    };
    await started;
    expect(scan.snapshot().phase).toBe('completed');
    expect(names(context.catalog.document)).toEqual(responding);
    expect(context.catalog.persistedRevision).toBe('2');
    expect(commits()).toHaveLength(2);
    // The lost acknowledgement is reported between the scan's own start and end.
    expect(events).toEqual([
      { operation: 'scan', level: 'info', code: 'scan-started' },
      { operation: 'scan', level: 'warning', code: 'scan-failed' },
      { operation: 'scan', level: 'info', code: 'scan-completed', total: 70, checked: 70, published: 70 },
    ]);
    expect(controller.episodes()).toMatchObject({ opened: 1, preparedWindows: 2, acknowledged: 1, broken: 1 });
    expect(worker.terminated).toBe(1);
  });
});

describe('views after publications', () => {
  it.each([
    ['an automatic scan of 70 channels draws the list once, when it ends', true, ['settings@70', 'list@70']],
    // Its two commits are steps of one save: the views follow every 300 channels and at its end.
    ['a reviewed save of 70 channels in two commits draws once, when it ends', false, ['settings@70', 'list@70']],
  ])('%s', async (_name, automatic, expected) => {
    const drawn: string[] = [];
    const { scan, context, controller } = setup({ drawn });
    if (automatic) {
      await scan.startAutomatic([{ ...SOURCE }]);
    } else {
      await scan.scan([{ ...SOURCE }]);
      await scan.save();
    }
    expect(context.catalog.document.channels).toHaveLength(70);
    expect(drawn).toEqual(expected);
    expect(controller.views()).toMatchObject({ automatic: false, listPending: false });
  });
});

describe('an automatic scan window past the wire bound', { timeout: 60_000 }, () => {
  // Saved preferences just under the record bound: with 64 checked channels beside them the
  // window no longer fits the command.
  const removedChannels = Array.from({ length: 1_310 }, (_, i) => `${i}:`.padEnd(16_000, 'x'));
  const savedPreferences = JSON.stringify({ ...defaultPreferences(), removedChannels });
  const progress = (revision: number) => () => ({
    checkpoint: null, checkpointStatus: 'absent', jobId: null, checkpointRevision: String(revision), catalogRevision: '0',
  });

  it.each([
    ['releases the scan progress it carried and fails as too large', 'Scan publication window exceeds its wire bound.', 'window-size', 1],
    ['refuses to release progress the store moved meanwhile', 'Scan progress changed. Reopen the app before continuing.', 'admission-refused', 7],
  ])('%s', async (_name, error, failure, storedLater) => {
    let reads = 0;
    const { scan, context, commits, calls, controller } = setup({
      windows: true, worker: null, savedPreferences,
      answers: {
        scan_checkpoint_capabilities: () => ({ schemaVersion: 1, advance: 1 }),
        // The first read is the new job's; the next is the release's.
        read_scan_checkpoint: () => (reads++ === 0 ? progress(0) : progress(storedLater))(),
      },
    });
    await context.preferences.load();
    await scan.startAutomatic([{ ...SOURCE }]);
    expect(scan.snapshot().phase).toBe('failed');
    expect(scan.snapshot().error).toContain(error);
    expect(commits()).toEqual([]);
    expect(calls.filter(([command]) => command === 'write_scan_checkpoint')).toHaveLength(1);
    expect(reads).toBe(2);
    expect(controller.publication()).toMatchObject({ state: 'failed', failure, dispatched: false, durableCommitted: false });
    expect(context.catalog.document.channels).toEqual([]);
  });
});

describe('reviewed save prepared by the selection worker', () => {
  /** A one-shot worker answering in this thread, or failing when `broken`. */
  class OneShot extends WorkerDouble {
    requests = 0;
    answered: Record<string, any> | undefined;
    constructor(private readonly broken: boolean) {
      super();
    }
    postMessage(message: unknown) {
      this.requests += 1;
      if (this.broken) queueMicrotask(() => this.emit('error', new Event('error')));
      else {
        void handleSelectionRequest(structuredClone(message)).then((reply) => {
          if (reply.ok) this.answered = structuredClone(reply.result) as Record<string, any>;
          this.reply(reply);
        });
      }
    }
  }

  it.each([
    ['a small save goes through the worker as one batch', 3, false, 1, ['commit_scan_batch']],
    ['a save past one batch is planned on the page', 70, false, 0, ['commit_scan_batch', 'commit_scan_batch']],
    ['a failing worker leaves the save to the page', 3, true, 1, ['commit_scan_batch']],
  ])('%s', async (_name, count, broken, asked, sent) => {
    const worker = new OneShot(broken);
    const { scan, context, commits } = setup({ count, oneShot: () => worker });
    await scan.scan([{ ...SOURCE }]);
    await scan.save();
    expect(scan.snapshot().status).toBe(`Selected channels saved. ${count} channels added or updated.`);
    expect(worker.requests).toBe(asked);
    expect(commits().map(([command]) => command)).toEqual(sent);
    expect(context.catalog.document.channels.map((c) => c.name)).toEqual(Array.from({ length: count }, (_, i) => `Channel ${i}`));
    // Fresh identities are random, so only the worker's own patch can match its answer.
    const first = (commits()[0]![1]['batch'] as Record<string, any>)['catalogPatch'];
    expect(worker.answered === undefined ? undefined : first).toEqual(worker.answered?.['catalogPatch']);
    expect(worker.answered === undefined).toBe(asked === 0 || broken);
    const health = commits().flatMap(([, args]) => (args['batch'] as Record<string, any>)['incomingHealth']);
    expect(health.map((r: { channelId: string }) => r.channelId).sort()).toEqual(context.catalog.document.channels.map((c) => c.id).sort());
  });
});
