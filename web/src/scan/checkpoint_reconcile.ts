// A checkpoint mutation prepared for a publication that the store never took is dropped only
// when the stored checkpoint is still where the scan left it. Any other state means something
// else moved the saved scan meanwhile, and only a reopened app can tell what is true.
import type { StoredCheckpoint } from './checkpoint_capture';

export const PROGRESS_CHANGED = 'Scan progress changed. Reopen the app before continuing.';

/** What a progress capture offers for releasing its pending preparation. */
export interface Releasable {
  hasPendingPreparation(): boolean;
  releaseUncommittedPreparation(expectedRevision: string, storedRevision: string): void;
}

/** Where the scan believes its saved checkpoint stands. */
export interface HeldCheckpoint {
  /** The stored catalog revision the scan holds. */
  catalogRevision: string;
  /** The checkpoint revision the pending mutation was prepared against. */
  expectedRevision: string;
  /** When given, a valid stored checkpoint must belong to this job. */
  jobId?: string;
}

/**
 * Releases the capture's pending preparation after reading the stored checkpoint; nothing to do
 * when none is pending. The read must not race a write: callers run it on the catalog-write chain.
 */
export async function releaseUncommitted(
  capture: Releasable,
  read: () => Promise<StoredCheckpoint>,
  held: HeldCheckpoint,
): Promise<void> {
  if (!capture.hasPendingPreparation()) return;
  const stored = await read();
  const unmoved = stored.catalogRevision === held.catalogRevision && stored.checkpointRevision === held.expectedRevision &&
    stored.checkpointStatus !== 'invalid' &&
    (held.jobId === undefined || stored.checkpointStatus !== 'valid' || stored.jobId === held.jobId);
  if (!unmoved) throw new Error(PROGRESS_CHANGED);
  capture.releaseUncommittedPreparation(held.expectedRevision, stored.checkpointRevision);
}

export interface Reconciliation {
  read: () => Promise<StoredCheckpoint>;
  held: () => HeldCheckpoint;
  /** Told once the reconciliation begins. */
  begin?: () => void;
  signal?: AbortSignal;
}

/**
 * Prepares a mutation. When the capture refuses because an earlier preparation is still pending
 * (its publication failed before the store took it), the stored checkpoint is checked against it,
 * the preparation released and the mutation prepared once more. Without `reconcile` (no core to
 * ask) a refusal stands.
 */
export async function prepareReconciled<T>(
  capture: Releasable,
  prepare: () => Promise<T>,
  reconcile: Reconciliation | undefined,
): Promise<T> {
  try {
    return await prepare();
  } catch (error) {
    if (!reconcile || reconcile.signal?.aborted || !capture.hasPendingPreparation()) throw error;
  }
  reconcile.begin?.();
  await releaseUncommitted(capture, reconcile.read, reconcile.held());
  return prepare();
}
