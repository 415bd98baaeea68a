// The automatic guide build: keeps the guide connected to the user's channels without the user
// opening the guide. It tries the candidate feeds in rank order, uses a saved schedule that is
// still good, fetches and saves the others, and links them to the catalog through the core's
// cached matching. It yields to playback, scans and dialogs and runs one build at a time.
import type { ConnectionReceipt, MaintenanceValue, PreviewReceipt } from '../native/guide_replies';
import { abortError, coreCode, isAbortError } from './guide_call';
import { checkProvider, providerKey, RetryTable, type Provider, type RankedProvider } from './build_candidates';
import { WALL_CLOCK, type SummaryClock } from './summary_owner';

export const BUILD_CANCELED = 'Program guide build canceled.';
export const SNAPSHOT_INVALID = 'The program guide build snapshot is invalid.';
export const BUILD_PREVIEW_INVALID = 'The program guide preview receipt is invalid.';
export const MAINTENANCE_RECEIPT_INVALID = 'The guide maintenance receipt is invalid.';
export const CONFIGURATION_CHANGED = 'Guide configuration changed.';
export const WANTED_CHECK_MS = 250;
export const CACHED_CHECK_MS = 100;
const CANCEL_CODES = new Set(['canceled', 'guide-cancelled', 'application-closing']);
const MAINTENANCE_VALUES = new Set(['skipped', 'compacted', 'deferred', 'failed', 'reopen-required']);
const CONNECT_EVERY = 4;

export type BuildPhase = 'capturing' | 'reading-playlists' | 'checking-cache' | 'connecting' | 'fetching' | 'publishing' |
  'optimizing' | 'completed';

export interface BuildProgress {
  connected: number;
  unmatched: number;
  checked: number;
  failed: number;
  skipped: number;
  total: number;
  attempted: number;
  phase: BuildPhase;
  unmappedAmbiguous: number | null;
  mappingConflictAssessment: 'complete' | 'not-assessed';
  preservedMappingConflicts: number | null;
  discoveryFailed?: number;
  maintenance?: MaintenanceValue;
  deferred?: true;
  cacheOnly?: true;
}

export interface BuildSnapshot {
  catalogRevision: string;
  channelCount: number;
  providers: readonly RankedProvider[];
  discoveryFailed?: number;
  catalogCountries?: readonly string[];
}

export interface BuildHooks {
  canRequest(): boolean;
  canRun(): boolean;
  canRunFull(): boolean;
  onDeferred(): void;
  onDeferredError(error: unknown): void;
  isCurrent(catalogRevision: string): boolean;
  isScopeCurrent(): boolean;
  /** The build's snapshot with its candidates ranked; `reading` is called before the playlists are read. */
  capture(signal: AbortSignal, reading: () => void): Promise<BuildSnapshot>;
  cacheReady(provider: Provider, signal: AbortSignal): Promise<boolean>;
  acquisitionAllowed(provider: Provider, snapshot: BuildSnapshot, signal: AbortSignal): Promise<boolean>;
  preview(provider: Provider, signal: AbortSignal, onTicket: (ticket: string) => void): Promise<PreviewReceipt>;
  publishCache(receipt: PreviewReceipt, signal: AbortSignal): Promise<number>;
  connectScopeLatest(snapshot: BuildSnapshot, signal: AbortSignal): Promise<ConnectionReceipt>;
  connectCacheOnly(signal: AbortSignal): Promise<ConnectionReceipt>;
  maintain(signal: AbortSignal): Promise<MaintenanceValue | undefined>;
  settlePreviews(): Promise<void>;
  discard(ticket: string): Promise<void>;
  onProgress(progress: Readonly<BuildProgress>): void;
  clock?: SummaryClock;
}

const zero = (phase: BuildPhase): BuildProgress => ({
  connected: 0, unmatched: 0, checked: 0, failed: 0, skipped: 0, total: 0, attempted: 0, phase,
  unmappedAmbiguous: null, mappingConflictAssessment: 'not-assessed', preservedMappingConflicts: null,
});

/** The answer of a run that had to wait for playback or browsing. */
export const deferredProgress = (): Readonly<BuildProgress> => Object.freeze({ ...zero('completed'), deferred: true, maintenance: 'deferred' });

