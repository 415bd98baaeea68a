import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import {
  CAPTURE_REFUSED,
  checkpointFormat,
  checkStoredCheckpoint,
  probeCheckpointCapabilities,
  ProgressCapture,
  type CaptureInput,
} from './checkpoint_capture';
import { captureWorkers } from './capture_worker_double';
import { expandPackedCheckpoint } from './checkpoint_document';
import { observe, type Observation } from './stream_check';

const source: CatalogSource = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
const CREATED = 1_700_000_000_000;
const candidates = [0, 1, 2, 3].map((i) => ({
  key: `7:0:${i}`, sourceId: 's', sourceFingerprint: 'fp-s', sessionRevision: '7',
  channel: { sourceId: 's', name: `Channel ${i}`, category: 'News', urls: [`https://media.example/${i}.m3u8`] },
}));
const review = {
  sessionRevision: '7',
  sources: [{ sourceId: 's', fingerprint: 'fp-s', status: 'completed' as const, inspected: 4, matched: 4, warnings: 0 }],
  candidates,
  counts: { inspected: 4, matched: 4, failedSources: 0, canceledSources: 0 },
};
const checks: Observation[] = candidates.map((c, i) =>
  observe(c, 'linux', CREATED + i, i === 2 ? { kind: 'timeout' } : { kind: 'http', status: 200, contentRecognized: true }));

const worker = captureWorkers().factory;

function input(observed: number, published: number[], identity: object = review): CaptureInput {
  return {
    jobId: 'job-1', createdAtMs: CREATED, catalogRevision: '4', budgetMs: 20_000, platform: 'linux', observerProfile: 'profile',
    providers: null, sources: [source], canonicalSources: [source], review, reviewIdentity: identity,
    observations: checks.slice(0, observed), publishedKeys: published.map((i) => `7:0:${i}`),
  };
}

describe('progress capture', () => {
  it('saves a packed document first, then advances by what is new', async () => {
    const capture = new ProgressCapture('version3', { worker });
    const save = (await capture.prepareMutation(input(1, [0])))!;
    expect(save.kind).toBe('save');
    const document = await expandPackedCheckpoint(JSON.parse(save['checkpoint'] as string));
    expect(document.publishedKeys).toEqual(['7:0:0']);
    capture.acknowledgeMutation(save, '1');

    const advance = (await capture.prepareMutation(input(3, [0, 1])))!;
    expect(advance).toEqual({
      kind: 'advance', jobId: 'job-1', reviewDigest: document.reviewDigest, observations: checks.slice(1, 3), publishedKeys: ['7:0:1'],
    });
  });

  it('answers the same mutation until it is acknowledged and refuses any other progress meanwhile', async () => {
    const capture = new ProgressCapture('version3', { worker });
    const first = await capture.prepareMutation(input(1, [0]));
    expect(await capture.prepareMutation(input(1, [0]))).toBe(first);
    await expect(capture.prepareMutation(input(2, [0]))).rejects.toThrow(CAPTURE_REFUSED);
    capture.releaseUncommittedPreparation('0', '0');
    expect(capture.hasPendingPreparation()).toBe(false);
  });

  // After a save acknowledged at revision 5, each row is refused.
  const refusals: Array<[string, (capture: ProgressCapture) => Promise<unknown>]> = [
    ['an acknowledgement below the baseline', async (capture) => {
      const next = (await capture.prepareMutation(input(2, [0])))!;
      capture.acknowledgeMutation(next, '4');
    }],
    ['an acknowledgement of another mutation', async (capture) => {
      await capture.prepareMutation(input(2, [0]));
      capture.acknowledgeMutation({ kind: 'advance' }, '6');
    }],
    ['a published key that disappeared', (capture) => capture.prepareMutation(input(2, []))],
    ['a published key without a responding check', (capture) => capture.prepareMutation(input(3, [0, 2]))],
    ['a changed observation', (capture) => capture.prepareMutation({ ...input(1, [0]), observations: [{ ...checks[0]!, observedAt: CREATED + 9 }] })],
    ['another review', (capture) => capture.prepareMutation(input(2, [0], { ...review }))],
  ];
  it.each(refusals)('refuses %s', async (_name, step) => {
    const capture = new ProgressCapture('version3', { worker });
    capture.acknowledgeMutation((await capture.prepareMutation(input(1, [0])))!, '5');
    await expect(step(capture)).rejects.toThrow(CAPTURE_REFUSED);
  });

  it('answers null for a first document whose source cannot be read again', async () => {
    const capture = new ProgressCapture('version2', { worker });
    const fileSource = { ...source, kind: 'file' as const, location: 'import:s' };
    const file = { ...input(0, []), sources: [fileSource], canonicalSources: [fileSource] };
    expect(await capture.prepareMutation(file)).toBeNull();
  });
});

describe('checkpoint capabilities', () => {
  it.each([
    [{ schemaVersion: 1, advance: 1, packedReference: 3 }, 'version3'],
    [{ schemaVersion: 1, advance: 1 }, 'version2'],
    [{ schemaVersion: 1, advance: 1, packedReference: 2 }, 'legacy'],
    [{ schemaVersion: 2, advance: 1 }, 'legacy'],
    [{ schemaVersion: 1, advance: 1, extra: true }, 'legacy'],
    [new Error('Command scan_checkpoint_capabilities not found'), 'legacy'],
  ])('%j chooses the %s format', async (reply, format) => {
    const bridge = { invoke: async () => (reply instanceof Error ? Promise.reject(reply) : reply) };
    expect(checkpointFormat(await probeCheckpointCapabilities(bridge))).toBe(format);
  });
});

describe('stored checkpoint replies', () => {
  const base = { checkpoint: null, checkpointStatus: 'absent', jobId: null, checkpointRevision: '0', catalogRevision: '1' };
  it.each([
    [base, true],
    [{ ...base, checkpoint: '{}', checkpointStatus: 'valid', jobId: 'job' }, true],
    [{ ...base, checkpointStatus: 'invalid', jobId: 'job' }, true],
    [{ ...base, checkpointStatus: 'valid', jobId: 'job' }, false],
    [{ ...base, checkpoint: '{}' }, false],
    [{ ...base, jobId: 'job' }, false],
    [{ ...base, checkpoint: '{}', checkpointStatus: 'valid', jobId: 'https://x' }, false],
    [{ ...base, checkpointRevision: '01' }, false],
    [{ ...base, extra: 1 }, false],
  ])('%j is accepted: %s', (reply, accepted) => {
    if (accepted) expect(checkStoredCheckpoint(reply)).toEqual(reply);
    else expect(() => checkStoredCheckpoint(reply)).toThrow('Saved scan checkpoint could not be read.');
  });
});
