// Hashing of keys where they lie in a parse's text, and a check for repeated keys that needs
// no table probed per key.

/** 32-bit FNV-1a of the UTF-16 code units text[from, to), as a signed 32-bit number. */
export function hashUnits(text: string, from: number, to: number): number {
  let hash = 0x811c9dc5 | 0;
  for (let i = from; i < to; i += 1) hash = Math.imul(hash ^ text.charCodeAt(i), 0x01000193);
  return hash;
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
