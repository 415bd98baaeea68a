import { describe, expect, it } from 'vitest';
import { ResourceLedger, type Clock } from './ledger';
import {
  createStreamLoaderFactory,
  LoaderStatus,
  type StreamLoader,
  type StreamOpenRequest,
  type StreamReadRequest,
  type StreamTransport,
} from './stream_loader';

function frame(header: unknown, body: Uint8Array = new Uint8Array()): ArrayBuffer {
  const text = new TextEncoder().encode(JSON.stringify(header));
  const bytes = new Uint8Array(4 + text.length + body.length);
  new DataView(bytes.buffer).setUint32(0, text.length, true);
  bytes.set(text, 4);
  bytes.set(body, 4 + text.length);
  return bytes.buffer;
}

const head = (status: number, headers: Record<string, string> = {}, url?: string) =>
  frame({ status, headers, ...(url ? { url } : {}), timing: { version: 1, firstByteMs: 1, completeMs: 1 } });
const piece = (bytes: number[], ended = false) => frame({ ended }, new Uint8Array(bytes));

type Call =
  | { kind: 'open'; request: StreamOpenRequest }
  | { kind: 'read'; request: StreamReadRequest };

/** A transport whose opens and reads wait until the test answers them, in order. */
function harness() {
  const calls: Array<Call & { resolve(value: unknown): void; reject(error: unknown): void }> = [];
  const log: string[] = [];
  const transport: StreamTransport = {
    openSession: async (id) => void log.push(`open-session ${id}`),
    closeSession: async (id) => void log.push(`close-session ${id}`),
    open: (request) => new Promise((resolve, reject) => calls.push({ kind: 'open', request, resolve, reject })),
    read: (request) => new Promise((resolve, reject) => calls.push({ kind: 'read', request, resolve, reject })),
    close: async ({ streamId }) => void log.push(`close-stream ${streamId}`),
    cancel: async (requestId) => void log.push(`cancel ${requestId}`),
  };
  return { calls, log, transport };
}

/** A clock whose timers fire only when the test says so. */
function manualClock(): Clock & { fire(): void } {
  const timers = new Map<number, () => void>();
  let next = 0;
  return {
    now: () => 0,
    setTimeout: (callback) => {
      next += 1;
      timers.set(next, callback);
      return next;
    },
    clearTimeout: (handle) => void timers.delete(handle as number),
    fire: () => {
      for (const [id, callback] of [...timers]) {
        timers.delete(id);
        callback();
      }
    },
  };
}

