// The deadlines of playback: every start and every stall opens a progress episode that fails when
// no progress came in time; a reconnect waits on its own timer, and each alternate address gets a
// slice of the episode. Each armed timer is held in the resource ledger until it fires or is cleared.
import type { PlaybackFailure } from './failure';
import type { Clock, ResourceLedger } from './ledger';
import type { Selection } from './snapshot';

export type EpisodePhase = 'startup-progress' | 'buffering-progress';
type TimerKind = 'episode' | 'retry' | 'slice';

const DEFAULT_START_MS = 20_000;
const MAX_START_MS = 45_000;
/** How long a stall (or a resumed start) may go without progress. */
export const EPISODE_MS = 20_000;

/** The start deadline a selection asks for, kept between 20 and 45 seconds. */
export function startBudget(selection: Selection): number {
  const wish = selection.startupMs;
  if (typeof wish !== 'number' || !Number.isFinite(wish)) return DEFAULT_START_MS;
  return Math.min(MAX_START_MS, Math.max(DEFAULT_START_MS, wish));
}

/** The failure of an episode that ran out: a start that never played, or a stall that never ended. */
export function episodeTimeout(phase: EpisodePhase, thing: string): PlaybackFailure {
  return {
    code: 'timeout',
    phase,
    evidence: 'observed-progress',
    retryable: true,
    message:
      phase === 'buffering-progress'
        ? `Playback stopped making progress. Retry or choose another ${thing}.`
        : `Playback did not start in time. Retry or choose another ${thing}.`,
  };
}

export class PlaybackDeadlines {
  /** The progress the running episode waits for. */
  phase: EpisodePhase = 'startup-progress';
  /** When the running episode fails (clock time); 0 while none runs. */
  ends = 0;
  /** Reconnects made within the running episode. */
  retries = 0;
  private episodeTimer: unknown;
  private retryTimer: unknown;
  private sliceTimer: unknown;
  private readonly holds = new Map<TimerKind, () => void>();

  constructor(
    private readonly clock: Clock,
    private readonly ledger: ResourceLedger,
  ) {}

  set(kind: TimerKind, ms: number, callback: () => void): void {
    this.clear(kind);
    const release = this.ledger.acquire('controllerTimers');
    this.holds.set(kind, release);
    const handle = this.clock.setTimeout(() => {
      release();
      this.holds.delete(kind);
      callback();
    }, Math.max(0, ms));
    if (kind === 'episode') this.episodeTimer = handle;
    else if (kind === 'retry') this.retryTimer = handle;
    else this.sliceTimer = handle;
  }

  clear(kind: TimerKind): void {
    const handle = kind === 'episode' ? this.episodeTimer : kind === 'retry' ? this.retryTimer : this.sliceTimer;
    if (handle !== undefined) this.clock.clearTimeout(handle);
    if (kind === 'episode') this.episodeTimer = undefined;
    else if (kind === 'retry') this.retryTimer = undefined;
    else this.sliceTimer = undefined;
    this.holds.get(kind)?.();
    this.holds.delete(kind);
  }

  /** Clears every timer and ends the episode. */
  clearAll(): void {
    this.clear('episode');
    this.clear('retry');
    this.clear('slice');
    this.ends = 0;
  }

  /** A reconnect is waiting for its timer. */
  get retryPending(): boolean {
    return this.retryTimer !== undefined;
  }

  /** The reconnect's timer fired: its wait is over. */
  retryFired(): void {
    this.retryTimer = undefined;
  }

  /** Opens an episode of `ms`; `expired` runs when it ends without progress. */
  begin(phase: EpisodePhase, ms: number, expired: () => void): void {
    this.phase = phase;
    this.ends = this.clock.now() + ms;
    this.retries = 0;
    this.set('episode', ms, expired);
  }
}
