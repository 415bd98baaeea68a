// The catalog page query end to end: real zorvex --serve on a temporary data directory, a
// catalog written with write_record_pair, then paged through from the page in headless Chromium.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { shellInvoke, startCatalogBridge, useBrowser } from './support.mjs';

const shared = useBrowser();

async function reply(page, command, args) {
  return shellInvoke(page, command, args);
}

const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
// 120 channels; every third is a news channel named "World News <n>", the others "Music <n>".
const channels = Array.from({ length: 120 }, (_, i) => ({
  id: `ch-${String(i).padStart(3, '0')}`,
  sourceId: 's',
  name: i % 3 === 0 ? `World News ${i}` : `Music ${i}`,
  category: i % 3 === 0 ? 'News' : 'Music',
  urls: [`https://example.test/${i}.m3u8`],
}));
// One basketball channel beside them, for the sports scope.
const sportsChannel = {
  id: 'ch-nba', sourceId: 's', name: 'NBA TV', category: 'Sports', urls: ['https://example.test/nba.m3u8'],
};
const catalog = { schemaVersion: 1, sources: [source], channels: [...channels, sportsChannel] };
const preferences = {
  schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 300, muted: false, sources: [source],
};

function pageQuery(requestId, extra = {}) {
  return {
    schemaVersion: 1, requestId, query: '', filter: 'all', sort: 'name', pageSize: 7, ...extra,
  };
}

describe('query_catalog_page', () => {
  const running = {};
  before(async () => {
    // Written through the core once its storage has started, which a busy machine delays.
    running.bridge = await startCatalogBridge(shared.browser, { catalog, preferences, requestId: 'write-1' });
    running.page = await (await shared.browser.newContext()).newPage();
    await running.page.route('**/assets/*.js', (route) => route.abort());
    await running.page.goto(running.bridge.address);
  });
  after(async () => {
    await running.page?.context().close();
    await running.bridge?.stop();
  });

  it('pages through a search with cursors, each match once and in name order', async () => {
    const { page } = running;
    const expected = channels.filter((c) => c.category === 'News').map((c) => c.name)
      .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    const seen = [];
    let args = pageQuery('page-1', { query: 'world NEWS' });
    for (let guard = 0; guard < 20; guard += 1) {
      const result = await reply(page, 'query_catalog_page', { query: args });
      assert.equal(result.ok, true, result.error);
      const value = result.value;
      assert.equal(value.requestId, 'page-1');
      assert.equal(value.totalCount, 40);
      assert.equal(value.startIndex, seen.length);
      assert.equal(value.anchorIndex, null);
      assert.equal('guideRevision' in value, false);
      assert.match(value.queryVersion, /^v1-[0-9a-f]{64}$/);
      for (const row of value.rows) {
        assert.deepEqual(Object.keys(row), ['id', 'sourceId', 'name', 'category', 'favorite', 'ppv']);
        seen.push(row.name);
      }
      if (value.after === null) break;
      assert.equal(value.rows.length, 7);
      args = {
        ...args,
        after: value.after,
        expectedCatalogRevision: value.catalogRevision,
        expectedViewRevision: value.viewRevision,
      };
    }
    assert.deepEqual(seen, expected);
  });

  it('refuses what it cannot read or check', async () => {
    const { page } = running;
    const cases = [
      [{ query: { ...pageQuery('bad-1'), extra: 1 } }, /unknown field `extra`/],
      [{ query: pageQuery('bad-2', { pageSize: 51 }) }, /^catalog-query-invalid$/],
      [{ query: pageQuery('bad-3', { geography: { country: 'us' } }) }, /^catalog-query-invalid-geography$/],
      [{ query: pageQuery('x'.repeat(129)) }, /^invalid-request-id$/],
      [{ query: pageQuery('bad-4', { expectedCatalogRevision: '99' }) }, /^catalog-revision-stale$/],
    ];
    for (const [args, pattern] of cases) {
      const result = await reply(page, 'query_catalog_page', args);
      assert.equal(result.ok, false, JSON.stringify(args).slice(0, 80));
      assert.match(String(result.error), pattern);
    }
  });

  it('lists a sports scope at the guide revision, under a query key of its own', async () => {
    const { page } = running;
    const scope = {
      sport: null,
      league: null,
      includePpv: false,
      windowStartMs: 1700000000000,
      windowEndMs: 1700003600000,
      vocabularyVersion: '2026-11-07.1',
    };
    const plain = await reply(page, 'query_catalog_page', { query: pageQuery('sports-1', { query: 'world news' }) });
    assert.equal(plain.ok, true, plain.error);
    // Without a selection the scope keeps the search's rows; no guide is stored, so its revision is 0.
    const unselected = await reply(page, 'query_catalog_page', {
      query: pageQuery('sports-2', { query: 'world news', sports: scope, expectedGuideRevision: '0' }),
    });
    assert.equal(unselected.ok, true, unselected.error);
    assert.equal(unselected.value.guideRevision, '0');
    assert.equal(unselected.value.totalCount, 40);
    assert.deepEqual(unselected.value.rows.map((r) => r.id), plain.value.rows.map((r) => r.id));
    assert.notEqual(unselected.value.after.queryKey, plain.value.after.queryKey);
    const basketball = await reply(page, 'query_catalog_page', {
      query: pageQuery('sports-3', { sports: { ...scope, sport: 'basketball' } }),
    });
    assert.equal(basketball.ok, true, basketball.error);
    assert.deepEqual(basketball.value.rows.map((r) => r.id), ['ch-nba']);
    assert.equal(basketball.value.after, null);
    const cases = [
      [{ sports: scope, expectedGuideRevision: '1' }, /^catalog-view-revision-stale$/],
      [{ sports: scope, startIndex: 7 }, /^catalog-view-revision-stale$/],
      [{ sports: { ...scope, vocabularyVersion: '2020-01-01.1' } }, /^sports-query-invalid$/],
      [{ sports: { ...scope, windowEndMs: scope.windowStartMs + 604800001 } }, /^sports-query-invalid$/],
      [{ sports: { ...scope, team: 'x' } }, /unknown field `team`/],
      [{ expectedGuideRevision: '0' }, /^catalog-query-invalid$/],
    ];
    let n = 0;
    for (const [extra, pattern] of cases) {
      n += 1;
      const result = await reply(page, 'query_catalog_page', { query: pageQuery(`sports-bad-${n}`, extra) });
      assert.equal(result.ok, false, JSON.stringify(extra));
      assert.match(String(result.error), pattern);
    }
  });

  it('answers canceled for a request id cancelled before it came, and counts it', async () => {
    const { page } = running;
    const before = (await reply(page, 'query_cancellation_snapshot')).value;
    assert.equal((await reply(page, 'cancel_catalog_query', { requestId: 'late-1' })).ok, true);
    const result = await reply(page, 'query_catalog_page', { query: pageQuery('late-1') });
    assert.deepEqual(result, { ok: false, error: 'canceled' });
    const snapshot = (await reply(page, 'query_cancellation_snapshot')).value;
    assert.equal(snapshot.cancelAccepted, before.cancelAccepted + 1);
    assert.equal(snapshot.received, before.received + 1);
    // The id is free again afterwards.
    assert.equal((await reply(page, 'query_catalog_page', { query: pageQuery('late-1') })).ok, true);
  });
});
