// The personal layer over the free catalog, as the library mounts it: the group editor over the
// core, the favourite toggle, the removal of a channel and the channel actions dialog. Without
// the core (the browser preview) the same edits are lists of the saved settings
// (preview_edits.ts).

import { installed, invoke, isRevisionText, shellBridge } from '../native/bridge';
import type { AreaContext } from '../records/area_context';
import type { MountedPlayer } from '../player';
import type { CatalogQueryClient, ChannelRow } from './catalog_query';
import { ChannelActionsDialog } from './channel_actions';
import { FavoriteToggle } from './favorites';
import { createGroupEditor, type GroupEditor } from './group_edit';
import { CLEANUP_RETRY, saveCategory, saveFavorite, saveRemoval } from './preview_edits';
import { UnresponsiveRemoval, removeButtonText } from './unresponsive_removal';
import type { AccountChannelActions } from './account_edits';

export const APPLICATION_CLOSING = 'Application closing.';
export const ARCHIVE_SEPARATE = 'Zorvtra titles are managed separately from channels.';
export const CHANNEL_REMOVED = 'Channel removed. You can restore removed channels in Settings.';
export const CLEANUP_ATTENTION = 'Channel removed, but playback cleanup needs attention.';

export interface LibraryView {
  /** The channel's row as the list last drew it. */
  row(id: string): ChannelRow | undefined;
  redraw(): void;
  /** The saved catalog's view moved: read the list again. */
  reread(): void;
  /** Whether the list's favourites, categories and removals come from the saved settings now. */
  readsSettings(): boolean;
  /** The saved settings were read back after the core stored an edit in them. */
  settingsAdopted(): void;
  focusManage(id: string): void;
}

export interface LibraryEdits {
  editor: GroupEditor;
  favorites: FavoriteToggle;
  actions: ChannelActionsDialog;
  removeSavedChannel(id: string): Promise<void>;
  /** Shows or hides the bar offering to remove the channels that do not respond. */
  showUnresponsive(pressed: boolean): void;
  dispose(): void;
}

/** The channel ids that the saved checks mark as not responding. */
export function markedChannels(reply: unknown): string[] {
  const checks = (reply as { checks?: unknown } | null)?.checks;
  if (!Array.isArray(checks)) throw new Error('Channel checks could not be read.');
  return checks.filter((check): check is { channelId: string; notResponding: true } =>
    typeof check === 'object' && check !== null && (check as { notResponding?: unknown }).notResponding === true &&
    typeof (check as { channelId?: unknown }).channelId === 'string').map((check) => check.channelId);
}

/** The channels the saved checks found slow to start (a reply without the list has none). */
export function slowChannels(reply: unknown): string[] {
  const slow = (reply as { slowChannels?: unknown } | null)?.slowChannels;
  return Array.isArray(slow) ? slow.filter((id): id is string => typeof id === 'string') : [];
}

