// The guide area as the application starts it: the guide host, the channel list's programme
// lines, the automatic build with its maintenance, and the daily refresh, each registered with the
// close protocol. The application reads them through its context.
import { installed, shellBridge, shellInvokeRaw } from '../native/bridge';
import type { AreaContext, AutomaticGuidesControl, GuideLines, RowGuide } from '../records/area_context';
import { currentAndNext, snapshotText } from './page/current_next';
import type { ConnectionReceipt, GuideSummary } from '../native/guide_replies';
import { diagnosticsStore } from '../native/events';
import { coreCode, freshId, isAbortError, type GuideTransport } from './guide_call';
import { configurationChange, sourceIndex } from './guide_client';
import { GuideHost, selectedHostChannel, watchHostChannel, type BrowseScope, type GuideHostOptions } from './guide_host';
import { liveBrowseScope, type LiveBrowseScope } from '../library/live_browse_scope';
import { sportsScope } from '../library/sports_vocabulary';
import { VisibleGuide, type GuideRowState } from './summaries';
import { GuideMaintenance, MAINTENANCE_FAILED } from './maintenance';
import { dailyGuideRefresh, freeGuideRefresh, guideUpdatePause, GUIDE_CLEANUP_UNCONFIRMED } from './daily_refresh';
import { GuideTurn } from './refresh_scheduler';
import { paidGuideRefresh } from './paid_refresh';
import { AccountGuideClient } from '../library/account_guide_client';
import { paidPresentation } from '../library/paid_presentation';
import { BUILD_FAILED, BUILD_QUEUED, buildProgressText, deferredProgress, GuideBuildEngine, type BuildProgress } from './build_engine';
import type { Provider } from './build_candidates';
import { BuildInputs, type BuildCapture, type BuildInputHooks } from './build_inputs';
import { acquisitionAllowed, cachedScheduleVerdict, DAY_MS } from './cache_verdict';

/** The shell's way to the core for the guide area. */
export const shellGuideTransport: GuideTransport = { invoke: shellBridge.invoke, invokeRaw: shellInvokeRaw, installed };

const timeText = (ms: number) => new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });

/** What a channel row shows of its guide summary; null without one. */
export function rowGuide(summary: GuideSummary | null): RowGuide | null {
  if (summary === null) return null;
  const { current, next } = currentAndNext(summary, timeText);
  const running = summary.current;
  // The programme in the row is the confirmed current one of a mapped, cached schedule.
  const shown = summary.mappingStatus === 'mapped' && summary.currentStatus === 'current' && summary.cacheStatus !== 'unavailable' &&
    running !== null;
  const programme = shown ? `${summary.cacheStatus === 'stale' ? 'Cached · ' : ''}${running.title}` : null;
  const times = running !== null && running.stopMs !== null && running.stopMs > running.startMs
    ? { startMs: running.startMs, stopMs: running.stopMs, atMs: summary.atMs } : undefined;
  return { programme, current, next, ...(times !== undefined ? { times } : {}) };
}

/** Keeps the last drawn line per row; a row that is loading keeps the line it had. */
export function guideLinesOf(
  update: (rows: ReadonlyArray<{ catalogSourceId: string; appChannelId: string }>) => void,
): GuideLines & { draw(rows: readonly GuideRowState[] | null): void; scheduleChanged(): void } {
  const lines = new Map<string, RowGuide | null>();
  const listeners = new Set<() => void>();
  const scheduleListeners = new Set<() => void>();
  let drawn: readonly GuideRowState[] = [];
  const key = (sourceId: string, channelId: string) => JSON.stringify([sourceId, channelId]);
  return {
    visible: (rows) => update(rows),
    line: (sourceId, channelId) => lines.get(key(sourceId, channelId)) ?? null,
    rows: () => drawn,
    onChange(changed) {
      listeners.add(changed);
      return () => listeners.delete(changed);
    },
    onScheduleChange(changed) {
      scheduleListeners.add(changed);
      return () => scheduleListeners.delete(changed);
    },
    scheduleChanged() {
      for (const changed of [...scheduleListeners]) changed();
    },
    draw(rows) {
      drawn = rows ?? [];
      const before = JSON.stringify([...lines]);
      // Only the rows of the current scope keep a line, so the map stays as small as the screen.
      const kept = new Map<string, RowGuide | null>();
      for (const row of rows ?? []) {
        const id = key(row.catalogSourceId, row.appChannelId);
        if (row.status === 'ready') kept.set(id, rowGuide(row.summary));
        else if (row.status === 'loading' && lines.has(id)) kept.set(id, lines.get(id)!);
        else kept.set(id, { programme: null, current: snapshotText(row.status, null, timeText), next: null });
      }
      lines.clear();
      for (const [id, line] of kept) lines.set(id, line);
      if (JSON.stringify([...lines]) !== before) for (const changed of [...listeners]) changed();
    },
  };
}

