import { describe, expect, it } from 'vitest';
import type { RefreshCadence } from '../records/preferences';
import { AUTOMATIC_FAILED, createRefreshScheduler, LONGEST_WAIT_MS, refreshWait, TIMER_FAILED } from './refresh_scheduler';

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const at = (iso: string) => Date.parse(iso);

describe('the wait before the next automatic refresh', () => {
  const cases: Array<[string, RefreshCadence, number, number, number | null]> = [
    ['off never runs', 'off', 0, 5, null],
    ['no attempt yet runs at once', 'weekly', 0, 5, 0],
    ['hourly, half an hour after', 'hourly', 1_000, 1_000 + HOUR / 2, HOUR / 2],
    ['overdue waits nothing', 'daily', 1_000, 1_000 + 3 * DAY, 0],
    ['four times daily', 'every6hours', 1_000, 1_000, 6 * HOUR],
    ['every two weeks', 'every2weeks', 1_000, 1_000, 14 * DAY],
    ['monthly after 31 January is the last day of February',
      'monthly', at('2027-01-31T10:00:00Z'), at('2027-02-01T10:00:00Z'), at('2027-02-28T10:00:00Z') - at('2027-02-01T10:00:00Z')],
    ['monthly in a leap year', 'monthly', at('2028-01-31T00:00:00Z'), at('2028-01-31T00:00:00Z'), 29 * DAY],
  ];
  it.each(cases)('%s', (_case, cadence, attemptAt, now, wait) => {
    expect(refreshWait(cadence, attemptAt, now)).toBe(wait);
  });

  it.each([[-1, 0, 'Invalid refresh attempt.'], [1.5, 0, 'Invalid refresh attempt.'], [0, Number.NaN, 'Invalid refresh clock.']])(
    'refuses attempt %s at clock %s', (attemptAt, now, message) => {
      expect(() => refreshWait('daily', attemptAt, now)).toThrow(message);
    });
});

/** A scheduler over a hand-driven clock and timer list. */
function harness(cadence: RefreshCadence, attemptAt: number, now: number) {
  const state = {
    now, attemptAt, cadence, may: true, closing: false,
    timers: [] as Array<{ work: () => void; ms: number }>,
    runs: [] as AbortSignal[], notices: [] as string[],
    run: async (_signal: AbortSignal) => undefined as void,
    record: async (_at: number) => undefined as void,
  };
  const scheduler = createRefreshScheduler({
    now: () => state.now,
    settings: () => ({ cadence: state.cadence, attemptAt: state.attemptAt }),
    mayRun: () => state.may,
    closing: () => state.closing,
    async recordAttempt(time) {
      await state.record(time);
      state.attemptAt = time;
    },
    async run(signal) {
      state.runs.push(signal);
      await state.run(signal);
    },
    notice: (text) => state.notices.push(text),
    setTimer: (work, ms) => {
      const timer = { work, ms };
      state.timers.push(timer);
      return timer;
    },
    clearTimer: (timer) => (state.timers = state.timers.filter((entry) => entry !== timer)),
  });
  /** Moves the clock to the only pending timer and runs it. */
  const fire = async () => {
    expect(state.timers).toHaveLength(1);
    const timer = state.timers.pop()!;
    state.now += timer.ms;
    timer.work();
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  return { state, scheduler, fire };
}

describe('the automatic refresh scheduler', () => {
  it('runs one refresh after the computer slept through a day of hourly refreshes', async () => {
    const { state, scheduler, fire } = harness('hourly', 1_000, 1_000 + DAY);
    scheduler.wake();
    expect(state.timers[0]!.ms).toBe(0);
    await fire();
    expect(state.runs).toHaveLength(1);
    expect(state.attemptAt).toBe(1_000 + DAY);
    expect(state.timers.map((t) => t.ms)).toEqual([HOUR]);
  });

  it('plans at most a day ahead and only re-plans when woken early', async () => {
    const { state, scheduler, fire } = harness('weekly', 1_000, 1_000);
    scheduler.wake();
    expect(state.timers[0]!.ms).toBe(LONGEST_WAIT_MS);
    await fire();
    expect(state.runs).toHaveLength(0);
    expect(state.timers[0]!.ms).toBe(LONGEST_WAIT_MS);
    state.now = 1_000 + 7 * DAY - HOUR;
    scheduler.wake();
    expect(state.timers.map((t) => t.ms)).toEqual([HOUR]);
    await fire();
    expect(state.runs).toHaveLength(1);
  });

  it('sets no timer while automatic work may not run, or when the cadence is off', () => {
    const blocked = harness('daily', 0, 5);
    blocked.state.may = false;
    blocked.scheduler.wake();
    const off = harness('off', 0, 5);
    off.scheduler.wake();
    expect([blocked.state.timers.length, off.state.timers.length]).toEqual([0, 0]);
  });

  const failures: Array<[string, (state: ReturnType<typeof harness>['state']) => void, string[], number]> = [
    ['the refresh fails', (s) => (s.run = async () => { throw new Error('offline'); }), [AUTOMATIC_FAILED], 0],
    ['the attempt cannot be recorded', (s) => (s.record = async () => { throw new Error('disk full'); }), [TIMER_FAILED], 0],
  ];
  it.each(failures)('tells the user when %s and plans again', async (_case, breakIt, notices, attemptAt) => {
    const { state, scheduler, fire } = harness('daily', 0, 50);
    breakIt(state);
    scheduler.wake();
    await fire();
    expect(state.notices).toEqual(notices);
    expect(state.attemptAt === attemptAt).toBe(notices[0] === TIMER_FAILED);
    expect(state.timers).toHaveLength(1);
  });

  it('aborts the running attempt on suspend without a failure notice', async () => {
    const { state, scheduler, fire } = harness('daily', 0, 50);
    state.run = (signal) => new Promise((_resolve, reject) => signal.addEventListener('abort', () => reject(signal.reason)));
    scheduler.wake();
    await fire();
    expect(scheduler.attempting).toBe(true);
    state.may = false;
    scheduler.suspend();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect([state.runs[0]!.aborted, scheduler.attempting, state.notices, state.timers.length]).toEqual([true, false, [], 0]);
    scheduler.dispose();
    state.may = true;
    scheduler.wake();
    expect(state.timers).toHaveLength(0);
  });
});
