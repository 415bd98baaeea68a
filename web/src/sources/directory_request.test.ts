import { describe, expect, it } from 'vitest';
import {
  browserDirectoryTransport, DirectoryRateLimitError, directoryRequestAllowed, EMPTY_RESPONSE, INVALID_RESPONSE,
  nativeDirectoryTransport, NO_RESPONSE, rateLimitReset, TOO_LARGE,
} from './directory_request';

const API = 'https://api.host.test';

describe('directory request addresses', () => {
  it.each([
    '/repositories/1',
    '/repositories/9007199254740991',
    '/search/repositories?q=iptv',
    '/search/repositories?q=free+tv&sort=stars&order=desc&per_page=100&page=1000',
    '/search/repositories?sort=help-wanted-issues&q=x',
    '/repos/some-owner/lists.v2',
    '/repos/owner_1/name/readme',
    '/repos/owner/name/git/trees/main?recursive=1',
    '/repos/owner/name/git/trees/feature/x',
    '/repos/owner/name/contents/README.md?ref=main',
    '/repos/owner/name/contents/docs/list%C3%A9.md',
    `/repos/${'o'.repeat(100)}/${'n'.repeat(100)}`,
    `/repos/o/n/contents/${'p'.repeat(256)}`,
  ])('allows %s', (path) => {
    expect(directoryRequestAllowed(API + path, API)).toBe(true);
  });

  it.each([
    ['another host', 'https://api.other.test/repositories/1'],
    ['a port', 'https://api.host.test:443/repositories/1'],
    ['credentials', 'https://user@api.host.test/repositories/1'],
    ['plain http', 'http://api.host.test/repositories/1'],
    ['a trailing slash', `${API}/repos/owner/name/`],
    ['the bare base', `${API}/`],
    ['a fragment', `${API}/repos/owner/name#x`],
    ['white space', `${API}/repos/owner/na me`],
    ['a backslash', `${API}/repos/owner\\x/name`],
    ['a control character', `${API}/repos/owner/name\u0001`],
    ['an unknown shape', `${API}/users/someone`],
    ['a zero id', `${API}/repositories/0`],
    ['a leading zero', `${API}/repositories/01`],
    ['an unsafe id', `${API}/repositories/9007199254740993`],
    ['an extra repository segment', `${API}/repositories/1/x`],
    ['a dot in the owner', `${API}/repos/own.er/name`],
    ['a long owner', `${API}/repos/${'o'.repeat(101)}/name`],
    ['a long name', `${API}/repos/o/${'n'.repeat(101)}`],
    ['a long path segment', `${API}/repos/o/n/contents/${'p'.repeat(257)}`],
    ['an empty segment', `${API}/repos/o//n`],
    ['a dot-dot segment', `${API}/repos/o/n/contents/../x`],
    ['an encoded dot-dot', `${API}/repos/o/n/contents/%2E%2E`],
    ['an encoded slash', `${API}/repos/o/n/contents/a%2Fb`],
    ['an encoded space', `${API}/repos/o/n/contents/a%20`],
    ['an encoded question mark', `${API}/repos/o/n/contents/a%3F`],
    ['a broken escape', `${API}/repos/o/n/contents/a%zz`],
    ['a tree without a branch', `${API}/repos/o/n/git/trees`],
    ['readme with more', `${API}/repos/o/n/readme/x`],
    ['contents without a path', `${API}/repos/o/n/contents`],
    ['a search without q', `${API}/search/repositories?sort=stars`],
    ['a blank q', `${API}/search/repositories?q=+`],
    ['a long q', `${API}/search/repositories?q=${'q'.repeat(513)}`],
    ['an unknown sort', `${API}/search/repositories?q=x&sort=name`],
    ['an unknown order', `${API}/search/repositories?q=x&order=up`],
    ['per_page above 100', `${API}/search/repositories?q=x&per_page=101`],
    ['page 0', `${API}/search/repositories?q=x&page=0`],
    ['page above 1000', `${API}/search/repositories?q=x&page=1001`],
    ['a repeated member', `${API}/search/repositories?q=x&q=y`],
    ['an unknown member', `${API}/search/repositories?q=x&type=all`],
    ['a tree member other than recursive', `${API}/repos/o/n/git/trees/main?ref=main`],
    ['a contents member other than ref', `${API}/repos/o/n/contents/a?recursive=1`],
    ['a query on a repository', `${API}/repositories/1?ref=main`],
    ['an address over 16,384 bytes', `${API}/search/repositories?q=x&${'a'.repeat(16_384)}`],
  ])('refuses %s', (_case, address) => {
    expect(directoryRequestAllowed(address, API)).toBe(false);
  });
});

