import { describe, expect, it } from 'vitest';
import { hashUnits, KeyHashes } from './hashed_slots';

const real = (key: string) => hashUnits(key, 0, key.length);
const colliding = () => 7;

describe('key hashing', () => {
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
