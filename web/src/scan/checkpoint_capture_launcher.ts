// Starts one checkpoint capture worker per operation, so building, reading or restoring a
// 20 MiB checkpoint never blocks the page, and checks its one reply before anything uses it.
// The worker is ended on its reply, on abort and on any error.
import { exactRecord } from '../native/bridge';
import { isHash, MAX_SCAN_CHECKPOINT_BYTES, ScanReconstructionError, type ReconstructionFailure } from '../records/checkpoint_document';
import type { CaptureOperation } from './checkpoint_capture_worker';
import { callWorker, type OneShotWorker } from '../native/worker_call';

export type CaptureWorkerFactory = () => OneShotWorker;

export const startCaptureWorker: CaptureWorkerFactory = () =>
  new Worker(new URL('../workers/checkpoint-capture-worker.ts', import.meta.url), { type: 'module', name: 'scan-checkpoint-capture-worker' });

export const CAPTURE_REPLY_INVALID = 'Scan checkpoint reply is invalid.';
export const CAPTURE_REFUSAL = 'Scan checkpoint could not be prepared or read.';
const RECONSTRUCTION_CODES: ReadonlySet<string> = new Set<ReconstructionFailure>([
  'reacquisition-limit', 'reacquisition-admission', 'source-scope-mismatch', 'needed-source-failed',
  'original-url-missing', 'candidate-digest-mismatch', 'stored-checkpoint-invalid', 'reconstructed-checkpoint-invalid',
]);

/** What the initial preparations answer: the first document with the digests that bind it. */
export interface InitialCheckpoint {
  checkpoint: string;
  reviewDigest: string;
  policyFingerprint: string;
}

const replyInvalid = (): never => {
  throw new Error(CAPTURE_REPLY_INVALID);
};

const isCheckpointText = (value: unknown): value is string =>
  typeof value === 'string' && value.length <= MAX_SCAN_CHECKPOINT_BYTES &&
  new TextEncoder().encode(value).length <= MAX_SCAN_CHECKPOINT_BYTES;

// The schema versions each reading operation may answer.
const DOCUMENT_VERSIONS: Partial<Record<CaptureOperation, readonly number[]>> = {
  parse: [1],
  'parse-stored': [1, 2],
  'parse-stored-packed': [1, 2, 3],
  'restore-reference': [1],
  'restore-packed-reference': [1],
};

function checkValue(operation: CaptureOperation, value: unknown): unknown {
  if (operation === 'prepare' || operation === 'prepare-stored') {
    return value === null || isCheckpointText(value) ? value : replyInvalid();
  }
  if (operation === 'prepare-progress-initial' || operation === 'prepare-progress-initial-packed') {
    if (value === null) return null;
    if (!exactRecord(value, ['checkpoint', 'reviewDigest', 'policyFingerprint']) || !isCheckpointText(value['checkpoint']) ||
      !isHash(value['reviewDigest']) || !isHash(value['policyFingerprint'])) return replyInvalid();
    return value;
  }
  const record = value as Record<string, unknown> | null;
  if (typeof record !== 'object' || record === null || Array.isArray(record) ||
    !DOCUMENT_VERSIONS[operation]!.includes(record['schemaVersion'] as number) ||
    !Array.isArray(record['sourceDefinitions']) || !Array.isArray(record['observations'])) return replyInvalid();
  return value;
}

function checkReply(operation: CaptureOperation, data: unknown): unknown {
  const reply = data as Record<string, unknown> | null;
  if (typeof reply !== 'object' || reply === null || reply['operation'] !== operation) return replyInvalid();
  if (reply['ok'] === true && exactRecord(reply, ['operation', 'ok', 'value'])) return checkValue(operation, reply['value']);
  if (reply['ok'] !== false) return replyInvalid();
  const restore = operation === 'restore-reference' || operation === 'restore-packed-reference';
  if (restore && exactRecord(reply, ['operation', 'ok', 'reconstructionFailure'])) {
    const code = reply['reconstructionFailure'];
    if (typeof code !== 'string' || !RECONSTRUCTION_CODES.has(code)) return replyInvalid();
    throw new ScanReconstructionError(code as ReconstructionFailure);
  }
  if (!exactRecord(reply, ['operation', 'ok'])) return replyInvalid();
  throw new Error(CAPTURE_REFUSAL);
}

/** Runs one capture operation in a fresh worker and answers its checked value. */
export function runCaptureOperation(
  operation: CaptureOperation,
  input: unknown,
  options: { signal?: AbortSignal | undefined; factory?: CaptureWorkerFactory | undefined } = {},
): Promise<unknown> {
  return callWorker(options.factory ?? startCaptureWorker, { operation, input }, {
    check: (data) => checkReply(operation, data),
    signal: options.signal,
    canceled: () => new DOMException('Scan checkpoint capture canceled.', 'AbortError'),
    failed: () => new Error('Scan checkpoint capture could not finish.'),
    unstarted: () => new Error('Scan checkpoint capture could not start.'),
  });
}
