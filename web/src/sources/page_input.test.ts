import { describe, expect, it, vi } from 'vitest';
import { callNative } from '../native/bridge';
import { PAGE_BYTE_LIMIT, PAGE_WORKER_FAILED, extractPageReferences, type PageRequest } from './page_references';
import {
  WEBSITE_TEXTS, WebsiteScanError, checkNativePage, checkPageReply, createPageInput, fetchPage, websiteAddress,
  type PageExtract, type PageFetch,
} from './page_input';

const SITE = 'https://site.example/list';
const HTML = '<!doctype html><a href="/a.m3u">A</a>';

const failureOf = async (work: () => unknown): Promise<string | undefined> => {
  try {
    await work();
  } catch (error) {
    expect(error).toBeInstanceOf(WebsiteScanError);
    return (error as Error).message;
  }
  return undefined;
};

describe('website address', () => {
  it.each<[string, boolean, string]>([
    ['https://site.example/a#part', false, 'https://site.example/a'],
    ['  http://site.example/  ', true, 'http://site.example/'],
  ])('%j (HTTP %s) is inspected as %j', (text, allowHttp, expected) => {
    expect(websiteAddress(text, allowHttp)).toBe(expected);
  });

  it.each<[string, string, boolean, string]>([
    ['not an address', 'site.example/list', true, WEBSITE_TEXTS.unparsable],
    ['another scheme', 'ftp://site.example/', true, WEBSITE_TEXTS.scheme],
    ['credentials', 'https://user:pw@site.example/', true, WEBSITE_TEXTS.scheme],
    ['longer than 16,384 characters', `https://site.example/${'p'.repeat(16_384)}`, true, WEBSITE_TEXTS.scheme],
    ['http without permission', 'http://site.example/', false, WEBSITE_TEXTS.http],
  ])('refuses %s', async (_name, text, allowHttp, expected) => {
    expect(await failureOf(() => websiteAddress(text, allowHttp))).toBe(expected);
  });
});

type Reply = Response | (() => Response);
/** A fetch that answers the given replies in turn and records every request. */
function scriptedFetch(...replies: Reply[]) {
  const calls: Array<{ url: string; init: RequestInit }> = [];
  const fetcher: PageFetch = async (url, init) => {
    calls.push({ url, init });
    const reply = replies[Math.min(calls.length, replies.length) - 1]!;
    return typeof reply === 'function' ? reply() : reply;
  };
  return { fetcher, calls };
}
const html = (body: BodyInit | null, headers: Record<string, string> = {}, status = 200) => new Response(body, { status, headers });
const redirect = (location?: string, status = 302) => () => new Response(null, { status, headers: location ? { Location: location } : {} });

describe('browser page fetch', () => {
  const read = (fetcher: PageFetch, allowHttp = false) => fetchPage(fetcher, SITE, allowHttp, new AbortController().signal);

  it('follows redirects by hand and answers the final address', async () => {
    const { fetcher, calls } = scriptedFetch(redirect('/moved', 301), redirect('https://other.example/final', 308), html(HTML));
    expect(await read(fetcher)).toEqual({ pageUrl: SITE, responseUrl: 'https://other.example/final', html: HTML });
    expect(calls.map((call) => call.url)).toEqual([SITE, 'https://site.example/moved', 'https://other.example/final']);
    expect(calls[0]!.init).toMatchObject({ redirect: 'manual', credentials: 'omit', referrerPolicy: 'no-referrer',
      headers: { Accept: 'text/html, application/xhtml+xml' } });
  });

  it('follows five redirects but not a sixth', async () => {
    const five = scriptedFetch(...Array.from({ length: 5 }, (_, i) => redirect(`/r${i}`)), html(HTML));
    expect((await read(five.fetcher)).responseUrl).toBe('https://site.example/r4');
    const six = scriptedFetch(redirect('/again'));
    expect(await failureOf(() => read(six.fetcher))).toBe(WEBSITE_TEXTS.redirectLimit);
    expect(six.calls).toHaveLength(6);
  });

  it.each<[string, Reply[], string]>([
    ['an opaque redirect', [() => ({ type: 'opaqueredirect', status: 0, headers: new Headers() }) as Response], WEBSITE_TEXTS.opaqueRedirect],
    ['a redirect without Location', [redirect(undefined, 307)], WEBSITE_TEXTS.redirectLimit],
    ['a redirect to HTTP without permission', [redirect('http://site.example/plain')], WEBSITE_TEXTS.http],
    ['a redirect to credentials', [redirect('https://u:p@site.example/')], WEBSITE_TEXTS.scheme],
    ['an error status', [html('gone', {}, 404)], 'The website returned HTTP 404.'],
    ['a Content-Length that is not digits', [html(HTML, { 'Content-Length': '1e3' })], WEBSITE_TEXTS.pageLimit],
    ['a Content-Length above 2 MiB', [html(HTML, { 'Content-Length': String(PAGE_BYTE_LIMIT + 1) })], WEBSITE_TEXTS.pageLimit],
    ['a body above 2 MiB', [html(`<html>${' '.repeat(PAGE_BYTE_LIMIT)}`)], WEBSITE_TEXTS.pageLimit],
    ['no body', [html(null)], WEBSITE_TEXTS.empty],
    ['an empty body', [html('')], WEBSITE_TEXTS.empty],
    ['a body that is not UTF-8', [html(new Uint8Array([0x3c, 0x68, 0x74, 0x6d, 0x6c, 0xff]))], WEBSITE_TEXTS.encoding],
    ['a playlist', [html('#EXTM3U\n#EXTINF:-1,A\nhttps://a.example/a', { 'Content-Type': 'text/html' })], WEBSITE_TEXTS.notHtml],
    ['markup not served as HTML', [html('<p>hi</p>', { 'Content-Type': 'text/plain' })], WEBSITE_TEXTS.notHtml],
  ])('refuses %s', async (_name, replies, expected) => {
    expect(await failureOf(() => read(scriptedFetch(...replies).fetcher))).toBe(expected);
  });

  it.each<[string, string, Record<string, string>]>([
    ['a doctype after a byte-order mark and white space', '\ufeff \n<!DOCTYPE HTML><p>', {}],
    ['an html element', '<HTML lang="en">', { 'Content-Type': 'application/octet-stream' }],
    ['markup served as XHTML', '<p>x', { 'Content-Type': 'application/xhtml+xml; charset=utf-8' }],
    ['exactly 2 MiB', `<html>${' '.repeat(PAGE_BYTE_LIMIT - 6)}`, {}],
  ])('accepts %s', async (_name, body, headers) => {
    expect((await read(scriptedFetch(html(body, headers)).fetcher)).html.length).toBeGreaterThan(0);
  });
});

