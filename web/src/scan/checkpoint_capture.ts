// Keeping a running scan's saved checkpoint in step with what it published: the core's
// checkpoint commands, the format negotiation, and the progress capture that turns the growing
// scan state into one first "save" and then small "advance" mutations. A mutation stays pending
// until the publication that carried it was durably acknowledged, so the capture never runs
// ahead of the stored revision.
import { callNative, isReplyRefusal, isRevisionText, requestNative, type NativeBridge } from '../native/bridge';
import { checkStoredCheckpoint, type CheckpointCapabilities, type StoredCheckpoint } from '../native/commands';
import { checkReceipt, durableWriteFailure, type CheckpointMutation, type CheckpointRecords } from '../records/records_client';
import type { CatalogSource } from '../records/catalog_document';
import type { CaptureOperation } from './checkpoint_capture_worker';
import { runCaptureOperation, type CaptureWorkerFactory, type InitialCheckpoint } from './checkpoint_capture_launcher';
import {
  isListedByProvider,
  isOpaqueText,
  MAX_SCAN_CHECKPOINT_BYTES,
  plainObservation,
  providerTuple,
  SCAN_CHECKPOINT_MAX_AGE_MS,
  sourceTuple,
  validateScanCheckpointMutation,
  validateScanWindowPublishedKeys,
  type CheckpointInput,
} from '../records/checkpoint_document';
import type { PlainCheckpoint } from '../records/checkpoint_rules';
import { responded } from '../records/health_record';
import type { Observation } from '../sources/stream_check';

export type { CheckpointCapabilities, StoredCheckpoint };
export { checkStoredCheckpoint };

const OFF: CheckpointCapabilities = Object.freeze({ advance: false, packedReference: false });

/** Reads the core's checkpoint capabilities; anything unexpected switches both off. */
export async function probeCheckpointCapabilities(bridge: NativeBridge): Promise<CheckpointCapabilities> {
  return callNative(bridge, 'scan_checkpoint_capabilities').catch(() => OFF);
}

export type CheckpointFormat = 'version3' | 'version2' | 'legacy';
/** The format a job's checkpoints are written in; version1 only continues a saved plain document. */
export type CheckpointMode = CheckpointFormat | 'version1';

export const SAVED_FORMAT_UNSUPPORTED = 'Saved scan format is not supported by this version.';

/** The format of a new job's checkpoints under the core's capabilities. */
export function checkpointFormat(capabilities: CheckpointCapabilities): CheckpointFormat {
  if (capabilities.advance && capabilities.packedReference) return 'version3';
  return capabilities.advance ? 'version2' : 'legacy';
}

/** The mode of a job: a continued saved document keeps its schema, a new job takes the format. */
export function checkpointMode(capabilities: CheckpointCapabilities, savedVersion?: 1 | 2 | 3): CheckpointMode {
  if (savedVersion === undefined) return checkpointFormat(capabilities);
  if (savedVersion === 3 && !(capabilities.advance && capabilities.packedReference)) throw new Error(SAVED_FORMAT_UNSUPPORTED);
  return `version${savedVersion}`;
}

const READ_FAILED = 'Saved scan checkpoint could not be read.';

export const ADVANCE_UNAVAILABLE = 'Native checkpoint progress updates are unavailable.';

/**
 * The checkpoint commands; writes are durable and answer the commit receipt. `installed` says
 * whether the bridge reaches the core (assumed when not given); without it they go to the page's
 * own records (`browser`), whose write transaction takes whole saves and discards, never an advance.
 */
