import { describe, expect, it, vi } from 'vitest';
import { idleActivity } from '../records/shared_state';
import { Store } from '../records/store';
import { CatalogStore } from '../records/catalog_store';
import type { CatalogSource } from '../records/catalog_document';
import { defaultPreferences } from '../records/preferences';
import { AWAITS_ACKNOWLEDGMENT, CAPTURE_OWNER_UNAVAILABLE, createAutomaticScan, type AutomaticScanDeps } from './automatic_scan';
import { PROGRESS_CHANGED } from './checkpoint_reconcile';
import { PRIORITY_SCOPE_EXCEEDED } from '../sources/discovery_priority';
import { createPublicationObserver } from './publication_observer';
import { captureWorkers } from './capture_worker_double';
import { createCandidateManifestClient } from './candidate_manifest_client';
import { fakeManifestCore, manifestWorkers } from './candidate_manifest_fixture';
import type { CheckpointCapabilities } from './checkpoint_capture';
import { packCheckpoint, type CheckpointInput } from '../records/checkpoint_document';
import { buildAdmittedReference, buildPlainCheckpoint } from '../records/checkpoint_rules';
import { streamObserverProfile } from '../records/health_record';
import type { ChannelCandidate } from '../sources/playlist';
import type { ScanControllerContext } from './scan_controller';
import { SourceScanWindowSizeError } from './scan_commit';
import type { CheckpointStep } from './scan_controller';
import type { ScanReview, ScanSourceEntry } from './scan_review';
import { observe } from '../sources/stream_check';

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

// The review of an automatic scan over the one source and its three candidates.
const automaticReview: ScanReview = {
  sessionRevision: '4', status: 'completed', captured: [{ source, fingerprint: 'fp-s' }],
  sources: [{ sourceId: 's', fingerprint: 'fp-s', status: 'completed', inspected: 3, matched: 3, warnings: 0, label: 'Source' }],
  candidates, counts: { inspected: 3, matched: 3, failedSources: 0, canceledSources: 0 },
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
    catalog: new CatalogStore({ document: { schemaVersion: 1, sources: [source], channels: [{ id: '4:0:0', ...channels[0]! }] }, revision: 4, persistedRevision: '4' }),
    activity: new Store(idleActivity()),
    records: { readRecordPair: () => Promise.reject(new Error('unused')), writeRecordPair: () => Promise.reject(new Error('unused')) },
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

  it.each([
    ['another address', { location: 'https://example.test/moved.m3u' }],
    ['another source', { id: 'other' }],
  ])('refuses a saved scan whose source reads back as %s, as changed source settings', async (_name, change) => {
    const { scan } = automaticScan(await storedText.reference(), both, {
      collect: async (read: CatalogSource) => ({ source: { ...read, ...change }, channels, warnings: [] }),
    });
    expect(await scan.host.load(new AbortController().signal)).toBeNull();
    expect(scan.recovery()).toMatchObject({ stage: 'refused', reason: 'source-settings-changed', reconstructionFailure: null });
    expect(scan.host.refusal()).toMatchObject({
      reason: 'sourcesUpdated',
      error: 'Your channel sources were updated after this scan paused. Its 1 saved channels are kept; Rescan checks the updated sources.',
    });
  });
});

describe('a new automatic scan over a saved one', () => {
  it('stops when the core does not confirm the reset of the saved scan, and writes nothing more', async () => {
    const stored = await storedText.plain();
    const base = fakeCore(stored);
    const bridge = {
      async invoke(command: string, args: Record<string, unknown> = {}) {
        const answer = await base.bridge.invoke(command, args);
        if (command !== 'discard_scan_checkpoint') return answer;
        const { checkpointRevision: _dropped, ...unconfirmed } = answer as Record<string, unknown>;
        return unconfirmed;
      },
    };
    const { scan } = automaticScan(stored, none, { bridge });
    const review: ScanReview = {
      sessionRevision: '4', status: 'completed', captured: [{ source, fingerprint: 'fp-s' }],
      sources: [{ sourceId: 's', fingerprint: 'fp-s', status: 'completed', inspected: 3, matched: 3, warnings: 0, label: 'Source' }],
      candidates, counts: { inspected: 3, matched: 3, failedSources: 0, canceledSources: 0 },
    };
    await expect(scan.host.begin(review, 20_000, new AbortController().signal)).rejects.toThrow('Scan progress reset was not confirmed.');
    expect(base.writes().map((w) => w.command)).toEqual(['discard_scan_checkpoint']);
  });
});

