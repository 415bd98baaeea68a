import { describe, expect, it, vi } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import { REGIONAL_METADATA_WARNING, type GeographyReader } from './geography_documents';
import type { PagedParserHandle } from './paged_parser';
import type { OpenInput } from './paged_source';
import { parsePlaylist, singleEntryPlaylist } from './playlist';
import { createSourceCollector, type SourceInspection } from './source_collector';

const source: CatalogSource = { id: 'src', name: 'My\nStream', location: 'https://live.example/a.m3u8', kind: 'url' };

// Records what was opened and how often each handle was disposed.
function opener() {
  const opened: Array<{ input: OpenInput; signal: AbortSignal | undefined; disposed: number }> = [];
  const open = async (input: OpenInput, signal?: AbortSignal): Promise<PagedParserHandle> => {
    const record = { input, signal, disposed: 0 };
    opened.push(record);
    return {
      entryCount: 1,
      warningCount: 0,
      warnings: [],
      pages: { [Symbol.asyncIterator]: () => ({ next: async () => ({ done: true, value: undefined }) }) },
      dispose: () => void (record.disposed += 1),
    };
  };
  return { opened, open };
}

const inspecting = (answer: SourceInspection | Error) => async () => {
  if (answer instanceof Error) throw answer;
  return answer;
};

describe('source collector', () => {
  it('wraps a stream source in a one-entry playlist that the parser reads as one channel', async () => {
    const { opened, open } = opener();
    const collector = createSourceCollector(inspecting({ kind: 'hls', mime: 'application/vnd.apple.mpegurl' }), open);
    const collection = await collector.collect(source);
    expect(collection.source).toEqual({ ...source, contentKind: 'hls', mediaMime: 'application/vnd.apple.mpegurl' });
    const text = opened[0]?.input.text as string;
    expect(text).toBe(singleEntryPlaylist('My\nStream', source.location));
    expect(parsePlaylist(text, 'src').channels).toEqual([
      { sourceId: 'src', providerId: 'direct', name: 'My Stream', category: 'Custom', urls: [source.location] },
    ]);
    collection.dispose();
    expect(opened[0]?.disposed).toBe(1);
    expect(opened[0]?.signal?.aborted).toBe(true);
  });

  it('passes a catalog text through', async () => {
    const { opened, open } = opener();
    const collector = createSourceCollector(inspecting({ kind: 'catalog', text: '#EXTM3U\n' }), open);
    await collector.collect(source);
    expect(opened[0]?.input).toEqual({ text: '#EXTM3U\n', source: { ...source, contentKind: 'catalog' } });
  });

  it.each([
    [{ ...source, kind: 'file' as const }, inspecting({ kind: 'catalog', text: '#EXTM3U' }), 'Choose the local playlist file again to collect it.'],
    [source, inspecting(new Error('http-404')), 'This source could not be read. Check its connection and access permission; saved channels were retained.'],
    [source, inspecting({ kind: 'unsupported' }), 'This source has no supported channel catalog or media. Saved channels were retained.'],
    [source, inspecting({ kind: 'catalog' }), 'Source playlist is empty or exceeds the 20 MiB limit. Saved channels were retained.'],
    [source, inspecting({ kind: 'catalog', text: 'x'.repeat(20_971_521) }), 'Source playlist is empty or exceeds the 20 MiB limit. Saved channels were retained.'],
  ])('refuses %#', async (record, inspect, message) => {
    const { opened, open } = opener();
    await expect(createSourceCollector(inspect, open).collect(record)).rejects.toThrow(message);
    expect(opened).toHaveLength(0);
  });

  it('collects one source at a time and cancels every open collection', async () => {
    const { opened, open } = opener();
    let answer!: (value: SourceInspection) => void;
    const collector = createSourceCollector(() => new Promise((resolve) => (answer = resolve)), open);
    const first = collector.collect(source);
    await expect(collector.collect(source)).rejects.toThrow('Source collection is busy or closed.');
    answer({ kind: 'media' });
    await first;
    const caller = new AbortController();
    const second = collector.collect(source, caller.signal);
    answer({ kind: 'media' });
    await second;
    caller.abort();
    expect(opened[1]?.signal?.aborted).toBe(true);
    collector.cancel();
    expect(opened.map((o) => o.disposed)).toEqual([1, 1]);
    collector.dispose();
    await expect(collector.collect(source)).rejects.toThrow('Source collection is busy or closed.');
  });

  describe('with the channel database\'s geography', () => {
    const database: CatalogSource = { id: 'db', name: 'Database', location: 'https://db.example/iptv/us.m3u', kind: 'url' };
    const documents = { documents: { countries: '[]', channels: '[]', subdivisions: '[]', feeds: '[]' } };
    const reader = (read: GeographyReader['read']): GeographyReader => ({ read, current: () => undefined, release: () => undefined });
    const origin = () => 'https://db.example';

    it.each<[string, CatalogSource, GeographyReader['read'], Partial<OpenInput>]>([
      ['hands a database source\'s documents to the parser', database, async () => documents, { geography: documents }],
      ['warns when the documents cannot be read', database, async () => Promise.reject(new Error('Information unavailable.')),
        { warnings: [REGIONAL_METADATA_WARNING] }],
      ['reads nothing for another source', source, async () => Promise.reject(new Error('not read')), {}],
    ])('%s', async (_name, record, read, extra) => {
      const { opened, open } = opener();
      const collector = createSourceCollector(inspecting({ kind: 'catalog', text: '#EXTM3U\n' }), open, undefined, { reader: reader(read), origin });
      await collector.collect(record);
      expect(opened[0]?.input).toEqual({ text: '#EXTM3U\n', source: { ...record, contentKind: 'catalog' }, ...extra });
    });

    it('fails a canceled collection while the documents are read', async () => {
      const { opened, open } = opener();
      const caller = new AbortController();
      let reading = false;
      const read: GeographyReader['read'] = (signal) => new Promise((_resolve, reject) => {
        reading = true;
        signal?.addEventListener('abort', () => reject(signal.reason));
      });
      const collector = createSourceCollector(inspecting({ kind: 'catalog', text: '#EXTM3U\n' }), open, undefined, { reader: reader(read), origin });
      const collecting = collector.collect(database, caller.signal);
      await vi.waitFor(() => expect(reading).toBe(true));
      caller.abort(new DOMException('Source collection canceled.', 'AbortError'));
      await expect(collecting).rejects.toMatchObject({ name: 'AbortError' });
      expect(opened).toHaveLength(0);
    });
  });
});