describe('rate-limit reset', () => {
  it.each<[unknown, number | undefined]>([
    ['1700000000', 1_700_000_000_000],
    ['1', 1000],
    ['999999999999', 999_999_999_999_000],
    ['1234567890123', undefined],
    ['', undefined],
    ['12a', undefined],
    [' 12', undefined],
    [undefined, undefined],
  ])('%j reads as %j', (value, expected) => {
    expect(rateLimitReset(value)).toBe(expected);
  });
});

function respond(status: number, body: BodyInit | null, headers: Record<string, string> = {}) {
  const seen: RequestInit[] = [];
  const fetcher = (async (_input: RequestInfo | URL, init?: RequestInit) => {
    seen.push(init ?? {});
    return new Response(body, { status, headers });
  }) as typeof fetch;
  return { fetcher, seen };
}

const signal = () => new AbortController().signal;

describe('browser directory transport', () => {
  it('sends one request without credentials, referrer or redirects and reads an object', async () => {
    const { fetcher, seen } = respond(200, '{"id":1}');
    await expect(browserDirectoryTransport(fetcher)(`${API}/repositories/1`, signal())).resolves.toEqual({ id: 1 });
    expect(seen).toHaveLength(1);
    expect(seen[0]).toMatchObject({ redirect: 'error', credentials: 'omit', referrerPolicy: 'no-referrer',
      headers: { Accept: 'application/vnd.github+json' } });
  });

  it.each<[string, number, BodyInit | null, Record<string, string>, { limited: boolean; retryAtMs?: number; message?: string }]>([
    ['429 with a reset', 429, '{}', { 'x-ratelimit-reset': '1700000000' }, { limited: true, retryAtMs: 1_700_000_000_000 }],
    ['429 with a malformed reset', 429, '{}', { 'x-ratelimit-reset': 'soon' }, { limited: true }],
    ['403 with nothing remaining', 403, '{}', { 'x-ratelimit-remaining': '0', 'x-ratelimit-reset': '5' }, { limited: true, retryAtMs: 5000 }],
    ['403 with requests remaining', 403, '{}', { 'x-ratelimit-remaining': '12' }, { limited: false, message: NO_RESPONSE }],
    ['404', 404, '{}', {}, { limited: false, message: NO_RESPONSE }],
    ['a redirect status', 302, null, {}, { limited: false, message: NO_RESPONSE }],
    ['no body', 200, null, {}, { limited: false, message: EMPTY_RESPONSE }],
    ['an empty body', 200, '', {}, { limited: false, message: EMPTY_RESPONSE }],
    ['a body over 2 MiB', 200, `{"a":"${'x'.repeat(2_097_152)}"}`, {}, { limited: false, message: TOO_LARGE }],
    ['a declared length over 2 MiB', 200, '{}', { 'content-length': '2097153' }, { limited: false, message: TOO_LARGE }],
    ['an array', 200, '[1]', {}, { limited: false, message: INVALID_RESPONSE }],
    ['broken JSON', 200, '{"a":', {}, { limited: false, message: INVALID_RESPONSE }],
    ['invalid UTF-8', 200, new Uint8Array([0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0xff, 0x22, 0x7d]), {}, { limited: false, message: INVALID_RESPONSE }],
  ])('%s', async (_case, status, body, headers, expected) => {
    const { fetcher } = respond(status, body, headers);
    const failure = await browserDirectoryTransport(fetcher)(`${API}/repositories/1`, signal()).then(() => undefined, (error: unknown) => error);
    expect(failure instanceof DirectoryRateLimitError).toBe(expected.limited);
    if (expected.limited) expect((failure as DirectoryRateLimitError).retryAtMs).toBe(expected.retryAtMs);
    else expect((failure as Error).message).toBe(expected.message);
  });

  it('gives up after its deadline and ends with an abort of the caller', async () => {
    const hanging = ((_input: RequestInfo | URL, init?: RequestInit) => new Promise<Response>((_resolve, reject) => {
      init?.signal?.addEventListener('abort', () => reject(init.signal?.reason));
    })) as typeof fetch;
    await expect(browserDirectoryTransport(hanging, 10)(`${API}/repositories/1`, signal())).rejects.toThrow(NO_RESPONSE);
    const controller = new AbortController();
    const pending = browserDirectoryTransport(hanging)(`${API}/repositories/1`, controller.signal);
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
  });
});