describe('core page answers', () => {
  // The command map checks the reply's members; the page input compares it with its request.
  const inspected = (reply: unknown) =>
    callNative({ invoke: async () => reply }, 'inspect_discovery_page', { url: SITE, allowHttp: false });
  it.each<[string, unknown, string]>([
    ['another request', { pageUrl: 'https://site.example/other', html: HTML }, WEBSITE_TEXTS.otherRequest],
    ['an extra member', { pageUrl: SITE, html: HTML, status: 200 }, WEBSITE_TEXTS.native],
    ['no html', { pageUrl: SITE }, WEBSITE_TEXTS.native],
    ['html over 2 MiB', { pageUrl: SITE, html: 'é'.repeat(PAGE_BYTE_LIMIT / 2 + 1) }, WEBSITE_TEXTS.pageLimit],
    ['a response address over HTTP', { pageUrl: SITE, responseUrl: 'http://site.example/list', html: HTML }, WEBSITE_TEXTS.http],
    ['a response address that is no text', { pageUrl: SITE, responseUrl: 7, html: HTML }, WEBSITE_TEXTS.native],
    ['a page address that is no text', { pageUrl: 7, html: HTML }, WEBSITE_TEXTS.otherRequest],
  ])('refuses %s', async (_name, reply, expected) => {
    expect(await failureOf(async () => checkNativePage(await inspected(reply), SITE, false))).toBe(expected);
  });

  it('keeps the response address without its fragment', async () => {
    expect(checkNativePage(await inspected({ pageUrl: SITE, responseUrl: 'https://site.example/list/#x', html: HTML }), SITE, false))
      .toEqual({ pageUrl: SITE, responseUrl: 'https://site.example/list/', html: HTML });
  });
});

describe('page worker replies', () => {
  const candidate = extractPageReferences({ pageUrl: SITE, html: HTML }).candidates[0];
  it.each<[string, unknown, string | undefined]>([
    ['a result', { ok: true, result: { candidates: [candidate], unsupportedReason: null } }, undefined],
    ['a refusal keeps its text', { ok: false, error: 'The supplied page exceeds the 2 MiB discovery limit.' },
      'The supplied page exceeds the 2 MiB discovery limit.'],
    ['no result', { ok: true }, PAGE_WORKER_FAILED],
    ['a candidate with an address that is not a web address', {
      ok: true, result: { candidates: [{ ...candidate, url: 'javascript:alert(1)' }], unsupportedReason: null },
    }, PAGE_WORKER_FAILED],
    ['a candidate of another role', { ok: true, result: { candidates: [{ ...candidate, role: 'script' }], unsupportedReason: null } },
      PAGE_WORKER_FAILED],
    ['more than 1,000 candidates', { ok: true, result: { candidates: Array(1001).fill(candidate), unsupportedReason: null } },
      PAGE_WORKER_FAILED],
  ])('%s', async (_name, reply, expected) => {
    expect(await failureOf(() => checkPageReply(reply))).toBe(expected);
  });
});

