// Probe pacing: a scan checks thousands of addresses on a few servers. The probe scheduler
// runs at most one probe per origin at a time, spaces their starts, backs off after 429 and
// 503 answers and keeps bounded state; the busy gate holds probes to one at a time while
// something plays; the rest gate runs the slow-channel pass one probe at a time with rests.
// Single-threaded page code: every wait is a timer or a promise.

export interface PacingTimer {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const defaultTimer: PacingTimer = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface ProbeSchedulerOptions {
  minIntervalMs?: number;
  maxCooldownMs?: number;
  now?: () => number;
  timer?: PacingTimer;
}

export interface ProbeScheduler {
  run<T>(address: string, signal: AbortSignal | undefined, work: (signal: AbortSignal) => T | Promise<T>): Promise<T>;
  noteRetryAfter(address: string, retryAfter: string | null, status: number): number;
  clear(): void;
  dispose(): Promise<void>;
}

const MAX_ORIGINS = 100;
const MAX_PENDING = 1_000;
const DEFAULT_COOLDOWN_MS = 10_000;
const MAX_CLOCK = Number.MAX_SAFE_INTEGER - 120_000;
const CANCELED = 'Probe canceled.';
const UNSAFE = 'Probe pacing could not continue safely.';
const FULL = 'The probe scope exceeds 100 active or cooling origins. Wait for cleanup or cooldown.';

/** The origin an address is paced under; refuses what a probe must never reach. */
export function probeOrigin(address: string): string {
  let url: URL;
  try {
    if (address.length > 16_384) throw new Error();
    url = new URL(address);
  } catch {
    throw new Error('Probe origin is invalid.');
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username !== '' || url.password !== '') {
    throw new Error('Probe origin must be an HTTP or HTTPS destination without credentials.');
  }
  return url.origin;
}

const DAYS = 'Sun|Mon|Tue|Wed|Thu|Fri|Sat';
const MONTHS = 'Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec';
const HTTP_DATE = new RegExp(`^(?:${DAYS}), \\d{2} (?:${MONTHS}) \\d{4} \\d{2}:\\d{2}:\\d{2} GMT$`);

/** Milliseconds to wait for a retry-after text, before the cap; the default for anything else. */
export function retryAfterMs(text: string | null, now: number, maxCooldownMs: number): number {
  if (text === null || text.length > 128) return DEFAULT_COOLDOWN_MS;
  const value = text.trim();
  if (/^\d+$/.test(value)) return Math.min(Number(value) * 1000, maxCooldownMs);
  if (HTTP_DATE.test(value)) {
    const at = Date.parse(value);
    // Only a date that prints back identically is trusted (no rolled-over days or hours).
    if (Number.isFinite(at) && new Date(at).toUTCString() === value) return Math.max(0, at - now);
  }
  return DEFAULT_COOLDOWN_MS;
}

interface Job {
  origin: string;
  controller: AbortController;
  work: (signal: AbortSignal) => unknown;
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  done: Promise<void>;
  cleanup: () => void;
}

interface OriginState {
  nextAt: number;
  queue: Job[];
  active: Job | undefined;
  timer: unknown;
}

function checkedLimit(value: number | undefined, fallback: number, min: number, max: number): number {
  const limit = value ?? fallback;
  if (!Number.isInteger(limit) || limit < min || limit > max) throw new Error('Probe pacing limits are invalid.');
  return limit;
}

export function createProbeScheduler(options: ProbeSchedulerOptions = {}): ProbeScheduler {
  const minIntervalMs = checkedLimit(options.minIntervalMs, 350, 0, 5_000);
  const maxCooldownMs = checkedLimit(options.maxCooldownMs, 60_000, 1_000, 120_000);
  const clock = options.now ?? Date.now;
  const timer = options.timer ?? defaultTimer;
  const origins = new Map<string, OriginState>();
  let overflow: Job[] = [];
  let overflowTimer: unknown;
  let pending = 0;
  let closed = false;

  const now = () => {
    const value = clock();
    if (!Number.isSafeInteger(value) || value < 0 || value > MAX_CLOCK) throw new Error('Probe clock is invalid.');
    return value;
  };

  const idle = (state: OriginState, at: number) =>
    !state.active && state.queue.length === 0 && state.timer === undefined && state.nextAt <= at;

  // The origin's state, created when there is room; undefined while the table is full.
  function slot(origin: string): OriginState | undefined {
    const known = origins.get(origin);
    if (known) return known;
    if (origins.size >= MAX_ORIGINS) {
      const at = now();
      for (const [key, state] of origins) {
        if (idle(state, at)) {
          origins.delete(key);
          break;
        }
      }
      if (origins.size >= MAX_ORIGINS) return undefined;
    }
    const state: OriginState = { nextAt: 0, queue: [], active: undefined, timer: undefined };
    origins.set(origin, state);
    return state;
  }

  const fail = (job: Job, message: string) => {
    job.controller.abort();
    job.cleanup();
    job.reject(new Error(message));
  };

  function schedule(origin: string): void {
    const state = origins.get(origin);
    if (!state || closed || state.active || state.queue.length === 0) return;
    try {
      if (state.timer !== undefined) {
        timer.clear(state.timer);
        state.timer = undefined;
      }
      const wait = state.nextAt - now();
      if (wait > 0) {
        state.timer = timer.set(() => {
          state.timer = undefined;
          schedule(origin);
        }, wait);
        return;
      }
      const job = state.queue.shift() as Job;
      state.active = job;
      state.nextAt = now() + minIntervalMs; // start to start
      void execute(job).finally(() => {
        state.active = undefined;
        schedule(origin);
        pump();
      });
    } catch {
      for (const job of state.queue.splice(0)) fail(job, UNSAFE);
    }
  }

  async function execute(job: Job): Promise<void> {
    const { signal } = job.controller;
    let outcome: { value: unknown } | { error: unknown };
    try {
      if (signal.aborted) throw new Error(CANCELED);
      outcome = { value: await job.work(signal) };
    } catch (error) {
      outcome = { error };
    }
    job.cleanup();
    if (signal.aborted) job.reject(new Error(CANCELED));
    else if ('value' in outcome) job.resolve(outcome.value);
    else job.reject(outcome.error instanceof Error ? outcome.error : new Error('Probe failed.'));
  }

  // Overflow jobs retry for a table slot in arrival order; the rest wait for an idle origin.
  function pump(): void {
    if (overflowTimer !== undefined) {
      timer.clear(overflowTimer);
      overflowTimer = undefined;
    }
    if (closed || overflow.length === 0) return;
    try {
      const waiting = overflow;
      overflow = [];
      const started = new Set<string>();
      for (const job of waiting) {
        let state: OriginState | undefined;
        try {
          state = slot(job.origin);
        } catch {
          fail(job, UNSAFE);
          continue;
        }
        if (!state) overflow.push(job);
        else {
          state.queue.push(job);
          started.add(job.origin);
        }
      }
      for (const origin of started) schedule(origin);
      if (overflow.length === 0) return;
      const at = now();
      let earliest: number | undefined;
      for (const state of origins.values()) {
        if (!state.active && state.queue.length === 0 && state.timer === undefined) {
          earliest = Math.min(earliest ?? state.nextAt, state.nextAt);
        }
      }
      if (earliest !== undefined) {
        overflowTimer = timer.set(() => {
          overflowTimer = undefined;
          pump();
        }, Math.max(1, earliest - at));
      }
    } catch {
      for (const job of overflow.splice(0)) fail(job, UNSAFE);
    }
  }

  function cancel(job: Job): void {
    job.controller.abort();
    const inOverflow = overflow.indexOf(job);
    const state = origins.get(job.origin);
    const queued = state ? state.queue.indexOf(job) : -1;
    if (inOverflow < 0 && queued < 0) return; // running: its work sees the aborted signal
    if (inOverflow >= 0) overflow.splice(inOverflow, 1);
    else state?.queue.splice(queued, 1);
    job.cleanup();
    job.reject(new Error(CANCELED));
    schedule(job.origin);
  }

  return {
    run<T>(address: string, signal: AbortSignal | undefined, work: (signal: AbortSignal) => T | Promise<T>) {
      return new Promise<T>((resolve, reject) => {
        if (closed) throw new Error('Probe scheduler is closed.');
        if (pending >= MAX_PENDING) throw new Error('The probe queue exceeds 1,000 jobs.');
        const origin = probeOrigin(address);
        const state = slot(origin);
        if (signal?.aborted) throw new Error(CANCELED);
        pending += 1;
        let finished!: () => void;
        const done = new Promise<void>((settle) => (finished = settle));
        let cleaned = false;
        const job: Job = {
          origin,
          controller: new AbortController(),
          work,
          resolve: resolve as (value: unknown) => void,
          reject,
          done,
          cleanup: () => {
            if (cleaned) return;
            cleaned = true;
            pending -= 1;
            signal?.removeEventListener('abort', onAbort);
            finished();
          },
        };
        const onAbort = () => cancel(job);
        signal?.addEventListener('abort', onAbort, { once: true });
        if (state) {
          state.queue.push(job);
          schedule(origin);
        } else {
          overflow.push(job);
          if (overflow.length === 1) pump();
        }
      });
    },

    noteRetryAfter(address, retryAfter, status) {
      if (closed) throw new Error('Probe scheduler is closed.');
      if (status !== 429 && status !== 503) return 0;
      const origin = probeOrigin(address);
      const state = slot(origin);
      if (!state) throw new Error(FULL);
      const at = now();
      const cooldown = Math.min(Math.max(retryAfterMs(retryAfter, at, maxCooldownMs), 0), maxCooldownMs);
      state.nextAt = Math.max(state.nextAt, at + cooldown);
      schedule(origin);
      pump();
      return cooldown;
    },

    clear() {
      if (pending > 0) throw new Error('Wait for probe cleanup before resetting origins.');
      for (const state of origins.values()) if (state.timer !== undefined) timer.clear(state.timer);
      origins.clear();
    },

    async dispose() {
      closed = true;
      if (overflowTimer !== undefined) timer.clear(overflowTimer);
      overflowTimer = undefined;
      const running: Promise<void>[] = [];
      for (const job of overflow.splice(0)) fail(job, CANCELED);
      for (const state of origins.values()) {
        if (state.timer !== undefined) timer.clear(state.timer);
        state.timer = undefined;
        for (const job of state.queue.splice(0)) fail(job, CANCELED);
        if (state.active) {
          state.active.controller.abort();
          running.push(state.active.done);
        }
      }
      origins.clear();
      await Promise.all(running);
    },
  };
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

/** Waits `ms`, or less when `wake` is called; rejects with the signal's reason on abort. */
function pause(timer: PacingTimer, ms: number, signal: AbortSignal | undefined, wakers?: Set<() => void>) {
  return new Promise<void>((resolve, reject) => {
    if (signal?.aborted) return reject(abortReason(signal));
    const finish = () => {
      timer.clear(handle);
      wakers?.delete(finish);
      signal?.removeEventListener('abort', onAbort);
    };
    const onAbort = () => {
      finish();
      reject(abortReason(signal as AbortSignal));
    };
    const wake = () => {
      finish();
      resolve();
    };
    const handle = timer.set(wake, ms);
    wakers?.add(wake);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

export interface ProbeGate {
  run<T>(task: () => T | Promise<T>, signal?: AbortSignal): Promise<T>;
  readonly active: number;
}

/** Admits tasks freely while `busy` is false and at most `limit` at a time while it is true. */
export function createBusyGate(
  busy: () => boolean,
  options: { limit?: number; pollMs?: number; timer?: PacingTimer } = {},
): ProbeGate {
  const limit = options.limit ?? 2;
  const pollMs = options.pollMs ?? 250;
  const timer = options.timer ?? defaultTimer;
  const wakers = new Set<() => void>();
  let active = 0;
  return {
    get active() {
      return active;
    },
    async run(task, signal) {
      if (signal?.aborted) throw abortReason(signal);
      while (busy() && active >= limit) await pause(timer, pollMs, signal, wakers);
      active += 1;
      try {
        return await task();
      } finally {
        active -= 1;
        for (const wake of [...wakers]) wake();
      }
    },
  };
}

/** Runs tasks one after another in call order, resting after each and waiting while paused. */
export function createRestGate(
  paused: () => boolean,
  options: { restMs?: number; pollMs?: number; timer?: PacingTimer } = {},
): ProbeGate {
  const restMs = options.restMs ?? 3_000;
  const pollMs = options.pollMs ?? 1_000;
  const timer = options.timer ?? defaultTimer;
  let tail: Promise<void> = Promise.resolve();
  let active = 0;
  return {
    get active() {
      return active;
    },
    async run(task, signal) {
      const previous = tail;
      let release!: () => void;
      tail = new Promise<void>((resolve) => (release = resolve));
      try {
        await new Promise<void>((resolve, reject) => {
          if (signal?.aborted) return reject(abortReason(signal));
          const onAbort = () => reject(abortReason(signal as AbortSignal));
          signal?.addEventListener('abort', onAbort, { once: true });
          void previous.then(() => {
            signal?.removeEventListener('abort', onAbort);
            resolve();
          });
        });
        while (paused()) await pause(timer, pollMs, signal);
      } catch (error) {
        // The turn passes on as soon as the previous one ends, without a rest.
        void previous.then(release);
        throw error;
      }
      active = 1;
      try {
        return await task();
      } finally {
        active = 0;
        timer.set(release, restMs);
      }
    },
  };
}

/**
 * The gate a continue's probes pass: the rest gate for a slow pass, the busy gate otherwise.
 * Both are made once, so every continue of the application shares the same two gates.
 */
export function createScanPacing(busy: () => boolean, hidden: () => boolean) {
  const gates = { fast: createBusyGate(busy), slow: createRestGate(hidden) };
  return (slow: boolean) => <T>(work: () => Promise<T>, signal: AbortSignal): Promise<T> => gates[slow ? 'slow' : 'fast'].run(work, signal);
}
