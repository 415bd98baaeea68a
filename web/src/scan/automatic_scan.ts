// What an automatic scan does with saved state: it saves a new job's checkpoint before the
// checks, publishes responding channels with the checkpoint advanced in the same commit, and
// after a restart recovers the saved scan: the stored document is decoded and checked against
// the current sources and policy, the sources are read again and each stored candidate finds
// its addresses by digest. Every step that writes runs on the catalog-write chain and is
// adopted only after its receipt.
import type { NativeBridge } from '../native/bridge';
import type { CatalogSource } from '../records/catalog_document';
import {
  checkpointClient,
  checkpointFormat,
  ProgressCapture,
  type CaptureInput,
  type CheckpointCapabilities,
  type StoredCheckpoint,
} from './checkpoint_capture';
import {
  canResumeScanCheckpoint,
  expandPackedCheckpoint,
  fingerprintScanPolicy,
  fingerprintScanSource,
  restoreCandidates,
  ScanReconstructionError,
  type ReconstructionFailure,
  type ReferenceCheckpoint,
} from './checkpoint_document';
import { streamObserverProfile } from './health_record';
import type { PublicationObserver } from './publication_observer';
import { SNAPSHOT_PLATFORM } from './source_snapshots';
import type { ScanCommitRevisions } from './scan_commit';
import type { CheckpointStep, ScanControllerContext } from './scan_controller';
import type { AutomaticHost, CollectedSource, PublicationStep, ReviewSelection, ScanReview, ScanSourceEntry } from './scan_engine';

export type RecoveryStage =
  | 'idle' | 'reading' | 'absent' | 'decoding' | 'source-authority' | 'policy' | 'reacquiring'
  | 'source-definition' | 'immutable-review' | 'catalog-fence' | 'accepted' | 'refused';
export type RecoveryReason =
  | 'none' | 'canceled' | 'read-unavailable' | 'saved-catalog-changed' | 'invalid-checkpoint' | 'unsupported-format'
  | 'source-settings-changed' | 'expired-or-policy-changed' | 'immutable-review-changed' | 'source-unavailable';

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

type Scope = { revisions: ScanCommitRevisions; sources: ScanSourceEntry[]; platform?: string };

export interface AutomaticScanDeps {
  bridge: NativeBridge;
  context: ScanControllerContext;
  now: () => number;
  platform: () => string | undefined;
  capabilities: () => Promise<CheckpointCapabilities>;
  collect: (source: CatalogSource, signal: AbortSignal) => Promise<CollectedSource>;
  revisions: (signal: AbortSignal) => Promise<ScanCommitRevisions>;
  scope: () => Scope | undefined;
  adoptScope: (scope: Scope) => void;
  publish: (selection: ReviewSelection, scope: Scope, profile: string, signal: AbortSignal, checkpoint?: CheckpointStep) => Promise<number>;
  observer?: PublicationObserver;
}

interface Job {
  jobId: string;
  createdAtMs: number;
  budgetMs: number;
  review: ScanReview;
  capture: ProgressCapture | undefined;
  revision: string;
}

const CHANGED_RELOAD = 'Saved channels changed. Reopen the app before scanning.';
const CHANGED_DURING = 'Saved channels changed during scan recovery.';
const UNAVAILABLE = 'Saved scan progress is unavailable for Finish scan.';

const randomJobId = () => [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, '0')).join('');

class RecoveryRefusal extends Error {
  constructor(readonly reason: RecoveryReason, message = UNAVAILABLE) {
    super(message);
  }
}

