import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommitReceipt, CommitRequest, ResumePlan, TakeReply, TakeRow } from './bounded_resume_client';
import { clientPlan, observationOf, receiptFor, takeRow } from './bounded_resume_fixture';
import { BUSY_SPACING_MS, CommitUnconfirmedError, ResumeScheduler, type ResumeCalls } from './bounded_resume_scheduler';
import { responded } from '../records/health_record';

type Verdict = 'Reachable' | 'TemporaryUnavailable' | 'NotChecked';

/**
 * A core behind the scheduler's calls: takes follow `takes` (then exhaustion), each probe
 * answers `verdicts[key]` after `probeMs`, and every commit gets the receipt the core would
 * give unless `receipt` changes it.
 */
function fakeCore(options: {
  plan?: ResumePlan;
  takes: Array<Partial<TakeReply> & { rows?: TakeRow[] }>;
  verdicts?: Record<string, Verdict>;
  probeMs?: number;
  receipt?: (receipt: CommitReceipt) => CommitReceipt;
}) {
  const plan = options.plan ?? clientPlan(4);
  const log = {
    takes: [] as Array<{ at: number; limit: number; blockedOrigins: string[] }>,
    commits: [] as Array<{ at: number; request: CommitRequest }>,
    probes: [] as string[],
    deferred: [] as string[],
    released: [] as string[],
    closed: 0,
    active: 0,
    maxActive: 0,
  };
  const counts = { ...plan.counts };
  let revisions = { ...plan.revisions };
  const publishRows = new Set<number>();
  let take = 0;
  const calls: ResumeCalls = {
    admit: async () => plan,
    async take(_, request) {
      log.takes.push({ at: Date.now(), ...request });
      const next = options.takes[take] ?? { rows: [], exhausted: true };
      take += 1;
      for (const row of next.rows ?? []) if (row.work === 'publish') publishRows.add(row.candidateIndex);
      return { schemaVersion: 1, planId: plan.planId, rows: [], exhausted: false, ...next };
    },
    async probe(candidate, signal) {
      log.probes.push(candidate.key);
      log.active += 1;
      log.maxActive = Math.max(log.maxActive, log.active);
      try {
        await new Promise<void>((resolve, reject) => {
          const timer = setTimeout(resolve, options.probeMs ?? 0);
          signal.addEventListener('abort', () => (clearTimeout(timer), reject(new DOMException('stopped', 'AbortError'))), { once: true });
        });
      } finally {
        log.active -= 1;
      }
      return observationOf(candidate.key, options.verdicts?.[candidate.key] ?? 'TemporaryUnavailable');
    },
    async commit(_, request) {
      log.commits.push({ at: Date.now(), request });
      const probed = request.observations.filter((o) => !publishRows.has(o.candidateIndex));
      counts.checked += probed.length;
      counts.responded += probed.filter((o) => responded(o.observation.verdict)).length;
      counts.published += request.publicationIndices.length;
      const receipt = receiptFor({ planId: plan.planId, revisions, counts }, request.observations.map((o) => o.candidateIndex),
        request.publicationIndices);
      revisions = { catalogRevision: receipt.catalogRevision, healthRevision: receipt.healthRevision, checkpointRevision: receipt.checkpointRevision };
      return options.receipt ? options.receipt(receipt) : receipt;
    },
    defer: async (_, ids) => void log.deferred.push(...ids),
    release: async (_, ids) => void log.released.push(...ids),
    close: async () => void (log.closed += 1),
  };
  return { calls, log, plan };
}

async function run(core: ReturnType<typeof fakeCore>, busy = false) {
  const scheduler = new ResumeScheduler({ calls: core.calls });
  scheduler.setPlaybackBusy(busy);
  await scheduler.prepare(new AbortController().signal);
  const outcome = scheduler.start(new AbortController().signal).then((phase) => ({ phase }), (error: unknown) => ({ error }));
  await vi.advanceTimersByTimeAsync(120_000);
  return { scheduler, outcome: await outcome };
}

