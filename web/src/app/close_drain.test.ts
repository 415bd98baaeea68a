import { describe, expect, it } from 'vitest';
import { createCloseDrain, type CleanupRequest, type CleanupResult } from './close_drain';
import { CloseOwners } from '../records/close_owners';

// Each disposal registered under its own slot, in the given order.
function harness(disposals: Array<() => Promise<void>>, acknowledge?: () => Promise<void>) {
  const acks: Array<[CleanupRequest, CleanupResult]> = [];
  let freezes = 0;
  const owners = new CloseOwners(disposals.map((_, slot) => `owner-${slot}`));
  disposals.forEach((dispose, slot) => owners.register(`owner-${slot}`, dispose));
  const drain = createCloseDrain({
    owners,
    freeze: () => {
      freezes += 1;
    },
    acknowledge: async (request, result) => {
      acks.push([request, result]);
      await acknowledge?.();
    },
  });
  return { drain, owners, acks, freezes: () => freezes };
}

describe('close drain', () => {
  it.each([
    [{ requestId: '', generation: 1 }],
    [{ requestId: 'close-1', generation: 0 }],
    [{ requestId: 'close-1', generation: 1.5 }],
    [{ requestId: 'bad\u0007id', generation: 1 }],
    [{ requestId: 'x'.repeat(129), generation: 1 }],
    [null],
  ])('refuses %j', async (payload) => {
    await expect(harness([]).drain.begin(payload)).rejects.toThrow('Invalid cleanup request.');
  });

  it('drains once per request even when it arrives twice', async () => {
    let runs = 0;
    const { drain, acks, freezes } = harness([async () => void (runs += 1)]);
    const request = { requestId: 'close-a', generation: 1 };
    await Promise.all([drain.begin(request), drain.begin(request)]);
    await drain.begin(request); // acknowledged: resolves at once
    expect(runs).toBe(1);
    expect(acks).toEqual([[request, 'drained']]);
    expect(freezes()).toBe(1);
  });

  it('a failing owner fails the first request and runs again on the next; done owners do not', async () => {
    let attempts = 0;
    let other = 0;
    const { drain, acks } = harness([
      async () => {
        attempts += 1;
        if (attempts === 1) throw new Error('busy');
      },
      async () => void (other += 1),
    ]);
    await expect(drain.begin({ requestId: 'close-a', generation: 1 })).rejects.toThrow('Cleanup could not be confirmed.');
    expect(drain.snapshot().slots).toEqual(['failed', 'done']);
    await drain.begin({ requestId: 'close-b', generation: 2 });
    expect(acks.map(([request, result]) => [request.generation, result])).toEqual([
      [1, 'failed'],
      [2, 'drained'],
    ]);
    expect(other).toBe(1);
    expect(drain.snapshot()).toMatchObject({ generation: 2, frozen: true, acknowledged: true, slots: ['done', 'done'] });
  });

  it('a newer generation supersedes a running drain', async () => {
    let release!: () => void;
    const slow = new Promise<void>((resolve) => (release = resolve));
    const { drain, acks } = harness([() => slow]);
    const first = drain.begin({ requestId: 'close-a', generation: 1 });
    const second = drain.begin({ requestId: 'close-b', generation: 2 });
    release();
    await expect(first).rejects.toThrow('Cleanup request superseded.');
    await second;
    expect(acks).toEqual([[{ requestId: 'close-b', generation: 2 }, 'drained']]);
    await expect(drain.begin({ requestId: 'close-a', generation: 1 })).rejects.toThrow('Cleanup request superseded.');
  });

  it('times every owner run under its generation and slot, and the acknowledgement', async () => {
    let attempts = 0;
    const { drain } = harness([
      async () => undefined,
      async () => {
        attempts += 1;
        if (attempts === 1) throw new Error('busy');
      },
    ]);
    await expect(drain.begin({ requestId: 'close-a', generation: 1 })).rejects.toThrow('Cleanup could not be confirmed.');
    await drain.begin({ requestId: 'close-b', generation: 2 });
    const timings = drain.snapshot().timings;
    // The owner that succeeded first is not run, nor timed, for the second generation.
    expect(timings.completed.map(({ phase, generation, slot, outcome }) => [phase, generation, slot, outcome])).toEqual([
      ['close-owner', 1, 0, 'fulfilled'],
      ['close-owner', 1, 1, 'rejected'],
      ['close-acknowledge', 1, null, 'fulfilled'],
      ['close-owner', 2, 1, 'fulfilled'],
      ['close-acknowledge', 2, null, 'fulfilled'],
    ]);
    expect(timings).toMatchObject({ active: [], droppedActive: 0, clockFaults: 0 });
  });

  it('an acknowledgement the core refuses is reported', async () => {
    const { drain } = harness([], async () => {
      throw 'cleanup-ack-obsolete';
    });
    await expect(drain.begin({ requestId: 'close-a', generation: 1 })).rejects.toThrow(
      'Cleanup acknowledgment could not be confirmed.',
    );
  });
});

