import { describe, expect, it } from 'vitest';
import type { VodItem } from '../../native/vod_replies';
import { BoundedCache, gridMove, gridPage, nearestRow, nextShown, RowLoader } from './vod_model';

const titles = (count: number, name = (i: number) => `Title ${i}`): VodItem[] =>
  Array.from({ length: count }, (_, i) => ({ id: String(i), name: name(i) }));

describe('the grid of one category', () => {
  it.each([
    { name: 'a first page of a large category', items: titles(130), filter: '', shown: 0, cards: 60, more: 'Show more (70 left)', head: '130 movies' },
    { name: 'the second page', items: titles(130), filter: '', shown: 120, cards: 120, more: 'Show more (10 left)', head: '130 movies' },
    { name: 'everything drawn', items: titles(130), filter: '', shown: 130, cards: 130, more: undefined, head: '130 movies' },
    { name: 'a filter in any case', items: titles(130), filter: '  TITLE 12', shown: 0, cards: 11, more: undefined, head: '11 movies' },
    { name: 'a filter that matches nothing', items: titles(5), filter: 'zzz', shown: 0, cards: 0, more: undefined, head: 'No titles match this filter.' },
    { name: 'an empty category', items: [], filter: '', shown: 0, cards: 0, more: undefined, head: 'This category is empty.' },
  ])('$name', ({ items, filter, shown, cards, more, head }) => {
    const page = gridPage(items, filter, shown, 'movies');
    expect([page.cards.length, page.more, page.head]).toEqual([cards, more, head]);
  });

  it('pages 20,000 titles 60 at a time without drawing more than asked', () => {
    let page = gridPage(titles(20_000), '', 0, 'series');
    for (let step = 0; step < 3; step += 1) page = gridPage(titles(20_000), '', nextShown(page), 'series');
    expect(page.cards.length).toBe(240);
    expect(page.more).toBe('Show more (19760 left)');
    expect(page.head).toBe('20000 series');
  });
});

describe('the bounded caches', () => {
  it('drops the oldest row past its limit, and reading keeps one', () => {
    const cache = new BoundedCache<number>(60);
    for (let i = 0; i < 60; i += 1) cache.set(`row-${i}`, i);
    cache.get('row-0');
    cache.set('row-60', 60);
    expect([cache.size, cache.has('row-0'), cache.has('row-1'), cache.has('row-60')]).toEqual([60, true, false, true]);
  });
});

describe('the row loader', () => {
  function loader() {
    const started: string[] = [];
    const finish = new Map<string, () => void>();
    const rows = new RowLoader((key) => {
      started.push(key);
      return new Promise<void>((resolve) => finish.set(key, resolve));
    });
    const done = async (key: string) => {
      finish.get(key)!();
      for (let i = 0; i < 5; i += 1) await Promise.resolve();
    };
    return { rows, started, done };
  }

  it('loads two rows at a time in order, never one twice, the focused one first', async () => {
    const { rows, started, done } = loader();
    for (const key of ['a', 'b', 'c', 'd', 'a', 'c']) rows.request(key);
    expect([started, rows.waiting]).toEqual([['a', 'b'], ['c', 'd']]);
    rows.hurry('d');
    await done('a');
    expect(started).toEqual(['a', 'b', 'd']);
    await done('b');
    expect(started).toEqual(['a', 'b', 'd', 'c']);
  });

  it('forgets its queue on a new section, and a late row does not start the old queue', async () => {
    const { rows, started, done } = loader();
    for (const key of ['a', 'b', 'c']) rows.request(key);
    rows.clear();
    await done('a');
    expect([started, rows.active, rows.waiting]).toEqual([['a', 'b'], [], []]);
  });
});

describe('arrow keys in the gallery', () => {
  // A grid of 10 cards, 4 to a line: 0-3, 4-7, 8-9.
  it.each<[number, string, unknown]>([
    [5, 'ArrowLeft', { to: 4 }],
    [4, 'ArrowLeft', { leave: 'rail' }],
    [2, 'ArrowUp', { leave: 'up' }],
    [6, 'ArrowUp', { to: 2 }],
    [1, 'ArrowDown', { to: 5 }],
    [7, 'ArrowDown', { to: 9 }],
    [9, 'ArrowDown', { more: true }],
    [9, 'ArrowRight', { stay: true }],
  ])('card %i, %s', (index, key, move) => {
    expect(gridMove(index, key, 4, 10)).toEqual(move);
  });

  it('skips empty rows going down and up, and stops at the ends', () => {
    const rows = [{ empty: false }, { empty: true }, { empty: true }, { empty: false }];
    expect([nearestRow(rows, 0, 1), nearestRow(rows, 3, -1), nearestRow(rows, 3, 1), nearestRow(rows, 0, -1)]).toEqual([3, 0, undefined, undefined]);
  });
});
