import { afterEach, describe, expect, it, vi } from 'vitest';
import type { NativeBridge } from '../native/bridge';
import {
  ADDRESS_INCOMPLETE, ADDRESS_REFUSED, BUDGET_INVALID, HEALTH_CANCELED, HEALTH_FAILED, HEALTH_REPLY_INVALID, nativeHealthInspector,
  readHealthReply,
} from './health_probe';
import { FAILURE_CODES, InspectionFailure } from './probe_reply';
import { nativeMediaInspector } from './stream_check';

describe('the core\'s health reply', () => {
  const twoByte = 'é';
  it.each<[string, unknown]>([
    ['a refused status alone', { status: 404 }],
    ['a refusal with Retry-After', { status: 503, retryAfter: '120' }],
    ['a success with kind and type', { status: 200, kind: 'hls', mime: 'application/vnd.apple.mpegurl' }],
    ['the lowest and highest statuses', { status: 100 }],
    ['the highest status', { status: 599, retryAfter: '' }],
    ['the edges of success', { status: 299, kind: 'unsupported' }],
    ['Retry-After of exactly 128 bytes', { status: 429, retryAfter: `${'x'.repeat(126)}${twoByte}` }],
    ['a type of exactly 128 bytes', { status: 204, mime: 'x'.repeat(128) }],
  ])('takes %s', (_, reply) => {
    expect(readHealthReply(reply)).toEqual(reply);
  });

  it.each<[string, unknown]>([
    ['nothing', null],
    ['a list', [{ status: 200 }]],
    ['a status below 100', { status: 99 }],
    ['a status above 599', { status: 600 }],
    ['a fractional status', { status: 200.5 }],
    ['a status as text', { status: '200' }],
    ['no status', { kind: 'media' }],
    ['another member', { status: 200, url: 'https://a.test/' }],
    ['Retry-After one byte too long', { status: 429, retryAfter: `${'x'.repeat(127)}${twoByte}` }],
    ['Retry-After with a line break', { status: 429, retryAfter: '1\n2' }],
    ['Retry-After with a tab', { status: 429, retryAfter: '1\t2' }],
    ['Retry-After as a number', { status: 429, retryAfter: 120 }],
    ['a type one byte too long', { status: 200, mime: 'x'.repeat(129) }],
    ['a type with a control character', { status: 200, mime: 'video/mp4\u0000' }],
    ['a kind with a refusal', { status: 404, kind: 'media' }],
    ['a type with a redirect status', { status: 301, mime: 'text/html' }],
    ['a kind with the status just below success', { status: 199, kind: 'media' }],
    ['a type with the status just above success', { status: 300, mime: 'video/mp4' }],
    ['an unknown kind', { status: 200, kind: 'video' }],
  ])('refuses %s', (_, reply) => {
    expect(() => readHealthReply(reply)).toThrow(HEALTH_REPLY_INVALID);
  });
});

/**
 * A core stand-in: each inspection call waits for `answer`, which decides its reply or failure;
 * `cancel_playlist` is recorded and answered when `release` is called (or at once).
 */
function core(answer: (args: Record<string, unknown>) => Promise<unknown> | unknown, holdCancel = false) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const pending = new Map<string, (failure: string) => void>();
  let releaseCancel: (ok: boolean) => void = () => undefined;
  const bridge: NativeBridge = {
    idFactory: () => `request-${calls.length + 1}`,
    invoke(command, args) {
      calls.push([command, args]);
      if (command === 'cancel_playlist') {
        pending.get(args['requestId'] as string)?.('canceled');
        if (!holdCancel) return Promise.resolve(null);
        return new Promise((resolve, reject) => (releaseCancel = (ok) => (ok ? resolve(null) : reject('cancel-failed'))));
      }
      return new Promise((resolve, reject) => {
        pending.set(args['requestId'] as string, reject);
        Promise.resolve().then(() => answer(args)).then(resolve, reject);
      });
    },
  };
  return { bridge, calls, release: (ok = true) => releaseCancel(ok) };
}

const never = () => new Promise<never>(() => undefined);
const receipt = (args: Record<string, unknown>) => ({ requestId: args['requestId'], status: 'resources-responded', reasonCode: 'media-responded', checkedResources: 1 });

// Both core inspections run through the same runner, so the same rules hold for each.
const commands = [
  ['inspect_health_source', (bridge: NativeBridge) => nativeHealthInspector(bridge), () => ({ status: 200, kind: 'media' })],
  ['inspect_media_resources', (bridge: NativeBridge) => nativeMediaInspector({ bridge }), receipt],
] as const;

