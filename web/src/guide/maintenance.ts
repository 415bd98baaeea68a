// Guide maintenance: asks the core to drop expired programmes and compact guide storage, only
// while nothing else needs the machine, and steps aside for playback and scans.
import type { MaintenanceValue } from '../native/guide_replies';
import { abortError, coreCode, freshId, guideCall, isAbortError, type GuideTransport } from './guide_call';
import { guideClient } from './guide_client';
import { WALL_CLOCK, type SummaryClock } from './summary_owner';

export const MAINTENANCE_NEEDS_APP = 'Guide storage maintenance requires the installed app.';
export const MAINTENANCE_CANCEL_UNCONFIRMED = 'Guide maintenance cancellation could not be confirmed.';
export const MAINTENANCE_CLOSED = 'Guide maintenance is closed.';
export const CONFIGURATION_CHANGED = 'Guide configuration changed.';
export const MAINTENANCE_CANCELED = 'Guide maintenance canceled.';
export const MAINTENANCE_FAILED = 'Program guide storage maintenance could not finish. Previous schedules remain available.';
export const BUSY_RETRY_MS = 250;
export const IDLE_RETRY_MS = 60_000;
const WATCH_MS = 100;

/** One retention clean-up: the compaction status, "deferred" while the retention identity is unavailable. */
export async function retentionCleanup(transport: GuideTransport, signal?: AbortSignal): Promise<MaintenanceValue> {
  if (!transport.installed()) throw new Error(MAINTENANCE_NEEDS_APP);
  const requestId = freshId(transport);
  try {
    return await guideCall(transport, 'guide_retention_cleanup', { requestId }, {
      signal, failures: { cancelUnconfirmed: MAINTENANCE_CANCEL_UNCONFIRMED },
    });
  } catch (error) {
    if (coreCode(error) === 'guide-retention-identity-unavailable') return 'deferred';
    throw error;
  }
}

export interface MaintenanceHooks {
  transport: GuideTransport;
  /** An automatic scan or a source scan runs. */
  scanning(): boolean;
  /** Scanning, a scan playback check, or an open dialog. */
  playbackBusy(): boolean;
  canRun(): boolean;
  scopeCurrent(): boolean;
  changed(): void;
  failed(text: string): void;
  clock?: SummaryClock;
}

interface Running {
  promise: Promise<MaintenanceValue | undefined>;
  controller: AbortController;
}

export class GuideMaintenance {
  readonly #hooks: MaintenanceHooks;
  readonly #clock: SummaryClock;
  #disposed = false;
  #fatal: unknown;
  #wanted = false;
  #running: Running | undefined;
  #busyInterrupted = false;
  #suspends = 0;
  #retry: unknown;
  #preparing: Promise<void> | undefined;

  constructor(hooks: MaintenanceHooks) {
    this.#hooks = hooks;
    this.#clock = hooks.clock ?? WALL_CLOCK;
  }

  get wanted(): boolean {
    return this.#wanted;
  }

  /** Runs maintenance now (or joins the run in progress); "deferred" when it must wait. */
  async run(signal?: AbortSignal): Promise<MaintenanceValue | undefined> {
    if (this.#fatal !== undefined) throw this.#fatal;
    if (this.#disposed) throw abortError(MAINTENANCE_CLOSED);
    const running = this.#running;
    if (running) return this.#join(running, signal);
    const hooks = this.#hooks;
    if (!hooks.scopeCurrent()) throw abortError(CONFIGURATION_CHANGED);
    if (!hooks.canRun()) return 'deferred';
    if (hooks.scanning() || hooks.playbackBusy()) {
      this.#wanted = true;
      this.#schedule(BUSY_RETRY_MS);
      return 'deferred';
    }
    const controller = new AbortController();
    const relay = () => controller.abort();
    signal?.addEventListener('abort', relay, { once: true });
    const promise = this.#work(controller, signal).finally(() => {
      signal?.removeEventListener('abort', relay);
      if (this.#running?.controller === controller) this.#running = undefined;
    });
    this.#running = { promise, controller };
    return promise;
  }

  async #join(running: Running, signal?: AbortSignal): Promise<MaintenanceValue | undefined> {
    const stop = () => {
      this.#wanted = false;
      running.controller.abort();
    };
    signal?.addEventListener('abort', stop, { once: true });
    try {
      return await running.promise;
    } finally {
      signal?.removeEventListener('abort', stop);
    }
  }

