import { describe, expect, it } from 'vitest';
import { validEvent } from '../native/events';
import type { RecordingOutcome } from './decoded_recorder';
import { outcomeEvent } from './played_here_mount';

describe('played-here outcomes in the event history', () => {
  it.each<[RecordingOutcome, unknown]>([
    [{ phase: 'receipt', outcome: 'recorded', reason: 'none', attempt: 3 }, undefined],
    [{ phase: 'prepare', outcome: 'canceled', reason: 'source-grant-changed', attempt: 3 },
      { operation: 'playback', level: 'info', code: 'playback-health-canceled', reason: 'prepare-source-grant-changed' }],
    [{ phase: 'write', outcome: 'failed', reason: 'conflict', attempt: 1 },
      { operation: 'playback', level: 'warning', code: 'playback-health-save-failed', reason: 'write-conflict' }],
  ])('reports %j', (outcome, event) => {
    expect(outcomeEvent(outcome)).toEqual(event);
    // What is reported must be an event the history keeps.
    if (event) expect(validEvent(event)).toBe(true);
  });
});
