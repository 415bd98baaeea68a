import { describe, expect, it } from 'vitest';
import { fakeClock } from './fake_guide_core';
import { GuideBuildEngine, buildProgressText, type BuildHooks, type BuildProgress, type BuildSnapshot } from './build_engine';
import { rankOf, RetryTable } from './build_candidates';
import { cachedScheduleVerdict, DAY_MS } from './cache_verdict';
import { readFeedPacks } from '../native/guide_replies';
import type { PreviewReceipt } from '../native/guide_replies';

const MIRROR = 'https://guide-mirror.example/feeds/';
const HOUR = 3_600_000;

describe('retry table', () => {
  it('waits 60 s, then doubles, and stays at six hours from the tenth failure in a row', () => {
    const table = new RetryTable();
    table.keep(['p'], 0);
    const waits = Array.from({ length: 12 }, () => table.failed('p', 0));
    expect(waits).toEqual([60_000, 120_000, 240_000, 480_000, 960_000, 1_920_000, 3_840_000, 7_680_000, 15_360_000,
      21_600_000, 21_600_000, 21_600_000]);
    expect(table.waiting('p', 21_599_999)).toBe(true);
    expect(table.waiting('p', 21_600_000)).toBe(false);
    // Another provider list, or a clock that went back, starts afresh.
    table.keep(['p', 'q'], 10);
    expect(table.waiting('p', 11)).toBe(false);
    expect(() => table.keep(['p'], -1)).toThrow('Program guide retry clock is invalid.');
  });
});

describe('feed ranking and suggestions', () => {
  it.each([
    [`${MIRROR}epg_ripper_US1.xml.gz`, false, 'US', 1],
    [`${MIRROR}epg_ripper_US_LOCALS2.xml`, false, 'US', 1],
    [`${MIRROR}epg_ripper_CA1.xml.gz`, false, 'US', 2],
    [`${MIRROR}epg_ripper_ALL_SOURCES1.xml.gz`, false, 'US', 3],
    [`${MIRROR}epg_ripper_US1.xml.gz`, false, undefined, 2],
    [`${MIRROR}PlutoTV/us.xml.gz`, false, 'US', 1],
    ['https://any.example/guide.xml', true, 'US', 0],
  ])('ranks %s (from a playlist: %s, country %s) as %i', (location, fromPlaylist, country, rank) => {
    expect(rankOf(location, fromPlaylist, country)).toBe(rank);
  });

  it('suggests nothing for 17 packs or for a mirror path with a hyphen', () => {
    const pack = (i: number) => ({ name: `Feed ${i}`, location: `${MIRROR}epg_ripper_US${i}.xml.gz`, channels: 3 });
    expect(readFeedPacks([pack(1), pack(2)])).toHaveLength(2);
    expect(readFeedPacks(Array.from({ length: 17 }, (_, i) => pack(i)))).toEqual([]);
    expect(readFeedPacks([pack(1), { ...pack(2), location: `${MIRROR}epg-ripper_US2.xml.gz` }])).toEqual([]);
  });
});

