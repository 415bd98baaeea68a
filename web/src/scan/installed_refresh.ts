// The installed application's Refresh (from the button and from the refresh schedule): the
// refresh entry over the core's snapshot commands, with its status on the inline scan panel.
// The activated checks run as a continue of the packed checkpoint and candidate list that the
// activation stored, fenced by its job and checkpoint revision, so the core leaves the candidates
// in place and records each check; the continue falls back to the full recovery only where
// that continue does not apply.
import type { AreaContext } from '../records/area_context';
import { installed, invoke, listen, shellBridge } from '../native/bridge';
import { channelDatabaseOrigin, nativeFetchText } from '../sources/discovery_documents';
import { recordDiscoveryUnavailable } from '../sources/discovery_unavailable';
import { createInstalledCleanup, type PlaybackWatch } from './installed_cleanup';
import { createRefreshEntry, type RefreshEntryDeps, type RefreshOutcome } from './refresh_entry';
import type { ResumeRequest } from './scan_host';
import { databaseScanDiscovery } from '../sources/scan_discovery';
import { createSearchIndexFreshness } from '../sources/search_index_freshness';
import { createSourceActivation } from '../sources/source_activation';
import { createCleanupTransport } from './source_cleanup';
import { createGeographyReader } from '../sources/geography_documents';
import { createSourceCollector } from '../sources/source_collector';
import { createSnapshotClient } from '../sources/source_snapshots';
import { nativeSourceInspector } from '../sources/stream_check';

const BUDGET_MS = 20_000;

export interface InstalledRefreshOptions {
  /** The checking platform, once the core named it. */
  platform(): Promise<string | undefined>;
  /** Continues the stored scan named by `request` to its end; resolves when it stopped or finished. */
  continueScan(request: ResumeRequest, signal: AbortSignal): Promise<void>;
  /** The status line before the checks start; undefined gives it back to the scan. */
  status(text: string | undefined, running?: boolean): void;
  /** What plays; without it a refresh never cleans up. */
  playback?: PlaybackWatch;
}

/**
 * The refresh's two continues: the checks just activated are taken up only under their own job
 * and checkpoint revision (a slow pass keeps its pace); an unfinished saved scan under the
 * revision its summary named, whatever job it belongs to.
 */
export function resumeSeams(continueScan: (request: ResumeRequest, signal: AbortSignal) => Promise<void>):
  Pick<RefreshEntryDeps, 'runActivatedChecks' | 'continueSaved'> {
  return {
    runActivatedChecks: ({ activation, slow }, signal) =>
      continueScan({ jobId: activation.jobId, checkpointRevision: activation.checkpointRevision, slow }, signal),
    continueSaved: (checkpointRevision, signal) => continueScan({ jobId: null, checkpointRevision, slow: false }, signal),
  };
}

export function createInstalledRefresh(context: AreaContext, options: InstalledRefreshOptions) {
  const bridge = shellBridge;
  const snapshots = createSnapshotClient(bridge, installed);
  const activation = createSourceActivation(bridge, (handler) => listen('source-activation-progress', (event) => handler(event.payload)));
  const inspect = nativeSourceInspector(bridge);
  const fetchText = nativeFetchText(bridge);
  const freshness = createSearchIndexFreshness();
  const cleanupTransport = createCleanupTransport(bridge, installed);
  const { playback } = options;
  let running: AbortController | undefined;

  const { runActivatedChecks, continueSaved } = resumeSeams(async (request, signal) => {
    options.status(undefined);
    await options.continueScan(request, signal);
  });

  const refresh = createRefreshEntry({
    available: installed,
    settle: async () => {
      await context.mutateCatalog(async () => undefined);
      await context.preferences.settledSnapshot();
    },
    readSummary: () => invoke('read_scan_checkpoint_summary', { requestId: crypto.randomUUID() }),
    platform: () => options.platform(),
    savedSources: () => context.catalog.document.sources.filter((source) => source.kind === 'url'),
    storedCatalogRevision: () => context.catalog.persistedRevision,
    configuration: () => {
      const preferences = context.preferences.snapshot();
      return JSON.stringify([context.catalog.document.sources, preferences.reviewedChannelProviders ?? null, preferences.preferredRegion ?? null]);
    },
    preferredRegion: () => context.preferences.snapshot().preferredRegion,
    closing: () => context.activity.get().closing,
    budgetMs: BUDGET_MS,
    snapshots,
    activate: (request, signal, onProgress) => activation.activate(request, signal, onProgress),
    createCollector: () => {
      // Discovery takes the channels document from the geography documents when they were read first.
      const reader = createGeographyReader(fetchText, channelDatabaseOrigin);
      const discovery = databaseScanDiscovery(fetchText, channelDatabaseOrigin, () => reader.current()?.documents.channels);
      return createSourceCollector(inspect, undefined, discovery, { reader, origin: channelDatabaseOrigin });
    },
    freshness,
    // Dead locations are remembered so online discovery does not offer them again.
    reportUnavailable: (entries) => recordDiscoveryUnavailable(shellBridge, entries),
    continueSaved,
    runActivatedChecks,
    status: (text) => options.status(text, true),
    ...(playback ? {
      cleanup: (expected: string, current: () => boolean) => createInstalledCleanup(context, cleanupTransport, playback, expected, current),
    } : {}),
    notice: context.notice,
  });

  return {
    get running() {
      return running !== undefined;
    },
    /**
     * One refresh of the saved sources; `automatic` leaves failures to the caller instead of the
     * notice. A slow pass (`intent` slow) leaves an unfinished saved scan alone and checks at rest pace.
     */
    async run(automatic: boolean, signal?: AbortSignal, intent: 'refresh' | 'slow' = 'refresh'): Promise<RefreshOutcome | undefined> {
      if (running) return undefined;
      const controller = new AbortController();
      const forward = () => controller.abort(signal?.reason);
      signal?.addEventListener('abort', forward, { once: true });
      running = controller;
      options.status('Reading your saved sources…', true);
      try {
        const outcome = await refresh({ intent, query: '' }, controller.signal);
        // A slow pass that finds nothing puts the panel back as it was.
        if (outcome === 'nothing') {
          options.status(intent === 'slow' ? undefined : 'Sources updated. No new or due channels need checking. Saved channels are retained.');
        }
        return outcome;
      } catch (error) {
        if (controller.signal.aborted) {
          options.status(undefined);
          return undefined;
        }
        const text = context.friendlyError(error);
        options.status(text);
        if (automatic) throw error;
        context.notice(text);
        return undefined;
      } finally {
        signal?.removeEventListener('abort', forward);
        running = undefined;
      }
    },
    stop(): void {
      running?.abort();
    },
  };
}
