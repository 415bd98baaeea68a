import { afterEach, describe, expect, it, vi } from 'vitest';
import { callNative } from '../native/bridge';
import {
  checkCleanupReceipt, checkRoundReceipt, cleanupNotice, CLEANUP_ACK_MISSING, CLEANUP_ALREADY_STARTED, CLEANUP_CANCELED,
  CLEANUP_RELOAD, CLEANUP_UNCONFIRMED, createCleanupCoordinator, createCleanupTransport, DEFERRED_NOTICE, SKIPPED_NOTICE,
  type CleanupCoordinatorDeps, type CleanupReceipt, type CleanupStatus, type CleanupTransport, type RoundReceipt,
} from './source_cleanup';

const ROUND = 'c'.repeat(64);
const round = (sourceCount = 2): RoundReceipt => ({ schemaVersion: 1, roundId: ROUND, sourceCount });
const receipt = (change: Partial<CleanupReceipt> = {}): CleanupReceipt => ({
  schemaVersion: 1, committed: true, status: 'completed', archivedCount: 0, expiredEventIds: [], checkedTargets: 0,
  deferredCount: 0, catalogRevision: '7', healthRevision: '3', viewRevision: '9', ...change,
});

describe('the round receipt', () => {
  it.each([
    ['a round of two sources', round(), true],
    ['a round of no sources', round(0), true],
    ['a round of the source limit', round(100), true],
    ['more sources than can be saved', round(101), false],
    ['a fractional count', { ...round(), sourceCount: 1.5 }, false],
    ['an uppercase round id', { ...round(), roundId: 'C'.repeat(64) }, false],
    ['a short round id', { ...round(), roundId: 'c'.repeat(63) }, false],
    ['another schema', { ...round(), schemaVersion: 2 }, false],
    ['an extra member', { ...round(), catalogRevision: '7' }, false],
    ['a source count given as text', { ...round(), sourceCount: '2' }, false],
  ])('%s', (_case, reply, admitted) => {
    if (admitted) expect(checkRoundReceipt(reply)).toEqual(reply);
    else expect(() => checkRoundReceipt(reply)).toThrow(CLEANUP_UNCONFIRMED);
  });
});

describe('the cleanup receipt', () => {
  const finished = (reply: unknown) => callNative({ invoke: async () => reply }, 'finish_source_cleanup', { request: {} });
  it.each([
    ['a completed round', receipt({ archivedCount: 3, expiredEventIds: ['game-1'], checkedTargets: 4 }), true],
    ['an incomplete round that changed nothing', receipt({ status: 'coverage-incomplete' }), true],
    ['an exhausted budget', receipt({ status: 'budget-exhausted', deferredCount: 1_600_000 }), true],
    ['an incomplete round that archived a channel', receipt({ status: 'coverage-incomplete', archivedCount: 1 }), false],
    ['an incomplete round that expired a listing', receipt({ status: 'coverage-incomplete', expiredEventIds: ['g'] }), false],
    ['another catalog revision than the round began with', receipt({ catalogRevision: '8' }), false],
    ['a repeated expired id', receipt({ expiredEventIds: ['g', 'g'] }), false],
    ['an empty expired id', receipt({ expiredEventIds: [''] }), false],
    ['an expired id over its bytes', receipt({ expiredEventIds: ['é'.repeat(8_193)] }), false],
    ['too many expired ids', receipt({ expiredEventIds: Array.from({ length: 257 }, (_, i) => `g${i}`) }), false],
    ['too many checked targets', receipt({ checkedTargets: 257 }), false],
    ['too many deferred checks', receipt({ deferredCount: 1_600_001 }), false],
    ['more archived than a catalog holds', receipt({ archivedCount: 100_001 }), false],
    ['an unknown status', receipt({ status: 'partial' as never }), false],
    ['not committed', receipt({ committed: false as never }), false],
    ['a numeric view revision', receipt({ viewRevision: 9 as never }), false],
    ['a missing member', (({ viewRevision: _v, ...rest }) => rest)(receipt()), false],
  ])('%s', async (_case, reply, admitted) => {
    // The command map checks the receipt's members; the transport compares its revision with the round's.
    const read = async () => checkCleanupReceipt(await finished(reply), '7');
    if (admitted) await expect(read()).resolves.toEqual(reply);
    else await expect(read()).rejects.toThrow(CLEANUP_UNCONFIRMED);
  });

  it.each([undefined, null])('a missing acknowledgment (%s) is told apart', async (reply) => {
    await expect(finished(reply)).rejects.toThrow(CLEANUP_ACK_MISSING);
  });
});