function checkSnapshot(snapshot: BuildSnapshot): void {
  const s = snapshot;
  const counted = (v: unknown, max: number) => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 && v <= max;
  if (typeof s !== 'object' || s === null || typeof s.catalogRevision !== 'string' || !/^(0|[1-9][0-9]{0,18})$/.test(s.catalogRevision) ||
    !counted(s.channelCount, 100_000) || !Array.isArray(s.providers) || s.providers.length > 1_000 ||
    (s.discoveryFailed !== undefined && !counted(s.discoveryFailed, 100)) ||
    (s.catalogCountries !== undefined && (!Array.isArray(s.catalogCountries) || s.catalogCountries.length > 300 ||
      !s.catalogCountries.every((c) => typeof c === 'string' && /^[A-Z]{2}$/.test(c))))) {
    throw new Error(SNAPSHOT_INVALID);
  }
}

/** The build's cancellation for an abort, or for a core code that an abort produced. */
function asCancellation(error: unknown, signal: AbortSignal): unknown {
  const code = coreCode(error);
  if (signal.aborted && (isAbortError(error) || (code !== undefined && CANCEL_CODES.has(code)))) return abortError(BUILD_CANCELED);
  return error;
}

interface Running {
  kind: 'full' | 'cached';
  controller: AbortController;
  promise: Promise<unknown>;
}

export class GuideBuildEngine {
  readonly #hooks: BuildHooks;
  readonly #clock: SummaryClock;
  readonly #retry = new RetryTable();
  #disposed = false;
  #fatal: unknown;
  #fatalReported = false;
  #wantedFull: { automatic: boolean; signal?: AbortSignal } | undefined;
  #wantedCached = false;
  #deferralReported = false;
  #requestedDuringRun = false;
  #running: Running | undefined;
  #timer: unknown;
  #owned = new Set<string>();

  constructor(hooks: BuildHooks) {
    this.#hooks = hooks;
    this.#clock = hooks.clock ?? WALL_CLOCK;
  }

  get wanted(): boolean {
    return this.#wantedFull !== undefined || this.#wantedCached;
  }

