// The page's host of one bounded resume worker. The worker schedules; the host is the only side
// that reaches the core. Each call the worker makes is admitted first: within the per-operation
// limits, bound to the admitted plan and to rows the worker owns, within its byte bound. A
// breach quarantines the pair: pending controls are rejected, every call aborted, and the worker
// ended; the user reopens the application before continuing.
import { exactRecord } from '../native/bridge';
import {
  commitLimit,
  jsonBytes,
  MESSAGE_BYTES,
  RESERVATION_LIMIT,
  ScanAdmissionClosedError,
  TAKE_LIMIT,
  type CommitRequest,
  type ResumeCandidate,
  type ResumePlan,
  type ResumeSourcePolicy,
  type TakeRow,
} from './bounded_resume_client';
import type { ResumeCalls, WorkerSnapshot } from './bounded_resume_scheduler';
import {
  failureError,
  readWorkerMessage,
  type CallOperation,
  type ControlOperation,
  type FailureCode,
  type PageMessage,
} from './bounded_resume_worker';
import { responded } from '../records/health_record';
import type { Observation } from '../sources/stream_check';
import type { OneShotWorker } from '../native/worker_call';

const UNAVAILABLE = 'Bounded scan worker unavailable.';
const CANCEL_UNCONFIRMED = 'Native command cancellation could not be confirmed.';
const MAX_CALLS = 64;
const PLAYBACK_POLL_MS = 250;
const DISPOSE_GRACE_MS = 5_000;
const OPERATION_LIMITS: Record<CallOperation, number> = { admit: 1, take: 1, probe: 16, commit: 1, defer: 16, release: 1, close: 1 };

/** What the host does for the worker's calls: the native client, or the application's wrapping of it. */
export type ResumeOperations = ResumeCalls;

export interface HostSnapshot extends WorkerSnapshot {
  activeCallbacks: number;
  maxActiveCallbacks: number;
  workerStopped: boolean;
  quarantined: boolean;
}

export interface HostEvent {
  stage: 'wire-validation' | 'call-admission' | 'host-dispatch' | 'callback-failure' | 'quarantine';
  operation: CallOperation | ControlOperation | null;
  reason: string;
}

export interface HostDiagnostics {
  generation: number;
  lastEvents: HostEvent[];
  lastFailure: HostEvent | null;
  failureCount: number;
}

export interface ResumeHostOptions {
  operations: ResumeOperations;
  createWorker: () => OneShotWorker;
  /** Read every 250 ms; a change is sent to the worker. */
  playbackBusy?: () => boolean;
  signal?: AbortSignal;
  onEvent?: (event: HostEvent) => void;
}

export interface ResumeHost {
  readonly generation: number;
  snapshot(): HostSnapshot;
  diagnostics(): HostDiagnostics;
  prepare(): Promise<ResumePlan>;
  subscribe(listener: (snapshot: HostSnapshot) => void): () => void;
  start(): Promise<HostSnapshot>;
  suspend(): Promise<void>;
  dispose(): Promise<void>;
}

let hostGenerations = 0;

class Breach extends Error {
  constructor(readonly stage: HostEvent['stage'], readonly reason: string) {
    super(UNAVAILABLE);
  }
}

const idle: WorkerSnapshot = {
  phase: 'idle', failure: 'none', counts: { total: 0, checked: 0, responded: 0, published: 0 }, revisions: null,
  ownedReservations: 0, maxOwnedReservations: RESERVATION_LIMIT, active: 0, capabilityEnabled: false, observerFailed: false,
};