describe('an automatic scan without the advance capability', () => {
  it('saves the whole plain document for each step instead of advancing', async () => {
    const { scan, core, setScope } = automaticScan(null, none);
    const review = automaticReview;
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
  const review = automaticReview;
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

describe('a new automatic job while the last one publishes', () => {
  const review = automaticReview;
  const reachable = observe(candidates[0]!, 'linux', CREATED + 60_000, { kind: 'recognized-media-response' });
  const step = { review, observations: [reachable], publishedKeys: [candidates[0]!.key], fresh: [candidates[0]!] };
  const signal = new AbortController().signal;

  // A scan whose first job has begun and whose publication of `step` holds its prepared mutation
  // until `commit` lets the core take it.
  async function publishing(extra: Partial<AutomaticScanDeps> = {}) {
    let commit: (() => void) | undefined;
    const automatic = automaticScan(null, both, {
      publish: (_selection, _scope, _profile, _signal, checkpoint) => new Promise((resolve, reject) => {
        commit = () => {
          try {
            checkpoint!.committed('9');
            resolve(1);
          } catch (error) {
            reject(error);
          }
        };
      }),
      ...extra,
    });
    automatic.setScope({ revisions: { catalogRevision: '4', healthRevision: '0' }, sources: [{ source, fingerprint: 'fp-s' }] });
    await automatic.scan.host.begin(review, 20_000, signal);
    const published = automatic.scan.host.publish(step, signal);
    await vi.waitFor(() => expect(commit).toBeDefined());
    return { ...automatic, published, commit: () => commit!() };
  }

  it('is refused until the prepared progress is acknowledged, then begins', async () => {
    const { scan, core, published, commit } = await publishing();
    const writes = core.writes().length;
    await expect(scan.host.begin(review, 20_000, signal)).rejects.toThrow(AWAITS_ACKNOWLEDGMENT);
    await expect(scan.host.load(signal)).rejects.toThrow(AWAITS_ACKNOWLEDGMENT);
    expect(core.writes()).toHaveLength(writes);
    commit();
    await published;
    await scan.host.begin(review, 20_000, signal);
    expect(core.writes().map((w) => w.command).slice(writes)).toEqual(['write_scan_checkpoint']);
  });

  it('fails the acknowledgement of a scan disposed before its commit returned', async () => {
    const observer = createPublicationObserver();
    const { scan, published, commit } = await publishing({ observer });
    scan.dispose();
    commit();
    await expect(published).rejects.toThrow(CAPTURE_OWNER_UNAVAILABLE);
    expect(observer.snapshot()).toMatchObject({ state: 'failed', failure: 'ack-failed', durableCommitted: true });
  });

  it('drops a preparation whose publication ended unsent and begins at once', async () => {
    const { scan, setScope } = automaticScan(null, both, {
      publish: () => Promise.reject(new Error('Scan preparation changed. Continue the scan again.')),
    });
    setScope({ revisions: { catalogRevision: '4', healthRevision: '0' }, sources: [{ source, fingerprint: 'fp-s' }] });
    await scan.host.begin(review, 20_000, signal);
    await expect(scan.host.publish(step, signal)).rejects.toThrow('Scan preparation changed.');
    await expect(scan.host.begin(review, 20_000, signal)).resolves.toBeUndefined();
  });
  it('offers windows of 256 only with an episode that supports them, and 64 once a window passed its wire bound', async () => {
    const episode = (supportsWindow: boolean) => ({ episodeId: 'episode-1', supportsWindow, usable: () => true, dispose: async () => undefined });
    for (const [supportsWindow, expected] of [[false, undefined], [true, 256]] as const) {
      const { scan, setScope } = automaticScan(null, both, { beginEpisode: async () => episode(supportsWindow) });
      setScope({ revisions: { catalogRevision: '4', healthRevision: '0' }, sources: [{ source, fingerprint: 'fp-s' }] });
      expect(scan.host.publicationWindow!()).toBeUndefined(); // no job yet
      await scan.host.begin(review, 20_000, signal);
      expect(scan.host.publicationWindow!()).toBe(expected);
    }
    const { scan, setScope } = automaticScan(null, both, {
      beginEpisode: async () => episode(true),
      publish: () => Promise.reject(new SourceScanWindowSizeError()),
    });
    setScope({ revisions: { catalogRevision: '4', healthRevision: '0' }, sources: [{ source, fingerprint: 'fp-s' }] });
    await scan.host.begin(review, 20_000, signal);
    await expect(scan.host.publish(step, signal)).rejects.toBeInstanceOf(SourceScanWindowSizeError);
    expect(scan.host.publicationWindow!()).toBe(64);
  });
});

describe('an automatic scan with candidate manifests', () => {
  const review = automaticReview;
  const scope = { revisions: { catalogRevision: '4', healthRevision: '0' }, sources: [{ source, fingerprint: 'fp-s' }] };
  const manifestCommands = (commands: string[]) => commands.filter((c) => c.includes('manifest'));

  function withManifests(stored: string | null, enabled: boolean, options: Parameters<typeof fakeManifestCore>[1] = {}) {
    const core = fakeManifestCore(stored, options);
    const run = automaticScan(null, both, {
      bridge: core.bridge, candidateManifest: async () => enabled, manifestWorker: manifestWorkers().factory,
    });
    run.setScope(scope);
    return { ...run, core };
  }

  it('stores a new job\'s first packed save through one sealed manifest, and later steps by advance', async () => {
    const { scan, core } = withManifests(null, true);
    const signal = new AbortController().signal;
    await scan.host.begin(review, 20_000, signal);
    expect(core.commands()).toEqual(['read_scan_checkpoint', 'begin_scan_candidate_manifest',
      'append_scan_candidate_manifest_page', 'seal_scan_candidate_manifest']);
    const first = scan.manifests().manifestBackedJobId;
    expect(first).toBe(JSON.parse(core.stored()!).jobId);
    expect(scan.manifests().seedJobId).toBeNull();
    const observation = observe(candidates[1]!, 'linux', CREATED + 60_000, { kind: 'timeout' });
    await scan.host.publish({ review, observations: [observation], publishedKeys: [], fresh: [] }, signal);
    expect(core.commands().at(-1)).toBe('advance_scan_checkpoint');
    expect(manifestCommands(core.commands())).toHaveLength(3);
    // The next job discards the saved one and seeds its own manifest, once.
    await scan.host.begin(review, 20_000, signal);
    expect(core.commands().slice(5)).toEqual(['read_scan_checkpoint', 'discard_scan_checkpoint', 'begin_scan_candidate_manifest',
      'append_scan_candidate_manifest_page', 'seal_scan_candidate_manifest']);
    expect(scan.manifests().manifestBackedJobId).not.toBe(first);
    expect(core.manifests.size).toBe(2);
  });

  it('writes the checkpoint itself when the core keeps no manifests', async () => {
    const { scan, core } = withManifests(null, false);
    await scan.host.begin(review, 20_000, new AbortController().signal);
    expect(core.commands()).toEqual(['read_scan_checkpoint', 'write_scan_checkpoint']);
    expect(scan.manifests()).toEqual({ seedJobId: null, manifestBackedJobId: null });
  });

  async function sealedCore(options: Parameters<typeof fakeManifestCore>[1] = {}) {
    const text = await storedText.packed();
    const core = fakeManifestCore(null, options);
    const client = createCandidateManifestClient(core.bridge, { worker: manifestWorkers().factory });
    await client.stageAndSeal({
      checkpoint: text, review: checkpointInput.review, expectedCatalogRevision: '4', expectedCheckpointRevision: '5',
    });
    return { text, core };
  }

  const recovering = (core: ReturnType<typeof fakeManifestCore>, enabled: boolean) =>
    automaticScan(null, both, { bridge: core.bridge, candidateManifest: async () => enabled, manifestWorker: manifestWorkers().factory });

  it('recovers a saved packed scan from its sealed manifest without collecting the sources', async () => {
    const { core } = await sealedCore();
    const { scan, collected } = recovering(core, true);
    const saved = await scan.host.load(new AbortController().signal);
    expect(collected).toEqual([]);
    expect(scan.recovery()).toMatchObject({ stage: 'accepted', reason: 'none', storedVersion: 3, checked: 1, published: 1 });
    expect(saved!.review.candidates.map((c) => [c.key, c.channel])).toEqual(candidates.map((c) => [c.key, c.channel]));
    expect(saved!.publishedKeys).toEqual(['4:0:0']);
    expect(manifestCommands(core.commands()).slice(-2)).toEqual(['find_scan_candidate_manifest', 'read_scan_candidate_manifest_page']);
    expect(scan.manifests().manifestBackedJobId).toBe('job-1');
  });

  it.each([
    ['no manifest was sealed', false],
    ['the feature is off', true],
  ] as const)('collects the sources again when %s', async (_name, sealed) => {
    const core = sealed ? (await sealedCore()).core : fakeManifestCore(await storedText.packed());
    const { scan, collected } = recovering(core, !sealed);
    const saved = await scan.host.load(new AbortController().signal);
    expect(scan.recovery()).toMatchObject({ stage: 'accepted', reason: 'none' });
    expect(collected).toEqual(['s']);
    expect(saved!.review.candidates.map((c) => c.key)).toEqual(candidates.map((c) => c.key));
    expect(core.commands()).not.toContain('read_scan_candidate_manifest_page');
    expect(scan.manifests().manifestBackedJobId).toBeNull();
  });

  it('refuses a saved scan whose sealed pages no longer match, without collecting', async () => {
    const { core } = await sealedCore({
      tamper: (page) => ((page['entries'] as Array<{ urls: string[] }>)[0]!.urls = ['https://media.example/changed.m3u8']),
    });
    const run = recovering(core, true);
    expect(await run.scan.host.load(new AbortController().signal)).toBeNull();
    expect(run.scan.recovery()).toMatchObject({ stage: 'refused', reason: 'candidate-storage-unavailable', reconstructionFailure: null });
    expect(run.collected).toEqual([]);
    expect(run.scan.manifests().manifestBackedJobId).toBeNull();
  });
});

describe('clearing the saved scan before a rescan', () => {
  it.each<[string, 'valid' | 'absent' | 'unreadable' | 'refused', string[], string | undefined]>([
    ['a saved scan is discarded under its own job', 'valid', ['discard_scan_checkpoint'], undefined],
    ['nothing saved: nothing is written', 'absent', [], undefined],
    ['a saved scan that cannot be read is left alone', 'unreadable', [], 'Saved scan ownership could not be verified. Existing channels retained.'],
    ['a discard the core could not confirm fails the rescan', 'refused', ['discard_scan_checkpoint'],
      'Storage could not confirm the save.'],
  ])('%s', async (_, state, writes, refusal) => {
    const { scan, core } = automaticScan(state === 'absent' ? null : await storedText.packed(), both);
    const invoke = core.bridge.invoke.bind(core.bridge);
    core.bridge.invoke = async (command, args) => {
      if (state === 'unreadable' && command === 'read_scan_checkpoint') throw new Error('Command failed');
      if (state === 'refused' && command === 'discard_scan_checkpoint') {
        core.calls.push({ command, args: args ?? {} });
        throw new Error('scan-checkpoint-stale');
      }
      return invoke(command, args);
    };
    const cleared = scan.host.discard!(new AbortController().signal);
    if (refusal === undefined) await cleared;
    else await expect(cleared).rejects.toThrow(refusal);
    expect(core.writes().map((call) => call.command)).toEqual(writes);
    if (writes.length > 0) expect(core.writes()[0]!.args).toMatchObject({ jobId: 'job-1', expectedCatalogRevision: '4' });
  });
});
