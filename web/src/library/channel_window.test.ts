import { describe, expect, it } from 'vitest';
import { createCatalogQueryClient, queryCounters, type CatalogPage, type ChannelRow } from './catalog_query';
import { BROWSING_SUSPENDED, ChannelWindow, PAGE_SIZE, type Anchor, type WindowInput } from './channel_window';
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

  it.each([
    // channels, rows in view [first, last), a row read elsewhere meanwhile, every page read after the first
    ['reads the page after two pages in view', 150, 40, 95, null, [50, 100]],
    ['reads nothing more while three pages are in view', 200, 40, 105, null, [50, 100]],
    ['reads nothing past the last row', 150, 130, 150, null, [100]],
    ['leaves the reads queued for other rows alone', 150, 0, 50, 120, [100]],
  ])('%s', async (_name, count, first, last, elsewhere, reads) => {
    const { core, window } = setup(count);
    window.reset(ALL);
    await window.settled();
    for (let index = first; index < last; index += 1) window.ensure(index);
    if (elsewhere === null) await window.settled();
    else window.ensure(elsewhere);
    window.readAhead(first, last);
    await window.settled();
    expect(pageReads(core.calls).slice(1)).toEqual(reads);
    expect(window.loadedRows).toBeLessThanOrEqual(3 * PAGE_SIZE);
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

type Restored = { anchor: Anchor; index: number; id: string | null };

/** A window over the fake core whose host hands out `anchor` and records every restore. */
function anchored(count: number, anchor: Anchor | null) {
  const rows = channelRows(count);
  const core = fakeCatalogCore(rows);
  const client = createCatalogQueryClient((command, args) => core.invoke(command, args));
  const restored: Restored[] = [];
  const window = new ChannelWindow({
    query: (request, signal) => client.queryPage(request, signal),
    revision: () => core.catalogRevision,
    changed: () => undefined,
    captureAnchor: () => anchor,
    restoreAnchor: (a, index, id) => void restored.push({ anchor: a, index, id }),
  });
  return { rows, core, window, restored };
}

const id = (index: number) => `ch-${String(index).padStart(6, '0')}`;

/** A page as the core would shape it, over the given rows, for hosts that bend one detail. */
function craftedPage(rows: ChannelRow[], startIndex: number, totalCount: number, anchorIndex: number | null): CatalogPage {
  return {
    schemaVersion: 1, requestId: 'r', catalogRevision: '3', viewRevision: '1', queryVersion: `v1-${'0'.repeat(64)}`,
    totalCount, startIndex, anchorIndex, rows, after: null,
  };
}

describe('channel window anchors', () => {
  const anchor = (index: number, alternatives: string[] = [id(index + 1), id(index - 1)]): Anchor => ({ id: id(index), index, alternatives });

  it.each([
    // name, catalog size, anchor, ids removed before the change, expected index and id
    ['the anchor moved up', 300, anchor(120), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], 110, id(120)],
    ['the anchor stayed at the top', 300, anchor(0, [id(1)]), [], 0, id(0)],
    ['the anchor is gone, its next row is used', 300, anchor(120), [120], 120, id(121)],
    ['the anchor and its next row are gone, its previous row is used', 300, anchor(120), [120, 121], 119, id(119)],
    ['every anchor id is gone: the old index', 300, anchor(120), [119, 120, 121], 120, id(123)],
    ['every anchor id is gone past the end: clamped to the last row', 130, anchor(128), [127, 128, 129], 126, id(126)],
  ])('re-finds the row after a catalog change when %s', async (_name, count, a, removed, index, expected) => {
    const { rows, core, window, restored } = anchored(count, a);
    window.reset(ALL);
    await window.settled();
    for (const gone of [...removed].sort((x, y) => y - x)) rows.splice(gone, 1);
    core.catalogRevision = '4';
    window.reset(ALL, '', true);
    await window.settled();
    expect(restored).toEqual([{ anchor: a, index, id: expected }]);
    expect(window.row(index)?.id).toBe(expected);
    expect(window.state).toBe('ready');
    // At most the anchor ids plus one read at the index.
    const reads = core.calls.filter((call) => call.command === 'query_catalog_page').slice(1);
    expect(reads.length).toBeLessThanOrEqual(4);
    expect((reads[0]!.args['query'] as { anchorId?: string }).anchorId).toBe(a.id);
  });

  it('tries at most three anchor ids, then restores nothing in an emptied list', async () => {
    const a: Anchor = { id: id(5), index: 5, alternatives: [id(6), id(4), id(7)] };
    const { rows, core, window, restored } = anchored(10, a);
    window.reset(ALL);
    await window.settled();
    rows.splice(0);
    core.catalogRevision = '4';
    window.reset(ALL, '', true);
    await window.settled();
    const anchorIds = core.calls.map((call) => (call.args['query'] as { anchorId?: string } | undefined)?.anchorId).filter(Boolean);
    expect(anchorIds).toEqual([id(5), id(6), id(4)]);
    expect(restored).toEqual([{ anchor: a, index: 0, id: null }]);
    expect(window.total).toBe(0);
  });

  it('keeps the old count while the anchor is found again', async () => {
    const { core, window } = anchored(300, anchor(200));
    window.reset(ALL);
    await window.settled();
    core.hold = true;
    core.catalogRevision = '4';
    window.reset(ALL, '', true);
    expect(window.total).toBe(300);
    // Rows in view wait for the relocation instead of reading at the old place.
    window.ensure(250);
    core.hold = false;
    core.release();
    await window.settled();
    const starts = core.calls.filter((call) => call.command === 'query_catalog_page').slice(1)
      .map((call) => (call.args['query'] as { startIndex?: number }).startIndex);
    expect(starts).toEqual([undefined]);
  });

  it.each([
    // name, reply to the anchored read, reply to the read at an index, message
    ['the anchored page lacks the anchor and the index holds another channel',
      craftedPage(channelRows(60).slice(9, 59).map((row, i) => (i === 1 ? { ...row, id: 'other' } : row)), 9, 60, 10),
      craftedPage(channelRows(60).slice(10, 60).map((row, i) => (i === 0 ? { ...row, id: 'other' } : row)), 10, 60, null),
      'Catalog anchor mismatch.'],
    ['no anchor is found and the old index holds no row',
      craftedPage([], 0, 60, null), craftedPage([], 20, 60, null), 'Catalog anchor window mismatch.'],
  ])('fails when %s', async (_name, anchoredReply, indexReply, message) => {
    const a: Anchor = { id: id(10), index: 20, alternatives: [] };
    let reads = 0;
    const window = new ChannelWindow({
      query: async (request) => {
        reads += 1;
        if (reads === 1) return craftedPage(channelRows(60).slice(0, 50), 0, 60, null);
        return request.anchorId != null ? anchoredReply : indexReply;
      },
      revision: () => null,
      changed: () => undefined,
      captureAnchor: () => a,
      restoreAnchor: () => { throw new Error('restored despite a mismatch'); },
    });
    window.reset(ALL);
    await window.settled();
    window.reset(ALL, 'next', true);
    await window.settled();
    expect(window.state).toBe('error');
    expect(window.failedMessage).toBe(message);
  });

  it('waits instead of failing while browsing is suspended, and reads again on the next reset', async () => {
    let suspended = true;
    const { core, window } = setup(10);
    const suspendable = new ChannelWindow({
      query: (request, signal) => (suspended
        ? Promise.reject(new DOMException(BROWSING_SUSPENDED, 'AbortError'))
        : createCatalogQueryClient((command, args) => core.invoke(command, args)).queryPage(request, signal)),
      revision: () => null,
      changed: () => undefined,
    });
    void window;
    suspendable.reset(ALL);
    await suspendable.settled();
    expect([suspendable.failed, suspendable.waiting]).toEqual([false, true]);
    suspendable.ensure(5);
    await suspendable.settled();
    expect(core.calls).toHaveLength(0);
    suspended = false;
    suspendable.reset(ALL);
    await suspendable.settled();
    expect([suspendable.state, suspendable.waiting, suspendable.total]).toEqual(['ready', false, 10]);
  });
});

describe('channel window adjacency', () => {
  it.each([
    // name, selected, step, expected index (null: nothing handed over)
    ['forward', id(5), 1, 6],
    ['back', id(5), -1, 4],
    ['forward across a page', id(49), 1, 50],
    ['forward from the last channel wraps to the first', id(119), 1, 0],
    ['back from the first channel wraps to the last', id(0), -1, 119],
    ['forward with no selection', null, 1, 0],
    ['back with no selection', null, -1, 119],
    ['forward from a channel no longer listed', 'gone', 1, 0],
    ['back from a channel no longer listed', 'gone', -1, 119],
  ] as const)('steps %s', async (_name, selected, step, expected) => {
    const { window } = setup(120);
    window.reset(ALL);
    await window.settled();
    const found: Array<[string, number]> = [];
    await window.adjacent(selected, step, (row, index) => void found.push([row.id, index]));
    expect(found).toEqual([[id(expected), expected]]);
    expect(window.row(expected)?.id).toBe(id(expected));
  });

  it.each([
    ['the only channel is the selected one', 1, id(0)],
    ['the list is empty', 0, null],
  ])('hands nothing over when %s', async (_name, count, selected) => {
    const { window } = setup(count);
    window.reset(ALL);
    await window.settled();
    const found: string[] = [];
    await window.adjacent(selected, 1, (row) => void found.push(row.id));
    expect(found).toEqual([]);
    expect(window.failed).toBe(false);
  });

  it('fails when the page read for the target holds no row there', async () => {
    const window = new ChannelWindow({
      query: async (request) => (request.anchorId != null
        ? craftedPage(channelRows(60).slice(58, 60), 58, 60, 59)
        : craftedPage([], 0, 60, null)),
      revision: () => null,
      changed: () => undefined,
    });
    window.reset(ALL);
    await window.settled();
    const found: string[] = [];
    await window.adjacent(id(59), 1, (row) => void found.push(row.id));
    expect(found).toEqual([]);
    expect(window.failedMessage).toBe('Catalog adjacency mismatch.');
  });
});
