// The scan the user reviews: sources collected and checked (or a playlist file read), the
// selection checked again or given guide suggestions, and what was chosen saved through the host.
import type { CatalogSource } from '../records/catalog_document';
import { responded } from '../records/health_record';
import { runChannelChecks } from '../sources/stream_check';
import { CollectionPipeline } from './collection_pipeline';
import { suggestForSelection, SUGGESTION_SELECTION_LIMIT, SUGGESTION_TEXTS } from './guide_suggestions';
import { isAbort, messageOf, type FailureClass } from './scan_failures';
import { countText, httpLeftOutText, httpReviewNote, HTTP_NOT_PERMITTED, savedSelectionText, splitByHttpPermission } from './save_outcome';
import { PartialSaveError } from './scan_host';
import type { ScanReview } from './scan_review';
import type { ScanState } from './scan_state';
import { plural, SAVING_SELECTION, savingProgress, SCAN_CANCELED, SCAN_FAILED } from './scan_status';

/** Collects the sources (the given ones, or the host's configured ones) and checks them. */
export function scanSources(state: ScanState, entries?: readonly CatalogSource[], options: { budgetMs?: number; query?: string } = {}): Promise<void> {
  const { generation, signal, current } = state.startReview('manual', 'Finding channels in your saved sources…');
  state.budgetMs = options.budgetMs ?? 20_000;
  const work = (async () => {
    try {
      const captured = await state.host.capture(entries, signal);
      if (!current()) return;
      const review = await state.collect(captured.revision, captured.sources, options.query ?? '', signal, current);
      if (!current()) return;
      state.review = review;
      state.total = review.candidates.length;
      if (review.status === 'completed' && review.sources.length > 0 && review.counts.failedSources === review.sources.length) {
        state.host.unreadable?.(review.sources);
      }
      if (review.status !== 'completed' || !state.host.checksAvailable()) {
        state.show(review.status === 'canceled' ? SCAN_CANCELED
          : `${review.counts.matched} candidates ready for review. ${review.counts.failedSources} sources failed; previous channels retained.`);
        return;
      }
      await checkManual(state, review, signal, current, true);
      if (!current()) return;
      showManualResult(state, review);
    } catch (error) {
      if (!current()) return;
      const kind = state.fail(error, false);
      state.show(kind === 'canceled' ? SCAN_CANCELED : SCAN_FAILED, kind === 'canceled' ? '' : state.wording(error));
    } finally {
      state.finish(generation, signal.aborted);
    }
  })();
  state.work = work;
  return work;
}

function showManualResult(state: ScanState, review: ScanReview): void {
  const count = review.candidates.filter((candidate) => responded(state.health.get(candidate.key)?.verdict ?? 'NotChecked')).length;
  let status = review.candidates.length === 0
    ? 'No supported channels were found. Your saved channels were retained.'
    : `${count} channels responded. ${review.candidates.length - count} could not be verified. Save to add the responding channels.`;
  if (review.counts.failedSources > 0) status += ` ${review.counts.failedSources} sources failed; previous channels retained.`;
  state.show(status);
}

/**
 * Checks the selected candidates of a manual review again. A check that was canceled or not
 * made keeps the earlier observation; nothing is saved here.
 */
export function checkSelection(state: ScanState): Promise<void> {
  const review = state.review;
  if (!review || state.busy || state.automatic || state.fileReview || !state.host.checksAvailable()) return Promise.resolve();
  const selected = review.candidates.filter((candidate) => state.selection.has(candidate.key));
  if (selected.length === 0) return Promise.resolve();
  const { generation, signal, current } = state.begin();
  state.phase = 'checking';
  const work = (async () => {
    try {
      await checkManual(state, { ...review, candidates: selected }, signal, current, false);
      if (!current()) return;
      showManualResult(state, review);
    } catch (error) {
      if (!current()) return;
      const kind = state.fail(error, false);
      state.show('Review retained.', kind === 'canceled'
        ? 'Checks canceled. Completed observations retained; rescan before saving.'
        : 'Checks could not finish. Existing channels retained.');
    } finally {
      state.finish(generation, signal.aborted);
    }
  })();
  state.work = work;
  return work;
}

