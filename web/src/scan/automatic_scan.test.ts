import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import { defaultPreferences } from '../records/preferences';
import { createAutomaticScan, type AutomaticScanDeps } from './automatic_scan';
import { PROGRESS_CHANGED } from './checkpoint_reconcile';
import { PRIORITY_SCOPE_EXCEEDED } from './discovery_priority';
import { createPublicationObserver } from './publication_observer';
import { captureWorkers } from './capture_worker_double';
import type { CheckpointCapabilities } from './checkpoint_capture';
import { packCheckpoint, type CheckpointInput } from './checkpoint_document';
import { buildAdmittedReference, buildPlainCheckpoint } from './checkpoint_rules';
import { streamObserverProfile } from './health_record';
import type { ChannelCandidate } from './playlist';
import type { ScanControllerContext } from './scan_controller';
import type { CheckpointStep } from './scan_controller';
import type { ScanReview, ScanSourceEntry } from './scan_engine';
import { observe } from './stream_check';

const CREATED = 1_700_000_000_000;
const source: CatalogSource = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url', allowHttp: true };
const channels: ChannelCandidate[] = [0, 1, 2].map((i) => ({
  sourceId: 's', name: `Channel ${i}`, category: 'News', urls: [`https://media.example/${i}.m3u8`],
}));
const candidates = channels.map((channel, i) => ({ key: `4:0:${i}`, sourceId: 's', sourceFingerprint: 'fp-s', sessionRevision: '4', channel }));
const preferences = defaultPreferences();
const both = { advance: true, packedReference: true };
const none = { advance: false, packedReference: false };

const checkpointInput: CheckpointInput = {
  jobId: 'job-1', createdAtMs: CREATED, catalogRevision: '4', budgetMs: 20_000, platform: 'linux',
  observerProfile: streamObserverProfile(true, 20_000), providers: null, sources: [source],
  review: {
    sessionRevision: '4',
    sources: [{ sourceId: 's', fingerprint: 'fp-s', status: 'completed', inspected: 3, matched: 3, warnings: 0 }],
    candidates, counts: { inspected: 3, matched: 3, failedSources: 0, canceledSources: 0 },
  },
  observations: [observe(candidates[0]!, 'linux', CREATED + 1, { kind: 'recognized-media-response' })],
  publishedKeys: ['4:0:0'],
};

const storedText = {
  plain: async () => JSON.stringify(await buildPlainCheckpoint(checkpointInput)),
  reference: async () => JSON.stringify(await buildAdmittedReference(checkpointInput)),
  packed: async () => JSON.stringify(await packCheckpoint((await buildAdmittedReference(checkpointInput))!)),
};

// The core's checkpoint commands over one stored row; every write is recorded.
function fakeCore(stored: string | null) {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  let revision = 5;
  const receipt = () => ({ committed: true, catalogRevision: '4', healthRevision: '0', checkpointRevision: String(++revision) });
  const bridge = {
    async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
      calls.push({ command, args });
      if (command === 'read_scan_checkpoint') {
        return stored === null
          ? { checkpoint: null, checkpointStatus: 'absent', jobId: null, checkpointRevision: String(revision), catalogRevision: '4' }
          : { checkpoint: stored, checkpointStatus: 'valid', jobId: 'job-1', checkpointRevision: String(revision), catalogRevision: '4' };
      }
      if (/^(write|advance|discard)_scan_checkpoint$/.test(command)) return receipt();
      throw new Error(`Command ${command} not found`);
    },
  };
  return {
    bridge, calls, writes: () => calls.filter((c) => c.command !== 'read_scan_checkpoint'),
    /** Another writer moves the stored checkpoint on. */
    move: () => void (revision += 1),
  };
}