describe.each(commands)('%s through the health runner', (command, inspector, success) => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('sends the admitted address without its fragment, with a fresh request and the budget', async () => {
    const { bridge, calls } = core(success);
    expect(await inspector(bridge)('http://tv.test/a.m3u8#at', true, undefined, 45_000)).toMatchObject({ status: 200, kind: 'media' });
    expect(calls).toEqual([[command, { url: 'http://tv.test/a.m3u8', allowHttp: true, budgetMs: 45_000, requestId: 'request-1' }]]);
  });

  it.each<[string, string, boolean, number, string]>([
    ['a budget between the choices', 'https://tv.test/a', false, 30_000, BUDGET_INVALID],
    ['a budget one above a choice', 'https://tv.test/a', false, 20_001, BUDGET_INVALID],
    ['an incomplete address', 'tv.test/a', false, 20_000, ADDRESS_INCOMPLETE],
    ['HTTP without permission', 'http://tv.test/a', false, 20_000, ADDRESS_REFUSED],
    ['another scheme', 'ftp://tv.test/a', true, 20_000, ADDRESS_REFUSED],
    ['credentials', 'https://me:pw@tv.test/a', false, 20_000, ADDRESS_REFUSED],
    ['an address one character past 16,384', `https://tv.test/${'a'.repeat(16_384 - 16 + 1)}`, false, 20_000, ADDRESS_REFUSED],
  ])('refuses %s without asking the core', async (_, address, allowHttp, budget, message) => {
    const { bridge, calls } = core(success);
    await expect(inspector(bridge)(address, allowHttp, undefined, budget)).rejects.toThrow(message);
    expect(calls).toEqual([]);
  });

  it('takes an address of exactly 16,384 characters and each of the three budgets', async () => {
    const address = `https://tv.test/${'a'.repeat(16_384 - 16)}`;
    expect(address).toHaveLength(16_384);
    const { bridge, calls } = core(success);
    for (const budget of [20_000, 45_000, 60_000]) await inspector(bridge)(address, false, undefined, budget);
    expect(calls.map(([, args]) => args['budgetMs'])).toEqual([20_000, 45_000, 60_000]);
  });

  it('cancels an aborted request with its own identity and settles only after the core took it', async () => {
    const { bridge, calls, release } = core(never, true);
    const caller = new AbortController();
    let settled = false;
    const result = inspector(bridge)('https://tv.test/a', false, caller.signal, 20_000)
      .catch((error: unknown) => error)
      .finally(() => (settled = true));
    await Promise.resolve();
    caller.abort();
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(calls.map(([name, args]) => [name, args['requestId']])).toEqual([[command, 'request-1'], ['cancel_playlist', 'request-1']]);
    expect(settled).toBe(false);
    release();
    const error = await result;
    expect(error).toBeInstanceOf(DOMException);
    expect(error).toMatchObject({ name: 'AbortError', message: HEALTH_CANCELED });
  });

  it('stays an abort for the caller even when the core could not confirm the cancellation', async () => {
    const { bridge, release } = core(never, true);
    const caller = new AbortController();
    const result = inspector(bridge)('https://tv.test/a', false, caller.signal, 20_000).catch((error: unknown) => error);
    await Promise.resolve();
    caller.abort();
    await new Promise((resolve) => setTimeout(resolve, 5));
    release(false);
    expect(await result).toMatchObject({ name: 'AbortError', message: HEALTH_CANCELED });
  });

  it('never sends a request the caller already aborted', async () => {
    const { bridge, calls } = core(success);
    await expect(inspector(bridge)('https://tv.test/a', false, AbortSignal.abort(), 20_000)).rejects.toMatchObject({ name: 'AbortError' });
    expect(calls).toEqual([]);
  });

  it('times out at the budget, cancels the request, and leaves no timer behind', async () => {
    vi.useFakeTimers();
    const { bridge, calls } = core(never);
    const result = inspector(bridge)('https://tv.test/a', false, undefined, 60_000).catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(calls.map(([name]) => name)).toEqual([command]);
    await vi.advanceTimersByTimeAsync(1);
    const error = await result;
    expect(error).toBeInstanceOf(InspectionFailure);
    expect(error).toMatchObject({ code: 'timeout' });
    expect(calls.map(([name, args]) => [name, args['requestId']])).toEqual([[command, 'request-1'], ['cancel_playlist', 'request-1']]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('leaves no timer behind once answered', async () => {
    vi.useFakeTimers();
    const { bridge } = core(success);
    await inspector(bridge)('https://tv.test/a', false, undefined, 20_000);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each<[string, unknown, (error: unknown) => void]>([
    ...[...FAILURE_CODES].map((code): [string, unknown, (error: unknown) => void] => [
      code, code, (error) => expect(error).toMatchObject({ name: 'InspectionFailure', code }),
    ]),
    ['a code of its own', 'application-closing', (error) => expect(error).toMatchObject({ message: HEALTH_FAILED })],
    ['an HTTP status code', 'http-404', (error) => expect(error).toMatchObject({ message: HEALTH_FAILED })],
    ['a failure record', { category: 'dns-failure', phase: 'connect' }, (error) => expect(error).toMatchObject({ message: HEALTH_FAILED })],
  ])('passes on or words the core failure %s', async (_, failure, check) => {
    const { bridge } = core(() => Promise.reject(failure));
    check(await inspector(bridge)('https://tv.test/a', false, undefined, 20_000).catch((error: unknown) => error));
  });
});

describe('the installed health inspection', () => {
  it('refuses an invalid reply with its own text rather than the general failure', async () => {
    const { bridge } = core(() => ({ status: 404, kind: 'media' }));
    await expect(nativeHealthInspector(bridge)('https://tv.test/a', false, undefined, 20_000)).rejects.toThrow(HEALTH_REPLY_INVALID);
  });
});

describe('the installed media inspection', () => {
  it('passes on a refused receipt and counts only the receipts of inspections that were not aborted', async () => {
    const seen: unknown[] = [];
    const other = core((args) => ({ ...receipt(args), requestId: 'another' }));
    await expect(nativeMediaInspector({ bridge: other.bridge, onReceipt: (value) => seen.push(value) })('https://tv.test/a', false,
      new AbortController().signal, 20_000)).rejects.toThrow('Stream check receipt is invalid.');
    expect(seen).toHaveLength(1);

    const caller = new AbortController();
    const late = core(async (args) => {
      caller.abort();
      return receipt(args);
    });
    await expect(nativeMediaInspector({ bridge: late.bridge, onReceipt: (value) => seen.push(value) })('https://tv.test/a', false,
      caller.signal, 20_000)).rejects.toMatchObject({ name: 'AbortError' });
    expect(seen).toHaveLength(1);
  });
});
