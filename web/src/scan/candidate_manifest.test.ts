import { describe, expect, it } from 'vitest';
import { callNative, type CommandName } from '../native/bridge';
import {
  INIT_REFUSED,
  MANIFEST_CANCELED,
  MANIFEST_FAILED,
  OPERATION_REFUSED,
  ScanCandidateManifestError,
  WORKER_BUSY,
  WORKER_UNAVAILABLE,
} from './candidate_manifest';
import {
  createCandidateManifestClient,
  ManifestWorker,
  nextPage,
  readAppended,
  readLookup,
  readPageReply,
  type ManifestDescriptor,
} from './candidate_manifest_client';
import { fakeManifestCore, manifestWorkers, packedScan, ManifestWorkerDouble } from './candidate_manifest_fixture';
import { createManifestWorkerSide } from './candidate_manifest_worker';
import { hashOf, packCheckpoint } from '../records/checkpoint_document';
import { buildPlainCheckpoint } from '../records/checkpoint_rules';

const identityOf = (c: { key: string; sourceId: string; sourceFingerprint: string; sessionRevision: string }) =>
  ({ key: c.key, sourceId: c.sourceId, sourceFingerprint: c.sourceFingerprint, sessionRevision: c.sessionRevision });

type Scan = Awaited<ReturnType<typeof packedScan>>;
type Page = { entries: Array<{ candidateIndex: number; urls: string[] }>; identities: Array<Record<string, string>> };

function pageOf(scan: Scan, from: number, to: number): Page {
  const candidates = scan.candidates.slice(from, to);
  return {
    entries: candidates.map((c, at) => ({ candidateIndex: from + at, urls: [...c.channel.urls] })),
    identities: candidates.map(identityOf),
  };
}

async function started(scan: Scan, operation: 'capture-init' | 'restore-init', text = scan.text) {
  const handle = createManifestWorkerSide();
  const init = await handle({ id: 1, operation, checkpoint: text });
  return { handle, init };
}

