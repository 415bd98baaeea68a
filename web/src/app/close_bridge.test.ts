import { describe, expect, it } from 'vitest';
import { keepCloseProgress, type CloseProgress } from './close_bridge';

const progress = (generation: number, change: object = {}) => ({
  schemaVersion: 1, generation, running: true, stage: 'frontend', reason: null, frontendSettled: false, nativeSettled: false, ...change,
});

describe('close progress keeper', () => {
  const kept = progress(2) as CloseProgress;
  it.each<[string, unknown, number | undefined]>([
    ['a newer generation', progress(3), 3],
    ['the same generation', progress(2, { stage: 'native' }), 2],
    ['an older generation', progress(1), 2],
    ['an unknown stage', progress(3, { stage: 'later' }), 2],
    ['an unknown reason', progress(3, { reason: 'other' }), 2],
    ['generation 0', progress(0), 2],
    ['a missing member', { ...progress(3), nativeSettled: undefined }, 2],
  ])('%s', (_, payload, generation) => {
    expect(keepCloseProgress(kept, payload)?.generation).toBe(generation);
  });

  it('keeps the first valid payload', () => {
    expect(keepCloseProgress(undefined, progress(1, { stage: 'settled', running: false }))?.stage).toBe('settled');
  });
});
