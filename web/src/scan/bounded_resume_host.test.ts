import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ResumePlan } from './bounded_resume_client';
import { clientPlan, LoopbackWorker, observationOf, receiptFor, takeRow } from './bounded_resume_fixture';
import { createResumeHost, type ResumeOperations } from './bounded_resume_host';
import { readPageMessage, readWorkerMessage, type PageMessage } from './bounded_resume_worker';
import { WorkerDouble } from '../native/worker_double';

/** Operations of a core with four candidates on four origins, handed out in order; every call is recorded. */
function operations(plan: ResumePlan = clientPlan(4)) {
  const log: string[] = [];
  let counts = { ...plan.counts };
  let revisions = { ...plan.revisions };
  let taken = 0;
  const ops: ResumeOperations = {
    admit: async () => (log.push('admit'), plan),
    async take(_, request) {
      log.push('take');
      const rows = [0, 1, 2, 3].slice(taken, taken + request.limit).map((i) => takeRow(i));
      taken += rows.length;
      return { schemaVersion: 1, planId: plan.planId, rows, exhausted: taken === 4 };
    },
    probe: async (candidate) => (log.push(`probe ${candidate.key}`), observationOf(candidate.key, candidate.key === 'key-1' ? 'Reachable' : 'TemporaryUnavailable')),
    async commit(_, request) {
      log.push('commit');
      const n = request.observations.length;
      counts = { ...counts, checked: counts.checked + n, responded: counts.responded + request.publicationIndices.length,
        published: counts.published + request.publicationIndices.length };
      const receipt = receiptFor({ planId: plan.planId, revisions, counts }, request.observations.map((o) => o.candidateIndex), request.publicationIndices);
      revisions = { catalogRevision: receipt.catalogRevision, healthRevision: receipt.healthRevision, checkpointRevision: receipt.checkpointRevision };
      return receipt;
    },
    defer: async () => void log.push('defer'),
    release: async () => void log.push('release'),
    close: async () => void log.push('close'),
  };
  return { ops, log };
}

/** A worker the test speaks for: it records what the page sent. */
class ScriptedWorker extends WorkerDouble {
  readonly received: PageMessage[] = [];
  postMessage(message: unknown) {
    this.received.push(readPageMessage(message)!);
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  vi.useRealTimers();
});

