// A fixed-size open-addressing table from strings to non-negative numbers, for a parse that
// knows its most keys up front. Unlike the engine's maps its slots never grow (no outgrown
// tables left behind for the collector) and the caller hashes the key where it lies in the
// text, without cutting it out first. The keys themselves are kept in one list in the order
// they came, which grows only by its end.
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
/** Numbers per slot. */
const SLOT = 3;

export class HashedSlots {
  /**
   * Per slot its key's hash, its key's place in `#keys` plus one (zero marks an empty slot)
   * and its value, side by side: a probe reads one cache line, not one in each of three tables.
   */
  readonly #slots: Int32Array;
  readonly #mask: number;
  readonly #keys: string[] = [];

  /**
   * A table for at most `entries` keys, at most four fifths full: probes run on through
   * neighbouring slots, mostly in the same cache line, while every page of a larger table is
   * one more the system has to clear on first use.
   */
  constructor(entries: number) {
    let capacity = 16;
    while (4 * capacity < 5 * entries) capacity *= 2;
    this.#slots = new Int32Array(SLOT * capacity);
    this.#mask = capacity - 1;
  }

  /**
   * The slot that holds the key text[from, to) of hash `hash`, or the empty slot where it would
   * go (`valueAt` tells which); -1 when the probe gave up.
   */
  find(hash: number, text: string, from: number, to: number): number {
    let slot = hash & this.#mask;
    for (let step = 0; step < PROBE_LIMIT; step += 1) {
      const stored = this.#slots[SLOT * slot + 1] as number;
      if (stored === 0) return slot;
      if (this.#slots[SLOT * slot] === hash) {
        const key = this.#keys[stored - 1] as string;
        if (key.length === to - from && text.startsWith(key, from)) return slot;
      }
      slot = (slot + 1) & this.#mask;
    }
    return -1;
  }

  /** The value in a slot `find` returned, or -1 when the slot is empty. */
  valueAt(slot: number): number {
    return this.#slots[SLOT * slot + 1] === 0 ? -1 : (this.#slots[SLOT * slot + 2] as number);
  }

  /** Stores `value` for `key`, of hash `hash`, in the slot `find` returned for that key. */
  put(slot: number, hash: number, value: number, key: string): void {
    const at = SLOT * slot;
    if (this.#slots[at + 1] === 0) {
      this.#slots[at] = hash;
      this.#slots[at + 1] = this.#keys.push(key);
    }
    this.#slots[at + 2] = value;
  }
}

/**
 * Tells whether any two of a parse's keys are equal. Their hashes are written one after the
 * other and sorted once at the end: a table probed per key would reach a random place in
 * memory for every key. Only keys whose hash another key shares are then read and compared.
 */
export class KeyHashes {
  readonly #hashes: Int32Array;
  #count = 0;

  /** Room for at most `entries` keys. */
  constructor(entries: number) {
    this.#hashes = new Int32Array(entries);
  }

  add(hash: number): void {
    this.#hashes[this.#count++] = hash;
  }

  /** Whether two keys are equal; `keyAt(i)` is the key added `i`th, from 0. */
  anyRepeated(keyAt: (index: number) => string): boolean {
    const hashes = this.#hashes.subarray(0, this.#count);
    const sorted = hashes.slice().sort();
    let shared: Set<number> | undefined;
    for (let i = 1; i < sorted.length; i += 1) if (sorted[i] === sorted[i - 1]) (shared ??= new Set()).add(sorted[i] as number);
    if (shared === undefined) return false;
    const keys = new Set<string>();
    for (let i = 0; i < hashes.length; i += 1) {
      if (!shared.has(hashes[i] as number)) continue;
      const key = keyAt(i);
      if (keys.has(key)) return true;
      keys.add(key);
    }
    return false;
  }
}