/**
 * The channel list's scope as the guide takes it: the sports scope under Sports (its facet with
 * the search), the history under History; all channels before the list started.
 */
export function guideBrowseScope(scope: LiveBrowseScope | null, nowMs: number): BrowseScope {
  if (scope === null) return { filter: 'all', query: '', favoritesOnly: false };
  const sports = scope.filter === 'sports' ? sportsScope(scope.query, scope.sportsFacet, nowMs) : undefined;
  return {
    filter: scope.filter,
    query: scope.query,
    favoritesOnly: scope.favoritesOnly,
    ...(sports !== undefined ? { sports } : {}),
    ...(scope.filter === 'watched' ? { history: { ids: [...scope.historyIds], hideAdult: scope.hideAdult } } : {}),
  };
}

/** The channel list's location filter, which the guide pages narrow their channels by; none before the list started. */
export const guideGeography = (): LiveBrowseScope['geography'] => liveBrowseScope()?.geography ?? {};

/** Why the build could not step aside for playback, as the diagnostics record it. */
export function builderReason(error: unknown): string {
  if (coreCode(error) === 'sqlite-busy') return 'builder-storage-busy';
  if (error instanceof Error && error.message === 'Program guide cancellation could not be confirmed.') return 'builder-cancel-unconfirmed';
  return 'builder-cleanup';
}

export interface GuideArea {
  guideHost: GuideHost;
  guideLines: GuideLines;
  automaticGuides: AutomaticGuidesControl & { run(signal?: AbortSignal): ReturnType<GuideBuildEngine['run']>; requestCached(): void };
  withPausedGuideUpdates<T>(work: () => Promise<T>): Promise<T>;
  wakeDailyRefresh(): Promise<void>;
}

export interface GuideAreaHooks {
  /** The renderer-recovery policy allows automatic work. */
  automaticWorkAllowed(): boolean;
  /** Whether something plays now (the build waits for it). */
  playing(): boolean;
  /** The capture of the saved channels and the discovery of their playlists' guide links. */
  inputs: BuildInputHooks;
}

/**
 * A connection may only follow the capture its build started from; a cache-only one, which has
 * no build behind it, only while guides still update automatically.
 */
export function sameGuideScope(before: BuildCapture | undefined, now: BuildCapture, cacheOnly: boolean): boolean {
  if (cacheOnly) return now.automaticGuideUpdates;
  return before !== undefined && before.preferenceKey === now.preferenceKey && before.catalogRevision === now.catalogRevision &&
    JSON.stringify(before.sources) === JSON.stringify(now.sources);
}

