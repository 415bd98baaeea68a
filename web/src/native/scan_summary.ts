// The saved scan summary the core reports: its counters and whether the scan is unfinished,
// checked member by member before anything acts on it.
import { exactRecord, isRevisionText } from './reply_checks';

export interface ScanSummary {
  schemaVersion: 1;
  checkpointStatus: 'absent' | 'valid' | 'invalid';
  storedVersion: 1 | 2 | 3 | null;
  total: number;
  checked: number;
  responded: number;
  published: number;
  unfinished: boolean;
  catalogRevision: string;
  checkpointRevision: string;
}

export class ScanCheckpointSummaryValidationError extends Error {
  constructor() {
    super('Saved scan summary is invalid. Reopen the app before reviewing scan progress.');
    this.name = 'ScanCheckpointSummaryValidationError';
  }
}

export class ScanCheckpointSummaryReadError extends Error {
  constructor() {
    super('Saved scan progress could not be read. Retry when storage is available.');
    this.name = 'ScanCheckpointSummaryReadError';
  }
}

const COUNT_LIMIT = 100_000;

export function readScanSummary(value: unknown): ScanSummary {
  const refuse = () => {
    throw new ScanCheckpointSummaryValidationError();
  };
  if (!exactRecord(value, ['schemaVersion', 'checkpointStatus', 'storedVersion', 'total', 'checked', 'responded', 'published',
    'unfinished', 'catalogRevision', 'checkpointRevision'])) return refuse();
  const summary = value as unknown as ScanSummary;
  const { total, checked, responded, published } = summary;
  if (summary.schemaVersion !== 1 || !['absent', 'valid', 'invalid'].includes(summary.checkpointStatus)) return refuse();
  if (![total, checked, responded, published].every((n) => Number.isSafeInteger(n) && n >= 0 && n <= COUNT_LIMIT)) return refuse();
  if (!(published <= responded && responded <= checked && checked <= total)) return refuse();
  if (typeof summary.unfinished !== 'boolean' || !isRevisionText(summary.catalogRevision) || !isRevisionText(summary.checkpointRevision)) {
    return refuse();
  }
  if (summary.checkpointStatus === 'valid') {
    if (![1, 2, 3].includes(summary.storedVersion as number)) return refuse();
    if (summary.unfinished !== (checked < total || published < responded)) return refuse();
  } else if (summary.storedVersion !== null || total + checked + responded + published !== 0 || summary.unfinished) {
    return refuse();
  }
  return { ...summary };
}