function automaticScan(stored: string | null, capabilities: CheckpointCapabilities, extra: Partial<AutomaticScanDeps> = {}) {
  const core = fakeCore(stored);
  const collected: string[] = [];
  let scope: { revisions: { catalogRevision: string; healthRevision: string }; sources: ScanSourceEntry[] } | undefined;
  const context = {
    catalog: { schemaVersion: 1, sources: [source], channels: [{ id: '4:0:0', ...channels[0]! }] },
    catalogRevision: 4, persistedCatalogRevision: '4', importRunning: false, transferBusy: false,
    mutateCatalog: <T>(work: () => Promise<T>) => work(),
    renderCatalog: () => undefined,
    parsePlaylist: () => Promise.reject(new Error('unused')),
    preferences: { snapshot: () => preferences, replaceAtomically: () => Promise.reject(new Error('unused')) },
  } as ScanControllerContext;
  const scan = createAutomaticScan({
    bridge: core.bridge, context, now: () => CREATED + 60_000, platform: () => 'linux',
    capabilities: async () => capabilities,
    collect: async (collectedSource: CatalogSource) => {
      collected.push(collectedSource.id);
      // A fresh pass lists the channels in another order.
      return { source: collectedSource, channels: [...channels].reverse(), warnings: [] };
    },
    revisions: async () => ({ catalogRevision: '4', healthRevision: '0' }),
    scope: () => scope,
    adoptScope: (next: NonNullable<typeof scope>) => {
      scope = next;
    },
    publish: () => Promise.reject(new Error('unused')),
    captureWorker: captureWorkers().factory,
    ...extra,
  });
  return { scan, core, collected, setScope: (next: typeof scope) => (scope = next) };
}

describe('automatic scan recovery', () => {
  it.each([
    ['plain', 1, []],
    ['reference', 2, ['s']],
    ['packed', 3, ['s']],
  ] as const)('continues a saved %s document (schema %i), reading again only what it must', async (form, version, reread) => {
    const { scan, collected } = automaticScan(await storedText[form](), both);
    const saved = await scan.host.load(new AbortController().signal);
    expect(scan.recovery()).toMatchObject({ stage: 'accepted', storedVersion: version, checked: 1, published: 1 });
    expect(collected).toEqual(reread);
    expect(saved!.review.candidates.map((c) => [c.key, c.channel])).toEqual(candidates.map((c) => [c.key, c.channel]));
    expect(saved!.publishedKeys).toEqual(['4:0:0']);
    expect(saved!.observations).toEqual(checkpointInput.observations);
  });

  it('orders a fresh pass by region before restoring it, and refuses a pass the order cannot take', async () => {
    const seen: string[][] = [];
    const ordered = automaticScan(await storedText.packed(), both, {
      regionalPriority: (list) => {
        seen.push(list.map((c) => c.channel.name));
        return [...list].reverse();
      },
    });
    const saved = await ordered.scan.host.load(new AbortController().signal);
    expect(seen).toEqual([['Channel 2', 'Channel 1', 'Channel 0']]);
    expect(saved!.review.candidates.map((c) => c.key)).toEqual(candidates.map((c) => c.key));
    const refused = automaticScan(await storedText.packed(), both, {
      regionalPriority: () => {
        throw new Error(PRIORITY_SCOPE_EXCEEDED);
      },
    });
    expect(await refused.scan.host.load(new AbortController().signal)).toBeNull();
    expect(refused.scan.recovery()).toMatchObject({ stage: 'refused', reason: 'source-unavailable' });
  });

  it('refuses a saved packed document when the core cannot take packed progress', async () => {
    const { scan, collected } = automaticScan(await storedText.packed(), { advance: true, packedReference: false });
    expect(await scan.host.load(new AbortController().signal)).toBeNull();
    expect(scan.recovery()).toMatchObject({ stage: 'refused', reason: 'unsupported-format', storedVersion: null });
    expect(collected).toEqual([]);
  });

  it('says which address could not be found again', async () => {
    const stored = await storedText.reference();
    const { scan } = automaticScan(stored, both);
    channels[1]!.urls = ['https://media.example/moved.m3u8'];
    try {
      expect(await scan.host.load(new AbortController().signal)).toBeNull();
    } finally {
      channels[1]!.urls = ['https://media.example/1.m3u8'];
    }
    expect(scan.recovery()).toMatchObject({ stage: 'refused', reason: 'immutable-review-changed', reconstructionFailure: 'original-url-missing' });
  });
});

