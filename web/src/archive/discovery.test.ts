import { describe, expect, it } from 'vitest';
import type { NativeBridge } from '../native/bridge';
import { archiveCatalog } from './catalog_client';
import { CURATION_ONLY, DiscoveryRunner, discoveryStatus } from './discovery';
import { fakeArchiveCore, type FakeArchiveCore } from './fake_archive_core';

function runner(core: FakeArchiveCore, publicStep = true) {
  const bridge: NativeBridge = { invoke: (command, args) => core.invoke(command, args) };
  return new DiscoveryRunner({ catalog: archiveCatalog(bridge), readyScope: () => 'archive-storage-1', publicStep, now: () => 1_000 });
}
const sent = (core: FakeArchiveCore, command: string) => core.calls.filter((call) => call.command === command);

describe('archive discovery', () => {
  it('asks the public providers first, then one archive page that admits a title', async () => {
    const core = fakeArchiveCore({ titles: 3 });
    const result = await runner(core).discover(' rocket ', undefined, 'search');
    expect(core.calls.map((call) => call.command)).toEqual([
      'archive_discovery_progress', 'public_archive_discover_step', 'archive_discovery_progress', 'archive_discover_step',
    ]);
    expect((sent(core, 'archive_discover_step')[0]!.args['request'] as Record<string, unknown>)['query']).toBe('rocket');
    expect(result).toMatchObject({ outcome: 'complete', admitted: 1, revision: '8' });
    expect(core.titles.at(-1)!.title).toMatch(/^rocket \(/);
  });

  it('sends no archive step when the saved progress is already complete, and says partial when a provider was not', async () => {
    const core = fakeArchiveCore({ titles: 3 });
    core.replies.set('archive_discovery_progress', { schemaVersion: 1, revision: '7', year: null, nextPage: 4, complete: true, capacityReached: false, retryAfterMs: null, titleCount: 3 });
    const publicReply = {
      schemaVersion: 1, committed: true, revision: '7', examined: 0, admitted: 0, more: false,
      providers: [{ providerId: 'loc', state: 'waiting', examined: 0, admitted: 0, retryAfterMs: 30_000, reason: null },
        ...['nasa', 'commons'].map((providerId) => ({ providerId, state: 'complete', examined: 0, admitted: 0, retryAfterMs: null, reason: null }))],
    };
    core.replies.set('public_archive_discover_step', publicReply);
    const invoke = core.invoke;
    // The second progress read answers complete as well.
    core.invoke = async (command, args) => {
      const answer = await invoke(command, args);
      if (command === 'public_archive_discover_step') core.replies.set('archive_discovery_progress', { schemaVersion: 1, revision: '7', year: null, nextPage: 4, complete: true, capacityReached: false, retryAfterMs: null, titleCount: 3 });
      return answer;
    };
    const result = await runner(core).discover('rocket', undefined, 'search');
    expect(sent(core, 'archive_discover_step')).toEqual([]);
    expect(result.outcome).toBe('partial');
  });

  it('passes over the ten years of a decade', async () => {
    const core = fakeArchiveCore({ titles: 3 });
    const discovery = runner(core);
    const result = await discovery.discover('', undefined, 'search', 1990);
    expect(discovery.snapshot()).toMatchObject({ yearsTotal: 10, yearsChecked: 10, yearsComplete: 10 });
    expect(sent(core, 'archive_discover_step').map((call) => (call.args['request'] as { year: number }).year))
      .toEqual([1990, 1991, 1992, 1993, 1994, 1995, 1996, 1997, 1998, 1999]);
    expect(result.outcome).toBe('complete');
  });

  it('refuses a curated pass of a decade after 1999', async () => {
    const core = fakeArchiveCore();
    await expect(runner(core).discover('', undefined, 'search', 2010)).rejects.toThrow(CURATION_ONLY);
    expect(core.calls).toEqual([]);
  });

  it('ends waiting, not failed, when a source could not be checked after a committed step', async () => {
    const core = fakeArchiveCore({ titles: 3 });
    core.replies.set('archive_discover_step', {
      schemaVersion: 1, committed: true, revision: '7', year: null, page: 1, nextPage: 2, examined: 5, admitted: 0,
      excludedUnknownYear: 0, unavailable: 0, transientFailures: 0, confirmedDead: 0, titleCount: 3, capacityReached: false, retryAfterMs: null,
      rankingPolicy: 'archive-popularity-playable-v1', pendingFilePages: [],
    });
    const invoke = core.invoke;
    core.invoke = async (command, args) => {
      const answer = await invoke(command, args);
      // The second step fails as a source that could not be checked.
      if (command === 'archive_discover_step') core.failures.set(command, ['archive-server-unavailable']);
      return answer;
    };
    const discovery = runner(core, false);
    const outcome = await discovery.discover('rocket', undefined, 'search');
    expect(sent(core, 'archive_discover_step')).toHaveLength(2);
    expect(outcome).toMatchObject({ outcome: 'waiting', examined: 5 });
    expect(discovery.snapshot()).toMatchObject({ state: 'waiting', transientFailures: 1 });
  });

  it('says a retry time 1,500 ms away as 2 seconds', () => {
    const snapshot = { ...new DiscoveryRunner({ catalog: archiveCatalog(undefined), readyScope: () => null, publicStep: false }).snapshot() };
    expect(discoveryStatus({ ...snapshot, state: 'waiting', retryAfterMs: 11_500 }, 0, 10_000)).toBe('Search paused. Search in 2 seconds.');
    expect(discoveryStatus({ ...snapshot, state: 'canceled', retryAfterMs: 10_900 }, 0, 10_000)).toBe('Search canceled. Search in 1 second.');
    expect(discoveryStatus({ ...snapshot, state: 'complete' }, 3, 0)).toBe('Search finished. Browse the results.');
  });
});