  async #work(controller: AbortController, caller?: AbortSignal): Promise<MaintenanceValue | undefined> {
    const hooks = this.#hooks;
    const suspends = this.#suspends;
    this.#wanted = false;
    this.#busyInterrupted = false;
    const watch = setInterval(() => {
      if (!hooks.canRun() || !hooks.scopeCurrent()) controller.abort();
      else if (hooks.scanning() || hooks.playbackBusy()) {
        this.#busyInterrupted = true;
        controller.abort();
      }
    }, WATCH_MS);
    let sent = false;
    try {
      const client = guideClient(hooks.transport);
      const sources = await client.sources();
      if (controller.signal.aborted) throw abortError(MAINTENANCE_CANCELED);
      if (sources.length === 0) return undefined;
      const coverage = await client.coverage(sources[0]!.id);
      if (controller.signal.aborted) throw abortError(MAINTENANCE_CANCELED);
      if (typeof coverage['projectionCompatible'] !== 'boolean') return undefined;
      sent = true;
      const result = await retentionCleanup(hooks.transport, controller.signal);
      if (result === 'deferred' && !caller?.aborted && suspends === this.#suspends) {
        this.#wanted = true;
        this.#schedule(this.#busyInterrupted ? BUSY_RETRY_MS : IDLE_RETRY_MS);
      }
      if (result !== 'reopen-required') hooks.changed();
      return result;
    } catch (error) {
      if (isAbortError(error) || controller.signal.aborted) {
        if (this.#busyInterrupted) {
          this.#wanted = true;
          this.#schedule(BUSY_RETRY_MS);
          return 'deferred';
        }
        throw abortError(MAINTENANCE_CANCELED);
      }
      if (sent) {
        this.#fatal = error;
        hooks.failed(MAINTENANCE_FAILED);
      }
      throw error;
    } finally {
      clearInterval(watch);
    }
  }

  #schedule(ms: number): void {
    if (this.#retry !== undefined) this.#clock.clearTimeout(this.#retry);
    if (this.#disposed) return;
    this.#retry = this.#clock.setTimeout(() => {
      this.#retry = undefined;
      if (this.#wanted) void this.wake().catch(() => undefined);
    }, ms);
  }

  /** Stops a run in progress and waits for it; a remembered failure is kept. */
  async suspend(): Promise<void> {
    this.#suspends += 1;
    if (this.#retry !== undefined) this.#clock.clearTimeout(this.#retry);
    this.#retry = undefined;
    const running = this.#running;
    running?.controller.abort();
    await running?.promise.catch(() => undefined);
  }

  /** Steps aside for playback, keeping interrupted or wanted work wanted. */
  preparePlayback(): Promise<void> {
    const wasWanted = this.#wanted || this.#running !== undefined;
    this.#preparing = this.suspend().then(() => {
      if (wasWanted) this.#wanted = true;
    }).finally(() => {
      this.#preparing = undefined;
    });
    return this.#preparing;
  }

  /** Runs wanted work now, or after 250 ms while something is busy. */
  async wake(): Promise<void> {
    if (this.#fatal !== undefined) throw this.#fatal;
    await this.#preparing;
    if (!this.#wanted || this.#disposed || this.#running) return;
    const hooks = this.#hooks;
    if (hooks.scanning() || hooks.playbackBusy()) {
      this.#schedule(BUSY_RETRY_MS);
      return;
    }
    try {
      await this.run();
    } catch (error) {
      if (!isAbortError(error)) throw error;
    }
  }

  async dispose(): Promise<void> {
    this.#disposed = true;
    await this.suspend();
  }
}
