import { describe, expect, it } from 'vitest';
import { callNative } from '../native/bridge';
import type { CatalogChannel, CatalogDocument, CatalogSource } from '../records/catalog_document';
import { defaultPreferences } from '../records/preferences';
import { RecordRevisionConflictError } from '../records/records_client';
import type { HealthRecord } from '../records/health_record';
import { failureClass, failureCode } from './scan_failures';
import {
  admitScanWindow,
  applyCompactPatch,
  applyCompactPatches,
  checkBatchReceipt,
  checkWindowReceipt,
  createScanBatchClient,
  createScanWindowClient,
  revisionSuccessor,
  ScanBatchValidationError,
  ScanWindowValidationError,
  SourceScanWindowSizeError,
  validateScanBatch,
  validateScanWindow,
  type CompactCatalogPatch,
  type ScanBatch,
  type ScanWindow,
} from './scan_commit';

const source: CatalogSource = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
const other: CatalogSource = { id: 't', name: 'Other', location: 'https://other.test/list.m3u', kind: 'url' };

const channel = (i: number, sourceId = 's'): CatalogChannel => ({
  id: `c${i}`, sourceId, name: `Channel ${i}`, category: 'News', urls: [`https://example.test/${i}.m3u8`],
});

const health = (i: number, sourceId = 's'): HealthRecord => ({
  channelId: `c${i}`, sourceId, checkedUrlOrdinal: 0, targetFingerprint: 'a'.repeat(64), schemaVersion: 1,
  platform: 'linux', observerProfile: 'probe', observedAt: 1000, verdict: 'Reachable',
  evidence: { kind: 'recognized-media-response' }, origin: 'local',
});

const ids = (first: number, count: number) => Array.from({ length: count }, (_, k) => first + k);

function patch(base: number, count: number, withSource = base === 0): CompactCatalogPatch {
  return {
    schemaVersion: 1, baseSourceCount: base === 0 ? 0 : 1, baseChannelCount: base, finalSourceCount: 1,
    finalChannelCount: base + count, sources: withSource ? [source] : [], channels: ids(base, count).map((i) => channel(i)),
  };
}

function batch(change: (draft: Record<string, unknown>) => void = () => undefined): ScanBatch {
  const draft: Record<string, unknown> = {
    schemaVersion: 1, catalogPatch: patch(0, 2), incomingHealth: [health(0), health(1)], authorizedSources: [source],
    nextPreferences: { ...defaultPreferences(), sources: [source] }, expectedCatalogRevision: '0', expectedHealthRevision: '0',
  };
  change(draft);
  return draft as unknown as ScanBatch;
}

function window(chunks: Array<{ catalogPatch: CompactCatalogPatch; incomingHealth: HealthRecord[] }>, extra: Partial<ScanWindow> = {}): ScanWindow {
  return {
    schemaVersion: 1, chunks, authorizedSources: [source], nextPreferences: { ...defaultPreferences(), sources: [source] },
    expectedCatalogRevision: '4', expectedHealthRevision: '4', ...extra,
  };
}

const chunk = (base: number, count: number) => ({ catalogPatch: patch(base, count), incomingHealth: ids(base, count).map((i) => health(i)) });

