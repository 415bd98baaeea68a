// Ties the source scan to saved state in the installed application: which sources a scan
// covers, how a source is read and a stream checked through the core, and how a reviewed
// selection becomes compact catalog patches committed by window or by batch. Each commit is
// adopted (in-memory catalog, revisions, preferences) only after its receipt passed its checks,
// so a refusal at any step leaves every channel saved before it.
import { requestNative, type NativeBridge } from '../native/bridge';
import { normalizeSource, type CatalogChannel, type CatalogDocument, type CatalogSource } from '../records/catalog_document';
import { validatePreferences, type Preferences } from '../records/preferences';
import type { CheckpointMutation, WriteReceipt } from '../records/records_client';
import { localHealthRecord, streamObserverProfile, type HealthRecord } from './health_record';
import { reconcileIdentities } from './identity';
import { createAutomaticScan } from './automatic_scan';
import { probeCheckpointCapabilities, type CheckpointCapabilities } from './checkpoint_capture';
import { createMediaDiagnostics } from './media_diagnostics';
import { createPublicationObserver } from './publication_observer';
import { createBusyGate, createProbeScheduler } from './pacing';
import type { ParseResult } from './playlist';
import { inspectedPlaylist } from './refresh_queue';
import {
  applyCompactPatch,
  createScanBatchClient,
  createScanWindowClient,
  PATCH_CHANNEL_LIMIT,
  WINDOW_CHUNK_LIMIT,
  type CompactCatalogPatch,
  type ScanCommitRevisions,
  type ScanWindowChunk,
} from './scan_commit';
import { PartialSaveError, type CollectedSource, type ReviewSelection, type ScanHost, type ScanSourceEntry } from './scan_engine';
import { createMediaEvidenceProbe, nativeSourceInspector, observe } from './stream_check';

/** What the controller reads and writes of the application. */
export interface ScanControllerContext {
  catalog: CatalogDocument;
  catalogRevision: number;
  persistedCatalogRevision: string;
  readonly importRunning: boolean;
  readonly transferBusy: boolean;
  readonly mutateCatalog: <T>(work: () => Promise<T>) => Promise<T>;
  readonly renderCatalog: () => void;
  readonly parsePlaylist: (text: string, sourceId: string, signal?: AbortSignal) => Promise<ParseResult>;
  readonly preferences: {
    snapshot(): Preferences;
    replaceAtomically(document: unknown, publish: (document: Preferences) => Promise<void>): Promise<Preferences>;
  };
}

export interface ScanControllerOptions {
  bridge: NativeBridge;
  available: () => boolean;
  now?: () => number;
  onChange?: () => void;
  /** True while something plays: probes then go one or two at a time. */
  playing?: () => boolean;
}

/** A checkpoint mutation riding on a publication (which must then be a single commit). */
export interface CheckpointStep {
  mutation: CheckpointMutation;
  expectedRevision: string;
  committed(checkpointRevision: string): void;
}

const PLATFORMS = new Set(['windows', 'android', 'linux', 'macos', 'ios']);
const CHANGED = 'Saved channels changed. Scan again before saving.';

/** Splits `items` into runs of at most `size`. */
function runsOf<T>(items: readonly T[], size: number): T[][] {
  const runs: T[][] = [];
  for (let at = 0; at < items.length; at += size) runs.push(items.slice(at, at + size));
  return runs;
}