export function mountLibraryEdits(
  context: AreaContext,
  player: MountedPlayer | undefined,
  client: CatalogQueryClient,
  view: LibraryView,
  account?: AccountChannelActions,
): LibraryEdits {
  const committed = (): void => {
    context.catalog.moveBrowseView();
    view.reread();
    context.applySettings();
    // The edit runs inside the settings' external-mutation guard, which reads the saved settings
    // back once it is in; a list answered from memory redraws from them after that read.
    if (installed() && view.readsSettings()) {
      void context.preferences.settledSnapshot().then(view.settingsAdopted, () => undefined);
    }
  };
  const editor = createGroupEditor({
    bridge: shellBridge,
    installed,
    unavailable: () => context.activity.get().closing || !context.ready,
    interrupted: () => context.activity.get().closing || document.hidden || !context.viewing.get().nativeForeground,
    async fence() {
      const persisted = context.catalog.persistedRevision;
      const page = await client.queryPage({
        schemaVersion: 1, query: '', filter: 'all', sort: 'source', pageSize: 1,
        ...(isRevisionText(persisted) ? { expectedCatalogRevision: persisted } : {}),
      });
      return { catalogRevision: page.catalogRevision, viewRevision: page.viewRevision };
    },
    // The core stores favourites, categories and removals in the saved settings record too: the
    // page's copy is read back before the next catalog write, which sends whole settings along
    // with its channels and would otherwise put the edit back.
    chain: (work) => context.mutateCatalog(() => context.preferences.mutateExternally(work)),
    committed,
  });

  const favorites = new FavoriteToggle({
    closing: () => context.activity.get().closing,
    // A channel the list has not read (a share card's, say) goes by the saved settings, which hold the core's favourites too.
    isFavorite: (id) => (installed() ? view.row(id)?.favorite : undefined) ?? context.preferences.snapshot().favorites.includes(id),
    accountHolds: () => false,
    write: async (id, favorite) => installed()
      ? void (await editor.editPublicChannelGroup(id, { kind: 'favorite', value: favorite }, [], false))
      : saveFavorite(context.preferences, id, favorite),
    draw: () => view.redraw(),
    notice: context.notice,
    friendly: context.friendlyError,
    changed: committed,
  });

  // Channels this page removed; the saved settings' list knows only the older removals.
  const removedHere = new Set<string>();
  const removed = (id: string) => removedHere.has(id) || context.preferences.snapshot().removedChannels.includes(id);

  // The core keeps a removal in the saved settings' removed list too: mirror it, so that
  // Settings can offer it back.
  const adoptRemoved = async (ids: string[]): Promise<void> => {
    await context.preferences.adoptStored((draft) => {
      draft.removedChannels = [...new Set([...draft.removedChannels, ...ids])];
    }).catch(() => undefined);
    if (!context.activity.get().closing) context.applySettings();
  };

  const removeSavedChannel = async (id: string): Promise<void> => {
    if (context.activity.get().closing) return context.notice(APPLICATION_CLOSING);
    if (id.startsWith('archive-')) return context.notice(ARCHIVE_SEPARATE);
    const core = installed();
    if (core) {
      await editor.editPublicChannelGroup(id, { kind: 'remove' });
      removedHere.add(id);
      await adoptRemoved([id]);
    } else {
      await saveRemoval(context.preferences, [id]);
    }
    let cleaned = true;
    if (player && player.snapshot().selection?.id === id) {
      cleaned = await player.stop().then(() => true, () => false);
    }
    // The group edit redraws the list itself; a settings write leaves that to its caller.
    if (!core) committed();
    context.notice(cleaned ? CHANNEL_REMOVED : core ? CLEANUP_ATTENTION : CLEANUP_RETRY);
  };

  // An account channel's actions are its account's preferences; the free ones stay below.
  const ofAccount = (id: string) => (account?.owns(id) ? account : undefined);
  const actions = new ChannelActionsDialog({
    category(id) {
      const owner = ofAccount(id);
      if (owner) return owner.category(id);
      const row = view.row(id);
      if (!row) return undefined;
      const source = context.catalog.document.channels.find((channel) => channel.id === id)?.category ?? row.category;
      return { name: row.name, sourceCategory: source, current: row.category === source ? null : row.category };
    },
    saveCategory: async (id, category) => {
      const owner = ofAccount(id);
      if (owner) await owner.saveCategory(id, category);
      else if (installed()) await editor.editPublicChannelGroup(id, { kind: 'category', value: category });
      else {
        await saveCategory(context.preferences, id, category);
        committed();
      }
    },
    removeChannel: (id) => ofAccount(id)?.removeChannel(id) ?? removeSavedChannel(id),
    ...(account ? { tryStream: (id: string) => account.tryStream(id), retestable: (id: string) => account.owns(id) } : {}),
    notice: context.notice,
    closing: () => context.activity.get().closing,
    returnFocus: (id) => view.focusManage(id),
  });

  const bar = document.getElementById('dead-channels');
  const barText = document.getElementById('dead-channels-text');
  const barButton = document.getElementById('remove-dead-channels') as HTMLButtonElement | null;
  const readMarked = async () => markedChannels(await invoke('read_channel_checks', { requestId: crypto.randomUUID() }));
  const unresponsive = new UnresponsiveRemoval({
    marked: readMarked,
    removed,
    favorite: (id) => view.row(id)?.favorite ?? false,
    remove: async (channelId, more) => {
      await editor.editPublicChannelGroup(channelId, { kind: 'remove' }, more);
      for (const id of [channelId, ...more]) removedHere.add(id);
      await adoptRemoved([channelId, ...more]);
    },
    playing: () => player?.snapshot().selection?.id,
    stop: () => player?.stop() ?? Promise.resolve(),
    notice: context.notice,
  });
  let barGeneration = 0;
  const showUnresponsive = (pressed: boolean): void => {
    const generation = ++barGeneration;
    if (!bar || !barText || !barButton) return;
    if (!pressed) {
      bar.hidden = true;
      return;
    }
    void readMarked().then((ids) => {
      if (generation !== barGeneration) return;
      const count = new Set(ids.filter((id) => !removed(id))).size;
      bar.hidden = count === 0;
      barText.textContent = `${count} across Free TV failed checks on two different days, including channels outside this view.`;
      barButton.textContent = removeButtonText(count);
    }, () => {
      if (generation === barGeneration) bar.hidden = true;
    });
  };
  const onRemoveDead = (): void => {
    if (!barButton || unresponsive.busy) return;
    barButton.disabled = true;
    void unresponsive.run().catch((failure: unknown) => context.notice(context.friendlyError(failure))).finally(() => {
      barButton.disabled = false;
      showUnresponsive(!(bar?.hidden ?? true));
    });
  };
  barButton?.addEventListener('click', onRemoveDead);

  return {
    editor, favorites, actions, removeSavedChannel, showUnresponsive,
    dispose: () => {
      barButton?.removeEventListener('click', onRemoveDead);
      actions.dispose();
    },
  };
}
