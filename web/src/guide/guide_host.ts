// The guide host: the one object through which the guide pages and the automatic build reach the
// guide. It owns every preview ticket (committed or discarded, never touched twice at once), the
// picked guide file, the mapping receipts and the listed-channel inventory, and carries the
// channel list's view (channels, selection, browse scope, geography) into the guide pages.
import type { SportsScope } from '../library/sports_vocabulary';
import type { ConditionalCommitReceipt, CoverageQuery, GuideMapping, GuideSource, PreviewReceipt, SummaryRequest } from '../native/guide_replies';
import { abortError, freshId, type GuideTransport } from './guide_call';
import { guideClient, INPUT_TOO_LARGE, MAX_GUIDE_FILE_BYTES, type GuideClient, type GuideFile, type LocationPermission } from './guide_client';
import { channelCoverage, selectedSummary } from './guide_queries';
import { listedChannels, normalizeLocation, type InventoryProgress, type WatchedScope } from './listed_channels';
import { MappingReceipts } from './mapping_receipts';
import type { BuildProgress } from './build_engine';
import type { GuideLinks } from './build_inputs';

/** The automatic build as the guide page runs and follows it; a report of null is a failure. */
export interface GuideBuild {
  run(signal?: AbortSignal): Promise<Readonly<BuildProgress>>;
  follow(listener: (progress: Readonly<BuildProgress> | null) => void): () => void;
}

export const STILL_SAVING = 'This program guide preview is still being saved.';
export const SOURCE_REMOVED = 'This guide source was removed.';
export const FILE_SELECTION_CANCELED = 'Guide file selection canceled.';
export const CHOOSE_FILE_AGAIN = 'Choose the guide file again.';
export const PREVIEW_CHANGED = 'The guide preview changed. Preview it again.';
export const PREVIEW_EXPIRED = 'The guide preview expired. Preview it again.';
export const PREVIEW_REVISION_CHANGED = 'The guide preview revision changed. Preview it again.';
export const CHANNEL_GONE = 'This channel is no longer available.';

/** The application's channel selection as the guide reaches it, once the player is mounted. */
export interface ChannelViewing {
  /** The channel the player has selected now, or null. */
  selected(): { id: string; url?: string } | null;
  /** Selects the channel, which starts its playback. */
  play(channel: HostChannel, signal?: AbortSignal): Promise<void>;
}

/**
 * The catalog channel a selection names (its id, and its first address when several channels
 * share the id), or null.
 */
export function selectedHostChannel(channels: readonly HostChannel[], selection: { id: string; url?: string } | null): HostChannel | null {
  if (selection === null) return null;
  const same = channels.filter((c) => c.id === selection.id);
  return same.find((c) => selection.url !== undefined && c.urls?.includes(selection.url)) ?? same[0] ?? null;
}

/** Hands a channel still in the catalog to the selection; a removed or missing one fails with CHANNEL_GONE. */
export async function watchHostChannel(channels: readonly HostChannel[], viewing: ChannelViewing | undefined,
  channel: { id: string; sourceId: string }, signal?: AbortSignal): Promise<void> {
  const found = channels.find((c) => c.id === channel.id && c.sourceId === channel.sourceId);
  if (found === undefined || viewing === undefined) throw new Error(CHANNEL_GONE);
  await viewing.play(found, signal);
}

export interface BrowseScope {
  filter: string;
  query: string;
  favoritesOnly: boolean;
  sports?: SportsScope;
  history?: WatchedScope;
}

export interface HostChannel {
  id: string;
  sourceId: string;
  name: string;
  urls?: readonly string[];
  originalCategory: string;
  category: string;
  favorite: boolean;
}

/** What the application gives the host; each member is read again on every use. */
export interface GuideHostOptions {
  transport: GuideTransport;
  browseScope(): BrowseScope;
  geography(): unknown;
  enableTimeline(): boolean;
  /** The guide links the saved playlists announce, with the reviewed providers. */
  discover(signal?: AbortSignal): Promise<GuideLinks>;
  catalogRevision(): string | null;
  onChanged(): void;
  channels(): readonly HostChannel[];
  selectedChannel(): HostChannel | null;
  watch(channel: { id: string; sourceId: string }, signal?: AbortSignal): Promise<void>;
  /** Lets the user choose a file; null when they cancel. The page's hidden file input by default. */
  chooseFile?(signal?: AbortSignal): Promise<GuideFile | null>;
  now?(): number;
}

