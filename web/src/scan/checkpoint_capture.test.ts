import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import type { CaptureOperation } from './checkpoint_capture_worker';
import { handleCaptureRequest } from './checkpoint_capture_worker';
import { CAPTURE_REFUSAL, CAPTURE_REPLY_INVALID, runCaptureOperation, type InitialCheckpoint } from './checkpoint_capture_launcher';
import {
  ADVANCE_UNAVAILABLE,
  CAPTURE_REFUSED,
  checkpointClient,
  checkpointFormat,
  checkpointMode,
  SAVED_FORMAT_UNSUPPORTED,
  checkStoredCheckpoint,
  probeCheckpointCapabilities,
  ProgressCapture,
  type CaptureInput,
  type StoredCheckpoint,
} from './checkpoint_capture';
import { prepareReconciled, PROGRESS_CHANGED, type HeldCheckpoint } from './checkpoint_reconcile';
import { captureWorkers } from './capture_worker_double';
import { expandPackedCheckpoint, ScanReconstructionError } from '../records/checkpoint_document';
import { WorkerDouble } from '../native/worker_double';
import { observe, type Observation } from '../sources/stream_check';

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

describe('checkpoint writes outside the core', () => {
  const advance = { kind: 'advance', jobId: 'job-1', reviewDigest: 'd', observations: [], publishedKeys: ['7:0:1'] };
  const save = { kind: 'save', checkpoint: '{}' };
  // What the client says when the store refuses a durable write for an unknown reason.
  const STORAGE_UNCONFIRMED = 'Storage could not confirm the save. Check available storage and review again.';
  it.each([
    ['an advance in the browser', false, advance, [], ADVANCE_UNAVAILABLE],
    ['a whole save in the browser', false, save, ['write_scan_checkpoint'], STORAGE_UNCONFIRMED],
    ['an advance in the installed application', true, advance, ['advance_scan_checkpoint'], STORAGE_UNCONFIRMED],
  ])('%s', async (_, installed, mutation, asked, failure) => {
    const commands: string[] = [];
    const bridge = { invoke: async (command: string) => {
      commands.push(command);
      throw new Error('refused');
    } };
    const client = checkpointClient(bridge, () => installed);
    const outcome = await client.advance(mutation as never, '4', '2').then(() => 'written', (error: Error) => error.message);
    expect(outcome).toBe(failure);
    expect(commands.filter((command) => command.endsWith('_scan_checkpoint'))).toEqual(asked);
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

describe('window progress capture', () => {
  // After a save acknowledged with key 0 published, a window publishing keys 1 and 3 advances.
  it.each([
    ['exactly the newly published keys', ['7:0:3', '7:0:1'], true],
    ['a key published before', ['7:0:0', '7:0:1', '7:0:3'], false],
    ['one newly published key left out', ['7:0:1'], false],
    ['a key that is not published', ['7:0:1', '7:0:2', '7:0:3'], false],
    ['a repeated key', ['7:0:1', '7:0:1', '7:0:3'], false],
    ['257 keys', Array.from({ length: 257 }, (_, i) => `7:0:${i}`), false],
  ])('a window of %s is prepared: %s', async (_name, windowKeys, prepared) => {
    const capture = new ProgressCapture('version3', { worker });
    capture.acknowledgeMutation((await capture.prepareMutation(input(1, [0])))!, '1');
    const progress = { ...input(4, [0, 1, 3]) };
    const run = capture.prepareWindowMutation(progress, windowKeys);
    if (prepared) await expect(run).resolves.toMatchObject({ kind: 'advance', publishedKeys: ['7:0:1', '7:0:3'] });
    else await expect(run).rejects.toThrow(CAPTURE_REFUSED);
    expect(capture.hasPendingPreparation()).toBe(prepared);
  });
});

describe('checkpoint format negotiation', () => {
  const both = { advance: true, packedReference: true };
  const advanceOnly = { advance: true, packedReference: false };
  const none = { advance: false, packedReference: false };
  // Capabilities and the saved document's schema (when the job continues one) choose the mode;
  // the mode decides the first document's schema and whether later progress advances it.
  it.each([
    [both, undefined, 'version3', 3, 'advance'],
    [advanceOnly, undefined, 'version2', 2, 'advance'],
    [none, undefined, 'legacy', 1, 'save'],
    [both, 1, 'version1', 1, 'save'],
    [both, 2, 'version2', 2, 'advance'],
    [none, 2, 'version2', 2, 'save'],
    [none, 1, 'version1', 1, 'save'],
  ] as const)('%j continuing schema %s writes in %s: schema %i, then %s', async (capabilities, saved, mode, schema, then) => {
    expect(checkpointMode(capabilities, saved)).toBe(mode);
    const capture = new ProgressCapture(mode, { advance: capabilities.advance, worker });
    const first = (await capture.prepareMutation(input(1, [0])))!;
    expect(first.kind).toBe('save');
    expect(JSON.parse(first['checkpoint'] as string).schemaVersion).toBe(schema);
    if (capture.advancing) capture.acknowledgeMutation(first, '1');
    else expect(() => capture.acknowledgeMutation(first, '1')).toThrow(CAPTURE_REFUSED);
    const second = (await capture.prepareMutation(input(3, [0, 1])))!;
    expect(second.kind).toBe(then);
    // A whole save carries all progress so far; an advance only what is new.
    const observations = then === 'save' ? JSON.parse(second['checkpoint'] as string).observations : second['observations'];
    expect(observations).toHaveLength(then === 'save' ? 3 : 2);
  });

  it.each([advanceOnly, none])('refuses to continue a packed document with %j', (capabilities) => {
    expect(() => checkpointMode(capabilities, 3)).toThrow(SAVED_FORMAT_UNSUPPORTED);
  });

  it('falls back to a reference document in legacy mode when no plain one can be made', async () => {
    const account = { ...candidates[0]!, channel: { ...candidates[0]!.channel, urls: ['https://media.example/live/user/pass/1.ts'] } };
    const withAccount = { ...input(0, []), review: { ...review, candidates: [account, ...candidates.slice(1)] } };
    const legacy = await new ProgressCapture('legacy', { worker }).prepareMutation(withAccount);
    expect(JSON.parse(legacy!['checkpoint'] as string).schemaVersion).toBe(2);
    expect(await new ProgressCapture('version1', { worker }).prepareMutation(withAccount)).toBeNull();
  });

  it('builds the first document when the scan has no preferred region', async () => {
    const capture = new ProgressCapture('version3', { worker });
    expect(await capture.prepareMutation({ ...input(1, [0]), preferredRegion: undefined })).toMatchObject({ kind: 'save' });
    // A worker receives an absent region as an undefined member, as structured cloning keeps it.
    const { reviewIdentity: _identity, ...cloned } = { ...input(1, [0]), preferredRegion: undefined };
    const reply = await handleCaptureRequest({ operation: 'prepare-progress-initial-packed', input: cloned });
    expect(reply).toMatchObject({ ok: true, value: { checkpoint: expect.any(String) } });
  });
});

// A worker that answers as a test script says, and remembers what it was sent.
class ScriptedWorker extends WorkerDouble {
  constructor(private readonly script: (worker: ScriptedWorker, message: { operation: string }) => void) {
    super();
  }
  postMessage(message: unknown) {
    queueMicrotask(() => this.script(this, message as { operation: string }));
  }
}

describe('checkpoint capture worker protocol', () => {
  const plainInput = { ...input(1, [0]), reviewIdentity: undefined };

  it('starts one worker per call and ends each after its one reply', async () => {
    const workers = captureWorkers();
    const capture = new ProgressCapture('legacy', { worker: workers.factory });
    await capture.prepareMutation(input(1, [0]));
    await capture.prepareMutation(input(2, [0]));
    expect(workers.started.map((w) => [w.terminated, w.listening])).toEqual([[1, 0], [1, 0]]);
  });

  const replies: Array<[string, (w: ScriptedWorker, m: { operation: string }) => void, string, string]> = [
    ['another operation', (w) => w.reply({ operation: 'parse', ok: true, value: null }), 'prepare', CAPTURE_REPLY_INVALID],
    ['a value that is not text', (w, m) => w.reply({ ...m, ok: true, value: 42 }), 'prepare', CAPTURE_REPLY_INVALID],
    ['an extra member', (w, m) => w.reply({ operation: m.operation, ok: true, value: null, extra: 1 }), 'prepare', CAPTURE_REPLY_INVALID],
    ['an initial result with an extra member', (w, m) => w.reply({ operation: m.operation, ok: true,
      value: { checkpoint: '{}', reviewDigest: 'a'.repeat(64), policyFingerprint: 'b'.repeat(64), more: 1 } }), 'prepare-progress-initial', CAPTURE_REPLY_INVALID],
    ['a parsed document of schema 2', (w, m) => w.reply({ operation: m.operation, ok: true,
      value: { schemaVersion: 2, sourceDefinitions: [], observations: [] } }), 'parse', CAPTURE_REPLY_INVALID],
    ['a refusal', (w, m) => w.reply({ operation: m.operation, ok: false }), 'prepare', CAPTURE_REFUSAL],
    ['a reconstruction code outside a restore', (w, m) => w.reply({ operation: m.operation, ok: false, reconstructionFailure: 'needed-source-failed' }), 'parse', CAPTURE_REPLY_INVALID],
    ['an unknown reconstruction code', (w, m) => w.reply({ operation: m.operation, ok: false, reconstructionFailure: 'lost' }), 'restore-reference', CAPTURE_REPLY_INVALID],
    ['a worker error', (w) => w.emit('error', new Event('error')), 'prepare', 'Scan checkpoint capture could not finish.'],
  ];
  it.each(replies)('turns %s into its failure and ends the worker', async (_name, script, operation, message) => {
    const started: ScriptedWorker[] = [];
    const factory = () => {
      const worker = new ScriptedWorker(script);
      started.push(worker);
      return worker;
    };
    await expect(runCaptureOperation(operation as CaptureOperation, plainInput, { factory })).rejects.toThrow(message);
    expect(started.map((w) => [w.terminated, w.listening])).toEqual([[1, 0]]);
  });

  it('reports a restore failure with its reconstruction code', async () => {
    const factory = () => new ScriptedWorker((w, m) => w.reply({ operation: m.operation, ok: false, reconstructionFailure: 'original-url-missing' }));
    const failure = await runCaptureOperation('restore-packed-reference', {}, { factory }).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ScanReconstructionError);
    expect((failure as ScanReconstructionError).code).toBe('original-url-missing');
    expect((failure as Error).message).toBe('Saved scan could not safely resume. Rescan may be required.');
  });

  it('ends a silent worker on abort, also when the capture is disposed', async () => {
    const silent: ScriptedWorker[] = [];
    const factory = () => {
      const worker = new ScriptedWorker(() => undefined);
      silent.push(worker);
      return worker;
    };
    const controller = new AbortController();
    const aborted = runCaptureOperation('prepare', plainInput, { factory, signal: controller.signal });
    controller.abort();
    await expect(aborted).rejects.toMatchObject({ name: 'AbortError', message: 'Scan checkpoint capture canceled.' });
    const capture = new ProgressCapture('version3', { worker: factory });
    const preparing = capture.prepareMutation(input(1, [0]));
    await new Promise((resolve) => setTimeout(resolve, 0));
    capture.dispose();
    await expect(preparing).rejects.toThrow('Scan checkpoint capture canceled.');
    expect(silent.map((w) => [w.terminated, w.listening])).toEqual([[1, 0], [1, 0]]);
  });

  it('says when a worker cannot be started', async () => {
    const factory = () => {
      throw new Error('no workers here');
    };
    await expect(runCaptureOperation('prepare', plainInput, { factory })).rejects.toThrow('Scan checkpoint capture could not start.');
  });

  // Which stored forms each reading operation takes: parse only the plain one, parse-stored
  // any but the packed one, parse-stored-packed all three.
  it.each([
    ['parse', [1, null, null]],
    ['parse-stored', [1, 2, null]],
    ['parse-stored-packed', [1, 2, 3]],
  ] as const)('%s reads the plain, reference and packed forms as %j', async (operation, versions) => {
    const plainInput = { ...input(2, [0]), reviewIdentity: undefined };
    const texts: string[] = [];
    for (const prepare of ['prepare', 'prepare-progress-initial', 'prepare-progress-initial-packed'] as const) {
      const value = await runCaptureOperation(prepare, plainInput, { factory: worker });
      texts.push(typeof value === 'string' ? value : (value as InitialCheckpoint).checkpoint);
    }
    const read = await Promise.all(texts.map((text) => runCaptureOperation(operation, text, { factory: worker })
      .then((document) => (document as { schemaVersion: number }).schemaVersion, (error: Error) => (error.message === CAPTURE_REFUSAL ? null : error))));
    expect(read).toEqual(versions);
  });

  it('answers the page with a failure reply for an unknown operation', async () => {
    expect(await handleCaptureRequest({ operation: 'compile', input: {} })).toEqual({ operation: 'prepare', ok: false });
  });
});

const held: HeldCheckpoint = { catalogRevision: '4', expectedRevision: '9', jobId: 'job-1' };
const stored = (change: Partial<StoredCheckpoint> = {}): StoredCheckpoint => ({
  checkpoint: '{}', checkpointStatus: 'valid', jobId: 'job-1', checkpointRevision: '9', catalogRevision: '4', ...change,
});

/** A capture holding the preparation of a publication that failed before the store took it. */
async function pendingCapture() {
  const capture = new ProgressCapture('version3', { worker });
  const abandoned = await capture.prepareMutation(input(1, [0]));
  let prepared = 0;
  const prepare = () => {
    prepared += 1;
    return capture.prepareMutation(input(2, [0]));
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
    expect(await capture.prepareMutation(input(2, [0]))).toBe(mutation);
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
    expect(await capture.prepareMutation(input(1, [0]))).toBe(abandoned);
  });

  it('lets the refusal stand without a core to ask, or once aborted', async () => {
    for (const reconcile of [undefined, { ...reconciliation(stored()).reconcile, signal: AbortSignal.abort() }]) {
      const { capture, prepare } = await pendingCapture();
      await expect(prepareReconciled(capture, prepare, reconcile)).rejects.toThrow(CAPTURE_REFUSED);
      expect(capture.hasPendingPreparation()).toBe(true);
    }
  });

  it('passes a failure through without reading when nothing is pending', async () => {
    const capture = new ProgressCapture('version3', { worker });
    const { seen, reconcile } = reconciliation(stored());
    const failure = new Error('Scan checkpoint capture could not start.');
    await expect(prepareReconciled(capture, () => Promise.reject(failure), reconcile)).rejects.toBe(failure);
    expect(seen).toEqual({ reads: 0, begun: 0 });
  });
});
