import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import { captureWorkers } from './capture_worker_double';
import { CAPTURE_REFUSED, ProgressCapture, type CaptureInput, type StoredCheckpoint } from './checkpoint_capture';
import { prepareReconciled, PROGRESS_CHANGED, type HeldCheckpoint } from './checkpoint_reconcile';
import { observe } from './stream_check';

const source: CatalogSource = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
const CREATED = 1_700_000_000_000;
const candidates = [0, 1, 2].map((i) => ({
  key: `7:0:${i}`, sourceId: 's', sourceFingerprint: 'fp-s', sessionRevision: '7',
  channel: { sourceId: 's', name: `Channel ${i}`, category: 'News', urls: [`https://media.example/${i}.m3u8`] },
}));
const review = {
  sessionRevision: '7',
  sources: [{ sourceId: 's', fingerprint: 'fp-s', status: 'completed' as const, inspected: 3, matched: 3, warnings: 0 }],
  candidates,
  counts: { inspected: 3, matched: 3, failedSources: 0, canceledSources: 0 },
};
const checks = candidates.map((c, i) => observe(c, 'linux', CREATED + i, { kind: 'http', status: 200, contentRecognized: true }));

function input(observed: number): CaptureInput {
  return {
    jobId: 'job-1', createdAtMs: CREATED, catalogRevision: '4', budgetMs: 20_000, platform: 'linux', observerProfile: 'profile',
    providers: null, sources: [source], canonicalSources: [source], review, reviewIdentity: review,
    observations: checks.slice(0, observed), publishedKeys: checks.slice(0, observed).map((o) => o.channelId),
  };
}

const held: HeldCheckpoint = { catalogRevision: '4', expectedRevision: '9', jobId: 'job-1' };
const stored = (change: Partial<StoredCheckpoint> = {}): StoredCheckpoint => ({
  checkpoint: '{}', checkpointStatus: 'valid', jobId: 'job-1', checkpointRevision: '9', catalogRevision: '4', ...change,
});

/** A capture holding the preparation of a publication that failed before the store took it. */
async function pendingCapture() {
  const capture = new ProgressCapture('version3', { worker: captureWorkers().factory });
  const abandoned = await capture.prepareMutation(input(1));
  let prepared = 0;
  const prepare = () => {
    prepared += 1;
    return capture.prepareMutation(input(2));
  };
  return { capture, abandoned, prepare, prepared: () => prepared };
}

function reconciliation(answer: StoredCheckpoint) {
  const seen = { reads: 0, begun: 0 };
  return {
    seen,
    reconcile: {
      read: async () => {
        seen.reads += 1;
        return answer;
      },
      held: () => held,
      begin: () => void (seen.begun += 1),
    },
  };
}

describe('reconciling a refused checkpoint preparation', () => {
  it.each([
    ['a valid checkpoint of this job', stored()],
    ['no checkpoint at all', stored({ checkpoint: null, checkpointStatus: 'absent', jobId: null })],
  ])('releases the pending preparation when the store still holds %s, and prepares once more', async (_, answer) => {
    const { capture, abandoned, prepare, prepared } = await pendingCapture();
    const { seen, reconcile } = reconciliation(answer);
    const mutation = await prepareReconciled(capture, prepare, reconcile);
    expect(prepared()).toBe(2);
    expect(seen).toEqual({ reads: 1, begun: 1 });
    expect(mutation).not.toBe(abandoned);
    expect(mutation?.kind).toBe('save');
    // The new preparation is the pending one now.
    expect(await capture.prepareMutation(input(2))).toBe(mutation);
  });

  it.each([
    ['another catalog revision', stored({ catalogRevision: '5' })],
    ['another checkpoint revision', stored({ checkpointRevision: '10' })],
    ['an invalid checkpoint', stored({ checkpoint: null, checkpointStatus: 'invalid' })],
    ['a valid checkpoint of another job', stored({ jobId: 'job-2' })],
  ])('refuses with %s and keeps the abandoned preparation', async (_, answer) => {
    const { capture, abandoned, prepare, prepared } = await pendingCapture();
    const { seen, reconcile } = reconciliation(answer);
    await expect(prepareReconciled(capture, prepare, reconcile)).rejects.toThrow(PROGRESS_CHANGED);
    expect(prepared()).toBe(1);
    expect(seen.reads).toBe(1);
    expect(await capture.prepareMutation(input(1))).toBe(abandoned);
  });

  it('lets the refusal stand without a core to ask, or once aborted', async () => {
    for (const reconcile of [undefined, { ...reconciliation(stored()).reconcile, signal: AbortSignal.abort() }]) {
      const { capture, prepare } = await pendingCapture();
      await expect(prepareReconciled(capture, prepare, reconcile)).rejects.toThrow(CAPTURE_REFUSED);
      expect(capture.hasPendingPreparation()).toBe(true);
    }
  });

  it('passes a failure through without reading when nothing is pending', async () => {
    const capture = new ProgressCapture('version3', { worker: captureWorkers().factory });
    const { seen, reconcile } = reconciliation(stored());
    const failure = new Error('Scan checkpoint capture could not start.');
    await expect(prepareReconciled(capture, () => Promise.reject(failure), reconcile)).rejects.toBe(failure);
    expect(seen).toEqual({ reads: 0, begun: 0 });
  });
});