describe('native directory transport', () => {
  const bridge = (reply: () => Promise<unknown>) => {
    const calls: Array<[string, Record<string, unknown>]> = [];
    return {
      calls,
      bridge: {
        invoke: (command: string, args: Record<string, unknown>) => {
          calls.push([command, args]);
          return command === 'cancel_playlist' ? Promise.resolve(null) : reply();
        },
        idFactory: () => 'dir-1',
      },
    };
  };

  it.each<[string, unknown, unknown]>([
    ['a fresh answer', { httpStatus: 200, json: { id: 1 }, cache: 'network' }, { id: 1 }],
    ['an answer without cache state', { httpStatus: 200, json: { id: 2 } }, { id: 2 }],
  ])('accepts %s', async (_case, reply, expected) => {
    const { bridge: native, calls } = bridge(async () => reply);
    await expect(nativeDirectoryTransport(native)(`${API}/repositories/1`, signal())).resolves.toEqual(expected);
    expect(calls).toEqual([['inspect_source_directory', { url: `${API}/repositories/1`, requestId: 'dir-1' }]]);
  });

  it.each<[string, unknown]>([
    ['another status', { httpStatus: 304, json: {} }],
    ['an array', { httpStatus: 200, json: [] }],
    ['an extra member', { httpStatus: 200, json: {}, extra: 1 }],
    ['no json', { httpStatus: 200 }],
    ['a text', 'ok'],
  ])('refuses %s', async (_case, reply) => {
    const { bridge: native } = bridge(async () => reply);
    await expect(nativeDirectoryTransport(native)(`${API}/repositories/1`, signal())).rejects.toThrow(INVALID_RESPONSE);
  });

  it.each<[string, unknown, number | undefined | 'none']>([
    ['a rate limit with a reset', '{"code":"http-rate-limited","httpStatus":403,"rateLimitReset":"77"}', 77_000],
    ['a rate limit without one', '{"code":"http-rate-limited","httpStatus":429,"retryAfter":"60"}', undefined],
    ['an unavailable service', '{"code":"http-unavailable","httpStatus":500}', 'none'],
    ['a refused address', '{"code":"endpoint-refused"}', 'none'],
    ['a plain code', 'transport-unavailable', 'none'],
  ])('reads the failure %s', async (_case, failure, retryAtMs) => {
    const { bridge: native } = bridge(() => Promise.reject(failure));
    const error = await nativeDirectoryTransport(native)(`${API}/repositories/1`, signal()).then(() => undefined, (e: unknown) => e);
    if (retryAtMs === 'none') expect((error as Error).message).toBe(NO_RESPONSE);
    else expect(error).toEqual(new DirectoryRateLimitError(retryAtMs));
    if (retryAtMs !== 'none') expect((error as DirectoryRateLimitError).retryAtMs).toBe(retryAtMs);
  });

  it('cancels the request when aborted, and fails when the cancellation fails', async () => {
    let reject: (reason: unknown) => void = () => undefined;
    const calls: string[] = [];
    const native = (cancelled: Promise<unknown>) => ({
      invoke: (command: string) => {
        calls.push(command);
        if (command === 'cancel_playlist') {
          reject('directory-canceled');
          return cancelled;
        }
        return new Promise((_resolve, fail) => (reject = fail));
      },
    });
    const controller = new AbortController();
    const pending = nativeDirectoryTransport(native(Promise.resolve(null)))(`${API}/repositories/1`, controller.signal);
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    expect(calls).toEqual(['inspect_source_directory', 'cancel_playlist']);

    const second = new AbortController();
    const unconfirmed = nativeDirectoryTransport(native(Promise.reject(new Error('no'))))(`${API}/repositories/1`, second.signal);
    second.abort();
    await expect(unconfirmed).rejects.toThrow('Native command cancellation could not be confirmed.');
  });
});
