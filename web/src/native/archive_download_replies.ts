// Replies of the archive download commands and the progress record of the running download
// (the answer of `archive_download_status` and the payload of "archive-download-progress").
import { exactRecord, isReferenceText, isRevisionText } from './reply_checks';
import { isArchiveText, jsonBytes, nextRevision } from './archive_catalog_replies';

export const DOWNLOAD_REPLY_INVALID = 'The download reply is invalid.';

export type DownloadPhase = 'preparing' | 'downloading' | 'verifying' | 'saving';
export const DOWNLOAD_PHASES: readonly DownloadPhase[] = ['preparing', 'downloading', 'verifying', 'saving'];

export interface DownloadEntry {
  downloadRef: string;
  fileRef: string;
  titleRef: string;
  title: string;
  fileTitle: string;
  fileName: string;
  sizeBytes: string;
  completedMs: number;
  integrity: 'sha1-verified' | 'size-verified';
  available: boolean;
  cleanupPending?: true;
}

export interface DownloadList {
  schemaVersion: 1;
  revision: string;
  entries: DownloadEntry[];
}

export interface DownloadProgress {
  schemaVersion: 1;
  requestId: string;
  fileRef: string;
  jobId: string;
  phase: DownloadPhase;
  receivedBytes: string;
  totalBytes: string | null;
}

export interface DownloadStartReceipt {
  schemaVersion: 1;
  committed: true;
  revision: string;
  changed: boolean;
  entry: DownloadEntry;
}

export interface DownloadRemoveReceipt {
  schemaVersion: 1;
  committed: true;
  revision: string;
  changed: boolean;
  downloadRef: string;
  cleanupPending: boolean;
}

export interface DownloadsStopped {
  schemaVersion: 1;
  stopped: true;
  cleanupPending: false;
}

export interface DownloadStartRequest { schemaVersion: 1; fileRef: string; expectedRevision: string }
export interface DownloadRemoveRequest { schemaVersion: 1; downloadRef: string; expectedRevision: string }

const BYTE_LIMIT = 68_719_476_736;

/** A byte count in revision form, 1 (or 0 when allowed) to 64 GiB. */
export function isByteCount(value: unknown, allowZero = false): value is string {
  return isRevisionText(value) && Number(value) <= BYTE_LIMIT && (allowZero || value !== '0');
}

function confirm(condition: boolean): asserts condition {
  if (!condition) throw new Error(DOWNLOAD_REPLY_INVALID);
}

const ENTRY_KEYS = ['downloadRef', 'fileRef', 'titleRef', 'title', 'fileTitle', 'fileName', 'sizeBytes', 'completedMs', 'integrity', 'available'];

export function checkDownloadEntry(value: unknown): DownloadEntry {
  confirm(exactRecord(value, ENTRY_KEYS, ['cleanupPending']));
  confirm(isReferenceText(value['downloadRef']) && isReferenceText(value['fileRef']) && isReferenceText(value['titleRef']));
  confirm(['title', 'fileTitle', 'fileName'].every((key) => isArchiveText(value[key], 1_024)));
  confirm(isByteCount(value['sizeBytes']) && Number.isSafeInteger(value['completedMs']) && (value['completedMs'] as number) >= 0);
  confirm((value['integrity'] === 'sha1-verified' || value['integrity'] === 'size-verified') && typeof value['available'] === 'boolean');
  if (value['cleanupPending'] !== undefined) confirm(value['cleanupPending'] === true && value['available'] === false);
  return value as unknown as DownloadEntry;
}

export function readDownloadList(reply: unknown): DownloadList {
  confirm(jsonBytes(reply) <= 1_048_576);
  confirm(exactRecord(reply, ['schemaVersion', 'revision', 'entries']));
  confirm(reply['schemaVersion'] === 1 && isRevisionText(reply['revision']));
  const entries = reply['entries'];
  confirm(Array.isArray(entries) && entries.length <= 256);
  const checked = entries.map(checkDownloadEntry);
  confirm(new Set(checked.map((entry) => entry.downloadRef)).size === checked.length);
  confirm(new Set(checked.map((entry) => entry.fileRef)).size === checked.length);
  return reply as unknown as DownloadList;
}

/** A progress record, or undefined when it is not one (events that fail are ignored). */
export function asDownloadProgress(value: unknown): DownloadProgress | undefined {
  if (!exactRecord(value, ['schemaVersion', 'requestId', 'fileRef', 'jobId', 'phase', 'receivedBytes', 'totalBytes'])) return undefined;
  const phase = value['phase'] as DownloadPhase;
  const received = value['receivedBytes'];
  const total = value['totalBytes'];
  const fits = value['schemaVersion'] === 1 && typeof value['requestId'] === 'string' && /^[A-Za-z0-9-]{1,128}$/.test(value['requestId']) &&
    isReferenceText(value['fileRef']) && isReferenceText(value['jobId']) && DOWNLOAD_PHASES.includes(phase) &&
    isByteCount(received, true) && (total === null ? phase === 'preparing' : isByteCount(total, true) && BigInt(received) <= BigInt(total));
  return fits ? (value as unknown as DownloadProgress) : undefined;
}

export function readDownloadStatus(reply: unknown): DownloadProgress | null {
  if (reply === null) return null;
  const progress = asDownloadProgress(reply);
  confirm(progress !== undefined);
  return progress;
}

export function readDownloadStart(reply: unknown, request: DownloadStartRequest): DownloadStartReceipt {
  confirm(exactRecord(reply, ['schemaVersion', 'committed', 'revision', 'changed', 'entry']));
  confirm(reply['schemaVersion'] === 1 && reply['committed'] === true && isRevisionText(reply['revision']) && typeof reply['changed'] === 'boolean');
  const entry = checkDownloadEntry(reply['entry']);
  confirm(entry.fileRef === request.fileRef && entry.available);
  return reply as unknown as DownloadStartReceipt;
}

export function readDownloadRemove(reply: unknown, request: DownloadRemoveRequest): DownloadRemoveReceipt {
  confirm(exactRecord(reply, ['schemaVersion', 'committed', 'revision', 'changed', 'downloadRef', 'cleanupPending']));
  confirm(reply['schemaVersion'] === 1 && reply['committed'] === true && typeof reply['changed'] === 'boolean');
  confirm(reply['downloadRef'] === request.downloadRef && typeof reply['cleanupPending'] === 'boolean');
  const expected = reply['changed'] ? nextRevision(request.expectedRevision) : request.expectedRevision;
  confirm(isRevisionText(reply['revision']) && reply['revision'] === expected);
  return reply as unknown as DownloadRemoveReceipt;
}

export function readDownloadsStopped(reply: unknown): DownloadsStopped {
  confirm(exactRecord(reply, ['schemaVersion', 'stopped', 'cleanupPending']));
  confirm(reply['schemaVersion'] === 1 && reply['stopped'] === true && reply['cleanupPending'] === false);
  return reply as unknown as DownloadsStopped;
}
