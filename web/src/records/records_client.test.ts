import { describe, expect, it } from 'vitest';
import { isNativeWriteNotCommitted } from '../native/bridge';
import {
  browserRecordsClient,
  checkGuideCapture,
  checkReceipt,
  checkRecordPair,
  checkScanHealth,
  nativeRecordsClient,
  RECORD_TEXT_LIMIT,
  RecordRevisionConflictError,
  type KeyValueStore,
  type PairUpdate,
} from './records_client';
import { canonicalCatalogText } from './catalog_document';
import { memoryStore } from './memory_store';
import { buildPlainCheckpoint } from './checkpoint_rules';
import { encodeHealthPayload } from './health_payload';
import { targetFingerprint, type HealthRecord } from './health_record';
import { checkpointInput, publishedCatalog, scanSource } from './record_transaction_fixture';
import { PREPARATION_CANCELED, PREPARATION_FAILED, PREPARATION_REFUSED, prepareRecordsInWorker } from './record_transaction_launcher';
import { WorkerDouble } from '../native/worker_double';

function fakeBridge(answer: (command: string, args: Record<string, unknown>) => unknown) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  return {
    calls,
    bridge: {
      idFactory: () => 'request-1',
      async invoke(command: string, args: Record<string, unknown>) {
        calls.push([command, args]);
        return answer(command, args);
      },
    },
  };
}

describe('record pair and receipt checks', () => {
  const pair = { catalog: null, preferences: '{}', health: null, catalogRevision: '0', healthRevision: '12' };
  it.each<[string, unknown, boolean]>([
    ['a valid pair', pair, true],
    ['an extra key', { ...pair, extra: 1 }, false],
    ['a missing revision', { ...pair, healthRevision: undefined }, false],
    ['a revision with a leading zero', { ...pair, catalogRevision: '01' }, false],
    ['a revision past the maximum', { ...pair, catalogRevision: '9223372036854775808' }, false],
    ['the maximum revision', { ...pair, catalogRevision: '9223372036854775807' }, true],
    ['a number revision', { ...pair, catalogRevision: 0 }, false],
    ['a lone surrogate', { ...pair, catalog: '\ud800' }, false],
    ['a health that is not a text', { ...pair, health: 5 }, false],
    ['preferences past 20 MiB', { ...pair, preferences: 'x'.repeat(RECORD_TEXT_LIMIT + 1) }, false],
  ])('%s', (_, value, ok) => {
    if (ok) expect(checkRecordPair(value)).toEqual(value);
    else expect(() => checkRecordPair(value)).toThrow('Saved record state is invalid.');
  });

  it.each<[string, unknown, boolean, string | undefined]>([
    ['a receipt', { committed: true, catalogRevision: '3', healthRevision: '0' }, false, undefined],
    ['committed false', { committed: false, catalogRevision: '3', healthRevision: '0' }, false, 'Storage did not return a durable commit receipt.'],
    ['a checkpoint revision nobody asked for', { committed: true, catalogRevision: '3', healthRevision: '0', checkpointRevision: '1' }, false, 'Storage did not return a durable commit receipt.'],
    ['a missing checkpoint revision', { committed: true, catalogRevision: '3', healthRevision: '0' }, true, 'Storage did not return a durable commit receipt.'],
    ['a checkpoint receipt', { committed: true, catalogRevision: '3', healthRevision: '0', checkpointRevision: '1' }, true, undefined],
    ['an invalid revision', { committed: true, catalogRevision: '-1', healthRevision: '0' }, false, 'Saved revision is invalid.'],
  ])('%s', (_, value, checkpoint, error) => {
    if (error) expect(() => checkReceipt(value, checkpoint)).toThrow(error);
    else expect(checkReceipt(value, checkpoint)).toEqual(value);
  });
});

