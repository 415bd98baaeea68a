import { describe, expect, it } from 'vitest';
import type { CatalogChannel, CatalogDocument, CatalogSource } from '../records/catalog_document';
import { parsePlaylist } from './playlist';
import { createRefreshQueue, refreshSavedSources, SOURCE_CHANGED, type RefreshQueueDeps } from './refresh_queue';
import type { SourceInspection } from './source_collector';

const m3u = (...names: string[]) =>
  '#EXTM3U\n' + names.map((name) => `#EXTINF:-1 group-title="News",${name}\nhttp://media.test/${encodeURIComponent(name)}.m3u8\n`).join('');
const source = (id: string, extra: Partial<CatalogSource> = {}): CatalogSource =>
  ({ id, name: `List ${id}`, location: `http://lists.test/${id}.m3u`, kind: 'url', allowHttp: true, ...extra });
const channel = (sourceId: string, name: string): CatalogChannel =>
  ({ id: `${sourceId}-${name}`, sourceId, name, category: 'News', urls: [`http://media.test/${encodeURIComponent(name)}.m3u8`] });
const deferred = <T>() => {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => ((resolve = yes), (reject = no)));
  return { promise, resolve, reject };
};
const abortable = <T>(work: Promise<T>, signal: AbortSignal) => new Promise<T>((resolve, reject) => {
  signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')), { once: true });
  work.then(resolve, reject);
});

/** A stand-in core: an in-memory catalog, playlists by location, optional gates on each step. */
function fakeCore(catalog: CatalogDocument, playlists: Record<string, SourceInspection | Error>) {
  const state = { catalog, commits: [] as string[], committing: 0, mostCommitting: 0 };
  const gates = new Map<string, Promise<unknown>>();
  const deps: RefreshQueueDeps = {
    read: (sourceId) => state.catalog.channels.filter((c) => c.sourceId === sourceId),
    async commit(change, signal) {
      state.committing += 1;
      state.mostCommitting = Math.max(state.mostCommitting, state.committing);
      try {
        await new Promise((resolve) => setTimeout(resolve, 2));
        signal.throwIfAborted();
        const next = change(state.catalog);
        state.catalog = next;
        state.commits.push(next.sources.at(-1)!.id);
      } finally {
        state.committing -= 1;
      }
    },
    async download(entry, signal) {
      const gate = gates.get(entry.id);
      if (gate) await abortable(gate, signal);
      const answer = playlists[entry.location];
      if (answer === undefined || answer instanceof Error) throw answer ?? new Error('http-404');
      return answer;
    },
    async parse(text, sourceId) {
      return parsePlaylist(text, sourceId);
    },
  };
  return { state, deps, gates };
}

const names = (catalog: CatalogDocument, sourceId: string) =>
  catalog.channels.filter((c) => c.sourceId === sourceId).map((c) => c.name);

describe('refreshing one source', () => {
  it('replaces the source’s channels with the new set, keeping identities of channels that stay', async () => {
    const a = source('a');
    const b = source('b');
    const { state, deps } = fakeCore(
      { schemaVersion: 1, sources: [a, b], channels: [channel('a', 'One'), channel('a', 'Two'), channel('b', 'Other')] },
      { [a.location]: { kind: 'catalog', text: m3u('Two', 'Three') } },
    );
    const outcome = await createRefreshQueue(deps).refresh(a);
    expect(outcome.status).toBe('completed');
    expect(names(state.catalog, 'a')).toEqual(['Two', 'Three']);
    expect(state.catalog.channels.find((c) => c.name === 'Two')!.id).toBe('a-Two');
    expect(names(state.catalog, 'b')).toEqual(['Other']);
    // The refreshed source moves to the end of the list and takes the inspected kind.
    expect(state.catalog.sources.map((s) => [s.id, s.contentKind])).toEqual([['b', undefined], ['a', 'catalog']]);
  });

  it('reads an HLS stream address as one channel named after the source', async () => {
    const live = source('live', { name: 'Evening\nNews' });
    const { state, deps } = fakeCore({ schemaVersion: 1, sources: [live], channels: [] },
      { [live.location]: { kind: 'hls', mime: 'application/vnd.apple.mpegurl' } });
    await createRefreshQueue(deps).refresh(live);
    expect(state.catalog.channels.map(({ name, category, providerId, urls }) => ({ name, category, providerId, urls }))).toEqual(
      [{ name: 'Evening News', category: 'Custom', providerId: 'direct', urls: [live.location] }]);
    expect(state.catalog.sources[0]!.mediaMime).toBe('application/vnd.apple.mpegurl');
  });

  const failures: Array<[string, SourceInspection | Error, string | RegExp]> = [
    ['the download fails', new Error('http-404'), 'http-404'],
    ['the format is unsupported', { kind: 'unsupported' }, 'This source format is not supported. Choose a channel catalog or supported media source.'],
    ['the playlist cannot be parsed', { kind: 'catalog', text: 'not a playlist' }, /./],
  ];
  it.each(failures)('keeps every saved channel when %s', async (_case, answer, message) => {
    const a = source('a');
    const before: CatalogDocument = { schemaVersion: 1, sources: [a], channels: [channel('a', 'One')] };
    const { state, deps } = fakeCore(before, { [a.location]: answer });
    await expect(createRefreshQueue(deps).refresh(a)).rejects.toThrow(message);
    expect(state.catalog).toBe(before);
  });

  it('refuses to save when the user edited the source’s address during the download', async () => {
    const a = source('a');
    const { state, deps, gates } = fakeCore({ schemaVersion: 1, sources: [a], channels: [channel('a', 'One')] },
      { [a.location]: { kind: 'catalog', text: m3u('Two') } });
    const gate = deferred<void>();
    gates.set('a', gate.promise);
    const run = createRefreshQueue(deps).refresh(a);
    state.catalog = { ...state.catalog, sources: [{ ...a, location: 'http://lists.test/moved.m3u' }] };
    gate.resolve();
    await expect(run).rejects.toThrow(SOURCE_CHANGED);
    expect(names(state.catalog, 'a')).toEqual(['One']);
  });
});

