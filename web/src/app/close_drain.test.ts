import { describe, expect, it } from 'vitest';
import { createCloseDrain, type CleanupRequest, type CleanupResult } from './close_drain';

function harness(owners: Array<() => Promise<void>>, acknowledge?: () => Promise<void>) {
  const acks: Array<[CleanupRequest, CleanupResult]> = [];
  let freezes = 0;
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
  return { drain, acks, freezes: () => freezes };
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

  it('an acknowledgement the core refuses is reported', async () => {
    const { drain } = harness([], async () => {
      throw 'cleanup-ack-obsolete';
    });
    await expect(drain.begin({ requestId: 'close-a', generation: 1 })).rejects.toThrow(
      'Cleanup acknowledgment could not be confirmed.',
    );
  });
});
