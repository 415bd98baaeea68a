import { describe, expect, it, vi } from 'vitest';
import { linkSignals, ResourceLedger, RunTracker } from './ledger';
import {
  createLoaderFactory,
  parseMediaFrame,
  rangeText,
  type FetchRequest,
  type LoaderCallbacks,
  type LoaderContext,
  type Transport,
} from './loader';

function frame(header: unknown, body: Uint8Array = new Uint8Array(), length?: number): ArrayBuffer {
  const text = new TextEncoder().encode(JSON.stringify(header));
  const bytes = new Uint8Array(4 + text.length + body.length);
  new DataView(bytes.buffer).setUint32(0, length ?? text.length, true);
  bytes.set(text, 4);
  bytes.set(body, 4 + text.length);
  return bytes.buffer;
}

describe('media frame', () => {
  it('reads status, headers, final address and body', () => {
    const parsed = parseMediaFrame(
      frame({ status: 200, headers: { 'Content-Type': 'video/mp2t' }, url: 'https://a/b' }, new Uint8Array([1, 2, 3])),
    );
    expect(parsed).toMatchObject({ status: 200, headers: { 'content-type': 'video/mp2t' }, url: 'https://a/b' });
    expect([...parsed.body]).toEqual([1, 2, 3]);
  });

  it.each([
    ['a header length of 1', frame({ status: 200, headers: {} }, undefined, 1)],
    ['a header past the end', frame({ status: 200, headers: {} }, undefined, 500)],
    ['fewer than 4 bytes', new Uint8Array([1, 0]).buffer],
    ['no status', frame({ headers: {} })],
    ['headers that are a list', frame({ status: 200, headers: [] })],
    ['a text reply', 'text'],
  ])('refuses %s', (_name, reply) => {
    expect(() => parseMediaFrame(reply)).toThrow('media-frame-invalid');
  });

  it('keeps only consistent timing', () => {
    const timed = (timing: unknown) => parseMediaFrame(frame({ status: 200, headers: {}, timing }), 100).timing;
    expect(timed({ version: 1, firstByteMs: 10, completeMs: 50 })).toEqual({ firstByteMs: 10, completeMs: 50 });
    expect(timed({ version: 1, firstByteMs: 60, completeMs: 50 })).toBeUndefined();
    expect(timed({ version: 1, firstByteMs: 10, completeMs: 500 })).toBeUndefined();
    expect(timed({ version: 2, firstByteMs: 10, completeMs: 50 })).toBeUndefined();
  });
});

describe('range text', () => {
  it.each([
    [100, 200, 'bytes=100-199'],
    [100, undefined, 'bytes=100-'],
    [0, 0, null],
    [undefined, undefined, null],
    [-1, undefined, undefined],
    [100, 100, undefined],
  ])('%j..%j is %j', (start, end, expected) => {
    expect(rangeText(start, end)).toBe(expected);
  });
});

interface Harness {
  transport: Transport & { requests: FetchRequest[]; cancels: string[]; opened: string[]; closed: string[] };
  answer(index: number, reply: unknown): void;
  fail(index: number, error: unknown): void;
}

function harness(): Harness {
  const pending: Array<{ resolve(value: unknown): void; reject(error: unknown): void }> = [];
  const transport = {
    requests: [] as FetchRequest[],
    cancels: [] as string[],
    opened: [] as string[],
    closed: [] as string[],
    load(request: FetchRequest) {
      transport.requests.push(request);
      return new Promise((resolve, reject) => pending.push({ resolve, reject }));
    },
    cancel: async (id: string) => void transport.cancels.push(id),
    openSession: async (id: string) => void transport.opened.push(id),
    closeSession: async (id: string) => void transport.closed.push(id),
  };
  return {
    transport,
    answer: (index, reply) => pending[index]!.resolve(reply),
    fail: (index, error) => pending[index]!.reject(error),
  };
}