export function createResumeHost(options: ResumeHostOptions): ResumeHost {
  hostGenerations = Math.min(hostGenerations + 1, Number.MAX_SAFE_INTEGER);
  const generation = hostGenerations;
  const { operations } = options;
  let worker: OneShotWorker | undefined;
  let workerSnapshot: WorkerSnapshot = idle;
  let observerFailed = false;
  let quarantined = false;
  let workerStopped = false;
  let controlSequence = 0;
  let plan: ResumePlan | undefined;
  let planClosed = false;
  let prepared = false;
  const owned = new Map<string, TakeRow>();
  const controls = new Map<number, { resolve: (value: unknown) => void; reject: (error: unknown) => void }>();
  const calls = new Map<number, { operation: CallOperation; controller: AbortController; done: Promise<void> }>();
  const listeners = new Set<(snapshot: HostSnapshot) => void>();
  const events: HostEvent[] = [];
  let lastFailure: HostEvent | null = null;
  let failureCount = 0;
  // The first failure of an application callback: what the user is told instead of a code.
  let callbackError: unknown;
  let lastBusy: boolean | undefined;
  let poll: ReturnType<typeof setInterval> | undefined;
  let disposal: Promise<void> | undefined;

  const record = (event: HostEvent) => {
    events.push(event);
    if (events.length > 2) events.shift();
    if (event.stage !== 'host-dispatch') {
      lastFailure = event;
      failureCount = Math.min(failureCount + 1, Number.MAX_SAFE_INTEGER);
    }
    try {
      options.onEvent?.(event);
    } catch {
      // Diagnostics never steer the host.
    }
  };

  const snapshot = (): HostSnapshot => ({
    ...workerSnapshot,
    ...(quarantined ? { phase: 'quarantined' as const, failure: workerSnapshot.failure === 'commit-unconfirmed' ? 'commit-unconfirmed' as const : 'cleanup-unconfirmed' as const } : {}),
    observerFailed: workerSnapshot.observerFailed || observerFailed,
    activeCallbacks: calls.size,
    maxActiveCallbacks: MAX_CALLS,
    workerStopped,
    quarantined,
  });

  const notify = () => {
    const current = snapshot();
    for (const listener of [...listeners]) {
      try {
        listener(current);
      } catch {
        observerFailed = true;
      }
    }
  };

  const post = (message: PageMessage) => {
    if (!worker || workerStopped) return;
    try {
      worker.postMessage(message);
    } catch {
      quarantine(new Breach('wire-validation', 'wire-invalid'));
    }
  };

  function stopWorker(): void {
    if (poll !== undefined) clearInterval(poll);
    poll = undefined;
    if (!worker || workerStopped) return;
    workerStopped = true;
    worker.removeEventListener('message', onMessage);
    worker.removeEventListener('error', onError);
    worker.removeEventListener('messageerror', onError);
    worker.terminate();
  }

  function quarantine(breach: Breach): void {
    if (quarantined) return;
    record({ stage: breach.stage, operation: null, reason: breach.reason });
    quarantined = true;
    for (const { reject } of controls.values()) reject(callbackError ?? new Error(UNAVAILABLE));
    controls.clear();
    for (const { controller } of calls.values()) controller.abort(new DOMException('Scan stopped.', 'AbortError'));
    stopWorker();
    notify();
  }

  // ------------------------------------------------------------------------------------------
  // Call admission

  const ownedRowOf = (index: unknown, key: unknown) =>
    [...owned.values()].find((row) => row.candidateIndex === index && row.candidate.key === key);

  function admitCall(operation: CallOperation, args: unknown[]): void {
    const active = [...calls.values()].filter((c) => c.operation === operation).length;
    if (calls.size >= MAX_CALLS) throw new Breach('call-admission', 'callback-capacity');
    if (active >= OPERATION_LIMITS[operation]) throw new Breach('call-admission', 'operation-capacity');
    if (operation === 'admit') {
      if (!prepared || plan !== undefined || args.length !== 0) throw new Breach('call-admission', 'admit-state');
      return;
    }
    if (!plan || planClosed) throw new Breach('call-admission', 'missing-plan');
    if (operation === 'probe') {
      const [candidate, budgetMs, policy] = args as [ResumeCandidate, unknown, ResumeSourcePolicy];
      const row = [...owned.values()].find((r) => r.work === 'probe' && r.candidate.key === candidate?.key);
      const own = plan.sourcePolicies.find((p) => p.sourceId === row?.candidate.sourceId);
      if (args.length !== 3 || !row || JSON.stringify(row.candidate) !== JSON.stringify(candidate) || budgetMs !== plan.budgetMs ||
        !own || JSON.stringify(own) !== JSON.stringify(policy)) {
        throw new Breach('call-admission', 'probe-binding');
      }
      return;
    }
    if (args[0] !== plan.planId) throw new Breach('call-admission', 'plan-binding');
    const expected = operation === 'close' ? 1 : 2;
    if (args.length !== expected) throw new Breach('call-admission', 'argument-count');
    if (operation === 'take') {
      const request = args[1];
      const origins = new Set([...owned.values()].map((row) => row.originToken));
      if (!exactRecord(request, ['limit', 'blockedOrigins']) || !Number.isSafeInteger(request['limit']) ||
        (request['limit'] as number) < 1 || (request['limit'] as number) > TAKE_LIMIT || !Array.isArray(request['blockedOrigins']) ||
        request['blockedOrigins'].length > TAKE_LIMIT || new Set(request['blockedOrigins']).size !== request['blockedOrigins'].length ||
        !request['blockedOrigins'].every((origin) => origins.has(origin as string))) {
        throw new Breach('call-admission', 'take-request');
      }
    } else if (operation === 'defer' || operation === 'release') {
      const ids = args[1];
      if (!Array.isArray(ids) || ids.length > RESERVATION_LIMIT || new Set(ids).size !== ids.length ||
        !ids.every((id) => owned.has(id as string))) {
        throw new Breach('call-admission', 'reservation-binding');
      }
    } else if (operation === 'commit') {
      admitCommit(args[1], plan);
    }
  }

  function admitCommit(request: unknown, current: ResumePlan): void {
    const refuse = () => {
      throw new Breach('call-admission', 'commit-request');
    };
    if (!exactRecord(request, ['expectedRevisions', 'observations', 'publicationIndices'])) return refuse();
    const observations = request['observations'];
    const publications = request['publicationIndices'];
    if (!Array.isArray(observations) || observations.length < 1 || observations.length > commitLimit(current)) return refuse();
    if (!Array.isArray(publications) || publications.length > observations.length) return refuse();
    const verdicts = new Map<number, string>();
    for (const entry of observations as unknown[]) {
      if (!exactRecord(entry, ['candidateIndex', 'observation'])) return refuse();
      const observation = entry['observation'] as Observation | undefined;
      if (verdicts.has(entry['candidateIndex'] as number) || !ownedRowOf(entry['candidateIndex'], observation?.channelId)) return refuse();
      verdicts.set(entry['candidateIndex'] as number, observation!.verdict);
    }
    if (new Set(publications).size !== publications.length ||
      !publications.every((index) => verdicts.has(index as number) && responded(verdicts.get(index as number) as Observation['verdict']))) {
      return refuse();
    }
    if (jsonBytes([current.planId, request]) > MESSAGE_BYTES) {
      throw new Breach('call-admission', 'commit-bytes');
    }
  }

  async function dispatch(operation: CallOperation, args: unknown[], signal: AbortSignal): Promise<unknown> {
    const current = plan!;
    switch (operation) {
      case 'admit': {
        const admitted = await operations.admit(signal);
        plan = admitted;
        return admitted;
      }
      case 'take': {
        const reply = await operations.take(current.planId, args[1] as { limit: number; blockedOrigins: string[] }, signal);
        const indices = new Set([...owned.values()].map((row) => row.candidateIndex));
        for (const row of reply.rows) {
          if (owned.has(row.reservationId) || indices.has(row.candidateIndex) || owned.size >= RESERVATION_LIMIT) {
            throw new Breach('call-admission', 'take-reply');
          }
          owned.set(row.reservationId, row);
          indices.add(row.candidateIndex);
        }
        return reply;
      }
      case 'probe': {
        const [candidate, budgetMs, policy] = args as [ResumeCandidate, number, ResumeSourcePolicy];
        return (await operations.probe(candidate, signal, budgetMs, policy)) ?? null;
      }
      case 'commit':
        return operations.commit(current.planId, args[1] as CommitRequest, signal);
      case 'defer':
      case 'release': {
        const ids = args[1] as string[];
        await operations[operation](current.planId, ids, signal);
        for (const id of ids) owned.delete(id);
        return undefined;
      }
      default:
        planClosed = true;
        owned.clear();
        await operations.close(current.planId, signal);
        return undefined;
    }
  }

  function failureOf(error: unknown, signal: AbortSignal): FailureCode {
    if (error instanceof ScanAdmissionClosedError) return signal.aborted ? 'canceled' : 'admission-closed';
    if (signal.aborted || ((error instanceof Error || error instanceof DOMException) && error.name === 'AbortError')) return 'canceled';
    if (error instanceof Error && error.message === CANCEL_UNCONFIRMED) return 'cancel-unconfirmed';
    return 'callback-failed';
  }

  function onCall(sequence: number, operation: CallOperation, args: unknown[]): void {
    if (calls.has(sequence)) throw new Breach('call-admission', 'duplicate-call');
    admitCall(operation, args);
    record({ stage: 'host-dispatch', operation, reason: 'admitted' });
    const controller = new AbortController();
    const done = (async () => {
      let reply: PageMessage;
      try {
        const value = await dispatch(operation, args, controller.signal);
        if (value !== undefined && jsonBytes(value) > MESSAGE_BYTES) throw new Breach('wire-validation', 'reply-bytes');
        reply = { kind: 'reply', generation, sequence, ok: true, ...(value === undefined ? {} : { value }) };
      } catch (error) {
        if (error instanceof Breach) return quarantine(error);
        const failure = failureOf(error, controller.signal);
        if (failure !== 'canceled') {
          callbackError ??= error;
          record({ stage: 'callback-failure', operation, reason: failure });
        }
        reply = { kind: 'reply', generation, sequence, ok: false, failure };
      } finally {
        calls.delete(sequence);
      }
      post(reply);
      notify();
    })();
    calls.set(sequence, { operation, controller, done });
  }

  function onMessage(event: Event): void {
    const data = (event as MessageEvent).data as unknown;
    const candidate = data as { generation?: unknown } | null;
    if (typeof candidate === 'object' && candidate !== null && candidate.generation !== generation && Number.isSafeInteger(candidate.generation)) {
      return;
    }
    const message = readWorkerMessage(data);
    try {
      if (!message) throw new Breach('wire-validation', 'wire-invalid');
      switch (message.kind) {
        case 'call':
          return onCall(message.sequence, message.operation, message.args);
        case 'cancel':
          calls.get(message.sequence)?.controller.abort(new DOMException('Scan stopped.', 'AbortError'));
          return;
        case 'snapshot':
          workerSnapshot = readSnapshot(message.value);
          if (workerSnapshot.phase === 'quarantined') throw new Breach('quarantine', 'worker-quarantined');
          notify();
          return;
        case 'done': {
          const waiting = controls.get(message.sequence);
          if (!waiting) throw new Breach('wire-validation', 'wire-invalid');
          controls.delete(message.sequence);
          if (message.ok) waiting.resolve(message.value);
          else waiting.reject(message.failure === 'canceled' ? failureError('canceled') : callbackError ?? failureError(message.failure));
          return;
        }
      }
    } catch (error) {
      quarantine(error instanceof Breach ? error : new Breach('wire-validation', 'message-kind'));
    }
  }

  function onError(): void {
    quarantine(new Breach('wire-validation', 'worker-error'));
  }

  function control(operation: ControlOperation): Promise<unknown> {
    if (quarantined || workerStopped) return Promise.reject(callbackError ?? new Error(UNAVAILABLE));
    ensureWorker();
    controlSequence += 1;
    const sequence = controlSequence;
    return new Promise((resolve, reject) => {
      controls.set(sequence, { resolve, reject });
      post({ kind: 'control', generation, sequence, operation });
    });
  }

  function ensureWorker(): void {
    if (worker) return;
    try {
      worker = options.createWorker();
    } catch {
      workerStopped = true;
      throw new Error(UNAVAILABLE);
    }
    worker.addEventListener('message', onMessage);
    worker.addEventListener('error', onError);
    worker.addEventListener('messageerror', onError);
    const busy = options.playbackBusy;
    if (busy) {
      const check = () => {
        let now = false;
        try {
          now = busy();
        } catch {
          now = true;
        }
        if (now !== lastBusy) {
          lastBusy = now;
          post({ kind: 'workload', generation, playbackBusy: now });
        }
      };
      check();
      poll = setInterval(check, PLAYBACK_POLL_MS);
    }
  }

  const onAbort = () => void host.suspend().catch(() => undefined);
  options.signal?.addEventListener('abort', onAbort, { once: true });

  const host: ResumeHost = {
    generation,
    snapshot,
    diagnostics: () => ({ generation, lastEvents: events.map((e) => ({ ...e })), lastFailure, failureCount }),
    async prepare() {
      prepared = true;
      await control('prepare');
      if (!plan) throw new Error(UNAVAILABLE);
      return plan;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async start() {
      await control('start');
      return snapshot();
    },
    async suspend() {
      if (quarantined || workerStopped || !worker) return;
      await control('suspend');
    },
    dispose() {
      disposal ??= (async () => {
        options.signal?.removeEventListener('abort', onAbort);
        // A worker that no longer answers is ended anyway after a grace period.
        if (!quarantined && worker && !workerStopped) {
          let timer: ReturnType<typeof setTimeout> | undefined;
          await Promise.race([control('dispose').catch(() => undefined), new Promise((resolve) => (timer = setTimeout(resolve, DISPOSE_GRACE_MS)))]);
          clearTimeout(timer);
        }
        await Promise.all([...calls.values()].map((c) => c.done));
        if (plan && !planClosed && !quarantined) {
          planClosed = true;
          await operations.close(plan.planId, new AbortController().signal).catch(() => undefined);
        }
        stopWorker();
        if (!quarantined) workerSnapshot = { ...workerSnapshot, phase: workerSnapshot.failure === 'cleanup-unconfirmed' ? workerSnapshot.phase : 'disposed' };
        notify();
      })();
      return disposal;
    },
  };
  return host;
}

const PHASES = new Set(['idle', 'admitting', 'checking', 'completed', 'paused', 'failed', 'quarantined', 'disposed']);
const FAILURES = new Set(['none', 'admission-failed', 'probe-unconfirmed', 'commit-unconfirmed', 'cleanup-unconfirmed']);

function readSnapshot(value: unknown): WorkerSnapshot {
  const keys = ['phase', 'failure', 'counts', 'revisions', 'ownedReservations', 'maxOwnedReservations', 'active', 'capabilityEnabled', 'observerFailed'];
  if (!exactRecord(value, keys) || !PHASES.has(value['phase'] as string) || !FAILURES.has(value['failure'] as string) ||
    value['capabilityEnabled'] !== false || typeof value['observerFailed'] !== 'boolean' ||
    ![value['ownedReservations'], value['maxOwnedReservations']].every((n) => Number.isSafeInteger(n) && (n as number) >= 0 && (n as number) <= RESERVATION_LIMIT) ||
    !(Number.isSafeInteger(value['active']) && (value['active'] as number) >= 0 && (value['active'] as number) <= TAKE_LIMIT)) {
    throw new Breach('wire-validation', 'snapshot-invalid');
  }
  return value as unknown as WorkerSnapshot;
}

/** The application's worker: the real background worker module. */
export const createBoundedResumeWorker = (): OneShotWorker =>
  new Worker(new URL('../workers/bounded-scan-resume-worker.ts', import.meta.url), { type: 'module', name: 'bounded-scan-resume-worker' });