/** A core answering each command with the queued answer (a function, a value, or a failure reason). */
function fakeCore(answers: Record<string, Array<unknown>>) {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  let id = 0;
  return {
    calls,
    bridge: {
      idFactory: () => `r${id += 1}`,
      async invoke(command: string, args: Record<string, unknown>) {
        calls.push({ command, args });
        if (command === 'cancel_playlist') return null;
        const answer = answers[command]?.shift();
        if (typeof answer === 'function') return answer();
        if (answer instanceof Error) throw answer.message;
        return answer;
      },
    },
  };
}
const commands = (calls: Array<{ command: string }>) => calls.map((call) => call.command);
const cancelled = { schemaVersion: 1, canceled: true };
const signal = () => new AbortController().signal;

describe('the cleanup transport', () => {
  it('opens one round at a time and finishes it against the revision it began with', async () => {
    const core = fakeCore({ begin_source_cleanup: [round()], finish_source_cleanup: [receipt()] });
    const transport = createCleanupTransport(core.bridge, () => true);
    expect(await transport.begin('7', signal())).toEqual(round());
    await expect(transport.begin('7', signal())).rejects.toThrow(CLEANUP_ALREADY_STARTED);
    expect(await transport.finish(ROUND, signal())).toEqual(receipt());
    expect(core.calls[0]).toEqual({ command: 'begin_source_cleanup', args: { request: { schemaVersion: 1, expectedCatalogRevision: '7' }, requestId: 'r1' } });
    expect(core.calls[1]).toEqual({ command: 'finish_source_cleanup', args: { request: { schemaVersion: 1, roundId: ROUND }, requestId: 'r2' } });
    // The finished round is forgotten: it can be neither finished nor cancelled again, and a new one may open.
    await expect(transport.finish(ROUND, signal())).rejects.toThrow(CLEANUP_UNCONFIRMED);
    await transport.cancel(ROUND);
    expect(commands(core.calls)).toEqual(['begin_source_cleanup', 'finish_source_cleanup']);
  });

  it.each([
    ['canceled', CLEANUP_CANCELED],
    ['application-closing', CLEANUP_CANCELED],
    ['source-cleanup-proof-stale', CLEANUP_UNCONFIRMED],
    ['catalog-revision-stale', CLEANUP_UNCONFIRMED],
  ])('a finish refused with %s tells %s and forgets the round', async (reason, text) => {
    const core = fakeCore({ begin_source_cleanup: [round(), round()], finish_source_cleanup: [new Error(reason)] });
    const transport = createCleanupTransport(core.bridge, () => true);
    await transport.begin('7', signal());
    await expect(transport.finish(ROUND, signal())).rejects.toThrow(text);
    await expect(transport.begin('7', signal())).resolves.toEqual(round());
  });

  it.each([
    ['a refused begin', { begin_source_cleanup: [new Error('catalog-revision-stale')] }],
    ['a begin receipt out of bounds', { begin_source_cleanup: [round(101)] }],
  ])('%s cannot be confirmed', async (_case, answers) => {
    const transport = createCleanupTransport(fakeCore(answers).bridge, () => true);
    await expect(transport.begin('7', signal())).rejects.toThrow(CLEANUP_UNCONFIRMED);
  });

  it('is refused outside the installed application without calling the core', async () => {
    const core = fakeCore({});
    await expect(createCleanupTransport(core.bridge, () => false).begin('7', signal())).rejects.toThrow(CLEANUP_UNCONFIRMED);
    expect(core.calls).toEqual([]);
  });

  it('cancels a round whose receipt arrived after the caller gave up', async () => {
    const stop = new AbortController();
    const core = fakeCore({
      begin_source_cleanup: [() => { stop.abort(); return round(); }],
      cancel_source_cleanup: [cancelled],
    });
    const transport = createCleanupTransport(core.bridge, () => true);
    await expect(transport.begin('7', stop.signal)).rejects.toHaveProperty('name', 'AbortError');
    expect(core.calls.at(-1)).toEqual({ command: 'cancel_source_cleanup', args: { request: { schemaVersion: 1, roundId: ROUND }, requestId: 'r2' } });
  });

  it('shares one cancel per round and checks its reply', async () => {
    let answer!: (value: unknown) => void;
    const core = fakeCore({ begin_source_cleanup: [round(), round()], cancel_source_cleanup: [() => new Promise((resolve) => { answer = resolve; }), { canceled: true }] });
    const transport = createCleanupTransport(core.bridge, () => true);
    await transport.begin('7', signal());
    const first = transport.cancel(ROUND);
    const second = transport.cancel(ROUND);
    answer(cancelled);
    await Promise.all([first, second]);
    expect(commands(core.calls).filter((c) => c === 'cancel_source_cleanup')).toHaveLength(1);
    await transport.begin('7', signal());
    await expect(transport.cancel(ROUND)).rejects.toThrow(CLEANUP_UNCONFIRMED);
  });
});

