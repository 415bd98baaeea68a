import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import { prepareGeographyInWorker } from './geography_launcher';
import type { ChannelCandidate } from './playlist';
import { handleGeographyRequest, type GeographyRequest } from './provider_geography_worker';
import { WorkerDouble } from '../native/worker_double';

type Answer = 'handler' | 'error' | 'silent' | 'throw-on-post' | ((data: unknown) => unknown);

class FakeWorker extends WorkerDouble {
  constructor(private readonly answer: Answer) {
    super();
  }
  postMessage(message: unknown) {
    if (this.answer === 'throw-on-post') throw new Error('DataCloneError');
    queueMicrotask(() => {
      const answer = this.answer;
      if (answer === 'error') this.emit('error', new Event('error'));
      else if (answer === 'handler') this.reply(handleGeographyRequest(message));
      else if (typeof answer === 'function') this.reply(answer(message));
    });
  }
}

const source: CatalogSource = { id: 'db', name: 'Database', location: 'https://db.example/iptv/us.m3u', kind: 'url', contentKind: 'catalog' };
const channel: ChannelCandidate = { sourceId: 'db', providerId: 'Metro.us', name: 'Metro', category: '', urls: ['https://media.example/a.m3u8'] };
const request: GeographyRequest = {
  documents: {
    countries: '[{"code":"US"}]', channels: '[{"id":"Metro.us","country":"US"}]', subdivisions: '[]', feeds: '[]',
  },
  source,
  channels: [channel],
};

afterEach(() => vi.useRealTimers());

describe('provider geography launcher', () => {
  it('answers the worker\'s channels and ends the worker', async () => {
    const worker = new FakeWorker('handler');
    const channels = await prepareGeographyInWorker(request, undefined, () => worker);
    expect(channels[0]!.geography).toEqual({ country: 'US' });
    expect(worker.terminated).toBe(1);
    expect(worker.listening).toBe(0);
  });

  it.each<[string, Answer, string]>([
    ['a reply of another length', () => ({ channels: [] }), 'Channel geography metadata is unavailable.'],
    ['a reply without channels', () => ({}), 'Channel geography metadata is unavailable.'],
    ['an error reply', () => ({ error: true }), 'Channel geography preparation failed.'],
    ['a worker error', 'error', 'Channel geography preparation failed.'],
    ['a failed post', 'throw-on-post', 'Channel geography preparation failed.'],
  ])('fails on %s', async (_name, answer, message) => {
    const worker = new FakeWorker(answer);
    await expect(prepareGeographyInWorker(request, undefined, () => worker)).rejects.toThrow(message);
    expect(worker.terminated).toBe(1);
  });

  it('fails when the worker cannot start', async () => {
    await expect(prepareGeographyInWorker(request, undefined, () => {
      throw new Error('no workers');
    })).rejects.toThrow('Channel geography preparation failed.');
  });

  it('times out after its deadline and ends the worker', async () => {
    vi.useFakeTimers();
    const worker = new FakeWorker('silent');
    const run = prepareGeographyInWorker(request, undefined, () => worker);
    const settled = expect(run).rejects.toThrow('Channel geography preparation timed out.');
    await vi.advanceTimersByTimeAsync(9_999);
    expect(worker.terminated).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    await settled;
    expect(worker.terminated).toBe(1);
  });

  it('is canceled by the caller\'s abort, before or during the run', async () => {
    const before = new AbortController();
    before.abort();
    const unstarted = new FakeWorker('silent');
    await expect(prepareGeographyInWorker(request, before.signal, () => unstarted)).rejects.toMatchObject({
      name: 'AbortError', message: 'Geography preparation canceled.',
    });
    const during = new AbortController();
    const worker = new FakeWorker('silent');
    const run = prepareGeographyInWorker(request, during.signal, () => worker);
    during.abort();
    await expect(run).rejects.toMatchObject({ name: 'AbortError', message: 'Geography preparation canceled.' });
    expect(worker.terminated).toBe(1);
    expect(worker.listening).toBe(0);
  });
});