describe('scan health and program guide snapshot checks', () => {
  // 20 MiB of UTF-8 in half as many code units, so the bound is checked in bytes, not units.
  const twoByteLimit = 'é'.repeat(RECORD_TEXT_LIMIT / 2);
  const texts: Array<[string, unknown, boolean]> = [
    ['null', null, true],
    ['an empty text', '', true],
    ['20 MiB of ASCII', 'x'.repeat(RECORD_TEXT_LIMIT), true],
    ['one byte past 20 MiB of ASCII', 'x'.repeat(RECORD_TEXT_LIMIT + 1), false],
    ['20 MiB of two-byte characters', twoByteLimit, true],
    ['one byte past 20 MiB of two-byte characters', twoByteLimit + 'x', false],
    ['a lone surrogate', '\udc00', false],
    ['a number', 7, false],
    ['undefined', undefined, false],
  ];
  const revisions: Array<[string, unknown, boolean]> = [
    ['0', '0', true],
    ['the maximum revision', '9223372036854775807', true],
    ['a revision past the maximum', '9223372036854775808', false],
    ['a leading zero', '01', false],
    ['a number', 3, false],
    ['null', null, false],
  ];
  const health = { health: '{}', catalogRevision: '4', healthRevision: '2' };
  const capture = { catalog: '{}', preferences: null, catalogRevision: '4' };
  const cases: Array<[string, (value: unknown) => unknown, string, object, string, Array<[string, unknown, boolean]>]> = [
    ['scan health', checkScanHealth, 'Saved scan health snapshot is invalid.', health, 'health', texts],
    ['scan health', checkScanHealth, 'Saved scan health snapshot is invalid.', health, 'catalogRevision', revisions],
    ['scan health', checkScanHealth, 'Saved scan health snapshot is invalid.', health, 'healthRevision', revisions],
    ['guide capture', checkGuideCapture, 'Saved program guide snapshot is invalid.', capture, 'catalog', texts],
    ['guide capture', checkGuideCapture, 'Saved program guide snapshot is invalid.', capture, 'preferences', texts],
    ['guide capture', checkGuideCapture, 'Saved program guide snapshot is invalid.', capture, 'catalogRevision', revisions],
  ];
  it.each(cases.flatMap(([kind, check, message, valid, key, values]) =>
    values.map(([label, value, ok]) => [`${kind} ${key}: ${label}`, check, message, { ...valid, [key]: value }, ok] as const),
  ))('%s', (_, check, message, value, ok) => {
    if (ok) expect(check(value)).toEqual(value);
    else expect(() => check(value)).toThrow(message);
  }, 30_000);

  it.each<[string, unknown]>([
    ['an extra key', { ...health, catalog: null }],
    ['a missing key', { catalogRevision: '4', healthRevision: '2' }],
    ['the record pair', { catalog: null, preferences: null, ...health }],
    ['an array', ['{}', '4', '2']],
    ['null', null],
    ['a getter', Object.defineProperty({ catalogRevision: '4', healthRevision: '2' }, 'health', { get: () => null, enumerable: true })],
  ])('scan health: refuses %s', (_, value) => {
    expect(() => checkScanHealth(value)).toThrow('Saved scan health snapshot is invalid.');
  });

  it.each<[string, unknown]>([
    ['an extra key', { ...capture, health: null }],
    ['a missing preferences key', { catalog: '{}', catalogRevision: '4' }],
    ['a health revision beside it', { ...capture, healthRevision: '0' }],
    ['a text', '{}'],
    ['an object with another prototype', Object.assign(Object.create({ inherited: 1 }), capture)],
  ])('guide capture: refuses %s', (_, value) => {
    expect(() => checkGuideCapture(value)).toThrow('Saved program guide snapshot is invalid.');
  });
});