describe('the manifest worker checks each page against the checkpoint', () => {
  const faults: Array<[string, (page: Page) => void, string]> = [
    ['an address whose hash differs', (p) => (p.entries[1]!.urls = ['https://media.example/other.m3u8']), 'candidate-digest-mismatch'],
    ['an index out of order', (p) => (p.entries[1]!.candidateIndex = 2), 'source-scope-mismatch'],
    ['a missing address', (p) => (p.entries[0]!.urls = []), 'original-url-missing'],
    ['another candidate\'s identity', (p) => (p.identities[1]!['key'] = '4:0:9'), 'source-scope-mismatch'],
    ['another source fingerprint', (p) => (p.identities[0]!['sourceFingerprint'] = 'fp-t'), 'source-scope-mismatch'],
    ['fewer identities than entries', (p) => p.identities.pop(), 'source-scope-mismatch'],
    ['an address past 16,384 bytes', (p) => (p.entries[0]!.urls = [`https://media.example/${'a'.repeat(16_400)}`]), 'reacquisition-limit'],
    ['an address with a password', (p) => (p.entries[0]!.urls = ['https://u:p@media.example/0.m3u8']), 'reacquisition-admission'],
  ];

  it.each(faults)('refuses %s with its code when staging, and stays closed', async (_name, change, code) => {
    const scan = await packedScan(3);
    const { handle } = await started(scan, 'capture-init');
    const page = pageOf(scan, 0, 3);
    change(page);
    const reply = await handle({ id: 2, operation: 'append', ...page });
    expect(reply).toMatchObject({ id: 2, ok: false, value: { reconstructionFailure: code } });
    // A closed decoder takes no further page, not even a correct one.
    const again = await handle({ id: 3, operation: 'append', ...pageOf(scan, 0, 3) });
    expect(again).toMatchObject({ id: 3, ok: false });
    expect((again!.value as { reconstructionFailure?: string }).reconstructionFailure).toBeUndefined();
  });

  it('refuses a page whose address hash disagrees when restoring too', async () => {
    const scan = await packedScan(2);
    const { handle } = await started(scan, 'restore-init');
    const { entries } = pageOf(scan, 0, 2);
    entries[1]!.urls = ['https://media.example/elsewhere.m3u8'];
    expect(await handle({ id: 2, operation: 'append', entries })).toMatchObject({ ok: false, value: { reconstructionFailure: 'candidate-digest-mismatch' } });
    expect(await handle({ id: 3, operation: 'finish' })).toMatchObject({ ok: false });
  });

  // The page is the review's own; the checkpoint was saved with one digest that names something else.
  it.each([
    ['candidate digest', async (c: Scan['reference']['review']['candidates'][number]) => (c.reference.candidateDigest = await hashOf('another channel'))],
    ['address hash', async (c: Scan['reference']['review']['candidates'][number]) => (c.reference.urlHashes = [await hashOf('https://media.example/x')])],
  ])('refuses true addresses against a checkpoint whose stored %s differs', async (_name, change) => {
    const scan = await packedScan(2);
    await change(scan.reference.review.candidates[1]!);
    const text = JSON.stringify(await packCheckpoint(scan.reference));
    const { handle, init } = await started(scan, 'capture-init', text);
    expect(init).toMatchObject({ ok: true });
    expect(await handle({ id: 2, operation: 'append', ...pageOf(scan, 0, 2) }))
      .toMatchObject({ ok: false, value: { reconstructionFailure: 'candidate-digest-mismatch' } });
  });

  it('answers the plain document once every page was restored, and only then', async () => {
    const scan = await packedScan(5);
    const { handle, init } = await started(scan, 'restore-init');
    expect(init).toEqual({ id: 1, ok: true, value: {
      jobId: 'job-1', reviewDigest: JSON.parse(scan.text).reviewDigest, candidateCount: 5, sessionRevision: '4', query: '',
    } });
    expect(await handle({ id: 2, operation: 'append', entries: pageOf(scan, 0, 3).entries })).toMatchObject({ ok: true, value: { nextIndex: 3 } });
    expect(await handle({ id: 3, operation: 'finish' })).toMatchObject({ ok: false, value: { reconstructionFailure: 'source-scope-mismatch' } });
    const fresh = await started(scan, 'restore-init');
    await fresh.handle({ id: 2, operation: 'append', entries: pageOf(scan, 0, 3).entries });
    await fresh.handle({ id: 3, operation: 'append', entries: pageOf(scan, 3, 5).entries });
    const finished = await fresh.handle({ id: 4, operation: 'finish' });
    expect(finished).toMatchObject({ ok: true });
    expect(finished!.value).toEqual(await buildPlainCheckpoint(scan.input));
  });

  it('keeps to one operation at a time and refuses what is out of turn', async () => {
    const scan = await packedScan(2);
    const handle = createManifestWorkerSide();
    expect(await handle({ id: 1, operation: 'finish' })).toEqual({ id: 1, ok: false, value: { message: WORKER_UNAVAILABLE } });
    expect(await handle({ id: 2, operation: 'rewind' })).toEqual({ id: 2, ok: false, value: { message: OPERATION_REFUSED } });
    const first = handle({ id: 3, operation: 'capture-init', checkpoint: scan.text });
    expect(await handle({ id: 4, operation: 'append', ...pageOf(scan, 0, 2) })).toEqual({ id: 4, ok: false, value: { message: WORKER_BUSY } });
    expect(await first).toMatchObject({ id: 3, ok: true });
    expect(await handle({ id: 5, operation: 'restore-init', checkpoint: scan.text })).toEqual({ id: 5, ok: false, value: { message: INIT_REFUSED } });
    expect(await handle({ id: 6, operation: 'dispose' })).toEqual({ id: 6, ok: true });
  });

  it('closes for good when a page check is canceled', async () => {
    const scan = await packedScan(64);
    const { handle } = await started(scan, 'capture-init');
    const appending = handle({ id: 2, operation: 'append', ...pageOf(scan, 0, 64) });
    expect(await handle({ id: 3, operation: 'cancel' })).toBeUndefined();
    expect(await appending).toEqual({ id: 2, ok: false, canceled: true });
    expect(await handle({ id: 4, operation: 'append', ...pageOf(scan, 0, 64) })).toMatchObject({ id: 4, ok: false });
  });

  it('refuses to start from a plain document', async () => {
    const scan = await packedScan(1);
    const plain = JSON.stringify(await buildPlainCheckpoint(scan.input));
    expect((await started(scan, 'capture-init', plain)).init).toMatchObject({ ok: false, value: { reconstructionFailure: 'stored-checkpoint-invalid' } });
  });
});

