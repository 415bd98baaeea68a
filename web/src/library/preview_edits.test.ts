import { describe, expect, it } from 'vitest';
import { PreferencesStore, type Preferences } from '../records/preferences';
import { FavoriteToggle } from './favorites';
import { CATEGORY_REFUSED, REMOVAL_REFUSED, saveCategory, saveFavorite, saveRemoval } from './preview_edits';

/** The saved preferences record; each write waits until the test lets it finish (when gated). */
function savedRecord(initial: Partial<Preferences> = {}, gated = false) {
  let stored: string | null = JSON.stringify({ schemaVersion: 1, ...initial });
  const written: Preferences[] = [];
  const release: Array<() => void> = [];
  const record = {
    read: async () => stored,
    write: async (text: string) => {
      if (gated) await new Promise<void>((resolve) => release.push(resolve));
      stored = text;
      written.push(JSON.parse(text) as Preferences);
    },
  };
  const store = new PreferencesStore(record);
  const saved = (): Preferences => JSON.parse(stored!) as Preferences;
  return { store, written, saved, release };
}

const turn = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('favourites kept in the saved settings', () => {
  it.each([
    ['one tap', 0, [['c2', 'c1']], ['c2', 'c1']],
    ['two more taps while the first save runs', 2, [['c2', 'c1']], ['c2', 'c1']],
    ['one more tap while it runs', 1, [['c2', 'c1'], ['c2']], ['c2']],
  ])('%s', async (_name, more, writes, favorites) => {
    const { store, written, saved, release } = savedRecord({ favorites: ['c2'] }, true);
    await store.load();
    let changed = 0;
    const toggle = new FavoriteToggle({
      closing: () => false,
      isFavorite: (id) => store.snapshot().favorites.includes(id),
      accountHolds: () => false,
      write: (id, favorite) => saveFavorite(store, id, favorite),
      draw: () => undefined,
      notice: (text) => expect.unreachable(text),
      friendly: String,
      changed: () => void (changed += 1),
    });
    const done = toggle.toggleChannelFavorite('c1');
    await turn();
    expect(release).toHaveLength(1); // the first write is under way
    for (let i = 0; i < more; i += 1) void toggle.toggleChannelFavorite('c1');
    while (toggle.pendingChannelFavorite('c1') !== undefined) {
      release.shift()?.();
      await turn();
    }
    await done;
    expect(written.map((document) => document.favorites)).toEqual(writes);
    expect(saved().favorites).toEqual(favorites);
    expect(toggle.shown('c1')).toBe(favorites.includes('c1'));
    expect(changed).toBe(1);
  });

  it.each([
    ['adds a new favourite last', ['a', 'b'], 'c', true, ['a', 'b', 'c']],
    ['keeps the place of one added again', ['a', 'b'], 'a', true, ['a', 'b']],
    ['drops an unfavourited one', ['a', 'b'], 'a', false, ['b']],
    ['leaves the list alone for one not in it', ['a'], 'b', false, ['a']],
  ])('%s', async (_name, before, id, favorite, after) => {
    const { store, saved } = savedRecord({ favorites: before });
    await store.load();
    expect(await saveFavorite(store, id, favorite)).toBe(favorite);
    expect(saved().favorites).toEqual(after);
  });
});

describe('channel edits kept in the saved settings', () => {
  it('adds removals once each, after the earlier ones', async () => {
    const { store, saved } = savedRecord({ removedChannels: ['old'] });
    await store.load();
    await saveRemoval(store, ['c1']);
    await saveRemoval(store, ['c2', 'c1', 'old']);
    expect(saved().removedChannels).toEqual(['old', 'c1', 'c2']);
  });

  it.each([
    ['sets a first own category', undefined, 'c1', 'News', [{ channelId: 'c1', category: 'News' }]],
    ['replaces the channel\'s entry', [{ channelId: 'c1', category: 'News' }, { channelId: 'c2', category: 'Kids' }], 'c1', 'Music',
      [{ channelId: 'c2', category: 'Kids' }, { channelId: 'c1', category: 'Music' }]],
    ['goes back to the source\'s category', [{ channelId: 'c1', category: 'News' }, { channelId: 'c2', category: 'Kids' }], 'c1', null,
      [{ channelId: 'c2', category: 'Kids' }]],
    ['leaves no empty list behind', [{ channelId: 'c1', category: 'News' }], 'c1', null, undefined],
  ])('category: %s', async (_name, before, id, category, after) => {
    const { store, saved } = savedRecord(before ? { channelCategoryOverrides: before } : {});
    await store.load();
    await saveCategory(store, id, category);
    expect(saved().channelCategoryOverrides).toEqual(after);
  });

  it.each([
    ['a removal', (store: PreferencesStore) => saveRemoval(store, ['c1']), REMOVAL_REFUSED],
    ['a category', (store: PreferencesStore) => saveCategory(store, 'c1', 'News'), CATEGORY_REFUSED],
    // Refused by the settings' own rules before anything is written.
    ['a category the settings refuse', (store: PreferencesStore) => saveCategory(store, 'c1', ' News'), CATEGORY_REFUSED],
  ])('a refused save of %s says so and changes nothing', async (_name, edit, message) => {
    const store = new PreferencesStore({
      read: async () => JSON.stringify({ schemaVersion: 1, removedChannels: ['old'] }),
      write: async () => { throw new Error('Records could not be saved. Previous data retained.'); },
    });
    await store.load();
    const before = store.snapshot();
    await expect(edit(store)).rejects.toThrow(message);
    expect(store.snapshot()).toEqual(before);
  });
});
