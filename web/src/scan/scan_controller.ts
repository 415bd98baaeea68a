// Ties the source scan to saved state: which sources a scan covers, how a source is read and a
// stream checked (through the core in the installed application, with the page's own fetch in
// the browser preview), and how a reviewed selection becomes compact catalog patches committed
// by window or by batch to the core, or as record pairs to the page's own records. Each commit
// is adopted (in-memory catalog, revisions, preferences) only after its receipt passed its
// checks, so a refusal at any step leaves every channel saved before it.
import { callNative, type NativeBridge } from '../native/bridge';
import { canonicalCatalogText, normalizeSource, type CatalogChannel, type CatalogDocument, type CatalogSource } from '../records/catalog_document';
import type { ChannelProvider } from '../sources/provider_registry';
import { validatePreferences, type Preferences } from '../records/preferences';
import type { CheckpointMutation, PairUpdate, WriteReceipt } from '../records/records_client';
import { encodeHealthPayload } from '../records/health_payload';
import { localHealthRecord, streamObserverProfile, type HealthRecord } from '../records/health_record';
import { reconcileIdentitiesInSteps } from '../sources/identity';
import { createAutomaticScan } from './automatic_scan';
import { channelChecksClient } from './channel_checks';
import { probeCandidateManifest, type ManifestWorkerFactory } from './candidate_manifest_client';
import type { CaptureWorkerFactory } from './checkpoint_capture_launcher';
import { probeCheckpointCapabilities, type CheckpointCapabilities } from './checkpoint_capture';
import { prioritizeCandidates } from '../sources/discovery_priority';
import { createMediaDiagnostics } from './media_diagnostics';
import { createPublicationObserver } from './publication_observer';
import { ScanViews, type ViewHooks } from './scan_views';
import { createBusyGate, createProbeScheduler } from './pacing';
import { inspectedPlaylist } from '../sources/refresh_queue';
import {
  admitScanWindow,
  applyCompactPatches,
  revisionSuccessor,
  createScanBatchClient,
  createScanWindowClient,
  PATCH_CHANNEL_LIMIT,
  WINDOW_CHUNK_LIMIT,
  type CompactCatalogPatch,
  SourceScanWindowSizeError,
  type ScanCommitRevisions,
  type ScanWindow,
  type ScanWindowChunk,
} from './scan_commit';
import { sharedStreamCount } from './save_outcome';
import { PartialSaveError, type AutomaticHost, type CollectedSource, type ReviewSelection, type ScanHost } from './scan_host';
import type { ScanReview, ScanSourceEntry } from './scan_review';
import { createMediaEvidenceProbe, nativeSourceInspector, observe } from '../sources/stream_check';
import { EVENT_REASON, EventStore, type DiagnosticEvent } from '../native/events';
import { admitPreparedWindow, choosePublicationPath, WINDOW_NOT_ADMITTED } from './publication_path';
import { healthReviewOf, reconciliationScopesOf, stageSelection } from './selection_prepare';
import { SelectionSession, startSelectionSessionWorker, WINDOW_TOO_LARGE, type SessionWorkerFactory } from './selection_session';
import { prepareSelectionInWorker, startSelectionWorker, type SelectionWorkerFactory } from './selection_launcher';
import { exactRecord } from '../native/bridge';
import { ownCollection } from '../records/json_admission';
import { createGeographyReader } from '../sources/geography_documents';
import { prepareGeographyInWorker, type GeographyWorkerFactory } from '../sources/geography_launcher';
import type { DiscoveryWorkerFactory } from '../sources/discovery_metadata_launcher';
import { databaseScanDiscovery } from '../sources/scan_discovery';
import { browserInformationFetch, nativeInformationFetch, type FetchText } from '../sources/information_fetch';
import { createScanCollector } from './scan_collector';
import { browserInspectHealth } from './browser_health';
import { browserInspectSource } from '../sources/preview_source_fetch';
import type { InspectSource } from '../sources/source_collector';
import { channelDatabaseOrigin } from '../sources/discovery_documents';
import { createReviewedGuides, type GuideSuggestionClient } from './guide_suggestions';
import { ScanActivity, type SlowPassHost } from './scan_activity';
import { captureSources, includedHttpAdoption } from './provider_sources';
import type { CheckpointStep, EpisodePublication, ScanControllerContext, SelectionEpisodeHandle } from './scan_controller_types';

export { captureSources, scanProviderSources } from './provider_sources';
export type { CheckpointStep, EpisodePublication, ScanControllerContext, SelectionEpisodeHandle } from './scan_controller_types';

export interface ScanControllerOptions {
  bridge: NativeBridge;
  available: () => boolean;
  now?: () => number;
  onChange?: () => void;
  /** True while something plays: probes then go one or two at a time. */
  playing?: () => boolean;
  /** Starts an episode's session worker; null where workers cannot run (no episodes then). */
  sessionWorkers?: SessionWorkerFactory | null;
  /** Starts the one-shot worker that prepares a small reviewed save; null to prepare on the page. */
  selectionWorkers?: SelectionWorkerFactory | null;
  /** Where scan diagnostics go; the core's event history by default. */
  diagnose?: (event: DiagnosticEvent) => void;
  /** Continues a saved scan in the core when it can (see AutomaticHost.resume). */
  boundedResume?: NonNullable<AutomaticHost['resume']>;
  /** Where scan checkpoints are built and read; a module worker per call unless given. */
  captureWorker?: CaptureWorkerFactory;
  /** Runs once a scan's checks were handed to the core as check marks (or that failed). */
  afterScanChecks?: () => void;
  /** How the list and settings views follow publications; a whole catalog redraw each time unless given. */
  views?: Omit<ViewHooks, 'playing'>;
  /** Where the database's channel geography is prepared; a module worker per source unless given. */
  geographyWorker?: GeographyWorkerFactory;
  /** Where the database's discovery metadata is prepared; a module worker per scan unless given. */
  discoveryWorker?: DiscoveryWorkerFactory;
  /** The channel database's origin; the page's setting unless given. */
  channelDatabaseOrigin?: () => string | undefined;
  /** Where candidate manifest pages are checked; a module worker per staging or restore unless given. */
  manifestWorker?: ManifestWorkerFactory;
  /** The guide client's calls for the review's guide suggestions; without it the review has no guides. */
  guideSuggestions?: GuideSuggestionClient;
  /** What the slow pass after a completed scan needs of the page; no slow pass without it. */
  slowPass?: SlowPassHost;
  /** Told when an automatic scan starts (true) and ends (false), for the screen wake. */
  scanning?: (running: boolean) => void;
}

