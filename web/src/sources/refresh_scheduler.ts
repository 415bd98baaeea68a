// Runs the automatic refresh of saved sources on the user's cadence. It plans one timer for the
// next due time (never more than a day ahead, so a changed clock is noticed), records the attempt
// before running it, and plans again from that record: a computer that slept through many
// intervals runs one refresh when woken, not one per missed interval.
import { nextRefreshAttempt, type RefreshCadence } from '../records/preferences';

export const LONGEST_WAIT_MS = 86_400_000;
export const AUTOMATIC_FAILED = 'Automatic update could not finish. Your saved channels remain available. Use Refresh to retry.';
export const TIMER_FAILED = 'Daily source refresh could not finish. Retry from Sources.';
const CANCELED_BEFORE_WRITE = 'Automatic refresh attempt was canceled before its settings write.';

export interface RefreshSchedulerDeps {
  now(): number;
  settings(): { cadence: RefreshCadence; attemptAt: number };
  /** Whether automatic work may run now (ready, visible, nothing else running, a saved address source). */
  mayRun(): boolean;
  closing(): boolean;
  /** Stores the attempt time in the preferences. */
  recordAttempt(at: number, signal: AbortSignal): Promise<void>;
  /** The refresh itself (the manual refresh in automatic mode). */
  run(signal: AbortSignal): Promise<void>;
  notice(text: string): void;
  setTimer?: (work: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

/** How long to wait from `now` for the next attempt; null means never. */
export function refreshWait(cadence: RefreshCadence, attemptAt: number, now: number): number | null {
  if (!Number.isSafeInteger(attemptAt) || attemptAt < 0) throw new Error('Invalid refresh attempt.');
  if (!Number.isFinite(now)) throw new Error('Invalid refresh clock.');
  const due = nextRefreshAttempt(cadence, attemptAt);
  return due === null ? null : Math.max(0, due - now);
}

export interface RefreshScheduler {
  wake(): void;
  suspend(): void;
  dispose(): void;
  readonly attempting: boolean;
}

export function createRefreshScheduler(deps: RefreshSchedulerDeps): RefreshScheduler {
  const setTimer = deps.setTimer ?? ((work, ms) => setTimeout(work, ms));
  const clearTimer = deps.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
  let timer: unknown;
  let attempt: AbortController | undefined;
  let disposed = false;

  const clear = () => {
    if (timer !== undefined) clearTimer(timer);
    timer = undefined;
  };

  function wake(): void {
    clear();
    if (disposed || attempt || !deps.mayRun()) return;
    const { cadence, attemptAt } = deps.settings();
    let wait: number | null;
    try {
      wait = refreshWait(cadence, attemptAt, deps.now());
    } catch {
      return;
    }
    if (wait === null) return;
    timer = setTimer(() => void fire(), Math.min(wait, LONGEST_WAIT_MS));
  }

  async function fire(): Promise<void> {
    timer = undefined;
    if (disposed || attempt || !deps.mayRun()) return;
    const { cadence, attemptAt } = deps.settings();
    const wait = refreshWait(cadence, attemptAt, deps.now());
    if (wait === null || wait > 0) return wake();
    const controller = new AbortController();
    attempt = controller;
    let recorded = false;
    try {
      if (controller.signal.aborted || deps.closing()) throw new Error(CANCELED_BEFORE_WRITE);
      await deps.recordAttempt(deps.now(), controller.signal);
      recorded = true;
      await deps.run(controller.signal);
    } catch {
      if (!controller.signal.aborted && !deps.closing()) deps.notice(recorded ? AUTOMATIC_FAILED : TIMER_FAILED);
    } finally {
      if (attempt === controller) attempt = undefined;
      wake();
    }
  }

  return {
    wake,
    suspend() {
      clear();
      attempt?.abort();
      attempt = undefined;
    },
    dispose() {
      disposed = true;
      clear();
      attempt?.abort();
      attempt = undefined;
    },
    get attempting() {
      return attempt !== undefined;
    },
  };
}
