// Starts one selection worker per publication and settles on its reply. Launcher failures and
// the worker's own failure codes both surface as error messages the publication maps to text.
import type { SelectionRequest } from './selection_worker';
import { SELECTION_CODES } from './selection_prepare';
import { callWorker, type OneShotWorker } from '../native/worker_call';

export type SelectionWorkerFactory = () => OneShotWorker;

export const startSelectionWorker: SelectionWorkerFactory = () =>
  new Worker(new URL('../workers/selection-worker.ts', import.meta.url), { type: 'module', name: 'selection-worker' });

function checkedReply(data: unknown): unknown {
  const reply = data as { ok?: unknown; result?: unknown; code?: unknown } | null;
  if (reply?.ok === true && typeof reply.result === 'object' && reply.result !== null) return reply.result;
  if (reply?.ok === false && typeof reply.code === 'string' && SELECTION_CODES.has(reply.code)) throw new Error(reply.code);
  throw new Error('prepare-worker-protocol');
}

/** Prepares one publication in a fresh worker; answers the operation's result. */
export function prepareSelectionInWorker(
  request: SelectionRequest,
  signal?: AbortSignal,
  factory: SelectionWorkerFactory = startSelectionWorker,
): Promise<unknown> {
  return callWorker(factory, request, {
    check: checkedReply,
    signal,
    canceled: () => new DOMException('Scan canceled.', 'AbortError'),
    failed: () => new Error('prepare-worker-runtime'),
    unstarted: () => new Error('prepare-worker-runtime'),
  });
}