describe('an automatic scan without the advance capability', () => {
  it('saves the whole plain document for each step instead of advancing', async () => {
    const { scan, core, setScope } = automaticScan(null, none);
    const review: ScanReview = {
      sessionRevision: '4', status: 'completed', captured: [{ source, fingerprint: 'fp-s' }],
      sources: [{ sourceId: 's', fingerprint: 'fp-s', status: 'completed', inspected: 3, matched: 3, warnings: 0, label: 'Source' }],
      candidates, counts: { inspected: 3, matched: 3, failedSources: 0, canceledSources: 0 },
    };
    setScope({ revisions: { catalogRevision: '4', healthRevision: '0' }, sources: [{ source, fingerprint: 'fp-s' }] });
    const signal = new AbortController().signal;
    await scan.host.begin(review, 20_000, signal);
    const observation = observe(candidates[1]!, 'linux', CREATED + 60_000, { kind: 'timeout' });
    await scan.host.publish({ review, observations: [observation], publishedKeys: [], fresh: [] }, signal);
    const writes = core.writes();
    expect(writes.map((w) => w.command)).toEqual(['write_scan_checkpoint', 'write_scan_checkpoint']);
    const documents = writes.map((w) => JSON.parse(w.args['checkpoint'] as string));
    expect(documents.map((d) => [d.schemaVersion, d.observations.length])).toEqual([[1, 0], [1, 1]]);
    expect(writes.map((w) => w.args['expectedCheckpointRevision'])).toEqual(['5', '6']);
  });
});

describe('an automatic scan publication refused before it was sent', () => {
  const review: ScanReview = {
    sessionRevision: '4', status: 'completed', captured: [{ source, fingerprint: 'fp-s' }],
    sources: [{ sourceId: 's', fingerprint: 'fp-s', status: 'completed', inspected: 3, matched: 3, warnings: 0, label: 'Source' }],
    candidates, counts: { inspected: 3, matched: 3, failedSources: 0, canceledSources: 0 },
  };
  const reachable = candidates.map((c) => observe(c, 'linux', CREATED + 60_000, { kind: 'recognized-media-response' }));
  const step = (n: number) => ({ review, observations: reachable.slice(0, n), publishedKeys: candidates.slice(0, n).map((c) => c.key), fresh: candidates.slice(0, n) });

  it.each([
    ['continues from the same stored checkpoint', false, 'completed', null],
    ['stops when the stored checkpoint moved meanwhile', true, 'failed', 'checkpoint-failed'],
  ])('%s', async (_name, moved, state, failure) => {
    const sent: CheckpointStep[] = [];
    const observer = createPublicationObserver();
    const { scan, core, setScope } = automaticScan(null, both, {
      installed: () => true,
      observer,
      // The first publication is refused before its commit leaves the page; the next one commits.
      publish: async (_selection, _scope, _profile, _signal, checkpoint) => {
        sent.push(checkpoint!);
        if (sent.length === 1) throw new Error('Scan preparation changed. Continue the scan again.');
        checkpoint!.committed('8');
        return 2;
      },
    });
    setScope({ revisions: { catalogRevision: '4', healthRevision: '0' }, sources: [{ source, fingerprint: 'fp-s' }] });
    const signal = new AbortController().signal;
    await scan.host.begin(review, 20_000, signal);
    await expect(scan.host.publish(step(1), signal)).rejects.toThrow('Scan preparation changed.');
    if (moved) core.move();
    const reads = core.calls.filter((c) => c.command === 'read_scan_checkpoint').length;
    const second = scan.host.publish(step(2), signal);
    if (moved) await expect(second).rejects.toThrow(PROGRESS_CHANGED);
    else await second;
    expect(core.calls.filter((c) => c.command === 'read_scan_checkpoint').length).toBe(reads + 1);
    expect(observer.snapshot()).toMatchObject({ state, failure });
    // Nothing more is published once the stored progress moved; otherwise the new step carries both checks.
    expect(sent).toHaveLength(moved ? 1 : 2);
    if (!moved) expect(sent[1]!.mutation).toMatchObject({ kind: 'advance', publishedKeys: ['4:0:0', '4:0:1'] });
  });
});
