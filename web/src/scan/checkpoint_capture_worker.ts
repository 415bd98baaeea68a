// The checkpoint capture worker's side, one operation per worker: builds, reads or restores a
// scan checkpoint off the page, answers once, and is ended by its launcher. The handler never
// throws; a refusal is a failure reply (with the reconstruction code for a restore).
import { admit, JsonBoundError } from '../records/json_admission';
import type { CatalogSource } from '../records/catalog_document';
import {
  MAX_SCAN_CHECKPOINT_BYTES,
  packCheckpoint,
  ScanReconstructionError,
  type CheckpointInput,
  type ReconstructionFailure,
} from '../records/checkpoint_document';
import {
  buildAdmittedReference,
  buildPlainCheckpoint,
  parseScanCheckpoint,
  parseStoredScanCheckpoint,
  restoreReferenceCheckpoint,
  serializeScanCheckpoint,
  type FreshReview,
} from '../records/checkpoint_rules';

export const CAPTURE_OPERATIONS = [
  'prepare', 'prepare-stored', 'prepare-progress-initial', 'prepare-progress-initial-packed',
  'parse', 'parse-stored', 'parse-stored-packed', 'restore-reference', 'restore-packed-reference',
] as const;
export type CaptureOperation = (typeof CAPTURE_OPERATIONS)[number];

/** What the page hands the worker to build a checkpoint from. */
export type CaptureWorkerInput = CheckpointInput & { canonicalSources?: readonly CatalogSource[] };

export type CaptureReply =
  | { operation: CaptureOperation; ok: true; value: unknown }
  | { operation: CaptureOperation; ok: false; reconstructionFailure?: ReconstructionFailure };

const INVALID_CAPTURE = 'Scan checkpoint capture is invalid.';

// An input past the storage bound can only give a document past it too. Other admission
// faults are left to the document rules, which see the input's JSON form.
function fitsBound(input: unknown): boolean {
  try {
    admit(input, MAX_SCAN_CHECKPOINT_BYTES);
    return true;
  } catch (error) {
    return !(error instanceof JsonBoundError);
  }
}

async function initial(input: CaptureWorkerInput, packed: boolean) {
  if (packed && input.sources.length > 100) throw new Error(INVALID_CAPTURE);
  const reference = fitsBound(input) ? await buildAdmittedReference(input) : null;
  if (reference === null) return null;
  const document = packed ? await packCheckpoint(reference) : reference;
  return {
    checkpoint: serializeScanCheckpoint(document),
    reviewDigest: document['reviewDigest'] as string,
    policyFingerprint: reference.policyFingerprint,
  };
}

async function plainText(input: CaptureWorkerInput): Promise<string | null> {
  const document = fitsBound(input) ? await buildPlainCheckpoint(input) : null;
  return document && serializeScanCheckpoint(document);
}

async function run(operation: CaptureOperation, input: unknown): Promise<unknown> {
  switch (operation) {
    case 'prepare':
      return plainText(input as CaptureWorkerInput);
    case 'prepare-stored': {
      const plain = await plainText(input as CaptureWorkerInput);
      if (plain !== null) return plain;
      return (await initial(input as CaptureWorkerInput, false))?.checkpoint ?? null;
    }
    case 'prepare-progress-initial':
      return initial(input as CaptureWorkerInput, false);
    case 'prepare-progress-initial-packed':
      return initial(input as CaptureWorkerInput, true);
    case 'parse':
      return parseScanCheckpoint(input);
    case 'parse-stored':
      return parseStoredScanCheckpoint(input, false);
    case 'parse-stored-packed':
      return parseStoredScanCheckpoint(input, true);
    case 'restore-reference':
    case 'restore-packed-reference': {
      const { reference, review } = (input ?? {}) as { reference?: unknown; review?: FreshReview };
      if (typeof review !== 'object' || review === null) throw new ScanReconstructionError('reacquisition-admission');
      return restoreReferenceCheckpoint(reference, review, operation === 'restore-packed-reference');
    }
  }
}

export async function handleCaptureRequest(request: unknown): Promise<CaptureReply> {
  const { operation, input } = (request ?? {}) as { operation?: CaptureOperation; input?: unknown };
  const known = CAPTURE_OPERATIONS.includes(operation as CaptureOperation) ? operation! : 'prepare';
  try {
    if (known !== operation) throw new Error(INVALID_CAPTURE);
    return { operation: known, ok: true, value: await run(known, input) };
  } catch (error) {
    const restore = known === 'restore-reference' || known === 'restore-packed-reference';
    if (restore) {
      const code = error instanceof ScanReconstructionError ? error.code : 'reacquisition-admission';
      return { operation: known, ok: false, reconstructionFailure: code };
    }
    return { operation: known, ok: false };
  }
}
