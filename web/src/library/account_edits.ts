// The personal layer over an account's channels: a category of the user's own, removing a
// channel, playing it again exactly, and restoring every removed one. Each is an account
// preference written through the preference writer on the fence of the page last read.
import type { AccountPreferenceMutation, AccountPreferenceReceipt } from '../native/account_channel_replies';
import type { PlayableAccountChannel } from '../native/account_playback_replies';
import { Store } from '../records/store';
import type { AccountFence, AccountSelection } from './account_browser';
import type { ChannelCategory } from './channel_actions';

export const ACCOUNT_CHANNEL_REMOVED = 'Channel removed. You can restore it in Settings.';
export const ACCOUNT_REMOVAL_CLEANUP = 'Channel removed. Playback cleanup needs a retry.';
export const ACCOUNT_RESTORED = 'Removed account channels restored.';
export const NOTHING_TO_RESTORE = 'No removed account channels to restore.';
/** The row is no longer among the pages read: the list must be read again first. */
export const RELOAD_ACCOUNT_LIST = 'Reload the account channel list before making changes.';

const ACCOUNT_CHANNEL = /^account-[0-9a-f]{32}-[0-9a-f]{64}$/;

export const isAccountChannel = (id: string) => ACCOUNT_CHANNEL.test(id);

export interface AccountEditsHost {
  /** The channel, fence and flags a row of the pages read has; null when it is not among them. */
  selectionFor(id: string): AccountSelection | null;
  write(mutation: AccountPreferenceMutation): Promise<AccountPreferenceReceipt>;
  /** The id of the channel playing now, if any. */
  playing(): string | null;
  stop(): Promise<void>;
  playExactly(channel: PlayableAccountChannel, fence: AccountFence): Promise<void>;
  notice(text: string): void;
}

/** The channel actions of an account channel, as the channel actions dialog asks for them. */
export interface AccountChannelActions {
  owns(id: string): boolean;
  category(id: string): ChannelCategory | undefined;
  saveCategory(id: string, category: string | null): Promise<void>;
  removeChannel(id: string): Promise<void>;
  tryStream(id: string): Promise<void>;
  /** Writes "restoreAll" and answers the notice that tells what it did. */
  restoreAll(): Promise<string>;
}

export function accountChannelActions(host: AccountEditsHost): AccountChannelActions {
  const selected = (id: string): AccountSelection => {
    const selection = host.selectionFor(id);
    if (!selection) throw new Error(RELOAD_ACCOUNT_LIST);
    return selection;
  };
  return {
    owns: isAccountChannel,
    category(id) {
      const selection = host.selectionFor(id);
      if (!selection) return undefined;
      const { channel, originalCategory } = selection;
      return { name: channel.name, sourceCategory: originalCategory, current: channel.category === originalCategory ? null : channel.category };
    },
    async saveCategory(id, category) {
      selected(id);
      await host.write({ kind: 'category', channelId: id, category });
    },
    async removeChannel(id) {
      selected(id);
      const receipt = await host.write({ kind: 'remove', channelId: id });
      const stopped = host.playing() === id ? await host.stop().then(() => true, () => false) : true;
      host.notice(stopped && !receipt.cleanupPending ? ACCOUNT_CHANNEL_REMOVED : ACCOUNT_REMOVAL_CLEANUP);
    },
    async tryStream(id) {
      const { channel, fence } = selected(id);
      await host.playExactly(channel, fence);
    },
    async restoreAll() {
      const receipt = await host.write({ kind: 'restoreAll' });
      return receipt.changed ? ACCOUNT_RESTORED : NOTHING_TO_RESTORE;
    },
  };
}

/**
 * How Settings' "Restore removed channels" reaches the account shown: `account` while one is
 * selected, `ready` once its list was read and no preference write runs, and `restore` the
 * action while the list is mounted.
 */
export interface AccountRestoreLink {
  account: boolean;
  ready: boolean;
  restore: (() => Promise<string>) | null;
}
export const accountRestoreLink = new Store<AccountRestoreLink>({ account: false, ready: false, restore: null });

/** Whether Settings offers the restore: the account's list is read and idle, else something free was removed. */
export function restoreOffered(link: AccountRestoreLink, freeRemoved: number): boolean {
  return link.account ? link.ready && link.restore !== null : freeRemoved > 0;
}
