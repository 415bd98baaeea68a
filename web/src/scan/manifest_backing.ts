// How an automatic scan uses candidate manifests. A new job's first packed save becomes a
// pending seed; storing that save then stages the review's addresses in the core and seals
// them with the checkpoint in one transaction, and the job is manifest-backed from then on.
// Recovering a packed checkpoint first looks for its sealed manifest: found, the plain
// document comes back from it and no source is read again.
import type { WriteReceipt } from '../records/records_client';
import type { CheckpointMutation } from '../records/records_client';
import type { StoredCheckpoint } from './checkpoint_capture';
import type { CheckpointMode } from './checkpoint_capture';
import type { PlainCheckpoint } from '../records/checkpoint_rules';
import type { CandidateManifestClient, ManifestRevisions, StagedReview } from './candidate_manifest_client';

export const SEED_CHANGED = 'Saved scan candidates changed before storage.';
export const STORAGE_UNAVAILABLE = 'Scan candidate storage is unavailable.';
export const SAVE_UNCONFIRMED = 'Scan progress save was not confirmed.';

interface Seed {
  checkpoint: string;
  jobId: string;
  review: StagedReview;
}

export interface ManifestBackingDeps {
  /** Whether the core keeps candidate manifests (asked once per page life by the caller). */
  enabled: () => Promise<boolean>;
  client: CandidateManifestClient;
}

export function createManifestBacking(deps: ManifestBackingDeps) {
  let seed: Seed | undefined;
  let backedJobId: string | undefined;
  let resumedJobId: string | undefined;

  return {
    /** After a mutation was prepared: a first packed save of a new job becomes the pending seed. */
    async note(mutation: CheckpointMutation, mode: CheckpointMode, jobId: string, review: StagedReview): Promise<void> {
      if (mutation.kind !== 'save' || mode !== 'version3' || jobId === resumedJobId || jobId === backedJobId) return;
      if (!(await deps.enabled())) return;
      seed = { checkpoint: mutation['checkpoint'] as string, jobId, review };
    },

    /**
     * Stores a save through a sealed manifest when a seed is pending; null when the save is not
     * the manifest's to store and goes the usual way.
     */
    async save(mutation: CheckpointMutation, revisions: ManifestRevisions, signal?: AbortSignal): Promise<WriteReceipt | null> {
      const pending = seed;
      if (!pending || mutation.kind !== 'save') return null;
      if (pending.checkpoint !== mutation['checkpoint']) throw new Error(SEED_CHANGED);
      if (!(await deps.enabled())) throw new Error(STORAGE_UNAVAILABLE);
      const receipt = await deps.client.stageAndSeal({ checkpoint: pending.checkpoint, review: pending.review, ...revisions }, signal);
      if (receipt.checkpointRevision === undefined) throw new Error(SAVE_UNCONFIRMED);
      backedJobId = pending.jobId;
      seed = undefined;
      return receipt;
    },

    /**
     * The plain document of a saved packed checkpoint from its sealed manifest; null when the
     * feature is off, the document is not packed or no manifest was sealed for it. Any failure
     * on the way is the caller's `refusal`, unless the recovery was aborted.
     */
    async recover(
      document: { schemaVersion: number; jobId: string; reviewDigest?: unknown },
      stored: StoredCheckpoint,
      progress: { stage: (stage: 'candidate-storage' | 'candidate-restore') => void; refusal: () => Error },
      signal: AbortSignal,
    ): Promise<PlainCheckpoint | null> {
      if (document.schemaVersion !== 3 || stored.checkpoint === null) return null;
      progress.stage('candidate-storage');
      try {
        if (!(await deps.enabled())) return null;
        const revisions = { expectedCatalogRevision: stored.catalogRevision, expectedCheckpointRevision: stored.checkpointRevision };
        const found = await deps.client.lookup(document.jobId, document.reviewDigest as string, revisions, signal);
        if (found === null) return null;
        progress.stage('candidate-restore');
        return await deps.client.restore({
          checkpoint: stored.checkpoint, header: found,
          readPage: (startIndex, pageSignal) => deps.client.readPage(found, startIndex, revisions, pageSignal),
        }, signal);
      } catch (error) {
        if (signal.aborted) throw error;
        throw progress.refusal();
      }
    },

    /** A job continued from its saved checkpoint; restored from a manifest, it is manifest-backed. */
    resumed(jobId: string, fromManifest: boolean): void {
      resumedJobId = jobId;
      if (fromManifest) backedJobId = jobId;
    },

    /** A discarded checkpoint takes its job's mark and any pending seed along. */
    discarded(jobId: string | null): void {
      if (jobId !== null && backedJobId === jobId) backedJobId = undefined;
      seed = undefined;
    },

    dispose(): void {
      seed = undefined;
    },

    /** What the scan holds, for tests and diagnostics. */
    state: () => Object.freeze({ seedJobId: seed?.jobId ?? null, manifestBackedJobId: backedJobId ?? null }),
  };
}

export type ManifestBacking = ReturnType<typeof createManifestBacking>;
