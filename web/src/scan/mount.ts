// Mounts the scan on the shell: the controller over the core, the engine with its review
// dialog (opened from "Add channels"), its inline panel (automatic scans continued with "Finish
// scan"), the installed application's Refresh (sources staged as snapshots, then only the
// checks the core activated), the refresh of saved playlists through the refresh queue (one
// source from its row, or all of them in the browser preview), the automatic scheduler of
// either refresh, the online source discovery that runs before Rescan or an online search, and
// the playlist export and backup transfers. Each owner registers with the close protocol, which
// disposes them on close and on page hide.
import type { AreaContext } from '../records/area_context';
import { assign } from '../records/shared_state';
import type { MountedPlayer } from '../player';
import { exposeDebugGetter } from '../native/page';
import { showDialog } from '../native/page';
import { callNative, installed, invoke, shellBridge } from '../native/bridge';
import { diagnosticsStore, type DiagnosticEvent } from '../native/events';
import type { GuideSuggestionClient } from './guide_suggestions';
import { createBoundedResumeApp } from './bounded_resume_app';
import { mountChannelTransfer } from '../sources/channel_transfer';
import { createInlinePanel, firstScanHint, type SavedPresentation, type ScanKind } from './inline_panel';
import { createScanPacing } from './pacing';
import { createInstalledRefresh } from './installed_refresh';
import { createPageInput } from '../sources/page_input';
import { createInlineDiscoveryHost } from './inline_discovery';
import { discoverBeforeScan, discoveryQuery } from './discovery_entry';
import { chooseInlineEntry, ordinaryInlineEntry, type InlineEntryHost, type InlineEntryStep } from './inline_entry';
import { createRefreshScheduler } from '../sources/refresh_scheduler';
import { createScanController } from './scan_controller';
import { createScanDialog } from './scan_dialog';
import { SourceScan } from './scan_engine';
import { mountSourceRefresh } from '../sources/source_refresh';
import type { CheckMarks } from './channel_checks';
import { mountSavedChannelChecks, type MountedSavedChecks } from './saved_check_mount';
import { DECODER_OBSERVER_PROFILE, readSavedCheckPage } from './saved_checks';
import { mountPlayedHere } from './played_here_mount';
import { streamObserverProfile } from '../records/health_record';
import { createWebsiteDiscovery } from '../sources/website_discovery';
import { cleanupAfterPublication } from '../sources/playback_cleanup';

const PLAYING = new Set(['connecting', 'playing', 'buffering', 'reconnecting']);

export const GUIDES_NOT_CONNECTED = 'Channels saved. Some program guides could not connect; open Guide to retry.';

/** Saved channels ask for the automatic guide build; a refused request is said and recorded. */
export function requestGuides(context: Pick<AreaContext, 'automaticGuides'>, emit = (event: DiagnosticEvent) => void diagnosticsStore().emit(event)): void {
  try {
    context.automaticGuides?.request();
  } catch (error) {
    emit({ operation: 'guide', level: 'warning', code: 'guide-failed', reason: error instanceof Error ? error.message : 'request' });
    const status = document.getElementById('source-refresh-status');
    if (status) status.textContent = GUIDES_NOT_CONNECTED;
  }
}

/** The review's guide suggestions over the guide commands of the installed application. */
const nativeGuideSuggestions: GuideSuggestionClient = {
  async configured() {
    const sources = await callNative(shellBridge, 'guide_sources');
    return Promise.all(sources.map(async (source) => {
      const coverage = await callNative(shellBridge, 'guide_coverage', { sourceId: source.id });
      const published = coverage['publishedRevision'];
      return { id: source.id, revision: source.revision, publishedRevision: typeof published === 'number' ? published : null };
    }));
  },
  suggestions: (query) => callNative(shellBridge, 'guide_suggest_mapping', { query }),
};

/** The start-up summary of a saved scan as the inline panel tells it, or nothing to tell. */
export function savedSummaryText(summary: unknown): SavedPresentation | undefined {
  if (typeof summary !== 'object' || summary === null) return undefined;
  const { checkpointStatus: status, total, checked, published, unfinished } = summary as Record<string, unknown>;
  if (status === 'invalid') {
    return {
      status: 'Saved scan progress is unavailable. Existing channels are retained. Select Rescan to check sources again.', canContinue: false, invalid: true,
    };
  }
  if (status !== 'valid' || ![total, checked, published].every(Number.isSafeInteger)) return undefined;
  return unfinished === true
    ? { status: `Saved scan | ${checked} of ${total} checked | ${published} saved. Finish scan checks whether this progress can safely resume.`, canContinue: true }
    : { status: `Saved scan finished | ${checked} of ${total} checked | ${published} saved. Select Refresh to look for new channels, or Rescan to check everything again.`, canContinue: false };
}

