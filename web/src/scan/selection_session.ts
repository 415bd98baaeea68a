// The page's side of a selection session: one long-lived worker per scan episode, asked for one
// preparation or acknowledgement at a time. Every reply is checked before it is believed; a
// reply the actor cannot trust ends the worker, and a failed acknowledgement ends it for good.
import type { CommitRevisions } from './scan_commit';
import type { SessionBootstrap } from './selection_session_worker';
import {
  checkPreparedBatch,
  checkPreparedWindow,
  checkWindowInput,
  WindowSizeError,
  type HealthReview,
  type PreparedBatch,
  type PreparedWindow,
  type StagedSelection,
  type WindowInput,
} from './selection_prepare';
import type { OneShotWorker } from '../native/worker_call';

export type SessionWorkerFactory = () => OneShotWorker;

export const startSelectionSessionWorker: SessionWorkerFactory = () =>
  new Worker(new URL('../workers/selection-session-worker.ts', import.meta.url), { type: 'module', name: 'selection-session-worker' });

export const SESSION_UNAVAILABLE = 'Selection session is unavailable. Reopen the scan before saving.';
export const PREPARATION_CANCELED = 'Selection preparation canceled.';
export const WINDOW_TOO_LARGE = 'Selection window exceeds its byte bound. Continue with a smaller batch.';
export const WINDOW_INVALID = 'Selection window is invalid or exceeds its bounds.';

export interface BatchInput {
  selection: StagedSelection;
  preferences: unknown;
  review?: HealthReview;
  expectedCatalogRevision: string;
}

type Kind = 'bootstrap' | 'prepare' | 'prepare-window' | 'ack' | 'ack-window' | 'quarantine' | 'dispose';

interface Waiting {
  kind: Kind;
  signal: AbortSignal | undefined;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

const canceled = () => new DOMException(PREPARATION_CANCELED, 'AbortError');
const unavailable = () => new Error(SESSION_UNAVAILABLE);

export class SelectionSession {
  readonly ready: Promise<void>;
  #worker: OneShotWorker | undefined;
  #waiting = new Map<number, Waiting>();
  #nextId = 1;
  #busy = false;
  #broken = false;
  readonly #scope: SessionBootstrap['scope'];

  constructor(bootstrap: SessionBootstrap, factory: SessionWorkerFactory = startSelectionSessionWorker) {
    this.#scope = bootstrap.scope;
    try {
      this.#worker = factory();
      this.#worker.addEventListener('message', this.#onMessage);
      this.#worker.addEventListener('error', this.#onFailure);
      this.#worker.addEventListener('messageerror', this.#onFailure);
    } catch {
      this.#broken = true;
    }
    this.ready = this.#send('bootstrap', { bootstrap }).then(() => undefined);
    this.ready.catch(() => undefined); // observed through every later request as well
  }

  /** True once the actor can no longer be trusted with a preparation. */
  get broken(): boolean {
    return this.#broken;
  }

  prepare(input: BatchInput, signal?: AbortSignal): Promise<PreparedBatch> {
    return this.#oneAtATime(() => this.#send('prepare', { input }, signal)) as Promise<PreparedBatch>;
  }

  prepareWindow(input: WindowInput, signal?: AbortSignal): Promise<PreparedWindow> {
    // The page checks a window as the worker will, so a window that cannot pass is never sent.
    try {
      checkWindowInput(input);
    } catch (error) {
      return Promise.reject(new Error(error instanceof WindowSizeError ? WINDOW_TOO_LARGE : WINDOW_INVALID));
    }
    return this.#oneAtATime(() => this.#send('prepare-window', { input }, signal)) as Promise<PreparedWindow>;
  }

  acknowledge(preparationId: string, receipt: CommitRevisions): Promise<void> {
    return this.#acknowledgement('ack', preparationId, receipt);
  }

  acknowledgeWindow(preparationId: string, receipt: CommitRevisions): Promise<void> {
    return this.#acknowledgement('ack-window', preparationId, receipt);
  }

