// The saved listings' inventory as the timeline trusts it: the channels with guide data in the
// window, each with the guide it is linked through and its filter bits. A channel whose link in
// the inventory differs from the one the page knows means the mapping moved under the page.
import type { ListedChannel } from '../../native/guide_replies';
import { compareUtf8, type WatchedScope } from '../listed_channels';
import { channelIdentity, currentSlot, HORIZON_MS, SLOT_MS, WINDOW_MS, type ListedScope, type TimelineChannel } from './timeline_model';

export const LISTING_SCOPE_CHANGED = 'Guide listing scope changed.';
export const LISTING_SCOPE_INVALID = 'Guide listing scope invalid.';
export const LISTING_SCOPE_DUPLICATED = 'Guide listing scope duplicated.';
export const LISTING_MAPPING_CHANGED = 'Guide listing mapping changed.';
export const GROUPING_POLICY_INVALID = 'Guide grouping policy invalid.';
const POLICY = 'exact-ordered-endpoints-policy-v2';
const MAX_VIEW_REVISION = 9_223_372_036_854_775_807n;
const MAX_CHANNELS = 100_000;

export interface ListedInventory {
  catalogRevision: string;
  databaseRevision: number;
  viewRevision?: string;
  groupingPolicy?: string;
  channels: readonly ListedChannel[];
}

export interface CheckedInventory {
  databaseRevision: number;
  scope: ListedScope;
  /** Each listed channel's earliest listing start, by identity. */
  firstStarts: ReadonlyMap<string, number>;
}

const fail = (message: string): never => {
  throw new Error(message);
};

const text = (value: unknown): value is string => typeof value === 'string' && value !== '';

/** Checks an inventory against the catalog revision and the channels the page knows. */
export function checkInventory(inventory: ListedInventory, catalogRevision: string | null, known: readonly TimelineChannel[]): CheckedInventory {
  if (inventory.catalogRevision !== catalogRevision) fail(LISTING_SCOPE_CHANGED);
  if (!Number.isSafeInteger(inventory.databaseRevision) || inventory.databaseRevision < 0 || inventory.channels.length > MAX_CHANNELS) {
    fail(LISTING_SCOPE_INVALID);
  }
  const grouped = inventory.groupingPolicy !== undefined;
  if (grouped && (inventory.groupingPolicy !== POLICY || !/^(0|[1-9][0-9]{0,18})$/.test(inventory.viewRevision ?? '') ||
    BigInt(inventory.viewRevision!) > MAX_VIEW_REVISION)) {
    fail(GROUPING_POLICY_INVALID);
  }
  const channels = new Map<string, ListedChannel>();
  const masks = new Map<string, number>();
  const firstStarts = new Map<string, number>();
  for (const channel of inventory.channels) {
    if (![channel.catalogSourceId, channel.appChannelId, channel.guideSourceId, channel.xmltvChannelId].every(text) ||
      !Number.isSafeInteger(channel.sourceRevision) || channel.sourceRevision < 1 ||
      (grouped && (!Number.isInteger(channel.filterMask) || channel.filterMask < 0 || channel.filterMask > 15))) {
      fail(LISTING_SCOPE_INVALID);
    }
    const identity = channelIdentity({ sourceId: channel.catalogSourceId, id: channel.appChannelId });
    if (channels.has(identity)) fail(LISTING_SCOPE_DUPLICATED);
    channels.set(identity, channel);
    if (Number.isSafeInteger(channel.firstStartMs)) firstStarts.set(identity, channel.firstStartMs);
    if (grouped) masks.set(identity, channel.filterMask);
  }
  for (const channel of known) {
    const listed = channels.get(channelIdentity(channel));
    if (listed === undefined) continue;
    if (listed.guideSourceId !== channel.guideSourceId || listed.xmltvChannelId !== channel.xmltvChannelId ||
      (channel.guideRevision !== undefined && listed.sourceRevision !== channel.guideRevision) ||
      (grouped && ((listed.filterMask & 1) !== 0) !== channel.favorite)) {
      fail(LISTING_MAPPING_CHANGED);
    }
  }
  const members = new Set(channels.keys());
  return { databaseRevision: inventory.databaseRevision, scope: grouped ? { members, masks } : { members }, firstStarts };
}

/**
 * The known channels an inventory read up to `last` has decided, in the page's order: those up
 * to the first one ordered after `last` (by catalog source id, then channel id, as UTF-8 bytes),
 * whose listing a later page may still bring.
 */
export function decidedChannels(known: readonly TimelineChannel[], last: ListedChannel | undefined): readonly TimelineChannel[] {
  if (last === undefined) return [];
  const after = known.findIndex((channel) =>
    (compareUtf8(channel.sourceId, last.catalogSourceId) || compareUtf8(channel.id, last.appChannelId)) > 0);
  return after < 0 ? known : known.slice(0, after);
}

/**
 * Under History the rows follow the history's order, so a channel a later page may still list
 * can come before rows already decided: of the decided rows (in history order) only those up to
 * the earliest history place of the channels not yet decided stand. A channel id shared by two
 * sources keeps the page's order, where the undecided one comes last.
 */
export function historyRowsDecided(
  shown: readonly TimelineChannel[], undecided: readonly TimelineChannel[], history: WatchedScope,
): TimelineChannel[] {
  const order = new Map(history.ids.map((id, index) => [id, index]));
  let cut = Infinity;
  for (const channel of undecided) cut = Math.min(cut, order.get(channel.id) ?? Infinity);
  return shown.filter((channel) => (order.get(channel.id) ?? Infinity) <= cut);
}

/**
 * The channels as an inventory links them: each one it lists takes the guide it lists it under.
 * While the page's own links are still being read, the first screen is drawn from these; the
 * whole inventory is checked against the page's links once they arrive.
 */
export function withListedLinks(channels: readonly TimelineChannel[], inventory: ListedInventory): TimelineChannel[] {
  const listed = new Map(inventory.channels.map((c) => [channelIdentity({ sourceId: c.catalogSourceId, id: c.appChannelId }), c]));
  return channels.map((channel) => {
    const entry = listed.get(channelIdentity(channel));
    return entry === undefined ? channel
      : { ...channel, guideSourceId: entry.guideSourceId, xmltvChannelId: entry.xmltvChannelId, guideRevision: entry.sourceRevision };
  });
}

/**
 * Where "Next match" moves the window: the earliest of the window's end and each candidate's
 * first start before the horizon, down to its slot and at most the last window of the horizon;
 * null when that is no later than the window or nothing lies ahead.
 */
export function nextMatchStart(firstStarts: ReadonlyArray<number | undefined>, windowStart: number, nowMs: number): number | null {
  const horizon = currentSlot(nowMs) + HORIZON_MS;
  const windowEnd = windowStart + WINDOW_MS;
  let earliest: number | null = null;
  for (const start of firstStarts) {
    if (start === undefined || start >= horizon) continue;
    const at = Math.max(windowEnd, start);
    if (earliest === null || at < earliest) earliest = at;
  }
  if (earliest === null) return null;
  const target = Math.min(Math.floor(earliest / SLOT_MS) * SLOT_MS, horizon - WINDOW_MS);
  return target > windowStart ? target : null;
}

/** The status of the listed counts: checking, failed, or how many channels have listings. */
export function listedCountText(count: number | null, failed = false, tooMany = false): string {
  if (count === null && tooMany) return 'Too many channels have saved listings to count here; every linked channel is shown.';
  if (count === null) return failed ? 'Saved listings unavailable. Retry Now.' : 'Checking saved listings…';
  return `${count} ${count === 1 ? 'channel' : 'channels'} with listings`;
}