/** A coordinator over a scripted transport, with every seam recording into `log`. */
function coordinatorHarness(options: { round?: RoundReceipt; receipt?: CleanupReceipt | Error; playing?: boolean } = {}) {
  const log: string[] = [];
  const world = { playing: options.playing ?? false, current: true, admitted: true, listeners: new Set<() => void>() };
  const transport: CleanupTransport = {
    async begin(expected) {
      log.push(`begin ${expected}`);
      return options.round ?? round();
    },
    async finish(roundId) {
      log.push(`finish ${roundId.slice(0, 1)}`);
      const answer = options.receipt ?? receipt();
      if (answer instanceof Error) throw answer;
      return answer;
    },
    async cancel(roundId) {
      log.push(`cancel ${roundId.slice(0, 1)}`);
    },
  };
  const deps: CleanupCoordinatorDeps = {
    transport,
    expectedCatalogRevision: '7',
    current: () => world.current,
    playbackIdle: () => !world.playing,
    observePlayback(onChange) {
      world.listeners.add(onChange);
      return () => world.listeners.delete(onChange);
    },
    admitted: () => world.admitted && !world.playing,
    async writeChain(work) {
      log.push('chain');
      return work();
    },
    async preferencesMutation(work) {
      log.push('preferences');
      try {
        return await work();
      } finally {
        log.push('preferences read');
      }
    },
    recordRevision: (revision) => void log.push(`revision ${revision}`),
    adopt: (adopted) => void log.push(`adopt ${adopted.archivedCount}`),
  };
  const play = () => {
    world.playing = true;
    for (const listener of world.listeners) listener();
  };
  return { log, world, deps, play, coordinator: createCleanupCoordinator(deps) };
}