export type PreviewSpec =
  | { sourceId: string }
  | { name: string; location: string; kind: 'url' | 'file'; allowHttp: boolean };

const checkSignal = (signal?: AbortSignal) => {
  if (signal?.aborted) throw signal.reason;
};

/** Date, time and zone in the system's time zone. */
export function formatGuideTime(ms: number): string {
  const date = new Date(ms);
  const day = date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
  const time = date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  return `${day} ${time} ${zone}`;
}

/** The page's hidden file input: the chosen file, or null when the user closes the picker. */
export function chooseWithInput(signal?: AbortSignal): Promise<GuideFile | null> {
  return new Promise((resolve, reject) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.hidden = true;
    const finish = () => {
      signal?.removeEventListener('abort', abort);
      input.remove();
    };
    const abort = () => {
      finish();
      reject(abortError(FILE_SELECTION_CANCELED));
    };
    signal?.addEventListener('abort', abort, { once: true });
    input.addEventListener('change', () => {
      finish();
      resolve(input.files?.[0] ?? null);
    }, { once: true });
    input.addEventListener('cancel', () => {
      finish();
      resolve(null);
    }, { once: true });
    document.body.append(input);
    input.click();
  });
}

export class GuideHost {
  readonly options: GuideHostOptions;
  readonly client: GuideClient;
  readonly receipts: MappingReceipts;
  /** Ticket to the source revision its preview was made against. */
  readonly #recorded = new Map<string, number>();
  readonly #inFlight = new Set<string>();
  readonly #owedProposed = new Set<string>();
  /** At most the last picked file, under a fresh token. */
  readonly #picked = new Map<string, GuideFile>();
  #build: GuideBuild | undefined;
  #viewing: ChannelViewing | undefined;

  constructor(options: GuideHostOptions) {
    this.options = options;
    this.client = guideClient(options.transport);
    this.receipts = new MappingReceipts(options.transport, () => this.options.onChanged());
  }

  /** The automatic build, once the guide area wired it. */
  get build(): GuideBuild | undefined {
    return this.#build;
  }

  attachBuild(build: GuideBuild): void {
    this.#build = build;
  }

  /** The channel selection, once the player is mounted. */
  get viewing(): ChannelViewing | undefined {
    return this.#viewing;
  }

  attachViewing(viewing: ChannelViewing): void {
    this.#viewing = viewing;
  }

  /** Watches a catalog channel (found by its ids among those not removed). */
  watch(channel: { id: string; sourceId: string }, signal?: AbortSignal): Promise<void> {
    return this.options.watch(channel, signal);
  }

  get transport(): GuideTransport {
    return this.options.transport;
  }