export function checkpointClient(bridge: NativeBridge, installed: () => boolean = () => true, browser?: CheckpointRecords) {
  const durable = (signal?: AbortSignal) => ({
    ...(signal ? { signal } : {}),
    durable: true,
    ignoreCancellationFailure: true,
    failure: durableWriteFailure,
  });
  const local = () => (installed() ? undefined : browser);
  return {
    async read(signal?: AbortSignal): Promise<StoredCheckpoint> {
      const records = local();
      if (!records) {
        return callNative(bridge, 'read_scan_checkpoint').catch((error: unknown) => {
          if (isReplyRefusal(error)) throw error;
          throw new Error(READ_FAILED);
        });
      }
      let value: unknown;
      try {
        value = await records.read(signal);
      } catch {
        throw new Error(READ_FAILED);
      }
      return checkStoredCheckpoint(value);
    },
    async write(checkpoint: string, expectedCatalogRevision: string, expectedCheckpointRevision: string, signal?: AbortSignal) {
      if (new TextEncoder().encode(checkpoint).length > MAX_SCAN_CHECKPOINT_BYTES) throw new Error('Scan checkpoint exceeds its storage bounds.');
      const records = local();
      if (records) return checkReceipt(await records.write(checkpoint, expectedCatalogRevision, expectedCheckpointRevision, signal), true);
      return requestNative(bridge, 'write_scan_checkpoint', { checkpoint, expectedCatalogRevision, expectedCheckpointRevision }, durable(signal));
    },
    async discard(jobId: string, expectedCatalogRevision: string, expectedCheckpointRevision: string, signal?: AbortSignal) {
      if (!isOpaqueText(jobId)) throw new Error('Scan checkpoint identity is invalid.');
      const records = local();
      if (records) return checkReceipt(await records.discard(jobId, expectedCatalogRevision, expectedCheckpointRevision, signal), true);
      // The next save is fenced by the revision the discard made; without it nothing can follow.
      return requestNative(bridge, 'discard_scan_checkpoint', { jobId, expectedCatalogRevision, expectedCheckpointRevision }, durable(signal));
    },
    advance(mutation: CheckpointMutation, expectedCatalogRevision: string, expectedCheckpointRevision: string, signal?: AbortSignal) {
      if (mutation.kind === 'save') {
        return this.write(mutation['checkpoint'] as string, expectedCatalogRevision, expectedCheckpointRevision, signal);
      }
      if (!installed()) return Promise.reject(new Error(ADVANCE_UNAVAILABLE));
      return requestNative(bridge, 'advance_scan_checkpoint', { mutation, expectedCatalogRevision, expectedCheckpointRevision }, durable(signal));
    },
  };
}

export type CheckpointClient = ReturnType<typeof checkpointClient>;

export const CAPTURE_REFUSED = 'Scan checkpoint progress changed or awaits its durable acknowledgment.';

/** The last acknowledged state of a job's checkpoint. */
interface Baseline {
  jobId: string;
  review: object;
  scopeKey: string;
  reviewDigest: string;
  observations: Map<string, string>;
  candidates: Map<string, { sourceId: string; fingerprint: string }>;
  published: Set<string>;
  revision: string;
  createdAtMs: number;
  platform: string;
}

interface Pending {
  mutation: CheckpointMutation;
  next: Baseline;
  review: object;
  scopeKey: string;
  observations: string[];
  published: string[];
}

/** A window's keys: at most 256 distinct opaque keys, all among the published keys. */
function isWindowOf(windowKeys: readonly string[], publishedKeys: readonly string[]): boolean {
  try {
    validateScanWindowPublishedKeys(windowKeys);
  } catch {
    return false;
  }
  const published = new Set(publishedKeys);
  return published.size === publishedKeys.length && published.size <= 100_000 && windowKeys.every((key) => published.has(key));
}

/** What the capture is given each time: the checkpoint input, the catalog's sources and the review object. */
export interface CaptureInput extends CheckpointInput {
  canonicalSources: readonly CatalogSource[];
  reviewIdentity: object;
}

/** Everything besides the review that a job's checkpoint is bound to. */
function scopeKeyOf(input: CaptureInput): string {
  return JSON.stringify([input.jobId, input.createdAtMs, input.budgetMs, input.platform, input.observerProfile,
    input.preferredRegion ?? null, input.sources.map(sourceTuple), input.providers?.map(providerTuple) ?? null]);
}

// The scan's sources against the catalog's: a saved source unchanged, any other one a reviewed provider's.
function sourcesAdmitted(input: CaptureInput): boolean {
  if (input.sources.length > 100 || input.canonicalSources.length > 100) return false;
  const catalog = new Map(input.canonicalSources.map((source) => [source.id, JSON.stringify(sourceTuple(source))]));
  if (catalog.size !== input.canonicalSources.length) return false;
  return input.sources.every((source) => {
    const saved = catalog.get(source.id);
    if (saved !== undefined) return saved === JSON.stringify(sourceTuple(source));
    return isListedByProvider(source, input.providers);
  });
}

/** The capture input as the worker takes it: plain data, without the review's identity. */
function workerInput(input: CaptureInput): Record<string, unknown> {
  const { reviewIdentity: _identity, preferredRegion, ...plain } = input;
  return preferredRegion === undefined ? plain : { ...plain, preferredRegion };
}

// The full preparation of each mode, used for every mutation when the core cannot advance.
const FULL_PREPARATION: Record<CheckpointMode, CaptureOperation> = {
  version1: 'prepare',
  version2: 'prepare-progress-initial',
  version3: 'prepare-progress-initial-packed',
  legacy: 'prepare-stored',
};

export interface ProgressCaptureOptions {
  /** Whether the core takes advance mutations; modes version2 and version3 use them then. */
  advance?: boolean;
  worker?: CaptureWorkerFactory;
}

/**
 * One job's progress capture. In the advancing modes the first mutation saves the whole
 * document (packed in version3) and later ones only add observations and published keys;
 * preparing twice without an acknowledgement answers the same mutation and anything else
 * meanwhile is refused. Without advance every mutation saves the whole document of the mode.
 */
