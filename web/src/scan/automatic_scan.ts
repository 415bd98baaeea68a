// What an automatic scan does with saved state: it saves a new job's checkpoint before the
// checks, publishes responding channels with the checkpoint advanced in the same commit, and
// after a restart recovers the saved scan: the stored document is decoded and checked against
// the current sources and policy, the sources are read again and each stored candidate finds
// its addresses by digest. Every step that writes runs on the catalog-write chain and is
// adopted only after its receipt.
import type { NativeBridge } from '../native/bridge';
import { createCandidateManifestClient, type ManifestWorkerFactory } from './candidate_manifest_client';
import type { CatalogSource } from '../records/catalog_document';
import type { CheckpointRecords } from '../records/records_client';
import {
  checkpointClient,
  checkpointMode,
  ProgressCapture,
  type CaptureInput,
  type CheckpointCapabilities,
  type StoredCheckpoint,
} from './checkpoint_capture';
import { runCaptureOperation, type CaptureWorkerFactory } from './checkpoint_capture_launcher';
import {
  canResumeScanCheckpoint,
  fingerprintScanPolicy,
  fingerprintScanSource,
  ScanReconstructionError,
  type ReconstructionFailure,
  type ReferenceCheckpoint,
} from '../records/checkpoint_document';
import type { FreshReview, PlainCheckpoint } from '../records/checkpoint_rules';
import { streamObserverProfile } from '../records/health_record';
import { prepareReconciled, releaseUncommitted } from './checkpoint_reconcile';
import { createManifestBacking } from './manifest_backing';
import type { PublicationObserver, PublicationStage, PublicationUpdate } from './publication_observer';
import type { PrioritizedCandidate } from '../sources/discovery_priority';
import { SourceScanWindowSizeError, WINDOW_CHANNEL_LIMIT, type ScanCommitRevisions } from './scan_commit';
import type { CheckpointStep, EpisodePublication, ScanControllerContext, SelectionEpisodeHandle } from './scan_controller_types';
import { ScanOwnershipError } from './automatic_request';
import { SAVED_SCAN_REFUSALS, savedScanRefusal } from './scan_failures';
import type { AutomaticHost, CollectedSource, PublicationStep, ReviewSelection } from './scan_host';
import type { ScanReview, ScanSourceEntry } from './scan_review';

export type RecoveryStage =
  | 'idle' | 'reading' | 'absent' | 'decoding' | 'source-authority' | 'policy' | 'candidate-storage' | 'candidate-restore' | 'reacquiring'
  | 'source-definition' | 'immutable-review' | 'catalog-fence' | 'accepted' | 'refused';
export type RecoveryReason =
  | 'none' | 'canceled' | 'read-unavailable' | 'saved-catalog-changed' | 'invalid-checkpoint' | 'unsupported-format'
  | 'source-settings-changed' | 'expired-or-policy-changed' | 'candidate-storage-unavailable' | 'immutable-review-changed'
  | 'source-unavailable';

export interface RecoveryObservation {
  schemaVersion: 1;
  generation: number;
  stage: RecoveryStage;
  reason: RecoveryReason;
  storedVersion: number | null;
  checked: number;
  published: number;
  reconstructionFailure: ReconstructionFailure | null;
}

type Scope = { revisions: ScanCommitRevisions; sources: ScanSourceEntry[] };

