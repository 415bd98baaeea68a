import { describe, expect, it } from 'vitest';
import { markedChannels } from './library_edits';
import { UnresponsiveRemoval, removeButtonText, removedText, removingText, type UnresponsiveHost } from './unresponsive_removal';

function host(marked: string[], overrides: Partial<UnresponsiveHost> = {}) {
  const sent: Array<[string, number]> = [];
  const notices: string[] = [];
  let stopped = 0;
  const h: UnresponsiveHost = {
    marked: async () => marked,
    removed: (id) => id.startsWith('gone'),
    favorite: (id) => id.startsWith('fav'),
    remove: async (id, more) => void sent.push([id, more.length + 1]),
    playing: () => 'c5',
    stop: async () => void (stopped += 1),
    notice: (text) => void notices.push(text),
    ...overrides,
  };
  return { h, sent, notices, stopped: () => stopped };
}

describe('removing channels that do not respond', () => {
  it.each([
    [1, 'Removing 1 channel…', '1 not responding channel removed. You can restore removed channels in Settings.', 'Remove it'],
    [2, 'Removing 2 channels…', '2 not responding channels removed. You can restore removed channels in Settings.', 'Remove all 2'],
  ])('words %i', (count, removing, removed, button) => {
    expect([removingText(count), removedText(count), removeButtonText(count)]).toEqual([removing, removed, button]);
  });

  it('removes 12,000 in three commands and stops the playing channel among them', async () => {
    const ids = Array.from({ length: 12_000 }, (_, i) => `c${i}`);
    const { h, sent, notices, stopped } = host(ids);
    await expect(new UnresponsiveRemoval(h).run()).resolves.toBe(12_000);
    expect(sent.map(([, n]) => n)).toEqual([5_001, 5_001, 1_998]);
    expect(sent.map(([id]) => id)).toEqual(['c0', 'c5001', 'c10002']);
    expect(notices).toEqual([removingText(12_000), removedText(12_000)]);
    expect(stopped()).toBe(1);
  });

  it.each([
    ['skips removed channels and repeats', ['a', 'gone1', 'a', 'fav1'], false, ['a', 'fav1']],
    ['keeps favourites when asked', ['a', 'fav1', 'b'], true, ['a', 'b']],
  ])('%s', async (_name, marked, keepFavorites, removed) => {
    const taken: string[] = [];
    const { h } = host(marked, { remove: async (id, more) => void taken.push(id, ...more), playing: () => undefined });
    await new UnresponsiveRemoval(h).run({ keepFavorites });
    expect(taken).toEqual(removed);
  });

  it('ignores a second start while one runs, and says nothing when none is marked', async () => {
    let release!: () => void;
    const { h, sent } = host(['a'], { remove: () => new Promise<void>((resolve) => (release = resolve)) });
    const removal = new UnresponsiveRemoval(h);
    const first = removal.run();
    await expect(removal.run()).resolves.toBeUndefined();
    await new Promise((resolve) => setTimeout(resolve, 0));
    release();
    await expect(first).resolves.toBe(1);
    expect(sent).toEqual([]);
    const empty = host([]);
    await expect(new UnresponsiveRemoval(empty.h).run()).resolves.toBe(0);
    expect(empty.notices).toEqual([]);
  });
});

describe('the marks of the saved checks', () => {
  it.each([
    ['marked channels only', { checks: [{ channelId: 'a', notResponding: true }, { channelId: 'b', notResponding: false }, { channelId: 'c', notResponding: true }] }, ['a', 'c']],
    ['no checks', { checks: [] }, []],
    ['an entry without an id', { checks: [{ notResponding: true }, null, 'x'] }, []],
  ])('%s', (_name, reply, ids) => {
    expect(markedChannels(reply)).toEqual(ids);
  });

  it.each([[null], [{}], [{ checks: 'a' }]])('refuses %j', (reply) => {
    expect(() => markedChannels(reply)).toThrow('Channel checks could not be read.');
  });
});
