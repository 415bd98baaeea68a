import { describe, expect, it } from 'vitest';
import { fakeClock } from './fake_guide_core';
import { PAID_DUE_MS, paidGuideRefresh, type PaidScope } from './paid_refresh';
import { BACKOFF_MS, GuideTurn } from './refresh_scheduler';
import type { AccountGuideStatus } from '../library/account_guide_client';

const ACCOUNT = { id: 'a'.repeat(32), revision: '3' };
const HOUR = 3_600_000;
const NOW = 1_000 * HOUR;
const status = (ageMs: number, revision = 1): AccountGuideStatus => ({ revision, fetchedMs: NOW + ageMs, programs: 10, channels: 2, skipped: 0 });

/** A refresher over a fake guide: `statuses` answers the status reads in turn (the last repeats). */
function paid(options: {
  nowMs: number;
  statuses: Array<AccountGuideStatus | null>;
  refreshed?: (signal: AbortSignal) => Promise<AccountGuideStatus>;
  scope?: PaidScope | null;
  holder?: string | null;
}) {
  const clock = fakeClock(options.nowMs);
  const turn = new GuideTurn();
  turn.holder = options.holder ?? null;
  let scope: PaidScope | null = options.scope === undefined ? { identity: 'one', account: ACCOUNT } : options.scope;
  let listener = () => undefined as void;
  const reads: string[] = [];
  const refreshes: Array<{ automatic: boolean | undefined }> = [];
  const texts: string[] = [];
  let changed = 0;
  const scheduler = paidGuideRefresh({
    clock, turn,
    scope: () => scope,
    subscribe: (on) => {
      listener = on;
      return () => undefined;
    },
    guide: {
      status: async (account) => {
        reads.push(account.id);
        return options.statuses[Math.min(reads.length, options.statuses.length) - 1]!;
      },
      refresh: async (_account, signal, refreshOptions) => {
        refreshes.push({ automatic: refreshOptions?.automatic });
        return options.refreshed ? options.refreshed(signal!) : status(clock.now() - NOW, 2);
      },
    },
    canRun: () => true,
    canTake: () => true,
    onChanged: () => { changed += 1; },
    status: (text) => texts.push(text),
  });
  return {
    scheduler, clock, turn, reads, refreshes, texts, changed: () => changed,
    select(next: PaidScope | null) {
      scope = next;
      listener();
    },
  };
}

describe('the Paid TV guide refresh', () => {
  // One round from a guide fetched `ageMs` before now; what it asks and when it wakes next.
  it.each([
    { name: 'no guide yet', statuses: [null], refreshes: 0, next: 86_400_000 },
    { name: 'a guide 2h59m old', statuses: [status(-(3 * HOUR - 60_000))], refreshes: 0, next: 60_000 },
    { name: 'a guide 3h old', statuses: [status(-3 * HOUR)], refreshes: 1, next: PAID_DUE_MS },
    { name: 'a guide whose revision moved meanwhile', statuses: [status(-4 * HOUR, 1), status(-4 * HOUR, 2)], refreshes: 0, next: BACKOFF_MS },
  ])('$name', async ({ statuses, refreshes, next }) => {
    const run = paid({ nowMs: NOW, statuses });
    await run.scheduler.wake();
    expect(run.refreshes).toHaveLength(refreshes);
    if (refreshes > 0) expect(run.refreshes[0]).toEqual({ automatic: true });
    expect(run.changed()).toBe(refreshes);
    expect(run.clock.pending()).toEqual([next]);
    expect(run.turn.holder).toBeNull();
  });

  it('plans nothing without a Paid TV account shown', async () => {
    const run = paid({ nowMs: NOW, statuses: [status(-5 * HOUR)], scope: null });
    await run.scheduler.wake();
    expect(run.reads).toEqual([]);
  });

  it('waits while the free guide refresh holds the guide', async () => {
    const run = paid({ nowMs: NOW, statuses: [status(-5 * HOUR)], holder: 'free' });
    await run.scheduler.wake();
    expect(run.reads).toEqual([]);
    expect(run.clock.pending()).toEqual([BACKOFF_MS]);
  });

  it('a failed download backs off 15 minutes and says so', async () => {
    const run = paid({ nowMs: NOW, statuses: [status(-5 * HOUR)], refreshed: async () => { throw new Error('Your provider took too long.'); } });
    await run.scheduler.wake();
    expect(run.texts).toEqual(['Your provider took too long.']);
    expect(run.clock.pending()).toEqual([BACKOFF_MS]);
  });

  it('abandons a download when another account is shown, then plans the new one', async () => {
    let started!: () => void;
    const begun = new Promise<void>((resolve) => { started = resolve; });
    const run = paid({
      nowMs: NOW, statuses: [status(-5 * HOUR)],
      refreshed: (signal) => new Promise((_resolve, reject) => {
        started();
        signal.addEventListener('abort', () => reject(signal.reason));
      }),
    });
    const round = run.scheduler.wake();
    await begun;
    run.select({ identity: 'two', account: { id: 'b'.repeat(32), revision: '1' } });
    await round;
    await new Promise((resolve) => setTimeout(resolve, 5));
    // A cancellation is not an error; the second account is planned and its own download started.
    expect(run.texts).toEqual([]);
    expect(run.reads).toEqual([ACCOUNT.id, ACCOUNT.id, 'b'.repeat(32), 'b'.repeat(32)]);
    expect(run.refreshes).toHaveLength(2);
    await run.scheduler.dispose();
    expect(run.clock.pending()).toEqual([]);
  });
});
