// The replies of the source snapshot commands (status, begin, append, promote, the listing of
// entries due for a check) and of the activation that turns promoted snapshots into a scan's
// checks. Their members and bounds are checked here; whether a reply names the snapshot, source
// and revisions the caller sent is the caller's to compare.
import { admit as measure } from './json_measure';
import { exactRecord, isReferenceText, isRevisionText } from './reply_checks';

export const SNAPSHOT_NOT_ADMITTED = 'Local source snapshot response could not be admitted.';
export const NOT_CONFIRMED = 'Source checks could not be confirmed.';
export const ENTRY_LIMIT = 100_000;
export const APPEND_LIMIT = 64;
export const ORDINAL_LIMIT = 100_000;
const REPLY_BYTES = 1_048_576;

export interface SnapshotReceipt {
  schemaVersion: 1;
  snapshotId: string;
  sourceId: string;
  sourceRevision: string;
  nextIndex: number;
  entryCount: number;
}

export interface PromotionReceipt {
  schemaVersion: 1;
  committed: true;
  sourceId: string;
  sourceRevision: string;
  added: number;
  changed: number;
  unchanged: number;
  removed: number;
  duplicates: number;
  total: number;
}

export interface SnapshotStatus {
  schemaVersion: 1;
  sourceId: string;
  sourceRevision: string;
  total: number;
  missing: number;
  staging: SnapshotReceipt | null;
}

/** A listed entry; its channel is checked against the caller's source by the caller. */
export interface ListedEntry<Channel = Record<string, unknown>> {
  entryId: string;
  ordinal: number;
  contentHash: string;
  addressHash: string;
  permissionFingerprint: string;
  channel: Channel;
}

export interface SnapshotListing<Channel = Record<string, unknown>> {
  schemaVersion: 1;
  sourceRevision: string;
  rows: ListedEntry<Channel>[];
  afterOrdinal: number | null;
  exhausted: boolean;
}

export interface ActivationReply {
  schemaVersion: 1;
  jobId: string | null;
  reviewDigest: string | null;
  candidateCount: number;
  catalogRevision: string;
  checkpointRevision: string;
}

const encoder = new TextEncoder();
const CONTROL = /[\u0000-\u001f\u007f]/;
/** Not empty, no control characters, at most `maxBytes` UTF-8 bytes. */
export const isIdentity = (value: unknown, maxBytes = 256): value is string =>
  typeof value === 'string' && value !== '' && !CONTROL.test(value) && encoder.encode(value).length <= maxBytes;
export const isEntryCount = (value: unknown): value is number =>
  Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) <= ENTRY_LIMIT;
export const isOrdinal = (value: unknown): value is number =>
  Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) < ORDINAL_LIMIT;

function admit(ok: boolean): void {
  if (!ok) throw new Error(SNAPSHOT_NOT_ADMITTED);
}

export function checkSnapshotReceipt(value: unknown): SnapshotReceipt {
  admit(exactRecord(value, ['schemaVersion', 'snapshotId', 'sourceId', 'sourceRevision', 'nextIndex', 'entryCount']));
  const receipt = value as unknown as SnapshotReceipt;
  admit(receipt.schemaVersion === 1 && isIdentity(receipt.snapshotId, 128) && isIdentity(receipt.sourceId) &&
    isRevisionText(receipt.sourceRevision) && isEntryCount(receipt.nextIndex) && isEntryCount(receipt.entryCount) &&
    receipt.nextIndex <= receipt.entryCount);
  return receipt;
}

export function checkPromotionReceipt(value: unknown): PromotionReceipt {
  admit(exactRecord(value, ['schemaVersion', 'committed', 'sourceId', 'sourceRevision', 'added', 'changed', 'unchanged', 'removed', 'duplicates', 'total']));
  const receipt = value as unknown as PromotionReceipt;
  const { added, changed, unchanged, removed, duplicates, total } = receipt;
  admit(receipt.schemaVersion === 1 && receipt.committed === true && isIdentity(receipt.sourceId) &&
    isRevisionText(receipt.sourceRevision) && [added, changed, unchanged, removed, duplicates, total].every(isEntryCount) &&
    added + changed + unchanged === total && total + duplicates <= ENTRY_LIMIT);
  return receipt;
}

export function checkSnapshotStatus(value: unknown): SnapshotStatus {
  admit(exactRecord(value, ['schemaVersion', 'sourceId', 'sourceRevision', 'total', 'missing', 'staging']));
  const status = value as unknown as SnapshotStatus;
  admit(status.schemaVersion === 1 && isIdentity(status.sourceId) && isRevisionText(status.sourceRevision) &&
    isEntryCount(status.total) && isEntryCount(status.missing) && status.missing <= status.total);
  if (status.staging !== null) {
    const staging = checkSnapshotReceipt(status.staging);
    admit(staging.sourceId === status.sourceId && staging.sourceRevision === status.sourceRevision);
  }
  return status;
}

function fitsReply(value: unknown): boolean {
  try {
    measure(value, REPLY_BYTES);
    return true;
  } catch {
    return false;
  }
}

/** A page of entries due for a check: at most 64 in ordinal order, ending at `afterOrdinal`. */
export function checkListing(value: unknown): SnapshotListing {
  admit(fitsReply(value));
  admit(exactRecord(value, ['schemaVersion', 'sourceRevision', 'rows', 'afterOrdinal', 'exhausted']));
  const listing = value as unknown as SnapshotListing;
  admit(listing.schemaVersion === 1 && isRevisionText(listing.sourceRevision) && Array.isArray(listing.rows) &&
    listing.rows.length <= APPEND_LIMIT && typeof listing.exhausted === 'boolean');
  let previous = -1;
  for (const row of listing.rows) {
    admit(exactRecord(row, ['entryId', 'ordinal', 'contentHash', 'addressHash', 'permissionFingerprint', 'channel']) &&
      isIdentity(row.entryId, 16_384) && isOrdinal(row.ordinal) && row.ordinal > previous && isReferenceText(row.contentHash) &&
      isReferenceText(row.addressHash) && isReferenceText(row.permissionFingerprint) &&
      typeof row.channel === 'object' && row.channel !== null && !Array.isArray(row.channel) && row.channel['id'] === row.entryId);
    previous = row.ordinal;
  }
  const last = listing.rows.at(-1);
  admit(last ? listing.afterOrdinal === last.ordinal : listing.afterOrdinal === null && listing.exhausted);
  return listing;
}

/** An activation's reply: a job and its digest for the candidates it prepared, none for none. */
export function checkActivationReply(value: unknown): ActivationReply {
  const fail = () => {
    throw new Error(NOT_CONFIRMED);
  };
  if (!exactRecord(value, ['schemaVersion', 'jobId', 'reviewDigest', 'candidateCount', 'catalogRevision', 'checkpointRevision'])) fail();
  const reply = value as unknown as ActivationReply;
  if (reply.schemaVersion !== 1 || !isEntryCount(reply.candidateCount) || !isRevisionText(reply.catalogRevision) ||
    !isRevisionText(reply.checkpointRevision)) fail();
  const empty = reply.candidateCount === 0;
  const job = empty ? reply.jobId === null && reply.reviewDigest === null : isReferenceText(reply.jobId) && isReferenceText(reply.reviewDigest);
  if (!job) fail();
  return reply;
}