describe('scan batch validation', () => {
  const refused: Array<[string, (draft: Record<string, unknown>) => void]> = [
    ['another schema', (d) => (d['schemaVersion'] = 2)],
    ['an unknown member', (d) => (d['extra'] = true)],
    ['a checkpoint without its expected revision', (d) => (d['scanCheckpoint'] = { kind: 'discard', jobId: 'j' })],
    ['an expected revision with a leading zero', (d) => (d['expectedCatalogRevision'] = '01')],
    ['a revision past the largest one', (d) => (d['expectedHealthRevision'] = '9223372036854775808')],
    ['65 channels in one patch', (d) => (d['catalogPatch'] = patch(0, 65))],
    ['more growth than patch channels', (d) => (d['catalogPatch'] = { ...patch(0, 2), finalChannelCount: 3 })],
    ['final counts below base', (d) => (d['catalogPatch'] = { ...patch(0, 2), baseChannelCount: 3 })],
    ['a patch source that was not authorized', (d) => (d['catalogPatch'] = { ...patch(0, 2), sources: [source, other], finalSourceCount: 2 })],
    ['a patch source whose HTTP grant differs', (d) => (d['catalogPatch'] = { ...patch(0, 2), sources: [{ ...source, allowHttp: true }] })],
    ['a channel of an unauthorized source', (d) => (d['catalogPatch'] = { ...patch(0, 1), channels: [channel(0, 't')] })],
    ['health of an unauthorized source', (d) => (d['incomingHealth'] = [health(0, 't')])],
    ['health naming a patch channel under another source', (d) => {
      d['authorizedSources'] = [source, other];
      d['nextPreferences'] = { ...defaultPreferences(), sources: [source, other] };
      d['incomingHealth'] = [health(0, 't')];
    }],
    ['health whose verdict does not follow from its evidence', (d) => (d['incomingHealth'] = [{ ...health(0), verdict: 'TimedOut' }])],
    ['preferences that are not a preferences document', (d) => (d['nextPreferences'] = { volume: 'loud' })],
  ];

  it('accepts a well-formed batch, with or without a checkpoint mutation', () => {
    expect(() => validateScanBatch(batch())).not.toThrow();
    expect(() => validateScanBatch(batch((d) => {
      d['scanCheckpoint'] = { kind: 'discard', jobId: 'j' };
      d['expectedCheckpointRevision'] = '3';
    }))).not.toThrow();
  });

  it.each(refused)('refuses %s before anything is sent', (_, change) => {
    expect(() => validateScanBatch(batch(change))).toThrow(ScanBatchValidationError);
  });
});

describe('scan window validation', () => {
  it('accepts four chained chunks of 64 channels (256 identities)', () => {
    expect(() => validateScanWindow(window([chunk(0, 64), chunk(64, 64), chunk(128, 64), chunk(192, 64)]))).not.toThrow();
  });

  it.each([
    ['five chunks', window([chunk(0, 1), chunk(1, 1), chunk(2, 1), chunk(3, 1), chunk(4, 1)])],
    ['no chunk', window([])],
    ['chunks whose counts do not chain', window([chunk(0, 2), chunk(3, 2)])],
    ['a chunk of 65 channels', window([{ catalogPatch: patch(0, 65), incomingHealth: [] }])],
    ['a chunk with an extra member', window([{ ...chunk(0, 1), note: 'x' } as never])],
    ['a checkpoint revision without its mutation', window([chunk(0, 1)], { expectedCheckpointRevision: '1' })],
  ])('refuses %s', (_, value) => {
    expect(() => validateScanWindow(value)).toThrow(ScanWindowValidationError);
  });
});

describe('scan window wire admission', { timeout: 60_000 }, () => {
  const BOUND = 20_971_520;
  const wire = (value: ScanWindow) => JSON.stringify({ window: value, requestId: 'r'.repeat(36) }).length;
  // 256 channels of long ASCII text, their categories padded so the wire text has exactly `bytes` bytes.
  function windowOf(bytes: number): ScanWindow {
    const long = (prefix: string, bytes = 16_384) => prefix + 'x'.repeat(bytes - prefix.length);
    const make = (pad: number) => window([0, 64, 128, 192].map((base) => ({
      catalogPatch: {
        ...patch(base, 64),
        channels: ids(base, 64).map((i) => ({
          ...channel(i), name: long(`${i}`, 8_192), category: 'c'.repeat(Math.floor(pad / 256) + (i === 255 ? pad % 256 : 0)),
          urls: [1, 2, 3, 4].map((n) => long(`https://example.test/${i}/${n}/`)),
        })),
      },
      incomingHealth: [],
    })));
    const pad = bytes - wire(make(0));
    expect(pad).toBeGreaterThanOrEqual(0);
    expect(pad / 256).toBeLessThan(16_384 - 256);
    return make(pad);
  }

  it('answers the wire bytes of a window exactly at the bound', () => {
    const atBound = windowOf(BOUND);
    expect(admitScanWindow(atBound)).toBe(BOUND);
  });

  it('refuses a window one byte over the bound as too large, before checking it', () => {
    const over = windowOf(BOUND + 1);
    expect(() => admitScanWindow(over)).toThrow(SourceScanWindowSizeError);
    expect(() => admitScanWindow({ ...over, schemaVersion: 2 } as unknown as ScanWindow)).toThrow(SourceScanWindowSizeError);
  });

  it('refuses a small malformed window as invalid, not as too large', () => {
    expect(() => admitScanWindow(window([]))).toThrow(ScanWindowValidationError);
    expect(admitScanWindow(window([chunk(0, 1)]))).toBe(wire(window([chunk(0, 1)])));
  });
});

