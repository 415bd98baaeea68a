import { describe, expect, it } from 'vitest';
import { createCloseFinalization, type FinalizationSteps } from './close_finalization';
import type { CleanupResult } from './close_drain';

const request = { requestId: 'close-a', generation: 4 };

// Every step logs its name; `failing` throws instead.
function harness(failing?: string) {
  const log: string[] = [];
  const step = (name: string) => async () => {
    log.push(name);
    if (name === failing) throw new Error(`${name} failed`);
  };
  const steps: FinalizationSteps = {
    catalogWrites: step('catalog-writes'),
    preferences: step('preferences'),
    eventHistory: step('event-history'),
    diagnostics: step('diagnostics'),
    acknowledge: async (_, result: CleanupResult) => step(`native-acknowledgment ${result}`)(),
  };
  return { finalization: createCloseFinalization(steps), log };
}

describe('close finalization', () => {
  it('waits for the durable writes in order before a drained answer and times each step', async () => {
    const { finalization, log } = harness();
    expect(finalization.snapshot()).toMatchObject({ schemaVersion: 1, stage: 'idle', failed: false, pending: false });
    const running = finalization.acknowledge(request, 'drained');
    expect(finalization.snapshot()).toMatchObject({ stage: 'catalog-writes', pending: true });
    await running;
    expect(log).toEqual(['catalog-writes', 'preferences', 'event-history', 'diagnostics', 'native-acknowledgment drained']);
    const snapshot = finalization.snapshot();
    expect(snapshot).toMatchObject({ stage: 'completed', failed: false, pending: false });
    expect(snapshot.timings.completed.map(({ phase, generation, outcome }) => [phase, generation, outcome])).toEqual([
      ['catalog-writes', 4, 'fulfilled'], ['preferences', 4, 'fulfilled'], ['event-history', 4, 'fulfilled'],
      ['diagnostics', 4, 'fulfilled'], ['native-acknowledgment', 4, 'fulfilled'], ['completed', 4, 'fulfilled'],
    ]);
  });

  it('answers a failed close without waiting for the writes', async () => {
    const { finalization, log } = harness();
    await finalization.acknowledge(request, 'failed');
    expect(log).toEqual(['native-acknowledgment failed']);
    expect(finalization.snapshot().timings.completed.map(({ phase }) => phase)).toEqual(['native-acknowledgment', 'completed']);
  });

  it.each(['catalog-writes', 'preferences', 'event-history', 'diagnostics', 'native-acknowledgment drained'])(
    'a failing %s step stops there, unanswered, and is recorded as rejected',
    async (failing) => {
      const { finalization, log } = harness(failing);
      await expect(finalization.acknowledge(request, 'drained')).rejects.toThrow(`${failing} failed`);
      expect(log.at(-1)).toBe(failing);
      const snapshot = finalization.snapshot();
      expect(snapshot).toMatchObject({ stage: failing.split(' ')[0], failed: true, pending: false });
      expect(snapshot.timings.completed.at(-1)).toMatchObject({ phase: failing.split(' ')[0], outcome: 'rejected' });
    },
  );
});
