import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import {
  createIncrementalRefresh, ENGINE_BUSY, IncrementalRefreshCapacityError, OWNER_CONTINUES, SCOPE_REFUSED, type IncrementalRefreshDeps, type RefreshProgress, type RefreshScope, type SourceRevision,
} from './incremental_refresh';
import type { UnavailableEntry } from './discovery_unavailable';
import { createSearchIndexFreshness } from './search_index_freshness';
import type { ActivationReply } from './source_activation';
import type { SourceCollection, SourceCollector } from './source_collector';
import type { SnapshotClient } from './source_snapshots';
import { InspectionFailure } from './probe_reply';

// A real-looking host: a placeholder one would be reported as unavailable whatever its failure.
const source = (id: string, extra: Partial<CatalogSource> = {}): CatalogSource =>
  ({ id, name: id, location: `https://lists.tv/${id}.m3u`, kind: 'url', ...extra });
const reply: ActivationReply = { schemaVersion: 1, jobId: null, reviewDigest: null, candidateCount: 0, catalogRevision: '1', checkpointRevision: '0' };
const unreadable = (failure: InspectionFailure) => new Error('This source could not be read.', { cause: failure });

type Answer = number | Error | ((signal: AbortSignal) => Promise<never>) | { count: number; source: CatalogSource };

/** A collector answering entry counts (or failures) by source id, and a core staging snapshots in memory. */
function harness(answers: Record<string, Answer>, extra: Partial<IncrementalRefreshDeps> = {}) {
  const state = { collected: [] as string[], revisions: new Map<string, number>(), staged: 0, activated: [] as SourceRevision[][], unavailable: [] as UnavailableEntry[][], disposed: 0 };
  const collector: SourceCollector = {
    async collect(entry, signal) {
      state.collected.push(entry.id);
      const answer = answers[entry.id];
      if (answer instanceof Error) throw answer;
      if (typeof answer === 'function') return answer(signal!);
      const { count, source: collected } = typeof answer === 'number' ? { count: answer, source: entry } : answer!;
      async function* pages() {
        for (let at = 0; at < count; at += 500) {
          const size = Math.min(500, count - at);
          yield {
            startIndex: at, exhausted: at + size >= count,
            entries: Array.from({ length: size }, (_, i) => ({ entryId: `${at + i}`, channel: { sourceId: entry.id, name: `${at + i}`, category: '', urls: [] } })),
          };
        }
      }
      return { entryCount: count, warningCount: 0, warnings: [], pages: pages(), source: collected, dispose: () => void (state.disposed += 1) } as SourceCollection;
    },
    cancel: () => undefined,
    dispose: () => undefined,
  };
  const snapshots: SnapshotClient = {
    status: async () => { throw new Error('unused'); },
    listChecks: async () => { throw new Error('unused'); },
    async begin(request) {
      return { schemaVersion: 1, snapshotId: request.source.id, sourceId: request.source.id, sourceRevision: request.expectedSourceRevision, nextIndex: 0, entryCount: request.entryCount };
    },
    async append(receipt, entries) {
      state.staged += entries.length;
      return { ...receipt, nextIndex: receipt.nextIndex + entries.length };
    },
    async promote(receipt) {
      const next = Number(receipt.sourceRevision) + 1;
      state.revisions.set(receipt.sourceId, next);
      return { schemaVersion: 1, committed: true, sourceId: receipt.sourceId, sourceRevision: String(next), added: receipt.entryCount, changed: 0, unchanged: 0, removed: 0, duplicates: 0, total: receipt.entryCount };
    },
  };
  const engine = createIncrementalRefresh({
    collector, snapshots,
    async activate(sources) {
      state.activated.push(sources);
      return reply;
    },
    async reportUnavailable(entries) {
      state.unavailable.push(entries);
    },
    ...extra,
  });
  return { state, engine };
}
const scope = (ids: string[], extra: Partial<RefreshScope> = {}): RefreshScope => ({
  scopeId: 'scope', sources: ids.map((id) => ({ source: source(id), sourceRevision: id.startsWith('new') ? '0' : '3' })),
  platform: 'linux', observerProfile: 'profile', query: '', intent: 'refresh', ...extra,
});