const flush = async () => {
  for (let i = 0; i < 5; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
};

function listen(loader: StreamLoader) {
  const events: Array<[string, ...unknown[]]> = [];
  loader.onDataArrival = (chunk, start, received) => events.push(['data', [...new Uint8Array(chunk)], start, received]);
  loader.onError = (type, info) => events.push(['error', type, info]);
  loader.onComplete = (from, to) => events.push(['complete', from, to]);
  loader.onURLRedirect = (url) => events.push(['redirect', url]);
  return events;
}

describe('stream loader', () => {
  it('opens a stream in the media session and hands over every piece in order, one read at a time', async () => {
    const h = harness();
    const ledger = new ResourceLedger();
    const factory = createStreamLoaderFactory({ allowHttp: () => true, transport: h.transport, ledger });
    const loader = new factory.Loader();
    const events = listen(loader);
    loader.open({ url: 'http://192.168.1.20:5004/auto/v1' }, { from: 0, to: -1 });
    await flush();
    expect(h.calls).toHaveLength(1);
    const open = h.calls[0]!;
    expect(open).toMatchObject({ kind: 'open', request: { url: 'http://192.168.1.20:5004/auto/v1', allowHttp: true } });
    expect(h.log[0]).toBe(`open-session ${open.request.sessionId}`);
    expect(loader.isWorking()).toBe(true);
    open.resolve(head(200, { 'content-type': 'text/plain' }, 'http://192.168.1.20:5004/auto/v1?tuner=2'));
    await flush();
    expect(h.calls).toHaveLength(2); // one read, nothing more until it is answered
    h.calls[1]!.resolve(piece([1, 2, 3]));
    await flush();
    expect(loader.status).toBe(LoaderStatus.buffering);
    expect(h.calls).toHaveLength(3);
    expect(h.calls[2]!.request).toMatchObject({ sessionId: open.request.sessionId, streamId: open.request.streamId });
    h.calls[2]!.resolve(piece([4, 5], true));
    await flush();
    expect(events).toEqual([
      ['redirect', 'http://192.168.1.20:5004/auto/v1?tuner=2'],
      ['data', [1, 2, 3], 0, 3],
      ['data', [4, 5], 3, 5],
      ['complete', 0, 4],
    ]);
    expect(h.calls).toHaveLength(3);
    expect(loader.isWorking()).toBe(false);
    await factory.close();
    await factory.settled(100);
    expect(h.log.at(-1)).toBe(`close-session ${open.request.sessionId}`);
    expect(Object.values(ledger.snapshot().counts).every((count) => count === 0)).toBe(true);
  });

  it('ends the upstream when the player stops: abort closes the stream and cancels its read', async () => {
    const h = harness();
    const ledger = new ResourceLedger();
    const factory = createStreamLoaderFactory({ allowHttp: () => true, transport: h.transport, ledger });
    const loader = new factory.Loader();
    const events = listen(loader);
    loader.open({ url: 'https://tv.example/live.ts' });
    await flush();
    h.calls[0]!.resolve(head(200));
    await flush();
    const read = h.calls[1]!;
    const streamId = read.request.streamId;
    loader.abort();
    await flush();
    expect(h.log).toContain(`cancel ${read.request.requestId}`);
    expect(h.log).toContain(`close-stream ${streamId}`);
    expect(loader.isWorking()).toBe(false);
    // A reply that comes after the abort reaches nobody and asks for nothing more.
    read.resolve(piece([9]));
    await flush();
    expect(events).toEqual([]);
    expect(h.calls).toHaveLength(2);
    loader.destroy();
    await factory.close();
    await factory.settled(100);
    expect(h.log.filter((line) => line === `close-stream ${streamId}`)).toHaveLength(1);
    expect(Object.values(ledger.snapshot().counts).every((count) => count === 0)).toBe(true);
  });

  it('closing the factory ends a stream that is still reading', async () => {
    const h = harness();
    const factory = createStreamLoaderFactory({ allowHttp: () => true, transport: h.transport });
    const loader = new factory.Loader();
    loader.open({ url: 'https://tv.example/live.ts' });
    await flush();
    h.calls[0]!.resolve(head(200));
    await flush();
    await factory.close();
    expect(h.log).toContain(`close-stream ${h.calls[1]!.request.streamId}`);
    expect(h.log.at(-1)).toMatch(/^close-session /);
    // A loader the library builds after the player let go asks the core for nothing.
    const late = new factory.Loader();
    late.open({ url: 'https://tv.example/live.ts' });
    await flush();
    expect(h.calls).toHaveLength(2);
    expect(late.isWorking()).toBe(false);
  });

  it.each([
    ['credentials', 'https://user:pass@tv.example/live.ts', () => true],
    ['plain HTTP without permission', 'http://tv.example/live.ts', () => false],
    ['another scheme', 'rtmp://tv.example/live', () => true],
  ])('refuses %s without asking the core', async (_name, url, allowHttp) => {
    const h = harness();
    const factory = createStreamLoaderFactory({ allowHttp, transport: h.transport });
    const loader = new factory.Loader();
    const events = listen(loader);
    loader.open({ url });
    await flush();
    expect(h.calls).toHaveLength(0);
    expect(events).toEqual([['error', 'Exception', { code: -1, msg: 'source-policy-refused' }]]);
    expect(factory.lastFailure()).toMatchObject({ code: 'policy', retryable: false });
    await factory.close();
  });

  it('classifies failures as the player does for every other stream', async () => {
    const cases: Array<[string, (h: ReturnType<typeof harness>) => void | Promise<void>, string, { code: string; retryable: boolean; httpStatus?: number; retryAfterMs?: number; phase?: string }]> = [
      ['a 503 with Retry-After', (h) => h.calls[0]!.resolve(head(503, { 'retry-after': '30' })), 'HttpStatusCodeInvalid', { code: 'network', retryable: true, httpStatus: 503, retryAfterMs: 30_000 }],
      ['a 403', (h) => h.calls[0]!.resolve(head(403)), 'HttpStatusCodeInvalid', { code: 'access', retryable: false, httpStatus: 403 }],
      ['a refused connection', (h) => h.calls[0]!.reject('{"category":"connectivity-failure","phase":"connect"}'), 'Exception', { code: 'network', retryable: true, phase: 'connect' }],
      ['a read that timed out in the core', async (h) => {
        h.calls[0]!.resolve(head(200));
        await flush();
        h.calls[1]!.resolve(piece([1]));
        await flush();
        h.calls[2]!.reject('{"category":"timeout","phase":"body"}');
      }, 'EarlyEof', { code: 'timeout', retryable: true, phase: 'body' }],
    ];
    for (const [name, act, type, failure] of cases) {
      const h = harness();
      const factory = createStreamLoaderFactory({ allowHttp: () => true, transport: h.transport });
      const loader = new factory.Loader();
      const events = listen(loader);
      loader.open({ url: 'https://tv.example/live.ts' });
      await flush();
      await act(h);
      await flush();
      expect(events.at(-1)?.slice(0, 2), name).toEqual(['error', type]);
      expect(factory.lastFailure(), name).toMatchObject(failure);
      expect(loader.status, name).toBe(LoaderStatus.error);
      await factory.close();
    }
  });

  it('gives up on a request the core does not answer in 20 seconds', async () => {
    const h = harness();
    const clock = manualClock();
    const factory = createStreamLoaderFactory({ allowHttp: () => true, transport: h.transport, clock });
    const loader = new factory.Loader();
    const events = listen(loader);
    loader.open({ url: 'https://tv.example/live.ts' });
    await flush();
    clock.fire();
    h.calls[0]!.reject('canceled');
    await flush();
    expect(h.log).toContain(`cancel ${h.calls[0]!.request.requestId}`);
    expect(events).toEqual([['error', 'Exception', { code: -1, msg: 'timeout' }]]);
    expect(factory.lastFailure()).toMatchObject({ code: 'timeout', retryable: true });
    await factory.close();
  });
});