describe('cached schedule verdict', () => {
  const NOW = 1_800_000_000_000;
  const source = (updatedMs: number) => ({ id: 'g', name: 'G', location: `${MIRROR}a.xml.gz`, kind: 'url' as const, allowHttp: false, revision: 3, updatedMs });
  const coverage = (updatedMs: number) => ({
    sourceRevision: 3, publishedRevision: 3, channelCount: 4, programCount: 40, unknownEndCount: 0,
    firstStartMs: NOW - HOUR, lastStartMs: NOW + 20 * HOUR, lastStopMs: NOW + 21 * HOUR, projectionCompatible: true, projectionInterestCount: 2,
    mappedTargets: { version: 1, assessedMs: NOW - 1, cooldownUntilMs: updatedMs + 2 * HOUR, targetCount: 2, knownEndCount: 2,
      missingEndCount: 0, expiredCount: 0, earliestLastStopMs: NOW + 16 * 60_000 },
  });

  it('uses a source fetched 23 hours ago whose targets end more than 15 minutes ahead, and ages it after a day', () => {
    const fetched = NOW - 23 * HOUR;
    expect(cachedScheduleVerdict(source(fetched), coverage(fetched), 3, NOW, DAY_MS)).toEqual({ usable: true, reason: 'usable' });
    const dayOld = NOW - DAY_MS;
    expect(cachedScheduleVerdict(source(dayOld), coverage(dayOld), 3, NOW, DAY_MS)).toEqual({ usable: false, reason: 'aged' });
  });

  it.each([
    ['renewal-due', { earliestLastStopMs: NOW + 15 * 60_000 }],
    ['expired', { earliestLastStopMs: NOW }],
    ['unknown-end', { missingEndCount: 1, targetCount: 3 }],
    ['invalid', { targetCount: 5 }],
  ])('answers %s for such mapped targets', (reason, targets) => {
    const fetched = NOW - HOUR;
    const value = coverage(fetched);
    const verdict = cachedScheduleVerdict(source(fetched), { ...value, mappedTargets: { ...value.mappedTargets, ...targets } }, 3, NOW, DAY_MS);
    expect(verdict).toEqual({ usable: false, reason });
  });

  it('answers revision for coverage of another revision, and missing without coverage', () => {
    const fetched = NOW - HOUR;
    expect(cachedScheduleVerdict(source(fetched), { ...coverage(fetched), publishedRevision: 2 }, 3, NOW, DAY_MS).reason).toBe('revision');
    expect(cachedScheduleVerdict(source(fetched), null, 3, NOW, DAY_MS).reason).toBe('missing');
  });
});