export function createAutomaticScan(deps: AutomaticScanDeps) {
  const { context } = deps;
  const checkpoints = checkpointClient(deps.bridge);
  let job: Job | undefined;
  let observation: RecoveryObservation = Object.freeze({
    schemaVersion: 1, generation: 0, stage: 'idle', reason: 'none', storedVersion: null, checked: 0, published: 0,
    reconstructionFailure: null,
  });
  let refusal = { status: '', error: UNAVAILABLE };

  const recovery = (change: Partial<RecoveryObservation>) => {
    observation = Object.freeze({ ...observation, ...change });
  };

  const profileOf = (budgetMs: number) => streamObserverProfile(true, budgetMs);

  function captureInput(current: Job, step: { observations: PublicationStep['observations']; publishedKeys: string[] }): CaptureInput {
    const preferences = context.preferences.snapshot();
    const scope = deps.scope();
    if (!scope) throw new Error('The scan changed. Start it again.');
    const { review } = current;
    return {
      jobId: current.jobId, createdAtMs: current.createdAtMs, catalogRevision: context.persistedCatalogRevision,
      budgetMs: current.budgetMs, platform: deps.platform() ?? 'native-unavailable', observerProfile: profileOf(current.budgetMs),
      providers: preferences.reviewedChannelProviders ?? null, preferredRegion: preferences.preferredRegion,
      sources: scope.sources.map((entry) => entry.source),
      review: { sessionRevision: review.sessionRevision, sources: review.sources, candidates: review.candidates, counts: review.counts },
      observations: step.observations, publishedKeys: step.publishedKeys, reviewIdentity: review,
    };
  }

  async function begin(review: ScanReview, budgetMs: number, signal: AbortSignal): Promise<void> {
    const format = checkpointFormat(await deps.capabilities());
    const next: Job = { jobId: randomJobId(), createdAtMs: deps.now(), budgetMs, review, capture: undefined, revision: '0' };
    job = next;
    if (format === 'legacy') return;
    await context.mutateCatalog(async () => {
      const stored = await checkpoints.read();
      if (stored.catalogRevision !== context.persistedCatalogRevision) throw new Error(CHANGED_RELOAD);
      let revision = stored.checkpointRevision;
      // A new job replaces the saved scan of an earlier one.
      if (stored.checkpointStatus === 'valid' && stored.jobId !== null) {
        const receipt = await checkpoints.discard(stored.jobId, context.persistedCatalogRevision, revision, signal);
        revision = receipt.checkpointRevision!;
      }
      const capture = new ProgressCapture(format);
      const mutation = await capture.prepareMutation(captureInput(next, { observations: [], publishedKeys: [] }));
      next.revision = revision;
      if (mutation === null) return;
      const receipt = await checkpoints.advance(mutation, context.persistedCatalogRevision, revision, signal);
      capture.acknowledgeMutation(mutation, receipt.checkpointRevision!);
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
    const stage = (name: Parameters<PublicationObserver['step']>[1], update = {}) => trace && observer?.step(trace, name, update);
    let dispatched = false;
    const dispatch = () => {
      dispatched = true;
      stage('native-dispatch', { dispatched: true });
    };
    try {
      stage('queued');
      await context.mutateCatalog(async () => {
        stage('read-revisions');
        if (!capture) {
          if (step.fresh.length > 0) {
            dispatch();
            await deps.publish(selection, scope, profileOf(current.budgetMs), signal);
          }
          return;
        }
        const mutation = await capture.prepareMutation(captureInput(current, step));
        if (mutation === null) throw new Error('Scan checkpoint could not be prepared or read.');
        stage('patch-admission');
        const acknowledge = (revision: string) => {
          stage('native-settled', { durableCommitted: true, catalogRevision: context.persistedCatalogRevision, checkpointRevision: revision });
          stage('checkpoint-ack');
          capture.acknowledgeMutation(mutation, revision);
          current.revision = revision;
        };
        try {
          dispatch();
          if (step.fresh.length === 0) {
            const receipt = await checkpoints.advance(mutation, context.persistedCatalogRevision, current.revision, signal);
            acknowledge(receipt.checkpointRevision!);
          } else {
            await deps.publish(selection, scope, profileOf(current.budgetMs), signal,
              { mutation, expectedRevision: current.revision, committed: acknowledge });
          }
        } catch (error) {
          // The stored checkpoint did not take the mutation; a continuation starts from it again.
          if (capture.hasPendingPreparation()) capture.reset();
          current.capture = undefined;
          throw error;
        }
      });
      stage('apply-ui', { healthRevision: deps.scope()?.revisions.healthRevision ?? null });
      if (trace) observer?.complete(trace, { published: step.publishedKeys.length });
    } catch (error) {
      if (trace) observer?.fail(trace, signal.aborted ? 'canceled' : dispatched ? 'native-failed' : 'admission-refused');
      throw error;
    }
  }

  async function readStored(): Promise<StoredCheckpoint> {
    try {
      return await context.mutateCatalog(() => checkpoints.read());
    } catch (error) {
      throw new RecoveryRefusal('read-unavailable', error instanceof Error ? error.message : UNAVAILABLE);
    }
  }

  // The stored document, decoded and admitted against the current sources and scan policy.
  async function admit(stored: StoredCheckpoint): Promise<ReferenceCheckpoint> {
    recovery({ stage: 'decoding' });
    let parsed: unknown;
    try {
      parsed = JSON.parse(stored.checkpoint!);
    } catch {
      throw new RecoveryRefusal('invalid-checkpoint');
    }
    const version = (parsed as { schemaVersion?: unknown }).schemaVersion;
    if (version !== 3 || !(await deps.capabilities()).packedReference) throw new RecoveryRefusal('unsupported-format');
    let document: ReferenceCheckpoint;
    try {
      document = await expandPackedCheckpoint(parsed);
    } catch {
      throw new RecoveryRefusal('invalid-checkpoint');
    }
    recovery({ storedVersion: 3, checked: document.observations.length, published: document.publishedKeys.length });
    recovery({ stage: 'source-authority' });
    const saved = new Map(context.catalog.sources.map((source) => [source.id, source]));
    for (const { source, definitionFingerprint } of document.sourceDefinitions) {
      const current = saved.get(source.id);
      if (!current || (await fingerprintScanSource(current)) !== definitionFingerprint) throw new RecoveryRefusal('source-settings-changed');
    }
    recovery({ stage: 'policy' });
    const preferences = context.preferences.snapshot();
    // The core's source activation prepares its jobs under its own platform name.
    const platform = document.platform === SNAPSHOT_PLATFORM ? SNAPSHOT_PLATFORM : deps.platform() ?? 'native-unavailable';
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

  // The sources read again; the stored candidates take their addresses back from them.
  async function reacquire(document: ReferenceCheckpoint, signal: AbortSignal): Promise<ScanReview> {
    recovery({ stage: 'reacquiring' });
    const fingerprints = new Map(document.review.sources.map((s) => [s.sourceId, s.fingerprint]));
    const captured = document.sourceDefinitions.map(({ source }) => ({ source, fingerprint: fingerprints.get(source.id) ?? '' }));
    const needed = new Set(document.review.candidates.map((c) => c.sourceId));
    const fresh: Array<{ sourceId: string; channel: CollectedSource['channels'][number] }> = [];
    for (const { source } of captured) {
      if (!needed.has(source.id)) continue;
      const collected = await deps.collect(source, signal);
      for (const channel of collected.channels) fresh.push({ sourceId: source.id, channel });
    }
    recovery({ stage: 'immutable-review' });
    const restored = await restoreCandidates(document.review.candidates, fresh);
    const labels = new Map(captured.map(({ source }) => [source.id, source.name.slice(0, 160)]));
    return {
      sessionRevision: document.review.sessionRevision,
      status: 'completed',
      sources: document.review.sources.map((s) => ({ ...s, label: labels.get(s.sourceId) ?? 'Source' })),
      captured,
      candidates: document.review.candidates.map((c) => ({
        key: c.key, sourceId: c.sourceId, sourceFingerprint: c.sourceFingerprint, sessionRevision: c.sessionRevision,
        channel: restored.get(c.key)!,
      })),
      counts: { ...document.review.counts },
    };
  }

  function refuse(reason: RecoveryReason, document?: ReferenceCheckpoint): void {
    recovery({ stage: 'refused', reason });
    const checked = document?.observations.length ?? observation.checked;
    const saved = document?.publishedKeys.length ?? observation.published;
    const total = document?.review.candidates.length ?? 0;
    const status = `Previous saved scan | ${checked} of ${total} checked | ${saved} saved. This saved scan cannot continue. Select Rescan to check sources again.`;
    const error = reason === 'expired-or-policy-changed'
      ? 'This saved scan is outside its 7-day resume window. Choose Rescan; saved channels are kept.'
      : reason === 'source-settings-changed' || reason === 'immutable-review-changed'
        ? `Your channel sources were updated after this scan paused. Its ${saved} saved channels are kept; Rescan checks the updated sources.`
        : UNAVAILABLE;
    refusal = { status, error };
  }

  async function load(signal: AbortSignal): Promise<Awaited<ReturnType<AutomaticHost['load']>>> {
    job = undefined;
    observation = Object.freeze({
      schemaVersion: 1, generation: Math.min(observation.generation + 1, Number.MAX_SAFE_INTEGER), stage: 'reading',
      reason: 'none', storedVersion: null, checked: 0, published: 0, reconstructionFailure: null,
    });
    let document: ReferenceCheckpoint | undefined;
    try {
      const stored = await readStored();
      if (stored.catalogRevision !== context.persistedCatalogRevision) throw new RecoveryRefusal('saved-catalog-changed', CHANGED_RELOAD);
      if (stored.checkpointStatus !== 'valid') {
        if (stored.checkpointStatus === 'absent') recovery({ stage: 'absent' });
        else refuse('invalid-checkpoint');
        if (stored.checkpointStatus === 'absent') refusal = { status: '', error: UNAVAILABLE };
        return null;
      }
      document = await admit(stored);
      const review = await reacquire(document, signal);
      recovery({ stage: 'catalog-fence' });
      if (context.persistedCatalogRevision !== stored.catalogRevision) throw new RecoveryRefusal('saved-catalog-changed', CHANGED_DURING);
      deps.adoptScope({ revisions: await deps.revisions(signal), sources: review.captured, platform: document.platform });
      const capture = new ProgressCapture('version3');
      capture.adopt(document, review, stored.checkpointRevision);
      job = { jobId: document.jobId, createdAtMs: document.createdAtMs, budgetMs: document.budgetMs, review, capture, revision: stored.checkpointRevision };
      recovery({ stage: 'accepted' });
      return { review, observations: document.observations, publishedKeys: document.publishedKeys, budgetMs: document.budgetMs };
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
    publish,
    refusal: () => refusal,
  };

  return {
    host,
    recovery: () => observation,
    dispose(): void {
      job?.capture?.dispose();
      job = undefined;
    },
  };
}
