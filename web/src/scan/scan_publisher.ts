// The queue between an automatic scan's checks and its publications: responding channels wait
// here and leave in batches, so the catalog is written a batch at a time instead of once per
// channel. A batch leaves when it is full, when the next entry would pass the byte bound, when
// its first entry waited `flushMs`, or at a flush the scan asks for. Pushing waits while the
// queue is full, which paces the checks to the publications. Publications run one at a time;
// the first that fails closes the queue, and nothing queued after it is published.

export const PUBLISHER_BOUNDS_INVALID = 'Scan publisher bounds are invalid.';
export const PUBLISHER_ENTRY_TOO_LARGE = 'Scan publisher entry exceeds its byte bound.';
export const PUBLISHER_CLOSED = 'Scan publisher is closed.';

/** The most one publication may carry: the catalog write's own 20 MiB bound. */
export const PUBLISHER_MAX_BYTES = 20_971_520;

export interface ScanPublisherBounds {
  /** Entries that may wait at once: 1 to 256. */
  capacity: number;
  /** How long the first waiting entry waits before its batch leaves: 1 to 5,000 ms. */
  flushMs: number;
  /** The largest batch: 1 to `capacity`. */
  maxBatchSize: number;
  /** The largest first batch (a small first publication shows progress early); `maxBatchSize` unless given. */
  initialBatchSize?: number;
  /** The largest later batch as it stands now (it may shrink during a scan), within `maxBatchSize`. */
  batchSize?(): number;
  /** The waiting entries' bytes at most, and so any batch's: 1 to 20,971,520. */
  maxBytes: number;
}

export interface ScanPublisherOptions<T> extends ScanPublisherBounds {
  /** Publishes one batch; an empty batch only when a flush was forced. */
  publish(batch: T[]): Promise<void>;
  /** What an entry counts against `maxBytes`; one byte each unless given. */
  entryBytes?(entry: T): number;
  /** Told once, with the failure that closed the queue. */
  onFailure?(error: unknown): void;
}

const within = (value: number | undefined, low: number, high: number) =>
  typeof value === 'number' && Number.isSafeInteger(value) && value >= low && value <= high;

/** Throws the publisher's sentence unless every bound is a whole number within its range. */
export function validatePublisherBounds(bounds: ScanPublisherBounds): void {
  const ok = within(bounds.capacity, 1, 256) && within(bounds.flushMs, 1, 5_000) &&
    within(bounds.maxBatchSize, 1, bounds.capacity) && within(bounds.maxBytes, 1, PUBLISHER_MAX_BYTES) &&
    (bounds.initialBatchSize === undefined || within(bounds.initialBatchSize, 1, bounds.maxBatchSize));
  if (!ok) throw new Error(PUBLISHER_BOUNDS_INVALID);
}

interface Waiting<T> {
  entry: T;
  bytes: number;
}

export class ScanPublisher<T> {
  #options: ScanPublisherOptions<T>;
  #queue: Waiting<T>[] = [];
  #bytes = 0;
  // Batches taken from the queue so far: the first may be smaller than the rest.
  #taken = 0;
  #closed = false;
  #failure: { error: unknown } | undefined;
  #chain: Promise<void> = Promise.resolve();
  #timer: ReturnType<typeof setTimeout> | undefined;
  // Pushes waiting for room; woken after every publication and when the queue closes.
  #room: Array<() => void> = [];

  constructor(options: ScanPublisherOptions<T>) {
    validatePublisherBounds(options);
    this.#options = options;
  }

  /** The failure that closed the queue, if a publication failed. */
  get failure(): { error: unknown } | undefined {
    return this.#failure;
  }

  get waiting(): number {
    return this.#queue.length;
  }

  /** Queues an entry; waits while the queue or its bytes are full. Throws once the queue is closed. */
  async push(entry: T): Promise<void> {
    const bytes = this.#options.entryBytes?.(entry) ?? 1;
    if (!Number.isSafeInteger(bytes) || bytes < 1 || bytes > this.#options.maxBytes) throw new Error(PUBLISHER_ENTRY_TOO_LARGE);
    for (;;) {
      this.#ensureOpen();
      if (this.#queue.length < this.#options.capacity && this.#bytes + bytes <= this.#options.maxBytes) break;
      // Full: what waits leaves now, and this push waits for the room it makes.
      const room = new Promise<void>((resolve) => this.#room.push(resolve));
      this.#publishDue();
      await room;
    }
    this.#queue.push({ entry, bytes });
    this.#bytes += bytes;
    if (this.#queue.length === 1) this.#timer = setTimeout(() => void this.flush(), this.#options.flushMs);
    if (this.#queue.length >= this.#batchLimit()) this.#publishDue();
  }

  // Publishes only the batches that must leave now: full ones, and the ones a waiting push needs room from.
  #publishDue(): void {
    this.#chain = this.#chain.then(async () => {
      while (!this.#failure && this.#queue.length > 0 && (this.#queue.length >= this.#batchLimit() || this.#room.length > 0)) {
        await this.#publishBatch();
      }
    });
  }

  /**
   * Publishes everything waiting, in batches; with `force`, an empty batch when nothing waits
   * (the caller has other progress to save). Resolves when those publications settled.
   */
  flush(force = false): Promise<void> {
    this.#chain = this.#chain.then(async () => {
      let forced = force;
      while (!this.#failure && (this.#queue.length > 0 || forced)) {
        forced = false;
        await this.#publishBatch();
      }
    });
    return this.#chain;
  }

  /** Publishes what waits, then refuses further entries; resolves with the failure, if any. */
  async drain(force = false): Promise<{ error: unknown } | undefined> {
    await this.flush(force);
    this.close();
    return this.#failure;
  }

  close(): void {
    this.#closed = true;
    this.#clearTimer();
    this.#wake();
  }

  #ensureOpen(): void {
    if (this.#closed || this.#failure) throw new Error(PUBLISHER_CLOSED);
  }

  #batchLimit(): number {
    const { initialBatchSize, maxBatchSize, batchSize } = this.#options;
    if (this.#taken === 0 && initialBatchSize !== undefined) return initialBatchSize;
    const now = batchSize?.() ?? maxBatchSize;
    return Number.isSafeInteger(now) ? Math.min(Math.max(now, 1), maxBatchSize) : maxBatchSize;
  }

  async #publishBatch(): Promise<void> {
    this.#clearTimer();
    const limit = this.#batchLimit();
    let count = 0;
    let bytes = 0;
    while (count < this.#queue.length && count < limit && bytes + this.#queue[count]!.bytes <= this.#options.maxBytes) {
      bytes += this.#queue[count]!.bytes;
      count += 1;
    }
    const batch = this.#queue.slice(0, count);
    this.#taken += 1;
    try {
      await this.#options.publish(batch.map((waiting) => waiting.entry));
    } catch (error) {
      this.#failure = { error };
      this.close();
      this.#options.onFailure?.(error);
      return;
    }
    this.#queue.splice(0, count);
    this.#bytes -= bytes;
    if (this.#queue.length > 0 && !this.#closed) this.#timer = setTimeout(() => void this.flush(), this.#options.flushMs);
    this.#wake();
  }

  #clearTimer(): void {
    if (this.#timer !== undefined) clearTimeout(this.#timer);
    this.#timer = undefined;
  }

  #wake(): void {
    const waiting = this.#room;
    this.#room = [];
    for (const resolve of waiting) resolve();
  }
}
