// Keeping a running scan's saved checkpoint in step with what it published: the core's
// checkpoint commands, the format negotiation, and the progress capture that turns the growing
// scan state into one first "save" and then small "advance" mutations. A mutation stays pending
// until the publication that carried it was durably acknowledged, so the capture never runs
// ahead of the stored revision.
import { boundedText, exactRecord, isRevisionText, requestNative, type NativeBridge } from '../native/bridge';
import { checkReceipt, durableWriteFailure, type CheckpointMutation, type WriteReceipt } from '../records/records_client';
import {
  buildReferenceCheckpoint,
  isOpaqueText,
  MAX_SCAN_CHECKPOINT_BYTES,
  packCheckpoint,
  validateScanCheckpointMutation,
  type CheckpointInput,
  type ReferenceCheckpoint,
} from './checkpoint_document';
import { responded } from './health_record';
import type { Observation } from './stream_check';

export interface CheckpointCapabilities {
  advance: boolean;
  packedReference: boolean;
}

const OFF: CheckpointCapabilities = Object.freeze({ advance: false, packedReference: false });

/** Reads the core's checkpoint capabilities; anything unexpected switches both off. */
export async function probeCheckpointCapabilities(bridge: NativeBridge): Promise<CheckpointCapabilities> {
  try {
    const reply = await bridge.invoke('scan_checkpoint_capabilities', {});
    const packed = exactRecord(reply, ['schemaVersion', 'advance', 'packedReference']);
    if (!packed && !exactRecord(reply, ['schemaVersion', 'advance'])) return OFF;
    const record = reply as Record<string, unknown>;
    if (record['schemaVersion'] !== 1 || record['advance'] !== 1) return OFF;
    if (packed && record['packedReference'] !== 3) return OFF;
    return { advance: true, packedReference: packed };
  } catch {
    return OFF;
  }
}

export type CheckpointFormat = 'version3' | 'version2' | 'legacy';

/** The format of a new job's checkpoints under the core's capabilities. */
export function checkpointFormat(capabilities: CheckpointCapabilities): CheckpointFormat {
  if (capabilities.advance && capabilities.packedReference) return 'version3';
  return capabilities.advance ? 'version2' : 'legacy';
}

export interface StoredCheckpoint {
  checkpoint: string | null;
  checkpointStatus: 'valid' | 'invalid' | 'absent';
  jobId: string | null;
  checkpointRevision: string;
  catalogRevision: string;
}

const READ_FAILED = 'Saved scan checkpoint could not be read.';

