// Edits of the free catalog's personal layer (favourite, own category, removal) through the
// core's one group command. Each edit first reads a one-row page to learn the revisions the
// list is showing (the fence) and sends them along: the core refuses the edit when the saved
// channels moved meanwhile. Edits never overlap: they run on the catalog write chain.

import { isRevisionText, requestNative, type NativeBridge } from '../native/bridge';
import { GroupEditError, type GroupReceipt } from '../native/library_replies';

export { checkGroupReceipt, GroupEditError, type GroupReceipt } from '../native/library_replies';

export type GroupAction = { kind: 'remove' } | { kind: 'favorite'; value: boolean } | { kind: 'category'; value: string | null };

export interface GroupFence {
  catalogRevision: string;
  viewRevision: string;
}

export const UNAVAILABLE = 'Channel unavailable.';
export const INTERRUPTED = 'Channel editing was interrupted. Try again.';
export const IDENTITY_INVALID = 'Channel group identity is invalid.';
export const NOT_INSTALLED = 'Group editing requires the installed application.';
export { GROUP_RECEIPT_INVALID as RECEIPT_INVALID } from '../native/library_replies';
export const STALE = 'Saved channels changed while the edit was being saved.';
export const NOT_SAVED = 'The channel change could not be saved. Try again.';
export const RELOAD_NEEDED = 'Changes were saved, but the channel list needs to reload. Reopen the application.';

const MAX_MORE_IDS = 5_000;
/** One channel id and up to 5,000 more: the most one removal command carries. */
export const REMOVAL_BATCH = MAX_MORE_IDS + 1;
const MAX_ID_CHARACTERS = 16_384;

export interface GroupEditHost {
  bridge: NativeBridge;
  installed(): boolean;
  /** Closing, or not ready yet: no edit starts. */
  unavailable(): boolean;
  /** Closing, the document hidden or viewing in the background: an edit stops after its fence. */
  interrupted(): boolean;
  /** Reads the one-row page whose revisions fence the edit. */
  fence(): Promise<GroupFence>;
  /** The catalog write chain (one write at a time). */
  chain<T>(work: () => Promise<T>): Promise<T>;
  /** After a committed edit: the list and its neighbours re-read. */
  committed(): void;
}

const idValid = (id: unknown): id is string => typeof id === 'string' && id.length >= 1 && id.length <= MAX_ID_CHARACTERS;

/** The request's rules the page can check before sending. */
export function groupIdentityValid(channelId: unknown, action: GroupAction, moreIds: readonly unknown[], fence: GroupFence): boolean {
  return idValid(channelId) && isRevisionText(fence.catalogRevision) && isRevisionText(fence.viewRevision) &&
    moreIds.length <= MAX_MORE_IDS && moreIds.every(idValid) && (moreIds.length === 0 || action.kind === 'remove');
}

/** Splits a removal into commands of at most 5,001 channels, in order. */
export function removalBatches(ids: readonly string[]): Array<{ channelId: string; moreChannelIds: string[] }> {
  const batches: Array<{ channelId: string; moreChannelIds: string[] }> = [];
  for (let at = 0; at < ids.length; at += REMOVAL_BATCH) {
    const [channelId, ...moreChannelIds] = ids.slice(at, at + REMOVAL_BATCH);
    batches.push({ channelId: channelId!, moreChannelIds });
  }
  return batches;
}

export interface GroupEditor {
  editPublicChannelGroup(channelId: string, action: GroupAction, moreChannelIds?: readonly string[], refresh?: boolean): Promise<GroupReceipt>;
}

export function createGroupEditor(host: GroupEditHost): GroupEditor {
  const newId = host.bridge.idFactory ?? (() => crypto.randomUUID());

  const send = async (channelId: string, action: GroupAction, more: readonly string[]): Promise<GroupReceipt> => {
    const fence = await host.fence();
    if (host.interrupted()) throw new GroupEditError(INTERRUPTED);
    if (!groupIdentityValid(channelId, action, more, fence)) throw new GroupEditError(IDENTITY_INVALID);
    if (!host.installed()) throw new GroupEditError(NOT_INSTALLED);
    // The bridge request id and the request's own id are one and the same.
    const requestId = newId();
    const request = {
      schemaVersion: 1, requestId, channelId, expectedCatalogRevision: fence.catalogRevision,
      expectedViewRevision: fence.viewRevision, action: { ...action },
      ...(more.length > 0 ? { moreChannelIds: [...more] } : {}),
    };
    let failure: unknown;
    const receipt = await requestNative<'mutate_catalog_group', GroupReceipt | undefined>(
      { invoke: host.bridge.invoke, idFactory: () => requestId }, 'mutate_catalog_group', { request },
      { durable: true, failure: (reason) => void (failure = reason) },
    );
    if (receipt) return receipt;
    if (failure === 'catalog-group-revision-stale') throw new GroupEditError(STALE, true);
    throw new GroupEditError(NOT_SAVED);
  };

  return {
    editPublicChannelGroup(channelId, action, moreChannelIds = [], refresh = true) {
      if (host.unavailable()) return Promise.reject(new GroupEditError(UNAVAILABLE));
      return host.chain(async () => {
        let receipt: GroupReceipt;
        try {
          receipt = await send(channelId, action, moreChannelIds);
        } catch (error) {
          // A favourite raced by another edit is worth one more try on fresh revisions.
          if (!(error instanceof GroupEditError && error.stale && action.kind === 'favorite')) throw error;
          receipt = await send(channelId, action, moreChannelIds);
        }
        if (refresh) {
          try {
            host.committed();
          } catch {
            throw new GroupEditError(RELOAD_NEEDED);
          }
        }
        return receipt;
      });
    },
  };
}
