// The scheduler of one bounded resume, as it runs inside the resume worker: it takes reserved
// candidates from the core, probes them (one at a time while something plays), queues their
// observations and commits them in batches, publishing the first responding channel at once.
// Every native step goes through `calls` (the page host in the application); nothing here
// touches the core directly, so the loop is driven in tests by plain functions and fake timers.
import {
  COMMIT_WINDOW,
  commitLimit,
  jsonBytes,
  receiptConfirms,
  RESERVATION_LIMIT,
  TAKE_LIMIT,
  type CommitReceipt,
  type CommitRequest,
  type ResumeCounts,
  type ResumeCandidate,
  type ResumePlan,
  type ResumeRevisions,
  type ResumeSourcePolicy,
  type TakeReply,
  type TakeRow,
} from './bounded_resume_client';
import { responded } from '../records/health_record';
import type { Observation } from '../sources/stream_check';

export type WorkerPhase = 'idle' | 'admitting' | 'checking' | 'completed' | 'paused' | 'failed' | 'quarantined' | 'disposed';
export type WorkerFailure = 'none' | 'admission-failed' | 'probe-unconfirmed' | 'commit-unconfirmed' | 'cleanup-unconfirmed';

export interface WorkerSnapshot {
  phase: WorkerPhase;
  failure: WorkerFailure;
  counts: ResumeCounts;
  revisions: ResumeRevisions | null;
  ownedReservations: number;
  maxOwnedReservations: number;
  active: number;
  capabilityEnabled: false;
  observerFailed: boolean;
}

/** The native operations as the worker reaches them. */
export interface ResumeCalls {
  admit(signal: AbortSignal): Promise<ResumePlan>;
  take(planId: string, request: { limit: number; blockedOrigins: string[] }, signal: AbortSignal): Promise<TakeReply>;
  probe(candidate: ResumeCandidate, signal: AbortSignal, budgetMs: number, policy: ResumeSourcePolicy): Promise<Observation | undefined>;
  commit(planId: string, request: CommitRequest, signal: AbortSignal): Promise<CommitReceipt>;
  defer(planId: string, reservationIds: string[], signal: AbortSignal): Promise<void>;
  release(planId: string, reservationIds: string[], signal: AbortSignal): Promise<void>;
  close(planId: string, signal: AbortSignal): Promise<void>;
}

/** Commit requests stay this far below the core's 1 MiB so the envelope always fits. */
export const COMMIT_REQUEST_BYTES = 1_044_480;
/** Takes and commits are at least this far apart while something plays. */
export const BUSY_SPACING_MS = 750;
const BUSY_COMMIT = 16;
const FIRST_PUBLICATION = 16;
const ORIGIN_BLOCK = 2;

const ABORT = () => new DOMException('Scan stopped.', 'AbortError');
const isAbort = (error: unknown) => (error instanceof DOMException || error instanceof Error) && error.name === 'AbortError';

interface Queued { row: TakeRow; observation: Observation; probed: boolean }

/** A commit the core may or may not have taken: the worker can no longer tell what is saved. */
export class CommitUnconfirmedError extends Error {
  constructor(cause: unknown) {
    super('Saved scan receipt could not be confirmed. Reopen the app before continuing.', { cause });
    this.name = 'CommitUnconfirmedError';
  }
}

export interface SchedulerOptions {
  calls: ResumeCalls;
  onSnapshot?: (snapshot: WorkerSnapshot) => void;
  now?: () => number;
}

export class ResumeScheduler {
  #calls: ResumeCalls;
  #now: () => number;
  #onSnapshot: ((snapshot: WorkerSnapshot) => void) | undefined;
  #phase: WorkerPhase = 'idle';
  #failure: WorkerFailure = 'none';
  #plan: ResumePlan | undefined;
  #counts: ResumeCounts = { total: 0, checked: 0, responded: 0, published: 0 };
  #owned = new Map<string, TakeRow>();
  #active = new Map<string, Promise<void>>();
  #queue: Queued[] = [];
  #busy = false;
  #observerFailed = false;
  #run: { controller: AbortController; done: Promise<void> } | undefined;
  // Commits and releases outlive a stop (progress is saved on the way out); only disposal ends them.
  #cleanup = new AbortController();
  #closed = false;
  #wake: (() => void) | undefined;
  #lastPaced = Number.NEGATIVE_INFINITY;

