// The automatic refresh of saved guides while the application is idle: a round reads which
// sources are due, refreshes them one at a time, remembers each source's next due time and sleeps
// until the earliest (at most a day, so a changed clock is noticed). Failures back off 15 minutes.
// The free and the Paid TV guide each run one; they take turns through `GuideTurn`.
import { isAbortError } from './guide_call';
import { WALL_CLOCK, type SummaryClock } from './summary_owner';

export const BACKOFF_MS = 900_000;
export const LONGEST_SLEEP_MS = 86_400_000;
export const ROUND_FAILED = 'Automatic program guide refresh could not finish. Retry from Guide.';
export const ROUND_CANCEL_UNCONFIRMED = 'Program guide refresh cancellation could not be confirmed.';

export interface PlanEntry {
  sourceId: string;
  sourceRevision: number;
  /** On the local clock. */
  nextDueMs: number;
}

export interface RefreshOutcome {
  status: 'refreshed' | 'not-modified' | 'not-due' | 'deferred';
  /** On the local clock. */
  nextDueMs: number;
}

export interface SchedulerHooks {
  canRun(): boolean;
  canAcquire?(): boolean;
  plan(signal: AbortSignal): Promise<readonly PlanEntry[]>;
  refresh(entry: PlanEntry, signal: AbortSignal): Promise<RefreshOutcome>;
  onChanged?(): void;
  onError?(text: string): void;
  clock?: SummaryClock;
}

/** Which guide refresh holds the guide now: the free and the paid one never run together. */
export class GuideTurn {
  holder: string | null = null;

  free(name: string): boolean {
    return this.holder === null || this.holder === name;
  }
}

const planOk = (entries: readonly PlanEntry[]) => Array.isArray(entries) && entries.length <= 1_000 &&
  new Set(entries.map((e) => e.sourceId)).size === entries.length &&
  entries.every((e) => typeof e.sourceId === 'string' && e.sourceId !== '' && Number.isSafeInteger(e.sourceRevision) &&
    e.sourceRevision >= 0 && Number.isSafeInteger(e.nextDueMs) && e.nextDueMs >= 0);

export class GuideRefreshScheduler {
  readonly #hooks: SchedulerHooks;
  readonly #clock: SummaryClock;
  readonly #memory = new Map<string, { revision: number; dueMs: number }>();
  #disposed = false;
  #generation = 0;
  #timer: unknown;
  #round: { promise: Promise<void>; controller: AbortController } | undefined;
  #backoffUntil = -Infinity;

  constructor(hooks: SchedulerHooks) {
    this.#hooks = hooks;
    this.#clock = hooks.clock ?? WALL_CLOCK;
  }

  get running(): boolean {
    return this.#round !== undefined;
  }

  async wake(): Promise<void> {
    if (this.#disposed) return;
    if (!this.#hooks.canRun()) return this.suspend();
    if (this.#hooks.canAcquire && !this.#hooks.canAcquire()) {
      await this.suspend();
      this.#arm(BACKOFF_MS);
      return;
    }
    const round = this.#round;
    if (round) {
      await round.promise;
      if (round.controller.signal.aborted) return this.wake();
      return;
    }
    const now = this.#clock.now();
    if (now < this.#backoffUntil) {
      this.#arm(this.#backoffUntil - now);
      return;
    }
    const controller = new AbortController();
    const generation = this.#generation;
    const promise = this.#run(generation, controller.signal).finally(() => {
      if (this.#round?.controller === controller) this.#round = undefined;
    });
    this.#round = { promise, controller };
    await promise;
  }

  async suspend(): Promise<void> {
    this.#generation += 1;
    this.#clear();
    const round = this.#round;
    round?.controller.abort();
    await round?.promise.catch(() => undefined);
  }

  async dispose(): Promise<void> {
    this.#disposed = true;
    await this.suspend();
  }

  #clear(): void {
    if (this.#timer !== undefined) this.#clock.clearTimeout(this.#timer);
    this.#timer = undefined;
  }

  #arm(ms: number): void {
    this.#clear();
    if (this.#disposed) return;
    const delay = Math.min(LONGEST_SLEEP_MS, Math.max(1, ms));
    this.#timer = this.#clock.setTimeout(() => {
      this.#timer = undefined;
      void this.wake().catch(() => undefined);
    }, delay);
  }

  #fail(text: string): void {
    this.#backoffUntil = this.#clock.now() + BACKOFF_MS;
    this.#hooks.onError?.(text);
    this.#arm(BACKOFF_MS);
  }

  async #run(generation: number, signal: AbortSignal): Promise<void> {
    const hooks = this.#hooks;
    let entries: readonly PlanEntry[];
    try {
      entries = await hooks.plan(signal);
      if (!planOk(entries)) throw new Error(ROUND_FAILED);
    } catch (error) {
      if (signal.aborted) return this.#aborted(error);
      return this.#fail(ROUND_FAILED);
    }
    const planned = new Set(entries.map((e) => e.sourceId));
    for (const id of [...this.#memory.keys()]) if (!planned.has(id)) this.#memory.delete(id);
    let earliest = Infinity;
    for (const entry of entries) {
      if (generation !== this.#generation || signal.aborted) return;
      if (hooks.canAcquire && !hooks.canAcquire()) {
        this.#arm(BACKOFF_MS);
        return;
      }
      const remembered = this.#memory.get(entry.sourceId);
      const dueMs = Math.max(entry.nextDueMs, remembered?.revision === entry.sourceRevision ? remembered.dueMs : -Infinity);
      const now = this.#clock.now();
      if (dueMs > now) {
        earliest = Math.min(earliest, dueMs);
        continue;
      }
      let nextDue: number;
      try {
        const outcome = await hooks.refresh(entry, signal);
        nextDue = outcome.nextDueMs;
        const later = this.#clock.now();
        if (outcome.status === 'deferred' || nextDue <= later) nextDue = Math.max(nextDue, later + BACKOFF_MS);
        if (outcome.status === 'refreshed') hooks.onChanged?.();
      } catch (error) {
        if (signal.aborted) return this.#aborted(error);
        nextDue = this.#clock.now() + BACKOFF_MS;
        hooks.onError?.(error instanceof Error ? error.message : ROUND_FAILED);
      }
      this.#memory.set(entry.sourceId, { revision: entry.sourceRevision, dueMs: nextDue });
      earliest = Math.min(earliest, nextDue);
    }
    if (generation !== this.#generation) return;
    this.#arm(earliest === Infinity ? LONGEST_SLEEP_MS : earliest - this.#clock.now());
  }

  #aborted(error: unknown): void {
    if (!isAbortError(error)) this.#hooks.onError?.(ROUND_CANCEL_UNCONFIRMED);
  }
}
