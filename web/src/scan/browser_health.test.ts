import { afterEach, describe, expect, it, vi } from 'vitest';
import { browserInspectHealth, HEALTH_TOO_LARGE, REDIRECT_OPAQUE, REDIRECT_UNSAFE } from './browser_health';
import { ADDRESS_INCOMPLETE, ADDRESS_REFUSED, BUDGET_INVALID, HEALTH_CANCELED, HEALTH_FAILED } from '../sources/health_probe';
import { InspectionFailure } from '../sources/probe_reply';
import { SOURCE_ENCODING } from '../sources/preview_source_fetch';
import { createMediaEvidenceProbe } from '../sources/stream_check';
import { verdictOf } from '../records/health_record';

const MiB = 1_048_576;
const bytes = (...parts: Array<string | number[]>) =>
  new Uint8Array(parts.flatMap((part) => (typeof part === 'string' ? [...new TextEncoder().encode(part)] : part)));

/** A body in these chunks that counts what was pulled and whether it was cancelled. */
function body(chunks: Uint8Array[]) {
  const state = { pulled: 0, canceled: false };
  const stream = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (state.pulled < chunks.length) controller.enqueue(chunks[state.pulled++]!);
      else controller.close();
    },
    cancel() {
      state.canceled = true;
    },
  }, { highWaterMark: 0 });
  return { stream, state };
}

type Answer = Response | (() => Response);
const redirect = (status: number, location?: string) =>
  new Response(null, { status, headers: location === undefined ? {} : { location } });
const ok = (text: string, headers: Record<string, string> = {}) => new Response(text, { status: 200, headers });
const opaque = () => {
  const response = new Response(null, { status: 200 });
  Object.defineProperty(response, 'type', { value: 'opaqueredirect' });
  Object.defineProperty(response, 'status', { value: 0 });
  return response;
};

/** A fetch stand-in answering one request after the other, recording the addresses and options. */
function server(...answers: Answer[]) {
  const asked: Array<{ url: string; init: RequestInit | undefined }> = [];
  const fetcher = (async (input: string, init?: RequestInit) => {
    asked.push({ url: input, init });
    const answer = answers[asked.length - 1];
    if (!answer) throw new Error('no more answers');
    return typeof answer === 'function' ? answer() : answer;
  }) as unknown as typeof fetch;
  return { fetcher, asked };
}

const PLAYLIST = '#EXTM3U\n#EXTINF:-1,One\nhttps://a.test/1\n';

