// What happens around a running automatic scan besides the scan itself: the diagnostics of its
// start and end, and the slow pass. A slow pass is a quiet automatic refresh a little after a
// completed scan, so channels that appeared meanwhile are found without the user asking; it
// waits for a moment when the user is not busy elsewhere and never runs while the app closes.
import { EVENT_REASON, type DiagnosticEvent } from '../native/events';
import type { FailureClass } from './scan_failures';
import type { AutomaticEnding } from './scan_host';

/** How long after a completed scan the slow pass runs. */
export const SLOW_PASS_DELAY_MS = 10_000;
/** How long a slow pass waits for the user to finish what they are doing. */
export const SLOW_PASS_DEFER_MS = 60_000;
/** How long after a slow pass that met busy storage the next one tries. */
export const SLOW_PASS_BUSY_RETRY_MS = 120_000;
/** How many times in a row a slow pass is retried after busy storage. */
export const SLOW_PASS_BUSY_RETRIES = 3;

/** What the page is doing when a slow pass is due; any of these (but the first three) true defers it. */
export interface SlowPassConditions {
  liveLibraryShown: boolean;
  pageVisible: boolean;
  viewingForeground: boolean;
  addChannelsBusy: boolean;
  importRunning: boolean;
  transferBusy: boolean;
}

export interface SlowPassHost {
  closing(): boolean;
  /** A scan or refresh runs now. */
  scanActive(): boolean;
  /** The incremental refresh of saved sources can run here. */
  refreshAvailable(): boolean;
  conditions(): SlowPassConditions;
  /** A guide update request in progress; the slow pass starts after it settled. */
  guideUpdate?(): Promise<unknown> | undefined;
  /** Starts the automatic refresh with the intent slow; settles when it ended. */
  start(): Promise<void>;
}

export interface ScanActivityDeps {
  diagnose(event: DiagnosticEvent): void;
  now(): number;
  /** Channels in the saved catalog now. */
  channels(): number;
  /** Absent where no slow pass can run (the browser preview). */
  slowPass?: SlowPassHost;
}

const FAILURE_CODES: Record<FailureClass, string> = {
  none: 'scan-failed',
  'catalog-cas': 'scan-catalog-changed',
  'configuration-changed': 'scan-configuration-changed',
  'cancel-ack': 'scan-cancel-unconfirmed',
  capacity: 'scan-capacity',
  'publish-failed': 'scan-save-failed',
  canceled: 'scan-paused',
  other: 'scan-failed',
};

/** The core's refusal code behind a failure, when it named one (a cause chain is followed). */
export function refusalCode(error: unknown): string | undefined {
  for (let at = error, depth = 0; at !== undefined && depth < 8; depth += 1) {
    if (typeof at === 'string') return EVENT_REASON.test(at) ? at : undefined;
    if (!(at instanceof Error)) return undefined;
    if (EVENT_REASON.test(at.message)) return at.message;
    at = at.cause;
  }
  return undefined;
}

/** The event an ending scan reports. */
export function endEvent(ending: AutomaticEnding, reason?: string): DiagnosticEvent {
  const counts = { total: ending.total, checked: ending.checked, published: ending.published };
  if (ending.phase === 'completed') return { operation: 'scan', level: 'info', code: 'scan-completed', ...counts };
  if (ending.phase === 'paused' || ending.failure === 'canceled') return { operation: 'scan', level: 'info', code: 'scan-paused', ...counts };
  return { operation: 'scan', level: 'error', code: FAILURE_CODES[ending.failure], ...(reason ? { reason } : {}), ...counts };
}

export class ScanActivity {
  readonly #deps: ScanActivityDeps;
  #timer: ReturnType<typeof setTimeout> | undefined;
  #busyRetries = 0;
  #slowRunning = false;
  #closed = false;
  #startedMs: number | undefined;
  #startedChannels = -1;
  // Core refusals the running scan met, newest last (two at most).
  #refusals: string[] = [];

  constructor(deps: ScanActivityDeps) {
    this.#deps = deps;
  }

  /** When the running (or last) scan started, if one did. */
  get startedMs(): number | undefined {
    return this.#startedMs;
  }

  get startedChannels(): number {
    return this.#startedChannels;
  }

  /** True while the scan running now is a slow pass. */
  get slowPassRunning(): boolean {
    return this.#slowRunning;
  }

  get slowPassScheduled(): boolean {
    return this.#timer !== undefined;
  }

  /** The last two core refusals the running scan met. */
  refusals(): readonly string[] {
    return [...this.#refusals];
  }

  noteRefusal(code: string): void {
    this.#refusals = [...this.#refusals, code].slice(-2);
  }

  started(): void {
    this.#clearTimer();
    this.#refusals = [];
    this.#startedMs = this.#deps.now();
    this.#startedChannels = this.#deps.channels();
    this.#deps.diagnose({ operation: 'scan', level: 'info', code: 'scan-started' });
  }

  ended(ending: AutomaticEnding): void {
    const reason = refusalCode(ending.error) ?? this.#refusals.at(-1);
    this.#deps.diagnose(endEvent(ending, ending.phase === 'failed' ? reason : undefined));
    if (this.#closed || !this.#deps.slowPass) return;
    if (ending.phase === 'completed' && !this.#slowRunning) {
      this.#busyRetries = 0;
      this.#schedule(SLOW_PASS_DELAY_MS);
    } else if (this.#slowRunning && ending.phase === 'failed' && reason === 'sqlite-busy') {
      this.#retryBusy();
    }
  }

  dispose(): void {
    this.#closed = true;
    this.#clearTimer();
  }

  #retryBusy(): void {
    if (this.#busyRetries >= SLOW_PASS_BUSY_RETRIES) return;
    this.#busyRetries += 1;
    this.#schedule(SLOW_PASS_BUSY_RETRY_MS);
  }

  #schedule(delayMs: number): void {
    this.#clearTimer();
    if (this.#closed) return;
    this.#timer = setTimeout(() => {
      this.#timer = undefined;
      void this.#fire();
    }, delayMs);
  }

  #clearTimer(): void {
    if (this.#timer !== undefined) clearTimeout(this.#timer);
    this.#timer = undefined;
  }

  async #fire(): Promise<void> {
    const host = this.#deps.slowPass!;
    try {
      await host.guideUpdate?.();
    } catch {
      // A failed guide update has its own report; the slow pass goes on.
    }
    if (this.#closed || this.#timer !== undefined || host.closing() || host.scanActive() || !host.refreshAvailable()) return;
    if (mustWait(host.conditions())) {
      this.#schedule(SLOW_PASS_DEFER_MS);
      return;
    }
    this.#slowRunning = true;
    try {
      await host.start();
    } catch (error) {
      // A refresh that failed before any scan ran still counts as a failed slow pass.
      if (!this.#closed && this.#timer === undefined && refusalCode(error) === 'sqlite-busy') this.#retryBusy();
    } finally {
      this.#slowRunning = false;
    }
  }
}

/** True when the user is busy elsewhere and the slow pass should come back later. */
export function mustWait(conditions: SlowPassConditions): boolean {
  return !conditions.liveLibraryShown || !conditions.pageVisible || !conditions.viewingForeground ||
    conditions.addChannelsBusy || conditions.importRunning || conditions.transferBusy;
}