describe('manifest pages', () => {
  const review = (count: number, urls: (i: number) => string[]) => ({
    sessionRevision: '4',
    candidates: Array.from({ length: count }, (_, i) => ({ key: `k${i}`, sourceId: 's', sourceFingerprint: 'f', sessionRevision: '4', channel: { urls: urls(i) } })),
  });

  it('puts 64 small candidates on one page and starts the next with the 65th', () => {
    const small = review(130, (i) => [`https://m.example/${i}`]);
    const first = nextPage(small, 0);
    expect(first.entries.map((e) => e.candidateIndex)).toEqual([...Array(64).keys()]);
    expect(first.identities[63]).toEqual({ key: 'k63', sourceId: 's', sourceFingerprint: 'f', sessionRevision: '4' });
    expect(nextPage(small, 64).entries[0]!.candidateIndex).toBe(64);
    expect(nextPage(small, 128).entries.map((e) => e.candidateIndex)).toEqual([128, 129]);
  });

  it('closes a page before it would pass the byte budget, and refuses a candidate no page can hold', () => {
    const long = (i: number) => [`https://m.example/${String(i).padStart(3, '0')}/${'x'.repeat(60_000)}`];
    const page = nextPage(review(40, long), 0);
    expect(page.entries.length).toBeGreaterThan(1);
    expect(page.entries.length).toBeLessThan(40);
    expect(JSON.stringify(page.entries).length + JSON.stringify(page.identities).length).toBeLessThanOrEqual(1_046_528);
    const huge = review(1, () => Array.from({ length: 16 }, (_, u) => `https://m.example/${u}/${'y'.repeat(70_000)}`));
    expect(() => nextPage(huge, 0)).toThrow(ScanCandidateManifestError);
  });
});

describe('manifest replies', () => {
  const digest = 'a'.repeat(64);
  const base: ManifestDescriptor = {
    schemaVersion: 1, manifestId: 'm-1', manifestRevision: '3', jobId: 'job', reviewDigest: digest, candidateCount: 100, nextIndex: 64,
  };
  // Each reply passes the command map's check first; the client then compares it with what it asked for.
  const mapped = <K extends CommandName>(command: K, reply: unknown) =>
    callNative({ invoke: async () => reply }, command, { request: {} } as never);
  const entries = (from: number, count: number) => Array.from({ length: count }, (_, i) => ({ candidateIndex: from + i, urls: [`https://m.example/${from + i}`] }));

  it.each([
    ['the next revision', { manifestRevision: '4', nextIndex: 100 }, true],
    ['a revision two above the expected one', { manifestRevision: '5', nextIndex: 100 }, false],
    ['the same revision', { manifestRevision: '3', nextIndex: 100 }, false],
    ['a wrong next index', { manifestRevision: '4', nextIndex: 99 }, false],
    ['another manifest', { manifestRevision: '4', nextIndex: 100, manifestId: 'm-2' }, false],
    ['an extra member', { manifestRevision: '4', nextIndex: 100, status: 'open' }, false],
    ['a revision that is a number', { manifestRevision: 4, nextIndex: 100 }, false],
    ['a next index past the count', { manifestRevision: '4', nextIndex: 101 }, false],
    ['a digest in capitals', { manifestRevision: '4', nextIndex: 100, reviewDigest: 'A'.repeat(64) }, false],
  ])('an append reply with %s', async (_name, change, accepted) => {
    const read = async () => readAppended(await mapped('append_scan_candidate_manifest_page', { ...base, ...change }), base, 36);
    if (accepted) await expect(read()).resolves.toMatchObject({ nextIndex: 100, manifestRevision: '4' });
    else await expect(read()).rejects.toThrow(MANIFEST_FAILED);
  });

  it.each([
    ['absent', { schemaVersion: 1, status: 'absent' }, null],
    ['sealed and complete', { ...base, nextIndex: 100, status: 'sealed' }, 'found'],
    ['sealed but incomplete', { ...base, status: 'sealed' }, 'refused'],
    ['of another job', { ...base, nextIndex: 100, jobId: 'other', status: 'sealed' }, 'refused'],
    ['absent with members', { schemaVersion: 1, status: 'absent', manifestId: 'm' }, 'refused'],
    ['open', { ...base, nextIndex: 100, status: 'open' }, 'refused'],
    ['sealed without its schema version', { ...base, schemaVersion: undefined, nextIndex: 100, status: 'sealed' }, 'refused'],
  ])('a lookup answer %s', async (_name, reply, outcome) => {
    const read = async () => readLookup(await mapped('find_scan_candidate_manifest', reply), 'job', digest);
    if (outcome === 'refused') await expect(read()).rejects.toThrow(MANIFEST_FAILED);
    else await expect(read()).resolves.toEqual(outcome === null ? null : { ...base, nextIndex: 100 });
  });

  const sealed = { ...base, nextIndex: 100 };
  const page = (change: Record<string, unknown>) => ({
    schemaVersion: 1, manifestId: 'm-1', jobId: 'job', reviewDigest: digest, manifestRevision: '3', startIndex: 64, nextIndex: 100,
    entries: entries(64, 36), ...change,
  });
  it.each([
    ['a complete page', {}, true],
    ['another start', { startIndex: 0 }, false],
    ['another revision', { manifestRevision: '4' }, false],
    ['a next index past the entries', { nextIndex: 101 }, false],
    ['entries out of order', { entries: [...entries(65, 1), ...entries(64, 1)], nextIndex: 66 }, false],
    ['no entries', { entries: [], nextIndex: 64 }, false],
    ['past the candidate count', { entries: entries(64, 37), nextIndex: 101 }, false],
    ['a repeated address', { entries: [{ candidateIndex: 64, urls: ['https://a', 'https://a'] }], nextIndex: 65 }, false],
    ['an extra member', { status: 'sealed' }, false],
    ['no schema version', { schemaVersion: undefined }, false],
    ['a start index given as text', { startIndex: '64' }, false],
  ])('a read page with %s', async (_name, change, accepted) => {
    const read = async () => readPageReply(await mapped('read_scan_candidate_manifest_page', page(change)), sealed, 64);
    if (accepted) expect((await read()).entries).toHaveLength(36);
    else await expect(read()).rejects.toThrow(MANIFEST_FAILED);
  });
});

