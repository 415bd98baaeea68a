import { describe, expect, it } from 'vitest';
import {
  defaultPanelWidth,
  nextRefreshAttempt,
  PreferencesStore,
  validatePreferences,
  type RefreshCadence,
} from './preferences';

describe('preferences document', () => {
  it.each<[string, object, string]>([
    ['schema 2', { schemaVersion: 2 }, 'Unsupported or invalid preferences schema.'],
    ['an unknown library', { contentLibrary: 'films' }, 'Invalid saved content library.'],
    ['duplicate favorites', { favorites: ['a', 'a'] }, 'Favorites contain duplicate identities.'],
    ['a blank removed channel', { removedChannels: [' '] }, 'Invalid removed channel identities.'],
    ['volume above 1', { volume: 1.01 }, 'Invalid audio preferences.'],
    ['a panel 219 wide', { panelWidth: 219 }, 'Invalid panel width.'],
    ['a panel 601 wide', { panelWidth: 601 }, 'Invalid panel width.'],
    ['an unknown cadence', { sourceRefreshCadence: 'yearly' }, 'Invalid refresh cadence.'],
    ['an attempt time past the date range', { sourceRefreshAttemptAt: 8_640_000_000_000_001 }, 'Invalid automatic source refresh preferences.'],
    ['101 sources', { sources: Array.from({ length: 101 }, (_, i) => ({ id: `s${i}`, name: 'S', location: 'a.m3u', kind: 'file' })) }, 'Invalid playlist sources.'],
    ['duplicate sources', { sources: [{ id: 's', name: 'S', location: 'a.m3u', kind: 'file' }, { id: 's', name: 'T', location: 'b.m3u', kind: 'file' }] }, 'Duplicate source identity.'],
    ['a region without a country', { preferredRegion: { origin: 'manual', country: '' } }, 'Preferred region requires a country.'],
    ['a postal code of 33 bytes', { preferredRegion: { origin: 'ip', country: 'us', postal: '1'.repeat(33) } }, 'Preferred region postal code is invalid.'],
    ['an override with surrounding blanks', { channelCategoryOverrides: [{ channelId: 'a', category: ' News' }] }, 'Invalid channel category overrides.'],
  ])('refuses %s', (_, fields, message) => {
    expect(() => validatePreferences({ schemaVersion: 1, ...fields })).toThrow(message);
  });

  it('fills derived fields and drops unknown ones', () => {
    const document = validatePreferences({ schemaVersion: 1, automaticSourceRefresh: true, extra: 1, panelWidth: 220 });
    expect(document.sourceRefreshCadence).toBe('daily');
    expect(document.automaticSourceRefresh).toBe(true);
    expect(document.automaticGuideUpdates).toBe(true);
    expect('extra' in document).toBe(false);
    expect(validatePreferences({ schemaVersion: 1, preferredRegion: { origin: 'ip', country: 'us', postal: '1'.repeat(32) } }).preferredRegion?.country).toBe('US');
  });

  it.each<[number, number]>([
    [300, 240],
    [1280, 467],
    [2000, 600],
  ])('a window %i wide gets a panel of %i', (width, panel) => {
    expect(defaultPanelWidth(width)).toBe(panel);
  });

  const at = (text: string) => Date.parse(text);
  it.each<[RefreshCadence, number, number | null]>([
    ['off', at('2026-01-31T10:00:00Z'), null],
    ['daily', 0, 0],
    ['hourly', at('2026-01-31T10:00:00Z'), at('2026-01-31T11:00:00Z')],
    ['monthly', at('2026-01-31T10:00:00Z'), at('2026-02-28T10:00:00Z')],
    ['monthly', at('2028-01-31T10:00:00Z'), at('2028-02-29T10:00:00Z')],
    ['monthly', at('2026-12-15T00:00:00Z'), at('2027-01-15T00:00:00Z')],
  ])('%s after %i', (cadence, attempt, next) => {
    expect(nextRefreshAttempt(cadence, attempt)).toBe(next);
  });
});

