// The automatic scan's work: a request admitted, a new scan or a full recheck started, a saved
// scan continued (by the core where it can) or stopped, and how each piece of work ends.
import type { CatalogSource } from '../records/catalog_document';
import { deepFreeze } from '../records/json_admission';
import {
  OWNERSHIP_UNVERIFIED, QUERY_CHANGED, readAutomaticRequest, SAVED_SCAN_NOT_CLEARED, ScanOwnershipError,
  type AutomaticRequest, type ScanPresentation,
} from './automatic_request';
import { checkAutomatic } from './automatic_checks';
import { continueBounded } from './bounded_continue';
import { continuationFailure, isAbort, messageOf, resumeRefusalOf } from './scan_failures';
import type { AutomaticHost, ResumeRequest } from './scan_host';
import type { ScanState } from './scan_state';
import { AUTOMATIC_TEXTS, plural, SCAN_CANCELED, SCAN_FAILED } from './scan_status';

/**
 * An automatic scan as the request's intent asks: a new scan (`start`), the saved scan
 * continued (`continue`, or `slow` for its slow channels), or everything checked again
 * (`full-recheck`). An invalid request, or a query other than the running or saved scan's, is
 * refused with its sentence and changes nothing; a running scan is only shown.
 */
export function startAutomatic(state: ScanState, entries?: readonly CatalogSource[], options: AutomaticRequest = {}): Promise<void> {
  if (!state.host.automatic) return Promise.reject(new Error('Channel checks unavailable'));
  const request = admit(state, options, true);
  if (!request) return state.work;
  switch (request.intent) {
    case 'continue':
      return continueAutomatic(state);
    case 'slow':
      return continueAutomatic(state, { slow: true });
    case 'full-recheck':
      return freshAutomatic(state, entries, options.budgetMs, request, 'full-recheck');
    default:
      return freshAutomatic(state, entries, options.budgetMs, request, 'start');
  }
}

/** Clears the saved scan, then scans again from the start with the request's query. */
export function rescanAutomatic(state: ScanState, entries?: readonly CatalogSource[], options: Omit<AutomaticRequest, 'intent'> = {}): Promise<void> {
  if (!state.host.automatic) return Promise.reject(new Error('Channel checks unavailable'));
  const request = admit(state, { ...options, intent: 'full-recheck' }, false);
  return request ? freshAutomatic(state, entries, options.budgetMs, request, 'rescan') : state.work;
}

// Checks an automatic request. A refusal is shown and answers undefined, as does a scan that
// already runs: that one is only shown.
function admit(state: ScanState, options: AutomaticRequest, sameQuery: boolean): ReturnType<typeof readAutomaticRequest> | undefined {
  try {
    const request = readAutomaticRequest(options);
    const held = state.automatic && (state.busy || state.canContinue);
    if (sameQuery && held && request.query !== state.query) throw new Error(QUERY_CHANGED);
    return state.busy || state.disposed ? undefined : request;
  } catch (error) {
    state.show(state.status, messageOf(error));
    return undefined;
  }
}

/**
 * Scans the sources anew: a new scan, a rescan (the saved scan cleared first) or a full recheck
 * (the saved scan cleared only once it found channels to check).
 */
export function freshAutomatic(
  state: ScanState,
  entries: readonly CatalogSource[] | undefined,
  budgetMs: number | undefined,
  request: { query: string; presentation: ScanPresentation },
  mode: 'start' | 'rescan' | 'full-recheck',
): Promise<void> {
  const automatic = state.host.automatic!;
  const previous = state.heldScan();
  return runAutomaticWork(state, 'Finding channels in your saved sources…', false, async (signal, current) => {
    state.query = request.query;
    state.presentation = request.presentation;
    state.budgetMs = budgetMs ?? 20_000;
    if (mode === 'rescan' && !(await clearSaved(state, automatic, signal, current))) return;
    const captured = await state.host.capture(entries, signal);
    if (!current()) return;
    if (!state.host.checksAvailable()) throw new Error('Channel checks unavailable');
    // Frozen: the checks, the checkpoint and the publications all read this one review.
    const review = deepFreeze(await state.collect(captured.revision, captured.sources, request.query, signal, current));
    if (!current()) return;
    // A full recheck clears the saved scan only once it found something to check instead.
    if (mode === 'full-recheck' && review.status === 'completed') {
      if (review.candidates.length === 0) {
        state.restoreHeld(previous);
        state.show('Full recheck found no matching channels. Previous scan progress is retained.');
        return;
      }
      if (!(await clearSaved(state, automatic, signal, current))) return;
    }
    state.review = review;
    state.total = review.candidates.length;
    if (review.status !== 'completed') {
      state.show(SCAN_CANCELED);
      return;
    }
    await automatic.begin(review, state.budgetMs, state.publications.signal);
    if (!current()) return;
    await checkAutomatic(state, review, [], [], signal, current);
  });
}

