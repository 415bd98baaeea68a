// The replies of the scan commits: the revisions a batch starts from and the receipts of a
// committed batch or window. Their shapes are checked here; whether the revisions moved as the
// commit could have moved them is the caller's, which knows what it sent.
import { exactRecord, isRevisionText } from './reply_checks';

export interface CommitRevisions {
  committed: true;
  catalogRevision: string;
  healthRevision: string;
  checkpointRevision?: string;
}

export interface ScanCommitRevisions {
  catalogRevision: string;
  healthRevision: string;
}

export class ScanBatchValidationError extends Error {
  readonly code = 'scan-batch-invalid';
  constructor() {
    super('The compact scan commit contract is invalid. Retry the scan; your saved channels are retained.');
    this.name = 'ScanBatchValidationError';
  }
}

export class ScanWindowValidationError extends Error {
  constructor() {
    super('Scan publication window is invalid or exceeds its storage bounds.');
    this.name = 'ScanWindowValidationError';
  }
}

export const REVISION_INVALID = 'Saved revision is invalid.';
const NO_RECEIPT = 'Storage did not return a durable commit receipt.';

/** `read_scan_commit_revisions`: {schemaVersion 1, catalogRevision, healthRevision}. */
export function readCommitRevisions(value: unknown): ScanCommitRevisions {
  if (!exactRecord(value, ['schemaVersion', 'catalogRevision', 'healthRevision']) || value['schemaVersion'] !== 1) {
    throw new ScanBatchValidationError();
  }
  if (!isRevisionText(value['catalogRevision']) || !isRevisionText(value['healthRevision'])) throw new Error(REVISION_INVALID);
  return { catalogRevision: value['catalogRevision'], healthRevision: value['healthRevision'] };
}

/**
 * A commit receipt: committed, both revisions, and the checkpoint revision when the commit
 * carried a checkpoint (the core may name it otherwise too). Any other member set is `mismatch`.
 */
export function readCommitReceipt(value: unknown, withCheckpoint: boolean, mismatch: () => Error): CommitRevisions {
  if (typeof value !== 'object' || value === null || (value as Record<string, unknown>)['committed'] !== true) {
    throw new Error(NO_RECEIPT);
  }
  const required = ['committed', 'catalogRevision', 'healthRevision', ...(withCheckpoint ? ['checkpointRevision'] : [])];
  if (!exactRecord(value, required, withCheckpoint ? [] : ['checkpointRevision'])) throw mismatch();
  for (const key of required.slice(1).concat('checkpointRevision' in value ? ['checkpointRevision'] : [])) {
    if (!isRevisionText(value[key])) throw new Error(REVISION_INVALID);
  }
  return { ...(value as unknown as CommitRevisions) };
}

const carriesCheckpoint = (commit: object) => (commit as { scanCheckpoint?: unknown }).scanCheckpoint !== undefined;

export const readBatchReceipt = (value: unknown, batch: object): CommitRevisions =>
  readCommitReceipt(value, carriesCheckpoint(batch), () => new ScanBatchValidationError());

export const readWindowReceipt = (value: unknown, window: object): CommitRevisions =>
  readCommitReceipt(value, carriesCheckpoint(window), () => new ScanWindowValidationError());
