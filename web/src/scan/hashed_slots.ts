// A fixed-size open-addressing table from strings to the numbers 0 to n - 1, for a parse that
// knows its most entries up front. Unlike the engine's maps it never grows (no outgrown tables
// left behind for the collector) and the caller hashes the key where it lies in the text,
// without cutting it out first. Each number has at most one key, kept by number, so a table
// for n numbers holds n references besides its slots.
//
// A probe that runs long makes `find` give up rather than go on: keys crafted to collide
// would otherwise make every lookup walk them all. Callers treat giving up as "not known" and
// fall back to a way that does not need the table.

/** 32-bit FNV-1a of the UTF-16 code units text[from, to), as a signed 32-bit number like the table keeps. */
export function hashUnits(text: string, from: number, to: number): number {
  let hash = 0x811c9dc5 | 0;
  for (let i = from; i < to; i += 1) hash = Math.imul(hash ^ text.charCodeAt(i), 0x01000193);
  return hash;
}

const PROBE_LIMIT = 64;

export class HashedSlots {
  /**
   * Per slot its key's hash, then its value plus one (zero marks an empty slot): side by side,
   * so that a probe reads one cache line, not one in each of two tables.
   */
  readonly #slots: Int32Array;
  readonly #mask: number;
  /** The key stored with each value. */
  readonly #keys: string[];

  /**
   * A table for the values 0 to `entries` - 1, at most four fifths full: probes run on
   * through neighbouring slots, mostly in the same cache line, while every page of a larger
   * table is one more the system has to clear on first use.
   */
  constructor(entries: number) {
    let capacity = 16;
    while (4 * capacity < 5 * entries) capacity *= 2;
    this.#slots = new Int32Array(2 * capacity);
    this.#mask = capacity - 1;
    this.#keys = new Array<string>(entries);
  }

  /**
   * The slot that holds the key text[from, to) of hash `hash`, or the empty slot where it would
   * go (`valueAt` tells which); -1 when the probe gave up.
   */
  find(hash: number, text: string, from: number, to: number): number {
    let slot = hash & this.#mask;
    for (let step = 0; step < PROBE_LIMIT; step += 1) {
      const stored = this.#slots[2 * slot + 1] as number;
      if (stored === 0) return slot;
      if (this.#slots[2 * slot] === hash) {
        const key = this.#keys[stored - 1] as string;
        if (key.length === to - from && text.startsWith(key, from)) return slot;
      }
      slot = (slot + 1) & this.#mask;
    }
    return -1;
  }

  /** The value in a slot `find` returned, or -1 when the slot is empty. */
  valueAt(slot: number): number {
    return (this.#slots[2 * slot + 1] as number) - 1;
  }

  /**
   * Stores `value` for `key`, of hash `hash`, in the slot `find` returned for that key; a value
   * already stored for another key is no longer found by it.
   */
  put(slot: number, hash: number, value: number, key: string): void {
    this.#slots[2 * slot] = hash;
    this.#slots[2 * slot + 1] = value + 1;
    this.#keys[value] = key;
  }
}