describe('native records client', () => {
  it.each<[string, 'readScanHealth' | 'readGuideCapture', unknown]>([
    ['read_scan_health', 'readScanHealth', { health: null, catalogRevision: '3', healthRevision: '0' }],
    ['read_guide_capture', 'readGuideCapture', { catalog: '{}', preferences: '{}', catalogRevision: '3' }],
  ])('%s is sent without arguments and its checked reply returned', async (command, read, reply) => {
    const { bridge, calls } = fakeBridge(() => reply);
    expect(await nativeRecordsClient(bridge)[read]()).toEqual(reply);
    expect(calls).toEqual([[command, {}]]);
  });

  it.each<['readScanHealth' | 'readGuideCapture', string]>([
    ['readScanHealth', 'Saved scan health snapshot is invalid.'],
    ['readGuideCapture', 'Saved program guide snapshot is invalid.'],
  ])('%s refuses the record pair in place of its own reply', async (read, message) => {
    const { bridge } = fakeBridge(() => ({ catalog: '{}', preferences: '{}', health: null, catalogRevision: '3', healthRevision: '0' }));
    await expect(nativeRecordsClient(bridge)[read]()).rejects.toThrow(message);
  });

  it('passes the core refusal of a read on unchanged', async () => {
    const { bridge } = fakeBridge(() => Promise.reject('storage-not-ready'));
    await expect(nativeRecordsClient(bridge).readGuideCapture()).rejects.toBe('storage-not-ready');
    await expect(nativeRecordsClient(bridge).readScanHealth()).rejects.toBe('storage-not-ready');
  });

  it.each<[unknown, string]>([
    ['catalog-revision-stale', 'Saved catalog changed. Review again before saving.'],
    ['health-revision-stale', 'Saved health changed. Review again before saving.'],
    ['checkpoint-revision-stale', 'Saved checkpoint changed. Review again before saving.'],
    ['scan-checkpoint-revision-stale', 'Saved checkpoint changed. Review again before saving.'],
    ['storage-worker-failed', 'Storage could not confirm the save. Check available storage and review again.'],
  ])('maps the refusal %s', async (code, message) => {
    const { bridge } = fakeBridge(() => Promise.reject(code));
    const write = nativeRecordsClient(bridge).writeRecord('catalog', '{}', '4');
    await expect(write).rejects.toThrow(message);
    if (String(code).endsWith('stale')) await expect(write).rejects.toBeInstanceOf(RecordRevisionConflictError);
  });

  it('passes a refusal before publication on as not committed', async () => {
    const { bridge } = fakeBridge(() => Promise.reject('application-closing'));
    const failure = await nativeRecordsClient(bridge).writeRecordPair({ catalog: '{}', preferences: '{}' }).catch((e) => e);
    expect(isNativeWriteNotCommitted(failure)).toBe(true);
  });

  it('sends the expected revision and request id, and keeps a receipt that arrives after an abort', async () => {
    const controller = new AbortController();
    const { bridge, calls } = fakeBridge((command) => {
      if (command === 'write_record_receipt') controller.abort();
      return { committed: true, catalogRevision: '5', healthRevision: '0' };
    });
    const receipt = await nativeRecordsClient(bridge).writeRecord('preferences', '{}', '4', controller.signal);
    expect(receipt.catalogRevision).toBe('5');
    expect(calls[0]).toEqual([
      'write_record_receipt',
      { name: 'preferences', contents: '{}', expectedCatalogRevision: '4', requestId: 'request-1' },
    ]);
  });

  it.each<[string, object, string]>([
    ['a record past 20 MiB', { catalog: 'x'.repeat(RECORD_TEXT_LIMIT + 1), preferences: '{}' }, 'Paired records exceed their separate storage bounds.'],
    ['health without its revision', { catalog: '{}', preferences: '{}', health: '{}', expectedCatalogRevision: '1' }, 'Health publication requires both saved revisions.'],
    ['a checkpoint without its revision', { catalog: '{}', preferences: '{}', scanCheckpoint: { kind: 'advance' }, expectedCatalogRevision: '1' }, 'Scan checkpoint publication requires both saved revisions.'],
  ])('refuses %s before calling the core', async (_, update, message) => {
    const { bridge, calls } = fakeBridge(() => null);
    await expect(nativeRecordsClient(bridge).writeRecordPair(update as never)).rejects.toThrow(message);
    expect(calls).toEqual([]);
  });

  it('measures a record in UTF-8 bytes: 20 MiB of text fits, one two-byte character more does not', async () => {
    const { bridge } = fakeBridge(() => ({ committed: true, catalogRevision: '1', healthRevision: '0' }));
    const client = nativeRecordsClient(bridge);
    await expect(client.writeRecord('catalog', 'x'.repeat(RECORD_TEXT_LIMIT))).resolves.toBeDefined();
    await expect(client.writeRecord('catalog', 'x'.repeat(RECORD_TEXT_LIMIT - 1) + 'é')).rejects.toThrow(
      'Record exceeds its storage bounds.',
    );
  }, 120_000); // full-size texts; a loaded machine needs more than the default five seconds
});

