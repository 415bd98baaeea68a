// The message protocol between the page and the bounded resume worker, and the worker's side
// of it. The page sends controls (prepare, start, suspend, dispose), the playback workload and
// the replies to the worker's calls; the worker sends its calls, the answers to controls, its
// snapshots and the cancellation of a call it gave up. Every message is checked against its
// exact members and the 1 MiB bound before it is acted on.
import { exactRecord } from '../native/bridge';
import { jsonBytes, MESSAGE_BYTES, ScanAdmissionClosedError } from './bounded_resume_client';
import { ResumeScheduler, type ResumeCalls } from './bounded_resume_scheduler';

export const CALL_OPERATIONS = ['admit', 'take', 'probe', 'commit', 'defer', 'release', 'close'] as const;
export type CallOperation = (typeof CALL_OPERATIONS)[number];
export const CONTROL_OPERATIONS = ['prepare', 'start', 'suspend', 'dispose'] as const;
export type ControlOperation = (typeof CONTROL_OPERATIONS)[number];
export const FAILURE_CODES = ['canceled', 'owner-failed', 'callback-failed', 'cancel-unconfirmed', 'admission-closed'] as const;
export type FailureCode = (typeof FAILURE_CODES)[number];

type Answer = { ok: true; value?: unknown } | { ok: false; failure: FailureCode };

export type PageMessage =
  | { kind: 'workload'; generation: number; playbackBusy: boolean }
  | { kind: 'control'; generation: number; sequence: number; operation: ControlOperation }
  | ({ kind: 'reply'; generation: number; sequence: number } & Answer);

export type WorkerMessage =
  | { kind: 'call'; generation: number; sequence: number; operation: CallOperation; args: unknown[] }
  | ({ kind: 'done'; generation: number; sequence: number } & Answer)
  | { kind: 'snapshot'; generation: number; value: unknown }
  | { kind: 'cancel'; generation: number; sequence: number };

const MESSAGE_REFUSED = 'Bounded resume worker message refused.';
const counter = (value: unknown) => Number.isSafeInteger(value) && (value as number) >= 1;
const oneOf = <T extends string>(list: readonly T[], value: unknown): value is T => typeof value === 'string' && (list as readonly string[]).includes(value);

function answerValid(value: Record<string, unknown>, base: string[]): boolean {
  if (value['ok'] === true) return exactRecord(value, [...base, 'ok'], ['value']);
  return exactRecord(value, [...base, 'ok', 'failure']) && value['ok'] === false && oneOf(FAILURE_CODES, value['failure']);
}

/** A page message with exactly its members, or undefined. */
export function readPageMessage(value: unknown): PageMessage | undefined {
  if (!exactRecord(value, ['kind', 'generation'], ['sequence', 'playbackBusy', 'operation', 'ok', 'value', 'failure'])) return undefined;
  if (!counter(value['generation']) || jsonBytes(value) > MESSAGE_BYTES) return undefined;
  switch (value['kind']) {
    case 'workload':
      return exactRecord(value, ['kind', 'generation', 'playbackBusy']) && typeof value['playbackBusy'] === 'boolean' ? value as PageMessage : undefined;
    case 'control':
      return exactRecord(value, ['kind', 'generation', 'sequence', 'operation']) && counter(value['sequence']) &&
        oneOf(CONTROL_OPERATIONS, value['operation']) ? value as PageMessage : undefined;
    case 'reply':
      return counter(value['sequence']) && answerValid(value, ['kind', 'generation', 'sequence']) ? value as PageMessage : undefined;
    default:
      return undefined;
  }
}

/** A worker message with exactly its members, or undefined. */
export function readWorkerMessage(value: unknown): WorkerMessage | undefined {
  if (!exactRecord(value, ['kind', 'generation'], ['sequence', 'operation', 'args', 'ok', 'value', 'failure'])) return undefined;
  if (!counter(value['generation']) || jsonBytes(value) > MESSAGE_BYTES) return undefined;
  switch (value['kind']) {
    case 'call':
      return exactRecord(value, ['kind', 'generation', 'sequence', 'operation', 'args']) && counter(value['sequence']) &&
        oneOf(CALL_OPERATIONS, value['operation']) && Array.isArray(value['args']) && value['args'].length <= 3 ? value as WorkerMessage : undefined;
    case 'done':
      return counter(value['sequence']) && answerValid(value, ['kind', 'generation', 'sequence']) ? value as WorkerMessage : undefined;
    case 'snapshot':
      return exactRecord(value, ['kind', 'generation', 'value']) ? value as WorkerMessage : undefined;
    case 'cancel':
      return exactRecord(value, ['kind', 'generation', 'sequence']) && counter(value['sequence']) ? value as WorkerMessage : undefined;
    default:
      return undefined;
  }
}