export class ProgressCapture {
  readonly mode: CheckpointMode;
  readonly advancing: boolean;
  #worker: CaptureWorkerFactory | undefined;
  #baseline: Baseline | undefined;
  #pending: Pending | undefined;
  #busy = false;
  #disposed = false;
  #inFlight: AbortController | undefined;

  constructor(mode: CheckpointMode, options: ProgressCaptureOptions = {}) {
    const advance = options.advance ?? (mode === 'version2' || mode === 'version3');
    if (mode === 'version3' && !advance) throw new Error(SAVED_FORMAT_UNSUPPORTED);
    this.mode = mode;
    this.advancing = advance && (mode === 'version2' || mode === 'version3');
    this.#worker = options.worker;
  }

  hasPendingPreparation(): boolean {
    return this.#pending !== undefined;
  }

  /** Continues a stored document: its progress becomes the acknowledged baseline. */
  adopt(
    document: Pick<PlainCheckpoint, 'jobId' | 'createdAtMs' | 'platform' | 'observations' | 'publishedKeys'> & {
      review: { candidates: ReadonlyArray<{ key: string; sourceId: string; sourceFingerprint: string }> };
    },
    reviewDigest: string,
    input: CaptureInput,
    revision: string,
  ): void {
    if (!this.advancing || this.#pending || !isRevisionText(revision)) throw new Error(CAPTURE_REFUSED);
    this.#baseline = {
      jobId: document.jobId, review: input.reviewIdentity, scopeKey: scopeKeyOf(input), reviewDigest,
      observations: new Map(document.observations.map((o) => [o.channelId, JSON.stringify(plainObservation(o))])),
      candidates: new Map(document.review.candidates.map((c) => [c.key, { sourceId: c.sourceId, fingerprint: c.sourceFingerprint }])),
      published: new Set(document.publishedKeys), revision, createdAtMs: document.createdAtMs, platform: document.platform,
    };
  }

  prepareMutation(input: CaptureInput, signal?: AbortSignal): Promise<CheckpointMutation | null> {
    return this.#prepareGuarded(input, undefined, signal);
  }

  /**
   * The same for a window publication: the window's keys must be published, and with a baseline
   * in an advancing mode they must be exactly the keys this mutation newly publishes.
   */
  prepareWindowMutation(input: CaptureInput, windowKeys: readonly string[], signal?: AbortSignal): Promise<CheckpointMutation | null> {
    return this.#prepareGuarded(input, windowKeys, signal);
  }

  async #prepareGuarded(input: CaptureInput, windowKeys: readonly string[] | undefined, signal?: AbortSignal): Promise<CheckpointMutation | null> {
    if (this.#disposed || this.#busy) throw new Error(CAPTURE_REFUSED);
    if (windowKeys !== undefined && !isWindowOf(windowKeys, input.publishedKeys)) throw new Error(CAPTURE_REFUSED);
    this.#busy = true;
    const inFlight = new AbortController();
    this.#inFlight = inFlight;
    const forward = () => inFlight.abort();
    signal?.addEventListener('abort', forward, { once: true });
    if (signal?.aborted) inFlight.abort();
    try {
      return await this.#prepare(input, inFlight.signal, windowKeys);
    } finally {
      signal?.removeEventListener('abort', forward);
      this.#inFlight = undefined;
      this.#busy = false;
    }
  }

