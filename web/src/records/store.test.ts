import { describe, expect, it } from 'vitest';
import { CatalogStore } from './catalog_store';
import { assign, idleActivity } from './shared_state';
import { Store } from './store';

describe('store', () => {
  it('tells each subscriber every later value until it unsubscribes, and nothing for the same value', () => {
    const store = new Store(1);
    const heard: string[] = [];
    const stopA = store.subscribe((value) => heard.push(`a${value}`));
    store.subscribe((value) => heard.push(`b${value}`));
    store.set(2);
    store.set(2);
    stopA();
    stopA(); // a second stop is harmless
    store.update((value) => value + 1);
    expect(heard).toEqual(['a2', 'b2', 'b3']);
    expect(store.get()).toBe(3);
  });

  it('delivers a change made by a listener after the current one, so every listener sees values in order', () => {
    const store = new Store(0);
    const heard: string[] = [];
    store.subscribe((value) => {
      heard.push(`first ${value}`);
      if (value === 1) store.set(2);
    });
    store.subscribe((value) => heard.push(`second ${value} (now ${store.get()})`));
    store.set(1);
    expect(heard).toEqual(['first 1', 'second 1 (now 2)', 'first 2', 'second 2 (now 2)']);
  });

  it('keeps one listener removed during delivery from hearing more, and one added from hearing the current value', () => {
    const store = new Store('');
    const heard: string[] = [];
    let stopLate: () => void = () => undefined;
    const stopSecond = store.subscribe((value) => heard.push(`second ${value}`));
    store.subscribe((value) => {
      heard.push(`first ${value}`);
      stopSecond();
      stopLate = store.subscribe((later) => heard.push(`late ${later}`));
    });
    // The listener subscribed first runs first: "second" hears "x" before "first" removes it.
    store.set('x');
    stopLate();
    store.set('y');
    expect(heard).toEqual(['second x', 'first x', 'first y']);
  });

  it('goes on telling the others when a listener throws', async () => {
    const store = new Store(0);
    const heard: number[] = [];
    const reported: unknown[] = [];
    const original = globalThis.queueMicrotask;
    globalThis.queueMicrotask = (task) => original(() => {
      try {
        task();
      } catch (error) {
        reported.push(error);
      }
    });
    try {
      store.subscribe(() => {
        throw new Error('listener failed');
      });
      store.subscribe((value) => heard.push(value));
      store.set(5);
      await Promise.resolve();
    } finally {
      globalThis.queueMicrotask = original;
    }
    expect(heard).toEqual([5]);
    expect(reported).toEqual([new Error('listener failed')]);
  });

  it('counts a subscription of the same function twice as two', () => {
    const store = new Store(0);
    let calls = 0;
    const listener = () => void (calls += 1);
    const stop = store.subscribe(listener);
    store.subscribe(listener);
    stop();
    store.set(1);
    expect(calls).toBe(1);
  });

  it('assigns record members and stays quiet when they already hold the values', () => {
    const store = new Store(idleActivity());
    const heard: boolean[] = [];
    store.subscribe((state) => heard.push(state.closing));
    assign(store, { closing: false });
    assign(store, { closing: true });
    assign(store, { closing: true });
    expect(heard).toEqual([true]);
  });
});

describe('catalog store', () => {
  it('adopts a document with its confirmed revision in one change, and counts changes that keep it', () => {
    const catalog = new CatalogStore();
    const heard: Array<[number, string]> = [];
    catalog.subscribe((state) => heard.push([state.revision, state.persistedRevision]));
    const document = { schemaVersion: 1 as const, sources: [], channels: [] };
    catalog.adopt(document, '7');
    catalog.touch();
    catalog.confirm('7'); // already confirmed: no change
    catalog.confirm('8');
    expect(heard).toEqual([[1, '7'], [2, '7'], [2, '8']]);
    expect(catalog.document).toBe(document);
  });

  it('runs catalog writes one after another, a failed one not blocking the next', async () => {
    const catalog = new CatalogStore();
    const order: string[] = [];
    let release!: () => void;
    const first = catalog.mutate(() => new Promise<void>((resolve) => (release = resolve)).then(() => void order.push('first')));
    const failing = catalog.mutate(async () => {
      order.push('failing');
      throw new Error('refused');
    });
    const third = catalog.mutate(async () => void order.push('third'));
    await Promise.resolve();
    expect(order).toEqual([]);
    release();
    await first;
    await expect(failing).rejects.toThrow('refused');
    await third;
    await catalog.writes;
    expect(order).toEqual(['first', 'failing', 'third']);
  });

  it('moves the listing so the lists read again, apart from the catalog state', () => {
    const catalog = new CatalogStore();
    let listed = 0;
    let changed = 0;
    catalog.listing.subscribe(() => (listed += 1));
    catalog.subscribe(() => (changed += 1));
    catalog.relist();
    catalog.relist();
    expect([listed, changed]).toEqual([2, 0]);
  });
});