  /** One full build now (the guide page's Find); deferred while playback or browsing is busy. */
  async run(signal?: AbortSignal): Promise<Readonly<BuildProgress>> {
    if (this.#disposed) throw abortError(BUILD_CANCELED);
    if (this.#fatal !== undefined) throw this.#fatal;
    const running = this.#running;
    if (running?.kind === 'full') return running.promise as Promise<Readonly<BuildProgress>>;
    if (running) await running.promise.catch(() => undefined);
    if (!this.#hooks.canRun() || !this.#hooks.canRunFull()) return this.#defer(false, signal);
    return this.#start('full', false, signal) as Promise<Readonly<BuildProgress>>;
  }

  /** Asks for an automatic full build when automatic work is allowed. */
  request(): void {
    if (this.#disposed || !this.#hooks.canRequest()) return;
    if (this.#running?.kind === 'full') this.#requestedDuringRun = true;
    else this.#wantedFull ??= { automatic: true };
    this.#arm();
  }

  /** Asks for a cache-only connection (no fetching). */
  requestCached(): void {
    if (this.#disposed) return;
    this.#wantedCached = true;
    this.#arm();
  }

  /** Stops the running build so that playback can start, keeping it wanted. */
  async preparePlayback(): Promise<void> {
    const running = this.#running;
    if (!running) return;
    if (running.kind === 'full') this.#wantedFull ??= { automatic: true };
    else this.#wantedCached = true;
    running.controller.abort();
    await running.promise.catch(() => undefined);
    this.#arm();
  }

  /** Resumes wanted work. */
  wake(): void {
    this.#tick();
  }

  /** Stops everything, waits, discards owned previews and forgets a remembered failure. */
  async suspend(): Promise<void> {
    this.#wantedFull = undefined;
    this.#wantedCached = false;
    this.#clearTimer();
    const running = this.#running;
    running?.controller.abort();
    await running?.promise.catch(() => undefined);
    await this.#discardOwned();
    this.#fatal = undefined;
    this.#fatalReported = false;
  }

  async dispose(): Promise<void> {
    this.#disposed = true;
    await this.suspend();
  }

  #defer(automatic: boolean, signal?: AbortSignal): Readonly<BuildProgress> {
    this.#wantedFull = { automatic: (this.#wantedFull?.automatic ?? true) && automatic, ...(signal ? { signal } : {}) };
    if (!this.#deferralReported) {
      this.#deferralReported = true;
      this.#hooks.onDeferred();
    }
    this.#arm();
    return deferredProgress();
  }

  #clearTimer(): void {
    if (this.#timer !== undefined) this.#clock.clearTimeout(this.#timer);
    this.#timer = undefined;
  }

  #arm(): void {
    if (this.#disposed || this.#timer !== undefined) return;
    if (!this.wanted && this.#running?.kind !== 'cached') return;
    const ms = this.#running?.kind === 'cached' ? CACHED_CHECK_MS : WANTED_CHECK_MS;
    this.#timer = this.#clock.setTimeout(() => {
      this.#timer = undefined;
      this.#tick();
      this.#arm();
    }, ms);
  }

  #tick(): void {
    if (this.#disposed || this.#fatal !== undefined) return;
    const hooks = this.#hooks;
    const running = this.#running;
    if (running) {
      if (running.kind === 'cached' && !hooks.canRun()) running.controller.abort();
      return;
    }
    const full = this.#wantedFull;
    if (full && hooks.canRun() && hooks.canRunFull() && (!full.automatic || hooks.canRequest()) && !full.signal?.aborted) {
      void this.#start('full', full.automatic, full.signal).catch(() => undefined);
    } else if (full?.signal?.aborted) {
      this.#wantedFull = undefined;
    } else if (!running && this.#wantedCached && hooks.canRun()) {
      void this.#start('cached', true).catch(() => undefined);
    }
  }

  #start(kind: 'full' | 'cached', automatic: boolean, signal?: AbortSignal): Promise<unknown> {
    if (kind === 'full') {
      this.#wantedFull = undefined;
      this.#deferralReported = false;
    } else {
      this.#wantedCached = false;
    }
    const controller = new AbortController();
    const relay = () => controller.abort();
    signal?.addEventListener('abort', relay, { once: true });
    const work = kind === 'full' ? this.#full(controller.signal, automatic) : this.#cached(controller.signal);
    const promise = work.catch((error: unknown) => {
      const failure = asCancellation(error, controller.signal);
      if (!isAbortError(failure)) this.#remember(failure);
      throw failure;
    }).finally(() => {
      signal?.removeEventListener('abort', relay);
      if (this.#running?.controller === controller) this.#running = undefined;
      this.#arm();
    });
    this.#running = { kind, controller, promise };
    this.#clearTimer();
    this.#arm();
    return promise;
  }

  #remember(error: unknown): void {
    this.#fatal = error;
    if (!this.#fatalReported) {
      this.#fatalReported = true;
      this.#hooks.onDeferredError(error);
    }
  }

  async #discardOwned(): Promise<void> {
    for (const ticket of [...this.#owned]) {
      this.#owned.delete(ticket);
      await this.#hooks.discard(ticket).catch(() => undefined);
    }
  }

  #applyReceipt(progress: BuildProgress, receipt: ConnectionReceipt): void {
    progress.connected += receipt.matched;
    progress.unmatched = receipt.unmatched;
    progress.unmappedAmbiguous = receipt.ambiguous ?? null;
    progress.mappingConflictAssessment = receipt.mappingConflictAssessment === 'complete' ? 'complete' : 'not-assessed';
    progress.preservedMappingConflicts = receipt.mappingConflictAssessment === 'complete' ? receipt.preservedMappingConflicts ?? 0 : null;
  }

  async #cached(signal: AbortSignal): Promise<Readonly<BuildProgress>> {
    const progress: BuildProgress = { ...zero('connecting'), cacheOnly: true };
    const receipt = await this.#hooks.connectCacheOnly(signal);
    this.#applyReceipt(progress, receipt);
    progress.phase = 'completed';
    this.#hooks.onProgress(Object.freeze({ ...progress }));
    return Object.freeze(progress);
  }

  async #full(signal: AbortSignal, automatic: boolean): Promise<Readonly<BuildProgress>> {
    const hooks = this.#hooks;
    const progress = zero('capturing');
    const report = () => hooks.onProgress(Object.freeze({ ...progress }));
    report();
    if (!hooks.isScopeCurrent()) this.#retry.clear();
    const nowMs = this.#clock.now();
    await hooks.settlePreviews();
    const snapshot = await hooks.capture(signal, () => {
      progress.phase = 'reading-playlists';
      report();
    });
    checkSnapshot(snapshot);
    const providers = snapshot.providers.map((p) => ({ ...checkProvider(p), rank: p.rank }));
    this.#retry.keep(providers.map(providerKey), nowMs);
    progress.total = providers.length;
    if (snapshot.discoveryFailed !== undefined) progress.discoveryFailed = snapshot.discoveryFailed;
    const current = () => !signal.aborted && hooks.canRun() && (!automatic || hooks.canRequest()) && hooks.isScopeCurrent() &&
      hooks.isCurrent(snapshot.catalogRevision);
    const connect = async () => {
      progress.phase = 'connecting';
      report();
      this.#applyReceipt(progress, await hooks.connectScopeLatest(snapshot, signal));
    };
    await connect();
    let published = 0;
    let sinceConnect = 0;
    this.#requestedDuringRun = false;
    for (const provider of providers) {
      if (!current()) throw abortError(BUILD_CANCELED);
      await this.#tryProvider(provider, snapshot, signal, automatic, progress, report, async () => {
        published += 1;
        sinceConnect += 1;
        if (published === 1 || sinceConnect >= CONNECT_EVERY) {
          sinceConnect = 0;
          await connect();
        }
      }, current);
      progress.attempted += 1;
      report();
    }
    if (sinceConnect > 0 || this.#requestedDuringRun) {
      if (this.#requestedDuringRun) this.#wantedFull ??= { automatic: true };
      await connect();
    }
    progress.phase = 'optimizing';
    report();
    try {
      const value = (await hooks.maintain(signal)) ?? 'skipped';
      if (!MAINTENANCE_VALUES.has(value)) throw new Error(MAINTENANCE_RECEIPT_INVALID);
      progress.maintenance = value;
    } catch (error) {
      if (signal.aborted) throw error;
      progress.maintenance = 'failed';
    }
    progress.phase = 'completed';
    report();
    return Object.freeze({ ...progress });
  }

  async #tryProvider(
    provider: Provider,
    snapshot: BuildSnapshot,
    signal: AbortSignal,
    automatic: boolean,
    progress: BuildProgress,
    report: () => void,
    onPublished: () => Promise<void>,
    current: () => boolean,
  ): Promise<void> {
    const hooks = this.#hooks;
    const key = providerKey(provider);
    const nowMs = this.#clock.now();
    let ticket: string | undefined;
    let fetching = false;
    // Every step of one provider fails that provider alone: a saved schedule that cannot be read
    // (a busy database, an invalid reply) counts it failed, and the next provider is tried.
    try {
      progress.phase = 'checking-cache';
      report();
      if (await hooks.cacheReady(provider, signal)) {
        this.#retry.forget(key);
        progress.checked += 1;
        return;
      }
      if (new URL(provider.location).protocol === 'http:' && !provider.allowHttp) {
        progress.skipped += 1;
        return;
      }
      if (automatic && this.#retry.waiting(key, nowMs)) {
        progress.skipped += 1;
        return;
      }
      if (automatic && !(await hooks.acquisitionAllowed(provider, snapshot, signal))) {
        progress.skipped += 1;
        return;
      }
      fetching = true;
      progress.phase = 'fetching';
      report();
      const receipt = await hooks.preview(provider, signal, (t) => {
        ticket = t;
        this.#owned.add(t);
      });
      ticket = receipt.ticket;
      this.#owned.add(receipt.ticket);
      const revisionOk = receipt.proposed ? receipt.sourceRevision === 0 : receipt.sourceRevision >= 1;
      if (typeof receipt.ticket !== 'string' || receipt.ticket === '' || receipt.ticket.length > 256 || !revisionOk) {
        throw new Error(BUILD_PREVIEW_INVALID);
      }
      fetching = false;
      progress.phase = 'publishing';
      report();
      if (!hooks.isScopeCurrent()) throw abortError(CONFIGURATION_CHANGED);
      await hooks.publishCache(receipt, signal);
      this.#owned.delete(receipt.ticket);
      ticket = undefined;
      this.#retry.forget(key);
      progress.checked += 1;
      await onPublished();
    } catch (error) {
      if (ticket !== undefined && this.#owned.delete(ticket)) await hooks.discard(ticket).catch(() => undefined);
      const failure = asCancellation(error, signal);
      if (isAbortError(failure) || !current()) throw isAbortError(failure) ? failure : abortError(BUILD_CANCELED);
      if (fetching) this.#retry.failed(key, this.#clock.now());
      progress.failed += 1;
    }
  }
}

export const BUILD_QUEUED = 'Guide update queued until playback and browsing stop. Previous schedules remain available.';
export const BUILD_FAILED = 'Program guide work could not finish. Previous schedules remain available.';

/** The status line of a progress report. */
export function buildProgressText(progress: Readonly<BuildProgress>): string {
  const conflicts = progress.preservedMappingConflicts ?? 0;
  const note = progress.mappingConflictAssessment === 'complete' && conflicts > 0
    ? ` · ${conflicts} channels have multiple matching guides; your current choices were kept` : '';
  if (progress.cacheOnly) return `Saved guide listings checked${note}.`;
  return `Program guides: ${progress.attempted} of ${progress.total} sources checked · ${progress.failed} unavailable${note}`;
}
