// The front end's half of the close protocol: on "native-close-starting" it freezes the page
// once, runs every cleanup owner (each at most once at a time; one that succeeded is done for
// good, one that failed runs again on the next request), and acknowledges "drained" or "failed".

export interface CleanupRequest {
  requestId: string;
  generation: number;
}

export type CleanupResult = 'drained' | 'failed';

export interface CloseDrainOptions {
  owners: ReadonlyArray<() => Promise<void>>;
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

export type SlotState = 'idle' | 'pending' | 'done' | 'failed';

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
  const done = options.owners.map(() => false);
  const slots: SlotState[] = options.owners.map(() => 'idle');
  let acknowledging = false;
  const running = new Map<number, Promise<boolean>>();
  let current: CleanupRequest | undefined;
  let drain: Promise<void> | undefined;
  let acknowledged = false;
  let frozen = false;
  let freezeFailed = false;

  const runOwner = (slot: number): Promise<boolean> => {
    const active = running.get(slot);
    if (active) return active;
    slots[slot] = 'pending';
    const run = options.owners[slot]!()
      .then(() => {
        done[slot] = true;
        slots[slot] = 'done';
        return true;
      })
      .catch(() => {
        slots[slot] = 'failed';
        return false;
      })
      .finally(() => running.delete(slot));
    running.set(slot, run);
    return run;
  };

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
    const outcomes = await Promise.all(options.owners.map((_, slot) => (done[slot] ? true : runOwner(slot))));
    if (superseded(request)) throw new Error('Cleanup request superseded.');
    const result: CleanupResult = freezeFailed || outcomes.includes(false) ? 'failed' : 'drained';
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
        slots: [...slots],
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
