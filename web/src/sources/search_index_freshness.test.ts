import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import type { RefreshScope } from './incremental_refresh';
import { createSearchIndexFreshness, FAILURE_WINDOW_MS, normalizeSearchQuery, REUSE_WINDOW_MS } from './search_index_freshness';

const source = (id: string, extra: Partial<CatalogSource> = {}): CatalogSource =>
  ({ id, name: id, location: `https://lists.test/${id}.m3u`, kind: 'url', ...extra });
const scope = (query: string, intent: RefreshScope['intent'] = 'refresh') => ({ query, intent });

function clocked() {
  const clock = { at: 1_000_000 };
  return { clock, memory: createSearchIndexFreshness(() => clock.at) };
}

describe('search query normalisation', () => {
  it.each([
    ['  News  ', 'news'],
    ['Sky\t\n Sports   News', 'sky sports news'],
    ['ＮＥＷＳ　Ｈ Ｄ', 'news h d'], // full-width letters and the ideographic space
    ['ﬁlm', 'film'], // compatibility ligature
    ['Ｃａｆé', 'café'],
    ['\u00a0\u2003', ''],
  ])('%j becomes %j', (query, expected) => {
    expect(normalizeSearchQuery(query)).toBe(expected);
  });
});

describe('reuse of an indexed revision', () => {
  it.each([
    { name: 'same revision, same search, refresh', indexedFor: 'news', revision: '3', ask: scope('news'), age: 0, reusable: true },
    { name: 'another search may reuse it too', indexedFor: 'news', revision: '3', ask: scope('sport'), age: 0, reusable: true },
    { name: 'a blank search never reuses', indexedFor: 'news', revision: '3', ask: scope('   '), age: 0, reusable: false },
    { name: 'another revision', indexedFor: 'news', revision: '4', ask: scope('news'), age: 0, reusable: false },
    { name: 'just inside six hours', indexedFor: 'news', revision: '3', ask: scope('news'), age: REUSE_WINDOW_MS - 1, reusable: true },
    { name: 'six hours old', indexedFor: 'news', revision: '3', ask: scope('news'), age: REUSE_WINDOW_MS, reusable: false },
    { name: 'a clock that went back', indexedFor: 'news', revision: '3', ask: scope('news'), age: -1, reusable: false },
    { name: 'full recheck of the same search', indexedFor: 'news', revision: '3', ask: scope('news', 'full-recheck'), age: 0, reusable: false },
    { name: 'full recheck, same search written differently', indexedFor: ' NEWS ', revision: '3', ask: scope('ｎｅｗｓ', 'full-recheck'), age: 0, reusable: false },
    { name: 'full recheck of another search', indexedFor: 'news', revision: '3', ask: scope('sport', 'full-recheck'), age: 0, reusable: true },
  ])('$name', ({ indexedFor, revision, ask, age, reusable }) => {
    const { clock, memory } = clocked();
    memory.record(source('a'), '3', indexedFor);
    clock.at += age;
    expect(memory.reusable(source('a'), revision, ask)).toBe(reusable);
  });

  it.each([
    ['another address', { location: 'https://lists.test/moved.m3u' }],
    ['HTTP now allowed', { allowHttp: true }],
    ['another kind', { kind: 'file' as const }],
  ])('a source with %s is a different source', (_, change) => {
    const { memory } = clocked();
    memory.record(source('a'), '3', 'news');
    expect(memory.reusable(source('a', change), '3', scope('news'))).toBe(false);
    expect(memory.reusable(source('a'), '3', scope('news'))).toBe(true);
  });

  it('clear forgets both tables', () => {
    const { memory } = clocked();
    memory.record(source('a'), '3', 'news');
    memory.recordFailure(source('b'));
    memory.clear();
    expect(memory.reusable(source('a'), '3', scope('news'))).toBe(false);
    expect(memory.recentlyFailed(source('b'), scope('news'))).toBe(false);
  });
});

describe('recent failures', () => {
  it.each([
    { name: 'refresh with a search, just failed', ask: scope('news'), age: 0, failed: true },
    { name: 'inside thirty minutes', ask: scope('news'), age: FAILURE_WINDOW_MS - 1, failed: true },
    { name: 'thirty minutes later', ask: scope('news'), age: FAILURE_WINDOW_MS, failed: false },
    { name: 'a blank search reads it again', ask: scope(' \t'), age: 0, failed: false },
    { name: 'a full recheck reads it again', ask: scope('news', 'full-recheck'), age: 0, failed: false },
    { name: 'a slow pass reads it again', ask: scope('news', 'slow'), age: 0, failed: false },
  ])('$name', ({ ask, age, failed }) => {
    const { clock, memory } = clocked();
    memory.recordFailure(source('a'));
    clock.at += age;
    expect(memory.recentlyFailed(source('a'), ask)).toBe(failed);
  });

  it('an indexing clears the failure, and a later failure does not clear the indexing', () => {
    const { clock, memory } = clocked();
    memory.recordFailure(source('a'));
    memory.record(source('a'), '2', 'news');
    expect(memory.recentlyFailed(source('a'), scope('news'))).toBe(false);
    clock.at += 1;
    memory.recordFailure(source('a'));
    expect(memory.recentlyFailed(source('a'), scope('news'))).toBe(true);
    expect(memory.reusable(source('a'), '2', scope('news'))).toBe(true);
  });

  it('a new failure replaces the time of the previous one', () => {
    const { clock, memory } = clocked();
    memory.recordFailure(source('a'));
    clock.at += FAILURE_WINDOW_MS - 10;
    memory.recordFailure(source('a'));
    clock.at += 20;
    expect(memory.recentlyFailed(source('a'), scope('news'))).toBe(true);
  });
});

describe('table bounds', () => {
  const ids = (count: number) => Array.from({ length: count }, (_, i) => `s${i}`);

  it.each([100, 101])('%i indexed sources keep the newest 100', (count) => {
    const { memory } = clocked();
    for (const id of ids(count)) memory.record(source(id), '1', 'news');
    const kept = ids(count).filter((id) => memory.reusable(source(id), '1', scope('news')));
    expect(kept).toEqual(ids(count).slice(count - 100));
  });

  it.each([100, 101])('%i failed sources keep the newest 100', (count) => {
    const { memory } = clocked();
    for (const id of ids(count)) memory.recordFailure(source(id));
    const kept = ids(count).filter((id) => memory.recentlyFailed(source(id), scope('news')));
    expect(kept).toEqual(ids(count).slice(count - 100));
  });

  it('writing a source again makes it the newest, so another one is dropped first', () => {
    const { memory } = clocked();
    for (const id of ids(100)) memory.record(source(id), '1', 'news');
    memory.record(source('s0'), '2', 'news');
    memory.record(source('late'), '1', 'news');
    expect(memory.reusable(source('s0'), '2', scope('news'))).toBe(true);
    expect(memory.reusable(source('s1'), '1', scope('news'))).toBe(false);
    expect(memory.reusable(source('s2'), '1', scope('news'))).toBe(true);
  });

  it('the two tables are bounded apart: failures do not push out indexings', () => {
    const { memory } = clocked();
    memory.record(source('kept'), '1', 'news');
    for (const id of ids(150)) memory.recordFailure(source(id));
    expect(memory.reusable(source('kept'), '1', scope('news'))).toBe(true);
  });
});