describe('the refresh queue', () => {
  it('saves one source at a time, in the order their playlists arrive', async () => {
    const list = ['a', 'b', 'c'].map((id) => source(id));
    const { state, deps, gates } = fakeCore({ schemaVersion: 1, sources: list, channels: [] },
      Object.fromEntries(list.map((s) => [s.location, { kind: 'catalog', text: m3u(`${s.id}1`) }])));
    const open = list.map(() => deferred<void>());
    list.forEach((s, i) => gates.set(s.id, open[i]!.promise));
    const queue = createRefreshQueue(deps);
    const runs = list.map((s) => queue.refresh(s));
    for (const index of [2, 0, 1]) open[index]!.resolve();
    await Promise.all(runs);
    expect(state.commits).toEqual(['c', 'a', 'b']);
    expect(state.mostCommitting).toBe(1);
  });

  it('cancels a running refresh of the same source, by identity, and all at once', async () => {
    const a = source('a');
    const b = source('b');
    const { state, deps, gates } = fakeCore({ schemaVersion: 1, sources: [a, b], channels: [] },
      { [a.location]: { kind: 'catalog', text: m3u('A') }, [b.location]: { kind: 'catalog', text: m3u('B') } });
    const held = deferred<void>();
    gates.set('a', held.promise);
    gates.set('b', held.promise);
    const queue = createRefreshQueue(deps);

    const first = queue.refresh(a);
    const second = queue.refresh(a);
    expect(await first).toEqual({ status: 'canceled' });
    const other = queue.refresh(b);
    queue.cancel('b');
    expect(await other).toEqual({ status: 'canceled' });
    const all = queue.cancelAll();
    await all;
    expect(await second).toEqual({ status: 'canceled' });
    expect(state.commits).toEqual([]);

    gates.clear();
    expect((await queue.refresh(a)).status).toBe('completed');
    queue.dispose();
    await expect(queue.refresh(a)).rejects.toThrow('Playlist refresh is closed.');
  });
});

describe('refreshing every saved address source', () => {
  it('reports refreshed and failed sources and keeps the failed source’s channels', async () => {
    const list = [source('a'), source('b'), source('c'), source('f', { kind: 'file', location: 'import:f' })];
    const saved = ['a', 'b', 'c', 'f'].map((id) => channel(id, `Old ${id}`));
    const { state, deps } = fakeCore({ schemaVersion: 1, sources: list, channels: saved }, {
      [list[0]!.location]: { kind: 'catalog', text: m3u('New a') },
      [list[1]!.location]: new Error('dns-failure'),
      [list[2]!.location]: { kind: 'catalog', text: m3u('New c') + '#EXTINF:-1,Old protocol\nrtmp://media.test/old\n' },
    });
    const progress: string[] = [];
    const result = await refreshSavedSources(createRefreshQueue(deps), list, new AbortController().signal, (text) => progress.push(text));
    expect(result.summary).toBe('2 sources refreshed; 1 failed and retained their saved channels. ' +
      'Skipped unsupported stream protocols: rtmp 1. Only HTTP and HTTPS streams were collected.');
    expect(result.outcomes.map((o) => o.status)).toEqual(['completed', 'failed', 'completed']);
    expect(progress).toEqual(['Collected 1 of 3 sources…', 'Collected 2 of 3 sources…', 'Collected 3 of 3 sources…']);
    expect(['a', 'b', 'c', 'f'].map((id) => names(state.catalog, id))).toEqual([['New a'], ['Old b'], ['New c'], ['Old f']]);
  });

  it('says the rest was canceled when the refresh is stopped', async () => {
    const list = ['a', 'b'].map((id) => source(id));
    const { state, deps, gates } = fakeCore({ schemaVersion: 1, sources: list, channels: [channel('a', 'Old')] },
      Object.fromEntries(list.map((s) => [s.location, { kind: 'catalog', text: m3u('New') }])));
    gates.set('a', new Promise(() => undefined));
    gates.set('b', new Promise(() => undefined));
    const stop = new AbortController();
    const run = refreshSavedSources(createRefreshQueue(deps), list, stop.signal);
    stop.abort();
    const result = await run;
    expect(result.summary).toBe('0 sources refreshed; remaining collection canceled.');
    expect(names(state.catalog, 'a')).toEqual(['Old']);
  });
});