describe('the worker host', () => {
  it('runs a continue through the worker: admits, checks, commits, releases and closes once', async () => {
    const { ops, log } = operations();
    const worker = new LoopbackWorker();
    const host = createResumeHost({ operations: ops, createWorker: () => worker });
    const seen: string[] = [];
    host.subscribe((snapshot) => seen.push(snapshot.phase));
    const plan = await host.prepare();
    expect(plan.planId).toBe('plan-1');
    const final = await host.start();
    expect(final).toMatchObject({ phase: 'completed', counts: { total: 4, checked: 4, responded: 1, published: 1 }, quarantined: false });
    expect(seen).toContain('checking');
    await host.dispose();
    expect(log.filter((entry) => entry === 'close')).toHaveLength(1);
    expect(log.filter((entry) => entry.startsWith('probe'))).toHaveLength(4);
    expect(worker.terminated).toBe(1);
    expect(host.diagnostics()).toMatchObject({ generation: host.generation, failureCount: 0, lastFailure: null });
  });

  it('numbers hosts page-wide and ignores messages of another generation', async () => {
    const first = createResumeHost({ operations: operations().ops, createWorker: () => new ScriptedWorker() });
    const worker = new ScriptedWorker();
    const second = createResumeHost({ operations: operations().ops, createWorker: () => worker });
    expect(second.generation).toBe(first.generation + 1);
    void second.prepare().catch(() => undefined);
    worker.reply({ kind: 'call', generation: first.generation, sequence: 1, operation: 'take', args: ['plan-1'] });
    await settle();
    expect(second.snapshot().quarantined).toBe(false);
  });

  type Script = (worker: ScriptedWorker, generation: number) => void | Promise<void>;
  const call = (w: ScriptedWorker, generation: number, sequence: number, operation: string, args: unknown[]) =>
    w.reply({ kind: 'call', generation, sequence, operation, args });
  // Admitted, with rows 0 and 1 (origins origin-0 and origin-1) owned.
  const owning: Script = async (w, g) => {
    call(w, g, 1, 'admit', []);
    await settle();
    call(w, g, 2, 'take', ['plan-1', { limit: 2, blockedOrigins: [] }]);
  };
  const commit = (indices: number[], published: number[] = []) => ({
    expectedRevisions: clientPlan(4).revisions,
    observations: indices.map((i) => ({ candidateIndex: i, observation: observationOf(`key-${i}`) })),
    publicationIndices: published,
  });
  const plan = clientPlan(4);
  const breaches: Array<[string, Script | undefined, Script, string]> = [
    ['a message with an unknown member', undefined, (w, g) => w.reply({ kind: 'snapshot', generation: g, value: {}, more: 1 }), 'wire-invalid'],
    ['a call with four arguments', undefined, (w, g) => call(w, g, 1, 'take', [1, 2, 3, 4]), 'wire-invalid'],
    ['a done that answers no control', undefined, (w, g) => w.reply({ kind: 'done', generation: g, sequence: 99, ok: true }), 'wire-invalid'],
    ['an invalid snapshot', undefined, (w, g) => w.reply({ kind: 'snapshot', generation: g, value: { phase: 'running' } }), 'snapshot-invalid'],
    ['a take before admission', undefined, (w, g) => call(w, g, 1, 'take', ['plan-1', { limit: 1, blockedOrigins: [] }]), 'missing-plan'],
    ['a second admission', owning, (w, g) => call(w, g, 3, 'admit', []), 'admit-state'],
    ['a take of another plan', owning, (w, g) => call(w, g, 3, 'take', ['plan-2', { limit: 1, blockedOrigins: [] }]), 'plan-binding'],
    ['a take blocking an origin it does not own', owning, (w, g) => call(w, g, 3, 'take', ['plan-1', { limit: 1, blockedOrigins: ['origin-3'] }]), 'take-request'],
    ['a take of 17', owning, (w, g) => call(w, g, 3, 'take', ['plan-1', { limit: 17, blockedOrigins: [] }]), 'take-request'],
    ['a probe of a row it does not own', owning, (w, g) => call(w, g, 3, 'probe', [takeRow(3).candidate, 20_000, plan.sourcePolicies[0]]), 'probe-binding'],
    ['a probe with another budget', owning, (w, g) => call(w, g, 3, 'probe', [takeRow(0).candidate, 45_000, plan.sourcePolicies[0]]), 'probe-binding'],
    ['a probe with another policy', owning, (w, g) => call(w, g, 3, 'probe', [takeRow(0).candidate, 20_000, { ...plan.sourcePolicies[0], allowHttp: true }]), 'probe-binding'],
    ['a release of a reservation it does not own', owning, (w, g) => call(w, g, 3, 'release', ['plan-1', ['reservation-3']]), 'reservation-binding'],
    ['a commit of a row it does not own', owning, (w, g) => call(w, g, 3, 'commit', ['plan-1', commit([0, 3])]), 'commit-request'],
    ['a commit of an index twice', owning, (w, g) => call(w, g, 3, 'commit', ['plan-1', commit([0, 0])]), 'commit-request'],
    ['a publication of an unanswered check', owning, (w, g) => call(w, g, 3, 'commit', ['plan-1', {
      ...commit([0]), observations: [{ candidateIndex: 0, observation: observationOf('key-0', 'TemporaryUnavailable') }], publicationIndices: [0],
    }]), 'commit-request'],
    ['a close with an extra argument', owning, (w, g) => call(w, g, 3, 'close', ['plan-1', 1]), 'argument-count'],
    ['a sequence given twice', undefined, (w, g) => {
      call(w, g, 1, 'admit', []);
      call(w, g, 1, 'admit', []);
    }, 'duplicate-call'],
    ['two takes at once', owning, (w, g) => {
      call(w, g, 3, 'take', ['plan-1', { limit: 1, blockedOrigins: [] }]);
      call(w, g, 4, 'take', ['plan-1', { limit: 1, blockedOrigins: [] }]);
    }, 'operation-capacity'],
  ];
  it.each(breaches)('quarantines on %s', async (_, before, breach, reason) => {
    const { ops } = operations();
    const worker = new ScriptedWorker();
    const host = createResumeHost({ operations: ops, createWorker: () => worker });
    const preparing = host.prepare().then(() => 'resolved', (error: Error) => error.message);
    if (before) {
      await before(worker, host.generation);
      await settle();
      expect(host.snapshot().quarantined).toBe(false);
    }
    breach(worker, host.generation);
    await settle();
    expect(host.snapshot()).toMatchObject({ quarantined: true, phase: 'quarantined', failure: 'cleanup-unconfirmed', workerStopped: true });
    expect(host.diagnostics().lastFailure?.reason).toBe(reason);
    expect(worker.terminated).toBe(1);
    expect(await preparing).toBe('Bounded scan worker unavailable.');
    await host.dispose();
    // A quarantined host sends nothing more: no dispose control after the prepare.
    expect(worker.received.map((m) => (m.kind === 'control' ? m.operation : m.kind))).toEqual(['prepare', ...worker.received.slice(1).map((m) => m.kind)]);
    expect(worker.received.some((m) => m.kind === 'control' && m.operation === 'dispose')).toBe(false);
  });

  it('answers an aborted call as canceled and a failing callback as callback-failed', async () => {
    const { ops } = operations();
    let release!: () => void;
    const held: ResumeOperations = { ...ops, probe: (_, signal) => new Promise((resolve, reject) => {
      release = () => resolve(observationOf('key-0'));
      signal.addEventListener('abort', () => reject(new DOMException('stopped', 'AbortError')), { once: true });
    }), release: async () => Promise.reject(new Error('storage')) };
    const worker = new ScriptedWorker();
    const host = createResumeHost({ operations: held, createWorker: () => worker });
    void host.prepare().catch(() => undefined);
    const g = host.generation;
    call(worker, g, 1, 'admit', []);
    await settle();
    call(worker, g, 2, 'take', ['plan-1', { limit: 2, blockedOrigins: [] }]);
    await settle();
    call(worker, g, 3, 'probe', [takeRow(0).candidate, 20_000, clientPlan(4).sourcePolicies[0]]);
    worker.reply({ kind: 'cancel', generation: g, sequence: 3 });
    call(worker, g, 4, 'release', ['plan-1', ['reservation-1']]);
    await settle();
    release();
    const replies = worker.received.filter((m) => m.kind === 'reply');
    expect(replies.find((m) => m.sequence === 3)).toMatchObject({ ok: false, failure: 'canceled' });
    expect(replies.find((m) => m.sequence === 4)).toMatchObject({ ok: false, failure: 'callback-failed' });
    expect(host.diagnostics().lastFailure).toMatchObject({ stage: 'callback-failure', operation: 'release', reason: 'callback-failed' });
    expect(host.snapshot().quarantined).toBe(false);
  });

  it('tells the worker when playback starts and stops, checking every 250 ms', async () => {
    vi.useFakeTimers();
    let busy = false;
    const worker = new ScriptedWorker();
    const host = createResumeHost({ operations: operations().ops, createWorker: () => worker, playbackBusy: () => busy });
    void host.prepare().catch(() => undefined);
    const workloads = () => worker.received.filter((m) => m.kind === 'workload').map((m) => (m as { playbackBusy: boolean }).playbackBusy);
    expect(workloads()).toEqual([false]);
    busy = true;
    await vi.advanceTimersByTimeAsync(249);
    expect(workloads()).toEqual([false]);
    await vi.advanceTimersByTimeAsync(1);
    expect(workloads()).toEqual([false, true]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(workloads()).toEqual([false, true]);
  });

  it('suspends the worker when the caller aborts', async () => {
    const stop = new AbortController();
    const worker = new ScriptedWorker();
    const host = createResumeHost({ operations: operations().ops, createWorker: () => worker, signal: stop.signal });
    void host.prepare().catch(() => undefined);
    stop.abort();
    await settle();
    expect(worker.received.filter((m) => m.kind === 'control').map((m) => (m as { operation: string }).operation)).toEqual(['prepare', 'suspend']);
  });
});

describe('worker messages', () => {
  const cases: Array<[string, unknown, boolean]> = [
    ['a call', { kind: 'call', generation: 1, sequence: 1, operation: 'take', args: [] }, true],
    ['a call of an unknown operation', { kind: 'call', generation: 1, sequence: 1, operation: 'drop', args: [] }, false],
    ['sequence 0', { kind: 'call', generation: 1, sequence: 0, operation: 'take', args: [] }, false],
    ['an unsafe generation', { kind: 'cancel', generation: 2 ** 53, sequence: 1 }, false],
    ['a failed done', { kind: 'done', generation: 1, sequence: 1, ok: false, failure: 'owner-failed' }, true],
    ['a done with an unknown failure', { kind: 'done', generation: 1, sequence: 1, ok: false, failure: 'lost' }, false],
    ['a failed done with a value', { kind: 'done', generation: 1, sequence: 1, ok: false, failure: 'canceled', value: 1 }, false],
    ['a message above 1 MiB', { kind: 'snapshot', generation: 1, value: 'x'.repeat(1_048_576) }, false],
  ];
  it.each(cases)('%s', (_, message, accepted) => {
    expect(readWorkerMessage(message) !== undefined).toBe(accepted);
  });
});
