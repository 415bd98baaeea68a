// The two uses of the summary owner: the guide page's selected channel, and the channel list's
// visible rows, with the bookkeeping that turns reported rows into the owner's scope.
import {
  isCleanText,
  isSafeAtLeast,
  isVisibleChannelList,
  type GuideSummary,
  type SummaryRequest,
  type VisibleChannel,
  type VisibleSummaries,
} from '../native/guide_replies';
import { isRevisionText } from '../native/reply_checks';
import { channelKey } from '../sources/identity';
import type { GuideTransport } from './guide_call';
import { SelectedGuideUnavailableError, selectedSummary, visibleSummaries } from './guide_queries';
import { SummaryOwner, type SummaryClock, type SummarySnapshot } from './summary_owner';

const isUnavailable = (error: unknown) => error instanceof SelectedGuideUnavailableError;
const programmeBoundaries = (summary: GuideSummary) => [summary.current?.stopMs, summary.next?.startMs];

// ---------------------------------------------------------------------------------------------
// The selected channel

export interface SelectionScope {
  catalogSourceId: string;
  appChannelId: string;
  catalogRevision: string;
  selectionGeneration: number;
}

export interface SelectedOwnerHooks {
  clock?: SummaryClock;
  requestId?: () => string;
  isCurrent(scope: SelectionScope): boolean;
  summary(request: SummaryRequest, signal: AbortSignal): Promise<GuideSummary>;
  cancel?(requestId: string): Promise<unknown>;
}

const isSelectionScope = (value: unknown): boolean => {
  const s = value as SelectionScope;
  return typeof value === 'object' && value !== null && isCleanText(s.catalogSourceId, 256) &&
    isCleanText(s.appChannelId, 16_384) && isRevisionText(s.catalogRevision) && isSafeAtLeast(s.selectionGeneration, 0);
};

export function selectedGuideOwner(hooks: SelectedOwnerHooks) {
  const owner = new SummaryOwner<SelectionScope, SummaryRequest, GuideSummary>({
    ...(hooks.clock ? { clock: hooks.clock } : {}),
    ...(hooks.requestId ? { requestId: hooks.requestId } : {}),
    ...(hooks.cancel ? { cancel: hooks.cancel } : {}),
    validateScope: isSelectionScope,
    isCurrent: hooks.isCurrent,
    query: (scope, atMs, requestId) => ({ catalogSourceId: scope.catalogSourceId, appChannelId: scope.appChannelId, atMs, requestId }),
    fetch: (query, signal) => hooks.summary(query, signal),
    validateReply: (reply, query, scope) => reply.catalogSourceId === query.catalogSourceId &&
      reply.appChannelId === query.appChannelId && reply.requestId === query.requestId && reply.atMs === query.atMs &&
      reply.catalogRevision === scope.catalogRevision,
    boundaries: programmeBoundaries,
    isUnavailable,
  });
  return {
    setSelection: (scope: SelectionScope | null) => owner.setScope(scope),
    refresh: () => owner.refresh(),
    setForeground: (foreground: boolean) => owner.setForeground(foreground),
    suspend: () => owner.suspend(),
    dispose: () => owner.dispose(),
    subscribe: (listener: (snapshot: SummarySnapshot<GuideSummary>) => void) => owner.subscribe(listener),
    snapshot: () => owner.snapshot(),
  };
}

/** The selected summary over the transport, for the page's host. */
export const fetchSelectedSummary = (transport: GuideTransport) =>
  (request: SummaryRequest, signal: AbortSignal) => selectedSummary(transport, request, signal);

// ---------------------------------------------------------------------------------------------
// The visible rows of the channel list

export interface VisibleScope {
  channels: VisibleChannel[];
  catalogRevision: string;
  generation: number;
}

interface VisibleQuery {
  channels: VisibleChannel[];
  atMs: number;
  requestId: string;
}

/** What the channel list draws beside one visible row. */
export interface GuideRowState {
  catalogSourceId: string;
  appChannelId: string;
  status: 'loading' | 'ready' | 'error' | 'unavailable' | 'capacity';
  summary: GuideSummary | null;
}

