import { describe, expect, it } from 'vitest';
import { isNativeWriteNotCommitted } from '../native/bridge';
import {
  browserRecordsClient,
  checkReceipt,
  checkRecordPair,
  nativeRecordsClient,
  RECORD_TEXT_LIMIT,
  RecordRevisionConflictError,
  type KeyValueStore,
} from './records_client';

// An in-memory key-value store; `beforeCommit` runs between the outer read and the transaction,
// as another page of the preview would.
function memoryStore(beforeCommit?: (values: Map<string, unknown>) => void) {
  const values = new Map<string, unknown>();
  const store: KeyValueStore = {
    async read(keys) {
      return new Map(keys.filter((key) => values.has(key)).map((key) => [key, values.get(key)]));
    },
    async update(keys, change) {
      beforeCommit?.(values);
      const puts = change(new Map(keys.filter((key) => values.has(key)).map((key) => [key, values.get(key)])));
      for (const [key, value] of puts) {
        if (value === null) values.delete(key);
        else values.set(key, value);
      }
    },
  };
  return { values, store };
}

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

describe('native records client', () => {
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

describe('browser records client', () => {
  it('starts empty at revision 0 and raises a revision only when its text changed', async () => {
    const { store } = memoryStore();
    const client = browserRecordsClient(store);
    expect(await client.readRecordPair()).toEqual({
      catalog: null, preferences: null, health: null, catalogRevision: '0', healthRevision: '0',
    });
    expect(await client.writeRecordPair({ catalog: 'a', preferences: 'p', expectedCatalogRevision: '0' })).toEqual({
      committed: true, catalogRevision: '1', healthRevision: '0',
    });
    // Preferences alone and an unchanged catalog keep the catalog revision.
    expect((await client.writeRecord('preferences', 'q', '1')).catalogRevision).toBe('1');
    expect((await client.writeRecordPair({ catalog: 'a', preferences: 'r' })).catalogRevision).toBe('1');
    expect(await client.writeHealth('h', '1', '0')).toEqual({ committed: true, catalogRevision: '1', healthRevision: '1' });
    expect(await client.readRecordPair()).toEqual({
      catalog: 'a', preferences: 'r', health: 'h', catalogRevision: '1', healthRevision: '1',
    });
  });

  it.each<[string, object, string]>([
    ['an old catalog revision', { catalog: 'b', preferences: 'p', expectedCatalogRevision: '0' }, 'catalog'],
    ['an old health revision', { catalog: 'b', preferences: 'p', health: 'h', expectedCatalogRevision: '1', expectedHealthRevision: '7' }, 'health'],
    ['an old checkpoint revision', { catalog: 'b', preferences: 'p', scanCheckpoint: { kind: 'advance' }, expectedCatalogRevision: '1', expectedCheckpointRevision: '3' }, 'checkpoint'],
  ])('refuses %s and stores nothing', async (_, update, area) => {
    const { store, values } = memoryStore();
    const client = browserRecordsClient(store);
    await client.writeRecordPair({ catalog: 'a', preferences: 'p' });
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
    await client.writeRecordPair({ catalog: 'a', preferences: 'p' });
    other = true;
    await expect(client.writeRecordPair({ catalog: 'b', preferences: 'p', expectedCatalogRevision: '1' })).rejects.toThrow(
      'Saved catalog changed. Review again before saving.',
    );
    expect(values.get('catalog')).toBe('a');
  });

  it('counts checkpoint revisions and forgets a discarded checkpoint', async () => {
    const { store, values } = memoryStore();
    const client = browserRecordsClient(store);
    const first = await client.writeRecordPair({
      catalog: 'a', preferences: 'p', scanCheckpoint: { kind: 'save', jobId: 'job' },
      expectedCatalogRevision: '0', expectedCheckpointRevision: '0',
    });
    expect(first.checkpointRevision).toBe('1');
    expect(values.get('checkpointJobId')).toBe('job');
    const second = await client.writeRecordPair({
      catalog: 'a', preferences: 'p', scanCheckpoint: { kind: 'discard' },
      expectedCatalogRevision: '1', expectedCheckpointRevision: '1',
    });
    expect(second.checkpointRevision).toBe('2');
    expect(values.has('scanCheckpoint')).toBe(false);
  });

  it('a store failure keeps the previous records', async () => {
    const { store } = memoryStore(() => {
      throw new Error('quota');
    });
    await expect(browserRecordsClient(store).writeRecord('catalog', 'a')).rejects.toThrow(
      'Records could not be saved. Previous data retained.',
    );
  });
});