interface Episode {
  id: string;
  actor: SelectionSession;
  catalog: CatalogDocument;
  revision: string;
  broken: boolean;
  supportsWindow: boolean;
}

const BROWSER_PLATFORM = 'browser-local';
const CHANGED = 'Saved channels changed. Scan again before saving.';
const EPISODE_CHANGED = 'Saved channels changed. Continue the scan again.';
const PREPARATION_CHANGED = 'Scan preparation changed. Continue the scan again.';
const CHANGED_BEFORE = 'Saved channels changed before scan publication.';
const UNCONFIRMED = 'Scan preparation did not confirm its catalog revision.';
const OBSERVER_CHANGED = 'The health observer changed. Check the selection again.';

/** A source as the scan compares it: what it reads, not what inspecting it learned. */
const definitionOf = ({ contentKind: _kind, mediaMime: _mime, ...rest }: CatalogSource) => JSON.stringify(rest);

/** Splits `items` into runs of at most `size`. */
function runsOf<T>(items: readonly T[], size: number): T[][] {
  const runs: T[][] = [];
  for (let at = 0; at < items.length; at += size) runs.push(items.slice(at, at + size));
  return runs;
}

export interface PlannedChunk {
  chunk: ScanWindowChunk;
  channels: CatalogChannel[];
}

/**
 * The selection as chained patches of at most 64 channels against `catalog`: each selected
 * candidate keeps the identity of the saved channel it continues, the first patch restates
 * the sources, and every channel carries the local record of its check.
 */
export async function planChunks(
  catalog: CatalogDocument,
  selection: ReviewSelection,
  authorized: readonly CatalogSource[],
  platformProfile: string,
): Promise<PlannedChunk[]> {
  const sources = new Map(authorized.map((source) => [source.id, source]));
  const bySource = new Map<string, typeof selection.candidates>();
  for (const candidate of selection.candidates) {
    const list = bySource.get(candidate.sourceId) ?? [];
    list.push(candidate);
    bySource.set(candidate.sourceId, list);
  }
  const planned: Array<{ channel: CatalogChannel; record: HealthRecord | undefined }> = [];
  for (const [sourceId, candidates] of bySource) {
    const source = sources.get(sourceId);
    if (!source) throw new Error('The reviewed source changed. Scan again.');
    const existing = catalog.channels.filter((channel) => channel.sourceId === sourceId);
    // Reconciled in steps: a 100,000-channel selection would otherwise hold the page for seconds.
    const channels = await reconcileIdentitiesInSteps(candidates.map((c) => c.channel), existing);
    for (const [index, channel] of channels.entries()) {
      const observation = selection.observations.get(candidates[index]!.key);
      if (!observation && !selection.unchecked) throw new Error(OBSERVER_CHANGED);
      planned.push({ channel, record: observation && await localHealthRecord(source, channel, observation, platformProfile) });
    }
  }
  let sourceCount = catalog.sources.length;
  let channelCount = catalog.channels.length;
  const known = new Set(catalog.channels.map((channel) => channel.id));
  const knownSources = new Set(catalog.sources.map((source) => source.id));
  return runsOf(planned, PATCH_CHANNEL_LIMIT).map((run, index) => {
    const patchSources = index === 0 ? [...authorized] : [];
    const baseSourceCount = sourceCount;
    const baseChannelCount = channelCount;
    for (const source of patchSources) if (!knownSources.has(source.id)) (knownSources.add(source.id), (sourceCount += 1));
    for (const { channel } of run) if (!known.has(channel.id)) (known.add(channel.id), (channelCount += 1));
    const catalogPatch: CompactCatalogPatch = {
      schemaVersion: 1, baseSourceCount, baseChannelCount, finalSourceCount: sourceCount, finalChannelCount: channelCount,
      sources: patchSources, channels: run.map((entry) => entry.channel),
    };
    const incomingHealth = run.flatMap((entry) => (entry.record ? [entry.record] : []));
    return { chunk: { catalogPatch, incomingHealth }, channels: catalogPatch.channels };
  });
}

/**
 * A reviewed group as one write of the page's own records: the whole next catalog and
 * preferences, and the group's checks as incoming health, which the write merges with the
 * saved checks against the next catalog.
 */
function recordPairOf(
  next: CatalogDocument,
  preferences: Preferences,
  group: readonly PlannedChunk[],
  expected: { expectedCatalogRevision: string; expectedHealthRevision: string; scanCheckpoint?: CheckpointMutation; expectedCheckpointRevision?: string },
): PairUpdate {
  const health = group.flatMap(({ chunk }) => chunk.incomingHealth);
  const { expectedCatalogRevision, expectedHealthRevision, scanCheckpoint, expectedCheckpointRevision } = expected;
  return {
    catalog: canonicalCatalogText(next),
    preferences: JSON.stringify(preferences),
    ...(health.length > 0 ? { health: encodeHealthPayload(health) } : {}),
    expectedCatalogRevision,
    expectedHealthRevision,
    ...(scanCheckpoint ? { scanCheckpoint, expectedCheckpointRevision } : {}),
  };
}

