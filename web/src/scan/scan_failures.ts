// How the scan sorts a failure: the class that decides its wording, and the short code
// diagnostics record. Both read the failure's sentence, so they work on errors of any layer.
import { RecordRevisionConflictError } from '../records/records_client';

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
export const CANCEL_ACK_TEXTS = new Set(['Channel check cancellation could not be confirmed.', 'Program guide cancellation could not be confirmed.']);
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
