import { describe, expect, it } from 'vitest';
import { readBoundedBody } from './bounded_body';

/** A stream of these chunks that records whether the reader cancelled it. */
function chunked(sizes: number[]) {
  const state = { canceled: false };
  let next = 0;
  const stream = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (next === sizes.length) return controller.close();
      controller.enqueue(new Uint8Array(sizes[next]!).fill(next + 1));
      next += 1;
    },
    cancel() {
      state.canceled = true;
    },
  });
  return { stream, state };
}

describe('bounded body', () => {
  it.each<[string, number[], number, number | 'too large']>([
    ['no bytes', [], 4, 0],
    ['chunks that reach the bound exactly', [2, 0, 2], 4, 4],
    ['one byte past the bound', [2, 3], 4, 'too large'],
    ['a first chunk past the bound', [5], 4, 'too large'],
  ])('%s', async (_name, sizes, limit, expected) => {
    const { stream, state } = chunked(sizes);
    const read = readBoundedBody(stream, limit, () => new RangeError('too large'));
    if (expected === 'too large') {
      await expect(read).rejects.toThrow('too large');
      expect(state.canceled).toBe(true);
    } else {
      const bytes = await read;
      expect(bytes.byteLength).toBe(expected);
      expect(Array.from(bytes)).toEqual(sizes.flatMap((size, index) => Array(size).fill(index + 1)));
    }
  });
});

describe('bounded body read only until its start tells enough', () => {
  it('returns what was read once `enough` says so, and cancels the rest', async () => {
    const { stream, state } = chunked([2, 2, 2, 2]);
    const seen: number[] = [];
    const bytes = await readBoundedBody(stream, 100, () => new RangeError('too large'), (chunks, size) => {
      seen.push(size);
      return chunks.length === 2;
    });
    expect([Array.from(bytes), seen, state.canceled]).toEqual([[1, 1, 2, 2], [2, 4], true]);
  });

  it('still refuses a chunk past the bound before asking', async () => {
    const { stream } = chunked([2, 5]);
    const asked: number[] = [];
    await expect(readBoundedBody(stream, 4, () => new RangeError('too large'), (_chunks, size) => (asked.push(size), false)))
      .rejects.toThrow('too large');
    expect(asked).toEqual([2]);
  });
});
