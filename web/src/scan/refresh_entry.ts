// The installed application's Refresh of saved sources: continue an unfinished saved scan, or
// read each source again, stage it as the next snapshot revision, let the core activate the
// checks of what changed, and hand those checks on. Nothing here writes the catalog; saved
// channels change only through the checks that follow. The checks themselves are the caller's
// (`runActivatedChecks`), so how they run can change without touching the decision.
import type { CatalogSource } from '../records/catalog_document';
import { withDiscoveryHints } from '../sources/discovery_metadata';
import { streamObserverProfile } from '../records/health_record';
import { createIncrementalRefresh, type RefreshProgress, type RefreshScope, type SourceRevision } from '../sources/incremental_refresh';
import type { SearchIndexFreshness } from '../sources/search_index_freshness';
import { cleanupNotice, type CleanupCoordinator } from './source_cleanup';
import { progressText, type ActivationProgress, type ActivationReply } from '../sources/source_activation';
import type { SourceCollector } from '../sources/source_collector';
import type { UnavailableEntry } from '../sources/discovery_unavailable';
import { type SnapshotClient } from '../sources/source_snapshots';
import type { ScanSummary } from '../native/scan_summary';

export const REFRESH_UNAVAILABLE = 'Incremental source refresh is unavailable.';
export const CONTINUE_UNAVAILABLE = 'Saved scan progress is unavailable for Continue.';
export const OWNERSHIP_UNRECOVERED = 'Saved scan ownership must be recovered before refreshing sources.';
export const CHECKS_UNAVAILABLE = 'Native channel checks are unavailable.';
export const NO_SOURCES = 'Configure an authorized channel source before refreshing.';
export const NOTHING_UPDATED = 'Sources could not be updated. Saved channels are retained.';
export const CONFIGURATION_CHANGED = 'Source refresh configuration changed.';
export const NOT_ACTIVATED = 'Source checks could not be activated.';

export type RefreshIntent = RefreshScope['intent'];


export type RefreshPlan =
  | { kind: 'nothing' }
  | { kind: 'continue'; checkpointRevision: string }
  | { kind: 'refresh'; platform: string; cleanup: boolean };

export interface RefreshRequest {
  intent: RefreshIntent;
  /** Explicit sources; otherwise the saved address sources. */
  sources?: readonly CatalogSource[];
  query: string;
}

/** What a Refresh does, given the saved scan and what checks need; refusals are thrown with their sentence. */
export function planRefresh(input: {
  intent: RefreshIntent;
  explicitSources: boolean;
  query: string;
  summary: Pick<ScanSummary, 'checkpointStatus' | 'storedVersion' | 'unfinished' | 'checkpointRevision'>;
  platform: string | undefined;
  sourceCount: number;
}): RefreshPlan {
  const { intent, summary } = input;
  const unfinished = summary.checkpointStatus === 'valid' && summary.unfinished;
  if (intent === 'slow' && unfinished) return { kind: 'nothing' };
  if (unfinished && intent !== 'full-recheck') {
    if (summary.storedVersion !== 3) throw new Error(CONTINUE_UNAVAILABLE);
    return { kind: 'continue', checkpointRevision: summary.checkpointRevision };
  }
  const packed = summary.checkpointStatus === 'valid' && summary.storedVersion === 3;
  if (summary.checkpointStatus !== 'absent' && !packed) throw new Error(OWNERSHIP_UNRECOVERED);
  if (input.platform === undefined) throw new Error(CHECKS_UNAVAILABLE);
  if (input.sourceCount === 0) throw new Error(NO_SOURCES);
  return {
    kind: 'refresh',
    platform: input.platform,
    cleanup: !input.explicitSources && input.query.trim() === '' && intent !== 'slow' && !unfinished,
  };
}

/** The status line while sources are read, and once the checks are being prepared. */
export function refreshProgressText(progress: RefreshProgress): string {
  const tail = `${progress.indexedEntries} entries indexed · ${progress.failedSources} sources unavailable`;
  if (progress.phase !== 'indexing') return `Preparing channel checks · ${progress.indexedSources} sources updated · ${tail}`;
  const reading = progress.activeSource ?? progress.indexedSources + progress.failedSources + 1;
  const seconds = Math.floor((progress.elapsedMilliseconds ?? 0) / 1000);
  const entries = progress.sourceEntries === undefined
    ? 'Downloading channel list…'
    : `${progress.stagedEntries ?? 0} of ${progress.sourceEntries} entries read`;
  return `Reading source ${reading} of ${progress.totalSources ?? 0} · ${seconds}s · ${entries} · ${tail}`;
}

/** Checks the core prepared for a job; `slow` when they come from a slow pass. */
export interface ActivatedChecks {
  activation: ActivationReply & { jobId: string };
  slow: boolean;
}

/** Runs the activated checks of one job to their end (or until `signal` aborts). */
export type RunActivatedChecks = (checks: ActivatedChecks, signal: AbortSignal) => Promise<void>;

