import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBusyGate, createProbeScheduler, createRestGate, createScanPacing, probeOrigin, retryAfterMs } from './pacing';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => vi.useRealTimers());

const elapsed = () => Date.now() - 1_000_000;

// A probe that records when it started and ends when told.
function probes() {
  const starts: Array<[string, number]> = [];
  const enders: Array<() => void> = [];
  const work = (label: string, ms = 0) => async (signal: AbortSignal) => {
    starts.push([label, elapsed()]);
    await new Promise<void>((resolve) => {
      if (ms > 0) setTimeout(resolve, ms);
      else enders.push(resolve);
      signal.addEventListener('abort', () => resolve());
    });
    return label;
  };
  return { starts, enders, work };
}

describe('probe scheduler', () => {
  it('spaces the starts of one origin and runs origins side by side', async () => {
    const scheduler = createProbeScheduler();
    const { starts, work } = probes();
    const runs = ['a1', 'a2', 'a3'].map((l) => scheduler.run('https://a.example/x', undefined, work(l, 10)));
    runs.push(scheduler.run('https://b.example/y', undefined, work('b1', 10)));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(await Promise.all(runs)).toEqual(['a1', 'a2', 'a3', 'b1']);
    expect(starts).toEqual([['a1', 0], ['b1', 0], ['a2', 350], ['a3', 700]]);
  });

  it('never runs two probes of one origin at once', async () => {
    const scheduler = createProbeScheduler({ minIntervalMs: 0 });
    const { starts, enders, work } = probes();
    const first = scheduler.run('https://a.example/1', undefined, work('one'));
    const second = scheduler.run('https://a.example/2', undefined, work('two'));
    await vi.advanceTimersByTimeAsync(5_000);
    expect(starts.map(([l]) => l)).toEqual(['one']);
    enders[0]?.();
    await vi.advanceTimersByTimeAsync(0);
    expect(starts.map(([l]) => l)).toEqual(['one', 'two']);
    enders[1]?.();
    await expect(Promise.all([first, second])).resolves.toEqual(['one', 'two']);
  });

  it.each([
    [429, '120', 60_000],
    [503, '5', 5_000],
    [429, 'soon', 10_000],
    [429, null, 10_000],
    [500, '120', 0],
  ])('after status %i with retry-after %j waits %i ms', async (status, text, cooldown) => {
    const scheduler = createProbeScheduler();
    const { starts, work } = probes();
    const first = scheduler.run('https://a.example/', undefined, work('first', 1));
    await vi.advanceTimersByTimeAsync(1);
    await first;
    expect(scheduler.noteRetryAfter('https://a.example/other', text, status)).toBe(cooldown);
    const next = scheduler.run('https://a.example/', undefined, work('next', 1));
    await vi.advanceTimersByTimeAsync(120_000);
    await next;
    expect((starts[1]?.[1] ?? 0) - 1).toBe(Math.max(cooldown, 350 - 1));
  });

  it('reads retry-after dates only in the exact HTTP form', () => {
    const now = Date.parse('Sun, 06 Nov 1994 08:49:00 GMT');
    expect(retryAfterMs('Sun, 06 Nov 1994 08:49:37 GMT', now, 60_000)).toBe(37_000);
    expect(retryAfterMs(' Sun, 06 Nov 1994 08:48:00 GMT ', now, 60_000)).toBe(0);
    for (const text of ['Mon, 06 Nov 1994 08:49:37 GMT', 'Sun, 6 Nov 1994 08:49:37 GMT', 'Sun, 31 Nov 1994 08:49:37 GMT', 'x'.repeat(129)]) {
      expect(retryAfterMs(text, now, 60_000)).toBe(10_000);
    }
  });

  it('holds the 101st origin until an earlier one is idle and past its interval', async () => {
    const scheduler = createProbeScheduler();
    const { starts, enders, work } = probes();
    const runs = Array.from({ length: 100 }, (_, i) => scheduler.run(`https://h${i}.example/`, undefined, work(`h${i}`)));
    const late = scheduler.run('https://late.example/', undefined, work('late', 1));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(starts).toHaveLength(100);
    enders[0]?.();
    await vi.advanceTimersByTimeAsync(0);
    expect(starts.map(([l]) => l)).toContain('late');
    for (const end of enders) end();
    await vi.advanceTimersByTimeAsync(10);
    await expect(late).resolves.toBe('late');
    await Promise.all(runs);
    // A full table of busy origins refuses a cooldown for an unknown one.
    const busy = Array.from({ length: 100 }, (_, i) => scheduler.run(`https://h${i}.example/`, undefined, work(`again${i}`)));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(() => scheduler.noteRetryAfter('https://new.example/', null, 429)).toThrow('exceeds 100 active or cooling origins');
    for (const end of enders) end();
    await Promise.all(busy);
  });

  it('refuses the 1,001st pending probe at once', async () => {
    const scheduler = createProbeScheduler();
    const { work } = probes();
    const runs = Array.from({ length: 1_000 }, (_, i) => scheduler.run(`https://h${i % 5}.example/`, undefined, work(`p${i}`)));
    await expect(scheduler.run('https://h0.example/', undefined, work('over'))).rejects.toThrow('The probe queue exceeds 1,000 jobs.');
    await scheduler.dispose();
    await Promise.allSettled(runs);
  });

  it('cancels a queued probe without running it and keeps the next on time', async () => {
    const scheduler = createProbeScheduler();
    const { starts, work } = probes();
    const controller = new AbortController();
    const first = scheduler.run('https://a.example/', undefined, work('first', 10));
    const canceled = scheduler.run('https://a.example/', controller.signal, work('canceled', 10));
    const third = scheduler.run('https://a.example/', undefined, work('third', 10));
    controller.abort();
    await expect(canceled).rejects.toThrow('Probe canceled.');
    await vi.advanceTimersByTimeAsync(1_000);
    await Promise.all([first, third]);
    expect(starts).toEqual([['first', 0], ['third', 350]]);
    await expect(scheduler.run('https://a.example/', AbortSignal.abort(), work('never'))).rejects.toThrow('Probe canceled.');
  });

  it('refuses clear while probes are pending; dispose rejects queued and aborts running probes', async () => {
    const scheduler = createProbeScheduler();
    const { starts, work } = probes();
    const running = scheduler.run('https://a.example/', undefined, work('running'));
    const queued = scheduler.run('https://a.example/', undefined, work('queued'));
    await vi.advanceTimersByTimeAsync(0);
    expect(() => scheduler.clear()).toThrow('Wait for probe cleanup before resetting origins.');
    await scheduler.dispose();
    await expect(queued).rejects.toThrow('Probe canceled.');
    await expect(running).rejects.toThrow('Probe canceled.');
    expect(starts.map(([l]) => l)).toEqual(['running']);
    await expect(scheduler.run('https://a.example/', undefined, work('late'))).rejects.toThrow('Probe scheduler is closed.');
  });

  it('passes work failures through', async () => {
    const scheduler = createProbeScheduler();
    await expect(scheduler.run('https://a.example/', undefined, () => Promise.reject(new Error('boom')))).rejects.toThrow('boom');
    await vi.advanceTimersByTimeAsync(350);
    await expect(scheduler.run('https://a.example/', undefined, () => Promise.reject('text'))).rejects.toThrow('Probe failed.');
    scheduler.clear();
  });

  it.each([
    ['not a url', 'Probe origin is invalid.'],
    [`https://a.example/${'x'.repeat(16_384)}`, 'Probe origin is invalid.'],
    ['ftp://a.example/', 'Probe origin must be an HTTP or HTTPS destination without credentials.'],
    ['https://u:p@a.example/', 'Probe origin must be an HTTP or HTTPS destination without credentials.'],
  ])('refuses the address %s', (address, message) => {
    expect(() => probeOrigin(address)).toThrow(message);
  });

  it.each([
    [{ minIntervalMs: 5_001 }, 'Probe pacing limits are invalid.'],
    [{ minIntervalMs: 1.5 }, 'Probe pacing limits are invalid.'],
    [{ maxCooldownMs: 999 }, 'Probe pacing limits are invalid.'],
  ])('refuses options %j', (options, message) => {
    expect(() => createProbeScheduler(options)).toThrow(message);
  });

  it('refuses a clock outside the safe range', async () => {
    const scheduler = createProbeScheduler({ now: () => 0.5 });
    expect(() => scheduler.noteRetryAfter('https://a.example/', null, 429)).toThrow('Probe clock is invalid.');
    // Inside scheduling the same failure stops the origin's queue safely.
    await expect(scheduler.run('https://a.example/', undefined, () => 1)).rejects.toThrow('Probe pacing could not continue safely.');
  });
});

