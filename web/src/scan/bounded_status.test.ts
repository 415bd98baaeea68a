import { describe, expect, it } from 'vitest';
import { boundedStatus, type BoundedLine, type BoundedStage } from './bounded_status';

const line = (total: number, checked: number, published: number, uniqueTargets?: number): BoundedLine => ({
  counts: { total, checked, responded: published, published },
  ...(uniqueTargets === undefined ? {} : { normalization: { entries: total, uniqueTargets, duplicates: total - uniqueTargets } }),
});

describe('the status line of a continue the core drives', () => {
  it.each<[string, BoundedStage, boolean, BoundedLine, string]>([
    ['plain counts without normalisation', 'running', false, line(5, 2, 1),
      'Checking channels | 2 of 5 checked | 1 saved.'],
    ['plain counts in a slow pass', 'paused', true, line(5, 3, 1),
      'Slow channel check paused | 3 of 5 checked | 1 saved.'],
    ['the share checked with the overlaps', 'running', false, line(5, 2, 1, 4),
      'Checking channels | 40% | 4 unique streams · 1 overlaps combined | 1 saved.'],
    ['a share rounded down, never up to 100% early', 'running', false, line(3, 2, 0, 3),
      'Checking channels | 66% | 3 unique streams · 0 overlaps combined | 0 saved.'],
    ['the last unchecked candidate of many still below 100%', 'stopped', false, line(1_000, 999, 10, 1_000),
      'Scan stopped | 99% | 1,000 unique streams · 0 overlaps combined | 10 saved.'],
    ['every candidate checked', 'completed', false, line(4, 4, 2, 2),
      'Scan complete | 100% | 2 unique streams · 2 overlaps combined | 2 saved.'],
    ['locale-grouped counts in a slow pass', 'completed', true, line(100_000, 50_000, 12_345, 87_654),
      'Slow channels checked | 50% | 87,654 unique streams · 12,346 overlaps combined | 12,345 saved.'],
    ['a plan without candidates has nothing left', 'completed', true, line(0, 0, 0, 0),
      'Slow channels checked | 100% | 0 unique streams · 0 overlaps combined | 0 saved.'],
    ['each stage of a slow pass', 'stopped', true, line(8, 2, 1, 8),
      'Slow channel check stopped | 25% | 8 unique streams · 0 overlaps combined | 1 saved.'],
  ])('%s', (_, stage, slow, progress, text) => {
    expect(boundedStatus(stage, slow, progress)).toBe(text);
  });
});