  /** Tickets this host still owns (recorded or owed a discard). */
  ownedTickets(): string[] {
    return [...new Set([...this.#recorded.keys(), ...this.#owedProposed])];
  }

  get locationScopeKey(): string {
    return JSON.stringify(normalizeLocation(this.options.geography()));
  }

  now(): number {
    return (this.options.now ?? Date.now)();
  }

  formatTime(ms: number): string {
    return formatGuideTime(ms);
  }

  summary(request: SummaryRequest, signal?: AbortSignal) {
    return selectedSummary(this.transport, request, signal);
  }

  channelCoverage(query: CoverageQuery, signal?: AbortSignal) {
    return channelCoverage(this.transport, query, signal);
  }

  async cancelSummary(requestId: string): Promise<void> {
    await this.transport.invoke('cancel_playlist', { requestId });
  }

  async sources(signal?: AbortSignal): Promise<readonly GuideSource[]> {
    checkSignal(signal);
    const sources = await this.client.sources();
    checkSignal(signal);
    return sources;
  }

  async coverage(sourceId: string, signal?: AbortSignal) {
    checkSignal(signal);
    const coverage = await this.client.coverage(sourceId);
    const source = (await this.client.sources()).find((s) => s.id === sourceId);
    checkSignal(signal);
    const current = source !== undefined && coverage['sourceRevision'] === source.revision;
    return Object.freeze({
      publishedRevision: coverage['publishedRevision'] ?? null,
      updatedMs: current ? source.updatedMs : null,
      startMs: coverage['firstStartMs'] ?? null,
      endMs: coverage['lastStopMs'] ?? null,
    });
  }

  async mappings(signal?: AbortSignal) {
    checkSignal(signal);
    const mappings = await this.client.mappings();
    checkSignal(signal);
    return mappings;
  }

  async query(query: { appChannelIds?: readonly string[] } & Record<string, unknown>, signal?: AbortSignal) {
    checkSignal(signal);
    const named = Array.isArray(query.appChannelIds) && query.appChannelIds.length > 0;
    const geography = named ? {} : normalizeLocation(this.options.geography());
    const page = await this.client.programs({ ...query, geography });
    checkSignal(signal);
    return page;
  }

  async guideChannels(guideSourceId: string, search: string, afterId: unknown, signal?: AbortSignal) {
    checkSignal(signal);
    const page = await this.client.channels(guideSourceId, search, afterId);
    checkSignal(signal);
    return page;
  }

  listedChannels(startMs: number, endMs: number, signal?: AbortSignal, search?: string, ppv?: boolean, sports?: SportsScope,
    history?: WatchedScope, progress?: InventoryProgress) {
    return listedChannels(this.transport, { startMs, endMs, search, ppv, sports, history, geography: this.options.geography() }, signal,
      progress);
  }

  // --- tickets -------------------------------------------------------------------------------

  async #locked<T>(ticket: string, work: () => Promise<T>): Promise<T> {
    if (this.#inFlight.has(ticket)) throw new Error(STILL_SAVING);
    this.#inFlight.add(ticket);
    try {
      return await work();
    } finally {
      this.#inFlight.delete(ticket);
    }
  }

  async #choose(signal?: AbortSignal): Promise<GuideFile | null> {
    const file = await (this.options.chooseFile ?? chooseWithInput)(signal);
    checkSignal(signal);
    if (file !== null && file.size > MAX_GUIDE_FILE_BYTES) throw new Error(INPUT_TOO_LARGE);
    return file;
  }

  /** Lets the user choose a guide file and keeps it under a fresh token (the last one only). */
  async pickFile(signal?: AbortSignal): Promise<{ name: string; location: string } | null> {
    checkSignal(signal);
    const file = await this.#choose(signal);
    if (file === null) return null;
    this.#picked.clear();
    const token = freshId(this.transport);
    this.#picked.set(token, file);
    return { name: file.name, location: token };
  }

  /** Previews a saved source, or saves a new one first and previews it. */
  async preview(spec: PreviewSpec, signal?: AbortSignal): Promise<PreviewReceipt> {
    checkSignal(signal);
    const sources = await this.client.sources();
    let sourceId: string;
    let file: GuideFile | undefined;
    if ('sourceId' in spec) {
      const source = sources.find((s) => s.id === spec.sourceId);
      if (!source) throw new Error(SOURCE_REMOVED);
      if (source.kind === 'file') {
        const chosen = await this.#choose(signal);
        if (chosen === null) throw abortError(FILE_SELECTION_CANCELED);
        file = chosen;
      }
      sourceId = source.id;
    } else {
      if (spec.kind === 'file') {
        file = this.#picked.get(spec.location);
        this.#picked.delete(spec.location);
        if (file === undefined) throw new Error(CHOOSE_FILE_AGAIN);
      }
      const reused = spec.kind === 'url' ? sources.find((s) => s.kind === 'url' && s.location === spec.location) : undefined;
      const revision = reused?.revision ?? 0;
      const saved = await this.client.saveSource({
        id: reused?.id ?? freshId(this.transport), name: spec.name, location: file?.name ?? spec.location, kind: spec.kind,
        allowHttp: spec.allowHttp, revision, updatedMs: null,
      }, revision);
      this.options.onChanged();
      sourceId = saved.id;
      if (reused === undefined) {
        // A new source lives on only with a preview the user gets to review: one whose first
        // preview fails is removed again, so each failed try leaves nothing behind.
        const receipt = await this.client.previewStored(sourceId, signal, file).catch(async (error: unknown) => {
          await this.client.removeSource(saved.id, saved.revision).then(() => this.options.onChanged(), () => undefined);
          throw error;
        });
        this.#recorded.set(receipt.ticket, receipt.sourceRevision);
        checkSignal(signal);
        return receipt;
      }
    }
    const receipt = await this.client.previewStored(sourceId, signal, file);
    this.#recorded.set(receipt.ticket, receipt.sourceRevision);
    checkSignal(signal);
    return receipt;
  }

  /** A proposed preview whose every reported ticket is owned, recorded on success, owed a discard on failure. */
  async previewProposedSource(location: string, name: string, signal?: AbortSignal): Promise<PreviewReceipt> {
    return this.#owning((onTicket) => this.client.previewProposedSource(location, name, signal, onTicket));
  }

  /** Runs a preview whose reported tickets are owned: recorded on success, owed a discard on failure. */
  async #owning(preview: (onTicket: (ticket: string) => void) => Promise<PreviewReceipt>): Promise<PreviewReceipt> {
    await this.settleProposedPreviews().catch(() => undefined);
    const reported: string[] = [];
    try {
      const receipt = await preview((ticket) => reported.push(ticket));
      this.#recorded.set(receipt.ticket, receipt.sourceRevision);
      return receipt;
    } catch (error) {
      for (const ticket of reported) this.#owedProposed.add(ticket);
      await this.settleProposedPreviews().catch(() => undefined);
      throw error;
    }
  }

  /** The automatic build's preview of a location: its saved source, or a proposed one, with every ticket owned. */
  async previewLocation(permission: LocationPermission, name: string, signal?: AbortSignal): Promise<PreviewReceipt> {
    return this.#owning((onTicket) => this.client.previewLocation(permission, name, signal, onTicket));
  }

  /** Discards every owed proposed ticket; one that fails stays owed and the failure is raised. */
  async settleProposedPreviews(): Promise<void> {
    let failure: unknown;
    for (const ticket of [...this.#owedProposed]) {
      try {
        await this.discardPreview(ticket);
      } catch (error) {
        failure ??= error;
      }
    }
    if (failure !== undefined) throw failure;
  }

  async discardPreview(ticket: string): Promise<void> {
    await this.#locked(ticket, async () => {
      await this.client.discard(ticket);
      this.#recorded.delete(ticket);
      this.#owedProposed.delete(ticket);
    });
  }