// Valid catalogs: the browser write prepares the canonical catalog, so its texts must parse.
const CATALOG_A = canonicalCatalogText({ schemaVersion: 1, sources: [], channels: [] });
const CATALOG_B = canonicalCatalogText(publishedCatalog);
const NO_HEALTH = encodeHealthPayload([]);

/** A health record for `channelId` at address 0, its target fingerprint that of the published channel. */
async function healthRecord(channelId = 'c0', fingerprint?: string): Promise<HealthRecord> {
  return {
    channelId, sourceId: 's', checkedUrlOrdinal: 0,
    targetFingerprint: fingerprint ?? await targetFingerprint(scanSource, publishedCatalog.channels[0]!, 0), schemaVersion: 1,
    platform: 'linux', observerProfile: 'probe', observedAt: 1000, verdict: 'Reachable',
    evidence: { kind: 'recognized-media-response' }, origin: 'local',
  };
}
const publishedHealth = async () => encodeHealthPayload([await healthRecord()]);

describe('browser records client', () => {
  it('starts empty at revision 0 and raises a revision only when its text changed', async () => {
    const { store } = memoryStore();
    const client = browserRecordsClient(store);
    expect(await client.readRecordPair()).toEqual({
      catalog: null, preferences: null, health: null, catalogRevision: '0', healthRevision: '0',
    });
    expect(await client.writeRecordPair({ catalog: CATALOG_B, preferences: 'p', expectedCatalogRevision: '0' })).toEqual({
      committed: true, catalogRevision: '1', healthRevision: '0',
    });
    // Preferences alone and an unchanged catalog keep the catalog revision.
    expect((await client.writeRecord('preferences', 'q', '1')).catalogRevision).toBe('1');
    expect((await client.writeRecordPair({ catalog: CATALOG_B, preferences: 'r' })).catalogRevision).toBe('1');
    const health = await publishedHealth();
    expect(await client.writeHealth(health, '1', '0')).toEqual({ committed: true, catalogRevision: '1', healthRevision: '1' });
    expect(await client.readRecordPair()).toEqual({
      catalog: CATALOG_B, preferences: 'r', health, catalogRevision: '1', healthRevision: '1',
    });
  });

  it.each<[string, object, string]>([
    ['an old catalog revision', { catalog: CATALOG_B, preferences: 'p', expectedCatalogRevision: '0' }, 'catalog'],
    ['an old health revision', { catalog: CATALOG_B, preferences: 'p', health: NO_HEALTH, expectedCatalogRevision: '1', expectedHealthRevision: '7' }, 'health'],
    ['an old checkpoint revision', { catalog: CATALOG_B, preferences: 'p', scanCheckpoint: { kind: 'discard', jobId: 'job-1' }, expectedCatalogRevision: '1', expectedCheckpointRevision: '3' }, 'checkpoint'],
  ])('refuses %s and stores nothing', async (_, update, area) => {
    const { store, values } = memoryStore();
    const client = browserRecordsClient(store);
    await client.writeRecordPair({ catalog: CATALOG_A, preferences: 'p' });
    const before = new Map(values);
    const failure = await client.writeRecordPair(update as never).catch((e) => e);
    expect(failure).toBeInstanceOf(RecordRevisionConflictError);
    expect(failure.area).toBe(area);
    expect(values).toEqual(before);
  });

  it('re-checks inside the transaction: a write of another page in between wins', async () => {
    let other = false;
    const { store, values } = memoryStore((current) => {
      if (other) current.set('catalogRevision', '2');
    });
    const client = browserRecordsClient(store);
    await client.writeRecordPair({ catalog: CATALOG_A, preferences: 'p' });
    other = true;
    await expect(client.writeRecordPair({ catalog: CATALOG_B, preferences: 'p', expectedCatalogRevision: '1' })).rejects.toThrow(
      'Saved catalog changed. Review again before saving.',
    );
    expect(values.get('catalog')).toBe(CATALOG_A);
  });

  it('stores a saved checkpoint under the catalog revision of its own write and forgets a discarded one', async () => {
    const { store, values } = memoryStore();
    const client = browserRecordsClient(store);
    await client.writeRecordPair({ catalog: CATALOG_A, preferences: '{}' });
    const checkpoint = JSON.stringify(await buildPlainCheckpoint({ ...checkpointInput('1') }));
    // The same write publishes the channel, so the catalog moves to revision 2 with it.
    const first = await client.writeRecordPair({
      catalog: CATALOG_B, preferences: '{}', scanCheckpoint: { kind: 'save', checkpoint },
      expectedCatalogRevision: '1', expectedCheckpointRevision: '0',
    });
    expect(first).toEqual({ committed: true, catalogRevision: '2', healthRevision: '0', checkpointRevision: '1' });
    expect(values.get('checkpointJobId')).toBe('job-1');
    expect(JSON.parse(values.get('scanCheckpoint') as string)).toEqual({ ...JSON.parse(checkpoint), catalogRevision: '2' });
    const second = await client.writeRecordPair({
      catalog: CATALOG_B, preferences: '{}', scanCheckpoint: { kind: 'discard', jobId: 'job-1' },
      expectedCatalogRevision: '2', expectedCheckpointRevision: '1',
    });
    expect(second.checkpointRevision).toBe('2');
    expect(values.has('scanCheckpoint')).toBe(false);
    expect(values.has('checkpointJobId')).toBe(false);
  });

  // Each case starts from a checkpoint of job-1 saved with catalog revision 2; `later` writes after it.
  it.each<[string, PairUpdate | undefined, PairUpdate]>([
    ['a checkpoint left behind by a later catalog write', { catalog: CATALOG_A, preferences: '{}' },
      { catalog: CATALOG_A, preferences: '{}', scanCheckpoint: { kind: 'discard', jobId: 'job-1' }, expectedCatalogRevision: '3', expectedCheckpointRevision: '1' }],
    ['a discard by another job', undefined,
      { catalog: CATALOG_B, preferences: '{}', scanCheckpoint: { kind: 'discard', jobId: 'job-2' }, expectedCatalogRevision: '2', expectedCheckpointRevision: '1' }],
  ])('refuses %s as a checkpoint conflict and stores nothing', async (_, later, update) => {
    const { store, values } = memoryStore();
    const client = browserRecordsClient(store);
    await client.writeRecordPair({ catalog: CATALOG_A, preferences: '{}' });
    await client.writeRecordPair({
      catalog: CATALOG_B, preferences: '{}', expectedCatalogRevision: '1', expectedCheckpointRevision: '0',
      scanCheckpoint: { kind: 'save', checkpoint: JSON.stringify(await buildPlainCheckpoint(checkpointInput('1'))) },
    });
    if (later) await client.writeRecordPair(later);
    const before = new Map(values);
    const failure = await client.writeRecordPair(update).catch((e) => e);
    expect(failure).toBeInstanceOf(RecordRevisionConflictError);
    expect(failure.area).toBe('checkpoint');
    expect(values).toEqual(before);
    expect(values.get('checkpointJobId')).toBe('job-1');
  });

  it('reads, writes and discards the scan checkpoint through its own commands as the core answers them', async () => {
    const { store, values } = memoryStore();
    const { checkpoints, ...client } = browserRecordsClient(store);
    await client.writeRecordPair({ catalog: canonicalCatalogText(publishedCatalog), preferences: '{}' });
    const absent = { catalogRevision: '1', checkpointRevision: '0', checkpoint: null, checkpointStatus: 'absent', jobId: null };
    expect(await checkpoints!.read()).toEqual(absent);

    // A save alone leaves the catalog and its revision as they were.
    const checkpoint = JSON.stringify(await buildPlainCheckpoint(checkpointInput('1')));
    expect(await checkpoints!.write(checkpoint, '1', '0')).toEqual({ committed: true, catalogRevision: '1', healthRevision: '0', checkpointRevision: '1' });
    expect(await checkpoints!.read()).toEqual({ ...absent, checkpointRevision: '1', checkpoint, checkpointStatus: 'valid', jobId: 'job-1' });

    // A stored text that no longer names its job reads as invalid, and is not handed out.
    values.set('checkpointJobId', 'job-2');
    expect(await checkpoints!.read()).toEqual({ ...absent, checkpointRevision: '1', checkpointStatus: 'invalid', jobId: 'job-2' });
    values.set('checkpointJobId', 'job-1');

    await expect(checkpoints!.discard('job-1', '1', '0')).rejects.toBeInstanceOf(RecordRevisionConflictError);
    expect((await checkpoints!.discard('job-1', '1', '1')).checkpointRevision).toBe('2');
    expect(await checkpoints!.read()).toEqual({ ...absent, checkpointRevision: '2' });
  });

  it('refuses a checkpoint write when another page changed the preferences it was checked against', async () => {
    let other = false;
    const { store, values } = memoryStore((current) => {
      if (other) current.set('preferences', '{"schemaVersion":1}');
    });
    const client = browserRecordsClient(store);
    await client.writeRecordPair({ catalog: CATALOG_A, preferences: '{}' });
    other = true;
    const failure = await client.writeRecordPair({
      catalog: CATALOG_B, preferences: '{}', expectedCatalogRevision: '1', expectedCheckpointRevision: '0',
      scanCheckpoint: { kind: 'save', checkpoint: JSON.stringify(await buildPlainCheckpoint(checkpointInput('1'))) },
    }).catch((e) => e);
    expect(failure).toBeInstanceOf(RecordRevisionConflictError);
    expect(failure.area).toBe('data');
    expect([values.get('catalog'), values.has('scanCheckpoint')]).toEqual([CATALOG_A, false]);
  });

  it('reads the scan health and the guide capture from the stored records', async () => {
    const { store, values } = memoryStore();
    const client = browserRecordsClient(store);
    expect(await client.readScanHealth()).toEqual({ health: null, catalogRevision: '0', healthRevision: '0' });
    expect(await client.readGuideCapture()).toEqual({ catalog: null, preferences: null, catalogRevision: '0' });
    const health = await publishedHealth();
    await client.writeRecordPair({ catalog: CATALOG_B, preferences: 'p', health, expectedCatalogRevision: '0', expectedHealthRevision: '0' });
    expect(await client.readScanHealth()).toEqual({ health, catalogRevision: '1', healthRevision: '1' });
    expect(await client.readGuideCapture()).toEqual({ catalog: CATALOG_B, preferences: 'p', catalogRevision: '1' });
    // A stored text that is not one fails the check rather than reading as absent.
    values.set('catalogRevision', '01');
    await expect(client.readGuideCapture()).rejects.toThrow('Saved program guide snapshot is invalid.');
  });

  it.each<[string, (client: ReturnType<typeof browserRecordsClient>) => Promise<unknown>, string]>([
    ['the record pair', (client) => client.readRecordPair(), 'Saved record state could not be read.'],
    ['the scan health', (client) => client.readScanHealth(), 'Saved record state could not be read.'],
    ['the guide capture', (client) => client.readGuideCapture(), 'Saved program guide snapshot could not be read.'],
  ])('a store that cannot read fails %s with its sentence', async (_, read, message) => {
    const store: KeyValueStore = {
      read: () => Promise.reject(new Error('closed')),
      update: () => Promise.reject(new Error('closed')),
    };
    await expect(read(browserRecordsClient(store))).rejects.toThrow(message);
  });

  it('a store failure keeps the previous records', async () => {
    const { store } = memoryStore(() => {
      throw new Error('quota');
    });
    await expect(browserRecordsClient(store).writeRecord('catalog', CATALOG_A)).rejects.toThrow(
      'Records could not be saved. Previous data retained.',
    );
  });
});

