import { describe, expect, it, vi } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import { PagedParserSession, type PagedReply } from './paged_parser_worker';
import { openPagedParser, type SourcePage } from './paged_parser';
import { WorkerDouble } from '../native/worker_double';

const source: CatalogSource = { id: 'src', name: 'Source', location: 'https://lists.example/a.m3u', kind: 'url' };
const playlist = (count: number, attributes = '') => {
  const lines = ['#EXTM3U'];
  for (let i = 0; i < count; i += 1) lines.push(`#EXTINF:-1${attributes},Channel ${i}`, `http://h.example/${i}`);
  return lines.join('\n');
};

// A worker stand-in running the real session, with a hook to tamper with or drop replies.
class SessionWorker extends WorkerDouble {
  readonly session = new PagedParserSession();
  readonly requests: Array<Record<string, unknown>> = [];
  constructor(private readonly tamper: (reply: PagedReply, request: Record<string, unknown>) => PagedReply | undefined = (r) => r) {
    super();
  }
  postMessage(message: unknown) {
    const request = structuredClone(message) as Record<string, unknown>;
    this.requests.push(request);
    const reply = this.tamper(this.session.handle(request), request);
    if (reply) setTimeout(() => this.reply(structuredClone(reply)), 0);
  }
}

async function collect(pages: AsyncIterable<SourcePage>) {
  const seen: SourcePage[] = [];
  for await (const page of pages) seen.push(page);
  return seen;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

describe('paged parser', () => {
  it('hands 65 channels out as a page of 64 and a page of 1, then closes the worker', async () => {
    const worker = new SessionWorker();
    const handle = await openPagedParser({ text: playlist(65), source }, undefined, () => worker);
    expect([handle.entryCount, handle.warningCount]).toEqual([65, 0]);
    const pages = await collect(handle.pages);
    expect(pages.map((p) => [p.startIndex, p.entries.length, p.exhausted])).toEqual([
      [0, 64, false],
      [64, 1, true],
    ]);
    expect(pages[1]?.entries[0]).toEqual({
      entryId: 'source-raw-64',
      channel: { sourceId: 'src', name: 'Channel 64', category: '', urls: ['http://h.example/64'] },
    });
    expect(Object.isFrozen(pages[0]?.entries[0]?.channel.urls)).toBe(true);
    await settle();
    expect(worker.requests.map((r) => [r['requestId'], r['kind']])).toEqual([
      [1, 'open'],
      [2, 'next'],
      [3, 'next'],
      [4, 'close'],
    ]);
    expect([worker.terminated, worker.listening]).toEqual([1, 0]);
  });

  it('reports every warning in the count and at most 32 in the list', async () => {
    const handle = await openPagedParser(
      { text: playlist(40, ' tvg-country="XYZ"'), source, warnings: ['First.'] },
      undefined,
      () => new SessionWorker(),
    );
    expect(handle.warningCount).toBe(41);
    expect(handle.warnings).toHaveLength(32);
    expect(handle.warnings[0]).toBe('First.');
    handle.dispose();
    handle.dispose();
  });

  it('lets the pages be consumed only once', async () => {
    const handle = await openPagedParser({ text: playlist(3), source }, undefined, () => new SessionWorker());
    const first = handle.pages[Symbol.asyncIterator]();
    expect(() => handle.pages[Symbol.asyncIterator]()).toThrow('Source pages can be consumed only once.');
    expect((await first.next()).value?.entries).toHaveLength(3);
  });

  it.each([
    ['a not-playlist', '#EXTINF', 'This source is not an extended M3U playlist. Saved channels were retained.'],
    ['no channels', '#EXTM3U', 'This source has no supported channels. Saved channels were retained.'],
    ['a bad address', '#EXTM3U\n#EXTINF:-1,A\nnot a url', 'The source contains invalid or unsupported playlist metadata. Saved channels were retained.'],
  ])('fails to open %s with its text', async (_label, text, message) => {
    const worker = new SessionWorker();
    await expect(openPagedParser({ text, source }, undefined, () => worker)).rejects.toThrow(message);
    expect([worker.terminated, worker.listening]).toEqual([1, 0]);
  });

  it.each([
    ['a reply to an earlier request', (r: PagedReply) => (r.kind === 'page' ? { ...r, requestId: 1 } : r)],
    ['a page that skips an entry id', (r: PagedReply) =>
      r.kind === 'page' ? { ...r, entries: (r['entries'] as Array<{ entryId: string }>).map((e, i) => (i === 1 ? { ...e, entryId: 'x' } : e)) } : r],
    ['a page with a channel the catalog refuses', (r: PagedReply) =>
      r.kind === 'page' ? { ...r, entries: [{ entryId: 'source-raw-0', channel: { sourceId: 'src', name: ' ', category: '', urls: [] } }] } : r],
    ['a channel over the page limit', (r: PagedReply) =>
      r.kind === 'page'
        ? { ...r, entries: [{ entryId: 'source-raw-0', channel: { sourceId: 'src', name: 'x'.repeat(16_000), category: 'y'.repeat(1_047_500), urls: ['https://a.example/'] } }] }
        : r],
  ])('ends the handle on %s', async (_label, tamper) => {
    const worker = new SessionWorker(tamper);
    const handle = await openPagedParser({ text: playlist(3), source }, undefined, () => worker);
    await expect(collect(handle.pages)).rejects.toThrow('The source parser response could not be admitted.');
    expect([worker.terminated, worker.listening]).toEqual([1, 0]);
    expect(() => handle.pages[Symbol.asyncIterator]()).toThrow('The source parser response could not be admitted.');
  });

  it('ends the handle when a request passes its deadline', async () => {
    // Fake time: on a busy machine even the opening reply could take longer than a short deadline.
    vi.useFakeTimers();
    try {
      const worker = new SessionWorker((r) => (r.kind === 'page' ? undefined : r));
      const opening = openPagedParser({ text: playlist(3), source }, undefined, () => worker, 20);
      await vi.advanceTimersByTimeAsync(0);
      const handle = await opening;
      const reading = expect(collect(handle.pages)).rejects.toThrow('Source parsing reached its deadline. Saved channels were retained.');
      await vi.advanceTimersByTimeAsync(19);
      expect(worker.terminated).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
      await reading;
      expect(worker.terminated).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('ends the handle on abort and on a worker error', async () => {
    const controller = new AbortController();
    const aborted = new SessionWorker((r) => (r.kind === 'page' ? undefined : r));
    const handle = await openPagedParser({ text: playlist(3), source }, controller.signal, () => aborted);
    const reading = collect(handle.pages);
    controller.abort();
    await expect(reading).rejects.toMatchObject({ name: 'AbortError', message: 'Source collection canceled.' });
    expect([aborted.terminated, aborted.listening]).toEqual([1, 0]);

    const failing = new SessionWorker((r, request) => {
      if (request['kind'] === 'next') setTimeout(() => failing.emit('error', new Event('error')), 0);
      return r.kind === 'page' ? undefined : r;
    });
    const second = await openPagedParser({ text: playlist(3), source }, undefined, () => failing);
    await expect(collect(second.pages)).rejects.toThrow('The source parser stopped unexpectedly. Saved channels were retained.');
  });

  it('says when the worker cannot start', async () => {
    await expect(openPagedParser({ text: playlist(1), source }, undefined, () => {
      throw new Error('no workers');
    })).rejects.toThrow('The source parser could not start. Saved channels were retained.');
  });
});

describe('paged parser worker session', () => {
  const open = { schemaVersion: 1, requestId: 1, kind: 'open', input: { text: playlist(2), source } };
  const codes = (...requests: unknown[]) => {
    const session = new PagedParserSession();
    return requests.map((r) => {
      const reply = session.handle(r);
      return reply.kind === 'error' ? `error:${String(reply['code'])}` : reply.kind;
    });
  };

  it.each([
    ['open, pages, close', [open, { schemaVersion: 1, requestId: 2, kind: 'next', expectedIndex: 0 }, { schemaVersion: 1, requestId: 3, kind: 'close' }], ['ready', 'page', 'closed']],
    ['a second open', [open, { ...open, requestId: 2 }], ['ready', 'error:admission']],
    ['next before open', [{ schemaVersion: 1, requestId: 1, kind: 'next', expectedIndex: 0 }], ['error:admission']],
    ['next off the cursor', [open, { schemaVersion: 1, requestId: 2, kind: 'next', expectedIndex: 1 }], ['ready', 'error:admission']],
    ['a skipped request id', [open, { schemaVersion: 1, requestId: 3, kind: 'next', expectedIndex: 0 }], ['ready', 'error:admission']],
    ['a wrong schema version', [{ ...open, schemaVersion: 2 }], ['error:admission']],
    ['anything after a failure', [{ ...open, requestId: 2 }, open], ['error:admission', 'error:admission']],
    ['anything after close', [open, { schemaVersion: 1, requestId: 2, kind: 'close' }, { schemaVersion: 1, requestId: 3, kind: 'next', expectedIndex: 0 }], ['ready', 'closed', 'error:admission']],
    ['a parse failure', [{ ...open, input: { text: 'x', source } }], ['error:header']],
    ['an invalid source', [{ ...open, input: { text: playlist(1), source: { ...source, kind: 'ftp' } } }], ['error:admission']],
    ['geography documents', [{ ...open, input: { text: playlist(1), source, geography: { documents: {} } } }], ['error:admission']],
  ])('%s', (_label, requests, expected) => {
    expect(codes(...requests)).toEqual(expected);
  });

  it('adds the database\'s geography to the channels it pages', () => {
    const geography = { documents: {
      countries: '[{"code":"US"}]', channels: '[{"id":"Metro.us","country":"US"}]', subdivisions: '[{"code":"US-NY","country":"US"}]',
      feeds: '[{"channel":"Metro.us","id":"NY","broadcast_area":["s/US-NY"]}]',
    } };
    const text = ['#EXTM3U', '#EXTINF:-1 tvg-id="Metro.us@NY",Metro', 'https://h.example/1', '#EXTINF:-1 tvg-id="Other.us",Other', 'https://h.example/2'].join('\n');
    const session = new PagedParserSession();
    expect(session.handle({ ...open, input: { text, source, geography } }).kind).toBe('ready');
    const page = session.handle({ schemaVersion: 1, requestId: 2, kind: 'next', expectedIndex: 0 }) as PagedReply & { entries: Array<{ channel: Record<string, unknown> }> };
    expect(page.entries.map((entry) => [entry.channel['geography'], entry.channel['geographyProvenance']])).toEqual([
      [{ country: 'US', state: 'US-NY' }, [
        { field: 'country', value: 'US', sourceId: 'src', kind: 'provider', scope: 'channel-origin', providerId: 'Metro.us@NY' },
        { field: 'state', value: 'US-NY', sourceId: 'src', kind: 'provider', scope: 'provider-declared', providerId: 'Metro.us@NY' },
      ]],
      [undefined, undefined],
    ]);
  });

  it.each([
    [['x'.repeat(10_000), 'y'.repeat(10_000), 'short'], 1],
    [['z'.repeat(20_000), 'short'], 0],
  ])('keeps the summary warnings within 16,384 bytes (%#)', (warnings, listed) => {
    const reply = new PagedParserSession().handle({ ...open, input: { text: playlist(1), source, warnings } });
    expect(reply['summary']).toEqual({ entryCount: 1, warningCount: warnings.length, warnings: warnings.slice(0, listed) });
  });

  it('refuses parsed metadata over the 20 MiB capture limit', { timeout: 60_000 }, () => {
    // Backslashes double in JSON: 700 names of 16,000 take 11 MB of text and 22 MB admitted.
    const name = '\\'.repeat(16_000);
    const lines = ['#EXTM3U'];
    for (let i = 0; i < 700; i += 1) lines.push(`#EXTINF:-1,${name}`, `https://a.example/${i}`);
    const reply = new PagedParserSession().handle({ ...open, input: { text: lines.join('\n'), source } });
    expect(reply).toMatchObject({ kind: 'error', code: 'size', message: 'Parsed source metadata exceeds the 20 MiB capture limit.' });
  });
});