describe('build engine', () => {
  const provider = (name: string, rank = 2) => ({ name, location: `${MIRROR}${name}.xml.gz`, allowHttp: false, rank });
  const receipt = (ticket: string): PreviewReceipt => ({
    ticket, sourceId: 'new', sourceRevision: 0, channels: 2, programs: 5, firstStartMs: 1, lastStartMs: 2, lastKnownStopMs: 3, proposed: true,
  });

  function engine(over: Partial<BuildHooks> & { busy?: { playing: boolean } }, providers = [provider('cached'), provider('fresh')]) {
    const busy = over.busy ?? { playing: false };
    const clock = fakeClock(1_000_000);
    const log: string[] = [];
    const progress: Array<Readonly<BuildProgress>> = [];
    const snapshot: BuildSnapshot = { catalogRevision: '5', channelCount: 10, providers };
    const hooks: BuildHooks = {
      clock, canRequest: () => true, canRun: () => true, canRunFull: () => !busy.playing,
      onDeferred: () => log.push('deferred'), onDeferredError: () => log.push('fatal'), isCurrent: () => true, isScopeCurrent: () => true,
      capture: async (_signal, reading) => { reading(); return snapshot; },
      cacheReady: async (p) => p.name === 'cached',
      acquisitionAllowed: async () => true,
      preview: async (p, _signal, onTicket) => { log.push(`preview ${p.name}`); onTicket(`t-${p.name}`); return receipt(`t-${p.name}`); },
      publishCache: async (r) => { log.push(`publish ${r.ticket}`); return 1; },
      connectScopeLatest: async () => { log.push('connect'); return { catalogRevision: '5', matched: 3, unmatched: 1, mappingConflictAssessment: 'complete', preservedMappingConflicts: 2 }; },
      connectCacheOnly: async () => ({ catalogRevision: '5', matched: 1, unmatched: 0 }),
      maintain: async () => 'compacted',
      settlePreviews: async () => undefined,
      discard: async (t) => { log.push(`discard ${t}`); },
      onProgress: (p) => progress.push(p),
      ...over,
    };
    return { build: new GuideBuildEngine(hooks), clock, log, progress };
  }

  it('uses a good saved schedule, fetches the rest, and connects after the first publication', async () => {
    const { build, log, progress } = engine({});
    const result = await build.run();
    expect(log).toEqual(['connect', 'preview fresh', 'publish t-fresh', 'connect']);
    expect(result).toMatchObject({ phase: 'completed', total: 2, attempted: 2, checked: 2, failed: 0, connected: 6, maintenance: 'compacted' });
    expect(progress.map((p) => p.phase)).toContain('reading-playlists');
    expect(buildProgressText(result)).toBe('Program guides: 2 of 2 sources checked · 0 unavailable · 2 channels have multiple matching guides; your current choices were kept');
  });

  it('discards the ticket of a failed publication and backs the feed off only for a failed fetch', async () => {
    const { build, log } = engine({ publishCache: async () => { throw 'guide-stale-revision'; } });
    const result = await build.run();
    expect(log).toContain('discard t-fresh');
    expect(result.failed).toBe(1);
  });

  it('defers a Find while a channel plays, says so once, and starts when playback stops', async () => {
    const busy = { playing: true };
    const { build, clock, log } = engine({ busy });
    const answer = await build.run();
    expect(answer).toMatchObject({ deferred: true, maintenance: 'deferred', checked: 0 });
    await build.run();
    expect(log).toEqual(['deferred']);
    await clock.advance(250);
    expect(log).toEqual(['deferred']);
    busy.playing = false;
    await clock.advance(250);
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(log).toEqual(['deferred', 'connect', 'preview fresh', 'publish t-fresh', 'connect']);
  });

  it('counts a provider failed when its saved schedule cannot be read, goes on, and runs again on the next Find', async () => {
    let busy = true;
    const { build, log } = engine({
      cacheReady: async (p) => {
        if (busy && p.name === 'cached') throw 'sqlite-busy';
        return p.name === 'cached';
      },
    });
    const first = await build.run();
    expect(first).toMatchObject({ phase: 'completed', attempted: 2, failed: 1, checked: 1 });
    expect(log).not.toContain('fatal');
    busy = false;
    expect(await build.run()).toMatchObject({ phase: 'completed', failed: 0, checked: 2 });
  });

  it('counts a provider failed when the automatic acquisition check cannot read, and builds again later', async () => {
    let broken = true;
    const done: Array<Readonly<BuildProgress>> = [];
    const { build, clock, log } = engine({
      acquisitionAllowed: async () => {
        if (broken) throw new Error('The program guide source list is invalid.');
        return true;
      },
      onProgress: (p) => { if (p.phase === 'completed') done.push(p); },
    });
    build.request();
    await clock.advance(250);
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(done.at(-1)).toMatchObject({ failed: 1, checked: 1 });
    expect(log).not.toContain('fatal');
    broken = false;
    build.request();
    await clock.advance(250);
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(done.at(-1)).toMatchObject({ failed: 0, checked: 2 });
  });

  it('remembers a failure that is no cancellation and refuses further runs until suspended', async () => {
    const { build, log } = engine({ capture: async () => { throw new Error('Saved program guide snapshot could not be read.'); } });
    await expect(build.run()).rejects.toThrow('Saved program guide snapshot could not be read.');
    await expect(build.run()).rejects.toThrow('Saved program guide snapshot could not be read.');
    expect(log).toEqual(['fatal']);
    await build.suspend();
    await expect(build.run()).rejects.toThrow('Saved program guide snapshot could not be read.');
    expect(log).toEqual(['fatal', 'fatal']);
  });

  it('ends a run stopped for playback as its cancellation and keeps the build wanted', async () => {
    let release!: () => void;
    const { build } = engine({ capture: (signal) => new Promise((_resolve, reject) => {
      release = () => reject('canceled');
      signal.addEventListener('abort', () => release());
    }) });
    const run = build.run();
    await Promise.resolve();
    await build.preparePlayback();
    await expect(run).rejects.toMatchObject({ name: 'AbortError', message: 'Program guide build canceled.' });
    expect(build.wanted).toBe(true);
  });
});
