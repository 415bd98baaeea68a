// What a continuation of a saved scan says when it ends early, and why an opened saved scan
// cannot continue: each reason has its own sentence, read again from the error that carries it.
import { CONTINUE_UNAVAILABLE } from './refresh_entry';
import { CANCEL_ACK_TEXTS, failureClass, failureCode, messageOf } from './scan_failures';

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
