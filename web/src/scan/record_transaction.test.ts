import { describe, expect, it } from 'vitest';
import { canonicalCatalogText, type CatalogDocument } from '../records/catalog_document';
import { targetFingerprint, type HealthRecord } from './health_record';
import { encodeHealthPayload } from './health_payload';
import { handleTransactionRequest, prepareRecordUpdate, type RecordState } from './record_transaction';

const source = { id: 's', name: 'S', location: 'https://example.test/list.m3u', kind: 'url' as const, allowHttp: false };
const catalog = (urls: string[][]): CatalogDocument => ({
  schemaVersion: 1, sources: [source],
  channels: urls.map((list, i) => ({ id: `c${i}`, sourceId: 's', name: `C${i}`, category: '', urls: list })),
});

async function record(document: CatalogDocument, index: number, ordinal = 0, observedAt = 1000): Promise<HealthRecord> {
  const channel = document.channels[index]!;
  return {
    channelId: channel.id, sourceId: 's', checkedUrlOrdinal: ordinal,
    targetFingerprint: await targetFingerprint(source, channel, ordinal), schemaVersion: 1, platform: 'linux',
    observerProfile: 'probe', observedAt, verdict: 'Reachable', evidence: { kind: 'recognized-media-response' }, origin: 'local',
  };
}

const two = catalog([['https://example.test/0.m3u8', 'https://example.test/0b.m3u8'], ['https://example.test/1.m3u8']]);

async function state(document: CatalogDocument, records: HealthRecord[]): Promise<RecordState> {
  return { catalog: canonicalCatalogText(document), preferences: null, health: encodeHealthPayload(records), catalogRevision: '3', healthRevision: '2' };
}

describe('record transaction preparation', () => {
  it('leaves the catalog unchanged when only health arrives', async () => {
    const stored = await state(two, [await record(two, 0)]);
    const incoming = encodeHealthPayload([await record(two, 1)]);
    const prepared = await prepareRecordUpdate(stored, { health: incoming });
    expect(prepared).toMatchObject({ catalog: stored.catalog, catalogChanged: false, healthChanged: true });
    expect(JSON.parse(prepared.health!).records.map((r: HealthRecord) => r.channelId)).toEqual(['c0', 'c1']);
  });

  it('treats a catalog with the same canonical text as unchanged', async () => {
    const stored = await state(two, []);
    const reordered = JSON.stringify({ channels: two.channels, sources: two.sources, schemaVersion: 1 });
    expect((await prepareRecordUpdate(stored, { catalog: reordered })).catalogChanged).toBe(false);
  });

  it('drops the health of an address that a changed catalog no longer has at that slot', async () => {
    const stored = await state(two, [await record(two, 0), await record(two, 1)]);
    const moved = catalog([['https://example.test/0.m3u8', 'https://example.test/0b.m3u8'], ['https://example.test/other.m3u8']]);
    const prepared = await prepareRecordUpdate(stored, { catalog: JSON.stringify(moved) });
    expect(prepared.catalogChanged).toBe(true);
    expect(JSON.parse(prepared.health!).records.map((r: HealthRecord) => r.channelId)).toEqual(['c0']);
  });

  it('refuses incoming health of a slot the channel does not have', async () => {
    const stored = await state(two, []);
    const beyond = { ...(await record(two, 0, 1)), channelId: 'c1' };
    await expect(prepareRecordUpdate(stored, { health: encodeHealthPayload([beyond]) })).rejects.toThrow(
      'Incoming health belongs to a changed or missing target.',
    );
  });

  it.each([
    [{ kind: 'discard', jobId: 'j' }, null],
    [{ kind: 'discard', jobId: 'j', extra: 1 }, 'Invalid scan checkpoint mutation.'],
    [{ kind: 'advance' }, 'Invalid scan checkpoint mutation.'],
  ])('prepares the checkpoint mutation %j', async (mutation, expected) => {
    const run = prepareRecordUpdate(await state(two, []), { scanCheckpoint: mutation });
    if (expected === null) expect((await run).scanCheckpoint).toBeNull();
    else await expect(run).rejects.toThrow(expected);
  });

  it('answers the worker protocol with a failure reply instead of throwing', async () => {
    expect(await handleTransactionRequest({ snapshot: await state(two, []), update: { catalog: '{' } })).toEqual({ ok: false });
  });
});
