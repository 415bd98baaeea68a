import { describe, expect, it } from 'vitest';
import { callNative, type NativeBridge } from '../native/bridge';
import {
  ACTIVATION_BUSY, checkActivationReply, createSourceActivation, NOT_ACTIVATED, NOT_CONFIRMED, progressFilter, progressText,
  SourceSnapshotFullRecheckEmptyError, type ActivationProgress,
} from './source_activation';

const HASH = 'c'.repeat(64);
const expected = { catalogRevision: '5', checkpointRevision: '2' };
const reply = { schemaVersion: 1, jobId: HASH, reviewDigest: HASH, candidateCount: 3, catalogRevision: '5', checkpointRevision: '3' };

describe('the activation reply', () => {
  const cases: Array<[string, unknown, boolean]> = [
    ['a job one checkpoint ahead', reply, true],
    ['no candidates, no job, the same checkpoint', { ...reply, jobId: null, reviewDigest: null, candidateCount: 0, checkpointRevision: '2' }, true],
    ['no candidates but the checkpoint moved', { ...reply, jobId: null, reviewDigest: null, candidateCount: 0, checkpointRevision: '3' }, false],
    ['no candidates but a job', { ...reply, candidateCount: 0, checkpointRevision: '2' }, false],
    ['candidates without a job', { ...reply, jobId: null }, false],
    ['a checkpoint two ahead', { ...reply, checkpointRevision: '4' }, false],
    ['another catalog revision', { ...reply, catalogRevision: '6' }, false],
    ['more candidates than the limit', { ...reply, candidateCount: 100_001 }, false],
    ['a digest that is not a hash', { ...reply, reviewDigest: 'C'.repeat(64) }, false],
    ['an extra member', { ...reply, note: 1 }, false],
    ['a checkpoint revision as a number', { ...reply, checkpointRevision: 3 }, false],
    ['no schema version', (({ schemaVersion: _s, ...rest }) => rest)(reply), false],
  ];
  it.each(cases)('%s', async (_case, value, admitted) => {
    // The command map checks the members; the caller compares the revisions with the ones it expected.
    const read = async () =>
      checkActivationReply(await callNative({ invoke: async () => value }, 'activate_source_snapshot_checks', { request: {} }), expected);
    if (admitted) await expect(read()).resolves.toEqual(value);
    else await expect(read()).rejects.toThrow(NOT_CONFIRMED);
  });
});

const event = (change: Partial<ActivationProgress> = {}): ActivationProgress => ({
  schemaVersion: 1, requestId: 'r1', rootGeneration: '18446744073709551615', preparedCandidates: 0, totalCandidates: 4, phase: 'preparing', ...change,
});

describe('activation progress', () => {
  it('passes on only the events that move this call forward', () => {
    const pass = progressFilter('r1');
    const sequence: Array<[unknown, boolean]> = [
      [event({ requestId: 'other' }), false],
      [event({ preparedCandidates: 5 }), false],             // more prepared than total
      [event({ phase: 'sealing', preparedCandidates: 3 }), false], // sealing before all are prepared
      [event({ rootGeneration: '18446744073709551616' }), false],
      [event(), true],
      [event(), false],                                      // nothing changed
      [event({ preparedCandidates: 2 }), true],
      [event({ preparedCandidates: 1 }), false],             // goes back
      [event({ preparedCandidates: 3, totalCandidates: 5 }), false],
      [event({ preparedCandidates: 3, rootGeneration: '7' }), false],
      [event({ preparedCandidates: 4, phase: 'sealing' }), true],
      [event({ preparedCandidates: 4, phase: 'preparing' }), false], // leaves sealing
    ];
    expect(sequence.map(([value]) => pass(value) !== undefined)).toEqual(sequence.map(([, passed]) => passed));
    expect([progressText(event({ preparedCandidates: 2 })), progressText(event({ preparedCandidates: 4, phase: 'sealing' }))])
      .toEqual(['Preparing channel checks · 2 of 4 prepared', 'Sealing channel checks · 4 of 4 prepared']);
  });
});

describe('the activation call', () => {
  /** A core whose activation sends progress (its own and another call's) and then answers `answer`. */
  function fakeCore(answer: (request: Record<string, unknown>) => unknown) {
    let handler: ((payload: unknown) => void) | undefined;
    const state = { removed: 0, failRemoval: false, gate: Promise.resolve() };
    const bridge: NativeBridge = {
      async invoke(_command, args) {
        const requestId = args['requestId'] as string;
        handler?.(event({ requestId }));
        handler?.(event({ requestId: 'someone-else', preparedCandidates: 1 }));
        handler?.(event({ requestId, preparedCandidates: 4, phase: 'sealing' }));
        await state.gate;
        const value = answer(args['request'] as Record<string, unknown>);
        if (typeof value === 'string') throw value;
        return value;
      },
    };
    const listen = async (next: (payload: unknown) => void) => {
      handler = next;
      return async () => {
        if (state.failRemoval) throw new Error('bridge gone');
        state.removed += 1;
        handler = undefined;
      };
    };
    return { state, activation: createSourceActivation(bridge, listen) };
  }
  const request = { schemaVersion: 1, expectedCatalogRevision: '5', expectedCheckpointRevision: '2' };

  it('reports its own progress while it runs and removes the listener afterwards', async () => {
    const { state, activation } = fakeCore(() => reply);
    const seen: string[] = [];
    expect(await activation.activate(request, undefined, (p) => seen.push(progressText(p)))).toEqual(reply);
    expect(seen).toEqual(['Preparing channel checks · 0 of 4 prepared', 'Sealing channel checks · 4 of 4 prepared']);
    expect([state.removed, activation.cleanupPending]).toEqual([1, false]);
  });

  const refusals: Array<[string, string, unknown]> = [
    ['an empty full recheck', 'scan-checkpoint-full-recheck-empty', SourceSnapshotFullRecheckEmptyError],
    ['any other refusal', 'scan-checkpoint-revision-stale', NOT_ACTIVATED],
  ];
  it.each(refusals)('names %s', async (_case, code, error) => {
    const { activation } = fakeCore(() => code);
    await expect(activation.activate(request)).rejects.toThrow(error as string);
  });

  it('runs one call at a time and retries a listener it could not remove', async () => {
    const { state, activation } = fakeCore(() => reply);
    let open!: () => void;
    state.gate = new Promise((resolve) => (open = resolve));
    const first = activation.activate(request, undefined, () => undefined);
    await expect(activation.activate(request)).rejects.toThrow(ACTIVATION_BUSY);
    state.failRemoval = true;
    open();
    await first;
    expect(activation.cleanupPending).toBe(true);
    await expect(activation.settleProgressCleanup()).rejects.toThrow('Source preparation progress cleanup could not be confirmed.');
    state.failRemoval = false;
    await activation.activate(request);
    expect([state.removed, activation.cleanupPending]).toEqual([1, false]);
  });
});