function callbacks(): LoaderCallbacks & { calls: Array<[string, ...unknown[]]> } {
  const calls: Array<[string, ...unknown[]]> = [];
  return {
    calls,
    onSuccess: (response) => calls.push(['success', response]),
    onError: (error, _context, details) => calls.push(['error', error, details]),
    onTimeout: () => calls.push(['timeout']),
    onAbort: () => calls.push(['abort']),
  };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const segment = (url: string, extra: Partial<LoaderContext> = {}): LoaderContext => ({
  url,
  responseType: 'arraybuffer',
  frag: {},
  ...extra,
});

describe('transport loader', () => {
  it('fetches inside one media session and closes it', async () => {
    const h = harness();
    const ledger = new ResourceLedger();
    const factory = createLoaderFactory({ allowHttp: () => true, transport: h.transport, ledger });
    const loader = new factory.Loader();
    const kept = loader.stats;
    const cb = callbacks();
    loader.load(segment('http://127.0.0.1/a.ts', { rangeStart: 100, rangeEnd: 200 }), {}, cb);
    await flush();
    expect(h.transport.opened).toHaveLength(1);
    expect(h.transport.requests[0]).toMatchObject({
      url: 'http://127.0.0.1/a.ts',
      allowHttp: true,
      range: 'bytes=100-199',
      sessionId: h.transport.opened[0],
    });
    h.answer(0, frame({ status: 200, headers: { age: '3' } }, new Uint8Array(10)));
    await flush();
    expect(cb.calls[0]![0]).toBe('success');
    expect(loader.getCacheAge()).toBe(3);
    // The library reads the statistics through the object it was given before the load.
    expect(kept.loaded).toBe(10);
    expect(kept).toBe(loader.stats);
    await factory.close();
    await factory.settled(100);
    expect(h.transport.closed).toEqual(h.transport.opened);
    const counts = ledger.snapshot().counts;
    expect(Object.values(counts).every((count) => count === 0)).toBe(true);
  });

  it.each([
    ['credentials', 'https://user:pass@example.com/a.m3u8', () => true],
    ['plain HTTP without permission', 'http://example.com/a.m3u8', () => false],
    ['another scheme', 'ftp://example.com/a.m3u8', () => true],
  ])('refuses %s without calling the core', async (_name, url, allowHttp) => {
    const h = harness();
    const factory = createLoaderFactory({ allowHttp, transport: h.transport });
    const cb = callbacks();
    new factory.Loader().load({ url, responseType: 'text' }, {}, cb);
    await flush();
    expect(h.transport.requests).toHaveLength(0);
    expect(cb.calls[0]).toMatchObject([
      'error',
      { code: 0, text: 'source-policy-refused' },
      { playbackTransportError: { category: 'source-policy-refused', phase: 'unknown' } },
    ]);
    await factory.close();
  });

  it('reports an HTTP status as an error, not a timeout', async () => {
    const h = harness();
    const factory = createLoaderFactory({ allowHttp: () => true, transport: h.transport });
    const cb = callbacks();
    new factory.Loader().load(segment('http://x/404.ts'), {}, cb);
    await flush();
    h.answer(0, frame({ status: 404, headers: {} }));
    await flush();
    expect(cb.calls.map((call) => call.slice(0, 2))).toEqual([['error', { code: 404, text: 'source-http-error' }]]);
    await factory.close();
  });

  it.each([
    ['a 17 MiB segment', segment('https://x/a.ts'), 17 * 1024 * 1024, 'media-too-large'],
    ['a 2 MiB JSON', { url: 'https://x/a.json', responseType: 'json' }, 2 * 1024 * 1024, 'json-too-large'],
  ])('refuses %s', async (_name, context, size, text) => {
    const h = harness();
    const factory = createLoaderFactory({ allowHttp: () => true, transport: h.transport });
    const cb = callbacks();
    new factory.Loader().load(context, {}, cb);
    await flush();
    h.answer(0, frame({ status: 200, headers: {} }, new Uint8Array(size)));
    await flush();
    expect(cb.calls.map((call) => call.slice(0, 2))).toEqual([['error', { code: 0, text }]]);
    await factory.close();
  });

  it('maps a failed command to its transport category', async () => {
    const h = harness();
    const factory = createLoaderFactory({ allowHttp: () => true, transport: h.transport });
    const cb = callbacks();
    new factory.Loader().load(segment('https://x/a.ts'), {}, cb);
    await flush();
    h.fail(0, '{"category":"timeout","phase":"body"}');
    await flush();
    expect(cb.calls).toMatchObject([
      ['error', { code: 0, text: 'timeout' }, { playbackTransportError: { category: 'timeout', phase: 'body' } }],
    ]);
    await factory.close();
  });

  it('cancels an aborted load exactly once and drops its late reply', async () => {
    const h = harness();
    const factory = createLoaderFactory({ allowHttp: () => true, transport: h.transport });
    const loader = new factory.Loader();
    const cb = callbacks();
    loader.load(segment('https://x/a.ts'), {}, cb);
    await flush();
    loader.abort();
    loader.abort();
    h.answer(0, frame({ status: 200, headers: {} }));
    await flush();
    expect(h.transport.cancels).toEqual([h.transport.requests[0]!.requestId]);
    expect(cb.calls).toEqual([['abort']]);
    await factory.close();
  });

  // A seek in an on-demand title: the library drops the range it was loading and asks the same
  // loader for the range at the new position, with or without aborting it first.
  it.each([
    ['aborts it first', (loader: InstanceType<ReturnType<typeof createLoaderFactory>['Loader']>) => loader.abort()],
    ['loads again at once', () => undefined],
  ])('drops the old range and asks for the new one when the library %s', async (_name, beforeReload) => {
    const h = harness();
    const ledger = new ResourceLedger();
    const factory = createLoaderFactory({ allowHttp: () => true, transport: h.transport, ledger });
    const loader = new factory.Loader();
    const first = callbacks();
    loader.load(segment('https://x/film.mp4', { rangeStart: 0, rangeEnd: 1000 }), {}, first);
    await flush();
    beforeReload(loader);
    const second = callbacks();
    loader.load(segment('https://x/film.mp4', { rangeStart: 5000 }), {}, second);
    await flush();
    expect(h.transport.requests.map((request) => request.range)).toEqual(['bytes=0-999', 'bytes=5000-']);
    expect(h.transport.cancels).toEqual([h.transport.requests[0]!.requestId]);
    // The dropped range's late bytes never reach the library.
    h.answer(0, frame({ status: 206, headers: {} }, new Uint8Array(1000)));
    h.answer(1, frame({ status: 206, headers: {} }, new Uint8Array(7)));
    await flush();
    expect(first.calls).toEqual([['abort']]);
    expect(second.calls.map(([kind]) => kind)).toEqual(['success']);
    expect(loader.stats.loaded).toBe(7);
    await factory.close();
    await factory.settled(100);
    const { counts, highWater } = ledger.snapshot();
    expect(Object.entries(counts).filter(([, count]) => count !== 0)).toEqual([]);
    // One loader holds one load at a time, however often the library seeks.
    expect([highWater.nativeLoaders, highWater.loaderTimers]).toEqual([1, 1]);
  });

  it('times out a request that takes too long and cancels it', async () => {
    vi.useFakeTimers();
    try {
      const h = harness();
      const factory = createLoaderFactory({ allowHttp: () => true, transport: h.transport, maxLoadTimeMs: 15_000 });
      const cb = callbacks();
      new factory.Loader().load(segment('https://x/a.ts'), { loadPolicy: { maxLoadTimeMs: 60_000 } }, cb);
      await vi.advanceTimersByTimeAsync(14_999);
      expect(cb.calls).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(cb.calls).toEqual([['timeout']]);
      expect(h.transport.cancels).toHaveLength(1);
      await factory.close();
    } finally {
      vi.useRealTimers();
    }
  });

  it('refuses an incomplete session lifecycle, loaders after close and bad deadlines', async () => {
    const h = harness();
    expect(() =>
      createLoaderFactory({ allowHttp: () => true, transport: { load: h.transport.load, cancel: h.transport.cancel, openSession: async () => undefined } }),
    ).toThrow('Playback session lifecycle is incomplete.');
    const factory = createLoaderFactory({ allowHttp: () => true, transport: h.transport });
    await expect(factory.settled(100)).rejects.toThrow('Playback transport is still active.');
    await factory.close();
    expect(() => new factory.Loader()).toThrow('Playback transport has closed.');
    await expect(factory.settled(0)).rejects.toThrow('Playback cleanup deadline is invalid.');
    await expect(factory.settled(6000)).rejects.toThrow('Playback cleanup deadline is invalid.');
  });
});

describe('ledger helpers', () => {
  it('counts holds once and keeps the high water mark', () => {
    const ledger = new ResourceLedger();
    const first = ledger.acquire('hlsInstances');
    const second = ledger.acquire('hlsInstances');
    first();
    first();
    const snapshot = ledger.snapshot();
    expect(snapshot.counts.hlsInstances).toBe(1);
    expect(snapshot.highWater.hlsInstances).toBe(2);
    expect(snapshot.released.hlsInstances).toBe(1);
    second();
  });

  it('settles a run tracker or gives up after its deadline', async () => {
    const tracker = new RunTracker(new ResourceLedger());
    let finish!: () => void;
    const running = tracker.run('nativeLoads', () => new Promise<void>((resolve) => (finish = resolve)));
    await expect(tracker.settled(20)).rejects.toThrow('did not settle in time');
    const settled = tracker.settled(1000);
    finish();
    await running;
    await expect(settled).resolves.toBeUndefined();
  });

  it('links abort signals and removes its listeners', () => {
    const ledger = new ResourceLedger();
    const a = new AbortController();
    const b = new AbortController();
    const linked = linkSignals(ledger, a.signal, b.signal, a.signal);
    expect(ledger.snapshot().counts.abortListeners).toBe(2);
    b.abort('why');
    expect(linked.signal.aborted).toBe(true);
    expect(linked.signal.reason).toBe('why');
    expect(ledger.snapshot().counts.abortListeners).toBe(0);
    const early = linkSignals(ledger, b.signal);
    expect(early.signal.aborted).toBe(true);
  });
});