export function checkStoredCheckpoint(value: unknown): StoredCheckpoint {
  if (!exactRecord(value, ['checkpoint', 'checkpointStatus', 'jobId', 'checkpointRevision', 'catalogRevision'])) {
    throw new Error(READ_FAILED);
  }
  const { checkpoint, checkpointStatus: status, jobId, checkpointRevision, catalogRevision } = value;
  const checkpointOk = checkpoint === null || boundedText(checkpoint, MAX_SCAN_CHECKPOINT_BYTES);
  const jobOk = jobId === null || (boundedText(jobId, 256) && !/https?:\/\//i.test(jobId));
  const shapeOk = status === 'valid' ? checkpoint !== null && jobId !== null
    : (status === 'invalid' || status === 'absent') && checkpoint === null && (status === 'invalid' || jobId === null);
  if (!checkpointOk || !jobOk || !shapeOk || !isRevisionText(checkpointRevision) || !isRevisionText(catalogRevision)) {
    throw new Error(READ_FAILED);
  }
  return { ...(value as unknown as StoredCheckpoint) };
}

/** The core's checkpoint commands; writes are durable and answer the commit receipt. */
export function checkpointClient(bridge: NativeBridge) {
  const durable = (command: string, args: Record<string, unknown>, signal?: AbortSignal): Promise<WriteReceipt> =>
    requestNative(bridge, command, args, {
      ...(signal ? { signal } : {}),
      durable: true,
      ignoreCancellationFailure: true,
      validate: (value) => checkReceipt(value, true),
      failure: durableWriteFailure,
    });
  return {
    async read(): Promise<StoredCheckpoint> {
      let value: unknown;
      try {
        value = await bridge.invoke('read_scan_checkpoint', {});
      } catch {
        throw new Error(READ_FAILED);
      }
      return checkStoredCheckpoint(value);
    },
    write(checkpoint: string, expectedCatalogRevision: string, expectedCheckpointRevision: string, signal?: AbortSignal) {
      if (new TextEncoder().encode(checkpoint).length > MAX_SCAN_CHECKPOINT_BYTES) {
        return Promise.reject(new Error('Scan checkpoint exceeds its storage bounds.'));
      }
      return durable('write_scan_checkpoint', { checkpoint, expectedCatalogRevision, expectedCheckpointRevision }, signal);
    },
    discard(jobId: string, expectedCatalogRevision: string, expectedCheckpointRevision: string, signal?: AbortSignal) {
      if (!isOpaqueText(jobId)) return Promise.reject(new Error('Scan checkpoint identity is invalid.'));
      return durable('discard_scan_checkpoint', { jobId, expectedCatalogRevision, expectedCheckpointRevision }, signal);
    },
    advance(mutation: CheckpointMutation, expectedCatalogRevision: string, expectedCheckpointRevision: string, signal?: AbortSignal) {
      if (mutation.kind === 'save') {
        return this.write(mutation['checkpoint'] as string, expectedCatalogRevision, expectedCheckpointRevision, signal);
      }
      return durable('advance_scan_checkpoint', { mutation, expectedCatalogRevision, expectedCheckpointRevision }, signal);
    },
  };
}

export type CheckpointClient = ReturnType<typeof checkpointClient>;

export const CAPTURE_REFUSED = 'Scan checkpoint progress changed or awaits its durable acknowledgment.';

/** The last acknowledged state of a job's checkpoint. */
interface Baseline {
  jobId: string;
  review: object;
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
  observations: string[];
  published: string[];
}

/** What the capture is given each time: the checkpoint input plus the review object it belongs to. */
export interface CaptureInput extends CheckpointInput {
  reviewIdentity: object;
}

/**
 * One job's progress capture. The first mutation saves the whole document (packed in
 * version3); later ones only add observations and published keys. Preparing twice without an
 * acknowledgement answers the same mutation; anything else meanwhile is refused.
 */
export class ProgressCapture {
  #format: CheckpointFormat;
  #baseline: Baseline | undefined;
  #pending: Pending | undefined;
  #busy = false;
  #disposed = false;

  constructor(format: CheckpointFormat) {
    if (format === 'legacy') throw new Error('Native checkpoint progress updates are unavailable.');
    this.#format = format;
  }

  get format(): CheckpointFormat {
    return this.#format;
  }

  hasPendingPreparation(): boolean {
    return this.#pending !== undefined;
  }

  /** Continues a stored document: its progress becomes the acknowledged baseline. */
  adopt(document: ReferenceCheckpoint, reviewIdentity: object, revision: string): void {
    if (this.#pending || !isRevisionText(revision)) throw new Error(CAPTURE_REFUSED);
    this.#baseline = {
      jobId: document.jobId, review: reviewIdentity, reviewDigest: document.reviewDigest,
      observations: new Map(document.observations.map((o) => [o.channelId, JSON.stringify(o)])),
      candidates: new Map(document.review.candidates.map((c) => [c.key, { sourceId: c.sourceId, fingerprint: c.sourceFingerprint }])),
      published: new Set(document.publishedKeys), revision, createdAtMs: document.createdAtMs, platform: document.platform,
    };
  }

  async prepareMutation(input: CaptureInput): Promise<CheckpointMutation | null> {
    if (this.#disposed || this.#busy) throw new Error(CAPTURE_REFUSED);
    this.#busy = true;
    try {
      return await this.#prepare(input);
    } finally {
      this.#busy = false;
    }
  }

  async #prepare(input: CaptureInput): Promise<CheckpointMutation | null> {
    const observations = input.observations.map((o) => JSON.stringify(o));
    const channels = input.observations.map((o) => o.channelId);
    if (new Set(channels).size !== channels.length || new Set(input.publishedKeys).size !== input.publishedKeys.length) {
      throw new Error(CAPTURE_REFUSED);
    }
    let baseline = this.#baseline;
    if (baseline && baseline.jobId !== input.jobId) {
      if (this.#pending) throw new Error(CAPTURE_REFUSED);
      baseline = this.#baseline = undefined;
    }
    if (baseline && baseline.review !== input.reviewIdentity) throw new Error(CAPTURE_REFUSED);
    if (this.#pending) {
      const same = this.#pending.observations.join('\n') === observations.join('\n') &&
        this.#pending.published.join('\n') === input.publishedKeys.join('\n');
      if (!same) throw new Error(CAPTURE_REFUSED);
      return this.#pending.mutation;
    }
    const verdicts = new Map(input.observations.map((o) => [o.channelId, o.verdict]));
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
          observation.observedAt >= baseline.createdAtMs + 604_800_000) {
          throw new Error(CAPTURE_REFUSED);
        }
        fresh.push(observation);
      });
      if (input.observations.length - fresh.length !== baseline.observations.size) throw new Error(CAPTURE_REFUSED);
      const added = input.publishedKeys.filter((key) => !baseline.published.has(key));
      if (input.publishedKeys.length - added.length !== baseline.published.size) throw new Error(CAPTURE_REFUSED);
      if (added.some((key) => { const verdict = verdicts.get(key); return verdict === undefined || !responded(verdict); })) {
        throw new Error(CAPTURE_REFUSED);
      }
      mutation = validateScanCheckpointMutation({
        kind: 'advance', jobId: input.jobId, reviewDigest: baseline.reviewDigest, observations: fresh, publishedKeys: added,
      });
      next = { ...baseline, observations: new Map(input.observations.map((o, at) => [o.channelId, observations[at]!])),
        published: new Set(input.publishedKeys) };
    } else {
      let reference: ReferenceCheckpoint;
      try {
        reference = await buildReferenceCheckpoint(input);
      } catch {
        return null;
      }
      // Advances name the digest of the stored form: the packed one in version3.
      const packed = this.#format === 'version3' ? await packCheckpoint(reference) : undefined;
      mutation = validateScanCheckpointMutation({ kind: 'save', checkpoint: JSON.stringify(packed ?? reference) });
      next = {
        jobId: input.jobId, review: input.reviewIdentity, reviewDigest: (packed?.['reviewDigest'] as string | undefined) ?? reference.reviewDigest,
        observations: new Map(input.observations.map((o, at) => [o.channelId, observations[at]!])),
        candidates: new Map(input.review.candidates.map((c) => [c.key, { sourceId: c.sourceId, fingerprint: c.sourceFingerprint }])),
        published: new Set(input.publishedKeys), revision: '0', createdAtMs: input.createdAtMs, platform: input.platform,
      };
    }
    this.#pending = { mutation, next, observations, published: [...input.publishedKeys] };
    return mutation;
  }

  /** After the durable publication of `mutation`: its revision becomes the baseline's. */
  acknowledgeMutation(mutation: CheckpointMutation, revision: string): void {
    const pending = this.#pending;
    if (!pending || pending.mutation !== mutation || !isRevisionText(revision)) throw new Error(CAPTURE_REFUSED);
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
    this.reset();
  }
}
