import { describe, expect, it } from 'vitest';
import { HashedSlots, hashUnits, KeyHashes } from './hashed_slots';

/** Adds each key unless known; returns what each lookup found: the earlier index, -1 for new, 'gave up'. */
function run(keys: string[], hashOf: (key: string) => number, entries = keys.length): (number | 'gave up')[] {
  const table = new HashedSlots(entries);
  return keys.map((key, index) => {
    const hash = hashOf(key);
    // The key is read from inside a longer text, as the parse reads it.
    const text = `<${key}>`;
    const slot = table.find(hash, text, 1, key.length + 1);
    if (slot < 0) return 'gave up';
    const known = table.valueAt(slot);
    if (known < 0) table.put(slot, hash, index, key);
    return known;
  });
}

const real = (key: string) => hashUnits(key, 0, key.length);
const colliding = () => 7;

describe('hashed slots', () => {
  it.each([
    ['distinct keys', ['a', 'b', 'c'], real, [-1, -1, -1]],
    ['a repeat finds the first', ['a', 'b', 'a', 'b'], real, [-1, -1, 0, 1]],
    ['one hash, different keys', ['a', 'b', 'a'], colliding, [-1, -1, 0]],
    ['a key that prefixes another', ['ab', 'a', 'abc', 'a'], colliding, [-1, -1, -1, 1]],
    ['the empty key', ['', 'x', ''], real, [-1, -1, 0]],
  ] as const)('%s', (_label, keys, hashOf, found) => {
    expect(run([...keys], hashOf)).toEqual(found);
  });

  it('gives up on a long run of colliding keys rather than walk it', () => {
    const keys = Array.from({ length: 80 }, (_, i) => `k${i}`);
    const found = run(keys, colliding, 100);
    expect(found.slice(0, 64)).toEqual(Array(64).fill(-1));
    expect(found.slice(64)).toEqual(Array(16).fill('gave up'));
  });

  it('wraps around the end of the table', () => {
    // A table for 8 keys has 16 slots: hashes of 15 land on the last one and go on from the first.
    expect(run(['a', 'b', 'c', 'b'], () => 15, 8)).toEqual([-1, -1, -1, 1]);
  });

  it('finds a key under the value it was last stored with', () => {
    // The parse moves a provider identity on to its latest candidate in the same slot.
    const table = new HashedSlots(4);
    const slot = table.find(5, 'id', 0, 2);
    table.put(slot, 5, 0, 'id');
    table.put(table.find(5, 'id', 0, 2), 5, 3, 'id');
    expect(table.valueAt(table.find(5, '(id)', 1, 3))).toBe(3);
    expect(table.valueAt(table.find(5, 'ie', 0, 2))).toBe(-1);
  });

  it('hashes a key the same wherever it lies', () => {
    expect(hashUnits('xx/key/yy', 3, 6)).toBe(hashUnits('key', 0, 3));
    expect(hashUnits('key', 0, 3)).not.toBe(hashUnits('kez', 0, 3));
  });
});

describe('key hashes', () => {
  it.each([
    ['distinct keys', ['a', 'b', 'c'], real, false],
    ['a repeat far from its first', ['a', 'b', 'c', 'd', 'a'], real, true],
    ['one hash, distinct keys', ['a', 'b', 'c'], colliding, false],
    ['one hash, a repeat among them', ['a', 'b', 'c', 'b'], colliding, true],
    ['no keys', [], real, false],
  ] as const)('%s', (_label, keys, hashOf, repeated) => {
    const hashes = new KeyHashes(keys.length);
    for (const key of keys) hashes.add(hashOf(key));
    const read: number[] = [];
    const found = hashes.anyRepeated((index) => {
      read.push(index);
      return keys[index] as string;
    });
    expect(found).toBe(repeated);
    // Keys are read only where hashes meet.
    if (hashOf === real) expect(read.length).toBeLessThanOrEqual(repeated ? 2 : 0);
  });
});