export function mountScan(
  context: AreaContext,
  player: MountedPlayer | undefined,
  onCheckMarks: (marks: CheckMarks) => void = () => undefined,
): void {
  let savedChecks: MountedSavedChecks | undefined;
  // Known once the core named it; the background checker waits for it.
  let platform: string | undefined;
  let dialog: ReturnType<typeof createScanDialog> | undefined;
  let panel: ReturnType<typeof createInlinePanel> | undefined;
  let scheduler: ReturnType<typeof createRefreshScheduler> | undefined;
  const playing = () => !!player && PLAYING.has(player.snapshot().state);
  // "Finish scan" of a saved packed scan leaves its candidates in the core where it can; a slow
  // pass checks one channel at a time with rests, and waits while the page is hidden.
  const pace = createScanPacing(playing, () => document.visibilityState === 'hidden');
  const bounded = createBoundedResumeApp({
    bridge: shellBridge,
    available: installed,
    context,
    pace,
    playbackBusy: playing,
    notice: context.notice,
    adopted: (change) => controller.publicationSettled(change),
  });
  // An automatic scan's publications reach the list in steps (see scan_views.ts).
  const controller = createScanController(context, {
    boundedResume: (signal, progress, request) => bounded.runBoundedResume({ ...request, signal, onProgress: progress }),
    bridge: shellBridge,
    available: installed,
    onChange: () => {
      assign(context.activity, { addingChannels: engine.snapshot().busy });
      presentAutomaticDialog();
      // A closed dialog is drawn when it opens again.
      if ((context.element('scan-dialog') as HTMLDialogElement).open) dialog?.render();
      panel?.render();
      renderHint();
      scheduler?.wake();
    },
    playing,
    afterScanChecks: () => savedChecks?.poke(),
    views: {
      channels: () => context.catalog.document.channels.length,
      settings: () => context.renderCatalog({ list: false }),
      list: () => context.catalog.relist(),
      published: () => void cleanupAfterPublication(context.catalog.document, player?.snapshot().selection, context.privatePlayback, context.sharingBridge)
        .then((text) => text !== undefined && context.notice(text)),
      guides: () => requestGuides(context),
    },
    ...(installed() ? { guideSuggestions: nativeGuideSuggestions } : {}),
    // A little after a completed scan, a quiet refresh finds what appeared meanwhile.
    slowPass: {
      closing: () => context.activity.get().closing,
      scanActive: () => engine.snapshot().busy || installedRefresh.running || discovering !== undefined,
      refreshAvailable: installed,
      conditions: () => ({
        liveLibraryShown: context.library.get().contentLibrary === 'live',
        pageVisible: document.visibilityState === 'visible',
        viewingForeground: context.viewing.get().nativeForeground,
        addChannelsBusy: context.activity.get().addingChannels || addChannelsOpen(),
        importRunning: context.activity.get().importRunning,
        transferBusy: context.activity.get().transferBusy,
      }),
      start: () => refreshInstalled(true, undefined, 'slow'),
    },
    scanning: (running) => player?.scanning(running),
  });
  // An automatic scan asked to be shown as a dialog opens it once per piece of work.
  let presentedGeneration = -1;
  const presentAutomaticDialog = () => {
    const snapshot = engine.snapshot();
    if (!snapshot.automatic || !snapshot.busy || snapshot.presentation !== 'dialog' || snapshot.generation === presentedGeneration) return;
    presentedGeneration = snapshot.generation;
    dialog?.presentAutomatic();
  };
  const addChannelsOpen = () => ['scan-dialog', 'website-discovery-dialog']
    .some((id) => (context.element(id) as HTMLDialogElement).open);
  const engine = new SourceScan(controller.host);
  // The hint of an empty library; once the catalog had channels it never returns.
  let hadChannels = false;
  const renderHint = () => {
    hadChannels ||= context.catalog.document.channels.length > 0;
    const snapshot = engine.snapshot();
    const hint = context.ready && context.library.get().contentLibrary === 'live' ? firstScanHint({
      hadChannels,
      firstScanRunning: snapshot.automatic && snapshot.busy,
      onlineSearchShown: !context.element('search-programs').hidden,
      phone: document.getElementById('app')?.dataset['phonePortrait'] === 'true',
    }) : undefined;
    const element = context.element('first-scan-hint');
    element.hidden = hint === undefined;
    context.element('first-scan-hint-title').textContent = hint?.title ?? '';
    context.element('first-scan-hint-text').textContent = hint?.text ?? '';
  };
  dialog = createScanDialog({
    engine,
    element: context.element,
    savedSources: () => context.catalog.document.sources,
    channelCounts: () => {
      const counts = new Map<string, number>();
      for (const channel of context.catalog.document.channels) counts.set(channel.sourceId, (counts.get(channel.sourceId) ?? 0) + 1);
      return counts;
    },
    open: showDialog,
    // Saved checks are judged against this device and the check time chosen in the dialog.
    savedChecks: async (query, signal) => {
      const { catalog, health, catalogRevision, healthRevision } = await context.records.readRecordPair(signal);
      const budget = Number((context.element('scan-check-time') as HTMLSelectElement).value);
      return readSavedCheckPage({ catalog, health, catalogRevision, healthRevision }, query, {
        now: Date.now(),
        platform: installed() ? platform ?? 'native-unavailable' : 'browser-local',
        observerProfile: streamObserverProfile(installed(), budget),
        decoderObserverProfile: DECODER_OBSERVER_PROFILE,
      }, signal);
    },
    findSources: (address) => website.open(address),
    checksAvailable: () => controller.host.checksAvailable(),
    notice: (text) => context.notice(text),
  });
  // "Find sources" reviews the reference the user picks as a draft source of the scan dialog.
  const website = createWebsiteDiscovery({
    element: context.element,
    pageInput: createPageInput({ native: installed() ? shellBridge : undefined }),
    savedSources: () => context.catalog.document.sources,
    importRunning: () => context.activity.get().importRunning || context.activity.get().transferBusy || engine.snapshot().busy,
    review: (source) => dialog?.review(source),
    open: showDialog,
  });
  const blocked = () => context.activity.get().closing || context.activity.get().importRunning || context.activity.get().transferBusy || engine.snapshot().busy ||
    installedRefresh.running || discovering !== undefined;
  const run = (kind: ScanKind) => {
    if (blocked()) return;
    if (kind === 'rescan') {
      void enterInline('', true);
      return;
    }
    panel?.start(kind);
    const work = kind === 'continue' ? engine.continueAutomatic() : engine.startAutomatic();
    void work.catch(() => undefined);
  };
  panel = createInlinePanel({
    element: context.element,
    snapshot: () => engine.snapshot(),
    storage: context.settingsStore,
    onStop: () => {
      discovering?.abort();
      installedRefresh.stop();
      if (engine.snapshot().automatic) void engine.stopAutomatic();
      else engine.cancel();
    },
    onContinue: () => run('continue'),
    onRescan: () => run('rescan'),
    onRefresh: () => onRefresh(),
  });
  // Rescan and the online search first look for public sources online (when source directories are
  // configured), then scan; the discovery's sentences hold the panel's line until the scan starts.
  let discovering: AbortController | undefined;
  let discoveryShown = false;
  const discoveryHost = createInlineDiscoveryHost(context, {
    bridge: shellBridge,
    installed,
    status: (text, running) => {
      discoveryShown = running;
      panel?.showNote(text, running);
    },
  });
  // A rescan clears the saved scan before it starts; the online search starts a scan as asked.
  const entryHost: InlineEntryHost = {
    prepare: (signal) => bounded.prepareInlineScanEntry(signal, {
      busy: () => engine.snapshot().busy,
      ordinary: async () => ordinaryInlineEntry(engine.snapshot()),
      show: present,
    }),
    indexedRefresh: () => bounded.indexedFreshAvailable(),
    savedChannels: () => context.catalog.document.channels.length > 0,
  };
  // The online search field's query narrows the scan; a rescan from the panel keeps none.
  const startInline = (kind: 'rescan' | 'continue', rescan: boolean, query: string) => {
    if (engine.snapshot().busy) return;
    panel?.start(kind);
    const request = { query, presentation: 'inline' as const };
    const work = kind === 'continue' ? engine.continueAutomatic()
      : rescan ? engine.rescanAutomatic(undefined, request) : engine.startAutomatic(undefined, request);
    void work.catch(() => undefined);
  };
  const enterInline = async (query: string, rescan: boolean) => {
    const controller = new AbortController();
    discovering = controller;
    const current = () => discovering === controller && !controller.signal.aborted && !context.activity.get().closing &&
      context.library.get().contentLibrary === 'live' && document.visibilityState === 'visible';
    let entry: InlineEntryStep | undefined;
    let step: Awaited<ReturnType<typeof discoverBeforeScan>> = 'ended';
    try {
      entry = await chooseInlineEntry(entryHost, { query, rescan }, controller.signal).catch(() => undefined);
      if (!current()) entry = undefined;
      if (entry?.kind === 'discover') step = await discoverBeforeScan(discoveryHost, query, controller.signal, current);
    } finally {
      if (discovering === controller) discovering = undefined;
      if (discoveryShown) panel?.showNote(undefined);
      discoveryShown = false;
    }
    if (entry === undefined || blocked()) return;
    switch (entry.kind) {
      case 'discover':
        if (step === 'scan') startInline('rescan', rescan, query);
        return;
      case 'start':
      case 'continue':
        startInline(entry.kind === 'start' ? 'rescan' : 'continue', rescan, query);
        return;
      case 'reopen':
        panel?.presentSaved({ status: engine.snapshot().status, canContinue: true });
        return;
      case 'explain':
        panel?.presentSaved({ status: entry.status, canContinue: false, ...(entry.error === undefined ? {} : { error: entry.error }) });
    }
  };
  const onlineSearch = () => {
    if (!blocked()) void enterInline(discoveryQuery((context.element('search') as HTMLInputElement).value), false);
  };
  context.element('search-programs').addEventListener('click', onlineSearch);
  // The checks that the refresh activated continue as the saved scan.
  const installedRefresh = createInstalledRefresh(context, {
    platform: () => controller.platform(),
    continueScan: async (request, signal) => {
      const stop = () => engine.cancel();
      signal.addEventListener('abort', stop, { once: true });
      try {
        panel?.start(request?.slow === true ? 'slow' : 'refresh');
        await engine.continueAutomatic(request);
      } finally {
        signal.removeEventListener('abort', stop);
      }
    },
    status: (text, running) => panel?.showNote(text, running),
    ...(player ? {
      playback: {
        // A live channel kept playing in the background counts as playing.
        idle: () => !playing() && player.snapshot().pauseReason !== 'background',
        observe: (onChange: () => void) => player.subscribe(onChange),
      },
    } : {}),
  });
  const refreshInstalled = (automatic: boolean, signal?: AbortSignal, intent?: 'slow') => {
    if (blocked()) return Promise.resolve();
    panel?.start(intent ?? 'refresh');
    const work = installedRefresh.run(automatic, signal, intent);
    // A refresh is an owner of its own while it runs; stopped, it ends as an aborted refresh.
    const unregister = context.closeOwners.register('source-activity', () => {
      installedRefresh.stop();
      return work.then(() => undefined, () => undefined);
    });
    void work.finally(unregister).catch(() => undefined);
    return work.then(() => scheduler?.wake());
  };
  const transfer = mountChannelTransfer(context, () => engine.snapshot().busy);
  exposeDebugGetter('__ZORV_SCAN__', () => engine.snapshot());
  exposeDebugGetter('__ZORV_SCAN_RECOVERY__', () => controller.recovery());
  exposeDebugGetter('__ZORV_SCAN_PUBLICATION__', () => controller.publication());
  exposeDebugGetter('__ZORV_SCAN_EPISODES__', () => controller.episodes());
  exposeDebugGetter('__ZORV_MEDIA_PREFLIGHT_DIAGNOSTICS__', () => controller.mediaDiagnostics());
  const importButton = context.element('import-button');
  const refreshButton = context.element('refresh-button');
  const onImport = () => {
    if (context.activity.get().closing || context.activity.get().importRunning || context.activity.get().transferBusy) return;
    dialog?.open();
  };
  // The browser preview has no checks and refreshes each playlist through the queue.
  const sourceRefresh = mountSourceRefresh(context, () => engine.snapshot().busy || installedRefresh.running, () => scheduler?.wake());
  const onRefresh = () => void (installed() ? refreshInstalled(false) : sourceRefresh.refreshAll(false));
  importButton.addEventListener('click', onImport);
  refreshButton.addEventListener('click', onRefresh);
  const sourceList = context.element('source-list');
  const onSourceRow = (event: Event) => {
    const button = (event.target as Element | null)?.closest<HTMLElement>('[data-refresh-source]');
    const id = button?.dataset['refreshSource'];
    if (id !== undefined) void sourceRefresh.refreshOne(id);
  };
  sourceList.addEventListener('click', onSourceRow);

  scheduler = createRefreshScheduler({
    now: Date.now,
    settings: () => {
      const { sourceRefreshCadence: cadence, sourceRefreshAttemptAt: attemptAt } = context.preferences.snapshot();
      return { cadence, attemptAt };
    },
    mayRun: () => {
      const snapshot = engine.snapshot();
      return context.preferences.snapshot().automaticSourceRefresh && context.ready && !context.activity.get().closing &&
        document.visibilityState === 'visible' && context.viewing.get().nativeForeground && context.viewing.get().suspension === undefined &&
        !context.activity.get().importRunning && !context.activity.get().transferBusy && !snapshot.busy && !installedRefresh.running && snapshot.phase !== 'paused' &&
        document.querySelector('dialog[open]') === null && context.catalog.document.sources.some((source) => source.kind === 'url');
    },
    closing: () => context.activity.get().closing,
    recordAttempt: async (at, signal) => {
      await context.preferences.update((draft) => void (draft.sourceRefreshAttemptAt = at),
        () => !signal.aborted && !context.activity.get().closing);
    },
    run: (signal) => (installed() ? refreshInstalled(true, signal) : sourceRefresh.refreshAll(true, signal)),
    notice: context.notice,
  });
  const learnPlatform = () => void controller.platform().then((name) => (platform = name), () => undefined);
  savedChecks = mountSavedChannelChecks({
    context, player, bridge: shellBridge,
    probe: controller.streamEvidence,
    platform: () => platform,
    scanBusy: () => engine.snapshot().busy || installedRefresh.running,
    onMarks: onCheckMarks,
  });
  // A channel that plays here leaves a played-here check of the address that played.
  const playedHere = player ? mountPlayedHere(context, player, () => platform) : undefined;
  const wake = () => scheduler?.wake();
  // A new cadence holds the scheduler until the setting is saved, then plans from it.
  const cadence = context.element('refresh-cadence');
  const onCadence = () => {
    scheduler?.suspend();
    void context.preferences.settledSnapshot().then(wake, wake);
  };
  cadence.addEventListener('change', onCadence);
  document.addEventListener('close', wake, true);
  document.addEventListener('visibilitychange', wake);
  // The application's background stops a scan, and its return to the foreground takes it up again.
  const lifecycle = { suspend: () => engine.suspend(), resume: () => engine.resume() };
  context.sourceScan = lifecycle;

  // Once start-up is ready, a saved scan is offered in the panel: the summary as bounded resume
  // reads it where that applies, otherwise as the core stored it.
  let summaryRead = false;
  const entry = new AbortController();
  const present = (summary: unknown) => {
    const shown = savedSummaryText(summary);
    if (shown && !engine.snapshot().busy) panel?.presentSaved(shown);
  };
  const readSummary = async () => {
    if (summaryRead || document.documentElement.dataset['ready'] !== 'true' || !installed()) return;
    summaryRead = true;
    try {
      await bounded.prepareInlineScanEntry(entry.signal, {
        busy: () => engine.snapshot().busy,
        ordinary: async () => present(await invoke('read_scan_checkpoint_summary', { requestId: crypto.randomUUID() })),
        show: present,
      });
    } catch {
      // Without a summary the panel simply waits for the next scan.
    }
  };
  const stopListing = context.catalog.listing.subscribe(() => renderHint());
  const startChecks = () => {
    if (!context.ready) return;
    if (platform === undefined) learnPlatform();
    savedChecks?.start();
  };
  const readiness = new MutationObserver(() => {
    renderHint();
    void readSummary();
    startChecks();
    wake();
  });
  readiness.observe(document.documentElement, { attributes: true, attributeFilter: ['data-ready'] });
  void readSummary();
  startChecks();

  const owners = context.closeOwners;
  owners.register('daily-source-refresh', () => {
    scheduler?.dispose();
    cadence.removeEventListener('change', onCadence);
    document.removeEventListener('close', wake, true);
    document.removeEventListener('visibilitychange', wake);
  });
  if (playedHere) owners.register('playback-health', () => playedHere.dispose());
  owners.register('source-scan', async () => {
    readiness.disconnect();
    discovering?.abort();
    context.element('search-programs').removeEventListener('click', onlineSearch);
    entry.abort();
    bounded.closePublications();
    if (context.sourceScan === lifecycle) context.sourceScan = undefined;
    stopListing();
    importButton.removeEventListener('click', onImport);
    refreshButton.removeEventListener('click', onRefresh);
    dialog?.dispose();
    panel?.dispose();
    await engine.dispose();
    await controller.dispose();
  });
  owners.register('checkpoint-capture', () => controller.closeCapture());
  owners.register('saved-channel-check', () => savedChecks?.dispose());
  owners.register('website-discovery', () => website.dispose());
  owners.register('data-transfer', () => transfer.dispose());
  owners.register('source-activity', () => {
    sourceList.removeEventListener('click', onSourceRow);
    installedRefresh.stop();
    return sourceRefresh.dispose();
  });
}
