import { describe, expect, it } from 'vitest';
import { createCatalogQueryClient, queryCounters } from './catalog_query';
import { ChannelWindow, PAGE_SIZE, type WindowInput } from './channel_window';
import { channelRows, fakeCatalogCore } from './fake_catalog_core';
import { sportsScope } from './sports_vocabulary';

const ALL: WindowInput = { query: '', filter: 'all', sort: 'source', hideAdult: true };

function setup(count: number) {
  const rows = channelRows(count);
  const core = fakeCatalogCore(rows);
  const client = createCatalogQueryClient((command, args) => core.invoke(command, args));
  let changes = 0;
  const window = new ChannelWindow({
    query: (request, signal) => client.queryPage(request, signal),
    revision: () => core.catalogRevision,
    changed: () => void (changes += 1),
  });
  return { rows, core, window, changes: () => changes };
}

const pageReads = (calls: Array<{ command: string; args: Record<string, unknown> }>) =>
  calls.filter((call) => call.command === 'query_catalog_page').map((call) => (call.args['query'] as { startIndex: number }).startIndex);

describe('channel window', () => {
  it('reads every channel exactly once in order while scrolling from top to bottom, keeping at most three pages', async () => {
    const { rows, core, window } = setup(1_234);
    window.reset(ALL);
    await window.settled();
    expect(window.state).toBe('ready');
    expect(window.total).toBe(rows.length);
    const seen: string[] = [];
    for (let index = 0; index < window.total; index += 1) {
      let row = window.row(index);
      if (!row) {
        window.ensure(index);
        await window.settled();
        row = window.row(index);
      }
      seen.push(row!.id);
      expect(window.loadedRows).toBeLessThanOrEqual(3 * PAGE_SIZE);
    }
    expect(seen).toEqual(rows.map((row) => row.id));
    const starts = pageReads(core.calls);
    expect(new Set(starts).size).toBe(starts.length);
    expect(starts.length).toBe(Math.ceil(rows.length / PAGE_SIZE));
  });

  it('cancels a read superseded by a new query and drops its late reply', async () => {
    const { core, window } = setup(500);
    core.hold = true;
    window.reset(ALL);
    await Promise.resolve();
    window.reset({ ...ALL, query: 'channel 42' });
    const cancels = core.calls.filter((call) => call.command === 'cancel_catalog_query');
    expect(cancels).toHaveLength(1);
    const first = core.calls.find((call) => call.command === 'query_catalog_page')!;
    expect(cancels[0]!.args).toEqual({ requestId: (first.args['query'] as { requestId: string }).requestId });
    core.hold = false;
    core.release();
    await window.settled();
    // Only the new query's rows are held: "Channel 42" and "Channel 420".."Channel 429".
    expect(window.total).toBe(11);
    expect(window.row(0)!.name).toBe('Channel 42');
    const counters = queryCounters();
    expect(counters.originalPending).toBe(0);
    expect(counters.abortedPending).toBe(0);
    expect(counters.cancelAckPending).toBe(0);
  });

  it.each([
    ['news', ALL, { filter: 'news' as const }, (row: { category: string }) => row.category === 'News'],
    ['favourites only', ALL, { favoritesOnly: true }, (row: { favorite: boolean }) => row.favorite],
    ['search', ALL, { query: 'channel 1' }, (row: { name: string }) => row.name.startsWith('Channel 1')],
  ])('narrows the list with %s', async (_name, base, change, keep) => {
    const { rows, window } = setup(300);
    window.reset({ ...base, ...change });
    await window.settled();
    const expected = rows.filter(keep as (row: unknown) => boolean);
    expect(window.total).toBe(expected.length);
    expect(window.row(0)!.id).toBe(expected[0]!.id);
  });

  it('sorts by name when asked', async () => {
    const { window } = setup(120);
    window.reset({ ...ALL, sort: 'name' });
    await window.settled();
    const names = Array.from({ length: PAGE_SIZE }, (_, i) => window.row(i)!.name);
    expect(names).toEqual([...names].sort((a, b) => a.localeCompare(b)));
  });

  it('re-reads after a stale catalog revision, and fails after the third stale reply in a row', async () => {
    const { core, window } = setup(60);
    window.reset(ALL);
    await window.settled();
    core.catalogRevision = '4';
    window.ensure(55);
    await window.settled();
    // The stale read reset the window at the new revision in a microtask.
    await Promise.resolve();
    await window.settled();
    expect(window.state).toBe('ready');
    expect(window.row(0)).toBeDefined();

    const failing = setup(60);
    failing.core.failures.push('catalog-revision-stale', 'catalog-revision-stale', 'catalog-revision-stale');
    failing.window.reset(ALL);
    for (let attempt = 0; attempt < 3; attempt += 1) {
      await failing.window.settled();
      await Promise.resolve();
    }
    await failing.window.settled();
    expect(failing.window.state).toBe('error');
    expect(failing.window.failedBecause).toBe('catalog-stale');
  });

  it('marks the window failed with the mapped code when the core refuses', async () => {
    const { core, window } = setup(10);
    core.failures.push('catalog-query-invalid');
    window.reset(ALL);
    await window.settled();
    expect(window.state).toBe('error');
    expect(window.failedBecause).toBe('unavailable');
    expect(window.total).toBe(0);
  });

  it('fences the later pages of a sports query by the guide revision of the first, and starts over when it moves', async () => {
    const { core, window } = setup(120);
    const sports = sportsScope('', { sport: 'soccer' }, 0)!;
    core.guideRevision = '7';
    window.reset({ ...ALL, sports });
    await window.settled();
    window.ensure(60);
    await window.settled();
    const reads = () => core.calls.filter((call) => call.command === 'query_catalog_page')
      .map((call) => (call.args['query'] as { startIndex: number; expectedGuideRevision?: string }));
    expect(reads().map((r) => [r.startIndex, r.expectedGuideRevision])).toEqual([[0, undefined], [50, '7']]);

    core.guideRevision = '8';
    window.ensure(110);
    await window.settled();
    await Promise.resolve();
    await window.settled();
    expect(reads().slice(2).map((r) => [r.startIndex, r.expectedGuideRevision])).toEqual([[100, '7'], [0, undefined]]);
    expect(window.state).toBe('ready');
    window.ensure(60);
    await window.settled();
    expect(reads().at(-1)).toMatchObject({ startIndex: 50, expectedGuideRevision: '8' });
  });
});
