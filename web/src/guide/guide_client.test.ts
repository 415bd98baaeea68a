import { describe, expect, it } from 'vitest';
import { fakeGuideCore, refuse } from './fake_guide_core';
import { guideClient, isConfigurationChange, MAX_GUIDE_FILE_BYTES, type GuideFile } from './guide_client';
import { ALIAS_REFERENCE, checkAliasDocument } from './aliases';
import { normalizeCategories } from '../native/guide_categories';

const receipt = (over: Record<string, unknown> = {}) => ({
  ticket: 'tk-1', sourceId: 'src-1', sourceRevision: 2, channels: 3, programs: 10, firstStartMs: 1_000,
  lastStartMs: 5_000, lastKnownStopMs: 9_000, proposed: false, ...over,
});

/** Bytes `start` to `start + length` of the i % 251 pattern: one period written, then doubled. */
function patternBytes(start: number, length: number): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < Math.min(length, 251); i += 1) bytes[i] = (start + i) % 251;
  for (let filled = 251; filled < length; filled *= 2) bytes.copyWithin(filled, 0, filled);
  return bytes;
}

/** A file of `size` bytes that reads back as byte i % 251 at offset i. */
function file(size: number): GuideFile {
  return { name: 'guide.xml', size, slice: (start, end) => new Blob([patternBytes(start, Math.max(0, Math.trunc(end - start)))]) };
}

const SOURCE = { id: 'g-1', name: 'Mirror', location: 'https://guide.example/a.xml', kind: 'url', allowHttp: false, revision: 4, updatedMs: null };