export interface AutomaticScanDeps {
  bridge: NativeBridge;
  context: ScanControllerContext;
  /**
   * True in the installed application, where a refused preparation can be reconciled with the
   * core; assumed for the checks' observer profile when not given.
   */
  installed?: () => boolean;
  /** The page's own checkpoint records, used where no core keeps them. */
  checkpointRecords?: CheckpointRecords;
  now: () => number;
  platform: () => string | undefined;
  capabilities: () => Promise<CheckpointCapabilities>;
  collect: (source: CatalogSource, signal: AbortSignal) => Promise<CollectedSource>;
  revisions: (signal: AbortSignal) => Promise<ScanCommitRevisions>;
  scope: () => Scope | undefined;
  adoptScope: (scope: Scope) => void;
  publish: (
    selection: ReviewSelection, scope: Scope, profile: string, signal: AbortSignal, checkpoint?: CheckpointStep,
    through?: EpisodePublication,
  ) => Promise<number>;
  /** Opens the selection episode of a new job; null where episodes cannot run. */
  beginEpisode?: (review: ScanReview, signal: AbortSignal) => Promise<SelectionEpisodeHandle | null>;
  observer?: PublicationObserver;
  /** Where checkpoints are built, read and restored; a fresh module worker per call unless given. */
  captureWorker?: CaptureWorkerFactory;
  /** Whether the core keeps candidate manifests; off when not given. */
  candidateManifest?: () => Promise<boolean>;
  /** Where manifest pages are checked; a module worker per staging or restore unless given. */
  manifestWorker?: ManifestWorkerFactory;
  /** Orders a fresh pass's candidates by the user's region; refuses more than 100,000. */
  regionalPriority?: <T extends PrioritizedCandidate>(candidates: readonly T[]) => T[];
}

/** A stored document as the capture worker reads it: plain, reference or packed. */
interface StoredDocument {
  schemaVersion: 1 | 2 | 3;
  jobId: string;
  createdAtMs: number;
  catalogRevision: string;
  policyFingerprint: string;
  budgetMs: number;
  sourceDefinitions: ReferenceCheckpoint['sourceDefinitions'];
  observations: unknown[];
  review: { sessionRevision: string; query: string; sources: ReferenceCheckpoint['review']['sources']; candidates: unknown[] };
  [member: string]: unknown;
}

interface Job {
  jobId: string;
  createdAtMs: number;
  budgetMs: number;
  review: ScanReview;
  capture: ProgressCapture | undefined;
  revision: string;
  episode?: SelectionEpisodeHandle;
  /** Set while a publication of this job runs; its mutation may be committed meanwhile. */
  publishing?: boolean;
}

const CHANGED_RELOAD = 'Saved channels changed. Reopen the app before scanning.';
const CHANGED_DURING = 'Saved channels changed during scan recovery.';
const UNAVAILABLE: string = SAVED_SCAN_REFUSALS.unavailable;
const WINDOW_RETRY_LIMIT = 64;
const DEFINITION_CHANGED = 'Saved source definition changed.';
export const AWAITS_ACKNOWLEDGMENT = 'Scan progress awaits its durable acknowledgment.';
export const CAPTURE_OWNER_UNAVAILABLE = 'Checkpoint capture owner is unavailable.';

const randomJobId = () => [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, '0')).join('');

class RecoveryRefusal extends Error {
  constructor(readonly reason: RecoveryReason, message = UNAVAILABLE) {
    super(message);
  }
}

