// What is on now and next, kept current: a small owner that asks for the summary at the current
// instant, checks that the answer belongs to what was asked, publishes it, and asks again when a
// programme boundary passes (and at least once a minute). The selected channel of the guide page
// and the visible rows of the channel list each have one.
import { isSummaryInstant, REQUEST_ID, frozen } from '../native/guide_replies';
import { isAbortError } from './guide_call';

export type SummaryStatus = 'idle' | 'loading' | 'ready' | 'error' | 'unavailable';

export interface SummarySnapshot<R> {
  readonly status: SummaryStatus;
  readonly summary: R | null;
}

export interface SummaryClock {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const WALL_CLOCK: SummaryClock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface SummaryHooks<S, Q, R> {
  clock?: SummaryClock;
  validateScope(scope: unknown): boolean;
  isCurrent(scope: S): boolean;
  available?(): boolean;
  requestId?(): string;
  query(scope: S, atMs: number, requestId: string): Q;
  fetch(query: Q, signal: AbortSignal): Promise<R>;
  validateReply(reply: R, query: Q, scope: S): boolean;
  /** Instants at which the answer goes out of date. */
  boundaries(reply: R): ReadonlyArray<number | null | undefined>;
  isUnavailable(error: unknown): boolean;
  cancel?(requestId: string): Promise<unknown>;
}

export const OWNER_CLOSED = 'Program guide owner is closed.';
export const SCOPE_INVALID = 'Selected guide identity was invalid.';
export const ACTIVITY_UNSETTLED = 'Program guide activity could not settle. Retry closing.';
export const MAX_REFRESH_MS = 60_000;

/** The delay until the answer goes out of date: the nearest later boundary, at most a minute. */
export function refreshDelay(boundaries: ReadonlyArray<number | null | undefined>, askedMs: number, nowMs: number): number {
  const later = boundaries.filter((b): b is number => typeof b === 'number' && b > askedMs).map((b) => b - nowMs);
  if (later.length === 0) return MAX_REFRESH_MS;
  return Math.max(1, Math.min(MAX_REFRESH_MS, ...later));
}

export class SummaryOwner<S, Q, R> {
  readonly #hooks: SummaryHooks<S, Q, R>;
  readonly #clock: SummaryClock;
  #scope: S | null = null;
  #foreground = true;
  #closed = false;
  #generation = 0;
  #settled = -1;
  #retried = -1;
  #timer: unknown;
  #controller: AbortController | undefined;
  #snapshot: SummarySnapshot<R> = Object.freeze({ status: 'idle', summary: null });
  readonly #listeners = new Set<(snapshot: SummarySnapshot<R>) => void>();
  readonly #owed = new Set<string>();
  #running: Promise<void> | undefined;

  constructor(hooks: SummaryHooks<S, Q, R>) {
    this.#hooks = hooks;
    this.#clock = hooks.clock ?? WALL_CLOCK;
  }

  snapshot(): SummarySnapshot<R> {
    return this.#snapshot;
  }