describe('guide client', () => {
  it('refuses every operation outside the installed app', async () => {
    const core = fakeGuideCore();
    core.isInstalled = false;
    const client = guideClient(core);
    await expect(client.sources()).rejects.toThrow('Program guide storage requires the installed app.');
    await expect(client.previewStored('src-1')).rejects.toThrow('Program guide storage requires the installed app.');
    expect(core.calls).toEqual([]);
  });

  it('checks the file size before sending anything', async () => {
    const core = fakeGuideCore({ runtime_info: { platform: 'windows', dataMode: 'portable' }, guide_preview_file: receipt() });
    const client = guideClient(core);
    await expect(client.previewStored('src-1', undefined, file(MAX_GUIDE_FILE_BYTES + 1))).rejects.toThrow('Guide input exceeds the 20 MiB limit.');
    await expect(client.previewStored('src-1', undefined, { ...file(1), size: 1.5 })).rejects.toThrow('The guide file size is invalid.');
    await expect(client.previewStored('src/1')).rejects.toThrow('The guide source identity is invalid.');
    expect(core.calls).toEqual([]);
    await expect(client.previewStored('src-1', undefined, file(MAX_GUIDE_FILE_BYTES))).resolves.toMatchObject({ ticket: 'tk-1' });
  });

  it('sends a desktop file once as the raw body, with the two ids as headers', async () => {
    const core = fakeGuideCore({ runtime_info: { platform: 'windows', dataMode: 'portable' }, guide_preview_file: receipt() });
    await guideClient(core).previewStored('src-1', undefined, file(300));
    expect(core.rawCalls).toHaveLength(1);
    const [raw] = core.rawCalls;
    expect(raw!.command).toBe('guide_preview_file');
    expect(raw!.body).toEqual(Uint8Array.from({ length: 300 }, (_, i) => i % 251));
    expect(raw!.headers).toEqual({ 'x-zorv-guide-source': 'src-1', 'x-zorv-guide-request': expect.any(String) });
    expect(core.named('guide_file_begin')).toEqual([]);
  });

  it('uploads in admitted chunks on the phone and always discards the upload', async () => {
    const appended: Array<[number, number]> = [];
    const core = fakeGuideCore({
      runtime_info: { platform: 'android', dataMode: 'app' },
      guide_file_begin: { uploadId: 'up-1', chunkBytes: 128 },
      guide_file_append: (args: Record<string, unknown>) => {
        const bytes = args['bytes'] as number[];
        appended.push([args['offset'] as number, bytes.length]);
        return { receivedBytes: (args['offset'] as number) + bytes.length };
      },
      guide_file_finish: receipt(),
      guide_file_discard: null,
    });
    await guideClient(core).previewStored('src-1', undefined, file(300));
    expect(core.named('guide_file_begin')[0]).toMatchObject({ sourceId: 'src-1', totalBytes: 300 });
    expect(appended).toEqual([[0, 128], [128, 128], [256, 44]]);
    expect(core.named('guide_file_discard')).toEqual([{ uploadId: 'up-1' }]);
  });

  it('refuses an admission of 32,769-byte chunks and still discards the admitted upload', async () => {
    const core = fakeGuideCore({
      runtime_info: { platform: 'android', dataMode: 'app' },
      guide_file_begin: { uploadId: 'up-2', chunkBytes: 32_769 },
      guide_file_discard: null,
    });
    await expect(guideClient(core).previewStored('src-1', undefined, file(10))).rejects.toThrow('The guide upload admission is invalid.');
    expect(core.named('guide_file_append')).toEqual([]);
    expect(core.named('guide_file_discard')).toEqual([{ uploadId: 'up-2' }]);
    expect(core.named('cancel_playlist')).toHaveLength(1);
  });

  it('hands a proposed preview\'s ticket over before refusing a receipt with a wrong revision', async () => {
    const core = fakeGuideCore({
      guide_preview_proposed_source: (args: Record<string, unknown>) =>
        receipt({ sourceId: (args['source'] as { id: string }).id, sourceRevision: 1, proposed: true }),
    });
    const tickets: string[] = [];
    await expect(guideClient(core).previewProposedSource('https://guide.example/b.xml', 'B', undefined, (t) => tickets.push(t)))
      .rejects.toThrow('The proposed program guide preview is invalid.');
    expect(tickets).toEqual(['tk-1']);
    const sent = core.named('guide_preview_proposed_source')[0]!;
    expect(sent['source']).toMatchObject({ kind: 'url', allowHttp: false, revision: 0, updatedMs: null });
    expect(core.named('cancel_playlist')).toEqual([{ requestId: sent['requestId'] }]);
  });

  it.each([
    ['http://guide.example/b.xml', 'B'],
    ['https://guide.example/b.xml#x', 'B'],
    ['https://user@guide.example/b.xml', 'B'],
    ['https://guide.example/b c.xml', 'B'],
    ['https://guide.example/b.xml', ' '],
  ])('refuses the proposed location %s named %j before sending', async (location, name) => {
    const core = fakeGuideCore();
    await expect(guideClient(core).previewProposedSource(location, name, undefined, () => undefined))
      .rejects.toThrow('The proposed program guide preview is invalid.');
    expect(core.calls).toEqual([]);
  });

  it('turns a stale connection into a configuration change and checks the crosswalk outcome', async () => {
    const crosswalk = { status: 'unavailable', code: 'guide-crosswalk-timeout', canonicalIdentities: 0, cacheHit: false };
    const core = fakeGuideCore({
      guide_connect_cached_catalog: (_args: Record<string, unknown>, call: number) => {
        if (call === 1) throw 'catalog-revision-stale';
        if (call === 2) return { catalogRevision: '5', matched: 2, unmatched: 1, reviewedCrosswalk: crosswalk };
        return { catalogRevision: '5', matched: 2, unmatched: 1, reviewedCrosswalk: { ...crosswalk, cacheHit: true } };
      },
    });
    const client = guideClient(core);
    const stale = await client.connectCached('5', [], [], 'req-1').catch((e: unknown) => e);
    expect(isConfigurationChange(stale)).toBe(true);
    expect((stale as Error).message).toBe('Program guide configuration changed.');
    const connected = await client.connectCached('5', [], [], 'req-2');
    expect(connected.reviewedCrosswalk).toEqual({ ...crosswalk, ambiguousIdentities: 0 });
    await expect(client.connectCached('5', [], [], 'req-3')).rejects.toThrow('Program guide identity metadata outcome is invalid.');
    // Another core code passes unchanged and is no configuration change.
    core.handlers.guide_connect_cached_catalog = refuse('sqlite-busy');
    const other = await client.connectCached('5', [], [], 'req-4').catch((e: unknown) => e);
    expect(other).toBe('sqlite-busy');
  });

  it('previews a location through its saved source, and refuses plain HTTP or a changed source', async () => {
    const core = fakeGuideCore({ guide_sources: [SOURCE], guide_preview: receipt({ sourceId: 'g-1' }) });
    const client = guideClient(core);
    const permission = { status: 'configured' as const, location: SOURCE.location, allowHttp: false, source: { ...SOURCE, kind: 'url' as const } };
    const tickets: string[] = [];
    await client.previewLocation(permission, 'Mirror', undefined, (t) => tickets.push(t));
    expect(core.named('guide_preview')[0]).toMatchObject({ sourceId: 'g-1' });
    expect(tickets).toEqual(['tk-1']);

    const moved = await client.previewLocation({ ...permission, source: { ...permission.source, id: 'g-2' } }, 'Mirror', undefined, () => undefined)
      .catch((e: unknown) => e);
    expect(isConfigurationChange(moved)).toBe(true);
    expect((moved as Error).message).toBe('Program guide configuration changed.');

    const plain = await client.previewLocation({ status: 'unconfigured', location: 'http://guide.example/c.xml', allowHttp: true, source: null },
      'C', undefined, () => undefined).catch((e: unknown) => e);
    expect((plain as Error).message).toBe('Program guide permission changed.');
  });
});

