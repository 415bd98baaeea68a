import { describe, expect, it } from 'vitest';
import { collectSources, SOURCE_NOT_COLLECTED, type CollectionProgress } from './collect_sources';

const sources = (count: number) => Array.from({ length: count }, (_, i) => ({ id: `s${i}` }));
const tick = () => new Promise((resolve) => setTimeout(resolve, 1));

describe('collecting several sources', () => {
  it('reads at most four at a time and answers in input order', async () => {
    let running = 0;
    let most = 0;
    const progress: CollectionProgress[] = [];
    const outcomes = await collectSources(sources(9), async (source, index) => {
      running += 1;
      most = Math.max(most, running);
      await new Promise((resolve) => setTimeout(resolve, (9 - index) * 2));
      running -= 1;
      if (index === 4) throw new Error('http://s4.test/ answered 500');
      return { value: source.id.toUpperCase() };
    }, undefined, (entry) => progress.push(entry));
    expect(most).toBe(4);
    expect(outcomes.map((o) => (o.status === 'completed' ? o.value : o.status))).toEqual(
      ['S0', 'S1', 'S2', 'S3', 'failed', 'S5', 'S6', 'S7', 'S8'],
    );
    // The reason would name the source's address, so it is the general sentence instead.
    expect(outcomes[4]).toEqual({
      sourceId: 's4', index: 4, status: 'failed', error: SOURCE_NOT_COLLECTED,
      reason: { text: 'The operation could not finish. Check the source, connection, or available storage.' },
    });
    expect(progress.map((p) => p.settled)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9]);
    expect(progress.every((p) => p.total === 9)).toBe(true);
  });

  it('marks what was not finished as canceled when aborted, keeping published results', async () => {
    const controller = new AbortController();
    const outcomes = await collectSources(sources(6), async (source, index, signal) => {
      if (index === 1) {
        controller.abort();
        return { value: source.id, published: true };
      }
      await tick();
      if (signal.aborted) throw new DOMException('stop', 'AbortError');
      return { value: source.id };
    }, controller.signal);
    expect(outcomes.map((o) => o.status)).toEqual(['canceled', 'completed', 'canceled', 'canceled', 'canceled', 'canceled']);
  });

  it('stops the collection when the progress handler fails', async () => {
    const started: number[] = [];
    const run = collectSources(sources(8), async (source, index) => {
      started.push(index);
      await tick();
      return { value: source.id };
    }, undefined, () => {
      throw new Error('view gone');
    });
    await expect(run).rejects.toThrow('Collection progress handler failed.');
    expect(started.length).toBeLessThan(8);
  });
});