interface ExpectedRevisions {
  expectedCatalogRevision: string;
  expectedHealthRevision: string;
}

/**
 * The revisions the window after `group` will most likely name: a window that writes channels
 * raises the catalog revision by one, and the health revision when it carries checks. Null
 * when no successor exists; the next window is then prepared in its turn.
 */
function predictedRevisions(expected: ExpectedRevisions, group: readonly PlannedChunk[]): ExpectedRevisions | null {
  try {
    const checks = group.some(({ chunk }) => chunk.incomingHealth.length > 0);
    return {
      expectedCatalogRevision: revisionSuccessor(expected.expectedCatalogRevision),
      expectedHealthRevision: checks ? revisionSuccessor(expected.expectedHealthRevision) : expected.expectedHealthRevision,
    };
  } catch {
    return null;
  }
}

/** A window made before its turn: what it follows, what it makes, and the wire bytes it was admitted with. */
interface PreparedWindow {
  next: CatalogDocument;
  /** The wire bytes of the window with `preferences`, when they are the ones it was admitted with. */
  admitted(preferences: Preferences): number | undefined;
}

/**
 * Holds at most one window of a save prepared ahead: made once the window before it left for
 * the core, against the catalog that window makes and the revisions its receipt will most
 * likely name. It is handed out only for the catalog and revisions it was made for, after the
 * receipt before it was checked; anything else (another catalog, other revisions, a refusal,
 * a cancel) drops it unsent, and the window is prepared again in its turn, where any fault of
 * its own shows as it always did.
 */
class WindowsAhead {
  #held: { base: CatalogDocument; revisions: ExpectedRevisions; prepared: Promise<PreparedWindow | null> } | undefined;
  #dropped = false;

  constructor(
    private readonly authorized: readonly CatalogSource[],
    private readonly preferences: () => Preferences,
  ) {}