describe('the manifest client', () => {
  const revisions = { expectedCatalogRevision: '4', expectedCheckpointRevision: '5' };

  it('stages every candidate page by page, seals, and restores the plain document from the sealed pages', async () => {
    const scan = await packedScan(70);
    const core = fakeManifestCore(null, { pageSize: 30 });
    const workers = manifestWorkers();
    const client = createCandidateManifestClient(core.bridge, { worker: workers.factory });
    const receipt = await client.stageAndSeal({ checkpoint: scan.text, review: scan.input.review, ...revisions });
    expect(receipt).toMatchObject({ committed: true, checkpointRevision: '6' });
    expect(core.commands()).toEqual(['begin_scan_candidate_manifest', 'append_scan_candidate_manifest_page',
      'append_scan_candidate_manifest_page', 'seal_scan_candidate_manifest']);
    const appends = core.calls.filter((c) => c.command === 'append_scan_candidate_manifest_page')
      .map((c) => (c.args['request'] as { entries: unknown[]; expectedManifestRevision: string }));
    expect(appends.map((a) => [a.entries.length, a.expectedManifestRevision])).toEqual([[64, '1'], [6, '2']]);
    expect(workers.started[0]!.operations).toEqual(['capture-init', 'append', 'append', 'finish', 'dispose']);
    expect(workers.started[0]!.terminated).toBe(1);

    const digest = JSON.parse(scan.text).reviewDigest as string;
    const found = (await client.lookup('job-1', digest, { expectedCatalogRevision: '4', expectedCheckpointRevision: '6' }))!;
    const plain = await client.restore({
      checkpoint: core.stored()!, header: found, readPage: (at, signal) => client.readPage(found, at, revisions, signal),
    });
    expect(plain).toEqual(await buildPlainCheckpoint(scan.input));
    expect(core.commands().filter((c) => c === 'read_scan_candidate_manifest_page')).toHaveLength(3);
    expect(workers.started[1]!.operations).toEqual(['restore-init', 'append', 'append', 'append', 'finish', 'dispose']);
  });

  it('ends a restore whose page address was changed with candidate-digest-mismatch and no document', async () => {
    const scan = await packedScan(3);
    const core = fakeManifestCore(null, {
      tamper: (page) => ((page['entries'] as Array<{ urls: string[] }>)[2]!.urls = ['https://media.example/swapped.m3u8']),
    });
    const client = createCandidateManifestClient(core.bridge, { worker: manifestWorkers().factory });
    await client.stageAndSeal({ checkpoint: scan.text, review: scan.input.review, ...revisions });
    const found = (await client.lookup('job-1', JSON.parse(scan.text).reviewDigest, revisions))!;
    const restored = client.restore({ checkpoint: scan.text, header: found, readPage: (at) => client.readPage(found, at, revisions) });
    await expect(restored).rejects.toMatchObject({ name: 'ScanCandidateManifestError', code: 'candidate-digest-mismatch' });
  });

  it('refuses to stage a review that is not the checkpoint\'s before anything is appended', async () => {
    const scan = await packedScan(3);
    const core = fakeManifestCore(null);
    const client = createCandidateManifestClient(core.bridge, { worker: manifestWorkers().factory });
    const review = { ...scan.input.review, candidates: scan.input.review.candidates.slice(0, 2) };
    await expect(client.stageAndSeal({ checkpoint: scan.text, review, ...revisions })).rejects.toThrow(MANIFEST_FAILED);
    expect(core.commands()).toEqual(['begin_scan_candidate_manifest']);
  });

  it('makes every refusal of the core the manifest error', async () => {
    const scan = await packedScan(1);
    const bridge = { invoke: async () => Promise.reject('scan-checkpoint-job-stale') };
    const client = createCandidateManifestClient(bridge, { worker: manifestWorkers().factory });
    await expect(client.stageAndSeal({ checkpoint: scan.text, review: scan.input.review, ...revisions }))
      .rejects.toBeInstanceOf(ScanCandidateManifestError);
    await expect(client.lookup('job-1', 'a'.repeat(64), revisions)).rejects.toBeInstanceOf(ScanCandidateManifestError);
  });
});