async function checkManual(state: ScanState, review: ScanReview, signal: AbortSignal, current: () => boolean, select: boolean): Promise<void> {
  state.phase = 'checking';
  const platform = state.host.platform() ?? 'browser-local';
  if (platform === 'native-unavailable') throw new Error('Channel check platform unavailable');
  const result = await runChannelChecks(review, {
    probe: (candidate, probeSignal, budget) => state.host.probe(candidate, probeSignal, budget),
    platform,
    budgetMs: state.budgetMs,
    maxConcurrency: 4,
    sourcePolicies: review.captured.map(({ source, fingerprint }) => ({ sourceId: source.id, fingerprint, allowHttp: source.allowHttp === true })),
    signal,
    onObservation: (candidate, observation) => {
      if (!current()) return;
      const unconfirmed = observation.verdict === 'NotChecked' || observation.verdict === 'Canceled';
      if (!select && unconfirmed && state.health.has(candidate.key)) return;
      state.health.set(candidate.key, observation);
    },
    progress: ({ done, total, responded: count }) => {
      if (!current()) return;
      state.checked = done;
      state.responded = count;
      state.show(`Checking ${done} of ${total} channels · ${count} responded`);
    },
  });
  if (!current()) return;
  if (signal.aborted) throw signal.reason;
  if (state.host.revision() !== review.sessionRevision) throw new Error('Scan changed');
  if (select) state.selection = new Set(result.eligibleKeys);
}

/** Saves the selected, responding candidates through the host. */
export function saveSelection(state: ScanState): Promise<void> {
  const review = state.review;
  if (!review || state.busy) return Promise.resolve();
  const checks = state.host.checksAvailable() && !state.fileReview;
  if (checks && review.candidates.some((candidate) => !state.health.has(candidate.key))) return Promise.resolve();
  const ticked = review.candidates.filter((candidate) => state.selection.has(candidate.key));
  const verified = ticked.filter((candidate) => !checks || responded(state.health.get(candidate.key)!.verdict));
  // A channel its source may not play over plain HTTP would refuse the whole save: it is left
  // out by name instead.
  const { kept: selected, refused } = splitByHttpPermission(verified, review.captured);
  const httpRefused = refused.map((candidate) => candidate.channel.name);
  if (selected.length === 0) {
    if (httpRefused.length > 0) state.show('Review retained.', `Selection was not saved. ${httpLeftOutText(httpRefused)} Your saved channels are retained.`);
    else state.show('Select at least one responding channel to save.');
    return Promise.resolve();
  }
  const { generation, signal, current } = state.begin();
  state.saving = true;
  state.show(SAVING_SELECTION);
  const before = state.published;
  // A large selection is saved in steps; the status counts them, here and in a reopened dialog.
  const progress = (saved: number) => {
    if (!current() || !Number.isSafeInteger(saved) || saved < 0) return;
    state.published = before + saved;
    state.show(savingProgress(saved, selected.length));
  };
  const work = (async () => {
    try {
      const saved = await state.host.commit(
        { review, candidates: selected, observations: state.health, budgetMs: state.budgetMs, ...(state.fileReview ? { unchecked: true } : {}) },
        signal,
        progress,
      );
      if (!current()) return;
      const receipt = typeof saved === 'number' ? { saved, sharedStreams: 0 } : saved;
      if (!Number.isSafeInteger(receipt.saved) || receipt.saved < 0) throw new Error('Missing durable receipt.');
      state.published = before + receipt.saved;
      state.selection = new Set();
      state.show(savedSelectionText({ ...receipt, unverified: ticked.length - verified.length, httpRefused }));
    } catch (error) {
      if (!current()) return;
      const partial = error instanceof PartialSaveError ? error.saved : 0;
      const cause = error instanceof PartialSaveError ? error.cause : error;
      state.published = before + partial;
      const kind = state.fail(cause, true);
      const { status, error: text } = saveFailureText(cause, kind, partial, selected.length);
      state.show(status, text);
    } finally {
      state.finish(generation, false);
    }
  })();
  state.work = work;
  return work;
}

// The catalog's own rules: a save they refuse names the rule, not a changed catalog.
const CATALOG_RULES = new Set([
  'Invalid catalog channel.', 'Invalid provider identity.', 'Invalid channel URL.', 'Invalid catalog URL.',
  'Unsupported catalog URL protocol.', HTTP_NOT_PERMITTED, 'Credentials embedded in catalog URLs are not supported.',
  'Duplicate channel stream candidates.', 'Channel geography is invalid.', 'Channel geography contains an invalid code.',
  'Channel subdivision does not match its country.', 'Invalid geography provenance.',
]);
const CATALOG_FULL = new Set(['Catalog exceeds the 20 MiB storage limit.', 'Catalog exceeds source or channel limits.']);

