// The Paid TV guide's automatic refresh: the refresh scheduler over the one account the Paid TV
// library shows. Its guide is due three hours after it was fetched; a change of account mid-way
// defers the round, and a download under way for the old account is abandoned.
import { GuideRefreshScheduler, type GuideTurn, type PlanEntry, type RefreshOutcome } from './refresh_scheduler';
import type { SummaryClock } from './summary_owner';
import type { AccountGuideStatus, GuideAccount } from '../library/account_guide_client';

export const PAID_DUE_MS = 10_800_000;
export const SELECTION_CHANGED = 'Account selection changed.';
export const PAID_CLEANUP_UNCONFIRMED = 'Automatic Paid TV guide cleanup could not be confirmed.';

const PAID = 'paid';

/** The account the Paid TV library shows now, under a key that changes with it. */
export interface PaidScope {
  identity: string;
  account: GuideAccount;
}

export interface PaidRefreshHooks {
  scope(): PaidScope | null;
  guide: {
    status(account: GuideAccount, signal?: AbortSignal): Promise<AccountGuideStatus | null>;
    refresh(account: GuideAccount, signal?: AbortSignal, options?: { automatic?: boolean }): Promise<AccountGuideStatus>;
  };
  /** Calls `changed` whenever the shown account or its revision changes; answers the removal. */
  subscribe(changed: () => void): () => void;
  turn: GuideTurn;
  canRun(): boolean;
  canTake(): boolean;
  onChanged?(): void;
  status(text: string): void;
  clock?: SummaryClock;
}

/** Aborts with `reason` as an abort error, so the scheduler takes it as a cancellation. */
const abortWith = (controller: AbortController, reason: string) => controller.abort(new DOMException(reason, 'AbortError'));

export function paidGuideRefresh(hooks: PaidRefreshHooks): GuideRefreshScheduler & { dispose(): Promise<void> } {
  const now = () => (hooks.clock ?? { now: Date.now }).now();
  const running = new Set<AbortController>();
  let planned: string | null = null;

  const plan = async (signal: AbortSignal): Promise<PlanEntry[]> => {
    const scope = hooks.scope();
    planned = scope?.identity ?? null;
    if (scope === null) return [];
    const status = await hooks.guide.status(scope.account, signal);
    if (status === null) return [];
    return [{ sourceId: scope.account.id, sourceRevision: status.revision, nextDueMs: status.fetchedMs + PAID_DUE_MS }];
  };

  const refresh = async (entry: PlanEntry, signal: AbortSignal): Promise<RefreshOutcome> => {
    const scope = hooks.scope();
    if (scope === null || scope.identity !== planned || scope.account.id !== entry.sourceId) {
      return { status: 'deferred', nextDueMs: now() + PAID_DUE_MS };
    }
    // The scheduler's signal, joined by a change of account.
    const controller = new AbortController();
    const follow = () => abortWith(controller, signal.reason instanceof DOMException ? signal.reason.message : SELECTION_CHANGED);
    signal.addEventListener('abort', follow, { once: true });
    running.add(controller);
    hooks.turn.holder = PAID;
    try {
      const status = await hooks.guide.status(scope.account, controller.signal);
      if (controller.signal.aborted) throw controller.signal.reason;
      if (status === null || status.revision !== entry.sourceRevision || status.fetchedMs + PAID_DUE_MS > now()) {
        return { status: 'not-due', nextDueMs: (status?.fetchedMs ?? now()) + PAID_DUE_MS };
      }
      const fresh = await hooks.guide.refresh(scope.account, controller.signal, { automatic: true });
      if (controller.signal.aborted) throw controller.signal.reason;
      return { status: 'refreshed', nextDueMs: fresh.fetchedMs + PAID_DUE_MS };
    } catch (error) {
      throw controller.signal.aborted ? controller.signal.reason : error;
    } finally {
      signal.removeEventListener('abort', follow);
      running.delete(controller);
      if (hooks.turn.holder === PAID) hooks.turn.holder = null;
    }
  };

  const scheduler = new GuideRefreshScheduler({
    ...(hooks.clock ? { clock: hooks.clock } : {}),
    canRun: hooks.canRun,
    canAcquire: () => hooks.canTake() && hooks.turn.free(PAID),
    plan,
    refresh,
    ...(hooks.onChanged ? { onChanged: hooks.onChanged } : {}),
    onError: hooks.status,
  });
  const unsubscribe = hooks.subscribe(() => {
    for (const controller of running) abortWith(controller, SELECTION_CHANGED);
    void scheduler.suspend().then(() => scheduler.wake()).catch(() => hooks.status(PAID_CLEANUP_UNCONFIRMED));
  });
  const dispose = scheduler.dispose.bind(scheduler);
  return Object.assign(scheduler, {
    async dispose() {
      unsubscribe();
      await dispose();
    },
  });
}
