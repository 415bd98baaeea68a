import { describe, expect, it } from 'vitest';
import type { PlayerSnapshot, Selection } from '../player';
import { HISTORY_SAVE_FAILED, HistoryRecorder, historyScopeOf } from './history_recorder';
import { HISTORY_KEY, WatchHistoryStore, type HistoryStorage } from './watch_history';

const ACCOUNT = '0123456789abcdef0123456789abcdef';
const ACCOUNT_CHANNEL = `account-${ACCOUNT}-${'a'.repeat(64)}`;

function memory(fail = false): HistoryStorage & { items: Map<string, string>; writes: number } {
  const items = new Map<string, string>();
  return {
    items,
    writes: 0,
    getItem: (key) => items.get(key) ?? null,
    setItem(key, value) {
      if (fail) throw new Error('full');
      this.writes += 1;
      items.set(key, value);
    },
  };
}

function snapshot(state: PlayerSnapshot['state'], selection: Partial<Selection> | null): PlayerSnapshot {
  return { state, selection: selection ? { name: 'n', url: 'https://example.test/a.m3u8', id: 'x', ...selection } : null, error: null, pauseReason: null };
}

function setup(options: { fail?: boolean; free?: string[] } = {}) {
  const storage = memory(options.fail);
  let clock = 1000;
  const store = new WatchHistoryStore(() => storage, () => (clock += 1));
  let current: string | null = null;
  const notices: string[] = [];
  const recorder = new HistoryRecorder(store, {
    freeChannel: (id) => (options.free ?? ['c1', 'c2']).includes(id),
    currentId: () => current,
    notice: (text) => notices.push(text),
  });
  const show = (state: PlayerSnapshot['state'], id: string | null, extra: Partial<Selection> = {}) => {
    current = id;
    recorder.observe(snapshot(state, id === null ? null : { id, ...extra }));
  };
  return { storage, store, recorder, show, notices, setCurrent: (id: string | null) => { current = id; } };
}

describe('history scope of a played id', () => {
  it.each([
    ['c1', { kind: 'free' }],
    [ACCOUNT_CHANNEL, { kind: 'paid', accountId: ACCOUNT }],
    [`account-${ACCOUNT}-short`, null],
    ['archive-item-1', null],
  ])('%s', (id, scope) => {
    expect(historyScopeOf(id)).toEqual(scope);
  });
});

describe('history recorder', () => {
  it('records a channel once per start, again after a new connection', async () => {
    const { store, show, storage } = setup();
    show('connecting', 'c1');
    show('playing', 'c1');
    show('buffering', 'c1');
    show('playing', 'c1');
    show('paused', 'c1');
    show('playing', 'c1');
    await store.settle();
    expect(store.ids({ kind: 'free' })).toEqual(['c1']);
    expect(storage.writes).toBe(1);
    show('connecting', 'c2');
    show('playing', 'c2');
    show('connecting', 'c1');
    show('playing', 'c1');
    await store.settle();
    expect(store.ids({ kind: 'free' })).toEqual(['c1', 'c2']);
    expect(storage.writes).toBe(3);
  });

  it('keeps account channels in their account scope and ignores what is not a saved channel', async () => {
    const { store, show, storage } = setup();
    show('playing', ACCOUNT_CHANNEL);
    await store.settle();
    show('playing', 'not-in-catalog');
    show('playing', 'archive-1');
    show('playing', 'c2', { playMode: 'on-demand' });
    await store.settle();
    expect(store.ids({ kind: 'paid', accountId: ACCOUNT })).toEqual([ACCOUNT_CHANNEL]);
    expect(store.ids({ kind: 'free' })).toEqual([]);
    expect(JSON.parse(storage.items.get(HISTORY_KEY)!).scopes).toHaveLength(1);
  });

  it('records nothing when another selection became current while the store loaded', async () => {
    const { store, show, setCurrent } = setup();
    show('playing', 'c1');
    setCurrent('c2');
    await store.settle();
    expect(store.ids({ kind: 'free' })).toEqual([]);
  });

  it('says so when the history cannot be written, only while the channel is current', async () => {
    const failing = setup({ fail: true });
    failing.show('playing', 'c1');
    await failing.store.settle();
    await Promise.resolve();
    expect(failing.notices).toEqual([HISTORY_SAVE_FAILED]);
  });
});
