import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  browserDownloadSource, browserInspectSource, classifyContent, INSPECTION_EMPTY, INSPECTION_NOT_ADMITTED, INSPECTION_TOO_LARGE,
  PREFIX_BYTES, SOURCE_CREDENTIALS, SOURCE_EMPTY, SOURCE_ENCODING, SOURCE_HTTP_NOT_PERMITTED, SOURCE_NOT_ADDRESS, SOURCE_PROTOCOL,
  SOURCE_TOO_LARGE,
} from './preview_source_fetch';
import { InspectionFailure } from './probe_reply';

const address = (location: string, allowHttp = false, kind: 'url' | 'file' = 'url') => ({ kind, location, allowHttp });

const bytes = (...parts: Array<string | number[]>) =>
  new Uint8Array(parts.flatMap((part) => (typeof part === 'string' ? [...new TextEncoder().encode(part)] : part)));

describe('content classification', () => {
  const ts = new Uint8Array(200);
  ts[0] = 0x47;
  ts[188] = 0x47;
  it.each<[string, Uint8Array, string | undefined, { kind: string; mime?: string }]>([
    ['a playlist with HLS tags', bytes('#EXTM3U\n#EXT-X-VERSION:3\n'), undefined, { kind: 'hls' }],
    ['a playlist without them', bytes('#EXTM3U\n#EXTINF:-1,One\nhttps://a.test/1\n'), undefined, { kind: 'catalog' }],
    ['a playlist behind a byte-order mark and blank lines', bytes([0xef, 0xbb, 0xbf], '\n  #extm3u'), undefined, { kind: 'catalog' }],
    ['a header run into other text', bytes('#EXTM3UX\n'), undefined, { kind: 'unsupported' }],
    ['MP4 served as octet-stream', bytes([0, 0, 0, 24], 'ftypisom'), 'application/octet-stream', { kind: 'media', mime: 'video/mp4' }],
    ['Ogg', bytes('OggS', [0, 2]), undefined, { kind: 'media', mime: 'video/ogg' }],
    ['WebM', bytes([0x1a, 0x45, 0xdf, 0xa3, 1]), undefined, { kind: 'media', mime: 'video/webm' }],
    ['WAVE', bytes('RIFF', [0, 0, 0, 0], 'WAVE'), undefined, { kind: 'media', mime: 'audio/wav' }],
    ['AVI', bytes('RIFF', [0, 0, 0, 0], 'AVI '), undefined, { kind: 'media', mime: 'video/x-msvideo' }],
    ['a transport stream', ts, undefined, { kind: 'media', mime: 'video/mp2t' }],
    ['188 bytes of transport stream', ts.subarray(0, 188), 'text/plain', { kind: 'unsupported' }],
    ['ADTS audio', bytes([0xff, 0xf1, 0x50]), undefined, { kind: 'media', mime: 'audio/aac' }],
    ['MPEG audio', bytes([0xff, 0xfb, 0x90]), undefined, { kind: 'media', mime: 'audio/mpeg' }],
    ['ID3-tagged audio', bytes('ID3', [4, 0]), undefined, { kind: 'media', mime: 'audio/mpeg' }],
    ['an HTML page served as video', bytes('<!DOCTYPE html><html>'), 'video/mp4', { kind: 'unsupported' }],
    ['JSON', bytes('{"a":1}'), 'audio/mpeg', { kind: 'unsupported' }],
    ['unknown bytes served as audio', bytes([1, 2, 3]), 'Audio/MPEG; charset=x', { kind: 'media', mime: 'audio/mpeg' }],
    ['unknown bytes served as a playlist type', bytes([1, 2, 3]), 'audio/x-mpegurl', { kind: 'unsupported' }],
    ['unknown bytes without a type', bytes([1, 2, 3]), undefined, { kind: 'unsupported' }],
  ])('calls %s what it is', (_, prefix, mime, expected) => {
    expect(classifyContent(prefix, mime)).toEqual(expected);
  });
});

// A fetch stand-in answering one response whose body comes in the given chunks.
function serve(status: number, chunks: Uint8Array[] | null, headers: Record<string, string> = {}) {
  const asked: Array<[string, RequestInit | undefined]> = [];
  let pulled = 0;
  let canceled = false;
  const fetcher = (async (input: string, init?: RequestInit) => {
    asked.push([input, init]);
    const body = chunks === null ? null : new ReadableStream<Uint8Array>({
      pull(controller) {
        if (pulled < chunks.length) controller.enqueue(chunks[pulled++]!);
        else controller.close();
      },
      cancel() {
        canceled = true;
      },
    }, { highWaterMark: 0 });
    return new Response(body, { status, headers });
  }) as unknown as typeof fetch;
  return { fetcher, asked, pulled: () => pulled, canceled: () => canceled };
}