describe('the incremental refresh', () => {
  it('stages what it can read, counts the rest as failed and activates the staged revisions', async () => {
    const { state, engine } = harness({
      a: 3, gone: unreadable(new InspectionFailure('http', 410)), offline: unreadable(new InspectionFailure('dns-failure')),
      moved: { count: 2, source: source('moved', { allowHttp: true }) }, d: 700,
    });
    const phases: RefreshProgress['phase'][] = [];
    const result = await engine.start(scope(['a', 'gone', 'offline', 'moved', 'd']), new AbortController().signal, (p) => phases.push(p.phase));
    expect(result.status).toBe('completed');
    expect(result.failedSourceIds).toEqual(['gone', 'offline', 'moved']);
    expect(state.activated).toEqual([[{ sourceId: 'a', sourceRevision: '4' }, { sourceId: 'd', sourceRevision: '4' }]]);
    expect(state.staged).toBe(703);
    // A host that does not resolve counts as gone only because other sources could be read.
    expect(state.unavailable).toEqual([[
      { location: source('gone').location, reason: 'http-410' }, { location: source('offline').location, reason: 'dns-failure' }]]);
    expect(phases.slice(-2)).toEqual(['checking', 'completed']);
    expect(state.disposed).toBe(3);
  });

  it('does not call a host gone when nothing could be read', async () => {
    const { state, engine } = harness({ offline: unreadable(new InspectionFailure('dns-failure')), down: unreadable(new InspectionFailure('http', 503)) });
    const result = await engine.start(scope(['offline', 'down']), new AbortController().signal);
    expect([result.failedSourceIds, state.unavailable, state.activated]).toEqual([['offline', 'down'], [], [[]]]);
  });

  it('stops at the capture limit and activates nothing', async () => {
    const { state, engine } = harness({ a: 60_000, b: 60_000 });
    await expect(engine.start(scope(['a', 'b']), new AbortController().signal)).rejects.toThrow(IncrementalRefreshCapacityError);
    expect([state.activated, [...state.revisions.keys()]]).toEqual([[], ['a']]);
  });

  it('reuses saved revisions in a slow pass without reading, and activates nothing when none are reused', async () => {
    const reading = harness({});
    expect((await reading.engine.start(scope(['a', 'new1'], { intent: 'slow' }), new AbortController().signal)).activation).toEqual(reply);
    expect(reading.state.activated).toEqual([[{ sourceId: 'a', sourceRevision: '3' }]]);
    const none = harness({});
    expect((await none.engine.start(scope(['new1'], { intent: 'slow' }), new AbortController().signal)).activation).toBeNull();
    expect(none.state.activated).toEqual([]);
  });

  it('answers stopped when aborted while reading, and runs one refresh at a time', async () => {
    const { state, engine } = harness({
      a: 1,
      stuck: (signal) => new Promise((_resolve, reject) => signal.addEventListener('abort', () => reject(signal.reason))),
    });
    const stop = new AbortController();
    const phases: RefreshProgress['phase'][] = [];
    const run = engine.start(scope(['a', 'stuck']), stop.signal, (p) => phases.push(p.phase));
    await expect(engine.start(scope(['a']), new AbortController().signal)).rejects.toThrow(ENGINE_BUSY);
    await new Promise((resolve) => setTimeout(resolve, 5));
    stop.abort();
    const result = await run;
    expect([result.status, result.promotions.length, phases.at(-1), state.activated]).toEqual(['stopped', 1, 'stopped', []]);
  });

  it('leaves continuing to the saved scan owner, and is busy or closed while a refresh runs or after disposal', async () => {
    const { engine } = harness({ stuck: (signal) => new Promise((_resolve, reject) => signal.addEventListener('abort', () => reject(signal.reason))) });
    await expect(engine.continue()).rejects.toThrow(OWNER_CONTINUES);
    const stop = new AbortController();
    const run = engine.start(scope(['stuck']), stop.signal);
    await expect(engine.continue()).rejects.toThrow(ENGINE_BUSY);
    stop.abort();
    await run;
    engine.dispose();
    await expect(engine.continue()).rejects.toThrow(ENGINE_BUSY);
  });

  it.each([
    ['duplicate sources', scope(['a', 'a'])],
    ['an empty scope id', scope(['a'], { scopeId: '' })],
    ['an unknown intent', scope(['a'], { intent: 'fast' as RefreshScope['intent'] })],
    ['more than 100 sources', scope(Array.from({ length: 101 }, (_, i) => `s${i}`))],
  ])('refuses a scope with %s', async (_case, refused) => {
    const { state, engine } = harness({ a: 1 });
    await expect(engine.start(refused, new AbortController().signal)).rejects.toThrow(SCOPE_REFUSED);
    expect(state.staged).toBe(0);
  });

  it('remembers what it indexed and what failed for the next refresh of the same search', async () => {
    const freshness = createSearchIndexFreshness(() => 5_000);
    const first = harness({ a: 2, down: unreadable(new InspectionFailure('http', 503)) }, { freshness });
    const searched = (revision: string) => ({
      ...scope([], { query: 'News' }), sources: [{ source: source('a'), sourceRevision: revision }, { source: source('down'), sourceRevision: '3' }],
    });
    await first.engine.start(searched('3'), new AbortController().signal);
    // The promoted revision is the one now current; the unreadable source is not asked again.
    const again = harness({ a: 2, down: 1 }, { freshness });
    const result = await again.engine.start(searched('4'), new AbortController().signal);
    expect([again.state.collected, result.failedSourceIds, again.state.activated]).toEqual([[], ['down'], [[{ sourceId: 'a', sourceRevision: '4' }]]]);
    // A full recheck of the same search reads both again.
    const recheck = harness({ a: 2, down: 1 }, { freshness });
    await recheck.engine.start({ ...searched('4'), intent: 'full-recheck' }, new AbortController().signal);
    expect(recheck.state.collected).toEqual(['a', 'down']);
  });
});
