// How the scan sorts a failure: the class that decides its wording and the short code
// diagnostics record, both read from the failure's sentence so they work on errors of any layer;
// and what a continuation of a saved scan says when it ends early, or when the opened saved scan
// cannot continue (each reason has its own sentence).
import { RecordRevisionConflictError } from '../records/records_client';
import { CONTINUE_UNAVAILABLE } from './refresh_entry';

export type FailureClass = 'none' | 'capacity' | 'catalog-cas' | 'configuration-changed' | 'cancel-ack' | 'canceled' | 'publish-failed' | 'other';

const CAPACITY_TEXTS = new Set([
  'record-too-large', 'record-array-too-large', 'scan-checkpoint-too-large', 'scan-checkpoint-target-validation-limit',
  'Record exceeds its storage bounds.', 'Paired records exceed their separate storage bounds.',
  'Record exceeds its separate storage bounds.', 'Health exceeds its separate storage bounds.',
  'Scan checkpoint exceeds its storage bounds.', 'Playlist exceeds the 20 MiB limit.',
  'Catalog exceeds the 20 MiB storage limit.', 'Health records exceed the supported bound.',
  'Keep at most 100 saved and discovery sources for one scan.',
  'Automatic channel check scope is invalid or exceeds 100,000 channels.',
]);
const CAS_TEXTS = new Set([
  'catalog-revision-stale', 'health-revision-stale', 'checkpoint-revision-stale',
  'Saved catalog changed. Review again before saving.', 'Saved health changed. Review again before saving.',
  'Saved checkpoint changed. Review again before saving.', 'Saved data changed. Review again before saving.',
  'Saved channels changed. Rescan before continuing.', 'Saved channels changed. Scan again before saving.',
  'Saved channels changed. Reopen the app and scan again.', 'Collection snapshot is obsolete.',
]);
const CONFIGURATION_TEXTS = new Set([
  'Scan changed', 'Scan checkpoint changed', 'Health observer changed', 'The health observer changed. Check the selection again.',
  'The reviewed source changed. Scan again.', 'The scan changed. Start it again.',
  'Automatic channel check candidate ownership is invalid.', 'Automatic channel check scope is invalid or exceeds 100,000 channels.',
]);
const CANCEL_ACK_TEXTS = new Set(['Channel check cancellation could not be confirmed.', 'Program guide cancellation could not be confirmed.']);
const PUBLISH_TEXTS = new Set([
  'Missing durable receipt', 'Missing durable receipt.', 'Missing checkpoint receipt',
  'Storage could not confirm the save. Check available storage and review again.', 'Channel save did not confirm scan progress.',
]);

export const isAbort = (error: unknown) => (error instanceof DOMException || error instanceof Error) && error.name === 'AbortError';
export const messageOf = (error: unknown) => (typeof error === 'string' ? error : error instanceof Error ? error.message : '');

const REFRESH_CAPACITY = 'Source refresh exceeds the 100,000-entry capture limit. Saved channels remain available.';
const FAILURE_CODE = /^[a-z0-9][a-z0-9-]{1,63}$/;

/**
 * The code diagnostics record for a failure: of the failure and up to three nested causes, the
 * first that is the refresh capacity failure, a message that is itself a code, or an abort.
 */
export function failureCode(error: unknown): string {
  let at = error;
  for (let depth = 0; depth < 4 && at !== undefined && at !== null; depth += 1) {
    const message = messageOf(at);
    if (message === REFRESH_CAPACITY) return 'source-refresh-capacity';
    if (isAbort(at)) return 'aborted';
    if (FAILURE_CODE.test(message)) return message;
    at = at instanceof Error ? at.cause : undefined;
  }
  return 'unclassified';
}

/** The class that decides a failure's wording; capacity wins over the other lists. */
export function failureClass(error: unknown, publishing: boolean): FailureClass {
  const message = messageOf(error);
  if (CAPACITY_TEXTS.has(message) || message === REFRESH_CAPACITY) return 'capacity';
  if (error instanceof RecordRevisionConflictError || CAS_TEXTS.has(message)) return 'catalog-cas';
  if (CONFIGURATION_TEXTS.has(message)) return 'configuration-changed';
  if (CANCEL_ACK_TEXTS.has(message)) return 'cancel-ack';
  if (isAbort(error)) return 'canceled';
  if (publishing || PUBLISH_TEXTS.has(message)) return 'publish-failed';
  return 'other';
}