  /** Commits a preview without matching; answers the new source revision. */
  async publishCachedPreview(ticket: string, sourceRevision: number, signal?: AbortSignal): Promise<number> {
    checkSignal(signal);
    if (this.#recorded.get(ticket) !== sourceRevision) throw new Error(PREVIEW_CHANGED);
    return this.#locked(ticket, async () => {
      const revision = await this.client.commit(ticket, sourceRevision, false);
      if (revision <= sourceRevision) throw new Error('The program guide cache receipt is invalid.');
      this.#recorded.delete(ticket);
      this.options.onChanged();
      return revision;
    });
  }

  /** Commits a preview and matches its channels. */
  async commitPreview(ticket: string, signal?: AbortSignal): Promise<{ committed: true; matched: number; unmatched: number }> {
    checkSignal(signal);
    const revision = this.#recorded.get(ticket);
    if (revision === undefined) throw new Error(PREVIEW_EXPIRED);
    return this.#locked(ticket, async () => {
      const receipt = await this.client.commitAndMatch(ticket, revision);
      if (receipt.sourceRevision <= revision) throw new Error('The program guide save receipt is invalid.');
      this.#recorded.delete(ticket);
      this.options.onChanged();
      return { committed: true, matched: receipt.matched, unmatched: receipt.unmatched };
    });
  }

  /** Commits a preview only when matching holds at the expected catalog revision. */
  async commitMatchedPreview(ticket: string, sourceRevision: number, expectedCatalogRevision: string, signal?: AbortSignal,
    aliases?: unknown): Promise<ConditionalCommitReceipt> {
    checkSignal(signal);
    const revision = this.#recorded.get(ticket);
    if (revision === undefined) throw new Error(PREVIEW_EXPIRED);
    if (revision !== sourceRevision) throw new Error(PREVIEW_REVISION_CHANGED);
    return this.#locked(ticket, async () => {
      const receipt = await this.client.commitIfMatched(ticket, sourceRevision, expectedCatalogRevision, aliases);
      this.#recorded.delete(ticket);
      if (receipt.committed) this.options.onChanged();
      return receipt;
    });
  }

  /** Removes a saved source at its current revision; an id no longer saved is left alone. */
  async removeSource(id: string, signal?: AbortSignal): Promise<void> {
    checkSignal(signal);
    const source = (await this.client.sources()).find((s) => s.id === id);
    if (source === undefined) return;
    await this.client.removeSource(id, source.revision);
    this.options.onChanged();
  }

  async setMapping(mapping: GuideMapping, signal?: AbortSignal): Promise<void> {
    checkSignal(signal);
    await this.client.saveMapping(mapping);
    this.options.onChanged();
  }

  mapAndHydrate(mapping: GuideMapping, signal?: AbortSignal, onSaved?: () => void) {
    return this.receipts.mapAndHydrate(mapping, signal, onSaved);
  }

  settleMappingHydration(): Promise<void> {
    return this.receipts.settle();
  }
}