describe('browser health inspection', () => {
  it('follows redirects by hand, without credentials or referrer, and inspects the final answer', async () => {
    const chain = server(redirect(302, '/moved#part'), redirect(307, 'https://cdn.test/list.m3u'), ok(PLAYLIST, { 'content-type': 'audio/x-mpegurl' }));
    const result = await browserInspectHealth('https://lists.test/a.m3u#top', false, undefined, 20_000, chain.fetcher);
    expect(result).toEqual({ status: 200, kind: 'catalog', mime: 'audio/x-mpegurl' });
    expect(chain.asked.map((entry) => entry.url)).toEqual(['https://lists.test/a.m3u', 'https://lists.test/moved', 'https://cdn.test/list.m3u']);
    for (const { init } of chain.asked) expect(init).toMatchObject({ credentials: 'omit', referrerPolicy: 'no-referrer', redirect: 'manual' });
  });

  const five = Array.from({ length: 5 }, (_, i) => () => redirect(301, `/hop${i + 1}`));
  it.each<[string, Answer[], string, number]>([
    ['an opaque redirect', [opaque], REDIRECT_OPAQUE, 1],
    ['a redirect without Location', [redirect(303)], REDIRECT_UNSAFE, 1],
    ['a redirect answering the sixth request', [...five, redirect(308, '/hop6')], REDIRECT_UNSAFE, 6],
    ['a redirect to plain HTTP without permission', [redirect(302, 'http://lists.test/a.m3u')], ADDRESS_REFUSED, 1],
    ['a redirect to an address with credentials', [redirect(302, 'https://user:pw@lists.test/a.m3u')], ADDRESS_REFUSED, 1],
    ['a redirect to another scheme', [redirect(302, 'ftp://lists.test/a.m3u')], ADDRESS_REFUSED, 1],
  ])('refuses %s, never requesting further', async (_, answers, message, requests) => {
    const chain = server(...answers, ok(PLAYLIST));
    await expect(browserInspectHealth('https://lists.test/a.m3u', false, undefined, 20_000, chain.fetcher)).rejects.toThrow(message);
    expect(chain.asked).toHaveLength(requests);
  });

  it('takes five redirects and reads the sixth answer', async () => {
    const chain = server(...five, ok(PLAYLIST));
    expect(await browserInspectHealth('https://lists.test/a.m3u', false, undefined, 20_000, chain.fetcher)).toMatchObject({ status: 200, kind: 'catalog' });
    expect(chain.asked.at(-1)!.url).toBe('https://lists.test/hop5');
  });

  it.each<[string, Response, object]>([
    ['a refusal with its Retry-After', new Response('busy', { status: 503, headers: { 'retry-after': '120' } }), { status: 503, retryAfter: '120' }],
    ['a Retry-After past 128 bytes, dropped', new Response(null, { status: 429, headers: { 'retry-after': 'x'.repeat(129) } }), { status: 429 }],
    ['a Retry-After with a control character, dropped', new Response(null, { status: 429, headers: { 'retry-after': 'a\tb' } }), { status: 429 }],
    ['a redirect status outside the followed ones', new Response(null, { status: 304 }), { status: 304 }],
    ['a success without a body', new Response(null, { status: 204 }), { status: 204, kind: 'unsupported' }],
    ['an HLS playlist, with its header type', ok('#EXTM3U\n#EXT-X-VERSION:3\n'), { status: 200, kind: 'hls', mime: 'text/plain' }],
    ['MP4 served as octet-stream', new Response(bytes([0, 0, 0, 24], 'ftypisom'), { headers: { 'content-type': 'application/octet-stream' } }), { status: 200, kind: 'media', mime: 'video/mp4' }],
    ['unknown bytes served as audio', new Response(bytes([1, 2, 3]), { headers: { 'content-type': 'audio/mpeg' } }), { status: 200, kind: 'media', mime: 'audio/mpeg' }],
    ['markup served as audio', ok('<html><body>', { 'content-type': 'audio/mpeg' }), { status: 200, kind: 'unsupported' }],
    ['blank text served as audio', ok('   \n', { 'content-type': 'audio/mpeg' }), { status: 200, kind: 'unsupported' }],
  ])('answers %s', async (_, response, expected) => {
    expect(await browserInspectHealth('https://tv.test/live', false, undefined, 20_000, server(response).fetcher)).toEqual(expected);
  });

  it('lets no header type decide while the body so far is only the start of a byte-order mark', async () => {
    const split = body([bytes([0xef]), bytes([0xbb, 0xbf], PLAYLIST)]);
    const response = new Response(split.stream, { headers: { 'content-type': 'audio/mpeg' } });
    expect(await browserInspectHealth('https://tv.test/live', false, undefined, 20_000, server(response).fetcher))
      .toEqual({ status: 200, kind: 'catalog', mime: 'audio/mpeg' });
  });

  it('stops reading a media body at its start', async () => {
    const media = body([bytes('OggS', [0, 2]), new Uint8Array(MiB), new Uint8Array(MiB)]);
    const response = new Response(media.stream, { headers: { 'content-length': String(100 * MiB) } });
    expect(await browserInspectHealth('https://tv.test/live', false, undefined, 20_000, server(response).fetcher))
      .toEqual({ status: 200, kind: 'media', mime: 'video/ogg' });
    expect(media.state).toEqual({ pulled: 1, canceled: true });
  });

  it('refuses a playlist past 20 MiB, by its declared length before reading on, or by its body', { timeout: 60_000 }, async () => {
    const declared = body([bytes(PLAYLIST), new Uint8Array(MiB)]);
    const long = new Response(declared.stream, { headers: { 'content-length': String(20 * MiB + 1) } });
    await expect(browserInspectHealth('https://tv.test/a.m3u', false, undefined, 20_000, server(long).fetcher)).rejects.toThrow(HEALTH_TOO_LARGE);
    expect(declared.state).toEqual({ pulled: 1, canceled: true });

    const filler = new Uint8Array(MiB).fill(0x0a);
    const growing = body([bytes(PLAYLIST), ...Array.from({ length: 20 }, () => filler)]);
    await expect(browserInspectHealth('https://tv.test/a.m3u', false, undefined, 20_000, server(new Response(growing.stream)).fetcher))
      .rejects.toThrow(HEALTH_TOO_LARGE);
    expect(growing.state.canceled).toBe(true);

    const exact = new Uint8Array(20 * MiB).fill(0x0a);
    exact.set(bytes(PLAYLIST));
    expect(await browserInspectHealth('https://tv.test/a.m3u', false, undefined, 20_000, server(new Response(exact)).fetcher))
      .toEqual({ status: 200, kind: 'catalog' });
  });

  it('refuses a playlist that is not strict UTF-8, but not media that is not text', async () => {
    const latin = new Response(bytes('#EXTM3U\n#EXTINF:-1,Caf', [0xe9], '\nhttps://a.test/1\n'));
    await expect(browserInspectHealth('https://tv.test/a.m3u', false, undefined, 20_000, server(latin).fetcher)).rejects.toThrow(SOURCE_ENCODING);
    const mpeg = new Response(bytes([0xff, 0xfb, 0x90, 0xe9, 0xff]));
    expect(await browserInspectHealth('https://tv.test/a.mp3', false, undefined, 20_000, server(mpeg).fetcher)).toMatchObject({ kind: 'media' });
  });

  it.each<[string, string, boolean, number, string]>([
    ['a budget other than 20, 45 or 60 seconds', 'https://tv.test/a', false, 30_000, BUDGET_INVALID],
    ['an address that does not parse', 'tv.test/a', false, 20_000, ADDRESS_INCOMPLETE],
    ['plain HTTP without permission', 'http://tv.test/a', false, 20_000, ADDRESS_REFUSED],
    ['credentials', 'https://me@tv.test/a', true, 20_000, ADDRESS_REFUSED],
    ['an address past 16,384 characters', `https://tv.test/${'a'.repeat(16_369)}`, false, 20_000, ADDRESS_REFUSED],
  ])('refuses %s before any request', async (_, address, allowHttp, budget, message) => {
    const chain = server(ok(PLAYLIST));
    await expect(browserInspectHealth(address, allowHttp, undefined, budget, chain.fetcher)).rejects.toThrow(message);
    expect(chain.asked).toHaveLength(0);
  });
});