  constructor(options: SchedulerOptions) {
    this.#calls = options.calls;
    this.#now = options.now ?? Date.now;
    this.#onSnapshot = options.onSnapshot;
  }

  snapshot(): WorkerSnapshot {
    const pending = this.#queue.filter((q) => q.probed);
    return {
      phase: this.#phase,
      failure: this.#failure,
      counts: {
        ...this.#counts,
        checked: this.#counts.checked + pending.length,
        responded: this.#counts.responded + pending.filter((q) => responded(q.observation.verdict)).length,
      },
      revisions: this.#plan ? { ...this.#plan.revisions } : null,
      ownedReservations: this.#owned.size,
      maxOwnedReservations: RESERVATION_LIMIT,
      active: this.#active.size,
      capabilityEnabled: false,
      observerFailed: this.#observerFailed,
    };
  }

  #emit(): void {
    try {
      this.#onSnapshot?.(this.snapshot());
    } catch {
      this.#observerFailed = true;
    }
  }

  #set(phase: WorkerPhase, failure: WorkerFailure = this.#failure): void {
    this.#phase = phase;
    this.#failure = failure;
    this.#emit();
  }

  #quarantined(): boolean {
    return this.#phase === 'quarantined';
  }

  setPlaybackBusy(busy: boolean): void {
    if (busy === this.#busy) return;
    this.#busy = busy;
    this.#wake?.();
  }

  /** Admits the saved scan; its counts become the baseline. */
  async prepare(signal: AbortSignal): Promise<ResumePlan> {
    if (this.#phase !== 'idle') throw new Error('Bounded resume worker command refused.');
    this.#set('admitting');
    try {
      const plan = await this.#calls.admit(signal);
      this.#plan = plan;
      this.#counts = { ...plan.counts };
      this.#set('paused');
      return plan;
    } catch (error) {
      const aborted = signal.aborted || (isAbort(error) || (error instanceof Error && isAbort(error.cause)));
      this.#set(aborted ? 'paused' : 'failed', aborted ? 'none' : 'admission-failed');
      throw error;
    }
  }

  /** Runs the checks until the plan is exhausted or `signal` aborts; answers the final phase. */
  async start(signal: AbortSignal): Promise<WorkerPhase> {
    const plan = this.#plan;
    if (!plan || this.#phase !== 'paused' || this.#run || this.#closed) throw new Error('Bounded resume worker command refused.');
    const controller = new AbortController();
    const stop = () => controller.abort(signal.reason ?? ABORT());
    if (signal.aborted) stop();
    signal.addEventListener('abort', stop, { once: true });
    let finish!: () => void;
    this.#run = { controller, done: new Promise((resolve) => (finish = resolve)) };
    this.#set('checking');
    try {
      await this.#loop(controller.signal);
    } catch (error) {
      if (!this.#quarantined() && !isAbort(error)) {
        await this.#end(false).catch(() => undefined);
        if (!this.#quarantined()) this.#set('failed');
        throw error;
      }
      if (this.#quarantined()) throw error;
    } finally {
      signal.removeEventListener('abort', stop);
      finish();
      this.#run = undefined;
    }
    await this.#end(true);
    return this.#phase;
  }

  /** Aborts a running loop (a worker never started ends paused) and closes the plan. */
  async suspend(): Promise<void> {
    const run = this.#run;
    if (run) {
      run.controller.abort(ABORT());
      await run.done;
    }
    await this.#closePlan();
    if (this.#phase === 'idle' || this.#phase === 'admitting' || this.#phase === 'checking') this.#set('paused');
  }

  async dispose(): Promise<void> {
    await this.suspend();
    this.#cleanup.abort(ABORT());
    if (this.#phase !== 'quarantined' && this.#failure !== 'cleanup-unconfirmed') this.#set('disposed');
  }

  /** Marks a protocol breach: nothing more is sent, and the page is told. */
  quarantine(): void {
    this.#run?.controller.abort(ABORT());
    this.#cleanup.abort(ABORT());
    this.#set('quarantined', this.#failure === 'commit-unconfirmed' ? 'commit-unconfirmed' : 'cleanup-unconfirmed');
  }

  // -------------------------------------------------------------------------------------------

  async #loop(signal: AbortSignal): Promise<void> {
    const plan = this.#plan!;
    const windowed = plan.commitWindow !== undefined;
    const max = commitLimit(plan);
    let exhausted = false;
    let capacityBlocked = false;
    // A take that gave nothing is not repeated until a probe ends, a commit frees room or time passes.
    let takeStalled = false;
    let coolingUntil = 0;
    let publishedThisRun = 0;
    let dueAt: number | undefined;
    let failure: unknown;
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const after = (ms: number) => timers.add(setTimeout(() => this.#wake?.(), Math.max(0, ms)));

    const commitDue = () => this.#queue.length >= max ||
      (windowed && publishedThisRun === 0 && this.#queue.some((q) => responded(q.observation.verdict))) ||
      (this.#queue.length > 0 && ((dueAt !== undefined && this.#now() >= dueAt) || capacityBlocked ||
        (takeStalled && this.#active.size === 0)));

    const startRow = (row: TakeRow) => {
      if (row.work === 'publish') {
        this.#enqueue({ row, observation: row.observation!, probed: false }, windowed, () => {
          if (dueAt === undefined) (dueAt = this.#now() + COMMIT_WINDOW.publicationDelayMs, after(COMMIT_WINDOW.publicationDelayMs));
        });
        return;
      }
      const probing = this.#probe(row, plan, signal, () => {
        if (windowed && dueAt === undefined) (dueAt = this.#now() + COMMIT_WINDOW.publicationDelayMs, after(COMMIT_WINDOW.publicationDelayMs));
      }).catch((error: unknown) => {
        if (!isAbort(error)) failure ??= error;
      }).finally(() => {
        takeStalled = false;
        this.#active.delete(row.reservationId);
        this.#wake?.();
        this.#emit();
      });
      this.#active.set(row.reservationId, probing);
    };

    try {
      while (!signal.aborted) {
        if (failure) throw failure;
        if (commitDue()) {
          // The core refuses a probe whose plan revisions moved while it ran, so a commit waits
          // for the running probes and no new candidates are taken meanwhile.
          if (this.#active.size > 0) {
            await this.#sleep(signal);
            continue;
          }
          const publishFirst = windowed && publishedThisRun === 0;
          publishedThisRun += await this.#commitSome(plan, publishFirst, signal);
          capacityBlocked = false;
          takeStalled = false;
          dueAt = this.#queue.length > 0 ? dueAt : undefined;
          continue;
        }
        if (exhausted && this.#active.size === 0) break;
        const cooling = this.#now() < coolingUntil;
        const limit = Math.min((this.#busy ? 1 : TAKE_LIMIT) - this.#active.size, RESERVATION_LIMIT - this.#owned.size);
        if (!exhausted && !capacityBlocked && !cooling && !takeStalled && limit > 0) {
          await this.#pace(signal);
          const reply = await this.#calls.take(plan.planId, { limit, blockedOrigins: this.#blockedOrigins() }, signal);
          exhausted = reply.exhausted;
          capacityBlocked = reply.capacityBlocked === true;
          if (reply.coolingDelayMs !== undefined) (coolingUntil = this.#now() + reply.coolingDelayMs, after(reply.coolingDelayMs));
          takeStalled = reply.rows.length === 0 && reply.coolingDelayMs === undefined;
          this.#own(reply.rows);
          for (const row of reply.rows) startRow(row);
          this.#emit();
          if (reply.rows.length === 0 && this.#active.size === 0 && this.#queue.length === 0 && !exhausted && reply.coolingDelayMs === undefined) {
            throw new Error(capacityBlocked ? 'scan-resume-candidate-too-large' : 'Bounded scan resume admission failed.');
          }
          continue;
        }
        await this.#sleep(signal);
      }
    } finally {
      for (const timer of timers) clearTimeout(timer);
    }
    if (failure) throw failure;
  }

  #enqueue(queued: Queued, windowed: boolean, arm: () => void): void {
    this.#queue.push(queued);
    if (windowed) arm();
  }

  async #probe(row: TakeRow, plan: ResumePlan, signal: AbortSignal, arm: () => void): Promise<void> {
    const policy = plan.sourcePolicies.find((p) => p.sourceId === row.candidate.sourceId)!;
    const observation = await this.#calls.probe(row.candidate, signal, plan.budgetMs, policy);
    if (signal.aborted) return;
    if (!observation || observation.verdict === 'NotChecked' || observation.verdict === 'Canceled') {
      // Unconfirmed: the core gets the candidate back for a later take.
      this.#failure = 'probe-unconfirmed';
      this.#owned.delete(row.reservationId);
      await this.#calls.defer(plan.planId, [row.reservationId], this.#cleanup.signal);
      return;
    }
    this.#enqueue({ row, observation, probed: true }, plan.commitWindow !== undefined, arm);
  }

  #own(rows: readonly TakeRow[]): void {
    const indices = new Set([...this.#owned.values()].map((row) => row.candidateIndex));
    const keys = new Set([...this.#owned.values()].map((row) => row.candidate.key));
    for (const row of rows) {
      if (this.#owned.has(row.reservationId) || indices.has(row.candidateIndex) || keys.has(row.candidate.key) ||
        this.#owned.size >= RESERVATION_LIMIT) {
        throw new Error('Bounded resume worker reply refused.');
      }
      this.#owned.set(row.reservationId, row);
      indices.add(row.candidateIndex);
      keys.add(row.candidate.key);
    }
  }

  // Origins that already have two probes running wait for a later take.
  #blockedOrigins(): string[] {
    const perOrigin = new Map<string, number>();
    for (const id of this.#active.keys()) {
      const origin = this.#owned.get(id)?.originToken;
      if (origin !== undefined) perOrigin.set(origin, (perOrigin.get(origin) ?? 0) + 1);
    }
    return [...perOrigin].filter(([, n]) => n >= ORIGIN_BLOCK).map(([origin]) => origin).slice(0, TAKE_LIMIT);
  }

  async #pace(signal: AbortSignal): Promise<void> {
    if (this.#busy) {
      const wait = this.#lastPaced + BUSY_SPACING_MS - this.#now();
      if (wait > 0) await delay(wait, signal);
    }
    this.#lastPaced = this.#now();
  }

  #sleep(signal: AbortSignal): Promise<void> {
    return new Promise((resolve) => {
      const done = () => {
        signal.removeEventListener('abort', done);
        this.#wake = undefined;
        resolve();
      };
      this.#wake = done;
      signal.addEventListener('abort', done, { once: true });
    });
  }

  /** Commits one batch from the queue; answers the number of channels it published. */
  async #commitSome(plan: ResumePlan, publishFirst: boolean, signal: AbortSignal): Promise<number> {
    let candidates: Queued[];
    if (publishFirst && this.#queue.some((q) => responded(q.observation.verdict))) {
      const first = this.#queue.findIndex((q) => responded(q.observation.verdict));
      candidates = [this.#queue[first]!, ...this.#queue.filter((_, i) => i !== first)].slice(0, FIRST_PUBLICATION);
    } else {
      candidates = this.#queue.slice(0, this.#busy ? BUSY_COMMIT : commitLimit(plan));
    }
    const request = (chosen: readonly Queued[]): CommitRequest => {
      const sorted = [...chosen].sort((a, b) => a.row.candidateIndex - b.row.candidateIndex);
      return {
        expectedRevisions: { ...this.#plan!.revisions },
        observations: sorted.map((q) => ({ candidateIndex: q.row.candidateIndex, observation: q.observation })),
        publicationIndices: sorted.filter((q) => responded(q.observation.verdict)).map((q) => q.row.candidateIndex),
      };
    };
    const fits = (n: number) => jsonBytes({ schemaVersion: 2, planId: plan.planId, ...request(candidates.slice(0, n)) }) <= COMMIT_REQUEST_BYTES;
    let low = 0;
    let high = candidates.length;
    while (low < high) {
      const middle = Math.ceil((low + high) / 2);
      if (fits(middle)) low = middle;
      else high = middle - 1;
    }
    if (low === 0) throw new Error('scan-resume-commit-too-large');
    const chosen = candidates.slice(0, low);
    const sent = request(chosen);
    await this.#pace(signal.aborted ? this.#cleanup.signal : signal);
    const before = { counts: { ...this.#counts }, revisions: { ...this.#plan!.revisions } };
    const probed = chosen.filter((q) => q.probed);
    let receipt: CommitReceipt;
    try {
      receipt = await this.#calls.commit(plan.planId, sent, this.#cleanup.signal);
      if (!receiptConfirms(receipt, sent, before, { checked: probed.length, responded: probed.filter((q) => responded(q.observation.verdict)).length })) {
        throw new Error('Bounded resume worker reply refused.');
      }
    } catch (error) {
      this.#failure = 'commit-unconfirmed';
      this.quarantine();
      throw new CommitUnconfirmedError(error);
    }
    this.#counts = { ...receipt.counts };
    this.#plan = { ...this.#plan!, counts: { ...receipt.counts }, revisions: {
      catalogRevision: receipt.catalogRevision, healthRevision: receipt.healthRevision, checkpointRevision: receipt.checkpointRevision,
    } };
    const committed = new Set(chosen);
    this.#queue = this.#queue.filter((q) => !committed.has(q));
    const ids = chosen.map((q) => q.row.reservationId);
    for (const id of ids) this.#owned.delete(id);
    this.#emit();
    try {
      await this.#calls.release(plan.planId, ids, this.#cleanup.signal);
    } catch (error) {
      this.#failure = 'cleanup-unconfirmed';
      throw error;
    }
    return sent.publicationIndices.length;
  }

  // The end of a run: what was confirmed is saved, every other row given back, the plan closed.
  async #end(drain: boolean): Promise<void> {
    const plan = this.#plan!;
    try {
      await Promise.all(this.#active.values());
      if (drain) while (this.#queue.length > 0) await this.#commitSome(plan, false, this.#cleanup.signal);
      const left = [...this.#owned.keys()];
      this.#owned.clear();
      this.#queue = [];
      if (left.length > 0) await this.#calls.release(plan.planId, left, this.#cleanup.signal);
      await this.#closePlan();
    } catch (error) {
      if (this.#phase === 'quarantined') throw error;
      this.#set('failed', 'cleanup-unconfirmed');
      throw error;
    }
    if (!drain) return;
    const { total, checked, responded: answered, published } = this.#counts;
    this.#set(checked === total && published === answered ? 'completed' : 'paused');
  }

  async #closePlan(): Promise<void> {
    const plan = this.#plan;
    if (!plan || this.#closed || this.#phase === 'quarantined') return;
    this.#closed = true;
    await this.#calls.close(plan.planId, this.#cleanup.signal);
  }
}

function delay(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      signal.removeEventListener('abort', stop);
      resolve();
    }, ms);
    const stop = () => {
      clearTimeout(timer);
      reject(ABORT());
    };
    if (signal.aborted) stop();
    else signal.addEventListener('abort', stop, { once: true });
  });
}