describe('browser writes through the record-transaction worker', () => {
  const prepared = (overrides: object = {}) => ({
    ok: true, value: { catalog: CATALOG_B, preferences: '{}', health: null, catalogChanged: true, healthChanged: false, ...overrides },
  });

  // A worker that answers every request with `answer`, or lets the test act on it.
  class ScriptedWorker extends WorkerDouble {
    readonly requests: unknown[] = [];
    constructor(private readonly answer: (worker: ScriptedWorker, message: unknown) => void) {
      super();
    }
    postMessage(message: unknown) {
      this.requests.push(message);
      queueMicrotask(() => this.answer(this, message));
    }
  }

  async function seeded(answer: (worker: ScriptedWorker, message: unknown) => void) {
    const { store, values } = memoryStore();
    await browserRecordsClient(store).writeRecordPair({ catalog: CATALOG_A, preferences: '{}' });
    const workers: ScriptedWorker[] = [];
    const factory = () => {
      const worker = new ScriptedWorker(answer);
      workers.push(worker);
      return worker;
    };
    const client = browserRecordsClient(store, (snapshot, update, signal) => prepareRecordsInWorker(snapshot, update, signal, factory));
    return { client, values, workers, before: new Map(values) };
  }

  it('sends the stored state and the update to one worker and stores what it prepared', async () => {
    const { client, values, workers } = await seeded((worker) => worker.reply(prepared({ preferences: 'q' })));
    const receipt = await client.writeRecordPair({ catalog: CATALOG_B, preferences: 'q', expectedCatalogRevision: '1' });
    expect(receipt).toEqual({ committed: true, catalogRevision: '2', healthRevision: '0' });
    expect(workers).toHaveLength(1);
    expect(workers[0]!.requests).toEqual([{
      snapshot: { catalog: CATALOG_A, preferences: '{}', health: null, catalogRevision: '1', healthRevision: '0' },
      update: { catalog: CATALOG_B, preferences: 'q' },
    }]);
    expect(workers[0]!.terminated).toBe(1);
    expect(workers[0]!.listening).toBe(0);
    expect([values.get('catalog'), values.get('preferences')]).toEqual([CATALOG_B, 'q']);
  });

  it.each<[string, (worker: ScriptedWorker) => void, string]>([
    ['a refused preparation', (w) => w.reply({ ok: false }), PREPARATION_REFUSED],
    ['a worker error', (w) => w.emit('error', new Event('error')), PREPARATION_FAILED],
    ['an unreadable message', (w) => w.emit('messageerror', new Event('messageerror')), PREPARATION_FAILED],
    ['a reply with an unknown member', (w) => w.reply({ ...prepared(), extra: 1 }), PREPARATION_FAILED],
    ['a prepared value without its health', (w) => w.reply(prepared({ health: undefined })), PREPARATION_FAILED],
    ['a changed flag that is not a boolean', (w) => w.reply(prepared({ catalogChanged: 'yes' })), PREPARATION_FAILED],
    ['a checkpoint nobody asked for', (w) => w.reply(prepared({ scanCheckpoint: null })), PREPARATION_FAILED],
  ])('%s reaches the page with its sentence and changes nothing stored', async (_, answer, message) => {
    const { client, values, workers, before } = await seeded(answer);
    await expect(client.writeRecordPair({ catalog: CATALOG_B, preferences: '{}' })).rejects.toThrow(message);
    expect(values).toEqual(before);
    expect(workers[0]!.terminated).toBe(1);
  });

  it('an abort during preparation cancels it, ends the worker and changes nothing stored', async () => {
    const controller = new AbortController();
    const { client, values, workers, before } = await seeded(() => controller.abort());
    const failure = await client.writeRecordPair({ catalog: CATALOG_B, preferences: '{}' }, controller.signal).catch((e) => e);
    expect(failure).toBeInstanceOf(DOMException);
    expect([failure.name, failure.message]).toEqual(['AbortError', PREPARATION_CANCELED]);
    expect(values).toEqual(before);
    expect(workers[0]!.terminated).toBe(1);
  });

  it('a worker that cannot start fails the preparation and changes nothing stored', async () => {
    const { store, values } = memoryStore();
    const client = browserRecordsClient(store, (snapshot, update, signal) =>
      prepareRecordsInWorker(snapshot, update, signal, () => {
        throw new Error('no workers');
      }));
    await expect(client.writeRecord('catalog', CATALOG_A)).rejects.toThrow(PREPARATION_FAILED);
    expect(values.size).toBe(0);
  });

  it('a record outside the prepared ones is stored without starting a worker', async () => {
    const { client, values, workers } = await seeded(() => {});
    await expect(client.writeRecord('notes', 'n')).resolves.toEqual({ committed: true, catalogRevision: '1', healthRevision: '0' });
    expect(workers).toHaveLength(0);
    expect(values.get('notes')).toBe('n');
  });
});