  subscribe(listener: (snapshot: SummarySnapshot<R>) => void): () => void {
    this.#listeners.add(listener);
    listener(this.#snapshot);
    return () => this.#listeners.delete(listener);
  }

  /** Summarises `scope` from now on (null clears it); answers when the loop settles. */
  setScope(scope: S | null): Promise<void> {
    if (this.#closed) throw new Error(OWNER_CLOSED);
    if (scope !== null && !this.#hooks.validateScope(scope)) throw new Error(SCOPE_INVALID);
    this.#scope = scope === null ? null : frozen(structuredClone(scope));
    return this.#restart();
  }

  refresh(): Promise<void> {
    if (this.#closed) throw new Error(OWNER_CLOSED);
    return this.#restart();
  }

  setForeground(foreground: boolean): Promise<void> {
    if (!foreground) {
      this.suspend();
      return Promise.resolve();
    }
    this.#foreground = true;
    return this.refresh();
  }

  suspend(): void {
    this.#foreground = false;
    this.#newGeneration();
    this.#publish('idle', null);
  }

  /** Closes the owner for good; re-sends any cancellation still owed. */
  async dispose(): Promise<void> {
    this.#closed = true;
    this.#scope = null;
    this.#newGeneration();
    this.#publish('idle', null);
    this.#listeners.clear();
    await this.#payOwed();
  }

  #restart(): Promise<void> {
    this.#newGeneration();
    this.#publish(this.#scope !== null && this.#foreground ? 'loading' : 'idle', null);
    return this.#run();
  }

  #newGeneration(): void {
    this.#generation += 1;
    this.#controller?.abort();
    this.#controller = undefined;
    if (this.#timer !== undefined) this.#clock.clearTimeout(this.#timer);
    this.#timer = undefined;
  }

  #publish(status: SummaryStatus, summary: R | null): void {
    if (this.#snapshot.status === status && this.#snapshot.summary === summary) return;
    this.#snapshot = Object.freeze({ status, summary });
    for (const listener of [...this.#listeners]) listener(this.#snapshot);
  }

  #wanted(): boolean {
    return !this.#closed && this.#foreground && this.#scope !== null && this.#settled !== this.#generation;
  }

  #run(): Promise<void> {
    if (this.#running) return this.#running;
    const running = this.#loop().finally(() => {
      this.#running = undefined;
      // Work that arrived while the loop was ending gets a loop of its own.
      if (this.#wanted()) void this.#run().catch(() => undefined);
    });
    this.#running = running;
    return running;
  }

  async #payOwed(): Promise<void> {
    for (const requestId of [...this.#owed]) {
      if (!this.#hooks.cancel) throw new Error(ACTIVITY_UNSETTLED);
      try {
        await this.#hooks.cancel(requestId);
      } catch {
        throw new Error(ACTIVITY_UNSETTLED);
      }
      this.#owed.delete(requestId);
    }
  }

  #settle(generation: number, status: SummaryStatus, summary: R | null = null): void {
    this.#settled = generation;
    this.#publish(status, summary);
  }

  async #loop(): Promise<void> {
    await this.#payOwed();
    const hooks = this.#hooks;
    while (this.#wanted()) {
      const generation = this.#generation;
      const scope = this.#scope as S;
      if (!hooks.isCurrent(scope)) {
        this.#settle(generation, 'idle');
        continue;
      }
      if (hooks.available && !hooks.available()) {
        this.#settle(generation, 'unavailable');
        continue;
      }
      const askedMs = this.#clock.now();
      const requestId = (hooks.requestId ?? (() => crypto.randomUUID()))();
      if (!isSummaryInstant(askedMs) || typeof requestId !== 'string' || !REQUEST_ID.test(requestId)) {
        throw new Error(ACTIVITY_UNSETTLED);
      }
      const query = hooks.query(scope, askedMs, requestId);
      this.#publish('loading', null);
      const controller = new AbortController();
      this.#controller = controller;
      let reply: R;
      try {
        reply = await hooks.fetch(query, controller.signal);
      } catch (error) {
        if (controller.signal.aborted) {
          if (!isAbortError(error)) {
            this.#owed.add(requestId);
            throw new Error(ACTIVITY_UNSETTLED);
          }
          continue;
        }
        if (generation === this.#generation && hooks.isCurrent(scope)) {
          this.#settle(generation, hooks.isUnavailable(error) ? 'unavailable' : 'error');
        }
        continue;
      } finally {
        if (this.#controller === controller) this.#controller = undefined;
      }
      if (generation !== this.#generation || !hooks.isCurrent(scope)) continue;
      if (!hooks.validateReply(reply, query, scope)) {
        this.#settle(generation, 'error');
        continue;
      }
      const nowMs = this.#clock.now();
      const boundaries = hooks.boundaries(reply);
      const outdated = nowMs < askedMs || boundaries.some((b) => typeof b === 'number' && b > askedMs && b <= nowMs);
      if (outdated) {
        // The programme changed while the answer travelled: ask once more, then give up.
        if (this.#retried === generation) this.#settle(generation, 'error');
        this.#retried = generation;
        continue;
      }
      this.#settle(generation, 'ready', frozen(reply));
      this.#timer = this.#clock.setTimeout(() => {
        this.#timer = undefined;
        if (this.#closed) return;
        this.#newGeneration();
        this.#publish('loading', null);
        void this.#run().catch(() => undefined);
      }, refreshDelay(boundaries, askedMs, nowMs));
    }
  }
}
