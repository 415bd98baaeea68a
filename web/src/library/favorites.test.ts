import { describe, expect, it } from 'vitest';
import { FavoriteToggle, RELOAD_ACCOUNT_LIST, type FavoriteHost } from './favorites';

/** A host whose writes wait until the test lets them finish. */
function host(saved: Record<string, boolean> = {}, overrides: Partial<FavoriteHost> = {}) {
  const writes: Array<[string, boolean]> = [];
  const notices: string[] = [];
  const release: Array<() => void> = [];
  let changed = 0;
  const h: FavoriteHost = {
    closing: () => false,
    isFavorite: (id) => saved[id] ?? false,
    accountHolds: () => false,
    write: (id, favorite) => {
      writes.push([id, favorite]);
      return new Promise<void>((resolve) => release.push(resolve));
    },
    draw: () => undefined,
    notice: (text) => void notices.push(text),
    friendly: (failure) => (failure instanceof Error ? failure.message : 'failed'),
    changed: () => void (changed += 1),
    ...overrides,
  };
  const step = async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
    release.shift()?.();
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  return { h, writes, notices, step, changed: () => changed };
}

describe('favourite toggle', () => {
  it.each([
    ['one tap', 1, [true]],
    ['two more taps while the first save runs', 3, [true]],
    ['one more tap while it runs', 2, [true, false]],
  ])('%s', async (_name, taps, expected) => {
    const { h, writes, step, changed } = host();
    const toggle = new FavoriteToggle(h);
    const done = toggle.toggleChannelFavorite('c1');
    await new Promise((resolve) => setTimeout(resolve, 0)); // the first write is under way
    expect(writes).toHaveLength(1);
    for (let i = 1; i < taps; i += 1) void toggle.toggleChannelFavorite('c1');
    for (let i = 0; i < 3; i += 1) await step();
    await done;
    expect(writes.map(([, favorite]) => favorite)).toEqual(expected);
    expect(toggle.pendingChannelFavorite('c1')).toBeUndefined();
    expect(toggle.shown('c1')).toBe(expected[expected.length - 1]);
    expect(changed()).toBe(1);
  });

  it('a tap before the first write starts only changes what it will write', async () => {
    const { h, writes, step } = host();
    const toggle = new FavoriteToggle(h);
    const done = toggle.toggleChannelFavorite('c1');
    void toggle.toggleChannelFavorite('c1');
    await step();
    await done;
    expect(writes).toEqual([]);
    expect(toggle.shown('c1')).toBe(false);
  });

  it('shows the wanted state while pending and starts from the saved state', async () => {
    const { h, writes, step } = host({ c1: true });
    const toggle = new FavoriteToggle(h);
    const done = toggle.toggleChannelFavorite('c1');
    expect(toggle.pendingChannelFavorite('c1')).toBe(false);
    expect(toggle.shown('c1')).toBe(false);
    await step();
    await done;
    expect(writes).toEqual([['c1', false]]);
  });

  it('stops when a write does not leave the wanted state in place', async () => {
    const writes: boolean[] = [];
    const { h, changed } = host({}, { write: async (_id, favorite) => (writes.push(favorite), false) });
    const toggle = new FavoriteToggle(h);
    await toggle.toggleChannelFavorite('c1');
    expect(writes).toEqual([true]);
    expect(toggle.shown('c1')).toBe(false);
    expect(toggle.pendingChannelFavorite('c1')).toBeUndefined();
    expect(changed()).toBe(1);
  });

  it('reports a failed save and settles on what was saved', async () => {
    const { h, notices, changed } = host({}, { write: async () => { throw new Error('The channel change could not be saved. Try again.'); } });
    const toggle = new FavoriteToggle(h);
    await toggle.toggleChannelFavorite('c1');
    expect(notices).toEqual(['The channel change could not be saved. Try again.']);
    expect(toggle.shown('c1')).toBe(false);
    expect(changed()).toBe(0);
  });

  it.each([
    ['an archive title', 'archive-abc', false, []],
    ['an account channel the list does not hold', `account-${'0'.repeat(32)}-${'1'.repeat(64)}`, false, [RELOAD_ACCOUNT_LIST]],
    ['any channel while closing', 'c1', true, []],
  ])('ignores %s', async (_name, id, closing, expected) => {
    const { h, writes, notices } = host({}, { closing: () => closing });
    await new FavoriteToggle(h).toggleChannelFavorite(id);
    expect(writes).toEqual([]);
    expect(notices).toEqual(expected);
  });
});