describe('commit receipts', () => {
  const receipt = (catalogRevision: string, healthRevision: string, extra: Record<string, unknown> = {}) =>
    ({ committed: true, catalogRevision, healthRevision, ...extra });
  const plain = window([chunk(0, 1)]);
  // The command map checks the receipt's members; the client compares its revisions with what it sent.
  const windowReceipt = async (reply: unknown, sent: ScanWindow) =>
    checkWindowReceipt(await callNative({ invoke: async () => reply }, 'commit_scan_window', { window: sent }), sent);
  const batchReceipt = async (reply: unknown, sent: ScanBatch) =>
    checkBatchReceipt(await callNative({ invoke: async () => reply }, 'commit_scan_batch', { batch: sent }), sent);
  const withCheckpoint = window([chunk(0, 1)], { scanCheckpoint: { kind: 'discard', jobId: 'j' }, expectedCheckpointRevision: '7' });

  it.each([
    ['the expected revisions', plain, receipt('4', '4'), true],
    ['one more of each', plain, receipt('5', '5'), true],
    ['a catalog two above the expected one', plain, receipt('6', '5'), false],
    ['a catalog below the expected one', plain, receipt('3', '5'), false],
    ['a checkpoint revision without a mutation', plain, receipt('5', '5', { checkpointRevision: '8' }), false],
    ['a checkpoint exactly one more', withCheckpoint, receipt('5', '5', { checkpointRevision: '8' }), true],
    ['a checkpoint two more', withCheckpoint, receipt('5', '5', { checkpointRevision: '9' }), false],
    ['no checkpoint revision for a mutation', withCheckpoint, receipt('5', '5'), false],
    ['an extra member', plain, receipt('5', '5', { chunks: 1 }), false],
  ])('a window receipt with %s', async (_, sent, reply, accepted) => {
    const check = windowReceipt(reply, sent);
    if (accepted) await expect(check).resolves.toEqual(reply);
    else await expect(check).rejects.toThrow(ScanWindowValidationError);
  });

  it('accepts a batch receipt that moved further than a window may, but never backwards', async () => {
    const sent = batch((d) => ((d['expectedCatalogRevision'] = '4'), (d['expectedHealthRevision'] = '4')));
    await expect(batchReceipt(receipt('6', '5'), sent)).resolves.toEqual(receipt('6', '5'));
    await expect(batchReceipt(receipt('3', '5'), sent)).rejects.toThrow(ScanBatchValidationError);
    await expect(batchReceipt(receipt('6', '5', { extra: 1 }), sent)).rejects.toThrow(ScanBatchValidationError);
  });

  it.each([
    ['an uncommitted receipt', { ...receipt('5', '5'), committed: false }, 'Storage did not return a durable commit receipt.'],
    ['a revision given as a number', { ...receipt('5', '5'), healthRevision: 5 }, 'Saved revision is invalid.'],
  ])('refuses %s with the storage sentence', async (_, reply, message) => {
    await expect(windowReceipt(reply, plain)).rejects.toThrow(message);
  });
});

describe('revision successor', () => {
  it.each([
    ['0', '1'],
    ['9007199254740993', '9007199254740994'],
    ['9223372036854775806', '9223372036854775807'],
  ])('%s is followed by %s', (revision, next) => {
    expect(revisionSuccessor(revision)).toBe(next);
  });

  it.each(['9223372036854775807', '-1', '1.5', ''])('refuses to go past or start from %j', (revision) => {
    expect(() => revisionSuccessor(revision)).toThrow('Saved revision is invalid.');
  });
});

