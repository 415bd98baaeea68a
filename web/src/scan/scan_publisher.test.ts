import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  PUBLISHER_BOUNDS_INVALID,
  PUBLISHER_CLOSED,
  PUBLISHER_ENTRY_TOO_LARGE,
  ScanPublisher,
  type ScanPublisherBounds,
} from './scan_publisher';

const bounds: ScanPublisherBounds = { capacity: 4, flushMs: 5_000, maxBatchSize: 4, maxBytes: 100 };

/** A publisher of numbers whose every batch is recorded; `fail` refuses the batch it names. */
function recorder(overrides: Partial<ScanPublisherBounds> = {}, options: { fail?: number; hold?: boolean } = {}) {
  const batches: number[][] = [];
  const failures: unknown[] = [];
  let release: (() => void) | undefined;
  const publisher = new ScanPublisher<number>({
    ...bounds,
    ...overrides,
    entryBytes: (entry) => entry,
    async publish(batch) {
      if (options.hold) await new Promise<void>((resolve) => (release = resolve));
      if (batches.length === options.fail) throw new Error('catalog-revision-stale');
      batches.push(batch);
    },
    onFailure: (error) => failures.push(error),
  });
  return { publisher, batches, failures, release: () => release?.() };
}

afterEach(() => vi.useRealTimers());

describe('scan publisher bounds', () => {
  it.each<[string, Partial<ScanPublisherBounds>, boolean]>([
    ['the largest bounds', { capacity: 256, maxBatchSize: 256, flushMs: 5_000, maxBytes: 20_971_520 }, true],
    ['the smallest bounds', { capacity: 1, maxBatchSize: 1, initialBatchSize: 1, flushMs: 1, maxBytes: 1 }, true],
    ['no capacity', { capacity: 0, maxBatchSize: 0 }, false],
    ['capacity over 256', { capacity: 257 }, false],
    ['a batch larger than the queue', { maxBatchSize: 5 }, false],
    ['a first batch larger than the others', { initialBatchSize: 5 }, false],
    ['a zero first batch', { initialBatchSize: 0 }, false],
    ['a flush wait over 5 s', { flushMs: 5_001 }, false],
    ['a fractional flush wait', { flushMs: 1.5 }, false],
    ['a byte bound over 20 MiB', { maxBytes: 20_971_521 }, false],
    ['no bytes at all', { maxBytes: 0 }, false],
  ])('%s', (_, overrides, valid) => {
    const create = () => recorder(overrides);
    if (valid) expect(create).not.toThrow();
    else expect(create).toThrow(PUBLISHER_BOUNDS_INVALID);
  });

  it('sizes each later batch by the limit as it stands, within the largest batch', async () => {
    let limit = 9;
    const { publisher, batches } = recorder({ initialBatchSize: 1, batchSize: () => limit });
    for (const entry of [1, 1, 1, 1, 1, 1, 1, 1]) await publisher.push(entry);
    limit = 2;
    await publisher.drain();
    // The first batch of one, then four (the limit of 9 held to the largest batch), then twos.
    expect(batches).toEqual([[1], [1, 1, 1, 1], [1, 1], [1]]);
  });

  it('refuses an entry larger than the byte bound and keeps the others', async () => {
    const { publisher, batches } = recorder();
    await publisher.push(10);
    await expect(publisher.push(101)).rejects.toThrow(PUBLISHER_ENTRY_TOO_LARGE);
    await publisher.drain();
    expect(batches).toEqual([[10]]);
  });
});

describe('scan publisher batches', () => {
  it('publishes a batch when it is full, when bytes would pass the bound, and at the drain', async () => {
    const { publisher, batches } = recorder({ initialBatchSize: 2 });
    for (const entry of [1, 1, 1, 1, 1, 1, 60, 50, 3]) await publisher.push(entry);
    await publisher.drain();
    // The first batch holds two, then four; 60 + 50 would pass 100 bytes, so 50 waits for the next.
    expect(batches).toEqual([[1, 1], [1, 1, 1, 1], [60], [50, 3]]);
  });

  it('publishes what waited once the first entry waited its time', async () => {
    vi.useFakeTimers();
    const { publisher, batches } = recorder();
    await publisher.push(1);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(batches).toEqual([]);
    await publisher.push(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(batches).toEqual([[1, 2]]);
  });

  it('makes a push wait while the queue is full', async () => {
    const held = recorder({ capacity: 2, maxBatchSize: 2 }, { hold: true });
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    await held.publisher.push(1);
    await held.publisher.push(1); // full: its batch leaves and the catalog write holds it
    let pushed = false;
    const third = held.publisher.push(1).then(() => (pushed = true));
    await settle();
    expect(pushed).toBe(false);
    held.release();
    await third;
    expect(pushed).toBe(true);
    const drained = held.publisher.drain();
    await settle();
    held.release();
    await drained;
    expect(held.batches).toEqual([[1, 1], [1]]);
  });

  it('closes at the first failed publication: nothing after it is published or accepted', async () => {
    const { publisher, batches, failures } = recorder({ capacity: 2, maxBatchSize: 2 }, { fail: 1 });
    for (const entry of [1, 2, 3, 4]) await publisher.push(entry);
    await expect(publisher.push(5)).rejects.toThrow(PUBLISHER_CLOSED);
    const failure = await publisher.drain();
    expect(batches).toEqual([[1, 2]]);
    expect(failures).toHaveLength(1);
    expect((failure?.error as Error).message).toBe('catalog-revision-stale');
  });

  it('publishes an empty batch only when a flush is forced, and refuses entries after the drain', async () => {
    const { publisher, batches } = recorder();
    await publisher.flush();
    expect(batches).toEqual([]);
    await publisher.flush(true);
    expect(batches).toEqual([[]]);
    await publisher.drain();
    await expect(publisher.push(1)).rejects.toThrow(PUBLISHER_CLOSED);
  });
});
