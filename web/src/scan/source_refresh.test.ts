import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import { browserPlaylistDownload } from './source_refresh';

const source = (location: string, extra: Partial<CatalogSource> = {}): CatalogSource =>
  ({ id: 's', name: 'List', location, kind: 'url', ...extra });
const body = (...chunks: Uint8Array[]) => new ReadableStream<Uint8Array>({
  start(controller) {
    for (const chunk of chunks) controller.enqueue(chunk);
    controller.close();
  },
});

describe('the browser preview’s playlist download', () => {
  const refused: Array<[string, CatalogSource, string]> = [
    ['a file source', source('import:abc', { kind: 'file' }), 'Read local files through the native file picker.'],
    ['another scheme', source('ftp://lists.test/a.m3u'), 'Playlist sources must use HTTP or HTTPS.'],
    ['HTTP without permission', source('http://lists.test/a.m3u'), 'HTTP requires explicit source permission.'],
    ['embedded credentials', source('https://user:secret@lists.test/a.m3u'), 'Credentials embedded in playlist URLs are not supported.'],
  ];
  it.each(refused)('refuses %s before fetching', async (_case, entry, message) => {
    let fetched = false;
    const fetcher = (async () => ((fetched = true), new Response('#EXTM3U\n'))) as typeof fetch;
    await expect(browserPlaylistDownload(entry, new AbortController().signal, fetcher)).rejects.toThrow(message);
    expect(fetched).toBe(false);
  });

  const answers: Array<[string, () => Response, string | RegExp]> = [
    ['a failure status', () => new Response('gone', { status: 410 }), 'Playlist download failed (410).'],
    ['no body', () => new Response(null, { status: 200 }), 'Playlist download has no content.'],
    ['invalid UTF-8', () => new Response(body(new Uint8Array([0x23, 0xff, 0x0a]))), /./],
    ['more than 20 MiB', () => new Response(body(new Uint8Array(20_971_521))), 'Playlist exceeds the 20 MiB limit.'],
  ];
  it.each(answers)('fails on %s', async (_case, answer, message) => {
    const fetcher = (async () => answer()) as typeof fetch;
    await expect(browserPlaylistDownload(source('https://lists.test/a.m3u'), new AbortController().signal, fetcher)).rejects.toThrow(message);
  });

  it('decodes a character split across chunks and fetches without credentials', async () => {
    const bytes = new TextEncoder().encode('#EXTM3U\n#EXTINF:-1,Café\n');
    const split = bytes.indexOf(0xc3) + 1;
    let init: RequestInit | undefined;
    const fetcher = (async (_address: string, options: RequestInit) => {
      init = options;
      return new Response(body(bytes.slice(0, split), bytes.slice(split)));
    }) as unknown as typeof fetch;
    const reply = await browserPlaylistDownload(source('http://lists.test/a.m3u', { allowHttp: true }), new AbortController().signal, fetcher);
    expect(reply).toEqual({ kind: 'catalog', text: '#EXTM3U\n#EXTINF:-1,Café\n' });
    expect(init?.credentials).toBe('omit');
  });
});