export const PUBLISH_FAILED = 'Channels could not be saved. Saved channels are safe; Finish scan retries from the last saved progress.';
export const STOPPED_KEPT = 'Scan stopped. Added channels retained.';
const CLEANUP_TEXTS = new Set([...CANCEL_ACK_TEXTS, 'Native command cancellation could not be confirmed.']);
const RECEIPT_TEXTS = new Set(['Saved scan receipt could not be confirmed. Reopen the app before continuing.']);
const RESTART_TEXTS = new Set(['Native scan support changed. Reopen the app before continuing.', 'Saved scan ownership changed before Continue.']);
export const CONTINUATION_TEXTS = {
  cleanup: 'Scan cleanup could not be confirmed. Reopen the app before continuing. Saved channels are retained.',
  receipt: 'Saving scan progress could not be confirmed. Select Finish scan to read saved progress before retrying. Saved channels are retained.',
  restart: 'The scan could not restart. Select Finish scan to check saved progress, or Rescan to check your current sources.',
  capacity: 'Source refresh reached the 100,000-entry capture limit. Saved channels are retained. Adjust your sources before rescanning.',
  resume: 'Scan could not resume. Rescan to check the current sources.',
  incomplete: 'Scan stopped before completion. Select Finish scan to check saved progress. Saved channels are retained.',
} as const;

/** Why a saved scan that was opened cannot continue; each reason has its own sentence. */
export const SAVED_SCAN_REFUSALS = {
  expired: 'This saved scan is outside its 7-day resume window. Choose Rescan; saved channels are kept.',
  sourcesUpdated: 'Your channel sources were updated after this scan paused.',
  unavailable: 'Saved scan progress is unavailable for Finish scan.',
} as const;
export type SavedScanRefusal = keyof typeof SAVED_SCAN_REFUSALS;

/** The saved scan's counts and query as the refusal reports them. */
export interface RefusedScan {
  query: string;
  checked: number;
  total: number;
  saved: number;
}

/** What the user reads when a saved scan was opened but cannot continue. */
export function savedScanRefusal(reason: SavedScanRefusal, scan: RefusedScan): { status: string; error: string } {
  const subject = scan.query === '' ? 'Previous saved scan' : `Previous saved scan for “${scan.query}”`;
  const status = `${subject} | ${scan.checked} of ${scan.total} checked | ${scan.saved} saved. This saved scan cannot continue. Select Rescan to check sources again.`;
  const error = reason === 'sourcesUpdated'
    ? `${SAVED_SCAN_REFUSALS.sourcesUpdated} Its ${scan.saved} saved channels are kept; Rescan checks the updated sources.`
    : SAVED_SCAN_REFUSALS[reason];
  return { status, error };
}

// The refusals of an opened saved scan, by the sentence they fail with.
const REFUSAL_BY_MESSAGE = new Map<string, SavedScanRefusal>([
  [SAVED_SCAN_REFUSALS.expired, 'expired'],
  [SAVED_SCAN_REFUSALS.sourcesUpdated, 'sourcesUpdated'],
  [SAVED_SCAN_REFUSALS.unavailable, 'unavailable'],
  [CONTINUE_UNAVAILABLE, 'unavailable'],
]);

/** The refusal of an opened saved scan that `error` reports, if it is one. */
export const resumeRefusalOf = (error: unknown): SavedScanRefusal | undefined => REFUSAL_BY_MESSAGE.get(messageOf(error));

/** What a continuation of a saved scan says when it ended early: stopped, or failed and why. */
export function continuationFailure(error: unknown, scan?: RefusedScan): { status: string; error: string } {
  const message = messageOf(error);
  const refusal = resumeRefusalOf(error);
  if (refusal && scan) return savedScanRefusal(refusal, scan);
  const kind = failureClass(error, false);
  if (kind === 'canceled') return { status: STOPPED_KEPT, error: '' };
  if (CLEANUP_TEXTS.has(message)) return { status: 'Scan stopped. Cleanup could not be confirmed.', error: CONTINUATION_TEXTS.cleanup };
  if (RECEIPT_TEXTS.has(message)) return { status: STOPPED_KEPT, error: CONTINUATION_TEXTS.receipt };
  if (RESTART_TEXTS.has(message)) return { status: STOPPED_KEPT, error: CONTINUATION_TEXTS.restart };
  if (failureCode(error) === 'source-refresh-capacity') return { status: STOPPED_KEPT, error: CONTINUATION_TEXTS.capacity };
  if (kind === 'publish-failed') return { status: STOPPED_KEPT, error: PUBLISH_FAILED };
  return { status: STOPPED_KEPT, error: CONTINUATION_TEXTS.resume };
}