export function startGuideArea(context: AreaContext, hooks: GuideAreaHooks, transport: GuideTransport = shellGuideTransport): GuideArea {
  const closing = () => context.activity.get().closing;
  // The guide page is a dialog element shown as a page of the primary view, not a dialog over it.
  const dialogOpen = () => document.querySelector('dialog[open]:not([data-primary-page])') !== null;
  // Opened from Settings the guide page is a modal dialog; its own Find still runs the build.
  const otherDialogOpen = () => document.querySelector('dialog[open]:not([data-primary-page]):not(.guide-dialog)') !== null;
  const status = (text: string) => {
    const element = document.getElementById('source-refresh-status');
    if (element) element.textContent = text;
  };
  // The removed list as the preferences last adopted it: read on every report of the visible rows,
  // where a fresh copy of the whole preferences each time would be wasted.
  let removedChannels = context.preferences.snapshot().removedChannels;
  const unsubscribePreferences = context.preferences.subscribe((preferences) => {
    removedChannels = preferences.removedChannels;
  });
  const removed = () => removedChannels;
  let pause: ReturnType<typeof guideUpdatePause> | undefined;
  const refreshLines = () => {
    try {
      visible.visibleGuide.refresh().catch(() => undefined);
    } catch {
      // A closed owner draws nothing more.
    }
  };
  const changed = () => {
    refreshLines();
    // The channel list's programme matches follow the saved guides.
    lines.scheduleChanged();
    automatic.requestCached();
    void daily.wake().catch(() => undefined);
  };
  const hostOptions: GuideHostOptions = {
    transport,
    browseScope: () => guideBrowseScope(liveBrowseScope(), Date.now()),
    geography: guideGeography,
    enableTimeline: installed,
    discover: async (signal) => {
      const own = signal ?? new AbortController().signal;
      return inputs.links(await inputs.capture(own), own);
    },
    catalogRevision: () => (context.ready && !closing() ? context.catalog.persistedRevision : null),
    onChanged: changed,
    channels: () => {
      const gone = new Set(removed());
      const favorites = new Set(context.preferences.snapshot().favorites);
      return context.catalog.document.channels.filter((c) => !gone.has(c.id)).map((c) => ({
        id: c.id, sourceId: c.sourceId, name: c.name, urls: c.urls, originalCategory: c.category, category: c.category,
        favorite: favorites.has(c.id),
      }));
    },
    selectedChannel: () => selectedHostChannel(hostOptions.channels(), guideHost.viewing?.selected() ?? null),
    watch: (channel, signal) => watchHostChannel(hostOptions.channels(), guideHost.viewing, channel, signal),
  };
  const guideHost = new GuideHost(hostOptions);

  // The channel list's programme lines; the owner draws into them from its first snapshot on.
  const lines = guideLinesOf((rows) => visible.update(rows));
  const visible: VisibleGuide = new VisibleGuide({
    transport,
    catalogRevision: () => context.catalog.persistedRevision,
    ready: () => context.ready,
    closing,
    listShown: () => (document.getElementById('channel-list')?.getClientRects().length ?? 0) > 0,
    catalog: () => ({ channels: context.catalog.document.channels, removed: removed() }),
    removedId: (entry) => (typeof entry === 'string' ? entry : undefined),
    // Without the core (the browser preview) the rows carry no guide lines at all.
    draw: (rows) => lines.draw(installed() ? rows : null),
  });
  const unsubscribeCatalog = context.catalog.subscribe(() => visible.update());
  const foreground = () => context.viewing.get().nativeForeground && !document.hidden && !closing();
  const onVisibility = () => visible.setForeground(foreground());
  document.addEventListener('visibilitychange', onVisibility);
  const unsubscribeViewing = context.viewing.subscribe(onVisibility);
  context.closeOwners.register('visible-guide', async () => {
    unsubscribeCatalog();
    unsubscribePreferences();
    unsubscribeViewing();
    document.removeEventListener('visibilitychange', onVisibility);
    await visible.dispose();
  });

  // The automatic build and the maintenance it ends with.
  const canRun = () => installed() && !closing() && !document.hidden && context.viewing.get().nativeForeground && context.ready;
  const scanning = () => context.activity.get().addingChannels;
  const canRunFull = () => !scanning() && !context.activity.get().importRunning && !otherDialogOpen() && !hooks.playing();
  const canRequest = () => hooks.automaticWorkAllowed() && !(pause?.pending() ?? false);
  let scopeKey = '';
  const currentScope = () => JSON.stringify([context.catalog.document.sources.map((s) => s.id), removed()]);
  const maintenance = new GuideMaintenance({
    transport, scanning, playbackBusy: () => scanning() || otherDialogOpen() || hooks.playing(), canRun: () => canRun() && canRequest(),
    scopeCurrent: () => currentScope() === scopeKey || scopeKey === '', changed, failed: status,
  });
  const coverageOf = async (provider: Provider) => {
    const entry = sourceIndex(await guideHost.client.sources()).lookup(provider.location);
    if (entry.source === null) return { entry, coverage: null };
    return { entry, coverage: await guideHost.client.coverage(entry.source.id) };
  };
  // The last receipt of a connection, under the key of what it connected: a cache-only request
  // for the same scope answers it again instead of asking the core.
  let lastConnection: { key: string; receipt: ConnectionReceipt } | undefined;
  const inputs = new BuildInputs(hooks.inputs);
  const followers = new Set<(progress: Readonly<BuildProgress> | null) => void>();
  const tell = (progress: Readonly<BuildProgress> | null) => {
    for (const follower of [...followers]) follower(progress);
  };
  const connect = async (catalogRevision: string, cacheOnly: boolean, signal: AbortSignal) => {
    await context.catalog.writes;
    await context.preferences.settledSnapshot();
    const removedBefore = JSON.stringify(removed());
    const capture = await inputs.capture(signal);
    if (!sameGuideScope(inputs.lastCapture, capture, cacheOnly) || removedBefore !== JSON.stringify(removed()) ||
      (!cacheOnly && capture.catalogRevision !== catalogRevision)) {
      throw configurationChange('configuration');
    }
    catalogRevision = capture.catalogRevision;
    const sources = (await guideHost.client.sources()).filter((s) => s.kind === 'url');
    const kept: Array<{ id: string; location: string; expectedSourceRevision: number; expectedPublishedRevision: number }> = [];
    for (const source of sources) {
      const coverage = await guideHost.client.coverage(source.id);
      if (coverage['publishedRevision'] === source.revision && coverage['sourceRevision'] === source.revision &&
        typeof coverage['channelCount'] === 'number' && coverage['channelCount'] > 0) {
        kept.push({ id: source.id, location: source.location, expectedSourceRevision: source.revision, expectedPublishedRevision: source.revision });
      }
    }
    const key = JSON.stringify([catalogRevision, removed(), kept.map((k) => [k.id, k.expectedSourceRevision])]);
    const usableKey = key.length * 2 <= 2_097_152;
    if (cacheOnly && usableKey && lastConnection?.key === key) return lastConnection.receipt;
    const locations = new Set(kept.map((k) => k.location));
    const aliases = capture.aliases.filter((doc) => locations.has(doc.guideLocation));
    const receipt = await guideHost.client.connectCached(catalogRevision, kept, aliases, freshId(transport), cacheOnly, signal);
    if (receipt.catalogRevision !== catalogRevision) throw new Error('The guide connection receipt is invalid.');
    if (receipt.reviewedCrosswalk?.status === 'unavailable') {
      void diagnosticsStore().emit({ operation: 'guide', level: 'warning', code: 'guide-identity-unavailable' });
    }
    if (!signal.aborted && usableKey && currentScope() === scopeKey) lastConnection = { key, receipt };
    refreshLines();
    return receipt;
  };
  const build = new GuideBuildEngine({
    canRequest, canRun, canRunFull,
    onDeferred: () => {
      status(BUILD_QUEUED);
      tell(deferredProgress());
    },
    onDeferredError: () => {
      status(BUILD_FAILED);
      tell(null);
    },
    isCurrent: (revision) => revision === context.catalog.persistedRevision,
    isScopeCurrent: () => scopeKey === '' || currentScope() === scopeKey,
    capture: async (signal, reading) => {
      await context.catalog.writes;
      await context.preferences.settledSnapshot();
      scopeKey = currentScope();
      return inputs.snapshot(signal, reading, async () => {
        const sources = await guideHost.client.sources();
        return { packs: await guideHost.client.packSuggestions(), sources: sources.filter((s) => s.kind === 'url'), index: sourceIndex(sources) };
      });
    },
    cacheReady: async (provider) => {
      const { entry, coverage } = await coverageOf(provider);
      if (entry.status !== 'configured' || entry.source === null) return false;
      return cachedScheduleVerdict(entry.source, coverage, entry.source.revision, Date.now(), DAY_MS).usable;
    },
    acquisitionAllowed: async (provider, snapshot) => {
      const { entry, coverage } = await coverageOf(provider);
      return acquisitionAllowed({
        location: provider.location, source: entry.source, coverage, catalogCountries: snapshot.catalogCountries, nowMs: Date.now(),
      });
    },
    preview: async (provider, signal, onTicket) => {
      const entry = sourceIndex(await guideHost.client.sources()).lookup(provider.location);
      const receipt = await guideHost.previewLocation({ ...entry, allowHttp: provider.allowHttp }, provider.name, signal);
      onTicket(receipt.ticket);
      return receipt;
    },
    publishCache: (receipt, signal) => guideHost.publishCachedPreview(receipt.ticket, receipt.sourceRevision, signal),
    connectScopeLatest: (snapshot, signal) => connect(snapshot.catalogRevision, false, signal),
    connectCacheOnly: (signal) => connect(context.catalog.persistedRevision, true, signal),
    maintain: (signal) => maintenance.run(signal),
    settlePreviews: () => guideHost.settleProposedPreviews(),
    discard: (ticket) => guideHost.discardPreview(ticket),
    onProgress: (progress) => {
      if (progress.phase === 'completed' || progress.attempted > 0) status(buildProgressText(progress));
      tell(progress);
    },
  });
  const automaticGuides = {
    run: (signal?: AbortSignal) => build.run(signal),
    request: () => build.request(),
    requestCached: () => build.requestCached(),
    async preparePlayback() {
      const [built, maintained] = await Promise.allSettled([build.preparePlayback(), maintenance.preparePlayback()]);
      const warn = (reason: string) => void diagnosticsStore().emit({ operation: 'guide', level: 'warning', code: 'guide-failed', reason });
      if (built.status === 'rejected') warn(builderReason(built.reason));
      if (maintained.status === 'rejected') warn('maintenance-cleanup');
      if (built.status === 'rejected' || maintained.status === 'rejected') throw new Error(GUIDE_CLEANUP_UNCONFIRMED);
    },
    async wake() {
      build.wake();
      await maintenance.wake().catch((error: unknown) => {
        if (!isAbortError(error)) status(MAINTENANCE_FAILED);
      });
    },
    async suspend() {
      const results = await Promise.allSettled([build.suspend(), maintenance.suspend()]);
      if (results.some((r) => r.status === 'rejected')) throw new Error(GUIDE_CLEANUP_UNCONFIRMED);
    },
  };
  const automatic = automaticGuides;
  guideHost.attachBuild({
    run: (signal) => build.run(signal),
    follow(listener) {
      followers.add(listener);
      return () => followers.delete(listener);
    },
  });
  context.closeOwners.register('automatic-guides', async () => {
    await Promise.all([build.dispose(), maintenance.dispose()]);
    await guideHost.settleProposedPreviews();
    await guideHost.settleMappingHydration();
  });

  // The daily refresh, while the user lets saved guides update by themselves.
  const guidesUpdate = () => context.preferences.snapshot().automaticGuideUpdates !== false;
  const turn = new GuideTurn();
  const free = freeGuideRefresh({
    transport, turn, canRun: () => canRun() && canRequest() && guidesUpdate() && !context.activity.get().importRunning && !dialogOpen(),
    canTake: () => !hooks.playing() && context.pageState.get().primaryPage !== 'guide', changed, status,
  });
  // The Paid TV guide of the presented account, due three hours after its download.
  const paid = paidGuideRefresh({
    scope: () => {
      const account = paidPresentation.current();
      const identity = paidPresentation.identity();
      return account === null || identity === null ? null : { identity, account };
    },
    guide: new AccountGuideClient(transport.installed() ? { invoke: transport.invoke } : undefined),
    subscribe: (changed) => paidPresentation.subscribe(changed),
    turn,
    canRun: () => canRun() && canRequest() && guidesUpdate() && !context.activity.get().importRunning && !dialogOpen(),
    canTake: () => !hooks.playing() && context.pageState.get().primaryPage !== 'guide',
    status,
  });
  const daily = dailyGuideRefresh({
    free, paid,
    warn: (reason) => void diagnosticsStore().emit({ operation: 'guide', level: 'warning', code: 'guide-failed', reason }),
  });
  // Turned on again, the refresh looks at once; turned off, its next wake suspends it.
  let updatesWanted = guidesUpdate();
  const unsubscribeUpdates = context.preferences.subscribe(() => {
    if (guidesUpdate() === updatesWanted) return;
    updatesWanted = guidesUpdate();
    void daily.wake().catch(() => undefined);
  });
  context.closeOwners.register('daily-guide-refresh', () => {
    unsubscribeUpdates();
    return daily.dispose();
  });
  pause = guideUpdatePause({ automaticGuides, dailyRefresh: daily, closing, wake: () => daily.wake() });

  // Playback comes first: a stream that starts stops the build and maintenance, which resume once
  // the player is idle again; either move wakes the daily refresh.
  let wasPlaying = hooks.playing();
  const followPlayer = new MutationObserver(() => {
    const playing = hooks.playing();
    if (playing === wasPlaying || closing()) return;
    wasPlaying = playing;
    const step = playing ? automaticGuides.preparePlayback() : automaticGuides.wake();
    void step.catch(() => status(BUILD_FAILED));
    void daily.wake().catch(() => status('Automatic guide cleanup could not finish. Retry from Guide.'));
  });
  followPlayer.observe(document.documentElement, { attributes: true, subtree: true, attributeFilter: ['data-player-idle'] });
  context.closeOwners.register('automatic-guide-updates', () => followPlayer.disconnect());
  return { guideHost, guideLines: lines, automaticGuides, withPausedGuideUpdates: pause.withPausedGuideUpdates, wakeDailyRefresh: pause.wakeDailyRefresh };
}