export interface VisibleGuideHooks {
  transport: GuideTransport;
  clock?: SummaryClock;
  requestId?: () => string;
  /** The persisted catalog revision. */
  catalogRevision(): string | null;
  ready(): boolean;
  closing(): boolean;
  /** Whether the channel list element is laid out. */
  listShown(): boolean;
  /** The saved catalog's channels and the channels the user removed, for the identity set. */
  catalog(): { channels: ReadonlyArray<{ id: string; sourceId: string }>; removed: readonly unknown[] } | null;
  /** The channel id a removed-list entry removes (every channel of that id), or undefined for none. */
  removedId(entry: unknown): string | undefined;
  /** Hands the rows to draw to the channel list; null draws no guide lines. */
  draw(rows: readonly GuideRowState[] | null): void;
}

export const MAX_VISIBLE_ROWS = 64;

// A new catalog (one per saved window of a large save) makes one key per channel it changed.
const identity = channelKey;

type Channels = ReadonlyArray<{ id: string; sourceId: string }>;

/** The channel list's guide lines: one owner for the rows on screen, at most 64 at once. */
export class VisibleGuide {
  readonly visibleGuide: SummaryOwner<VisibleScope, VisibleQuery, VisibleSummaries>;
  visibleGuideRows: VisibleChannel[] = [];
  visibleGuideRequestedRows: VisibleChannel[] = [];
  visibleGuideCatalog: unknown = null;
  /** The removed channel ids the identities were built without. */
  visibleGuideRemoved = new Set<string>();
  visibleGuideIdentities = new Set<string>();
  visibleGuideGeneration = 0;
  visibleGuideKey: string | null = null;
  /**
   * The catalog's identities by channel id, so that a removal touches only the channels it names:
   * one key, or the keys of an id that several sources list.
   */
  #byId = new Map<string, string | string[]>();
  readonly #hooks: VisibleGuideHooks;

