// The front end's half of the close protocol: on "native-close-starting" it freezes the page
// once, runs every registered cleanup owner (each at most once at a time; one that succeeded is
// done for good, one that failed runs again on the next request), and acknowledges "drained" or
// "failed". An owner that registers while the drain waits is run before the answer. Every owner
// run and the acknowledgement are timed in the drain's journal.
import type { CloseOwnerEntry, CloseOwners, SlotState } from '../records/close_owners';
import { TimingJournal, type TimingSnapshot } from '../records/timing_journal';

export type { SlotState } from '../records/close_owners';

export interface CleanupRequest {
  requestId: string;
  generation: number;
}

export type CleanupResult = 'drained' | 'failed';

export interface CloseDrainOptions {
  owners: CloseOwners<string>;
  freeze: () => void;
  acknowledge: (request: CleanupRequest, result: CleanupResult) => Promise<void>;
  journal?: TimingJournal;
}

export function isCleanupRequest(value: unknown): value is CleanupRequest {
  if (typeof value !== 'object' || value === null) return false;
  const { requestId, generation } = value as Record<string, unknown>;
  return (
    typeof requestId === 'string' &&
    requestId.length >= 1 &&
    requestId.length <= 128 &&
    ![...requestId].some((c) => c.charCodeAt(0) < 32 || c.charCodeAt(0) === 127) &&
    Number.isSafeInteger(generation) &&
    (generation as number) >= 1
  );
}

export interface DrainSnapshot {
  schemaVersion: 1;
  frozen: boolean;
  freezeFailed: boolean;
  generation: number;
  running: boolean;
  acknowledged: boolean;
  acknowledgmentPending: boolean;
  timings: TimingSnapshot;
  slots: SlotState[];
}

export function createCloseDrain(options: CloseDrainOptions) {
  const { owners } = options;
  const journal = options.journal ?? new TimingJournal();
  let acknowledging = false;
  let current: CleanupRequest | undefined;
  let drain: Promise<void> | undefined;
  let acknowledged = false;
  let frozen = false;
  let freezeFailed = false;

  // One owner run, timed under the request's generation with the owner's slot; joining a run
  // that is still going (page hide, an earlier generation) is not a run of its own.
  async function runOwner(entry: CloseOwnerEntry, generation: number): Promise<boolean> {
    const mark = entry.running ? undefined : journal.start('close-owner', generation, entry.slot);
    const succeeded = await owners.run(entry);
    journal.end(mark, succeeded ? 'fulfilled' : 'rejected');
    return succeeded;
  }

  // Starts, in close order, every owner not yet done that this request has not run, and again for
  // owners registered meanwhile, until a round finds none; true when every run succeeded.
  async function runOwners(generation: number): Promise<boolean> {
    const tried = new Set<object>();
    let succeeded = true;
    for (;;) {
      const round = owners.entries().filter((entry) => !entry.done && !tried.has(entry));
      if (round.length === 0) return succeeded;
      for (const entry of round) tried.add(entry);
      const outcomes = await Promise.all(round.map((entry) => runOwner(entry, generation)));
      if (outcomes.includes(false)) succeeded = false;
    }
  }

  const superseded = (request: CleanupRequest) => current !== request;

  async function drainFor(request: CleanupRequest): Promise<void> {
    if (!frozen) {
      frozen = true;
      try {
        options.freeze();
      } catch {
        freezeFailed = true;
      }
    }
    const settled = await runOwners(request.generation);
    if (superseded(request)) throw new Error('Cleanup request superseded.');
    const result: CleanupResult = freezeFailed || !settled ? 'failed' : 'drained';
    acknowledging = true;
    try {
      await journal.time('close-acknowledge', request.generation, null, () => options.acknowledge(request, result));
    } catch {
      throw new Error('Cleanup acknowledgment could not be confirmed.');
    } finally {
      acknowledging = false;
    }
    if (superseded(request)) throw new Error('Cleanup request superseded.');
    if (result === 'failed') throw new Error('Cleanup could not be confirmed.');
    acknowledged = true;
    // The core is exiting: an owner that still starts is stopped at once.
    owners.onLateRegistration((entry) => void runOwner(entry, request.generation));
  }

  let draining = false;
  return {
    snapshot(): DrainSnapshot {
      return {
        schemaVersion: 1,
        frozen,
        freezeFailed,
        generation: current?.generation ?? 0,
        running: draining,
        acknowledged,
        acknowledgmentPending: acknowledging,
        timings: journal.snapshot(),
        slots: owners.slots(),
      };
    },
    begin(payload: unknown): Promise<void> {
      if (!isCleanupRequest(payload)) return Promise.reject(new Error('Invalid cleanup request.'));
      if (current && payload.generation < current.generation) {
        return Promise.reject(new Error('Cleanup request superseded.'));
      }
      if (current && payload.generation === current.generation) {
        if (payload.requestId !== current.requestId) return Promise.reject(new Error('Invalid cleanup request.'));
        if (acknowledged) return Promise.resolve();
        if (drain) return drain;
      }
      current = { requestId: payload.requestId, generation: payload.generation };
      acknowledged = false;
      const started = drainFor(current);
      drain = started;
      draining = true;
      void started.catch(() => undefined).finally(() => {
        if (drain === started) draining = false;
      });
      return started;
    },
  };
}