describe('browser source download', () => {
  it('reads a playlist whole, without credentials or referrer, with its type', async () => {
    const text = '#EXTM3U\n#EXTINF:-1,Ünï\nhttps://a.test/1\n';
    const encoded = new TextEncoder().encode(text);
    const server = serve(200, [encoded.subarray(0, 10), encoded.subarray(10)], { 'content-type': 'audio/x-mpegurl; charset=utf-8' });
    expect(await browserDownloadSource(address('https://lists.test/a.m3u'), undefined, server.fetcher)).toEqual({ kind: 'catalog', text, mime: 'audio/x-mpegurl' });
    expect(server.asked[0]![0]).toBe('https://lists.test/a.m3u');
    expect(server.asked[0]![1]).toMatchObject({ credentials: 'omit', referrerPolicy: 'no-referrer' });
  });

  it('stops reading at a recognised media start and at a full unsupported prefix', async () => {
    const media = serve(200, [bytes([0, 0, 0, 24], 'ftypisom'), new Uint8Array(PREFIX_BYTES), new Uint8Array(PREFIX_BYTES)]);
    expect(await browserDownloadSource(address('https://tv.test/live'), undefined, media.fetcher)).toEqual({ kind: 'media', mime: 'video/mp4' });
    expect([media.pulled(), media.canceled()]).toEqual([1, true]);
    const page = serve(200, [bytes('<html>'), new Uint8Array(PREFIX_BYTES), new Uint8Array(PREFIX_BYTES)]);
    expect(await browserDownloadSource(address('https://tv.test/page'), undefined, page.fetcher)).toEqual({ kind: 'unsupported' });
    expect(page.pulled()).toBe(2);
  });

  const refusedBeforeAsking = new Set([SOURCE_NOT_ADDRESS, SOURCE_PROTOCOL, SOURCE_HTTP_NOT_PERMITTED, SOURCE_CREDENTIALS]);
  it.each<[string, ReturnType<typeof address>, ReturnType<typeof serve>, string]>([
    ['a local file source', address('import:7f0c', true, 'file'), serve(200, []), SOURCE_NOT_ADDRESS],
    ['HTTP without permission', address('http://lists.test/a.m3u'), serve(200, []), SOURCE_HTTP_NOT_PERMITTED],
    ['another scheme', address('ftp://lists.test/a.m3u', true), serve(200, []), SOURCE_PROTOCOL],
    ['credentials in the address', address('https://me:pw@lists.test/a.m3u'), serve(200, []), SOURCE_CREDENTIALS],
    ['a user name alone over permitted HTTP', address('http://me@lists.test/a.m3u', true), serve(200, []), SOURCE_CREDENTIALS],
    ['no address at all', address('lists'), serve(200, []), SOURCE_PROTOCOL],
    ['no body', address('https://lists.test/a.m3u'), serve(200, null), SOURCE_EMPTY],
    ['a playlist past 20 MiB', address('https://lists.test/a.m3u'),
      serve(200, [bytes('#EXTM3U\n'), new Uint8Array(20_971_520 - 8), new Uint8Array(1)]), SOURCE_TOO_LARGE],
    ['a playlist that is not UTF-8', address('https://lists.test/a.m3u'), serve(200, [bytes('#EXTM3U\n#EXTINF:-1,', [0xff, 0xfe], '\n')]), SOURCE_ENCODING],
  ])('refuses %s', async (_, source, server, message) => {
    await expect(browserDownloadSource(source, undefined, server.fetcher)).rejects.toThrow(message);
    if (refusedBeforeAsking.has(message)) expect(server.asked).toEqual([]);
  });

  it('takes a playlist of exactly 20 MiB, and HTTP with permission', async () => {
    const server = serve(200, [bytes('#EXTM3U\n'), new Uint8Array(20_971_520 - 8).fill(0x0a)]);
    const inspection = await browserDownloadSource(address('http://lists.test/a.m3u', true), undefined, server.fetcher);
    expect([inspection.kind, inspection.text?.length]).toEqual(['catalog', 20_971_520]);
  });

});