  /** Starts preparing `group` against `base` after the page had a turn (the window before it is on its way). */
  prepare(group: readonly PlannedChunk[], base: CatalogDocument, revisions: ExpectedRevisions | null): void {
    if (this.#dropped || revisions === null) return;
    const prepared = new Promise<void>((resolve) => setTimeout(resolve, 0)).then(() => this.#made(group, base, revisions));
    this.#held = { base, revisions, prepared };
  }

  /** The window prepared for `catalog` and `revisions`, or null; either way nothing is held after. */
  async take(catalog: CatalogDocument, revisions: ExpectedRevisions): Promise<PreparedWindow | null> {
    const held = this.#held;
    this.#held = undefined;
    if (!held || held.base !== catalog || held.revisions.expectedCatalogRevision !== revisions.expectedCatalogRevision ||
      held.revisions.expectedHealthRevision !== revisions.expectedHealthRevision) {
      return null;
    }
    return held.prepared;
  }

  /** Drops what is held and prepares nothing more. */
  drop(): void {
    this.#dropped = true;
    this.#held = undefined;
  }

  #made(group: readonly PlannedChunk[], base: CatalogDocument, revisions: ExpectedRevisions): PreparedWindow | null {
    if (this.#dropped) return null;
    try {
      const next = applyCompactPatches(base, group.map(({ chunk }) => chunk.catalogPatch), this.authorized);
      const preferences = validatePreferences({ ...this.preferences(), sources: next.sources });
      const text = JSON.stringify(preferences);
      const wireBytes = admitScanWindow({
        schemaVersion: 1, chunks: group.map(({ chunk }) => chunk), nextPreferences: preferences,
        authorizedSources: [...this.authorized], ...revisions,
      });
      return { next, admitted: (current) => (JSON.stringify(current) === text ? wireBytes : undefined) };
    } catch {
      return null;
    }
  }
}

export function createScanController(context: ScanControllerContext, options: ScanControllerOptions) {
  const { bridge, available } = options;
  const now = options.now ?? Date.now;
  const databaseOrigin = options.channelDatabaseOrigin ?? (() => channelDatabaseOrigin());
  const batches = createScanBatchClient(bridge, { available });
  const windows = createScanWindowClient(bridge, { available });
  // Without the core (the browser preview) the page reads sources and checks streams itself.
  const nativeInspect = nativeSourceInspector(bridge);
  // Only address sources are inspected: a file is read through the file picker.
  const inspect: InspectSource = (location, allowHttp, signal) =>
    available() ? nativeInspect(location, allowHttp, signal) : browserInspectSource(location, allowHttp, signal);
  const scheduler = createProbeScheduler();
  const gate = createBusyGate(options.playing ?? (() => false));
  const mediaDiagnostics = createMediaDiagnostics();
  const paced = {
    pace: <T>(address: string, signal: AbortSignal | undefined, work: (signal: AbortSignal) => Promise<T>) =>
      gate.run(() => scheduler.run(address, signal, work), signal),
    offline: () => typeof navigator !== 'undefined' && navigator.onLine === false,
  };
  const nativeEvidence = createMediaEvidenceProbe({ ...paced, bridge, onReceipt: (value) => mediaDiagnostics.record(value) });
  const browserEvidence = createMediaEvidenceProbe({ ...paced, inspect: browserInspectHealth });
  const evidence: typeof nativeEvidence = (...args) => (available() ? nativeEvidence : browserEvidence)(...args);
  let platform: string | undefined;
  // Checks made by the page's own fetch are this browser's; the core names its own platform.
  const checkingPlatform = () => (available() ? platform : BROWSER_PLATFORM);
  // Where no core keeps the records, the page reads and writes its own.
  const localRecords = () => (available() ? undefined : context.records);
  let captured: { revisions: ScanCommitRevisions; sources: ScanSourceEntry[] } | undefined;
  let scanStartedMs = 0;
  let episode: Episode | undefined;
  // What the episodes of this page did, for the diagnostics getter.
  const episodeCounts = { opened: 0, preparedBatches: 0, preparedWindows: 0, acknowledged: 0, broken: 0 };
  const sessionWorkers = options.sessionWorkers !== undefined ? options.sessionWorkers
    : typeof Worker === 'undefined' ? null : startSelectionSessionWorker;
  const selectionWorkers = options.selectionWorkers !== undefined ? options.selectionWorkers
    : typeof Worker === 'undefined' ? null : startSelectionWorker;
  const events = new EventStore({ send: (command, args) => bridge.invoke(command, args), available });
  const diagnose = options.diagnose ?? ((event: DiagnosticEvent) => void events.emit(event));
  const activity = new ScanActivity({
    diagnose, now, channels: () => context.catalog.document.channels.length, ...(options.slowPass ? { slowPass: options.slowPass } : {}),
  });
  const noteRefusal = (code: string) => activity.noteRefusal(code);
  const views = new ScanViews({
    channels: () => context.catalog.document.channels.length,
    settings: () => context.renderCatalog(),
    list: () => undefined,
    ...options.views,
    playing: options.playing ?? (() => false),
  });
  // A view that cannot draw never stops the scan.
  const quietly = (draw: () => void) => {
    try {
      draw();
    } catch {
      // The next redraw shows the catalog as it is.
    }
  };

  /**
   * Opens the selection episode of an automatic scan: a session worker that holds the catalog
   * as this scan started it. Answers null where no episode can run (no batch command, no workers).
   */
  function beginSelectionEpisode(review: ScanReview, signal: AbortSignal): Promise<SelectionEpisodeHandle | null> {
    return context.mutateCatalog(async () => {
      const scope = captured;
      const same = scope !== undefined && review.captured.length === scope.sources.length &&
        review.captured.every((entry, index) => {
          const held = scope.sources[index]!;
          return held.source.id === entry.source.id && held.fingerprint === entry.fingerprint &&
            definitionOf(held.source) === definitionOf(entry.source);
        });
      if (!same || review.sessionRevision !== String(context.catalog.revision) || episode !== undefined) {
        throw new Error(EPISODE_CHANGED);
      }
      if (sessionWorkers === null || (await batches.capabilities(signal)) === null) return null;
      const supportsWindow = (await windows.capabilities(signal)) !== null;
      const id = crypto.randomUUID();
      const actor = new SelectionSession({
        catalog: context.catalog.document,
        catalogRevision: context.catalog.persistedRevision,
        scope: scope!.sources,
        reconciliationScopes: [...reconciliationScopesOf(review).values()],
      }, sessionWorkers);
      try {
        await actor.ready;
      } catch {
        await actor.dispose().catch(() => undefined);
        throw new Error('Selection episode unavailable');
      }
      const opened: Episode = {
        id, actor, catalog: context.catalog.document, revision: context.catalog.persistedRevision, broken: false, supportsWindow,
      };
      episode = opened;
      episodeCounts.opened += 1;
      let disposed: Promise<void> | undefined;
      return {
        episodeId: id,
        supportsWindow,
        usable: () => episode === opened && !opened.broken,
        dispose: () => (disposed ??= context.mutateCatalog(async () => {
          if (episode === opened) episode = undefined;
          await actor.dispose();
        })),
      };
    });
  }

  function breakEpisode(current: Episode): void {
    if (!current.broken) episodeCounts.broken += 1;
    current.broken = true;
    void current.actor.dispose().catch(() => undefined);
  }

  async function learnPlatform(): Promise<void> {
    if (platform !== undefined || !available()) return;
    try {
      platform = (await callNative(bridge, 'runtime_info')).platform;
    } catch {
      // Checks stay unavailable until the platform is known.
    }
  }

  // The channel database's documents: through the core, or the page's own fetch without it.
  const nativeInformation = nativeInformationFetch(bridge);
  const browserInformation = browserInformationFetch();
  const informationFetch: FetchText = (...args) => (available() ? nativeInformation : browserInformation)(...args);
  const collector = createScanCollector({
    async read(source, signal): Promise<CollectedSource> {
      if (source.kind !== 'url') throw new Error('Choose the local playlist file again to collect it.');
      const { source: inspected, text } = inspectedPlaylist(source, await inspect(source.location, source.allowHttp === true, signal));
      if (typeof text !== 'string' || text === '') throw new Error('The source response is empty.');
      const parsed = await context.parsePlaylist(text, source.id, signal);
      return { source: normalizeSource(inspected), channels: parsed.channels, warnings: parsed.warnings };
    },
    geography: createGeographyReader(informationFetch, databaseOrigin),
    enrich: (request, signal) => prepareGeographyInWorker(request, signal, options.geographyWorker),
    databaseOrigin,
    preferredRegion: () => context.preferences.snapshot().preferredRegion,
    // The channels document the geography read already holds is not fetched again.
    discovery: databaseScanDiscovery(informationFetch, databaseOrigin,
      () => collector.currentGeography()?.documents.channels, options.discoveryWorker),
  });

  /**
   * Grants plain HTTP to the saved sources that reviewed providers also name, before the scope is
   * formed: one record pair against the stored catalog revision, in turn with the other catalog
   * writes. A closing application writes nothing more.
   */
  function adoptIncludedHttp(): Promise<void> {
    return context.mutateCatalog(async () => {
      const adoption = includedHttpAdoption(context.catalog.document, context.preferences.snapshot());
      if (adoption === null || context.activity.get().closing) return;
      await context.preferences.replaceAtomically(adoption.preferences, async (document) => {
        const receipt = await context.records.writeRecordPair({
          catalog: canonicalCatalogText(adoption.catalog),
          preferences: JSON.stringify(document),
          expectedCatalogRevision: context.catalog.persistedRevision,
        });
        context.catalog.adopt(adoption.catalog, receipt.catalogRevision);
      });
      quietly(() => context.renderCatalog());
    });
  }

  const reviewedGuides = createReviewedGuides(options.guideSuggestions);
  const host: ScanHost = {
    guides: reviewedGuides.guides,
    enrich: reviewedGuides.enrich,
    async capture(entries, signal) {
      if (context.activity.get().importRunning || context.activity.get().transferBusy) throw new Error('Wait for the current import to finish.');
      await learnPlatform();
      if (entries === undefined) await adoptIncludedHttp();
      scanStartedMs = now();
      collector.reset(); // a new scan reads the channel database again
      const revision = String(context.catalog.revision);
      const revisions = await storedRevisions(signal);
      if (revisions.catalogRevision !== context.catalog.persistedRevision) throw new Error(CHANGED);
      const providers = (context.preferences.snapshot().reviewedChannelProviders ?? []) as ChannelProvider[];
      const sources = captureSources(context.catalog.document, entries, providers).map((source) => ({ source, fingerprint: crypto.randomUUID() }));
      if (sources.length > 100) throw new Error('Keep at most 100 saved and discovery sources for one scan.');
      captured = { revisions, sources };
      return { revision, sources };
    },
    collect: (source, signal) => collector.collect(source, signal),
    aliases: (providerId) => collector.aliases(providerId),
    async probe(candidate, signal, budgetMs) {
      const entry = captured?.sources.find((s) => s.source.id === candidate.sourceId);
      if (!entry || entry.fingerprint !== candidate.sourceFingerprint) throw new Error('The reviewed source changed. Scan again.');
      const platform = checkingPlatform();
      if (platform === undefined) throw new Error('Device information is unavailable. Reopen the app before checking streams.');
      const address = candidate.channel.urls[0]!;
      const result = await evidence(address, entry.source.allowHttp === true, signal, budgetMs);
      return observe(candidate, platform, now(), result);
    },
    async readFileSnapshot(source, file, signal): Promise<CollectedSource> {
      const generation = context.viewing?.get().foregroundGeneration;
      const parsed = await context.parsePlaylist(file, source.id, signal);
      // A file read while the page was away may no longer be what the user meant to review.
      if (context.viewing?.get().foregroundGeneration !== generation) throw new DOMException('File review canceled.', 'AbortError');
      // The parser's worker handed over its own copy, already de-duplicated: the review keeps
      // those channels, frozen in steps between events, rather than copying them once more.
      return ownCollection({ source, channels: parsed.channels, warnings: parsed.warnings }, signal);
    },
    checksAvailable: () => checkingPlatform() !== undefined,
    platform: checkingPlatform,
    revision: () => String(context.catalog.revision),
    async commit(selection, signal, progress) {
      if (!captured) throw new Error('The scan changed. Start it again.');
      const scope = captured;
      const profile = streamObserverProfile(available(), selection.budgetMs);
      const ids = new Set<string>();
      const through: EpisodePublication = { ...(progress ? { saved: progress } : {}), channels: (saved) => saved.forEach((id) => ids.add(id)) };
      const saved = await context.mutateCatalog(() => publish(selection, scope, profile, signal, undefined, through));
      const removed = new Set(context.preferences.snapshot().removedChannels);
      return { saved, sharedStreams: sharedStreamCount(context.catalog.document, ids, removed) };
    },
    onChange: () => options.onChange?.(),
    // A scan that could read none of its sources ends in the event history with the first cause.
    unreadable(sources) {
      const reason = sources.map((source) => source.reasonCode).find((code) => code !== undefined && EVENT_REASON.test(code));
      diagnose({ operation: 'scan', level: 'warning', code: 'scan-failed', ...(reason ? { reason } : {}) });
    },
  };

  // The revisions a scan holds: the core's commit revisions, or those of the page's record pair.
  async function storedRevisions(signal: AbortSignal): Promise<ScanCommitRevisions> {
    const records = localRecords();
    if (!records) return batches.revisions(signal);
    const { catalogRevision, healthRevision } = await records.readRecordPair(signal);
    return { catalogRevision, healthRevision };
  }

  // A durable commit: the page's catalog follows it, and the scan progress it carried is confirmed.
  function adoptCommit(next: CatalogDocument, receipt: WriteReceipt, checkpoint: CheckpointStep | undefined): string {
    context.catalog.adopt(next, receipt.catalogRevision);
    if (checkpoint) {
      if (receipt.checkpointRevision === undefined) throw new Error('Channel save did not confirm scan progress.');
      checkpoint.committed(receipt.checkpointRevision);
    }
    return receipt.healthRevision;
  }

  // A window too large for the command is refused before anything is written; the checkpoint
  // progress it carried was never stored, so that preparation is released first.
  async function admitWindow(window: ScanWindow, checkpoint: CheckpointStep | undefined): Promise<number> {
    try {
      return admitScanWindow(window);
    } catch (error) {
      if (error instanceof SourceScanWindowSizeError) await checkpoint?.release?.();
      throw error;
    }
  }

  async function publish(
    selection: ReviewSelection,
    scope: { revisions: ScanCommitRevisions; sources: ScanSourceEntry[] },
    profile: string,
    signal: AbortSignal,
    checkpoint?: CheckpointStep,
    through?: EpisodePublication,
  ): Promise<number> {
    if (through?.episodeId !== undefined) {
      return publishThroughEpisode(selection, scope, profile, signal, { ...through, episodeId: through.episodeId }, checkpoint);
    }
    const stage = through?.stage ?? (() => undefined);
    // An automatic scan outlives the in-memory counter of its session (it publishes many
    // times and may continue after a restart); the stored revision alone guards it.
    const session = checkpoint !== undefined || String(context.catalog.revision) === selection.review.sessionRevision;
    if (!session || scope.revisions.catalogRevision !== context.catalog.persistedRevision) {
      throw new Error(CHANGED);
    }
    const chosen = new Set(selection.candidates.map((candidate) => candidate.sourceId));
    // An automatic scan keeps its sources as saved, so the checkpoint's definitions stay true.
    const captured = checkpoint ? scope.sources : selection.review.captured;
    const authorized = captured.map((entry) => entry.source).filter((source) => chosen.has(source.id));
    const planned = (checkpoint ? null : await preparedInWorker(selection, captured, profile, signal)) ??
      await planChunks(context.catalog.document, selection, authorized, profile);
    const useWindows = (await windows.capabilities(signal)) !== null;
    const local = localRecords();
    if (!useWindows && !local && (await batches.capabilities(signal)) === null) {
      throw new Error('Saving scanned channels requires the installed application.');
    }
    let healthRevision = scope.revisions.healthRevision;
    let saved = 0;
    const groups = runsOf(planned, useWindows || local ? WINDOW_CHUNK_LIMIT : 1);
    const followed = followInSteps(checkpoint === undefined && groups.length > 1);
    // A checkpoint step publishes its progress with one window; the windows of a reviewed save
    // follow one another, and each is prepared while the core commits the one before it.
    const ahead = useWindows && checkpoint === undefined ? new WindowsAhead(authorized, () => context.preferences.snapshot()) : undefined;
    try {
      for (const [at, group] of groups.entries()) {
        const sourcesBefore = JSON.stringify(context.catalog.document.sources);
        const shared = {
          authorizedSources: authorized,
          expectedCatalogRevision: context.catalog.persistedRevision,
          expectedHealthRevision: healthRevision,
          ...(checkpoint ? { scanCheckpoint: checkpoint.mutation, expectedCheckpointRevision: checkpoint.expectedRevision } : {}),
        };
        const ready = await ahead?.take(context.catalog.document, shared);
        const next = ready?.next ?? applyCompactPatches(context.catalog.document, group.map(({ chunk }) => chunk.catalogPatch), authorized);
        const preferences = validatePreferences({ ...context.preferences.snapshot(), sources: next.sources });
        const following = groups[at + 1];
        const prepareFollowing = following && ahead ? () => ahead.prepare(following, next, predictedRevisions(shared, group)) : undefined;
        try {
          if (useWindows) {
            const window = { schemaVersion: 1 as const, chunks: group.map((g) => g.chunk), nextPreferences: preferences, ...shared };
            stage('window-admission', { wireBytes: ready?.admitted(preferences) ?? await admitWindow(window, checkpoint) });
          }
          await context.preferences.replaceAtomically(preferences, async (document) => {
            stage('native-dispatch', { dispatched: true });
            const receipt: WriteReceipt = useWindows
              ? await windows.commit({ schemaVersion: 1, chunks: group.map((g) => g.chunk), nextPreferences: document, ...shared }, signal, noteRefusal, prepareFollowing)
              : local ? await local.writeRecordPair(recordPairOf(next, document, group, shared), signal)
              : await batches.commit({ schemaVersion: 1, ...group[0]!.chunk, nextPreferences: document, ...shared }, signal, noteRefusal);
            healthRevision = adoptCommit(next, receipt, checkpoint);
          });
        } catch (error) {
          if (saved > 0) throw new PartialSaveError(saved, error);
          throw error;
        }
        views.settled({ sources: sourcesBefore !== JSON.stringify(context.catalog.document.sources) });
        saved += group.reduce((count, { channels }) => count + channels.length, 0);
        scope.revisions = { catalogRevision: context.catalog.persistedRevision, healthRevision };
        through?.channels?.(group.flatMap(({ channels }) => channels.map((channel) => channel.id)));
        through?.saved?.(saved);
      }
    } finally {
      ahead?.drop();
      followed();
    }
    void recordChecks(activity.slowPassRunning);
    return saved;
  }

  /**
   * A reviewed save of several steps lets the list and the settings view follow it as they follow
   * an automatic scan, every few hundred channels and once at the end, rather than re-reading the
   * whole catalog after each step. Answers what ends that.
   */
  function followInSteps(stepped: boolean): () => void {
    if (!stepped || views.snapshot().automatic) return () => undefined;
    quietly(() => views.begin());
    return () => quietly(() => views.end());
  }

  /**
   * A reviewed save small enough for one scan batch, prepared off the page by the selection
   * worker. Null when it does not qualify or the worker failed: the page then plans it itself,
   * so a refusal reads exactly as it always did.
   */
  async function preparedInWorker(
    selection: ReviewSelection,
    captured: ScanSourceEntry[],
    profile: string,
    signal: AbortSignal,
  ): Promise<PlannedChunk[] | null> {
    const { review, candidates } = selection;
    const platform = checkingPlatform();
    if (selectionWorkers === null || selection.unchecked || platform === undefined ||
      candidates.some((candidate) => !selection.observations.has(candidate.key))) {
      return null;
    }
    const batch = (await batches.capabilities(signal)) !== null;
    if (choosePublicationPath({ candidates: candidates.length, batch, window: false }) !== 'native-batch') return null;
    const base = context.catalog.document;
    let result: unknown;
    try {
      result = await prepareSelectionInWorker({
        catalog: base,
        preferences: context.preferences.snapshot(),
        selection: stageSelection(review, review.sessionRevision, candidates.map((c) => c.key)),
        scope: captured,
        review: healthReviewOf(candidates, selection.observations, platform, profile),
        operation: 'native-batch',
      }, signal, selectionWorkers);
    } catch (error) {
      if (signal.aborted) throw error;
      return null;
    }
    if (context.catalog.document !== base) throw new Error(CHANGED_BEFORE);
    if (!exactRecord(result, ['schemaVersion', 'catalogPatch', 'nextPreferences', 'incomingHealth'])) return null;
    const chunk = { catalogPatch: result['catalogPatch'] as CompactCatalogPatch, incomingHealth: result['incomingHealth'] as HealthRecord[] };
    return [{ chunk, channels: chunk.catalogPatch.channels }];
  }

  // A publication prepared by the episode's worker against its own copy of the catalog: the
  // page sends only what the worker made, and tells the worker once the core took it.
  async function publishThroughEpisode(
    selection: ReviewSelection,
    scope: { revisions: ScanCommitRevisions; sources: ScanSourceEntry[] },
    profile: string,
    signal: AbortSignal,
    through: EpisodePublication,
    checkpoint?: CheckpointStep,
  ): Promise<number> {
    const stage = through.stage ?? (() => undefined);
    const current = episode;
    if (!current || current.id !== through.episodeId || current.broken || current.catalog !== context.catalog.document ||
      current.revision !== context.catalog.persistedRevision || scope.revisions.catalogRevision !== context.catalog.persistedRevision) {
      throw new Error(PREPARATION_CHANGED);
    }
    const guard = () => {
      if (signal.aborted) throw signal.reason;
      if (scope.revisions.catalogRevision !== context.catalog.persistedRevision) throw new Error(CHANGED);
    };
    const { review } = selection;
    if (selection.candidates.some((candidate) => !selection.observations.has(candidate.key))) throw new Error(OBSERVER_CHANGED);
    const scopes = new Map(); // the session brings the episode's own reconciliation scopes
    const staged = runsOf(selection.candidates, PATCH_CHANNEL_LIMIT).map((run) => ({
      selection: stageSelection(review, review.sessionRevision, run.map((c) => c.key), scopes),
      review: healthReviewOf(run, selection.observations, checkingPlatform() ?? '', profile),
    }));
    const chosen = new Set(selection.candidates.map((candidate) => candidate.sourceId));
    const authorized = scope.sources.map((entry) => entry.source).filter((source) => chosen.has(source.id));
    const windowsOn = current.supportsWindow && (await windows.capabilities(signal)) !== null;
    let healthRevision = scope.revisions.healthRevision;
    let saved = 0;
    for (const group of runsOf(staged, windowsOn ? WINDOW_CHUNK_LIMIT : 1)) {
      const sourcesBefore = JSON.stringify(context.catalog.document.sources);
      const candidates = group.reduce((count, chunk) => count + chunk.review.candidates.length, 0);
      const useWindows = choosePublicationPath({
        candidates, batch: true, window: windowsOn, episode: current, windowChunks: windowsOn ? group.length : undefined,
      }) === 'window';
      guard();
      stage('actor-prepare', { healthRevision });
      const base = context.catalog.document;
      const expectedCatalogRevision = context.catalog.persistedRevision;
      const preferences = context.preferences.snapshot();
      let preparationId: string;
      let chunks: ScanWindowChunk[];
      try {
        if (useWindows) {
          const window = await current.actor.prepareWindow({ schemaVersion: 1, chunks: group, preferences, expectedCatalogRevision }, signal);
          ({ preparationId, chunks } = window);
          admitPreparedWindow(window, group);
          episodeCounts.preparedWindows += 1;
          if (window.expectedCatalogRevision !== expectedCatalogRevision) throw new Error(UNCONFIRMED);
        } else {
          const batch = await current.actor.prepare({ ...group[0]!, preferences, expectedCatalogRevision }, signal);
          preparationId = batch.preparationId;
          chunks = [{ catalogPatch: batch.catalogPatch, incomingHealth: batch.incomingHealth }];
          episodeCounts.preparedBatches += 1;
          if (batch.expectedCatalogRevision !== expectedCatalogRevision) throw new Error(UNCONFIRMED);
        }
      } catch (error) {
        if ((error instanceof Error && [UNCONFIRMED, WINDOW_NOT_ADMITTED].includes(error.message)) || current.actor.broken) breakEpisode(current);
        if (error instanceof Error && error.message === WINDOW_TOO_LARGE) {
          await checkpoint?.release?.();
          throw new SourceScanWindowSizeError();
        }
        throw error;
      }
      let receipt: WriteReceipt | undefined;
      try {
        if (context.catalog.document !== base || context.catalog.persistedRevision !== expectedCatalogRevision) throw new Error(CHANGED_BEFORE);
        guard();
        stage('patch-admission');
        const next = applyCompactPatches(base, chunks.map((chunk) => chunk.catalogPatch), authorized);
        const shared = {
          authorizedSources: authorized,
          expectedCatalogRevision,
          expectedHealthRevision: healthRevision,
          ...(checkpoint ? { scanCheckpoint: checkpoint.mutation, expectedCheckpointRevision: checkpoint.expectedRevision } : {}),
        };
        const nextPreferences = validatePreferences({ ...preferences, sources: next.sources });
        if (useWindows) {
          stage('window-admission', { wireBytes: await admitWindow({ schemaVersion: 1, chunks, nextPreferences, ...shared }, checkpoint) });
        }
        await context.preferences.replaceAtomically(nextPreferences, async (document) => {
          guard();
          stage('native-dispatch', { dispatched: true });
          receipt = useWindows
            ? await windows.commit({ schemaVersion: 1, chunks, nextPreferences: document, ...shared }, signal, noteRefusal)
            : await batches.commit({ schemaVersion: 1, ...chunks[0]!, nextPreferences: document, ...shared }, signal, noteRefusal);
          stage('native-settled', { durableCommitted: true, catalogRevision: receipt.catalogRevision, healthRevision: receipt.healthRevision });
          healthRevision = adoptCommit(next, receipt, checkpoint);
        });
      } catch (error) {
        // The worker holds a preparation the core never took; it can no longer follow the catalog.
        if (receipt === undefined) {
          if (!current.broken) episodeCounts.broken += 1;
          current.broken = true;
          void current.actor.quarantine().catch(() => undefined);
        }
        if (saved > 0) throw new PartialSaveError(saved, error);
        throw error;
      }
      current.catalog = context.catalog.document;
      current.revision = context.catalog.persistedRevision;
      stage('actor-ack');
      const committed = { committed: true as const, catalogRevision: receipt!.catalogRevision, healthRevision: receipt!.healthRevision };
      try {
        if (useWindows) await current.actor.acknowledgeWindow(preparationId, committed);
        else await current.actor.acknowledge(preparationId, committed);
        episodeCounts.acknowledged += 1;
      } catch {
        // The channels are saved; only the episode is lost, and the next step prepares on the page.
        breakEpisode(current);
        diagnose({ operation: 'scan', level: 'warning', code: 'scan-failed' });
      }
      views.settled({ sources: sourcesBefore !== JSON.stringify(context.catalog.document.sources) });
      saved += candidates;
      scope.revisions = { catalogRevision: context.catalog.persistedRevision, healthRevision };
      through.saved?.(saved);
    }
    void recordChecks(activity.slowPassRunning);
    return saved;
  }

  let capabilities: Promise<CheckpointCapabilities> | undefined;
  let candidateManifest: Promise<boolean> | undefined;
  const publications = createPublicationObserver();
  const automatic = createAutomaticScan({
    bridge,
    context,
    installed: available,
    now,
    platform: checkingPlatform,
    capabilities: () => (capabilities ??= available() ? probeCheckpointCapabilities(bridge) : Promise.resolve({ advance: false, packedReference: false })),
    collect: (source, signal) => host.collect(source, signal),
    revisions: storedRevisions,
    ...(context.records.checkpoints ? { checkpointRecords: context.records.checkpoints } : {}),
    scope: () => captured,
    adoptScope: (scope) => {
      captured = scope;
      scanStartedMs = now();
    },
    publish,
    beginEpisode: beginSelectionEpisode,
    observer: publications,
    ...(options.captureWorker ? { captureWorker: options.captureWorker } : {}),
    ...(options.manifestWorker ? { manifestWorker: options.manifestWorker } : {}),
    // Asked once per page life, and only of the installed application.
    candidateManifest: () => (candidateManifest ??= available() ? probeCandidateManifest(bridge) : Promise.resolve(false)),
    regionalPriority: (candidates) => prioritizeCandidates(candidates, '', context.preferences.snapshot().preferredRegion),
  });
  host.automatic = {
    ...automatic.host,
    started() {
      activity.started();
      scanStartedMs = activity.startedMs ?? now();
      quietly(() => views.begin());
      options.scanning?.(true);
    },
    end(ending) {
      automatic.host.end?.(ending);
      quietly(() => views.end());
      options.scanning?.(false);
      // Checks made in the core (a continue there) are recorded here too; the background checker
      // is not woken for them, so a refresh's own checks are not followed by a round of its own.
      void recordChecks(activity.slowPassRunning, false);
      activity.ended(ending);
    },
    ...(options.boundedResume ? { resume: options.boundedResume } : {}),
    async load(signal) {
      await learnPlatform();
      return automatic.host.load(signal);
    },
  };

  // The core turns the saved checks of this scan into the channel list's check marks; the
  // background checker then reads them. Marks left unrecorded are refreshed by it later.
  const checks = channelChecksClient(bridge);
  async function recordChecks(slowPass: boolean, wake = true): Promise<void> {
    if (!available()) return;
    try {
      await checks.recordScan(Math.max(0, scanStartedMs - 60_000), slowPass);
    } catch {
      diagnose({ operation: 'scan', level: 'warning', code: 'scan-failed' });
    }
    if (wake) options.afterScanChecks?.();
  }

  return {
    host,
    beginSelectionEpisode,
    /** The selection episodes of this page: how many opened, prepared, acknowledged and broke. */
    episodes: () => Object.freeze({ schemaVersion: 1 as const, open: episode !== undefined, ...episodeCounts }),
    /** The platform checks run on here, once the core named it. */
    async platform(): Promise<string | undefined> {
      await learnPlatform();
      return checkingPlatform();
    },
    mediaDiagnostics: () => mediaDiagnostics.snapshot(),
    /** One address's stream evidence, paced with the scan's own checks. */
    streamEvidence: evidence,
    /** A publication that came another way (a continue in the core) settled in the catalog. */
    publicationSettled: (change: { sources?: boolean } = {}) => views.settled(change),
    views: () => views.snapshot(),
    recovery: () => automatic.recovery(),
    publication: () => publications.snapshot(),
    /** The bookkeeping of the running scan and the slow pass after it. */
    activity,
    /** The checkpoint capture of the running automatic scan (the close protocol stops it on its own). */
    closeCapture: () => automatic.closeCapture(),
    async dispose(): Promise<void> {
      activity.dispose();
      collector.release();
      automatic.dispose();
      await scheduler.dispose();
    },
  };
}
