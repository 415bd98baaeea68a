// The incremental refresh of saved sources: each source is read again and staged in the core as
// the next revision of its snapshot, then the core activates the checks of what changed. A
// source that cannot be read is counted as failed and the others go on; only the capture limit,
// an abort or a changed configuration stop the whole refresh. Nothing here writes the catalog:
// saved channels change only through the checks' own commits afterwards.
import type { CatalogSource } from '../records/catalog_document';
import type { SearchIndexFreshness } from './search_index_freshness';
import type { ActivationReply } from './source_activation';
import type { SourceCollector } from './source_collector';
import { ENTRY_LIMIT, stageSource, type PromotionReceipt, type SnapshotClient } from './source_snapshots';
import { unavailableEntries, type UnavailableEntry } from './discovery_unavailable';

export const SCOPE_REFUSED = 'Source refresh scope or staged entries could not be admitted.';
export const ENGINE_BUSY = 'Source refresh is busy or closed.';
export const PERMISSION_CHANGED = 'Source refresh permission changed.';
export const OWNER_CONTINUES = 'Use the saved scan owner to continue.';

export class IncrementalRefreshCapacityError extends Error {
  constructor() {
    super('Source refresh exceeds the 100,000-entry capture limit. Saved channels remain available.');
    this.name = 'IncrementalRefreshCapacityError';
  }
}

export interface RefreshScope {
  scopeId: string;
  sources: Array<{ source: CatalogSource; sourceRevision: string }>;
  platform: string;
  observerProfile: string;
  query: string;
  region?: string;
  intent: 'refresh' | 'full-recheck' | 'slow';
}

export interface RefreshProgress {
  phase: 'indexing' | 'checking' | 'completed' | 'stopped';
  indexedSources: number;
  failedSources: number;
  indexedEntries: number;
  totalSources?: number;
  activeSource?: number;
  stagedEntries?: number;
  elapsedMilliseconds?: number;
  sourceEntries?: number;
}

export interface SourceRevision {
  sourceId: string;
  sourceRevision: string;
}

export interface IncrementalRefreshDeps {
  collector: SourceCollector;
  snapshots: SnapshotClient;
  /** Activates the checks of these source revisions; the caller adds the query, budget and expected revisions. */
  activate(sources: SourceRevision[], signal: AbortSignal): Promise<ActivationReply>;
  freshness?: SearchIndexFreshness;
  /** Locations that proved dead, with the reason; failures to record them are ignored. */
  reportUnavailable?(entries: UnavailableEntry[]): Promise<void>;
  current?(): boolean;
  now?(): number;
}

export interface RefreshResult {
  status: 'completed' | 'stopped';
  promotions: PromotionReceipt[];
  failedSourceIds: string[];
  activation: ActivationReply | null;
}

const encoder = new TextEncoder();
const fits = (text: unknown, bytes: number, allowEmpty = false) =>
  typeof text === 'string' && (allowEmpty || text !== '') && encoder.encode(text).length <= bytes;

function checkScope(scope: RefreshScope): void {
  const ids = scope.sources.map((entry) => entry.source.id);
  const ok = fits(scope.scopeId, 128) && scope.sources.length <= 100 && new Set(ids).size === ids.length &&
    ids.every((id) => fits(id, 256)) && fits(scope.platform, 256) && fits(scope.observerProfile, 256) &&
    fits(scope.query, 256, true) && ['refresh', 'full-recheck', 'slow'].includes(scope.intent);
  if (!ok) throw new Error(SCOPE_REFUSED);
}

const sameOrigin = (a: CatalogSource, b: CatalogSource) =>
  a.id === b.id && a.kind === b.kind && a.location === b.location && (a.allowHttp === true) === (b.allowHttp === true);