  constructor(hooks: VisibleGuideHooks) {
    this.#hooks = hooks;
    const { transport } = hooks;
    this.visibleGuide = new SummaryOwner<VisibleScope, VisibleQuery, VisibleSummaries>({
      ...(hooks.clock ? { clock: hooks.clock } : {}),
      ...(hooks.requestId ? { requestId: hooks.requestId } : {}),
      validateScope: (value) => {
        const scope = value as VisibleScope;
        return isVisibleChannelList(scope.channels) && isRevisionText(scope.catalogRevision) &&
          isSafeAtLeast(scope.generation, 0);
      },
      isCurrent: (scope) => scope.generation === this.visibleGuideGeneration &&
        scope.catalogRevision === hooks.catalogRevision() && hooks.ready() && !hooks.closing(),
      available: () => transport.installed() && hooks.ready() && !hooks.closing(),
      query: (scope, atMs, requestId) => ({ channels: scope.channels, atMs, requestId }),
      fetch: (query, signal) => visibleSummaries(transport, query, signal),
      validateReply: (reply, query, scope) => reply.requestId === query.requestId && reply.atMs === query.atMs &&
        reply.catalogRevision === scope.catalogRevision && reply.rows.every((row, index) => {
          const channel = query.channels[index]!;
          return row.catalogSourceId === channel.catalogSourceId && row.appChannelId === channel.appChannelId &&
            row.atMs === reply.atMs && row.requestId === reply.requestId && row.catalogRevision === reply.catalogRevision &&
            row.databaseRevision === reply.databaseRevision;
        }),
      boundaries: (reply) => reply.rows.flatMap(programmeBoundaries),
      isUnavailable,
      cancel: (requestId) => transport.invoke('cancel_playlist', { requestId }),
    });
    this.visibleGuide.subscribe((snapshot) => this.#drawSnapshot(snapshot));
  }

  #drawSnapshot(snapshot: SummarySnapshot<VisibleSummaries>): void {
    if (this.visibleGuideRequestedRows.length > MAX_VISIBLE_ROWS) return;
    if (snapshot.status === 'idle') {
      this.#hooks.draw(null);
      return;
    }
    const status = snapshot.status;
    this.#hooks.draw(this.visibleGuideRequestedRows.map((row, index) => ({
      ...row, status, summary: snapshot.summary?.rows[index] ?? null,
    })));
  }

  #visible(): boolean {
    return this.#hooks.ready() && !this.#hooks.closing() && this.#hooks.listShown();
  }

  /**
   * The identities of the catalog's channels that are not removed. A new catalog is walked once;
   * a change of the removed list alone costs what changed in it, not channels times removed.
   */
  #identities(): Set<string> {
    const catalog = this.#hooks.catalog();
    const channels = catalog?.channels ?? null;
    const removed = new Set<string>();
    for (const entry of catalog?.removed ?? []) {
      const id = this.#hooks.removedId(entry);
      if (id !== undefined) removed.add(id);
    }
    if (channels !== this.visibleGuideCatalog) {
      const previous = this.visibleGuideCatalog as Channels | null;
      this.visibleGuideCatalog = channels;
      if (!this.#followPatched(previous, channels)) {
        this.#byId = new Map();
        this.visibleGuideIdentities = new Set();
        for (const channel of channels ?? []) this.#add(channel, removed);
        this.visibleGuideRemoved = removed;
        return this.visibleGuideIdentities;
      }
    }
    for (const id of this.visibleGuideRemoved) {
      if (!removed.has(id)) for (const key of this.#keysOf(id)) this.visibleGuideIdentities.add(key);
    }
    for (const id of removed) {
      if (!this.visibleGuideRemoved.has(id)) for (const key of this.#keysOf(id)) this.visibleGuideIdentities.delete(key);
    }
    this.visibleGuideRemoved = removed;
    return this.visibleGuideIdentities;
  }

  /**
   * Follows a catalog made from `previous` by replacing channels in place and appending (each
   * saved window of a large save makes one): only the positions that hold another channel are
   * keyed again. Answers false, changing nothing, for any other catalog, which is walked anew.
   */
  #followPatched(previous: Channels | null, channels: Channels | null): boolean {
    if (previous === null || channels === null || channels.length < previous.length) return false;
    const changed: number[] = [];
    for (let at = 0; at < previous.length; at += 1) if (channels[at] !== previous[at]) changed.push(at);
    for (const at of changed) this.#remove(previous[at]!);
    for (const at of changed) this.#add(channels[at]!, this.visibleGuideRemoved);
    for (let at = previous.length; at < channels.length; at += 1) this.#add(channels[at]!, this.visibleGuideRemoved);
    return true;
  }

  #add(channel: Channels[number], removed: ReadonlySet<string>): void {
    const key = identity(channel.sourceId, channel.id);
    const same = this.#byId.get(channel.id);
    if (same === undefined) this.#byId.set(channel.id, key);
    else if (typeof same === 'string') this.#byId.set(channel.id, [same, key]);
    else same.push(key);
    if (!removed.has(channel.id)) this.visibleGuideIdentities.add(key);
  }

  #remove(channel: Channels[number]): void {
    const key = identity(channel.sourceId, channel.id);
    const keys = this.#keysOf(channel.id).filter((other, at, all) => other !== key || all.indexOf(key) !== at);
    if (keys.length === 0) this.#byId.delete(channel.id);
    else this.#byId.set(channel.id, keys.length === 1 ? keys[0]! : keys);
    if (!keys.includes(key)) this.visibleGuideIdentities.delete(key);
  }

  #keysOf(id: string): readonly string[] {
    const keys = this.#byId.get(id);
    return keys === undefined ? [] : typeof keys === 'string' ? [keys] : keys;
  }

  /** The channel list reports its visible rows (or the catalog changed): asks for what is new. */
  update(reported: readonly VisibleChannel[] = this.visibleGuideRows): void {
    this.visibleGuideRows = reported.map(({ catalogSourceId, appChannelId }) => ({ catalogSourceId, appChannelId }));
    const identities = this.#identities();
    const rows = this.#visible()
      ? this.visibleGuideRows.filter((row) => identities.has(identity(row.catalogSourceId, row.appChannelId)))
      : [];
    const revision = this.#hooks.catalogRevision();
    const key = rows.length === 0 ? null : JSON.stringify([revision, rows]);
    if (key === this.visibleGuideKey) return;
    this.visibleGuideKey = key;
    this.visibleGuideGeneration += 1;
    this.visibleGuideRequestedRows = rows;
    const scope = rows.length >= 1 && rows.length <= MAX_VISIBLE_ROWS && revision !== null
      ? { channels: rows, catalogRevision: revision, generation: this.visibleGuideGeneration }
      : null;
    try {
      void this.visibleGuide.setScope(scope).catch(() => undefined);
    } catch {
      // A closed owner or a refused scope draws no guide lines; the list stays usable.
    }
    if (rows.length > MAX_VISIBLE_ROWS) {
      this.#hooks.draw(rows.map((row) => ({ ...row, status: 'capacity', summary: null })));
    }
  }

  /** Follows the guide areas' foreground. */
  setForeground(foreground: boolean): void {
    try {
      void this.visibleGuide.setForeground(foreground).catch(() => undefined);
    } catch {
      // A closed owner stays closed.
    }
  }

  dispose(): Promise<void> {
    return this.visibleGuide.dispose();
  }
}