describe('preferences store', () => {
  function record(initial: string | null) {
    const writes: string[] = [];
    return {
      writes,
      io: {
        read: async () => initial,
        write: async (text: string) => {
          if (text.includes('"volume":0.1')) throw new Error('disk full');
          writes.push(text);
        },
      },
    };
  }

  it('writes the defaults once on a first start, then only real changes', async () => {
    const { io, writes } = record(null);
    const store = new PreferencesStore(io);
    await store.load();
    await store.update(() => undefined);
    await store.update(() => undefined);
    await store.update((draft) => void (draft.muted = true));
    expect(writes.map((text) => JSON.parse(text).muted)).toEqual([false, true]);
  });

  it('runs changes in call order and keeps going after a failed one', async () => {
    const { io, writes } = record(JSON.stringify({ schemaVersion: 1 }));
    const store = new PreferencesStore(io);
    await store.load();
    const results = await Promise.allSettled([
      store.update((draft) => void (draft.volume = 0.5)),
      store.update((draft) => void (draft.volume = 0.1)),
      store.update((draft) => void (draft.volume = 0.3)),
      store.update(() => undefined, () => false),
    ]);
    expect(results.map((result) => result.status)).toEqual(['fulfilled', 'rejected', 'fulfilled', 'rejected']);
    expect(writes.map((text) => JSON.parse(text).volume)).toEqual([0.5, 0.3]);
    expect((await store.settledSnapshot()).volume).toBe(0.3);
  });

  it('reads the stored preferences again after work that the core stored them through, even when it failed', async () => {
    let stored = JSON.stringify({ schemaVersion: 1, removedChannels: [] });
    const writes: string[] = [];
    const store = new PreferencesStore({ read: async () => stored, write: async (text) => void writes.push(text) });
    await store.load();
    const queued = store.update((draft) => void (draft.muted = true));
    const external = store.mutateExternally(async () => {
      // The queued write went first, and the core stores on top of it.
      stored = JSON.stringify({ ...JSON.parse(writes.at(-1)!), removedChannels: ['gone'] });
      return 'receipt';
    });
    await expect(Promise.all([queued, external])).resolves.toHaveLength(2);
    expect(await external).toBe('receipt');
    expect(store.snapshot()).toMatchObject({ muted: true, removedChannels: ['gone'] });
    stored = JSON.stringify({ ...JSON.parse(stored), removedChannels: ['gone', 'also'] });
    await expect(store.mutateExternally(async () => { throw new Error('refused'); })).rejects.toThrow('refused');
    expect(store.snapshot().removedChannels).toEqual(['gone', 'also']);
  });

  it('adopts a change the core already stored without writing it, in turn with queued writes', async () => {
    const { io, writes } = record(JSON.stringify({ schemaVersion: 1 }));
    const store = new PreferencesStore(io);
    await store.load();
    const queued = store.update((draft) => void (draft.muted = true));
    const adopted = store.adoptStored((draft) => void (draft.removedChannels = ['c1']));
    await Promise.all([queued, adopted]);
    expect(writes.map((text) => JSON.parse(text).removedChannels)).toEqual([[]]);
    expect(store.snapshot()).toMatchObject({ muted: true, removedChannels: ['c1'] });
    // The next real change carries the adopted list with it.
    await store.update((draft) => void (draft.muted = false));
    expect(JSON.parse(writes.at(-1)!).removedChannels).toEqual(['c1']);
  });

  describe('adopting acknowledged sources', () => {
    const source = (id: string, name = `Source ${id}`) => ({ id, name, location: `https://example.com/${id}.m3u`, kind: 'url' as const });
    const many = (count: number, prefix = 's') => Array.from({ length: count }, (_, i) => source(`${prefix}${i}`));

    async function storeWith(sources: ReturnType<typeof source>[]) {
      const { io, writes } = record(JSON.stringify({ schemaVersion: 1, sources }));
      const store = new PreferencesStore(io);
      await store.load();
      return { store, writes };
    }

    it.each([
      // name, saved, acknowledged, expected (null: the saved list), still current, result (ids, or the refusal)
      ['merges by id, replacing in place and appending', [source('a'), source('b')], [source('b', 'Renamed'), source('c')], null, true, ['a', 'b', 'c']],
      ['takes 100 acknowledged sources', [], many(100), null, true, many(100).map((s) => s.id)],
      ['refuses 101 acknowledged sources', [], many(101), null, true, 'Acknowledged sources exceed their bound.'],
      ['refuses 101 expected sources', [], [], many(101), true, 'Acknowledged sources exceed their bound.'],
      ['refuses a merge past 100 sources', many(60, 'a'), many(41, 'b'), null, true, 'Acknowledged sources exceed their bound.'],
      ['refuses a repeated acknowledged id', [], [source('a'), source('a')], null, true, 'Acknowledged source identities are invalid.'],
      ['refuses a repeated expected id', [source('a')], [], [source('a'), source('a')], true, 'Acknowledged source identities are invalid.'],
      ['refuses an empty id', [], [source('')], null, true, 'Acknowledged source identities are invalid.'],
      ['refuses saved sources that differ from the expected ones', [source('a')], [source('b')], [source('a', 'Other name')], true, 'Source choices changed before publication adoption.'],
      ['refuses saved sources in another order', [source('a'), source('b')], [], [source('b'), source('a')], true, 'Source choices changed before publication adoption.'],
      ['refuses when the caller is no longer current', [source('a')], [source('b')], null, false, 'Source choices changed before publication adoption.'],
    ])('%s', async (_name, saved, acknowledged, expected, current, result) => {
      const { store, writes } = await storeWith(saved);
      const adoption = store.adoptAcknowledgedSources(acknowledged, expected ?? saved, () => current);
      if (typeof result === 'string') {
        await expect(adoption).rejects.toThrow(result);
        expect(store.snapshot().sources.map((s) => s.id)).toEqual(saved.map((s) => s.id));
      } else {
        expect((await adoption).sources.map((s) => s.id)).toEqual(result);
      }
      // The core stored the publication: nothing is written here.
      expect(writes).toEqual([]);
    });

    it('keeps the replaced record as acknowledged', async () => {
      const { store } = await storeWith([source('a'), source('b')]);
      await store.adoptAcknowledgedSources([source('b', 'Renamed')], [source('a'), source('b')], () => true);
      expect(store.snapshot().sources.map((s) => s.name)).toEqual(['Source a', 'Renamed']);
    });
  });
});
