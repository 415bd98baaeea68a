import { describe, expect, it } from 'vitest';
import { MAX_ACTIVE_TIMINGS, MAX_COMPLETED_TIMINGS, TimingJournal, type TimingPhase } from './timing_journal';

// A journal whose clock reads the given values in turn, then keeps the last one.
function journalReading(readings: number[]) {
  let next = 0;
  return new TimingJournal(() => readings[Math.min(next++, readings.length - 1)]!);
}

function steppingJournal() {
  let now = 0;
  return { journal: new TimingJournal(() => now), advance: (ms: number) => void (now += ms) };
}

describe('timing journal', () => {
  it('records a finished entry with its times and outcome, and a running one with its time so far', () => {
    const { journal, advance } = steppingJournal();
    advance(10);
    const owner = journal.start('close-owner', 3, 7);
    advance(5);
    const ack = journal.start('close-acknowledge', 3);
    advance(20);
    journal.end(owner, 'rejected');
    journal.end(owner, 'fulfilled'); // a second end changes nothing
    advance(4);
    const snapshot = journal.snapshot();
    expect(snapshot).toEqual({
      schemaVersion: 1, observedMs: 39, clockFaults: 0, droppedActive: 0, droppedCompleted: 0,
      active: [{ phase: 'close-acknowledge', generation: 3, slot: null, startedMs: 15, endedMs: null, elapsedMs: 24, outcome: 'pending' }],
      completed: [{ phase: 'close-owner', generation: 3, slot: 7, startedMs: 10, endedMs: 35, elapsedMs: 25, outcome: 'rejected' }],
    });
    // The snapshot is a copy: later work does not change it.
    journal.end(ack, 'fulfilled');
    expect(snapshot.active).toHaveLength(1);
    expect(journal.snapshot().completed.map((entry) => entry.outcome)).toEqual(['rejected', 'fulfilled']);
  });

  it('times work: fulfilled when it resolves, rejected when it throws, and the error goes on', async () => {
    const { journal } = steppingJournal();
    await expect(journal.time('preferences', 1, null, async () => 'kept')).resolves.toBe('kept');
    await expect(journal.time('diagnostics', 1, null, () => {
      throw new Error('flush failed');
    })).rejects.toThrow('flush failed');
    expect(journal.snapshot().completed.map((entry) => [entry.phase, entry.outcome])).toEqual([
      ['preferences', 'fulfilled'], ['diagnostics', 'rejected'],
    ]);
  });

  it.each<[string, string, number, number | null | undefined, boolean]>([
    ['generation 0 without a slot', 'close-acknowledge', 0, undefined, true],
    ['the first and last slots', 'close-owner', 1, 0, true],
    ['slot 127', 'close-owner', 1, 127, true],
    ['the largest safe generation', 'idle', Number.MAX_SAFE_INTEGER, null, true],
    ['an unknown phase', 'close-owners', 1, 0, false],
    ['a negative generation', 'close-owner', -1, 0, false],
    ['a fractional generation', 'close-owner', 1.5, 0, false],
    ['a generation past the safe range', 'close-owner', 2 ** 53, 0, false],
    ['a generation that is not a number', 'close-owner', Number.NaN, 0, false],
    ['slot 128', 'close-owner', 1, 128, false],
    ['a negative slot', 'close-owner', 1, -1, false],
    ['a fractional slot', 'close-owner', 1, 2.5, false],
  ])('%s', (_, phase, generation, slot, recorded) => {
    const journal = new TimingJournal(() => 0);
    const mark = journal.start(phase as TimingPhase, generation, slot);
    expect(mark !== undefined).toBe(recorded);
    journal.end(mark, 'fulfilled');
    const snapshot = journal.snapshot();
    expect([snapshot.completed.length, snapshot.droppedActive]).toEqual(recorded ? [1, 0] : [0, 1]);
  });

  it('keeps 64 running entries and drops the next, and keeps the newest 64 finished ones', () => {
    const journal = new TimingJournal(() => 0);
    const marks = Array.from({ length: MAX_ACTIVE_TIMINGS + 1 }, (_, slot) => journal.start('close-owner', 1, slot % 128));
    expect(marks.at(-1)).toBeUndefined();
    expect(journal.snapshot()).toMatchObject({ droppedActive: 1, droppedCompleted: 0 });
    for (const mark of marks) journal.end(mark, 'fulfilled');
    // The ended ones freed their places: a new entry is kept again.
    for (let slot = 0; slot < MAX_COMPLETED_TIMINGS - MAX_ACTIVE_TIMINGS + 2; slot += 1) {
      journal.end(journal.start('close-owner', 2, slot), 'fulfilled');
    }
    const snapshot = journal.snapshot();
    expect(snapshot.completed).toHaveLength(MAX_COMPLETED_TIMINGS);
    expect(snapshot).toMatchObject({ droppedActive: 1, droppedCompleted: 2, active: [] });
    expect(snapshot.completed[0]).toMatchObject({ generation: 1, slot: 2 });
    expect(snapshot.completed.at(-1)).toMatchObject({ generation: 2, slot: 1 });
  });

  it.each<[string, number[], number, number]>([
    ['a reading that is not a number', [5, Number.NaN, 9], 1, 5],
    ['an infinite reading', [5, Number.POSITIVE_INFINITY, 9], 1, 5],
    ['a reading that goes backwards', [5, 3, 9], 1, 5],
    ['a reading past 2^53 - 1', [5, 2 ** 53, 9], 1, 5],
    ['a negative first reading', [-1, 4, 9], 1, 4],
    ['an unchanged reading', [5, 5, 9], 0, 5],
  ])('%s stands in the last good reading and counts a fault', (_, readings, faults, endedMs) => {
    const journal = journalReading(readings);
    const mark = journal.start('catalog-writes', 1);
    journal.end(mark, 'fulfilled');
    const snapshot = journal.snapshot();
    expect(snapshot.clockFaults).toBe(faults);
    expect(snapshot.completed[0]!.endedMs).toBe(endedMs);
    expect(snapshot.completed[0]!.elapsedMs).toBeGreaterThanOrEqual(0);
    expect(snapshot.observedMs).toBe(9);
  });
});