export interface RefreshEntryDeps {
  available(): boolean;
  /** Resolves once the catalog-write chain is idle and the preferences are settled. */
  settle(): Promise<void>;
  readSummary(signal: AbortSignal): Promise<ScanSummary>;
  /** The checking platform, when checks can run here. */
  platform(signal: AbortSignal): Promise<string | undefined>;
  savedSources(): readonly CatalogSource[];
  storedCatalogRevision(): string;
  /** Text that changes whenever the sources, reviewed providers or preferred region change. */
  configuration(): string;
  preferredRegion(): unknown;
  closing(): boolean;
  budgetMs: number;
  snapshots: SnapshotClient;
  activate(request: Record<string, unknown> & { expectedCatalogRevision: string; expectedCheckpointRevision: string },
    signal: AbortSignal, onProgress: (progress: ActivationProgress) => void): Promise<ActivationReply>;
  createCollector(): SourceCollector;
  freshness: SearchIndexFreshness;
  reportUnavailable?(entries: UnavailableEntry[]): Promise<void>;
  /** Continues the unfinished saved scan stored at this checkpoint revision. */
  continueSaved(checkpointRevision: string, signal: AbortSignal): Promise<void>;
  runActivatedChecks: RunActivatedChecks;
  status(text: string): void;
  /** The cleanup coordinator of one full refresh, when the application offers cleanup. */
  cleanup?(expectedCatalogRevision: string, current: () => boolean): CleanupCoordinator;
  /** Tells the user what cleanup did (the status line is the scan's once the checks run). */
  notice?(text: string): void;
  now?(): number;
}

export type RefreshOutcome = 'nothing' | 'continued' | 'checked';

export function createRefreshEntry(deps: RefreshEntryDeps) {
  return async function refresh(request: RefreshRequest, signal: AbortSignal): Promise<RefreshOutcome> {
    if (!deps.available()) throw new Error(REFRESH_UNAVAILABLE);
    await deps.settle();
    signal.throwIfAborted();
    const summary = await deps.readSummary(signal);
    const sources = [...(request.sources ?? deps.savedSources())];
    const platform = await deps.platform(signal);
    const plan = planRefresh({
      intent: request.intent, explicitSources: request.sources !== undefined, query: request.query, summary,
      platform, sourceCount: sources.length,
    });
    if (plan.kind === 'nothing') return 'nothing';
    if (plan.kind === 'continue') {
      await deps.continueSaved(plan.checkpointRevision, signal);
      return 'continued';
    }
    const catalogRevision = deps.storedCatalogRevision();
    const configuration = deps.configuration();
    const current = () => !deps.closing() && !signal.aborted && deps.storedCatalogRevision() === catalogRevision &&
      deps.configuration() === configuration;
    const revisions = [];
    for (const source of sources) revisions.push({ source, sourceRevision: (await deps.snapshots.status(source.id, signal)).sourceRevision });
    const slow = request.intent === 'slow';
    const region = deps.preferredRegion();
    // Each distinct cleanup sentence is told once; the latest also ends the status line.
    const told = new Set<string>();
    let cleanupText: string | undefined;
    const tell = (coordinator: CleanupCoordinator) => {
      cleanupText = cleanupNotice(coordinator.snapshot());
      if (cleanupText === undefined || told.has(cleanupText)) return;
      told.add(cleanupText);
      deps.notice?.(cleanupText);
    };
    const cleanup = plan.cleanup ? deps.cleanup?.(catalogRevision, current) : undefined;
    const collector = deps.createCollector();
    const engine = createIncrementalRefresh({
      collector,
      snapshots: deps.snapshots,
      freshness: deps.freshness,
      current,
      ...(deps.reportUnavailable ? { reportUnavailable: deps.reportUnavailable } : {}),
      ...(deps.now ? { now: deps.now } : {}),
      activate: async (activated: SourceRevision[], activationSignal) => {
        if (activated.length === 0) throw new Error(NOTHING_UPDATED);
        if (cleanup) {
          await cleanup.finish(activationSignal);
          tell(cleanup);
        }
        const hints = await collector.discoveryHints?.(request.query, activationSignal) ?? {};
        if (!current()) throw new Error(CONFIGURATION_CHANGED);
        return deps.activate(withDiscoveryHints({
          schemaVersion: 1, sources: activated, query: request.query,
          ...(region === undefined || region === null ? {} : { preferredRegion: region }),
          budgetMs: deps.budgetMs, mode: request.intent === 'full-recheck' ? 'fullRecheck' : request.intent,
          expectedCatalogRevision: catalogRevision, expectedCheckpointRevision: summary.checkpointRevision,
        }, hints), activationSignal, (progress) => deps.status(progressText(progress)));
      },
    });
    let result;
    let disposal: unknown;
    try {
      if (cleanup) {
        await cleanup.begin();
        if (cleanup.snapshot().status === 'deferred-playback') tell(cleanup);
      }
      result = await engine.start({
        scopeId: crypto.randomUUID(), sources: revisions, platform: plan.platform,
        observerProfile: streamObserverProfile(true, deps.budgetMs), query: request.query, intent: request.intent,
      }, signal, (progress) => {
        // A stopped refresh is reported by its caller.
        if (progress.phase === 'stopped') return;
        const text = refreshProgressText(progress);
        deps.status(progress.phase !== 'indexing' && cleanupText ? `${text} · ${cleanupText}` : text);
      });
    } finally {
      engine.dispose();
      disposal = await cleanup?.dispose().then(() => undefined, (error: unknown) => error);
    }
    if (disposal !== undefined) throw disposal;
    if (result.status === 'stopped') throw signal.reason ?? new DOMException('Refresh stopped.', 'AbortError');
    if (!result.activation) {
      if (slow) return 'nothing';
      throw new Error(NOT_ACTIVATED);
    }
    const { activation } = result;
    if (activation.jobId === null) return 'nothing';
    await deps.runActivatedChecks({ activation: { ...activation, jobId: activation.jobId }, slow }, signal);
    return 'checked';
  };
}