  #run(operation: CaptureOperation, input: CaptureInput, signal: AbortSignal): Promise<unknown> {
    return runCaptureOperation(operation, workerInput(input), { signal, factory: this.#worker });
  }

  async #prepare(input: CaptureInput, signal: AbortSignal, windowKeys?: readonly string[]): Promise<CheckpointMutation | null> {
    if (!this.advancing) {
      const value = await this.#run(FULL_PREPARATION[this.mode], input, signal);
      const checkpoint = value === null || typeof value === 'string' ? value : (value as InitialCheckpoint).checkpoint;
      return checkpoint === null ? null : validateScanCheckpointMutation({ kind: 'save', checkpoint });
    }
    if (!sourcesAdmitted(input)) throw new Error(CAPTURE_REFUSED);
    const scopeKey = scopeKeyOf(input);
    const observations = input.observations.map((o) => JSON.stringify(plainObservation(o)));
    const channels = input.observations.map((o) => o.channelId);
    if (new Set(channels).size !== channels.length || new Set(input.publishedKeys).size !== input.publishedKeys.length) {
      throw new Error(CAPTURE_REFUSED);
    }
    let baseline = this.#baseline;
    if (baseline && baseline.jobId !== input.jobId) {
      if (this.#pending) throw new Error(CAPTURE_REFUSED);
      baseline = this.#baseline = undefined;
    }
    if (baseline && (baseline.review !== input.reviewIdentity || baseline.scopeKey !== scopeKey)) throw new Error(CAPTURE_REFUSED);
    if (this.#pending) {
      const pending = this.#pending;
      const same = pending.review === input.reviewIdentity && pending.scopeKey === scopeKey &&
        pending.observations.join('\n') === observations.join('\n') && pending.published.join('\n') === input.publishedKeys.join('\n');
      if (!same) throw new Error(CAPTURE_REFUSED);
      return pending.mutation;
    }
    const verdicts = new Map(input.observations.map((o) => [o.channelId, o.verdict]));
    const observed = new Map(input.observations.map((o, at) => [o.channelId, observations[at]!]));
    let mutation: CheckpointMutation;
    let next: Baseline;
    if (baseline) {
      const fresh: Observation[] = [];
      input.observations.forEach((observation, at) => {
        const before = baseline.observations.get(observation.channelId);
        if (before !== undefined) {
          if (before !== observations[at]) throw new Error(CAPTURE_REFUSED);
          return;
        }
        const candidate = baseline.candidates.get(observation.channelId);
        if (!candidate || candidate.sourceId !== observation.sourceId || candidate.fingerprint !== observation.fingerprint ||
          observation.platform !== baseline.platform || observation.observedAt < baseline.createdAtMs ||
          observation.observedAt >= baseline.createdAtMs + SCAN_CHECKPOINT_MAX_AGE_MS) {
          throw new Error(CAPTURE_REFUSED);
        }
        fresh.push(plainObservation(observation));
      });
      if (input.observations.length - fresh.length !== baseline.observations.size) throw new Error(CAPTURE_REFUSED);
      const added = input.publishedKeys.filter((key) => !baseline.published.has(key));
      if (input.publishedKeys.length - added.length !== baseline.published.size) throw new Error(CAPTURE_REFUSED);
      const newlyPublished = new Set(added);
      if (windowKeys && (added.length !== windowKeys.length || !windowKeys.every((key) => newlyPublished.has(key)))) {
        throw new Error(CAPTURE_REFUSED);
      }
      if (added.some((key) => { const verdict = verdicts.get(key); return verdict === undefined || !responded(verdict); })) {
        throw new Error(CAPTURE_REFUSED);
      }
      try {
        mutation = validateScanCheckpointMutation({
          kind: 'advance', jobId: input.jobId, reviewDigest: baseline.reviewDigest, observations: fresh, publishedKeys: added,
        });
      } catch {
        throw new Error(CAPTURE_REFUSED);
      }
      next = { ...baseline, observations: observed, published: new Set(input.publishedKeys) };
    } else {
      const operation = this.mode === 'version3' ? 'prepare-progress-initial-packed' : 'prepare-progress-initial';
      const initial = (await this.#run(operation, input, signal)) as InitialCheckpoint | null;
      if (initial === null) return null;
      // Advances name the digest of the stored form: the packed one in version3.
      mutation = validateScanCheckpointMutation({ kind: 'save', checkpoint: initial.checkpoint });
      next = {
        jobId: input.jobId, review: input.reviewIdentity, scopeKey, reviewDigest: initial.reviewDigest, observations: observed,
        candidates: new Map(input.review.candidates.map((c) => [c.key, { sourceId: c.sourceId, fingerprint: c.sourceFingerprint }])),
        published: new Set(input.publishedKeys), revision: '0', createdAtMs: input.createdAtMs, platform: input.platform,
      };
    }
    this.#pending = { mutation, next, review: input.reviewIdentity, scopeKey, observations, published: [...input.publishedKeys] };
    return mutation;
  }

  /** After the durable publication of `mutation`: its revision becomes the baseline's. */
  acknowledgeMutation(mutation: CheckpointMutation, revision: string): void {
    const pending = this.#pending;
    if (!this.advancing || !pending || pending.mutation !== mutation || !isRevisionText(revision)) throw new Error(CAPTURE_REFUSED);
    if (this.#baseline && BigInt(revision) < BigInt(this.#baseline.revision)) throw new Error(CAPTURE_REFUSED);
    this.#baseline = { ...pending.next, revision };
    this.#pending = undefined;
  }

  /** Drops a preparation whose publication was refused; the stored revision must not have moved. */
  releaseUncommittedPreparation(expectedRevision: string, storedRevision: string): void {
    if (this.#busy || !this.#pending || expectedRevision !== storedRevision ||
      (this.#baseline && this.#baseline.revision !== expectedRevision)) {
      throw new Error(CAPTURE_REFUSED);
    }
    this.#pending = undefined;
  }

  reset(): void {
    this.#baseline = undefined;
    this.#pending = undefined;
  }

  dispose(): void {
    this.#disposed = true;
    this.#inFlight?.abort();
    this.reset();
  }
}
