import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AreaContext } from '../records/area_context';
import { foregroundViewing, idleActivity } from '../records/shared_state';
import { Store } from '../records/store';
import { CatalogStore } from '../records/catalog_store';
import type { MountedPlayer } from '../player';
import { PreferencesStore } from '../records/preferences';
import type { CatalogQueryClient } from './catalog_query';
import { CHANNEL_REMOVED, mountLibraryEdits } from './library_edits';
import { CLEANUP_RETRY, REMOVAL_REFUSED } from './preview_edits';

// Without the installed application's bridge these tests run as the browser preview does: the
// edits go to the saved settings, and nothing reaches a core.
function preview(options: { playing?: string; stopFails?: boolean; writeFails?: boolean } = {}) {
  let stored: string | null = JSON.stringify({ schemaVersion: 1, favorites: ['c2'] });
  const preferences = new PreferencesStore({
    read: async () => stored,
    write: async (text) => {
      if (options.writeFails) throw new Error('Records could not be saved. Previous data retained.');
      stored = text;
    },
  });
  const notices: string[] = [];
  const stops: number[] = [];
  let rereads = 0;
  const context = {
    activity: new Store(idleActivity()),
    ready: true,
    catalog: new CatalogStore(),
    preferences,
    notice: (text: string) => void notices.push(text),
    friendlyError: (failure: unknown) => (failure instanceof Error ? failure.message : String(failure)),
    applySettings: () => undefined,
    mutateCatalog: () => expect.unreachable('the preview has no core catalog to edit'),
  } as unknown as AreaContext;
  const player = {
    snapshot: () => ({ selection: options.playing ? { id: options.playing } : undefined }),
    stop: async () => {
      stops.push(1);
      if (options.stopFails) throw new Error('stop failed');
    },
  } as unknown as MountedPlayer;
  const client = { queryPage: () => expect.unreachable('the preview asks no core for pages') } as unknown as CatalogQueryClient;
  const edits = mountLibraryEdits(context, player, client, {
    row: () => undefined,
    redraw: () => undefined,
    reread: () => void (rereads += 1),
    readsSettings: () => true,
    settingsAdopted: () => expect.unreachable('the preview writes the settings itself'),
    focusManage: () => undefined,
  });
  const saved = () => JSON.parse(stored!) as { favorites: string[]; removedChannels: string[] };
  return { context, edits, preferences, notices, stops, saved, rereads: () => rereads };
}

describe('channel edits in the browser preview', () => {
  beforeEach(() => vi.stubGlobal('document', { getElementById: () => null }));
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['another channel playing', { playing: 'c9' }, 0, CHANNEL_REMOVED],
    ['nothing playing', {}, 0, CHANNEL_REMOVED],
    ['the removed channel playing', { playing: 'c1' }, 1, CHANNEL_REMOVED],
    ['the removed channel playing and stopping failing', { playing: 'c1', stopFails: true }, 1, CLEANUP_RETRY],
  ])('removing a channel with %s saves it and redraws the list', async (_name, options, stops, notice) => {
    const { context, edits, preferences, notices, stops: stopped, saved, rereads } = preview(options);
    await preferences.load();
    await edits.removeSavedChannel('c1');
    expect(saved().removedChannels).toEqual(['c1']);
    expect(stopped).toHaveLength(stops);
    expect(notices).toEqual([notice]);
    expect(context.catalog.browseViewRevision).toBe(1);
    expect(rereads()).toBe(1);
  });

  it('a refused removal fails before stopping or redrawing anything', async () => {
    const { context, edits, preferences, notices, stops } = preview({ playing: 'c1', writeFails: true });
    await preferences.load();
    await expect(edits.removeSavedChannel('c1')).rejects.toThrow(REMOVAL_REFUSED);
    expect(preferences.snapshot().removedChannels).toEqual([]);
    expect(stops).toEqual([]);
    expect(notices).toEqual([]);
    expect(context.catalog.browseViewRevision).toBe(0);
  });

  it('toggles a favourite from the saved settings, not from the row', async () => {
    const { context, edits, preferences, saved, notices } = preview();
    await preferences.load();
    expect(edits.favorites.shown('c2')).toBe(true);
    await edits.favorites.toggleChannelFavorite('c2');
    await edits.favorites.toggleChannelFavorite('c1');
    expect(saved().favorites).toEqual(['c1']);
    expect(notices).toEqual([]);
    expect(context.catalog.browseViewRevision).toBe(2);
  });
});