describe('compact patch application', () => {
  const catalog: CatalogDocument = { schemaVersion: 1, sources: [source], channels: [channel(0), channel(1)] };

  it('replaces known channels in place and appends new ones', () => {
    const renamed = { ...channel(1), name: 'Renamed' };
    const next = applyCompactPatch(catalog, {
      schemaVersion: 1, baseSourceCount: 1, baseChannelCount: 2, finalSourceCount: 1, finalChannelCount: 3,
      sources: [], channels: [renamed, channel(2)],
    }, [source]);
    expect(next.channels.map((c) => c.name)).toEqual(['Channel 0', 'Renamed', 'Channel 2']);
    expect(catalog.channels[1]!.name).toBe('Channel 1');
  });

  it('adds a new source and its channels', () => {
    const next = applyCompactPatch(catalog, {
      schemaVersion: 1, baseSourceCount: 1, baseChannelCount: 2, finalSourceCount: 2, finalChannelCount: 3,
      sources: [other], channels: [channel(9, 't')],
    }, [other]);
    expect(next.sources.map((s) => s.id)).toEqual(['s', 't']);
    expect(next.channels.at(-1)!.sourceId).toBe('t');
  });

  it.each([
    ['base counts of another catalog', { baseChannelCount: 1, finalChannelCount: 2 }, [source]],
    ['final counts that the result does not reach', { finalChannelCount: 4 }, [source]],
    ['a known channel moved to another source', { sources: [other], finalSourceCount: 2, channels: [channel(0, 't')], finalChannelCount: 2 }, [source, other]],
    ['a source whose saved record differs from the authorized one', {}, [{ ...source, name: 'Changed' }]],
  ])('refuses %s', (_, change, authorized) => {
    const value = {
      schemaVersion: 1, baseSourceCount: 1, baseChannelCount: 2, finalSourceCount: 1, finalChannelCount: 3,
      sources: [], channels: [channel(2)], ...change,
    };
    expect(() => applyCompactPatch(catalog, value, authorized)).toThrow('The compact scan catalog patch is invalid.');
  });

  const chained = (base: number, channels: ReturnType<typeof channel>[], final: number) => ({
    schemaVersion: 1, baseSourceCount: 1, baseChannelCount: base, finalSourceCount: 1, finalChannelCount: final, sources: [], channels,
  });

  it('applies the chained chunks of a window as the same chunks one after the other', () => {
    const chunks = [chained(2, [channel(2), { ...channel(0), name: 'Renamed' }], 3), chained(3, [channel(3), { ...channel(2), name: 'Again' }], 4)];
    const stepped = chunks.reduce((next, chunk) => applyCompactPatch(next, chunk, [source]), catalog);
    expect(applyCompactPatches(catalog, chunks, [source])).toEqual(stepped);
    expect(stepped.channels.map((c) => c.name)).toEqual(['Renamed', 'Channel 1', 'Again', 'Channel 3']);
    // A later chunk is checked against the counts the earlier ones left.
    expect(() => applyCompactPatches(catalog, [chunks[0]!, chained(2, [channel(4)], 3)], [source])).toThrow('The compact scan catalog patch is invalid.');
  });

  it('finds each channel where it is when two catalogs were patched from the same one', () => {
    // One save appended channel 5 where another, patched from the same catalog, appended channel 6.
    const first = applyCompactPatch(catalog, chained(2, [channel(5)], 3), [source]);
    const second = applyCompactPatch(catalog, chained(2, [channel(6), channel(5)], 4), [source]);
    expect(second.channels.map((c) => c.id)).toEqual(['c0', 'c1', 'c6', 'c5']);
    // Channel 5 is replaced in place in each, never appended twice.
    const renamed = { ...channel(5), name: 'Renamed' };
    expect(applyCompactPatch(second, chained(4, [renamed], 4), [source]).channels.map((c) => c.name))
      .toEqual(['Channel 0', 'Channel 1', 'Channel 6', 'Renamed']);
    expect(applyCompactPatch(first, chained(3, [renamed], 3), [source]).channels.map((c) => c.name))
      .toEqual(['Channel 0', 'Channel 1', 'Renamed']);
    // The catalog both came from still lacks it: appended there, under the counts that say so.
    expect(applyCompactPatch(catalog, chained(2, [renamed], 3), [source]).channels.map((c) => c.id)).toEqual(['c0', 'c1', 'c5']);
  });
});

