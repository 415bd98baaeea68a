import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountClearHistory, type ClearHistoryHost } from './clear_history';
import { HISTORY_KEY, HISTORY_UNAVAILABLE, WatchHistoryStore, type HistoryStorage } from './watch_history';

const ACCOUNT = '0123456789abcdef0123456789abcdef';
const free = { kind: 'free' } as const;
const paid = { kind: 'paid', accountId: ACCOUNT } as const;
const accountChannel = `account-${ACCOUNT}-${'1'.repeat(64)}`;

class MemoryStorage implements HistoryStorage {
  readonly items = new Map<string, string>();
  failWrites = false;
  getItem(key: string) { return this.items.get(key) ?? null; }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error('quota');
    this.items.set(key, value);
  }
}

// Just enough of a button and a document for the control: unit tests run without a DOM.
class FakeButton {
  type = ''; id = ''; className = ''; textContent = ''; hidden = false; disabled = false; removed = false;
  private click: (() => void) | undefined;
  addEventListener(_type: string, listener: () => void) { this.click = listener; }
  removeEventListener() { this.click = undefined; }
  remove() { this.removed = true; }
  press() { this.click?.(); }
}

const fakeDocument = { activeElement: null as unknown, createElement: () => new FakeButton() };
beforeEach(() => vi.stubGlobal('document', fakeDocument));
afterEach(() => vi.unstubAllGlobals());

async function filledStore() {
  const storage = new MemoryStorage();
  const store = new WatchHistoryStore(() => storage, () => 5_000);
  await store.record(free, 'bbc-one');
  await store.record(free, 'arte');
  await store.record(paid, accountChannel);
  return { storage, store };
}

function mount(store: WatchHistoryStore, options: Partial<ClearHistoryHost> = {}) {
  const controls = { appended: [] as unknown[], append(child: unknown) { this.appended.push(child); } };
  const failed = vi.fn();
  const focusList = vi.fn();
  const host = { store, scope: () => free, watched: () => true, ready: () => true, failed, focusList, ...options };
  const control = mountClearHistory(controls as unknown as HTMLElement, host);
  const button = control.button as unknown as FakeButton;
  expect(controls.appended).toEqual([button]);
  return { control, button, failed, focusList };
}

const waitFor = async (condition: () => boolean) => {
  for (let i = 0; i < 50 && !condition(); i += 1) await Promise.resolve();
  expect(condition()).toBe(true);
};

describe('Clear History', () => {
  it('empties the shown scope, saves it, keeps other scopes and gives focus back to the list', async () => {
    const { storage, store } = await filledStore();
    const { button, failed, focusList } = mount(store);
    expect([button.id, button.className, button.textContent]).toEqual(['clear-watch-history', 'row-filter', 'Clear History']);
    expect([button.hidden, button.disabled]).toEqual([false, false]);
    fakeDocument.activeElement = button;
    button.press();
    expect(button.disabled).toBe(true); // no second job while one runs
    await store.settle();
    await waitFor(() => focusList.mock.calls.length === 1);
    expect(store.ids(free)).toEqual([]);
    const saved = JSON.parse(storage.getItem(HISTORY_KEY)!);
    expect(saved.scopes).toEqual([{ scope: `paid:${ACCOUNT}`, entries: [{ id: accountChannel, watchedAtMs: 5_000 }] }]);
    // A fresh page reads the cleared history.
    const reread = new WatchHistoryStore(() => storage);
    await reread.load();
    expect(reread.ids(free)).toEqual([]);
    expect(failed).not.toHaveBeenCalled();
    expect(button.disabled).toBe(true); // nothing left to clear
  });

  it('keeps the history when it cannot be saved, and reports the failure', async () => {
    const { storage, store } = await filledStore();
    const before = storage.getItem(HISTORY_KEY);
    const { button, failed, focusList } = mount(store);
    storage.failWrites = true;
    button.press();
    await waitFor(() => failed.mock.calls.length === 1);
    expect((failed.mock.calls[0]![0] as Error).message).toBe(HISTORY_UNAVAILABLE);
    expect(storage.getItem(HISTORY_KEY)).toBe(before);
    const reread = new WatchHistoryStore(() => storage);
    await reread.load();
    expect(reread.ids(free)).toEqual(['arte', 'bbc-one']);
    expect(focusList).not.toHaveBeenCalled();
  });

  it.each([
    ['another filter', { watched: () => false }, true, false],
    ['history still loading', { ready: () => false }, false, true],
    ['an empty scope', { scope: () => ({ kind: 'paid', accountId: 'f'.repeat(32) }) as const }, false, true],
    ['history to clear', {}, false, false],
  ] as const)('under %s', async (_case, options, hidden, disabled) => {
    const { store } = await filledStore();
    const { button } = mount(store, options as Partial<ClearHistoryHost>);
    expect([button.hidden, button.disabled]).toEqual([hidden, disabled]);
  });

  it('does nothing when pressed while unavailable, and leaves with its button', async () => {
    const { storage, store } = await filledStore();
    const before = storage.getItem(HISTORY_KEY);
    let ready = false;
    const { button, control } = mount(store, { ready: () => ready });
    button.press();
    await store.settle();
    expect(storage.getItem(HISTORY_KEY)).toBe(before);
    ready = true;
    control.update();
    expect(button.disabled).toBe(false);
    await control.dispose();
    expect(button.removed).toBe(true);
  });
});