const rows = (...indices: number[]) => indices.map((i) => takeRow(i));

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the resume scheduler', () => {
  it('commits the first responding channel at once, without waiting for the publication delay', async () => {
    const core = fakeCore({ takes: [{ rows: rows(0, 1) }, { rows: rows(2, 3), exhausted: true }], verdicts: { 'key-1': 'Reachable' }, probeMs: 100 });
    const { outcome } = await run(core);
    expect(outcome).toEqual({ phase: 'completed' });
    expect(core.log.commits[0]!.at).toBeLessThan(1_000);
    expect(core.log.commits[0]!.request.publicationIndices).toEqual([1]);
    expect(core.log.commits.flatMap((c) => c.request.observations.map((o) => o.candidateIndex)).sort()).toEqual([0, 1, 2, 3]);
    expect(core.log.closed).toBe(1);
    expect(core.log.released.sort()).toEqual(['reservation-0', 'reservation-1', 'reservation-2', 'reservation-3']);
  });

  it('holds results without a responding channel until the publication delay', async () => {
    const core = fakeCore({ plan: clientPlan(8), takes: [{ rows: rows(0) }, { rows: [], coolingDelayMs: 30_000 }, { rows: rows(1), exhausted: true }] });
    await run(core);
    expect(core.log.commits[0]!.at).toBe(10_000);
    expect(core.log.commits[0]!.request.observations.map((o) => o.candidateIndex)).toEqual([0]);
  });

  it('waits out a cooling delay before the next take', async () => {
    const core = fakeCore({ takes: [{ rows: [], coolingDelayMs: 5_000 }, { rows: rows(0, 1, 2, 3), exhausted: true }] });
    const { outcome } = await run(core);
    expect(outcome).toEqual({ phase: 'completed' });
    expect(core.log.takes.map((t) => t.at)).toEqual([0, 5_000]);
  });

  it('probes one at a time and spaces takes and commits while something plays', async () => {
    const core = fakeCore({
      takes: [{ rows: rows(0) }, { rows: rows(1) }, { rows: rows(2) }, { rows: rows(3), exhausted: true }],
      verdicts: { 'key-0': 'Reachable', 'key-2': 'Reachable' }, probeMs: 100,
    });
    const { outcome } = await run(core, true);
    expect(outcome).toEqual({ phase: 'completed' });
    expect(core.log.maxActive).toBe(1);
    expect(core.log.takes.every((t) => t.limit === 1)).toBe(true);
    const paced = [...core.log.takes.map((t) => t.at), ...core.log.commits.map((c) => c.at)].sort((a, b) => a - b);
    for (let i = 1; i < paced.length; i += 1) expect(paced[i]! - paced[i - 1]!).toBeGreaterThanOrEqual(BUSY_SPACING_MS);
  });

  it('blocks an origin that has two probes running', async () => {
    const core = fakeCore({
      plan: clientPlan(6),
      takes: [{ rows: [takeRow(0, { origin: 'o' })] }, { rows: [takeRow(1, { origin: 'o' })] }, { rows: [takeRow(2, { origin: 'p' })], exhausted: true }],
      probeMs: 1_000,
    });
    await run(core);
    expect(core.log.takes.map((t) => t.blockedOrigins)).toEqual([[], [], ['o']]);
    expect(core.log.takes.map((t) => t.limit)).toEqual([16, 15, 14]);
  });

  it('queues a publish row with its carried observation and probes nothing for it', async () => {
    const carried: TakeRow = { ...takeRow(0), work: 'publish', observation: observationOf('key-0') };
    const core = fakeCore({ plan: { ...clientPlan(4), counts: { total: 4, checked: 1, responded: 1, published: 0 } }, takes: [{ rows: [carried, ...rows(1)], exhausted: true }] });
    await run(core);
    expect(core.log.probes).toEqual(['key-1']);
    expect(core.log.commits[0]!.request.publicationIndices).toEqual([0]);
  });

  it('gives back a candidate whose check was not confirmed and ends paused', async () => {
    const core = fakeCore({ takes: [{ rows: rows(0, 1, 2, 3), exhausted: true }], verdicts: { 'key-2': 'NotChecked' } });
    const { outcome, scheduler } = await run(core);
    expect(outcome).toEqual({ phase: 'paused' });
    expect(scheduler.snapshot().failure).toBe('probe-unconfirmed');
    expect(core.log.deferred).toEqual(['reservation-2']);
    expect(core.log.commits.flatMap((c) => c.request.observations.map((o) => o.candidateIndex))).not.toContain(2);
  });

  const receipts: Array<[string, (r: CommitReceipt) => CommitReceipt]> = [
    ['checkpoint two above', (r) => ({ ...r, checkpointRevision: String(BigInt(r.checkpointRevision) + 1n) })],
    ['catalog two above', (r) => ({ ...r, catalogRevision: String(BigInt(r.catalogRevision) + 1n) })],
    ['checked grown by one more', (r) => ({ ...r, counts: { ...r.counts, checked: r.counts.checked + 1, total: r.counts.total + 1 } })],
    ['an index not acknowledged', (r) => ({ ...r, acknowledgedIndices: r.acknowledgedIndices.slice(1) })],
  ];
  it.each(receipts)('quarantines on a receipt with %s and sends nothing more', async (_, change) => {
    const core = fakeCore({ takes: [{ rows: rows(0, 1, 2, 3), exhausted: true }], verdicts: { 'key-0': 'Reachable' }, receipt: change });
    const { outcome, scheduler } = await run(core);
    expect((outcome as { error: unknown }).error).toBeInstanceOf(CommitUnconfirmedError);
    expect(scheduler.snapshot()).toMatchObject({ phase: 'quarantined', failure: 'commit-unconfirmed' });
    expect(core.log.commits).toHaveLength(1);
    expect(core.log.closed).toBe(0);
    expect(core.log.released).toEqual([]);
  });

  it('fails when the core blocks on capacity with nothing to commit', async () => {
    const core = fakeCore({ takes: [{ rows: [], capacityBlocked: true }] });
    const { outcome, scheduler } = await run(core);
    expect((outcome as { error: Error }).error.message).toBe('scan-resume-candidate-too-large');
    expect(scheduler.snapshot().phase).toBe('failed');
    expect(core.log.closed).toBe(1);
  });

  it('commits at most 240 observations at once with a commit window and 64 without', async () => {
    for (const [windowed, limit] of [[true, 240], [false, 64]] as const) {
      const total = 300;
      const takes = Array.from({ length: Math.ceil(total / 16) }, (_, t) => ({
        rows: rows(...Array.from({ length: Math.min(16, total - t * 16) }, (_, i) => t * 16 + i)),
        exhausted: (t + 1) * 16 >= total,
      }));
      const core = fakeCore({ plan: clientPlan(total, windowed), takes });
      const { outcome } = await run(core);
      expect(outcome).toEqual({ phase: 'completed' });
      const sizes = core.log.commits.map((c) => c.request.observations.length);
      expect(Math.max(...sizes)).toBe(limit);
      expect(sizes.reduce((a, b) => a + b, 0)).toBe(total);
    }
  });

  it('saves what was confirmed when stopped, gives back the rest and ends paused', async () => {
    const core = fakeCore({ takes: [{ rows: rows(0, 1) }, { rows: rows(2, 3), exhausted: true }], probeMs: 60_000 });
    const scheduler = new ResumeScheduler({ calls: core.calls });
    await scheduler.prepare(new AbortController().signal);
    const stop = new AbortController();
    const running = scheduler.start(stop.signal);
    await vi.advanceTimersByTimeAsync(100);
    stop.abort(new DOMException('stopped', 'AbortError'));
    await vi.advanceTimersByTimeAsync(100);
    expect(await running).toBe('paused');
    expect(core.log.released.sort()).toEqual(['reservation-0', 'reservation-1', 'reservation-2', 'reservation-3']);
    expect(core.log.closed).toBe(1);
  });

  it('fails its admission unless the admission was stopped', async () => {
    const failing = (error: unknown): ResumeCalls => ({ ...fakeCore({ takes: [] }).calls, admit: async () => Promise.reject(error) });
    const refused = new ResumeScheduler({ calls: failing(new Error('refused')) });
    await expect(refused.prepare(new AbortController().signal)).rejects.toThrow('refused');
    expect(refused.snapshot()).toMatchObject({ phase: 'failed', failure: 'admission-failed' });
    const stopped = new ResumeScheduler({ calls: failing(new DOMException('stopped', 'AbortError')) });
    await expect(stopped.prepare(new AbortController().signal)).rejects.toThrow('stopped');
    expect(stopped.snapshot()).toMatchObject({ phase: 'paused', failure: 'none' });
  });

  it('reports a throwing snapshot observer without stopping', async () => {
    const core = fakeCore({ takes: [{ rows: rows(0, 1, 2, 3), exhausted: true }] });
    const scheduler = new ResumeScheduler({ calls: core.calls, onSnapshot: () => { throw new Error('view'); } });
    await scheduler.prepare(new AbortController().signal);
    const running = scheduler.start(new AbortController().signal);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(await running).toBe('completed');
    expect(scheduler.snapshot().observerFailed).toBe(true);
  });
});

