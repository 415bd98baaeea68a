import { describe, expect, it } from 'vitest';
import {
  HISTORY_INVALID, HISTORY_KEY, HISTORY_UNAVAILABLE, WatchHistoryStore, historyIdValid, parseHistory, type HistoryStorage,
} from './watch_history';

const ACCOUNT = '0123456789abcdef0123456789abcdef';
const accountChannel = (n: number) => `account-${ACCOUNT}-${n.toString(16).padStart(64, '0')}`;
const free = { kind: 'free' } as const;
const paid = { kind: 'paid', accountId: ACCOUNT } as const;

class MemoryStorage implements HistoryStorage {
  readonly items = new Map<string, string>();
  writes = 0;
  failWrites = false;
  getItem(key: string) { return this.items.get(key) ?? null; }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error('quota');
    this.writes += 1;
    this.items.set(key, value);
  }
}

function store(storage = new MemoryStorage(), start = 1_000) {
  let clock = start;
  return { storage, history: new WatchHistoryStore(() => storage, () => clock++) };
}

describe('watch history ids', () => {
  it.each([
    ['bbc-one', 'free', true],
    ['', 'free', false],
    ['   ', 'free', false],
    ['a\u0085b', 'free', false],
    ['https://example.test/live', 'free', false],
    ['DATA:text/plain,x', 'free', false],
    ['File:channel', 'free', false],
    ['x'.repeat(16_384), 'free', true],
    ['x'.repeat(16_385), 'free', false],
    ['é'.repeat(8_193), 'free', false],
    [accountChannel(1), 'free', false],
    [accountChannel(1), `paid:${ACCOUNT}`, true],
    [`account-${'f'.repeat(32)}-${'0'.repeat(64)}`, `paid:${ACCOUNT}`, false],
    ['bbc-one', `paid:${ACCOUNT}`, false],
  ])('%j in %s: %s', (id, scope, valid) => {
    expect(historyIdValid(id, scope)).toBe(valid);
  });
});

describe('watch history document', () => {
  const entry = (id: string, at = 1) => ({ id, watchedAtMs: at });
  it.each([
    ['an extra top-level key', { schemaVersion: 1, scopes: [], extra: 1 }],
    ['another schema version', { schemaVersion: 2, scopes: [] }],
    ['an extra scope key', { schemaVersion: 1, scopes: [{ scope: 'free', entries: [], x: 1 }] }],
    ['an extra entry key', { schemaVersion: 1, scopes: [{ scope: 'free', entries: [{ ...entry('a'), x: 1 }] }] }],
    ['a repeated scope', { schemaVersion: 1, scopes: [{ scope: 'free', entries: [] }, { scope: 'free', entries: [] }] }],
    ['a repeated id', { schemaVersion: 1, scopes: [{ scope: 'free', entries: [entry('a'), entry('a')] }] }],
    ['an upper-case account scope', { schemaVersion: 1, scopes: [{ scope: `paid:${ACCOUNT.toUpperCase()}`, entries: [] }] }],
    ['a negative time', { schemaVersion: 1, scopes: [{ scope: 'free', entries: [entry('a', -1)] }] }],
    ['an unsafe time', { schemaVersion: 1, scopes: [{ scope: 'free', entries: [entry('a', 2 ** 53)] }] }],
    ['257 entries', { schemaVersion: 1, scopes: [{ scope: 'free', entries: Array.from({ length: 257 }, (_, i) => entry(`c${i}`)) }] }],
    ['33 scopes', { schemaVersion: 1, scopes: Array.from({ length: 33 }, (_, i) => ({ scope: `paid:${i.toString(16).padStart(32, '0')}`, entries: [] })) }],
  ])('refuses a document with %s', (_name, document) => {
    expect(() => parseHistory(JSON.stringify(document))).toThrow(HISTORY_INVALID);
  });

  it('reads a document within every limit', () => {
    const document = { schemaVersion: 1, scopes: [{ scope: `paid:${ACCOUNT}`, entries: [entry(accountChannel(2), 0)] }] };
    expect(parseHistory(JSON.stringify(document))).toEqual(document);
  });
});

