import { describe, expect, it } from 'vitest';
import { fakeClock, fakeGuideCore } from './fake_guide_core';
import { freeGuideRefresh, guideUpdatePause } from './daily_refresh';
import { GuideMaintenance, IDLE_RETRY_MS } from './maintenance';
import { BACKOFF_MS, GuideTurn } from './refresh_scheduler';

const SOURCE = { id: 'g-1', name: 'Mirror', location: 'https://guide.example/a.xml', kind: 'url', allowHttp: false, revision: 4, updatedMs: null };
const pages = { pageSize: 4_096, pages: 10, freePages: 2, fileBytes: 40_960 };
const CLEANED = {
  maintenance: { value: { sourcesChanged: 1, programsBefore: 10, programsAfter: 4, programsRemoved: 6, headersRetained: 0 }, compaction: { status: 'compacted', before: pages, after: pages }, fatalVerification: null },
  rootGeneration: 1, quarantined: false, quarantineError: null,
};

function maintenance(core: ReturnType<typeof fakeGuideCore>, clock: ReturnType<typeof fakeClock>, busy = { playing: false }) {
  let changed = 0;
  const runner = new GuideMaintenance({
    transport: core, clock, scanning: () => false, playbackBusy: () => busy.playing, canRun: () => true,
    scopeCurrent: () => true, changed: () => { changed += 1; }, failed: () => undefined,
  });
  return { runner, changed: () => changed };
}

describe('guide maintenance', () => {
  it('compacts once and tells the guide it changed', async () => {
    const core = fakeGuideCore({ guide_sources: [SOURCE], guide_coverage: { projectionCompatible: true }, guide_retention_cleanup: CLEANED });
    const { runner, changed } = maintenance(core, fakeClock(0));
    await expect(runner.run()).resolves.toBe('compacted');
    expect(changed()).toBe(1);
  });

  it('answers "deferred" while the retention identity is unavailable and tries again a minute later', async () => {
    const core = fakeGuideCore({
      guide_sources: [SOURCE], guide_coverage: { projectionCompatible: true },
      guide_retention_cleanup: (_a: Record<string, unknown>, call: number) => {
        if (call === 1) throw 'guide-retention-identity-unavailable';
        return CLEANED;
      },
    });
    const clock = fakeClock(0);
    const { runner } = maintenance(core, clock);
    await expect(runner.run()).resolves.toBe('deferred');
    expect(clock.pending()).toEqual([IDLE_RETRY_MS]);
    await clock.advance(IDLE_RETRY_MS);
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(core.named('guide_retention_cleanup')).toHaveLength(2);
    expect(runner.wanted).toBe(false);
  });

  it('steps aside when playback starts and retries every 250 ms until playback is idle', async () => {
    const core = fakeGuideCore({ guide_sources: [SOURCE], guide_coverage: { projectionCompatible: true }, guide_retention_cleanup: CLEANED });
    core.held.add('guide_retention_cleanup');
    const clock = fakeClock(0);
    const busy = { playing: false };
    const { runner } = maintenance(core, clock, busy);
    const run = runner.run();
    await new Promise((resolve) => setTimeout(resolve, 5));
    busy.playing = true;
    // The run's watch notices playback within 100 ms and cancels the clean-up.
    await new Promise((resolve) => setTimeout(resolve, 150));
    core.release('guide_retention_cleanup');
    await expect(run).resolves.toBe('deferred');
    expect(core.named('cancel_playlist')).toHaveLength(1);
    expect(clock.pending()).toEqual([250]);
    await clock.advance(250);
    expect(core.named('guide_retention_cleanup')).toHaveLength(1);
    expect(clock.pending()).toEqual([250]);
    busy.playing = false;
    core.held.clear();
    await clock.advance(250);
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(core.named('guide_retention_cleanup')).toHaveLength(2);
  });
});

describe('daily guide refresh', () => {
  it('tries a deferred source again 15 minutes later, not at once', async () => {
    const clock = fakeClock(1_000_000);
    const core = fakeGuideCore({
      guide_refresh_plan: { nowMs: 5_000_000, sources: [{ sourceId: 'g-1', sourceRevision: 4, nextDueMs: 4_000_000 }] },
      guide_refresh_due: (args: Record<string, unknown>) => ({
        requestId: args['requestId'], sourceId: 'g-1', status: 'deferred', sourceRevision: 4, nextDueMs: 4_500_000, updatedMs: null,
      }),
    });
    const turn = new GuideTurn();
    const scheduler = freeGuideRefresh({ transport: core, turn, clock, canRun: () => true, canTake: () => true, changed: () => undefined, status: () => undefined });
    await scheduler.wake();
    expect(core.named('guide_refresh_due')).toEqual([{ sourceId: 'g-1', expectedRevision: 4, requestId: expect.any(String) }]);
    expect(clock.pending()).toEqual([BACKOFF_MS]);
    expect(turn.holder).toBeNull();
    await clock.advance(BACKOFF_MS - 1);
    expect(core.named('guide_refresh_due')).toHaveLength(1);
    await clock.advance(1);
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(core.named('guide_refresh_due')).toHaveLength(2);
  });

  it('does not take the guide while the Paid TV refresh holds it', async () => {
    const clock = fakeClock(0);
    const core = fakeGuideCore({ guide_refresh_plan: { nowMs: 0, sources: [] } });
    const turn = new GuideTurn();
    turn.holder = 'paid';
    const scheduler = freeGuideRefresh({ transport: core, turn, clock, canRun: () => true, canTake: () => true, changed: () => undefined, status: () => undefined });
    await scheduler.wake();
    expect(core.calls).toEqual([]);
    expect(clock.pending()).toEqual([BACKOFF_MS]);
  });
});

describe('paused guide updates', () => {
  it('waits for the build and the refresh to stop before the work, and wakes them after', async () => {
    const order: string[] = [];
    let releaseBuild!: () => void;
    const pause = guideUpdatePause({
      automaticGuides: { suspend: () => new Promise<void>((resolve) => { releaseBuild = () => { order.push('build stopped'); resolve(); }; }) },
      dailyRefresh: { wake: async () => undefined, suspend: async () => { order.push('refresh stopped'); }, dispose: async () => undefined },
      closing: () => false,
      wake: async () => { order.push('woken'); },
    });
    const saved = pause.withPausedGuideUpdates(async () => { order.push('saved'); });
    await Promise.resolve();
    expect(order).toEqual(['refresh stopped']);
    expect(pause.pending()).toBe(true);
    releaseBuild();
    await saved;
    await Promise.resolve();
    expect(order).toEqual(['refresh stopped', 'build stopped', 'saved', 'woken']);
  });
});