/** A core double whose page inspection waits until released or cancelled. */
function nativeDouble() {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const pending = new Map<string, { resolve: (value: unknown) => void; reject: (error: unknown) => void }>();
  const invoke = (command: string, args: Record<string, unknown>) => {
    calls.push([command, args]);
    if (command === 'cancel_playlist') {
      pending.get(args['requestId'] as string)?.reject('canceled');
      return Promise.resolve(null);
    }
    return new Promise((resolve, reject) => pending.set(args['requestId'] as string, { resolve, reject }));
  };
  const answer = (index: number, value: unknown) => pending.get(calls[index]![1]['requestId'] as string)!.resolve(value);
  const fail = (index: number, error: unknown) => pending.get(calls[index]![1]['requestId'] as string)!.reject(error);
  return { invoke, calls, answer, fail };
}

const passThrough: PageExtract = async (page: PageRequest) => extractPageReferences(page);
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('page input', () => {
  it('asks the core with a website request identity and reads the answer in the worker', async () => {
    const core = nativeDouble();
    const input = createPageInput({ native: core, extract: passThrough });
    const result = input.inspect(`${SITE}#top`, false);
    await settled();
    expect(core.calls).toHaveLength(1);
    const [command, args] = core.calls[0]!;
    expect(command).toBe('inspect_discovery_page');
    expect(args).toMatchObject({ url: SITE, allowHttp: false });
    expect(args['requestId']).toMatch(/^website-[0-9a-f-]{36}-1$/);
    core.answer(0, { pageUrl: SITE, responseUrl: `${SITE}/`, html: HTML });
    expect((await result).candidates.map((c) => c.url)).toEqual(['https://site.example/a.m3u']);
  });

  it('turns any core failure into its one sentence', async () => {
    const core = nativeDouble();
    const result = createPageInput({ native: core, extract: passThrough }).inspect(SITE, false);
    await settled();
    core.fail(0, 'discovery-not-html');
    expect(await failureOf(() => result)).toBe(WEBSITE_TEXTS.native);
  });

  it('cancels the core request by its identity when aborted', async () => {
    const core = nativeDouble();
    const input = createPageInput({ native: core, extract: passThrough });
    const result = input.inspect(SITE, false);
    await settled();
    input.cancel();
    expect(await failureOf(() => result)).toBe(WEBSITE_TEXTS.canceled);
    expect(core.calls[1]).toEqual(['cancel_playlist', { requestId: core.calls[0]![1]['requestId'] }]);
  });

  it('ends an inspection at its deadline', async () => {
    vi.useFakeTimers();
    try {
      const core = nativeDouble();
      const result = createPageInput({ native: core, extract: passThrough }).inspect(SITE, false);
      const failure = failureOf(() => result);
      await vi.advanceTimersByTimeAsync(19_999);
      expect(core.calls).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(await failure).toBe(WEBSITE_TEXTS.deadline);
      expect(core.calls.map(([command]) => command)).toEqual(['inspect_discovery_page', 'cancel_playlist']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('aborts the running inspection for a new one and refuses a third while it restarts', async () => {
    const core = nativeDouble();
    const input = createPageInput({ native: core, extract: passThrough });
    const first = input.inspect(SITE, false);
    await settled();
    const second = input.inspect('https://site.example/second', false);
    const third = failureOf(() => input.inspect('https://site.example/third', false));
    expect(await failureOf(() => first)).toBe(WEBSITE_TEXTS.canceled);
    expect(await third).toBe(WEBSITE_TEXTS.restarting);
    await settled();
    const secondCall = core.calls.findIndex(([command, args]) => command === 'inspect_discovery_page' && args['url'] === 'https://site.example/second');
    expect(core.calls[secondCall]![1]['requestId']).toMatch(/-2$/);
    core.answer(secondCall, { pageUrl: 'https://site.example/second', html: '<a href="/b">B</a>' });
    expect((await second).candidates.map((c) => c.label)).toEqual(['B']);
  });

  it('reads the page through the browser without the core and reports the worker refusal', async () => {
    const { fetcher } = scriptedFetch(html('<html><a href="/a'));
    const refuse: PageExtract = async () => checkPageReply({ ok: false, error: 'The supplied page could not be read safely. Choose an explicit source URL instead.' });
    expect(await failureOf(() => createPageInput({ fetch: fetcher, extract: refuse }).inspect(SITE, false)))
      .toBe('The supplied page could not be read safely. Choose an explicit source URL instead.');
  });

  it.each<[string, PageFetch, PageExtract, string]>([
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch')), passThrough, WEBSITE_TEXTS.unreadable],
    ['an unexpected extraction failure', async () => html(HTML), () => Promise.reject(new RangeError('boom')), WEBSITE_TEXTS.failed],
  ])('names %s in the browser', async (_name, fetcher, extract, expected) => {
    expect(await failureOf(() => createPageInput({ fetch: fetcher, extract }).inspect(SITE, false))).toBe(expected);
  });
});