/** What a failed reviewed save says: why it stopped and how much of the selection it saved. */
export function saveFailureText(cause: unknown, kind: FailureClass, partial: number, selected: number): { status: string; error: string } {
  const message = messageOf(cause);
  if (partial > 0 && kind === 'capacity' && CATALOG_FULL.has(message)) {
    // Saved up to the bound: the catalog is full, and what was saved stays.
    const left = selected - partial;
    return {
      status: `The catalog is full. ${countText(partial, 'channel')} of this selection ${partial === 1 ? 'was' : 'were'} saved.`,
      error: `${message}${left > 0 ? ` The other ${countText(left, 'selected channel')} ${left === 1 ? 'was' : 'were'} not saved.` : ''}` +
        ' Review remains available; all other saved channels are retained.',
    };
  }
  const kept = partial > 0
    ? ` ${plural(partial, 'channel')} of this selection ${partial === 1 ? 'was' : 'were'} saved before the failure; all other saved channels are retained.`
    : ' Your saved channels are retained.';
  const reason = isAbort(cause) ? 'Save canceled. Review remains available.'
    // A full store or a channel the catalog's rules refuse is no changed catalog: retrying would stop at the same place.
    : kind === 'capacity' || CATALOG_RULES.has(message) ? `Selection was not saved. ${message} Review remains available.`
    : 'Selection was not saved. The catalog may have changed; scan again or retry. Review remains available.';
  return { status: 'Review retained.', error: reason + kept };
}

/** Reads a local playlist file for review: every channel is selected, no stream is checked. */
export function reviewFile(state: ScanState, source: CatalogSource, file: Blob): Promise<void> {
  const read = state.host.readFileSnapshot?.bind(state.host);
  if (source.kind !== 'file' || !read) return Promise.reject(new Error('Local playlist review is unavailable.'));
  if (file.size > 20_971_520) {
    state.show('File was not saved.', 'Playlist exceeds the 20 MiB limit.');
    return Promise.resolve();
  }
  const { generation, signal, current } = state.startReview('file', 'Reading your playlist file…');
  const work = (async () => {
    try {
      const captured = await state.host.capture([source], signal);
      if (!current()) return;
      // The file itself goes to the host: decoding 20 MiB here would hold the page.
      const snapshot = await read(captured.sources[0]!.source, file, signal);
      if (!current()) return;
      if (state.host.revision() !== captured.revision) throw new Error('Saved channels changed. Choose the file again.');
      const review = await state.collect(captured.revision, captured.sources, '', signal, current, async () => snapshot);
      if (!current()) return;
      state.review = review;
      state.total = review.candidates.length;
      state.selection = new Set(review.candidates.map((candidate) => candidate.key));
      const refused = splitByHttpPermission(review.candidates, review.captured).refused.length;
      state.show(`${review.candidates.length} channels ready for review. Streams have not been checked. Save to add the selected channels.`,
        refused > 0 ? httpReviewNote(refused) : '');
    } catch (error) {
      if (!current()) return;
      const kind = state.fail(error, false);
      const message = error instanceof Error ? error.message : '';
      state.show('File was not saved.', kind === 'canceled' ? 'File review canceled. Choose the file again when ready.'
        : message !== '' && !/https?:\/\//i.test(message) ? message : 'Playlist file could not be read. Choose a valid playlist file.');
    } finally {
      state.finish(generation, signal.aborted);
    }
  })();
  state.work = work;
  return work;
}

/** Collects, checks and asks the guides again for the selected candidates, within two minutes. */
export function suggestGuides(state: ScanState): Promise<void> {
  const review = state.review;
  const enrich = state.host.enrich?.bind(state.host);
  if (!review || state.busy || !enrich || state.guides.length === 0) return Promise.resolve();
  if (state.selection.size > SUGGESTION_SELECTION_LIMIT) {
    state.show(state.status, SUGGESTION_TEXTS.tooMany);
    return Promise.resolve();
  }
  const { generation, signal, current } = state.begin();
  state.show(SUGGESTION_TEXTS.budget);
  state.pipeline ??= new CollectionPipeline({
    // Collected again under the review's own revision, so the candidates keep their keys.
    collect: (sources, query, collectSignal, settled) =>
      state.collect(state.review!.sessionRevision, [...sources], query, collectSignal, () => !state.disposed, undefined, settled),
    probe: (candidate, probeSignal) => state.host.probe(candidate, probeSignal, state.budgetMs),
    enrich,
    revision: () => state.host.revision(),
    now: Date.now,
  });
  const work = (async () => {
    try {
      const outcome = await suggestForSelection({
        pipeline: state.pipeline!, review, selection: state.selection, health: state.health, guides: state.guides,
        platform: state.host.platform() ?? 'browser-local', revision: () => state.host.revision(), signal,
        progress: (text) => current() && state.show(text),
      });
      if (!current()) return;
      state.review = outcome.review;
      state.health = outcome.health;
      state.suggestions = outcome.suggestions;
      state.selection = new Set(outcome.review.candidates.filter((c) => state.selection.has(c.key)).map((c) => c.key));
      state.total = outcome.review.candidates.length;
      state.show(outcome.status, outcome.error);
    } catch (error) {
      if (!current()) return;
      const kind = state.fail(error, false);
      state.show(SUGGESTION_TEXTS.failed, kind === 'canceled' ? '' : state.wording(error));
    } finally {
      state.finish(generation, signal.aborted);
    }
  })();
  state.work = work;
  return work;
}
