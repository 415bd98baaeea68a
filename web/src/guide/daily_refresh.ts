// The free guide's daily refresh, the pair that joins it with the Paid TV guide's refresh, and
// the pause that keeps all automatic guide work still while a guide setting changes.
import type { GuideTransport } from './guide_call';
import { refreshDue, refreshPlan } from './guide_queries';
import { GuideRefreshScheduler, type GuideTurn } from './refresh_scheduler';
import type { SummaryClock } from './summary_owner';

export const FREE_REFRESH_FAILED = 'A program guide could not update. Its previous schedule remains available. Retry from Guide.';
export const GUIDE_CLEANUP_UNCONFIRMED = 'Automatic guide cleanup could not be confirmed.';
export const WAKE_FAILED = 'The program guide update could not finish. Retry from Guide.';

const FREE = 'free';

export interface FreeRefreshHooks {
  transport: GuideTransport;
  turn: GuideTurn;
  /** The refresh conditions: automatic work allowed, updates on, ready, visible, foreground, idle. */
  canRun(): boolean;
  /** No scan playback check busy, the player idle, the guide not the primary page, Paid TV guide closed. */
  canTake(): boolean;
  /** After a guide changed: the visible guide, the guide area, a cache-only connection, the list. */
  changed(): void;
  status(text: string): void;
  clock?: SummaryClock;
}

/** The free guide's instance of the refresh scheduler; it holds the guide while it refreshes. */
export function freeGuideRefresh(hooks: FreeRefreshHooks): GuideRefreshScheduler {
  const now = () => (hooks.clock ?? { now: Date.now }).now();
  // How far the core's clock is ahead of the page's, as of the last plan.
  let coreAhead = 0;
  return new GuideRefreshScheduler({
    ...(hooks.clock ? { clock: hooks.clock } : {}),
    canRun: hooks.canRun,
    canAcquire: () => hooks.canTake() && hooks.turn.free(FREE),
    plan: async (signal) => {
      const plan = await refreshPlan(hooks.transport, signal);
      const local = now();
      coreAhead = plan.nowMs - local;
      // The core's due times are on its clock: keep only how far ahead each is.
      return plan.sources.map((entry) => ({ ...entry, nextDueMs: local + Math.max(0, entry.nextDueMs - plan.nowMs) }));
    },
    refresh: async (entry, signal) => {
      hooks.turn.holder = FREE;
      try {
        const receipt = await refreshDue(hooks.transport, entry, signal);
        return { status: receipt.status, nextDueMs: Math.max(0, receipt.nextDueMs - coreAhead) };
      } finally {
        if (hooks.turn.holder === FREE) hooks.turn.holder = null;
      }
    },
    onChanged: hooks.changed,
    onError: () => hooks.status(FREE_REFRESH_FAILED),
  });
}

export interface Refresher {
  wake(): Promise<void>;
  suspend(): Promise<void>;
  dispose(): Promise<void>;
}

export interface DailyRefreshHooks {
  free: Refresher;
  paid?: Refresher;
  warn(reason: 'free-refresh-cleanup' | 'paid-refresh-cleanup'): void;
}

/** `dailyGuideRefresh`: wakes, suspends and disposes both refreshes. */
export function dailyGuideRefresh(hooks: DailyRefreshHooks): Refresher {
  const both = (work: (r: Refresher) => Promise<void>) =>
    Promise.allSettled([work(hooks.free), hooks.paid ? work(hooks.paid) : Promise.resolve()]);
  return {
    async wake() {
      const [free, paid] = await both((r) => r.wake());
      if (free.status === 'rejected') throw free.reason;
      if (paid?.status === 'rejected') throw paid.reason;
    },
    async suspend() {
      const [free, paid] = await both((r) => r.suspend());
      if (free.status === 'rejected') hooks.warn('free-refresh-cleanup');
      if (paid?.status === 'rejected') hooks.warn('paid-refresh-cleanup');
    },
    async dispose() {
      const results = await both((r) => r.dispose());
      if (results.some((r) => r.status === 'rejected')) throw new Error(GUIDE_CLEANUP_UNCONFIRMED);
    },
  };
}

export interface PauseHooks {
  automaticGuides: { suspend(): Promise<void> };
  dailyRefresh: Refresher;
  closing(): boolean;
  /** Wakes the daily refresh and the automatic source refresh. */
  wake(): Promise<void>;
}

/** `withPausedGuideUpdates` and `wakeDailyRefresh` of the application context. */
export function guideUpdatePause(hooks: PauseHooks) {
  let pending = 0;
  const wakeDailyRefresh = async () => {
    try {
      await hooks.wake();
    } catch {
      throw new Error(WAKE_FAILED);
    }
  };
  return {
    pending: () => pending > 0,
    wakeDailyRefresh,
    async withPausedGuideUpdates<T>(work: () => Promise<T>): Promise<T> {
      pending += 1;
      try {
        const stopped = await Promise.allSettled([hooks.automaticGuides.suspend(), hooks.dailyRefresh.suspend()]);
        if (stopped.some((r) => r.status === 'rejected')) throw new Error(GUIDE_CLEANUP_UNCONFIRMED);
        return await work();
      } finally {
        pending -= 1;
        if (pending === 0 && !hooks.closing()) void wakeDailyRefresh().catch(() => undefined);
      }
    },
  };
}