describe('browser writes prepared in the page', () => {
  it('stores the canonical catalog and drops the health of a removed channel', async () => {
    const { store, values } = memoryStore();
    const client = browserRecordsClient(store);
    const health = await publishedHealth();
    // Members out of order: stored in canonical form all the same.
    const loose = JSON.stringify({ channels: publishedCatalog.channels, sources: publishedCatalog.sources, schemaVersion: 1 });
    expect(loose).not.toBe(CATALOG_B);
    await client.writeRecordPair({ catalog: loose, preferences: '{}', health, expectedCatalogRevision: '0', expectedHealthRevision: '0' });
    expect(values.get('catalog')).toBe(CATALOG_B);
    expect(values.get('health')).toBe(health);
    const receipt = await client.writeRecordPair({ catalog: CATALOG_A, preferences: '{}' });
    expect(receipt).toEqual({ committed: true, catalogRevision: '2', healthRevision: '2' });
    expect(values.get('health')).toBe(NO_HEALTH);
  });

  it.each<[string, () => Promise<object>, string]>([
    ['health for a channel the catalog lacks', async () => ({ catalog: CATALOG_B, preferences: '{}',
      health: encodeHealthPayload([await healthRecord('gone')]), expectedCatalogRevision: '0', expectedHealthRevision: '0' }), PREPARATION_REFUSED],
    ['health of another target of its channel', async () => ({ catalog: CATALOG_B, preferences: '{}',
      health: encodeHealthPayload([await healthRecord('c0', 'f'.repeat(64))]), expectedCatalogRevision: '0', expectedHealthRevision: '0' }),
      PREPARATION_REFUSED],
    ['a catalog that is not a document', async () => ({ catalog: '{', preferences: '{}' }), PREPARATION_REFUSED],
    ['a checkpoint mutation of an unknown kind', async () => ({ catalog: CATALOG_A, preferences: '{}', scanCheckpoint: { kind: 'advance' },
      expectedCatalogRevision: '0', expectedCheckpointRevision: '0' }), PREPARATION_REFUSED],
    ['a checkpoint of another catalog revision', async () => ({ catalog: CATALOG_B, preferences: '{}',
      scanCheckpoint: { kind: 'save', checkpoint: JSON.stringify(await buildPlainCheckpoint(checkpointInput('5'))) },
      expectedCatalogRevision: '0', expectedCheckpointRevision: '0' }), PREPARATION_REFUSED],
  ])('refuses %s with the page sentence and stores nothing', async (_, update, message) => {
    const { store, values } = memoryStore();
    await expect(browserRecordsClient(store).writeRecordPair(await update() as never)).rejects.toThrow(message);
    expect(values.size).toBe(0);
  });
});
