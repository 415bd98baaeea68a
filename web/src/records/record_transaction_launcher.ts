// Starts one "record-transaction" worker per preparation or checkpoint read, so reconciling a
// 20 MiB catalog's health never blocks the page, and checks its one reply before the records
// client writes anything. Where the page cannot start workers the same code runs in the page.
import { exactRecord } from '../native/bridge';
import type { CheckpointReadAnswer, CheckpointReadInput, PreparedUpdate, RecordState, RecordUpdate } from './record_transaction';
import { callWorker, type OneShotWorker } from '../native/worker_call';

export type RecordTransactionWorkerFactory = () => OneShotWorker;

export const PREPARATION_REFUSED = 'Saved health could not be reconciled. Previous records retained.';
export const PREPARATION_FAILED = 'Storage preparation could not finish.';
export const PREPARATION_CANCELED = 'Storage preparation canceled.';
export const CHECKPOINT_READ_FAILED = 'Saved scan checkpoint could not be read.';

const RECORD_TEXT_LIMIT = 20_971_520;

/** The worker's handler run in the page: same messages, same replies, ended the same way. */
export function pageTransactionWorker(): OneShotWorker {
  const events = new EventTarget();
  let ended = false;
  const emit = (event: Event) => {
    if (!ended) events.dispatchEvent(event);
  };
  return {
    postMessage(message) {
      // Loaded on demand: the handler's module needs the records client, which needs this one.
      void import('./record_transaction')
        .then(({ handleTransactionRequest }) => handleTransactionRequest(message))
        .then((reply) => emit(new MessageEvent('message', { data: reply })), () => emit(new Event('error')));
    },
    terminate() {
      ended = true;
    },
    addEventListener: (type, listener) => events.addEventListener(type, listener),
    removeEventListener: (type, listener) => events.removeEventListener(type, listener),
  };
}

export const startRecordTransactionWorker: RecordTransactionWorkerFactory = () => {
  if (typeof Worker === 'undefined') return pageTransactionWorker();
  try {
    return new Worker(new URL('../workers/record_transaction_worker.ts', import.meta.url), { type: 'module', name: 'record-transaction' });
  } catch {
    return pageTransactionWorker();
  }
};

const isText = (value: unknown): value is string =>
  typeof value === 'string' && value.length <= RECORD_TEXT_LIMIT && new TextEncoder().encode(value).length <= RECORD_TEXT_LIMIT;
const isNullOrText = (value: unknown) => value === null || isText(value);

const invalidReply = (): never => {
  throw new Error(PREPARATION_FAILED);
};

function checkPrepared(data: unknown, withCheckpoint: boolean): PreparedUpdate {
  const reply = data as Record<string, unknown> | null;
  if (exactRecord(reply, ['ok']) && reply['ok'] === false) throw new Error(PREPARATION_REFUSED);
  if (!exactRecord(reply, ['ok', 'value']) || reply['ok'] !== true) return invalidReply();
  const value = reply['value'];
  const keys = ['catalog', 'preferences', 'health', 'catalogChanged', 'healthChanged'];
  const saved = withCheckpoint && typeof (value as Record<string, unknown> | null)?.['scanCheckpoint'] === 'string';
  if (withCheckpoint) keys.push('scanCheckpoint');
  if (saved) keys.push('scanCheckpointJobId');
  if (
    !exactRecord(value, keys) ||
    !isNullOrText(value['catalog']) || !isNullOrText(value['preferences']) || !isNullOrText(value['health']) ||
    typeof value['catalogChanged'] !== 'boolean' || typeof value['healthChanged'] !== 'boolean' ||
    (withCheckpoint && !isNullOrText(value['scanCheckpoint'])) || (saved && typeof value['scanCheckpointJobId'] !== 'string')
  ) {
    return invalidReply();
  }
  return value as unknown as PreparedUpdate;
}

const canceled = () => new DOMException(PREPARATION_CANCELED, 'AbortError');

/** Prepares the records a browser write stores: the canonical catalog, reconciled health, a checked checkpoint. */
export function prepareRecordsInWorker(
  snapshot: RecordState,
  update: RecordUpdate,
  signal?: AbortSignal,
  factory: RecordTransactionWorkerFactory = startRecordTransactionWorker,
): Promise<PreparedUpdate> {
  return callWorker(factory, { snapshot, update }, {
    check: (data) => checkPrepared(data, update.scanCheckpoint !== undefined),
    signal,
    canceled,
    failed: () => new Error(PREPARATION_FAILED),
    unstarted: () => new Error(PREPARATION_FAILED),
  });
}

const CHECKPOINT_STATUSES: readonly unknown[] = ['absent', 'valid', 'invalid'];

function checkCheckpointRead(data: unknown, input: CheckpointReadInput): CheckpointReadAnswer {
  const reply = data as Record<string, unknown> | null;
  const value = exactRecord(reply, ['ok', 'value']) && reply['ok'] === true ? reply['value'] : undefined;
  if (
    !exactRecord(value, ['catalogRevision', 'checkpointRevision', 'checkpoint', 'checkpointStatus', 'jobId']) ||
    value['catalogRevision'] !== input.catalogRevision || value['checkpointRevision'] !== input.checkpointRevision ||
    !CHECKPOINT_STATUSES.includes(value['checkpointStatus']) ||
    (value['checkpointStatus'] === 'valid' ? !isText(value['checkpoint']) : value['checkpoint'] !== null) ||
    !(value['jobId'] === null || typeof value['jobId'] === 'string')
  ) {
    throw new Error(CHECKPOINT_READ_FAILED);
  }
  return value as unknown as CheckpointReadAnswer;
}

/** Decides in a fresh worker whether the stored scan checkpoint is one the core would read as valid. */
export function readCheckpointInWorker(
  input: CheckpointReadInput,
  signal?: AbortSignal,
  factory: RecordTransactionWorkerFactory = startRecordTransactionWorker,
): Promise<CheckpointReadAnswer> {
  return callWorker(factory, { checkpointRead: input }, {
    check: (data) => checkCheckpointRead(data, input),
    signal,
    canceled,
    failed: () => new Error(CHECKPOINT_READ_FAILED),
    unstarted: () => new Error(CHECKPOINT_READ_FAILED),
  });
}