// A rescan starts by clearing the saved scan; when that fails nothing else runs, and the
// saved scan and every saved channel stay as they were.
async function clearSaved(state: ScanState, automatic: AutomaticHost, signal: AbortSignal, current: () => boolean): Promise<boolean> {
  if (!automatic.discard) return true;
  try {
    await automatic.discard(signal);
    return true;
  } catch (error) {
    if (isAbort(error) || !current()) throw error;
    state.fail(error, false);
    state.show(error instanceof ScanOwnershipError ? OWNERSHIP_UNVERIFIED : SAVED_SCAN_NOT_CLEARED);
    return false;
  }
}

/** Continues the saved scan: channels it already checked are not checked again. */
export function continueAutomatic(state: ScanState, request?: ResumeRequest): Promise<void> {
  const automatic = state.host.automatic;
  if (!automatic) return Promise.reject(new Error('Channel checks unavailable'));
  if (state.busy) return state.work;
  return runAutomaticWork(state, 'Restoring your saved scan progress.', true, async (signal, current) => {
    if (await continueBounded(state, automatic, signal, current, request)) return;
    if (!current()) return;
    const saved = await automatic.load(signal);
    if (!current()) return;
    if (!saved) {
      state.canContinue = false;
      state.phase = 'failed';
      const { status, error, reason } = automatic.refusal();
      state.resumeRefusal = reason ?? 'unavailable';
      state.show(status, error);
      return;
    }
    state.budgetMs = saved.budgetMs;
    const review = deepFreeze(saved.review);
    state.review = review;
    state.total = review.candidates.length;
    await checkAutomatic(state, review, saved.observations, saved.publishedKeys, signal, current);
  });
}

/**
 * Stops the automatic scan: the checks end, what they confirmed is saved on the way out, and
 * the scan can be finished later. Resolves once the work settled.
 */
export function stopAutomatic(state: ScanState): Promise<void> {
  if (!state.busy || !state.automatic || state.stopping) return state.work;
  state.stopping = true;
  // Paused at once: what runs from here on only saves what the checks confirmed.
  state.phase = 'paused';
  state.show('Stopping scan and saving progress…');
  state.controller?.abort(new DOMException('Scan stopped.', 'AbortError'));
  return state.work.finally(() => (state.stopping = false));
}

function runAutomaticWork(state: ScanState, status: string, continued: boolean, body: (signal: AbortSignal, current: () => boolean) => Promise<void>): Promise<void> {
  const { generation, signal, current } = state.startReview('automatic', status);
  state.published = 0;
  state.bounded = false;
  state.resumeRefusal = undefined;
  let failed: { error: unknown } | undefined;
  state.continued = continued;
  const work = (async () => {
    try {
      state.host.automatic?.started?.();
      await body(signal, current);
    } catch (error) {
      if (!current()) return;
      failed = { error };
      const kind = state.fail(error, false);
      if (continued) state.resumeRefusal = resumeRefusalOf(error);
      state.canContinue = (state.review !== undefined || (state.bounded && kind === 'canceled')) &&
        kind !== 'catalog-cas' && kind !== 'configuration-changed' && state.resumeRefusal === undefined;
      if (continued) {
        const { status: stopped, error: reason } = continuationFailure(error, {
          query: state.query, checked: state.checked, total: state.total, saved: state.published,
        });
        state.show(stopped, reason);
        return;
      }
      // Say what this scan kept; offer Finish scan only where it can.
      const kept = state.canContinue
        ? `Scan paused. ${plural(state.published, 'channel')} saved. Finish scan to retry unfinished checks.`
        : `Scan stopped. ${plural(state.published, 'channel')} added; saved channels retained.`;
      state.show(kind === 'canceled' || state.review || state.bounded ? kept : SCAN_FAILED,
        kind === 'canceled' ? '' : AUTOMATIC_TEXTS[kind] ?? state.wording(error));
    } finally {
      if (generation === state.generation) {
        state.host.automatic?.end?.({
          phase: state.settledPhase(signal.aborted), failure: state.lastFailure, ...(failed ? { error: failed.error } : {}),
          total: state.total, checked: state.checked, published: state.published,
        });
      }
      state.finish(generation, signal.aborted);
    }
  })();
  state.work = work;
  return work;
}
