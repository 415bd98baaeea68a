// How long the close's steps took, for the debug getters: the drain's owner runs and its
// acknowledgement, the finalization's steps and the archive player's release. A journal keeps a
// bounded number of running and finished entries; what it cannot keep it counts instead, so a
// snapshot never grows and never hides that something was left out.

export const TIMING_PHASES = [
  'archive-stop-total', 'archive-queue-wait', 'archive-decoder-stop', 'archive-decoder-join', 'archive-bookmark-save',
  'archive-bookmark-join', 'archive-renewal-join', 'archive-native-stop', 'archive-native-retry',
  'close-owner', 'close-acknowledge',
  'catalog-writes', 'preferences', 'event-history', 'diagnostics', 'native-acknowledgment', 'idle', 'completed',
] as const;

export type TimingPhase = (typeof TIMING_PHASES)[number];
export type TimingOutcome = 'pending' | 'fulfilled' | 'rejected';

export interface TimingEntry {
  phase: TimingPhase;
  generation: number;
  slot: number | null;
  startedMs: number;
  endedMs: number | null;
  elapsedMs: number;
  outcome: TimingOutcome;
}

export interface TimingSnapshot {
  schemaVersion: 1;
  observedMs: number;
  clockFaults: number;
  droppedActive: number;
  droppedCompleted: number;
  active: TimingEntry[];
  completed: TimingEntry[];
}

/** A running entry as `start` hands it out; ending it twice changes nothing. */
export interface TimingMark {
  readonly entry: TimingEntry;
}

export const MAX_ACTIVE_TIMINGS = 64;
export const MAX_COMPLETED_TIMINGS = 64;
const MAX_SLOT = 127;
const MAX_CLOCK = Number.MAX_SAFE_INTEGER;

const PHASES: ReadonlySet<string> = new Set(TIMING_PHASES);

const monotonic = () => performance.now();

export class TimingJournal {
  readonly #clock: () => number;
  readonly #active = new Set<TimingEntry>();
  readonly #completed: TimingEntry[] = [];
  #lastGood = 0;
  #clockFaults = 0;
  #droppedActive = 0;
  #droppedCompleted = 0;

  constructor(clock: () => number = monotonic) {
    this.#clock = clock;
  }

  /**
   * Opens an entry; undefined (counted as dropped) when the phase is unknown, the generation is
   * not a safe non-negative integer, the slot is not 0 to 127, or 64 entries are already running.
   */
  start(phase: TimingPhase, generation: number, slot?: number | null): TimingMark | undefined {
    const validSlot = slot === undefined || slot === null || (Number.isInteger(slot) && slot >= 0 && slot <= MAX_SLOT);
    const valid =
      PHASES.has(phase) && Number.isSafeInteger(generation) && generation >= 0 && validSlot;
    if (!valid || this.#active.size >= MAX_ACTIVE_TIMINGS) {
      this.#droppedActive += 1;
      return undefined;
    }
    const entry: TimingEntry = {
      phase, generation, slot: slot ?? null, startedMs: this.#now(), endedMs: null, elapsedMs: 0, outcome: 'pending',
    };
    this.#active.add(entry);
    return { entry };
  }

  /** Closes a running entry with its outcome; the oldest finished entry goes past 64. */
  end(mark: TimingMark | undefined, outcome: 'fulfilled' | 'rejected'): void {
    if (!mark || !this.#active.delete(mark.entry)) return;
    const endedMs = this.#now();
    this.#completed.push({ ...mark.entry, endedMs, elapsedMs: endedMs - mark.entry.startedMs, outcome });
    if (this.#completed.length > MAX_COMPLETED_TIMINGS) {
      this.#completed.shift();
      this.#droppedCompleted += 1;
    }
  }

  /** Times `work` as one entry: fulfilled when it resolves, rejected when it throws or rejects. */
  async time<T>(phase: TimingPhase, generation: number, slot: number | null, work: () => T | Promise<T>): Promise<T> {
    const mark = this.start(phase, generation, slot);
    try {
      const value = await work();
      this.end(mark, 'fulfilled');
      return value;
    } catch (error) {
      this.end(mark, 'rejected');
      throw error;
    }
  }

  /** A copy: running entries carry their elapsed time up to now. */
  snapshot(): TimingSnapshot {
    const observedMs = this.#now();
    return {
      schemaVersion: 1,
      observedMs,
      clockFaults: this.#clockFaults,
      droppedActive: this.#droppedActive,
      droppedCompleted: this.#droppedCompleted,
      active: [...this.#active].map((entry) => ({ ...entry, elapsedMs: observedMs - entry.startedMs })),
      completed: this.#completed.map((entry) => ({ ...entry })),
    };
  }

  // A reading that is not finite, goes backwards or leaves the safe range is a fault: the last
  // good reading stands in, so elapsed times never come out negative or unbounded.
  #now(): number {
    const reading = this.#clock();
    if (!Number.isFinite(reading) || reading < this.#lastGood || reading > MAX_CLOCK) {
      this.#clockFaults += 1;
      return this.#lastGood;
    }
    this.#lastGood = reading;
    return reading;
  }
}