describe('busy gate', () => {
  it.each([
    [true, [0, 0, 100]],
    [false, [0, 0, 0]],
  ])('with playback %s starts three probes at %j', async (playing, expected) => {
    const gate = createBusyGate(() => playing, { limit: 2 });
    const started: number[] = [];
    const task = () => {
      started.push(elapsed());
      return new Promise((resolve) => setTimeout(resolve, 100));
    };
    const runs = [gate.run(task), gate.run(task), gate.run(task)];
    await vi.advanceTimersByTimeAsync(0);
    expect(gate.active).toBe(playing ? 2 : 3);
    await vi.advanceTimersByTimeAsync(300);
    await Promise.all(runs);
    expect(started).toEqual(expected);
  });

  it('rejects a waiting task with the abort reason', async () => {
    const gate = createBusyGate(() => true, { limit: 1 });
    const hold = gate.run(() => new Promise((resolve) => setTimeout(resolve, 1_000)));
    const controller = new AbortController();
    const waiting = gate.run(() => 'never', controller.signal);
    controller.abort(new Error('stopped'));
    await expect(waiting).rejects.toThrow('stopped');
    await vi.advanceTimersByTimeAsync(1_000);
    await hold;
  });
});

describe('rest gate', () => {
  it('runs tasks in order with a rest between them and none while paused', async () => {
    let hidden = false;
    const gate = createRestGate(() => hidden);
    const started: number[] = [];
    const task = () => {
      started.push(elapsed());
      return new Promise((resolve) => setTimeout(resolve, 500));
    };
    const runs = [gate.run(task), gate.run(task)];
    await vi.advanceTimersByTimeAsync(600);
    hidden = true;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(started).toEqual([0]);
    hidden = false;
    await vi.advanceTimersByTimeAsync(1_500);
    await Promise.all(runs);
    expect(started).toHaveLength(2);
    expect((started[1] ?? 0) - 500).toBeGreaterThanOrEqual(3_000);
  });

  it('passes the turn on when a waiting run is aborted', async () => {
    const gate = createRestGate(() => false, { restMs: 100 });
    const order: string[] = [];
    const first = gate.run(() => new Promise((resolve) => setTimeout(() => resolve(order.push('first')), 50)));
    const controller = new AbortController();
    const aborted = gate.run(() => order.push('aborted'), controller.signal);
    const third = gate.run(() => order.push('third'));
    controller.abort(new Error('gone'));
    await expect(aborted).rejects.toThrow('gone');
    await vi.advanceTimersByTimeAsync(1_000);
    await Promise.all([first, third]);
    expect(order).toEqual(['first', 'third']);
  });
});