  async quarantine(): Promise<void> {
    await this.#send('quarantine', {});
  }

  async dispose(): Promise<void> {
    try {
      if (!this.#broken) await this.#send('dispose', {});
    } finally {
      this.#break();
    }
  }

  async #acknowledgement(kind: 'ack' | 'ack-window', preparationId: string, receipt: CommitRevisions): Promise<void> {
    try {
      await this.#oneAtATime(() => this.#send(kind, { preparationId, receipt }));
    } catch (error) {
      this.#break();
      throw error;
    }
  }

  async #oneAtATime<T>(work: () => Promise<T>): Promise<T> {
    if (this.#busy) throw unavailable();
    this.#busy = true;
    try {
      await this.ready;
      return await work();
    } finally {
      this.#busy = false;
    }
  }

  #send(kind: Kind, members: Record<string, unknown>, signal?: AbortSignal): Promise<unknown> {
    if (this.#broken || !this.#worker) return Promise.reject(unavailable());
    if (signal?.aborted) return Promise.reject(canceled());
    const requestId = this.#nextId++;
    return new Promise((resolve, reject) => {
      const onAbort = () => this.#post({ kind: 'cancel', requestId: this.#nextId++, target: requestId });
      signal?.addEventListener('abort', onAbort, { once: true });
      const done = <A extends unknown[]>(settle: (...args: A) => void) => (...args: A) => {
        signal?.removeEventListener('abort', onAbort);
        settle(...args);
      };
      this.#waiting.set(requestId, { kind, signal, resolve: done(resolve), reject: done(reject) });
      this.#post({ kind, requestId, ...members });
    });
  }

  #post(message: Record<string, unknown>): void {
    try {
      this.#worker?.postMessage(message);
    } catch {
      this.#break();
    }
  }

  readonly #onFailure = () => this.#break();

  readonly #onMessage = (event: Event) => {
    const reply = (event as MessageEvent).data as Record<string, unknown> | null;
    if (typeof reply !== 'object' || reply === null || !Number.isSafeInteger(reply['requestId']) || typeof reply['ok'] !== 'boolean') {
      this.#break();
      return;
    }
    const waiting = this.#waiting.get(reply['requestId'] as number);
    if (!waiting) return;
    this.#waiting.delete(reply['requestId'] as number);
    if (reply['ok'] !== true) {
      const code = reply['code'];
      waiting.reject(code === 'canceled' ? canceled()
        : code === 'selection-window-size' && waiting.kind === 'prepare-window' ? new Error(WINDOW_TOO_LARGE) : unavailable());
      return;
    }
    if (waiting.signal?.aborted) {
      // The preparation finished although it was canceled: the worker holds a pending one we will never acknowledge.
      this.#post({ kind: 'quarantine', requestId: this.#nextId++ });
      waiting.reject(canceled());
      return;
    }
    try {
      waiting.resolve(this.#checked(waiting.kind, reply));
    } catch (error) {
      waiting.reject(error);
    }
  };

  #checked(kind: Kind, reply: Record<string, unknown>): unknown {
    const value = reply['value'];
    if (kind === 'prepare') {
      try {
        checkPreparedBatch(value, this.#scope);
      } catch {
        throw unavailable();
      }
      return value;
    }
    if (kind === 'prepare-window') {
      try {
        checkPreparedWindow(value, this.#scope);
      } catch {
        throw new Error(WINDOW_INVALID);
      }
      return value;
    }
    if ('value' in reply) throw unavailable();
    return undefined;
  }

  #break(): void {
    this.#broken = true;
    const worker = this.#worker;
    this.#worker = undefined;
    if (worker) {
      worker.removeEventListener('message', this.#onMessage);
      worker.removeEventListener('error', this.#onFailure);
      worker.removeEventListener('messageerror', this.#onFailure);
      worker.terminate();
    }
    const waiting = [...this.#waiting.values()];
    this.#waiting.clear();
    for (const entry of waiting) entry.reject(unavailable());
  }
}