export function createIncrementalRefresh(deps: IncrementalRefreshDeps) {
  const now = deps.now ?? Date.now;
  let busy = false;
  let closed = false;
  let running: AbortController | undefined;

  async function start(scope: RefreshScope, signal: AbortSignal, onProgress?: (progress: RefreshProgress) => void): Promise<RefreshResult> {
    if (busy || closed) throw new Error(ENGINE_BUSY);
    busy = true;
    const controller = new AbortController();
    running = controller;
    const forward = () => controller.abort(signal.reason);
    signal.addEventListener('abort', forward, { once: true });
    if (signal.aborted) forward();
    const promotions: PromotionReceipt[] = [];
    const reused: SourceRevision[] = [];
    const failedSourceIds: string[] = [];
    const failures: Array<{ location: string; failure: unknown }> = [];
    let indexedEntries = 0;
    let capacity = 0;
    const counts = () => ({ indexedSources: promotions.length, failedSources: failedSourceIds.length, indexedEntries });
    const report = (progress: Omit<RefreshProgress, keyof ReturnType<typeof counts>>) => onProgress?.({ ...counts(), ...progress });
    const guard = () => {
      controller.signal.throwIfAborted();
      if (closed || (deps.current && !deps.current())) throw new Error(SCOPE_REFUSED);
    };
    try {
      checkScope(scope);
      const slow = scope.intent === 'slow';
      for (const [index, { source, sourceRevision }] of scope.sources.entries()) {
        guard();
        if (slow && sourceRevision === '0') continue;
        if (slow || deps.freshness?.reusable(source, sourceRevision, scope)) {
          reused.push({ sourceId: source.id, sourceRevision });
          continue;
        }
        if (deps.freshness?.recentlyFailed(source, scope)) {
          failedSourceIds.push(source.id);
          continue;
        }
        const started = now();
        let staged = 0;
        let sourceEntries: number | undefined;
        const indexing = () => report({
          phase: 'indexing', totalSources: scope.sources.length, activeSource: index + 1, stagedEntries: staged,
          elapsedMilliseconds: now() - started, ...(sourceEntries === undefined ? {} : { sourceEntries }),
        });
        indexing();
        const ticker = setInterval(indexing, 1_000);
        let collection: Awaited<ReturnType<SourceCollector['collect']>> | undefined;
        try {
          collection = await deps.collector.collect(source, controller.signal);
          guard();
          const count = collection.entryCount;
          if (!Number.isSafeInteger(count) || count < 0 || count > ENTRY_LIMIT || capacity + count > ENTRY_LIMIT) {
            throw new IncrementalRefreshCapacityError();
          }
          if (!sameOrigin(collection.source, source)) throw new Error(PERMISSION_CHANGED);
          sourceEntries = count;
          const promotion = await stageSource(deps.snapshots, {
            source, sourceRevision, entryCount: count, pages: collection.pages,
            platform: scope.platform, observerProfile: scope.observerProfile,
          }, controller.signal, (next) => {
            staged = next;
          });
          capacity += count;
          promotions.push(promotion);
          indexedEntries += count;
          deps.freshness?.record(source, promotion.sourceRevision, scope.query);
        } catch (error) {
          if (error instanceof IncrementalRefreshCapacityError || controller.signal.aborted || closed ||
            (deps.current && !deps.current())) throw error;
          failedSourceIds.push(source.id);
          deps.freshness?.recordFailure(source);
          failures.push({ location: source.location, failure: error });
        } finally {
          clearInterval(ticker);
          collection?.dispose();
        }
      }
      // A host that does not resolve may be this machine being offline, unless some source was read.
      const unavailable = unavailableEntries(failures, promotions.length > 0);
      if (unavailable.length > 0) await deps.reportUnavailable?.(unavailable).catch(() => undefined);
      guard();
      report({ phase: 'checking' });
      const sources = [...promotions.map(({ sourceId, sourceRevision }) => ({ sourceId, sourceRevision })), ...reused];
      const activation = slow && reused.length === 0 ? null : await deps.activate(sources, controller.signal);
      report({ phase: 'completed' });
      return { status: 'completed', promotions, failedSourceIds, activation };
    } catch (error) {
      if (!controller.signal.aborted) throw error;
      report({ phase: 'stopped' });
      return { status: 'stopped', promotions, failedSourceIds, activation: null };
    } finally {
      signal.removeEventListener('abort', forward);
      running = undefined;
      busy = false;
    }
  }

  return {
    start,
    /** Aborts the current refresh; its start answers "stopped". */
    stop(): void {
      running?.abort();
    },
    /** Activated checks run as the saved scan's own continue, which holds its job and revision. */
    continue(): Promise<never> {
      return Promise.reject(new Error(busy || closed ? ENGINE_BUSY : OWNER_CONTINUES));
    },
    dispose(): void {
      closed = true;
      running?.abort();
      deps.collector.dispose();
    },
  };
}