describe('reviewed alias document', () => {
  const pair = (i: number) => ({ catalogSourceId: 's', appChannelId: `c-${i}`, providerId: 'PGATour.us@SD', xmltvChannelId: '5de94dacb394a300099fa22a' });
  const document = (pairs: unknown[]) => ({ schemaVersion: 1, ...ALIAS_REFERENCE, pairs });

  it('accepts reviewed pairs and refuses 1,025 pairs, an unknown provider, a wrong channel or a repeated pair', () => {
    expect(checkAliasDocument(document([pair(1), pair(2)])).pairs).toHaveLength(2);
    const refused = [
      document(Array.from({ length: 1_025 }, (_, i) => pair(i))),
      document([{ ...pair(1), providerId: 'Other.us@SD' }]),
      document([{ ...pair(1), xmltvChannelId: '63a0e33a45264d000850ed7e' }]),
      document([pair(1), pair(1)]),
      { ...document([]), provenanceSha256: '0'.repeat(64) },
    ];
    for (const value of refused) {
      expect(() => checkAliasDocument(value)).toThrow('Reviewed program guide aliases are invalid or exceed their limit.');
    }
  });
});

describe('programme categories', () => {
  it('keeps the first of categories that fold alike, per language', () => {
    expect(normalizeCategories([{ text: ' Kids ' }, { text: 'kids' }, { text: 'KIDS', language: 'EN' }, { text: 'kids', language: 'en' }]))
      .toEqual([{ text: 'Kids' }, { text: 'KIDS', language: 'EN' }]);
  });

  it.each([
    [[{ text: '' }]],
    [[{ text: 'a\u0007' }]],
    [[{ text: 'a', language: 'en_US' }]],
    [[{ text: 'a', extra: 1 }]],
    [Array.from({ length: 33 }, (_, i) => ({ text: `c${i}` }))],
    [Array.from({ length: 9 }, (_, i) => ({ text: `${i}`.repeat(500) }))],
  ])('refuses %j', (value) => {
    expect(() => normalizeCategories(value)).toThrow('Invalid program categories.');
  });
});