describe('commit clients', () => {
  function bridge(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
    const calls: string[] = [];
    return {
      calls,
      bridge: {
        idFactory: () => '00000000-0000-4000-8000-000000000000',
        async invoke(command: string, args: Record<string, unknown>) {
          calls.push(command);
          const answer = answers[command];
          if (!answer) throw `Command ${command} not found`;
          return answer(args);
        },
      },
    };
  }
  const available = { available: () => true };

  it('turns windows off for the page when the probe command is missing, without sending a commit', async () => {
    const fake = bridge({});
    const client = createScanWindowClient(fake.bridge, available);
    expect(await client.capabilities()).toBeNull();
    await expect(client.commit(window([chunk(0, 1)]))).rejects.toThrow(ScanWindowValidationError);
    expect(fake.calls).toEqual(['scan_window_capabilities']);
  });

  it('never calls the core in the browser preview', async () => {
    const fake = bridge({});
    expect(await createScanBatchClient(fake.bridge, { available: () => false }).capabilities()).toBeNull();
    expect(fake.calls).toEqual([]);
  });

  // The code a failed save records: the refusal's own, never "unclassified" for a code the page knows.
  it.each([
    ['catalog-revision-stale', 'catalog-revision-stale', 'Saved catalog changed. Review again before saving.', 'unclassified'],
    ['sqlite-busy', 'sqlite-busy', 'The scan publication could not finish. Existing channels are retained.', 'sqlite-busy'],
    ['record-too-large', 'record-too-large', 'Catalog exceeds the 20 MiB storage limit.', 'record-too-large'],
    ['scan-batch-too-large', 'scan-batch-too-large', 'Catalog exceeds the 20 MiB storage limit.', 'scan-batch-too-large'],
    ['health-too-large', 'health-too-large', 'Health records exceed the supported bound.', 'health-too-large'],
    ['scan-checkpoint-too-large', 'scan-checkpoint-too-large', 'Scan checkpoint exceeds its storage bounds.', 'scan-checkpoint-too-large'],
    ['a code the page does not know', 'native-refusal-unclassified', 'The scan publication could not finish. Existing channels are retained.', 'unclassified'],
  ])('reports a window refusal of %s as %s', async (_, classified, message, code) => {
    const refusal = _ === 'a code the page does not know' ? 'disk-on-fire' : _;
    const fake = bridge({
      scan_window_capabilities: () => ({ schemaVersion: 1, scanWindow: 1, maxChunks: 4 }),
      commit_scan_window: () => {
        throw refusal;
      },
    });
    const seen: string[] = [];
    const failure = createScanWindowClient(fake.bridge, available).commit(window([chunk(0, 1)]), undefined, (code) => seen.push(code));
    await expect(failure).rejects.toThrow(message);
    if (refusal === 'catalog-revision-stale') await expect(failure).rejects.toBeInstanceOf(RecordRevisionConflictError);
    expect(seen).toEqual([classified]);
    expect(failureCode(await failure.catch((error: unknown) => error))).toBe(code);
    expect(failureClass(await failure.catch((error: unknown) => error), true)).toBe(
      message === 'The scan publication could not finish. Existing channels are retained.' ? 'publish-failed'
        : refusal === 'catalog-revision-stale' ? 'catalog-cas' : 'capacity');
  });

  it('sends a valid batch once and adopts its checked receipt', async () => {
    const sent: unknown[] = [];
    const fake = bridge({
      scan_batch_capabilities: () => ({ schemaVersion: 1, scanBatch: 1 }),
      commit_scan_batch: (args) => (sent.push(args['batch']), { committed: true, catalogRevision: '1', healthRevision: '1' }),
    });
    const client = createScanBatchClient(fake.bridge, available);
    expect(await client.commit(batch())).toEqual({ committed: true, catalogRevision: '1', healthRevision: '1' });
    await client.capabilities();
    expect(fake.calls).toEqual(['scan_batch_capabilities', 'commit_scan_batch']);
    expect(sent).toEqual([batch()]);
  });
});