describe('close owners', () => {
  const request = { requestId: 'close-a', generation: 1 };
  const drainOver = (owners: CloseOwners) => {
    const acks: CleanupResult[] = [];
    const drain = createCloseDrain({ owners, freeze: () => undefined, acknowledge: async (_, result) => void acks.push(result) });
    return { drain, acks };
  };

  it('starts the registered owners in close order, skips removed ones and answers after all settled', async () => {
    const owners = new CloseOwners();
    const log: string[] = [];
    let releaseScan!: () => void;
    const scanStopped = new Promise<void>((resolve) => (releaseScan = resolve));
    owners.register('source-scan', () => {
      log.push('source-scan');
      return scanStopped.then(() => void log.push('source-scan settled'));
    });
    owners.register('player', async () => void log.push('player'));
    const removed = owners.register('playlist-export', async () => void log.push('playlist-export'));
    owners.register('fullscreen', () => {
      log.push('fullscreen');
      throw new Error('fullscreen is busy'); // a synchronous throw is a failure like any other
    });
    owners.register('player', async () => void log.push('player 2'));
    removed();
    const { drain, acks } = drainOver(owners);
    const begun = drain.begin(request);
    expect(log).toEqual(['player', 'player 2', 'fullscreen', 'source-scan']);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(acks).toEqual([]);
    // One slot per owner that registered: the player (twice), fullscreen and the scan.
    expect(drain.snapshot().slots).toEqual(['done', 'failed', 'pending']);
    releaseScan();
    await expect(begun).rejects.toThrow('Cleanup could not be confirmed.');
    expect(log.at(-1)).toBe('source-scan settled');
    expect(acks).toEqual(['failed']);
    expect(drain.snapshot().slots).toEqual(['done', 'failed', 'done']);
  });

  it('an owner started while the drain waits is disposed before the answer; one started after it at once', async () => {
    const owners = new CloseOwners();
    const log: string[] = [];
    let releaseScan!: () => void;
    owners.register('source-scan', () => new Promise<void>((resolve) => (releaseScan = resolve)));
    const { drain, acks } = drainOver(owners);
    const begun = drain.begin(request);
    await Promise.resolve();
    // An export that started late, while the scan was still stopping.
    let releaseExport!: () => void;
    owners.register('playlist-export', () => {
      log.push('export aborted');
      return new Promise<void>((resolve) => (releaseExport = resolve));
    });
    releaseScan();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(log).toEqual(['export aborted']);
    expect(acks).toEqual([]);
    releaseExport();
    await begun;
    expect(acks).toEqual(['drained']);
    owners.register('player', async () => void log.push('late player disposed'));
    expect(log.at(-1)).toBe('late player disposed');
  });

  it('refuses a name outside the close order', () => {
    expect(() => new CloseOwners().register('nowhere' as never, () => undefined)).toThrow('Unknown close owner "nowhere".');
  });
});