// A fetch that never answers and rejects the way a browser does when its signal aborts.
const hanging = (() => {
  const fetcher = (_input: string, init?: RequestInit) => new Promise<Response>((_resolve, reject) => {
    const abort = () => reject(new DOMException('The operation was aborted.', 'AbortError'));
    if (init?.signal?.aborted) abort();
    init?.signal?.addEventListener('abort', abort, { once: true });
  });
  return fetcher as unknown as typeof fetch;
})();

describe('browser health failures and their evidence', () => {
  afterEach(() => void vi.useRealTimers());

  it('fails with "timeout" when the budget ends, and with an abort error when the caller cancels', async () => {
    vi.useFakeTimers();
    const timed = browserInspectHealth('https://tv.test/a', false, undefined, 45_000, hanging).catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(45_000);
    const timeout = await timed;
    expect(timeout).toBeInstanceOf(InspectionFailure);
    expect((timeout as InspectionFailure).code).toBe('timeout');

    const caller = new AbortController();
    const canceled = browserInspectHealth('https://tv.test/a', false, caller.signal, 20_000, hanging).catch((error: unknown) => error);
    caller.abort();
    const error = await canceled;
    expect([(error as Error).name, (error as Error).message]).toEqual(['AbortError', HEALTH_CANCELED]);
  });

  it('words a network error as the general health failure', async () => {
    const failing = (async () => {
      throw new TypeError('Failed to fetch');
    }) as unknown as typeof fetch;
    await expect(browserInspectHealth('https://tv.test/a', false, undefined, 20_000, failing)).rejects.toThrow(HEALTH_FAILED);
  });

  const probe = (fetcher: typeof fetch, offline = false) => createMediaEvidenceProbe({
    inspect: (address, allowHttp, signal, budget) => browserInspectHealth(address, allowHttp, signal, budget, fetcher),
    offline: () => offline,
  });
  const failing = (async () => {
    throw new TypeError('Failed to fetch');
  }) as unknown as typeof fetch;

  it.each<[string, () => Promise<unknown>, object, string]>([
    ['a playing stream', () => probe(server(new Response(bytes('OggS'))).fetcher)('https://tv.test/a', false, undefined, 20_000),
      { kind: 'http', status: 200, contentRecognized: true }, 'Reachable'],
    ['a refused stream', () => probe(server(new Response(null, { status: 403 })).fetcher)('https://tv.test/a', false, undefined, 20_000),
      { kind: 'http', status: 403 }, 'AccessDenied'],
    ['a playlist where a stream was expected', () => probe(server(ok(PLAYLIST)).fetcher)('https://tv.test/a', false, undefined, 20_000),
      { kind: 'unsupported' }, 'UnsupportedHere'],
    ['an opaque redirect', () => probe(server(opaque()).fetcher)('https://tv.test/a', false, undefined, 20_000),
      { kind: 'network-failure' }, 'TemporaryUnavailable'],
    ['a failure while online', () => probe(failing)('https://tv.test/a', false, undefined, 20_000),
      { kind: 'network-failure' }, 'TemporaryUnavailable'],
    ['a failure while the browser reports itself offline', () => probe(failing, true)('https://tv.test/a', false, undefined, 20_000),
      { kind: 'local-network-unavailable' }, 'NotChecked'],
    ['a canceled check', () => probe(hanging)('https://tv.test/a', false, AbortSignal.abort(), 20_000), { kind: 'canceled' }, 'Canceled'],
  ])('turns %s into evidence', async (_, run, evidence, verdict) => {
    const result = await run();
    expect(result).toEqual(evidence);
    expect(verdictOf(result as never)).toBe(verdict);
  });
});
