// What the page and the candidate manifest worker share: the bounds of a manifest page, the
// shapes that cross between them, and the error every manifest failure becomes. A manifest
// keeps the stream addresses of a packed checkpoint's candidates in the core, page by page, so
// a saved scan continues without reading its sources again.
import type { ReconstructionFailure } from '../records/checkpoint_document';

// The bounds and the error the core's replies are checked with.
export {
  ADDRESS_BYTES,
  CANDIDATE_LIMIT,
  MANIFEST_FAILED,
  MESSAGE_BYTES,
  PAGE_ENTRIES,
  ScanCandidateManifestError,
  type ManifestEntry,
} from '../native/candidate_manifest_replies';

/** A page's entries and identities as JSON: a message less room for the request around them. */
export const PAGE_BYTES = 1_046_528;

export const MANIFEST_CANCELED = 'Scan manifest canceled.';
export const WORKER_BUSY = 'Scan manifest worker is busy.';
export const WORKER_UNAVAILABLE = 'Scan manifest worker is unavailable.';
export const OPERATION_REFUSED = 'Scan manifest operation refused.';
export const INIT_REFUSED = 'Scan manifest initialization refused.';
export const DECODER_CLOSED = 'Scan manifest closed.';
/** The worker's own sentences, passed on as they are. */
export const WORKER_SENTENCES: ReadonlySet<string> = new Set([WORKER_BUSY, WORKER_UNAVAILABLE, OPERATION_REFUSED, INIT_REFUSED]);

export const manifestCanceled = () => new DOMException(MANIFEST_CANCELED, 'AbortError');

/** Who a staged entry belongs to: the review candidate it was taken from. */
export interface CandidateIdentity {
  key: string;
  sourceId: string;
  sourceFingerprint: string;
  sessionRevision: string;
}

/** What the worker read of the checkpoint it was started with. */
export interface ManifestHeader {
  jobId: string;
  reviewDigest: string;
  candidateCount: number;
  sessionRevision: string;
  query: string;
}

export const WORKER_OPERATIONS = ['capture-init', 'restore-init', 'append', 'finish', 'cancel', 'dispose'] as const;
export type WorkerOperation = (typeof WORKER_OPERATIONS)[number];

/** A worker's failure: a check's code, or one of its own sentences. */
export interface WorkerFailure {
  message: string;
  reconstructionFailure?: ReconstructionFailure;
}