describe('browser source inspection', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('answers media at its first chunk, a playlist whole, and never sends credentials or a referrer', async () => {
    const media = serve(200, [bytes([0, 0, 0, 24], 'ftypisom'), new Uint8Array(PREFIX_BYTES)], { 'content-type': 'application/octet-stream' });
    expect(await browserInspectSource('https://tv.test/live', false, undefined, media.fetcher)).toEqual({ kind: 'media', mime: 'video/mp4' });
    expect([media.pulled(), media.canceled()]).toEqual([1, true]);
    expect(media.asked[0]![1]).toMatchObject({ credentials: 'omit', referrerPolicy: 'no-referrer' });
    const stream = '#EXTM3U\n#EXT-X-TARGETDURATION:6\nseg1.ts\n';
    const hls = serve(200, [bytes(stream)], { 'content-type': 'Application/VND.Apple.MpegURL; charset=utf-8' });
    expect(await browserInspectSource('http://tv.test/a.m3u8', true, undefined, hls.fetcher))
      .toEqual({ kind: 'hls', text: stream, mime: 'application/vnd.apple.mpegurl' });
  });

  // Every admission refusal has the one text, and no request leaves for it.
  it.each<[string, string, boolean]>([
    ['HTTP without permission', 'http://lists.test/a.m3u', false],
    ['another scheme, even with HTTP allowed', 'ftp://lists.test/a.m3u', true],
    ['credentials', 'https://me:pw@lists.test/a.m3u', false],
    ['a user name alone', 'http://me@lists.test/a.m3u', true],
    ['something that is no address', 'lists', false],
  ])('refuses %s before asking', async (_, location, allowHttp) => {
    const server = serve(200, []);
    await expect(browserInspectSource(location, allowHttp, undefined, server.fetcher)).rejects.toThrow(INSPECTION_NOT_ADMITTED);
    expect(server.asked).toEqual([]);
  });

  const limit = 20_971_520;
  it.each<[string, Uint8Array[] | null, string]>([
    ['no body', null, INSPECTION_EMPTY],
    ['one byte past 20 MiB', [bytes('#EXTM3U\n'), new Uint8Array(limit - 8), new Uint8Array(1)], INSPECTION_TOO_LARGE],
    ['a playlist that is not UTF-8', [bytes('#EXTM3U\n#EXTINF:-1,', [0xc3, 0x28], '\n')], SOURCE_ENCODING],
  ])('fails %s with its own text', async (_, chunks, message) => {
    const server = serve(200, chunks);
    await expect(browserInspectSource('https://lists.test/a.m3u', false, undefined, server.fetcher)).rejects.toThrow(message);
    // A body cut off at the bound is released, not left to download.
    if (message === INSPECTION_TOO_LARGE) expect(server.canceled()).toBe(true);
  });

  it('takes a playlist of exactly 20 MiB', async () => {
    const server = serve(200, [bytes('#EXTM3U\n'), new Uint8Array(limit - 8).fill(0x0a)]);
    const inspection = await browserInspectSource('https://lists.test/a.m3u', false, undefined, server.fetcher);
    expect([inspection.kind, inspection.text?.length]).toEqual(['catalog', limit]);
  });

  it('gives up after 20 seconds even when the caller waits longer', async () => {
    vi.useFakeTimers();
    let seen: AbortSignal | undefined;
    const hanging = ((_: string, init?: RequestInit) => new Promise((_resolve, reject) => {
      seen = init!.signal!;
      seen.addEventListener('abort', () => reject(seen!.reason));
    })) as unknown as typeof fetch;
    const caller = new AbortController();
    const failure = browserInspectSource('https://lists.test/a.m3u', false, caller.signal, hanging).catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(19_999);
    expect(seen?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await failure).toMatchObject({ name: 'TimeoutError' });
    expect(caller.signal.aborted).toBe(false);
  });
});

describe('a refused answer', () => {
  const inspect = (fetcher: typeof fetch) => browserInspectSource('https://lists.test/a.m3u', false, undefined, fetcher);
  const download = (fetcher: typeof fetch) => browserDownloadSource(address('https://lists.test/a.m3u'), undefined, fetcher);
  it.each<[string, (fetcher: typeof fetch) => Promise<unknown>, string]>([
    ['the scan\'s inspection', inspect, 'The source request failed.'],
    ['the refresh\'s download', download, 'Playlist download failed (503).'],
  ])('fails %s with its status and Retry-After, and releases the body', async (_, read, message) => {
    const server = serve(503, [bytes('busy')], { 'retry-after': '120' });
    const failure = await read(server.fetcher).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(InspectionFailure);
    expect(failure).toMatchObject({ message, code: 'http', status: 503, retryAfter: '120' });
    expect(server.canceled()).toBe(true);
  });
});
