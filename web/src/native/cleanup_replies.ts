// The replies of a catalog cleanup round: the round opened, the finished round's receipt and the
// cancellation. Checked here member by member; the caller compares a receipt with the catalog
// revision its round began at.
import { boundedText, exactRecord, isReferenceText, isRevisionText } from './reply_checks';

export const CLEANUP_UNCONFIRMED = 'Automatic source cleanup could not be confirmed.';
export const CLEANUP_ACK_MISSING = 'Cleanup acknowledgment missing.';

const SOURCE_LIMIT = 100;
const ARCHIVE_LIMIT = 100_000;
const EXPIRED_LIMIT = 256;
const EXPIRED_ID_BYTES = 16_384;
const TARGET_LIMIT = 256;
const DEFERRED_LIMIT = 1_600_000;

export interface RoundReceipt {
  schemaVersion: 1;
  roundId: string;
  sourceCount: number;
}

export type CleanupReceiptStatus = 'completed' | 'coverage-incomplete' | 'budget-exhausted';

export interface CleanupReceipt {
  schemaVersion: 1;
  committed: true;
  status: CleanupReceiptStatus;
  archivedCount: number;
  expiredEventIds: string[];
  checkedTargets: number;
  deferredCount: number;
  catalogRevision: string;
  healthRevision: string;
  viewRevision: string;
}

const within = (value: unknown, max: number): value is number =>
  Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) <= max;

function confirm(ok: boolean): void {
  if (!ok) throw new Error(CLEANUP_UNCONFIRMED);
}

export function checkRoundReceipt(value: unknown): RoundReceipt {
  confirm(exactRecord(value, ['schemaVersion', 'roundId', 'sourceCount']));
  const receipt = value as unknown as RoundReceipt;
  confirm(receipt.schemaVersion === 1 && isReferenceText(receipt.roundId) && within(receipt.sourceCount, SOURCE_LIMIT));
  return receipt;
}

/** The reply of a finished round. */
export function checkCleanupReceipt(value: unknown): CleanupReceipt {
  if (value === undefined || value === null) throw new Error(CLEANUP_ACK_MISSING);
  confirm(exactRecord(value, ['schemaVersion', 'committed', 'status', 'archivedCount', 'expiredEventIds', 'checkedTargets',
    'deferredCount', 'catalogRevision', 'healthRevision', 'viewRevision']));
  const receipt = value as unknown as CleanupReceipt;
  const expired = receipt.expiredEventIds;
  confirm(receipt.schemaVersion === 1 && receipt.committed === true &&
    ['completed', 'coverage-incomplete', 'budget-exhausted'].includes(receipt.status) &&
    within(receipt.archivedCount, ARCHIVE_LIMIT) && Array.isArray(expired) && expired.length <= EXPIRED_LIMIT &&
    expired.every((id) => boundedText(id, EXPIRED_ID_BYTES)) && new Set(expired).size === expired.length &&
    within(receipt.checkedTargets, TARGET_LIMIT) && within(receipt.deferredCount, DEFERRED_LIMIT) &&
    isRevisionText(receipt.catalogRevision) && isRevisionText(receipt.healthRevision) && isRevisionText(receipt.viewRevision));
  // A round that could not prove its coverage must not have changed anything.
  confirm(receipt.status !== 'coverage-incomplete' || (receipt.archivedCount === 0 && expired.length === 0));
  return receipt;
}

export function checkCancelReply(value: unknown): null {
  confirm(exactRecord(value, ['schemaVersion', 'canceled']) && value['schemaVersion'] === 1 && value['canceled'] === true);
  return null;
}