export function createAutomaticScan(deps: AutomaticScanDeps) {
  const { context } = deps;
  const checkpoints = checkpointClient(deps.bridge, deps.installed, deps.checkpointRecords);
  const manifests = createManifestBacking({
    enabled: deps.candidateManifest ?? (async () => false),
    client: createCandidateManifestClient(deps.bridge, deps.manifestWorker ? { worker: deps.manifestWorker } : {}),
  });
  let job: Job | undefined;
  let observation: RecoveryObservation = Object.freeze({
    schemaVersion: 1, generation: 0, stage: 'idle', reason: 'none', storedVersion: null, checked: 0, published: 0,
    reconstructionFailure: null,
  });
  let refusal: ReturnType<AutomaticHost['refusal']> = { status: '', error: UNAVAILABLE, reason: 'unavailable' };
  // The most channels one window publication carries; lowered for good once one passed its wire bound.
  let windowLimit = WINDOW_CHANNEL_LIMIT;

  const recovery = (change: Partial<RecoveryObservation>) => {
    observation = Object.freeze({ ...observation, ...change });
  };

  const profileOf = (budgetMs: number) => streamObserverProfile(deps.installed?.() !== false, budgetMs);

  function captureInput(current: Job, step: { observations: PublicationStep['observations']; publishedKeys: string[] }): CaptureInput {
    const preferences = context.preferences.snapshot();
    const scope = deps.scope();
    if (!scope) throw new Error('The scan changed. Start it again.');
    const { review } = current;
    return {
      jobId: current.jobId, createdAtMs: current.createdAtMs, catalogRevision: context.catalog.persistedRevision,
      budgetMs: current.budgetMs, platform: deps.platform() ?? 'native-unavailable', observerProfile: profileOf(current.budgetMs),
      providers: preferences.reviewedChannelProviders ?? null, preferredRegion: preferences.preferredRegion,
      sources: scope.sources.map((entry) => entry.source), canonicalSources: context.catalog.document.sources,
      review: { sessionRevision: review.sessionRevision, sources: review.sources, candidates: review.candidates, counts: review.counts },
      observations: step.observations, publishedKeys: step.publishedKeys, reviewIdentity: review,
    };
  }

  // The episode's worker ends with its job; a disposal that fails leaves nothing to clean up.
  function endEpisode(): void {
    const episode = job?.episode;
    if (!job || !episode) return;
    delete job.episode;
    void episode.dispose().catch(() => undefined);
  }

  async function begin(review: ScanReview, budgetMs: number, signal: AbortSignal): Promise<void> {
    const capabilities = await deps.capabilities();
    const next: Job = { jobId: randomJobId(), createdAtMs: deps.now(), budgetMs, review, capture: undefined, revision: '0' };
    retire();
    endEpisode();
    job = next;
    await saveFirstCheckpoint(next, capabilities, signal);
    const episode = await deps.beginEpisode?.(review, signal);
    if (!episode) return;
    if (episode.episodeId.length < 1 || episode.episodeId.length > 256) {
      void episode.dispose().catch(() => undefined);
      throw new Error('Selection episode unavailable');
    }
    if (job === next) next.episode = episode;
    else void episode.dispose().catch(() => undefined);
  }

  // Clears the stored scan before a rescan. A stored scan that cannot be read at all is left
  // alone; an unreadable one without a job is replaced by the rescan's first save, as always.
  async function discard(signal: AbortSignal): Promise<void> {
    await context.mutateCatalog(async () => {
      let stored;
      try {
        stored = await checkpoints.read();
      } catch {
        throw new ScanOwnershipError();
      }
      if (stored.jobId === null) return;
      const receipt = await checkpoints.discard(stored.jobId, context.catalog.persistedRevision, stored.checkpointRevision, signal);
      if (typeof receipt.checkpointRevision !== 'string' || receipt.checkpointRevision === '') throw new Error('Missing checkpoint receipt');
      manifests.discarded(stored.jobId);
      if (job?.jobId === stored.jobId) {
        endEpisode();
        job = undefined;
      }
    });
  }

  // A new or resumed job replaces the last job's capture. One whose mutation is being published
  // may still receive its durable acknowledgment, so the new job is refused; a preparation left
  // pending by a publication that ended unsent is dropped with its capture.
  function retire(): void {
    const last = job;
    if (!last?.capture) return;
    if (last.publishing) {
      if (last.capture.hasPendingPreparation()) throw new Error(AWAITS_ACKNOWLEDGMENT);
      return; // the running publication holds the capture until it ends
    }
    last.capture.dispose();
  }

  async function saveFirstCheckpoint(next: Job, capabilities: CheckpointCapabilities, signal: AbortSignal) {
    await context.mutateCatalog(async () => {
      const stored = await checkpoints.read();
      if (stored.catalogRevision !== context.catalog.persistedRevision) throw new Error(CHANGED_RELOAD);
      let revision = stored.checkpointRevision;
      // A new job replaces the saved scan of an earlier one.
      if (stored.checkpointStatus === 'valid' && stored.jobId !== null) {
        const receipt = await checkpoints.discard(stored.jobId, context.catalog.persistedRevision, revision, signal);
        manifests.discarded(stored.jobId);
        revision = receipt.checkpointRevision!;
      }
      const capture = new ProgressCapture(checkpointMode(capabilities), { advance: capabilities.advance, ...(deps.captureWorker ? { worker: deps.captureWorker } : {}) });
      const mutation = await capture.prepareMutation(captureInput(next, { observations: [], publishedKeys: [] }), signal);
      next.revision = revision;
      if (mutation === null) return;
      // A new job's first packed save also stages its candidates' addresses, so a restart need not fetch them.
      await manifests.note(mutation, capture.mode, next.jobId, next.review);
      const revisions = { expectedCatalogRevision: context.catalog.persistedRevision, expectedCheckpointRevision: revision };
      const receipt = (await manifests.save(mutation, revisions, signal)) ??
        await checkpoints.advance(mutation, context.catalog.persistedRevision, revision, signal);
      if (capture.advancing) capture.acknowledgeMutation(mutation, receipt.checkpointRevision!);
      next.revision = receipt.checkpointRevision!;
      next.capture = capture;
    });
  }

  async function publish(step: PublicationStep, signal: AbortSignal): Promise<void> {
    const current = job;
    const scope = deps.scope();
    if (!current || current.review !== step.review || !scope) throw new Error('Scan changed');
    const selection: ReviewSelection = {
      review: step.review, candidates: step.fresh, budgetMs: current.budgetMs,
      observations: new Map(step.observations.map((o) => [o.channelId, o])),
    };
    const { capture } = current;
    const observer = deps.observer;
    const trace = observer?.begin({
      checked: step.observations.length, total: step.review.candidates.length,
      published: step.publishedKeys.length - step.fresh.length, selected: Math.min(step.fresh.length, 256),
      chunks: Math.ceil(step.fresh.length / 64),
    });
    // Whether the commit left the page decides what a failure means for the checkpoint.
    let dispatched = false;
    let preparing = false;
    let acknowledging = false;
    const stage = (name: PublicationStage, update: PublicationUpdate = {}) => {
      if (name === 'native-dispatch') {
        if (dispatched) return;
        dispatched = true;
        update = { ...update, dispatched: true };
      }
      if (trace) observer?.step(trace, name, update);
    };
    const episode = current.episode;
    const through: EpisodePublication = episode?.usable() ? { episodeId: episode.episodeId, stage } : { stage };
    current.publishing = true;
    try {
      stage('queued');
      await context.mutateCatalog(async () => {
        stage('read-revisions');
        if (!capture) {
          if (step.fresh.length > 0) await deps.publish(selection, scope, profileOf(current.budgetMs), signal, undefined, through);
          return;
        }
        // Runs on the catalog-write chain already, so nothing writes while the stored checkpoint is read.
        const held = () => ({ catalogRevision: context.catalog.persistedRevision, expectedRevision: current.revision });
        preparing = true;
        const mutation = await prepareReconciled(capture, () => capture.prepareMutation(captureInput(current, step), signal),
          deps.installed?.() ? {
            read: () => checkpoints.read(), held: () => ({ ...held(), jobId: current.jobId }), begin: () => stage('checkpoint-reconcile'), signal,
          } : undefined);
        if (mutation === null) throw new Error('Scan checkpoint could not be prepared or read.');
        preparing = false;
        stage('patch-admission');
        const acknowledge = (revision: string) => {
          stage('native-dispatch'); // a durable commit was sent, whichever path sent it
          stage('native-settled', { durableCommitted: true, catalogRevision: context.catalog.persistedRevision, checkpointRevision: revision });
          stage('checkpoint-ack');
          acknowledging = true;
          // A scan disposed meanwhile has no capture left to take the new revision.
          if (job !== current || current.capture !== capture) throw new Error(CAPTURE_OWNER_UNAVAILABLE);
          // Without advance every mutation is a whole save; nothing waits for its acknowledgement.
          if (capture.advancing) capture.acknowledgeMutation(mutation, revision);
          acknowledging = false;
          current.revision = revision;
        };
        try {
          if (step.fresh.length === 0) {
            stage('native-dispatch');
            const receipt = await checkpoints.advance(mutation, context.catalog.persistedRevision, current.revision, signal);
            acknowledge(receipt.checkpointRevision!);
          } else {
            await deps.publish(selection, scope, profileOf(current.budgetMs), signal, {
              mutation, expectedRevision: current.revision, committed: acknowledge,
              release: () => releaseUncommitted(capture, () => checkpoints.read(), held()),
            }, through);
          }
        } catch (error) {
          // A mutation the store may have taken leaves the capture unsure of its baseline. One that
          // never left the page stays pending, and the next preparation reconciles it.
          if (dispatched) {
            if (capture.hasPendingPreparation()) capture.reset();
            current.capture = undefined;
          }
          throw error;
        }
      });
      stage('apply-ui', { healthRevision: deps.scope()?.revisions.healthRevision ?? null });
      if (trace) observer?.complete(trace, { published: step.publishedKeys.length });
    } catch (error) {
      // A window too large for the wire is not tried at that size again.
      if (error instanceof SourceScanWindowSizeError) windowLimit = WINDOW_RETRY_LIMIT;
      const code = signal.aborted ? 'canceled' : error instanceof SourceScanWindowSizeError ? 'window-size'
        : preparing ? 'checkpoint-failed' : acknowledging ? 'ack-failed' : dispatched ? 'native-failed' : 'admission-refused';
      if (trace) observer?.fail(trace, code);
      throw error;
    } finally {
      current.publishing = false;
    }
  }

  async function readStored(): Promise<StoredCheckpoint> {
    try {
      return await context.mutateCatalog(() => checkpoints.read());
    } catch (error) {
      throw new RecoveryRefusal('read-unavailable', error instanceof Error ? error.message : UNAVAILABLE);
    }
  }

  // The stored document, decoded in the capture worker and admitted against the current sources and scan policy.
  async function admit(stored: StoredCheckpoint, signal: AbortSignal): Promise<StoredDocument> {
    recovery({ stage: 'decoding' });
    let document: StoredDocument;
    try {
      document = (await runCaptureOperation('parse-stored-packed', stored.checkpoint, { signal, factory: deps.captureWorker })) as StoredDocument;
    } catch (error) {
      if (signal.aborted) throw error;
      throw new RecoveryRefusal('invalid-checkpoint');
    }
    try {
      checkpointMode(await deps.capabilities(), document.schemaVersion);
    } catch {
      throw new RecoveryRefusal('unsupported-format');
    }
    const published = document.schemaVersion === 3 ? document['publishedIndices'] : document['publishedKeys'];
    recovery({ storedVersion: document.schemaVersion, checked: document.observations.length, published: (published as unknown[]).length });
    recovery({ stage: 'source-authority' });
    const saved = new Map(context.catalog.document.sources.map((source) => [source.id, source]));
    for (const { source, definitionFingerprint } of document.sourceDefinitions) {
      const current = saved.get(source.id);
      if (!current || (await fingerprintScanSource(current)) !== definitionFingerprint) throw new RecoveryRefusal('source-settings-changed');
    }
    recovery({ stage: 'policy' });
    const preferences = context.preferences.snapshot();
    const platform = deps.platform() ?? 'native-unavailable';
    const policy = await fingerprintScanPolicy({
      providers: preferences.reviewedChannelProviders ?? null, preferredRegion: preferences.preferredRegion,
      budgetMs: document.budgetMs, platform, observerProfile: profileOf(document.budgetMs),
      definitionFingerprints: document.sourceDefinitions.map((d) => d.definitionFingerprint),
    });
    if (!canResumeScanCheckpoint(document, deps.now(), stored.catalogRevision, policy)) {
      throw new RecoveryRefusal('expired-or-policy-changed');
    }
    return document;
  }

  // A plain document keeps its addresses; the others find them again in a fresh pass over
  // their sources, restored in the capture worker.
  async function reacquire(document: StoredDocument, stored: StoredCheckpoint, signal: AbortSignal):
  Promise<{ plain: PlainCheckpoint; review: ScanReview; fromManifest: boolean }> {
    const restored = await manifests.recover(document, stored, {
      stage: (stage) => recovery({ stage }),
      refusal: () => new RecoveryRefusal('candidate-storage-unavailable'),
    }, signal);
    if (!restored) recovery({ stage: 'reacquiring' });
    const captured = document.sourceDefinitions.map(({ source }) => ({
      source, fingerprint: document.review.sources.find((s) => s.sourceId === source.id)?.fingerprint ?? '',
    }));
    let plain: PlainCheckpoint;
    if (restored) {
      plain = restored;
    } else if (document.schemaVersion === 1) {
      plain = document as unknown as PlainCheckpoint;
    } else {
      const stored = document.review;
      const needed = new Set(document.schemaVersion === 3
        ? (stored.candidates as unknown[][]).map((tuple) => stored.sources[tuple[1] as number]?.sourceId)
        : (stored.candidates as ReferenceCheckpoint['review']['candidates']).map((c) => c.sourceId));
      const fresh: FreshReview = {
        sessionRevision: stored.sessionRevision, query: stored.query, status: 'completed',
        sources: stored.sources.map((s) => ({ sourceId: s.sourceId, fingerprint: s.fingerprint, status: needed.has(s.sourceId) ? 'completed' : s.status })),
        candidates: [],
      };
      const candidates: FreshReview['candidates'][number][] = [];
      const collected = [];
      for (const [at, entry] of captured.entries()) {
        if (needed.has(entry.source.id)) collected.push({ at, entry, read: await deps.collect(entry.source, signal) });
      }
      recovery({ stage: 'source-definition' });
      // Each definition needs its review source, and a read must come back as the same source.
      const changed = captured.some(({ fingerprint }) => fingerprint === '') || collected.some(({ entry, read }) =>
        read.source.id !== entry.source.id || read.source.location !== entry.source.location);
      if (changed) throw new RecoveryRefusal('source-settings-changed', DEFINITION_CHANGED);
      for (const { at, entry: { source, fingerprint }, read } of collected) {
        read.channels.forEach((channel, index) => candidates.push({
          key: `${at}:${index}`, sourceId: source.id, sourceFingerprint: fingerprint, sessionRevision: stored.sessionRevision, channel,
        }));
      }
      const ordered = deps.regionalPriority?.(candidates) ?? candidates;
      recovery({ stage: 'immutable-review' });
      const operation = document.schemaVersion === 3 ? 'restore-packed-reference' : 'restore-reference';
      plain = (await runCaptureOperation(operation, { reference: document, review: { ...fresh, candidates: ordered } },
        { signal, factory: deps.captureWorker })) as PlainCheckpoint;
    }
    const labels = new Map(captured.map(({ source }) => [source.id, source.name.slice(0, 160)]));
    const review: ScanReview = {
      sessionRevision: plain.review.sessionRevision,
      status: 'completed',
      sources: plain.review.sources.map((s) => ({ ...s, label: labels.get(s.sourceId) ?? 'Source' })),
      captured,
      candidates: plain.review.candidates.map((c) => ({
        key: c.key, sourceId: c.sourceId, sourceFingerprint: c.sourceFingerprint, sessionRevision: c.sessionRevision, channel: c.channel,
      })),
      counts: { ...plain.review.counts },
    };
    return { plain, review, fromManifest: restored !== null };
  }

  function refuse(reason: RecoveryReason, document?: StoredDocument): void {
    recovery({ stage: 'refused', reason });
    const scan = {
      query: document?.review.query ?? '', checked: observation.checked, total: document?.review.candidates.length ?? 0, saved: observation.published,
    };
    const kind = reason === 'expired-or-policy-changed' ? 'expired'
      : reason === 'source-settings-changed' || reason === 'immutable-review-changed' ? 'sourcesUpdated' : 'unavailable';
    refusal = { ...savedScanRefusal(kind, scan), reason: kind };
  }

  async function load(signal: AbortSignal): Promise<Awaited<ReturnType<AutomaticHost['load']>>> {
    retire();
    endEpisode();
    job = undefined;
    observation = Object.freeze({
      schemaVersion: 1, generation: Math.min(observation.generation + 1, Number.MAX_SAFE_INTEGER), stage: 'reading',
      reason: 'none', storedVersion: null, checked: 0, published: 0, reconstructionFailure: null,
    });
    let document: StoredDocument | undefined;
    try {
      const stored = await readStored();
      if (stored.catalogRevision !== context.catalog.persistedRevision) throw new RecoveryRefusal('saved-catalog-changed', CHANGED_RELOAD);
      if (stored.checkpointStatus !== 'valid') {
        if (stored.checkpointStatus === 'absent') recovery({ stage: 'absent' });
        else refuse('invalid-checkpoint');
        if (stored.checkpointStatus === 'absent') refusal = { status: '', error: UNAVAILABLE, reason: 'unavailable' };
        return null;
      }
      document = await admit(stored, signal);
      const { plain, review, fromManifest } = await reacquire(document, stored, signal);
      recovery({ stage: 'catalog-fence' });
      if (context.catalog.persistedRevision !== stored.catalogRevision) throw new RecoveryRefusal('saved-catalog-changed', CHANGED_DURING);
      manifests.resumed(plain.jobId, fromManifest);
      deps.adoptScope({ revisions: await deps.revisions(signal), sources: review.captured });
      const capabilities = await deps.capabilities();
      const capture = new ProgressCapture(checkpointMode(capabilities, document.schemaVersion),
        { advance: capabilities.advance, ...(deps.captureWorker ? { worker: deps.captureWorker } : {}) });
      const resumed: Job = {
        jobId: plain.jobId, createdAtMs: plain.createdAtMs, budgetMs: plain.budgetMs, review, capture, revision: stored.checkpointRevision,
      };
      if (capture.advancing) {
        const progress = { observations: plain.observations, publishedKeys: plain.publishedKeys };
        capture.adopt(plain, document['reviewDigest'] as string, captureInput(resumed, progress), stored.checkpointRevision);
      }
      job = resumed;
      recovery({ stage: 'accepted' });
      return { review, observations: plain.observations, publishedKeys: plain.publishedKeys, budgetMs: plain.budgetMs };
    } catch (error) {
      if (signal.aborted) {
        recovery({ stage: 'refused', reason: 'canceled' });
        throw error;
      }
      if (error instanceof ScanReconstructionError) {
        recovery({ reconstructionFailure: error.code });
        refuse('immutable-review-changed', document);
        return null;
      }
      const reason = error instanceof RecoveryRefusal ? error.reason : 'source-unavailable';
      refuse(reason, document);
      // A catalog that moved elsewhere is the user's to resolve; the message says how.
      if (reason === 'saved-catalog-changed' || reason === 'read-unavailable') throw error;
      return null;
    }
  }

  const host: AutomaticHost = {
    load,
    begin,
    discard,
    publish,
    refusal: () => refusal,
    publicationWindow: () => (job?.episode?.supportsWindow && job.episode.usable() ? windowLimit : undefined),
    end: endEpisode,
  };

  return {
    host,
    recovery: () => observation,
    manifests: () => manifests.state(),
    /** Disposes the checkpoint progress capture and forgets the pending manifest seed. */
    closeCapture(): void {
      manifests.dispose();
      job?.capture?.dispose();
    },
    dispose(): void {
      this.closeCapture();
      endEpisode();
      job = undefined;
    },
  };
}