describe('the page side of the manifest worker', () => {
  it.each([
    ['a reply without a numeric id', (d: ManifestWorkerDouble) => d.reply({ id: 'one', ok: true })],
    ['a reply without a boolean ok', (d: ManifestWorkerDouble) => d.reply({ id: 1, ok: 'yes' })],
    ['a worker error', (d: ManifestWorkerDouble) => d.emit('error', new Event('error'))],
  ])('fails every pending call on %s', async (_name, breakDown) => {
    const double = new ManifestWorkerDouble();
    double.postMessage = (message) => double.posted.push(message as Record<string, unknown>);
    const worker = new ManifestWorker(() => double);
    const first = worker.call('finish', {});
    const second = worker.call('finish', {});
    breakDown(double);
    await expect(first).rejects.toBeInstanceOf(ScanCandidateManifestError);
    await expect(second).rejects.toBeInstanceOf(ScanCandidateManifestError);
    await expect(worker.call('finish', {})).rejects.toBeInstanceOf(ScanCandidateManifestError);
  });

  it('cancels the call in flight on abort and answers "Scan manifest canceled."', async () => {
    const double = new ManifestWorkerDouble();
    double.postMessage = (message) => double.posted.push(message as Record<string, unknown>);
    const worker = new ManifestWorker(() => double);
    const abort = new AbortController();
    const call = worker.call('append', { entries: [] }, abort.signal);
    abort.abort();
    await expect(call).rejects.toMatchObject({ name: 'AbortError', message: MANIFEST_CANCELED });
    expect(double.posted.map((m) => m['operation'])).toEqual(['append', 'cancel']);
    // A late reply of the canceled call changes nothing.
    double.reply({ id: 1, ok: true, value: {} });
    await expect(worker.call('finish', {}, AbortSignal.abort())).rejects.toMatchObject({ name: 'AbortError' });
  });

  it('passes the worker\'s own sentences on as they are', async () => {
    const double = new ManifestWorkerDouble();
    double.postMessage = (message) => double.posted.push(message as Record<string, unknown>);
    const worker = new ManifestWorker(() => double);
    const call = worker.call('finish', {});
    double.reply({ id: 1, ok: false, value: { message: WORKER_BUSY } });
    await expect(call).rejects.toThrow(WORKER_BUSY);
  });
});