describe('channel edits in the installed application', () => {
  afterEach(() => vi.unstubAllGlobals());

  // The core stores a favourite in its own tables and in the saved settings record alike.
  function installedEdits(readsSettings: boolean) {
    let stored = JSON.stringify({ schemaVersion: 1, favorites: ['c2'] });
    const preferences = new PreferencesStore({ read: async () => stored, write: async () => expect.unreachable('the core writes') });
    const sent: unknown[] = [];
    vi.stubGlobal('document', { getElementById: () => null, hidden: false });
    vi.stubGlobal('window', {
      __ZORVEX_INSTALLED__: true,
      __ZORVEX_SHELL__: {
        async invoke(command: string, args: { request: { channelId: string; action: { kind: string; value: boolean | string } } }) {
          expect(command).toBe('mutate_catalog_group');
          const { channelId, action } = args.request;
          sent.push(action);
          const document = JSON.parse(stored) as { favorites: string[]; channelCategoryOverrides?: unknown[] };
          if (action.kind === 'category') document.channelCategoryOverrides = [{ channelId, category: action.value }];
          else document.favorites = action.value ? [...document.favorites, channelId] : document.favorites.filter((id) => id !== channelId);
          stored = JSON.stringify(document);
          return { schemaVersion: 1, committed: true, catalogRevision: '3', viewRevision: '5', affectedCount: 1 };
        },
      },
    });
    const adopted: string[][] = [];
    let rereads = 0;
    const context = {
      activity: new Store(idleActivity()), viewing: new Store(foregroundViewing()), ready: true,
      catalog: new CatalogStore({ persistedRevision: '3' }), preferences,
      notice: (text: string) => expect.unreachable(text),
      friendlyError: String,
      applySettings: () => undefined,
      mutateCatalog: <T>(work: () => Promise<T>) => work(),
    } as unknown as AreaContext;
    const client = { queryPage: async () => ({ catalogRevision: '3', viewRevision: '4' }) } as unknown as CatalogQueryClient;
    const edits = mountLibraryEdits(context, undefined, client, {
      row: () => undefined,
      redraw: () => undefined,
      reread: () => void (rereads += 1),
      readsSettings: () => readsSettings,
      settingsAdopted: () => void adopted.push(preferences.snapshot().favorites),
      focusManage: () => undefined,
    });
    return { edits, preferences, sent, adopted, rereads: () => rereads };
  }

  it.each([
    // The list answered from memory redraws from the settings once they are read back.
    ['from memory', true, [['c2', 'c1']]],
    // The core's pages carry the edit already: the list is not redrawn from the settings.
    ['from the core', false, []],
  ])('after the core stored a favourite, a list %s takes the saved settings back', async (_, readsSettings, adopted) => {
    const app = installedEdits(readsSettings);
    await app.preferences.load();
    await app.edits.favorites.toggleChannelFavorite('c1');
    await app.preferences.settledSnapshot();
    expect(app.sent).toEqual([{ kind: 'favorite', value: true }]);
    expect(app.rereads()).toBe(1);
    expect(app.adopted).toEqual(adopted);
    expect(app.preferences.snapshot().favorites).toEqual(['c2', 'c1']);
  });

  // A scan's save sends whole settings with its channels: built from a copy older than an edit,
  // it put the star and the category back.
  it('the next catalog write starts from the settings an edit left, whatever the list reads', async () => {
    const app = installedEdits(false);
    await app.preferences.load();
    await app.edits.favorites.toggleChannelFavorite('c1');
    await app.edits.editor.editPublicChannelGroup('c3', { kind: 'category', value: 'Kids' });
    // What a scan's commit reads on the catalog write chain right after the edits.
    const next = app.preferences.snapshot();
    expect(next.favorites).toEqual(['c2', 'c1']);
    expect(next.channelCategoryOverrides).toEqual([{ channelId: 'c3', category: 'Kids' }]);
  });
});