describe('the cleanup coordinator', () => {
  afterEach(() => vi.useRealTimers());

  it('opens the round, then finishes and adopts it on the write chain inside the preferences queue', async () => {
    const { log, world, coordinator } = coordinatorHarness({ receipt: receipt({ archivedCount: 3 }) });
    await coordinator.begin();
    expect(world.listeners.size).toBe(1);
    const status = await coordinator.finish(signal());
    expect(status).toEqual({ status: 'finished', receipt: receipt({ archivedCount: 3 }) });
    await coordinator.dispose();
    expect(log).toEqual(['begin 7', 'chain', 'preferences', 'finish c', 'revision 7', 'preferences read', 'adopt 3']);
    expect(world.listeners.size).toBe(0);
  });

  it('does not open a round while something plays, and says so', async () => {
    const { log, coordinator } = coordinatorHarness({ playing: true });
    await coordinator.begin();
    expect(await coordinator.finish(signal())).toEqual({ status: 'deferred-playback' });
    await coordinator.dispose();
    expect(log).toEqual([]);
  });

  it('cancels an open round when playback starts, and removes nothing', async () => {
    const { log, play, coordinator } = coordinatorHarness();
    await coordinator.begin();
    play();
    // Cancelled as soon as playback starts, not only when the refresh reaches the finish.
    expect(log).toEqual(['begin 7', 'cancel c']);
    expect(await coordinator.finish(signal())).toEqual({ status: 'deferred-playback' });
    await coordinator.dispose();
    expect(log).toEqual(['begin 7', 'cancel c']);
  });

  it('notices playback on its own timer when no player change is reported', async () => {
    vi.useFakeTimers();
    const { log, world, coordinator } = coordinatorHarness();
    await coordinator.begin();
    world.playing = true;
    await vi.advanceTimersByTimeAsync(250);
    expect(coordinator.snapshot()).toEqual({ status: 'deferred-playback' });
    expect(log).toEqual(['begin 7', 'cancel c']);
    await coordinator.dispose();
  });

  it('cancels a round of no sources at once and skips cleanup', async () => {
    const { log, world, coordinator } = coordinatorHarness({ round: round(0) });
    await coordinator.begin();
    expect(coordinator.snapshot()).toEqual({ status: 'coverage-incomplete' });
    expect(world.listeners.size).toBe(0);
    expect(await coordinator.finish(signal())).toEqual({ status: 'coverage-incomplete' });
    expect(log).toEqual(['begin 7', 'cancel c']);
  });

  it.each([
    ['the application is not admitted', (world: { admitted: boolean }) => void (world.admitted = false)],
    ['the refresh stopped being current', (world: { current: boolean }) => void (world.current = false)],
  ])('refuses the finish silently when %s and cancels the round', async (_case, change) => {
    const { log, world, coordinator } = coordinatorHarness();
    await coordinator.begin();
    change(world as never);
    expect((await coordinator.finish(signal())).status).toBe('interrupted');
    expect(log).not.toContain('finish c');
    expect(log.at(-1)).toBe('cancel c');
  });

  it('answers a cancellation before publication with its status, and a failure after the receipt with the reload sentence', async () => {
    const refused = coordinatorHarness({ receipt: new Error(CLEANUP_CANCELED) });
    await refused.coordinator.begin();
    expect(await refused.coordinator.finish(signal())).toEqual({ status: 'interrupted' });
    expect(refused.log).not.toContain('revision 7');

    const moved = coordinatorHarness();
    moved.deps.recordRevision = () => { throw new Error('stored revision unavailable'); };
    const coordinator = createCleanupCoordinator({ ...moved.deps, adopt: () => { throw new Error('view failed'); } });
    await coordinator.begin();
    await expect(coordinator.finish(signal())).rejects.toThrow(CLEANUP_RELOAD);
  });

  it('refuses a second begin, and a dispose cancels an unfinished round', async () => {
    const { log, coordinator } = coordinatorHarness();
    await coordinator.begin();
    await expect(coordinator.begin()).rejects.toThrow(CLEANUP_ALREADY_STARTED);
    await coordinator.dispose();
    expect(log).toEqual(['begin 7', 'cancel c']);
  });
});

describe('what the user is told', () => {
  const finished = (change: Partial<CleanupReceipt>): CleanupStatus => ({ status: 'finished', receipt: receipt(change) });
  it.each<[string, CleanupStatus, string | undefined]>([
    ['nothing happened', { status: 'interrupted' }, undefined],
    ['a finished round that changed nothing', finished({}), undefined],
    ['deferred for playback', { status: 'deferred-playback' }, DEFERRED_NOTICE],
    ['no coverage', { status: 'coverage-incomplete' }, SKIPPED_NOTICE],
    ['a receipt without coverage', finished({ status: 'coverage-incomplete' }), SKIPPED_NOTICE],
    ['one listing and three channels', finished({ expiredEventIds: ['g'], archivedCount: 3 }),
      '1 expired game listing was removed. 3 missing, unavailable channels were removed. Restore removed channels in Settings.'],
    ['two listings', finished({ expiredEventIds: ['g', 'h'] }), '2 expired game listings were removed.'],
    ['one channel and a spent budget', finished({ archivedCount: 1, status: 'budget-exhausted' }),
      '1 missing, unavailable channel was removed. Restore removed channels in Settings. More cleanup checks were deferred until a later Refresh.'],
    ['only deferred checks', finished({ deferredCount: 2 }), 'More cleanup checks were deferred until a later Refresh.'],
    ['a count in thousands', finished({ archivedCount: 12_345 }),
      '12,345 missing, unavailable channels were removed. Restore removed channels in Settings.'],
  ])('%s', (_case, status, text) => {
    expect(cleanupNotice(status, 'en-US')).toBe(text);
  });
});