describe('the pace of a continue', () => {
  // Three probes of 100 ms asked at once, each through its own pace call as separate continues would.
  it.each([
    ['an ordinary continue while idle', false, false, [0, 0, 0]],
    ['an ordinary continue while something plays', false, true, [0, 0, 100]],
    ['a slow continue', true, false, [0, 3_100, 6_200]],
    ['a slow continue while something plays', true, true, [0, 3_100, 6_200]],
  ])('%s starts its probes at %j ms', async (_, slow, playing, expected) => {
    const pace = createScanPacing(() => playing, () => false);
    const started: number[] = [];
    const task = () => {
      started.push(elapsed());
      return new Promise((resolve) => setTimeout(resolve, 100));
    };
    const signal = new AbortController().signal;
    const runs = [pace(slow)(task, signal), pace(slow)(task, signal), pace(slow)(task, signal)];
    await vi.advanceTimersByTimeAsync(10_000);
    await Promise.all(runs);
    expect(started).toEqual(expected);
  });

  it('holds a slow continue while the page is hidden but not an ordinary one', async () => {
    const pace = createScanPacing(() => false, () => true);
    const started: string[] = [];
    const signal = new AbortController().signal;
    void pace(true)(async () => started.push('slow'), signal);
    await pace(false)(async () => started.push('ordinary'), signal);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(started).toEqual(['ordinary']);
  });
});
