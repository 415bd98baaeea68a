// The front end's half of the close protocol: on "native-close-starting" it freezes the page
// once, runs every registered cleanup owner (each at most once at a time; one that succeeded is
// done for good, one that failed runs again on the next request), and acknowledges "drained" or
// "failed". An owner that registers while the drain waits is run before the answer.
import type { CloseOwners, SlotState } from './close_owners';

export type { SlotState } from './close_owners';

export interface CleanupRequest {
  requestId: string;
  generation: number;
}

export type CleanupResult = 'drained' | 'failed';

export interface CloseDrainOptions {
  owners: CloseOwners<string>;
  freeze: () => void;
  acknowledge: (request: CleanupRequest, result: CleanupResult) => Promise<void>;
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
  slots: SlotState[];
}

export function createCloseDrain(options: CloseDrainOptions) {
  const { owners } = options;
  let acknowledging = false;
  let current: CleanupRequest | undefined;
  let drain: Promise<void> | undefined;
  let acknowledged = false;
  let frozen = false;
  let freezeFailed = false;

  // Starts, in close order, every owner not yet done that this request has not run, and again for
  // owners registered meanwhile, until a round finds none; true when every run succeeded.
  async function runOwners(): Promise<boolean> {
    const tried = new Set<object>();
    let succeeded = true;
    for (;;) {
      const round = owners.entries().filter((entry) => !entry.done && !tried.has(entry));
      if (round.length === 0) return succeeded;
      for (const entry of round) tried.add(entry);
      const outcomes = await Promise.all(round.map((entry) => owners.run(entry)));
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
    const settled = await runOwners();
    if (superseded(request)) throw new Error('Cleanup request superseded.');
    const result: CleanupResult = freezeFailed || !settled ? 'failed' : 'drained';
    acknowledging = true;
    try {
      await options.acknowledge(request, result);
    } catch {
      throw new Error('Cleanup acknowledgment could not be confirmed.');
    } finally {
      acknowledging = false;
    }
    if (superseded(request)) throw new Error('Cleanup request superseded.');
    if (result === 'failed') throw new Error('Cleanup could not be confirmed.');
    acknowledged = true;
    // The core is exiting: an owner that still starts is stopped at once.
    owners.onLateRegistration((entry) => void owners.run(entry));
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
