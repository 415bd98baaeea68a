// Proof of clean-up: every engine, timer, listener, library instance and transport operation the
// player holds is counted here, so a leak shows as a count that never returns to zero.

export const LEDGER_DOMAINS = [
  'controllerEngines',
  'controllerTimers',
  'controllerListeners',
  'decodedObservers',
  'browserEngines',
  'videoListeners',
  'abortListeners',
  'hlsInstances',
  'hlsListeners',
  'initializationWaits',
  'nativeLoaders',
  'nativeLoads',
  'nativeCancels',
  'loaderTimers',
  'drainTimers',
] as const;

export type LedgerDomain = (typeof LEDGER_DOMAINS)[number];

type Counters = Record<LedgerDomain, number>;

export interface LedgerSnapshot {
  schemaVersion: 1;
  coveredDomains: string[];
  counts: Counters;
  highWater: Counters;
  acquired: Counters;
  released: Counters;
}

function zeroes(): Counters {
  return Object.fromEntries(LEDGER_DOMAINS.map((domain) => [domain, 0])) as Counters;
}

export class ResourceLedger {
  private readonly counts = zeroes();
  private readonly highWater = zeroes();
  private readonly acquired = zeroes();
  private readonly released = zeroes();
  private readonly covered = new Set<string>();

  /** Holds one unit of `domain`; the returned release works once. */
  acquire(domain: LedgerDomain): () => void {
    this.counts[domain] += 1;
    this.acquired[domain] += 1;
    this.highWater[domain] = Math.max(this.highWater[domain], this.counts[domain]);
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      this.counts[domain] -= 1;
      this.released[domain] += 1;
    };
  }

  cover(name: string): void {
    this.covered.add(name);
  }

  snapshot(): LedgerSnapshot {
    return {
      schemaVersion: 1,
      coveredDomains: [...this.covered].sort(),
      counts: { ...this.counts },
      highWater: { ...this.highWater },
      acquired: { ...this.acquired },
      released: { ...this.released },
    };
  }
}

/** The one ledger of the page. */
export const playbackLedger = new ResourceLedger();

/** Counts operations in flight and lets a clean-up wait, within a bound, until they end. */
export class RunTracker {
  private inFlight = 0;
  private waiters: Array<() => void> = [];

  constructor(
    private readonly ledger: ResourceLedger,
    private readonly clock: Pick<Clock, 'setTimeout' | 'clearTimeout'> = defaultClock,
  ) {}

  async run<T>(domain: LedgerDomain, operation: () => Promise<T>): Promise<T> {
    const release = this.ledger.acquire(domain);
    this.inFlight += 1;
    try {
      return await operation();
    } finally {
      release();
      this.inFlight -= 1;
      if (this.inFlight === 0) {
        const waiters = this.waiters;
        this.waiters = [];
        for (const wake of waiters) wake();
      }
    }
  }

  pending(): number {
    return this.inFlight;
  }

  settled(ms: number): Promise<void> {
    if (!Number.isFinite(ms) || ms <= 0 || ms > 5000) {
      return Promise.reject(new Error('Playback cleanup deadline is invalid.'));
    }
    if (this.inFlight === 0) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const release = this.ledger.acquire('drainTimers');
      const wake = () => {
        this.clock.clearTimeout(timer);
        release();
        resolve();
      };
      const timer = this.clock.setTimeout(() => {
        this.waiters = this.waiters.filter((waiter) => waiter !== wake);
        release();
        reject(new Error('Playback transport cleanup did not settle in time.'));
      }, ms);
      this.waiters.push(wake);
    });
  }
}

/** An abort signal that follows several others; its listeners are counted until disposed. */
export function linkSignals(
  ledger: ResourceLedger,
  ...inputs: Array<AbortSignal | undefined>
): { signal: AbortSignal; dispose(): void } {
  ledger.cover('abort-signals');
  const controller = new AbortController();
  const listeners: Array<{ input: AbortSignal; listener: () => void; release: () => void }> = [];
  const dispose = () => {
    let failed = false;
    for (const entry of listeners.splice(0)) {
      try {
        entry.input.removeEventListener('abort', entry.listener);
        entry.release();
      } catch {
        failed = true;
      }
    }
    if (failed) throw new Error('Signal cleanup did not finish. Retry releasing the player.');
  };
  const distinct = [...new Set(inputs.filter((input): input is AbortSignal => input !== undefined))];
  const already = distinct.find((input) => input.aborted);
  if (already) {
    controller.abort(already.reason);
    return { signal: controller.signal, dispose };
  }
  for (const input of distinct) {
    const listener = () => {
      dispose();
      controller.abort(input.reason);
    };
    input.addEventListener('abort', listener, { once: true });
    listeners.push({ input, listener, release: ledger.acquire('abortListeners') });
  }
  return { signal: controller.signal, dispose };
}

export interface Clock {
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const defaultClock: Clock = {
  now: () => performance.now(),
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};