describe('watch history store', () => {
  it('keeps the newest 256 per scope, newest first, and moves a channel watched again to the front', async () => {
    const { history } = store();
    for (let i = 0; i < 257; i += 1) await history.record(free, `c${i}`);
    const ids = history.ids(free);
    expect(ids).toHaveLength(256);
    expect(ids[0]).toBe('c256');
    expect(ids).not.toContain('c0');
    await history.record(free, 'c100');
    expect(history.ids(free).slice(0, 2)).toEqual(['c100', 'c256']);
    expect(history.ids(free)).toHaveLength(256);
  });

  it('writes only when entries change, deletes an empty scope and tells its listeners', async () => {
    const { history, storage } = store();
    let told = 0;
    const stop = history.subscribe(() => { told += 1; throw new Error('a listener failing is ignored'); });
    await history.record(paid, accountChannel(1));
    await history.remove(paid, accountChannel(9));
    expect([storage.writes, told]).toEqual([1, 1]);
    await history.clear(paid);
    expect(JSON.parse(storage.items.get(HISTORY_KEY)!)).toEqual({ schemaVersion: 1, scopes: [] });
    stop();
    await history.record(free, 'a');
    expect([storage.writes, told]).toEqual([3, 2]);
  });

  it('cannot create a 33rd scope', async () => {
    const { history } = store();
    for (let i = 0; i < 32; i += 1) {
      const accountId = i.toString(16).padStart(32, '0');
      await history.record({ kind: 'paid', accountId }, `account-${accountId}-${'0'.repeat(64)}`);
    }
    await expect(history.record(free, 'one-more')).rejects.toThrow(HISTORY_UNAVAILABLE);
    await history.record({ kind: 'paid', accountId: '0'.repeat(32) }, `account-${'0'.repeat(32)}-${'1'.repeat(64)}`);
  });

  it.each([
    ['an unknown scope kind', { kind: 'guest' }, 'a'],
    ['an account id in upper case', { kind: 'paid', accountId: ACCOUNT.toUpperCase() }, accountChannel(1)],
    ['a free id in an account scope', paid, 'bbc'],
    ['an address as id', free, 'http://x.test/a'],
  ])('refuses %s', async (_name, scope, id) => {
    const { history, storage } = store();
    await expect(history.record(scope as never, id)).rejects.toThrow(HISTORY_INVALID);
    expect(storage.writes).toBe(0);
  });

  it('refuses a stored document that breaks a rule, and a clock before the epoch', async () => {
    const storage = new MemoryStorage();
    storage.items.set(HISTORY_KEY, JSON.stringify({ schemaVersion: 1, scopes: [], more: true }));
    await expect(new WatchHistoryStore(() => storage).load()).rejects.toThrow(HISTORY_INVALID);
    const early = new WatchHistoryStore(() => new MemoryStorage(), () => -1);
    await expect(early.record(free, 'a')).rejects.toThrow(HISTORY_INVALID);
  });

  it('after a failed write reads the stored document again', async () => {
    const { history, storage } = store();
    await history.record(free, 'kept');
    storage.failWrites = true;
    await expect(history.record(free, 'lost')).rejects.toThrow(HISTORY_UNAVAILABLE);
    expect(history.loaded).toBe(false);
    storage.failWrites = false;
    await history.load();
    expect(history.ids(free)).toEqual(['kept']);
  });

  it('runs changes one after another', async () => {
    const { history } = store();
    const all = ['a', 'b', 'c'].map((id) => history.record(free, id));
    await history.settle();
    await Promise.all(all);
    expect(history.ids(free)).toEqual(['c', 'b', 'a']);
  });
});
