import { describe, expect, it } from 'vitest';
import { canonicalCatalogText, type CatalogDocument } from './catalog_document';
import { targetFingerprint, type HealthRecord } from './health_record';
import { encodeHealthPayload } from './health_payload';
import { buildReferenceCheckpoint, CHECKPOINT_INVALID, packCheckpoint } from './checkpoint_document';
import { buildPlainCheckpoint } from './checkpoint_rules';
import { handleTransactionRequest, prepareRecordUpdate, readStoredCheckpoint, type RecordState } from './record_transaction';
import { checkpointInput, publishedCatalog, scanSource } from './record_transaction_fixture';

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

describe('record transaction checkpoint saves in the browser preview', () => {
  const published = publishedCatalog;
  const stateWith = (catalogDocument: CatalogDocument, preferences: string | null = null): RecordState => ({
    catalog: canonicalCatalogText(catalogDocument), preferences, health: null, catalogRevision: '3', healthRevision: '0',
  });
  const plainText = async () => JSON.stringify(await buildPlainCheckpoint(checkpointInput()));

  it.each(['plain', 'reference', 'packed'] as const)('prepares a %s save with its document and job id', async (form) => {
    const reference = await buildReferenceCheckpoint(checkpointInput());
    const text = form === 'plain' ? await plainText() : JSON.stringify(form === 'packed' ? await packCheckpoint(reference) : reference);
    const prepared = await prepareRecordUpdate(stateWith(published), { scanCheckpoint: { kind: 'save', checkpoint: text } });
    expect(JSON.parse(prepared.scanCheckpoint!)).toEqual(JSON.parse(text));
    expect(prepared.scanCheckpointJobId).toBe('job-1');
  });

  it.each([
    ['a document of another catalog revision', { ...stateWith(published), catalogRevision: '2' }, 'Saved catalog changed. Review again before saving.'],
    ['a preferred region the scan did not use', stateWith(published, JSON.stringify({ preferredRegion: { country: 'US', origin: 'ip' } })),
      'Scan configuration changed. Rescan before saving.'],
    ['a published channel missing from the catalog', stateWith({ ...published, channels: [] }), CHECKPOINT_INVALID],
    ['its source missing from the catalog', stateWith({ schemaVersion: 1, sources: [], channels: [] }), CHECKPOINT_INVALID],
  ])('refuses a save with %s', async (_name, state, message) => {
    const run = prepareRecordUpdate(state, { scanCheckpoint: { kind: 'save', checkpoint: await plainText() } });
    await expect(run).rejects.toThrow(message);
  });

  it('admits a source outside the catalog that a reviewed provider of the preferences lists', async () => {
    const provider = { id: 'p', name: 'P', location: scanSource.location, provenance: 'registry', allowHttp: true };
    // Nothing published yet, so an empty catalog holds every published channel.
    const text = JSON.stringify(await buildPlainCheckpoint({ ...checkpointInput(), providers: [provider], publishedKeys: [] }));
    const save = { scanCheckpoint: { kind: 'save', checkpoint: text } };
    const empty: CatalogDocument = { schemaVersion: 1, sources: [], channels: [] };
    const listed = await prepareRecordUpdate(stateWith(empty, JSON.stringify({ reviewedChannelProviders: [provider] })), save);
    expect(listed.scanCheckpointJobId).toBe('job-1');
    const unlisted = JSON.stringify({ reviewedChannelProviders: [{ ...provider, location: 'https://other.example/list.m3u' }] });
    await expect(prepareRecordUpdate(stateWith(empty, unlisted), save)).rejects.toThrow(CHECKPOINT_INVALID);
  });

  it('reads a stored checkpoint as the core would', async () => {
    const text = await plainText();
    const read = (value: string | null, jobId: unknown) => readStoredCheckpoint({ value, jobId, checkpointRevision: '5', catalogRevision: '3' });
    const revisions = { checkpointRevision: '5', catalogRevision: '3' };
    expect(await read(null, 'job-1')).toEqual({ ...revisions, checkpoint: null, checkpointStatus: 'absent', jobId: null });
    expect(await read(text, 'job-1')).toEqual({ ...revisions, checkpoint: text, checkpointStatus: 'valid', jobId: 'job-1' });
    expect(await read(text, 'job-2')).toEqual({ ...revisions, checkpoint: null, checkpointStatus: 'invalid', jobId: 'job-2' });
    expect(await read('{"schemaVersion":1}', 'job-1')).toMatchObject({ checkpointStatus: 'invalid', checkpoint: null });
    expect(await read(text, 'https://x')).toMatchObject({ checkpointStatus: 'invalid', jobId: null });
    expect(await handleTransactionRequest({ checkpointRead: { value: text, jobId: 'job-1', ...revisions } }))
      .toEqual({ ok: true, value: { ...revisions, checkpoint: text, checkpointStatus: 'valid', jobId: 'job-1' } });
  });
});