/** The scan's sources: an existing address source with the same address keeps its identity. */
export function captureSources(catalog: CatalogDocument, entries: readonly CatalogSource[] | undefined): CatalogSource[] {
  if (entries === undefined) return catalog.sources.filter((source) => source.kind === 'url');
  return entries.map((entry) => {
    const saved = catalog.sources.find((source) => source.kind === 'url' && entry.kind === 'url' && source.location === entry.location);
    return normalizeSource(saved ? { ...saved, allowHttp: entry.allowHttp === true || saved.allowHttp === true } : entry);
  });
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
    const channels = reconcileIdentities(candidates.map((c) => c.channel), existing);
    for (const [index, channel] of channels.entries()) {
      const observation = selection.observations.get(candidates[index]!.key);
      if (!observation && !selection.unchecked) throw new Error('The health observer changed. Check the selection again.');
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

export function createScanController(context: ScanControllerContext, options: ScanControllerOptions) {
  const { bridge, available } = options;
  const now = options.now ?? Date.now;
  const batches = createScanBatchClient(bridge, { available });
  const windows = createScanWindowClient(bridge, { available });
  const inspect = nativeSourceInspector(bridge);
  const scheduler = createProbeScheduler();
  const gate = createBusyGate(options.playing ?? (() => false));
  const mediaDiagnostics = createMediaDiagnostics();
  const evidence = createMediaEvidenceProbe({
    bridge,
    pace: (address, signal, work) => gate.run(() => scheduler.run(address, signal, work), signal),
    offline: () => typeof navigator !== 'undefined' && navigator.onLine === false,
    onReceipt: (value) => mediaDiagnostics.record(value),
  });
  let platform: string | undefined;
  // A continued scan checks under the platform its saved checkpoint names.
  let captured: { revisions: ScanCommitRevisions; sources: ScanSourceEntry[]; platform?: string } | undefined;
  let scanStartedMs = 0;

  async function learnPlatform(): Promise<void> {
    if (platform !== undefined || !available()) return;
    try {
      const reply = (await bridge.invoke('runtime_info', {})) as Record<string, unknown> | null;
      const name = reply?.['platform'];
      if (typeof name === 'string' && PLATFORMS.has(name)) platform = name;
    } catch {
      // Checks stay unavailable until the platform is known.
    }
  }

  const host: ScanHost = {
    async capture(entries, signal) {
      if (context.importRunning || context.transferBusy) throw new Error('Wait for the current import to finish.');
      if (!available()) throw new Error('Scanning sources requires the installed application.');
      await learnPlatform();
      scanStartedMs = now();
      const revision = String(context.catalogRevision);
      const revisions = await batches.revisions(signal);
      if (revisions.catalogRevision !== context.persistedCatalogRevision) throw new Error(CHANGED);
      const sources = captureSources(context.catalog, entries).map((source) => ({ source, fingerprint: crypto.randomUUID() }));
      if (sources.length > 100) throw new Error('Keep at most 100 saved and discovery sources for one scan.');
      captured = { revisions, sources };
      return { revision, sources };
    },
    async collect(source, signal): Promise<CollectedSource> {
      if (source.kind !== 'url') throw new Error('Choose the local playlist file again to collect it.');
      const { source: inspected, text } = inspectedPlaylist(source, await inspect(source.location, source.allowHttp === true, signal));
      if (typeof text !== 'string' || text === '') throw new Error('The source response is empty.');
      const parsed = await context.parsePlaylist(text, source.id, signal);
      return { source: normalizeSource(inspected), channels: parsed.channels, warnings: parsed.warnings };
    },
    async probe(candidate, signal, budgetMs) {
      const entry = captured?.sources.find((s) => s.source.id === candidate.sourceId);
      if (!entry || entry.fingerprint !== candidate.sourceFingerprint) throw new Error('The reviewed source changed. Scan again.');
      if (platform === undefined) throw new Error('Device information is unavailable. Reopen the app before checking streams.');
      const address = candidate.channel.urls[0]!;
      const result = await evidence(address, entry.source.allowHttp === true, signal, budgetMs);
      return observe(candidate, captured?.platform ?? platform, now(), result);
    },
    async readFileSnapshot(source, text, signal): Promise<CollectedSource> {
      const parsed = await context.parsePlaylist(text, source.id, signal);
      return { source, channels: parsed.channels, warnings: parsed.warnings };
    },
    checksAvailable: () => available() && platform !== undefined,
    platform: () => captured?.platform ?? platform,
    revision: () => String(context.catalogRevision),
    async commit(selection, signal) {
      if (!captured) throw new Error('The scan changed. Start it again.');
      const scope = captured;
      const profile = streamObserverProfile(true, selection.budgetMs);
      return context.mutateCatalog(() => publish(selection, scope, profile, signal));
    },
    onChange: () => options.onChange?.(),
  };

  async function publish(
    selection: ReviewSelection,
    scope: { revisions: ScanCommitRevisions; sources: ScanSourceEntry[] },
    profile: string,
    signal: AbortSignal,
    checkpoint?: CheckpointStep,
  ): Promise<number> {
    // An automatic scan outlives the in-memory counter of its session (it publishes many
    // times and may continue after a restart); the stored revision alone guards it.
    const session = checkpoint !== undefined || String(context.catalogRevision) === selection.review.sessionRevision;
    if (!session || scope.revisions.catalogRevision !== context.persistedCatalogRevision) {
      throw new Error(CHANGED);
    }
    const chosen = new Set(selection.candidates.map((candidate) => candidate.sourceId));
    // An automatic scan keeps its sources as saved, so the checkpoint's definitions stay true.
    const captured = checkpoint ? scope.sources : selection.review.captured;
    const authorized = captured.map((entry) => entry.source).filter((source) => chosen.has(source.id));
    const planned = await planChunks(context.catalog, selection, authorized, profile);
    const useWindows = (await windows.capabilities(signal)) !== null;
    if (!useWindows && (await batches.capabilities(signal)) === null) {
      throw new Error('Saving scanned channels requires the installed application.');
    }
    let healthRevision = scope.revisions.healthRevision;
    let saved = 0;
    for (const group of runsOf(planned, useWindows ? WINDOW_CHUNK_LIMIT : 1)) {
      let next = context.catalog;
      for (const { chunk } of group) next = applyCompactPatch(next, chunk.catalogPatch, authorized);
      const preferences = { ...context.preferences.snapshot(), sources: next.sources };
      const shared = {
        authorizedSources: authorized,
        expectedCatalogRevision: context.persistedCatalogRevision,
        expectedHealthRevision: healthRevision,
        ...(checkpoint ? { scanCheckpoint: checkpoint.mutation, expectedCheckpointRevision: checkpoint.expectedRevision } : {}),
      };
      try {
        await context.preferences.replaceAtomically(validatePreferences(preferences), async (document) => {
          const receipt: WriteReceipt = useWindows
            ? await windows.commit({ schemaVersion: 1, chunks: group.map((g) => g.chunk), nextPreferences: document, ...shared }, signal)
            : await batches.commit({ schemaVersion: 1, ...group[0]!.chunk, nextPreferences: document, ...shared }, signal);
          context.catalog = next;
          context.catalogRevision += 1;
          context.persistedCatalogRevision = receipt.catalogRevision;
          healthRevision = receipt.healthRevision;
          if (checkpoint) {
            if (receipt.checkpointRevision === undefined) throw new Error('Channel save did not confirm scan progress.');
            checkpoint.committed(receipt.checkpointRevision);
          }
        });
      } catch (error) {
        if (saved > 0) throw new PartialSaveError(saved, error);
        throw error;
      }
      context.renderCatalog();
      saved += group.reduce((count, { channels }) => count + channels.length, 0);
      scope.revisions = { catalogRevision: context.persistedCatalogRevision, healthRevision };
    }
    void recordChecks();
    return saved;
  }

  let capabilities: Promise<CheckpointCapabilities> | undefined;
  const publications = createPublicationObserver();
  const automatic = createAutomaticScan({
    bridge,
    context,
    now,
    platform: () => platform,
    capabilities: () => (capabilities ??= available() ? probeCheckpointCapabilities(bridge) : Promise.resolve({ advance: false, packedReference: false })),
    collect: (source, signal) => host.collect(source, signal),
    revisions: (signal) => batches.revisions(signal),
    scope: () => captured,
    adoptScope: (scope) => {
      captured = scope;
      scanStartedMs = now();
    },
    publish,
    observer: publications,
  });
  host.automatic = {
    ...automatic.host,
    async load(signal) {
      if (!available()) return null;
      await learnPlatform();
      return automatic.host.load(signal);
    },
  };

  // The core turns the saved checks of this scan into the channel list's check marks.
  async function recordChecks(): Promise<void> {
    try {
      await requestNative(bridge, 'record_scan_channel_checks', { sinceMs: Math.max(0, scanStartedMs - 60_000) }, {
        durable: true,
        validate: (value) => value,
        failure: () => undefined,
      });
    } catch {
      // Marks are refreshed by the background checker later.
    }
  }

  return {
    host,
    /** The platform checks run on here, once the core named it. */
    async platform(): Promise<string | undefined> {
      await learnPlatform();
      return platform;
    },
    mediaDiagnostics: () => mediaDiagnostics.snapshot(),
    recovery: () => automatic.recovery(),
    publication: () => publications.snapshot(),
    async dispose(): Promise<void> {
      automatic.dispose();
      await scheduler.dispose();
    },
  };
}