/** The error a failure code stands for on the side that receives it. */
export function failureError(code: FailureCode): Error {
  let error: Error;
  switch (code) {
    case 'canceled':
      error = new DOMException('Scan stopped.', 'AbortError') as unknown as Error;
      break;
    case 'admission-closed':
      error = new ScanAdmissionClosedError('Scan admission closed.');
      break;
    case 'cancel-unconfirmed':
      error = new Error('Native command cancellation could not be confirmed.');
      break;
    case 'callback-failed':
      error = new Error('Bounded scan callback failed.');
      error.name = 'BoundedCallbackSettled';
      break;
    default:
      error = new Error('Bounded resume worker command refused.');
  }
  failureCodes.set(error, code);
  return error;
}
const failureCodes = new WeakMap<object, FailureCode>();

/** The failure code that reports `error` across the boundary. */
export function failureCodeOf(error: unknown): FailureCode {
  if (typeof error === 'object' && error !== null && failureCodes.has(error)) return failureCodes.get(error)!;
  if ((error instanceof DOMException || error instanceof Error) && error.name === 'AbortError') return 'canceled';
  if (error instanceof ScanAdmissionClosedError) return 'admission-closed';
  return 'owner-failed';
}

/**
 * The worker's side: one scheduler whose native calls travel to the page as `call` messages.
 * The first valid message fixes the generation; messages of any other are ignored.
 */
export function createResumeWorkerSide(post: (message: WorkerMessage) => void) {
  let generation: number | undefined;
  let sequence = 0;
  const pending = new Map<number, { resolve: (value: unknown) => void; reject: (error: unknown) => void }>();
  const send = (message: WorkerMessage) => {
    if (jsonBytes(message) > MESSAGE_BYTES) throw new Error(MESSAGE_REFUSED);
    post(message);
  };
  const call = (operation: CallOperation, args: unknown[], signal: AbortSignal) => new Promise<unknown>((resolve, reject) => {
    if (signal.aborted) return reject(failureError('canceled'));
    sequence += 1;
    const own = sequence;
    const onAbort = () => send({ kind: 'cancel', generation: generation!, sequence: own });
    signal.addEventListener('abort', onAbort, { once: true });
    pending.set(own, {
      resolve: (value) => (signal.removeEventListener('abort', onAbort), resolve(value)),
      reject: (error) => (signal.removeEventListener('abort', onAbort), reject(error)),
    });
    try {
      send({ kind: 'call', generation: generation!, sequence: own, operation, args });
    } catch (error) {
      pending.delete(own);
      reject(error);
    }
  });
  const calls: ResumeCalls = {
    admit: (signal) => call('admit', [], signal) as ReturnType<ResumeCalls['admit']>,
    take: (planId, request, signal) => call('take', [planId, request], signal) as ReturnType<ResumeCalls['take']>,
    probe: (candidate, signal, budgetMs, policy) => call('probe', [candidate, budgetMs, policy], signal) as ReturnType<ResumeCalls['probe']>,
    commit: (planId, request, signal) => call('commit', [planId, request], signal) as ReturnType<ResumeCalls['commit']>,
    defer: (planId, ids, signal) => call('defer', [planId, ids], signal).then(() => undefined),
    release: (planId, ids, signal) => call('release', [planId, ids], signal).then(() => undefined),
    close: (planId, signal) => call('close', [planId], signal).then(() => undefined),
  };
  const scheduler = new ResumeScheduler({
    calls,
    onSnapshot: (value) => {
      if (generation !== undefined) send({ kind: 'snapshot', generation, value });
    },
  });
  const preparing = new AbortController();
  let running: AbortController | undefined;

  async function control(operation: ControlOperation): Promise<unknown> {
    switch (operation) {
      case 'prepare':
        return scheduler.prepare(preparing.signal);
      case 'start':
        running = new AbortController();
        return { phase: await scheduler.start(running.signal) };
      case 'suspend':
        running?.abort(new DOMException('Scan stopped.', 'AbortError'));
        preparing.abort(new DOMException('Scan stopped.', 'AbortError'));
        await scheduler.suspend();
        return undefined;
      default:
        running?.abort(new DOMException('Scan stopped.', 'AbortError'));
        preparing.abort(new DOMException('Scan stopped.', 'AbortError'));
        await scheduler.dispose();
        return undefined;
    }
  }

  return {
    scheduler,
    handle(data: unknown): void {
      const message = readPageMessage(data);
      if (!message) return;
      generation ??= message.generation;
      if (message.generation !== generation) return;
      if (message.kind === 'workload') {
        scheduler.setPlaybackBusy(message.playbackBusy);
      } else if (message.kind === 'reply') {
        const waiting = pending.get(message.sequence);
        pending.delete(message.sequence);
        if (message.ok) waiting?.resolve(message.value);
        else waiting?.reject(failureError(message.failure));
      } else {
        const own = message.sequence;
        control(message.operation).then(
          (value) => send({ kind: 'done', generation: generation!, sequence: own, ok: true, ...(value === undefined ? {} : { value }) }),
          (error: unknown) => send({ kind: 'done', generation: generation!, sequence: own, ok: false, failure: failureCodeOf(error) }),
        );
      }
    },
  };
}
