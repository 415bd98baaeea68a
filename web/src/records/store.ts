// A value that several owners read, with `subscribe()` for those that must follow it. Changes
// go through `set` or `update`; a change made while listeners are being told about an earlier one
// is delivered after it, so every listener sees the values in the order they were set.

export type Listener<T> = (value: T) => void;

export class Store<T> {
  #value: T;
  readonly #listeners = new Set<Listener<T>>();
  readonly #pending: T[] = [];
  #delivering = false;

  constructor(initial: T) {
    this.#value = initial;
  }

  get(): T {
    return this.#value;
  }

  /** Replaces the value; listeners hear of it unless it is the very same value. */
  set(value: T): void {
    if (Object.is(value, this.#value)) return;
    this.#value = value;
    this.#pending.push(value);
    if (this.#delivering) return;
    this.#delivering = true;
    try {
      while (this.#pending.length > 0) {
        const next = this.#pending.shift() as T;
        // A listener added during delivery hears only later values; one removed hears no more.
        for (const listener of [...this.#listeners]) {
          if (!this.#listeners.has(listener)) continue;
          try {
            listener(next);
          } catch (error) {
            // One failing listener must not keep the others behind; report it where errors go.
            queueMicrotask(() => {
              throw error;
            });
          }
        }
      }
    } finally {
      this.#pending.length = 0;
      this.#delivering = false;
    }
  }

  /** Sets the value `change` makes of the current one. */
  update(change: (current: T) => T): void {
    this.set(change(this.#value));
  }

  /** Calls `listener` with every later value; the returned function stops it. */
  subscribe(listener: Listener<T>): () => void {
    // The same function subscribed twice is two subscriptions; each stop removes its own.
    const own: Listener<T> = (value) => listener(value);
    this.#listeners.add(own);
    return () => void this.#listeners.delete(own);
  }
}
