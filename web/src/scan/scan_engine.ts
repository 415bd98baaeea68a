// The source scan: captures the sources of one scan, collects their channels into a review,
// checks every candidate's stream, and saves the selection the user reviewed. Everything that
// touches saved state goes through the host, so the engine itself never writes. One piece of
// work at a time; every asynchronous step compares its generation with the current one and a
// late result of older work is dropped. No failure here removes a saved channel.
import type { CatalogSource } from '../records/catalog_document';
import { collectSources } from '../sources/collect_sources';
import { CollectionPipeline, type EnrichmentEntry, type GuideRef } from './collection_pipeline';
import { suggestForSelection, SUGGESTION_SELECTION_LIMIT, SUGGESTION_TEXTS } from './guide_suggestions';
import { dedupeCandidates } from '../sources/dedupe';
import { deepFreeze, rawCount } from '../records/json_admission';
import { responded } from '../records/health_record';
import type { ChannelCandidate } from '../sources/playlist';
import { PUBLISHER_MAX_BYTES, ScanPublisher } from './scan_publisher';
import { scanQueryKeepsAll, scanQueryMatcher } from './scan_query';
import { runChannelChecks, runOwnedChannelChecks, type Observation, type ScanCandidate } from '../sources/stream_check';
import type { ScanReview, ScanSourceEntry, SourceOutcome } from './scan_review';
import {
  OWNERSHIP_UNVERIFIED, QUERY_CHANGED, readAutomaticRequest, SAVED_SCAN_NOT_CLEARED, ScanOwnershipError,
  type AutomaticRequest, type ScanPresentation,
} from './automatic_request';
import { continuationFailure, CONTINUATION_TEXTS, resumeRefusalOf, STOPPED_KEPT, type SavedScanRefusal } from './continuation_failures';
import { failureClass, failureCode, isAbort, messageOf, type FailureClass } from './scan_failures';
import {
  PartialSaveError, type AutomaticHost, type BoundedProgress, type CollectedSource, type ResumeRequest, type ScanHost,
} from './scan_host';
import type { ScanPhase, ScanSnapshot } from './scan_snapshot';
import {
  AUTOMATIC_TEXTS, BACKGROUND_CANCELED, boundedStatus, CHECKS_UNCONFIRMED, plural, SAVING_SELECTION, savingProgress,
  SCAN_CANCELED, SCAN_FAILED, type BoundedStage,
} from './scan_status';

// Other modules import the scan's types and texts from here, as they did when they lived here.
export type { ScanReview, ScanSourceEntry, SourceOutcome } from './scan_review';
export {
  INTENT_INVALID, OWNERSHIP_UNVERIFIED, PRESENTATION_INVALID, QUERY_CHANGED, QUERY_INVALID, readAutomaticRequest,
  SAVED_SCAN_NOT_CLEARED, scanQuery, ScanOwnershipError, type AutomaticRequest, type ScanIntent, type ScanPresentation,
} from './automatic_request';
export {
  continuationFailure, CONTINUATION_TEXTS, resumeRefusalOf, SAVED_SCAN_REFUSALS, savedScanRefusal, type RefusedScan,
  type SavedScanRefusal,
} from './continuation_failures';
export { failureClass, failureCode, type FailureClass } from './scan_failures';
export {
  PartialSaveError, type AutomaticEnding, type AutomaticHost, type BoundedProgress, type CollectedSource, type PublicationStep,
  type ResumeRequest, type ReviewSelection, type SavedScan, type ScanHost,
} from './scan_host';
export type { ScanPhase, ScanSnapshot } from './scan_snapshot';
export { boundedStatus, SAVING_SELECTION, savingProgress, type BoundedStage } from './scan_status';

const PUBLISH_BATCH = 64;
const WINDOW_BATCH = 256;
const encoder = new TextEncoder();
// What a waiting channel costs a publication: its patch, health and checkpoint entries each carry
// it once more, so four times its JSON text plus a fixed allowance for their framing.
const publicationBytes = (candidate: ScanCandidate) => 4 * encoder.encode(JSON.stringify(candidate)).length + 4_096;

const CANDIDATE_LIMIT = 100_000;

/**
 * A collected source as the review takes it: an owned result (see json_admission.ts) as it is,
 * any other de-duplicated here. `raw` is the count before de-duplication, which the candidate
 * limit counts; past that limit nothing is de-duplicated, as the scan fails anyway.
 */
function ownedOrDeduplicated(result: CollectedSource): CollectedSource & { raw: number; owned: boolean } {
  const raw = rawCount(result);
  if (raw !== undefined) return { ...result, raw, owned: true };
  const { length } = result.channels;
  return { ...result, channels: length > CANDIDATE_LIMIT ? result.channels : dedupeCandidates(result.channels), raw: length, owned: false };
}

/** An automatic scan's in-memory state, kept while a full recheck looks for channels. */
interface HeldScan {
  review: ScanReview | undefined;
  health: Map<string, Observation>;
  canContinue: boolean;
  resumeRefusal: SavedScanRefusal | undefined;
  phase: ScanPhase;
  query: string;
  counts: { total: number; checked: number; responded: number; published: number };
}

export class SourceScan {
  #host: ScanHost;
  #phase: ScanPhase = 'idle';
  #disposed = false;
  #generation = 0;
  #controller: AbortController | undefined;
  #work: Promise<void> = Promise.resolve();
  #busy = false;
  #saving = false;
  #lastFailure: FailureClass = 'none';
  #total = 0;
  #checked = 0;
  #responded = 0;
  #published = 0;
  #status = '';
  #error = '';
  #review: ScanReview | undefined;
  #health = new Map<string, Observation>();
  #selection = new Set<string>();
  // Guide suggestions per candidate key; shown for review only, never saved.
  #suggestions = new Map<string, EnrichmentEntry[]>();
  #guides: GuideRef[] = [];
  #pipeline: CollectionPipeline | undefined;
  #budgetMs = 20_000;
  #automatic = false;
  #fileReview = false;
  #canContinue = false;
  // Set when a continuation found the saved scan refused; cleared when new automatic work starts.
  #resumeRefusal: SavedScanRefusal | undefined;
  // The running continue is driven by the core (its counters are the saved scan's).
  #bounded = false;
  #flushMs: number;
  // Publications outlive a stop (progress is saved on the way out); only closing aborts them.
  #publications = new AbortController();
  #lastFailureCode: string | undefined;
  #query = '';
  #presentation: ScanPresentation = 'inline';
  #stopping = false;
  // The running (or last) automatic work continued a saved scan rather than starting one.
  #continued = false;
  #remembered: { review: ScanReview; health: Map<string, Observation>; selection: Set<string>; fileReview: boolean } | undefined;
  // Set while the application is in the background: nothing starts, and `resume` takes up what ran.
  #suspended: { automatic: boolean; continued: boolean } | undefined;

  constructor(host: ScanHost, options: { flushMs?: number } = {}) {
    this.#host = host;
    this.#flushMs = options.flushMs ?? 5_000;
  }

  get automatic(): boolean {
    return this.#automatic;
  }

  get fileReview(): boolean {
    return this.#fileReview;
  }

  get review(): ScanReview | undefined {
    return this.#review;
  }

  get health(): ReadonlyMap<string, Observation> {
    return this.#health;
  }

  get selection(): ReadonlySet<string> {
    return this.#selection;
  }

  get suggestions(): ReadonlyMap<string, readonly EnrichmentEntry[]> {
    return this.#suggestions;
  }

  /** The guide suggestion action is offered only when the host named at least one guide. */
  get guideSuggestionsOffered(): boolean {
    return this.#guides.length > 0 && this.#host.enrich !== undefined;
  }

  snapshot(): ScanSnapshot {
    return Object.freeze({
      schemaVersion: 1,
      phase: this.#disposed ? 'disposed' : this.#phase,
      total: this.#total,
      checked: this.#checked,
      responded: this.#responded,
      published: this.#published,
      lastFailure: this.#lastFailure,
      ...(this.#lastFailureCode !== undefined ? { lastFailureCode: this.#lastFailureCode } : {}),
      generation: this.#generation,
      busy: this.#busy,
      saving: this.#saving,
      pendingPublications: 0,
      status: this.#status,
      error: this.#error,
      automatic: this.#automatic,
      canContinue: this.#canContinue,
      query: this.#query,
      presentation: this.#presentation,
      ...(this.#resumeRefusal !== undefined ? { resumeRefusal: this.#resumeRefusal } : {}),
    });
  }

  #changed(): void {
    try {
      this.#host.onChange?.();
    } catch {
      // A view that cannot draw never stops the scan.
    }
  }

  #show(status: string, error = ''): void {
    this.#status = status;
    this.#error = error;
    this.#changed();
  }

  /** Starts a piece of work; answers its generation, controller and a `current` test. */
  #begin(): { generation: number; signal: AbortSignal; current: () => boolean } {
    if (this.#disposed) throw new Error('The scan is closed.');
    if (this.#busy) throw new Error('A scan is already running. Cancel it or wait for it to finish.');
    if (this.#suspended) throw new Error('The app is in the background. Retry when ready.');
    this.#busy = true;
    this.#lastFailure = 'none';
    this.#lastFailureCode = undefined;
    this.#generation += 1;
    const generation = this.#generation;
    this.#controller = new AbortController();
    const { signal } = this.#controller;
    return { generation, signal, current: () => !this.#disposed && generation === this.#generation };
  }

  // The phase a piece of work settles in: one still collecting or checking finished or was stopped.
  #settledPhase(aborted: boolean): ScanPhase {
    if (this.#phase === 'collecting' || this.#phase === 'checking') return aborted ? 'paused' : 'completed';
    return this.#phase;
  }

  #finish(generation: number, aborted: boolean): void {
    if (generation !== this.#generation) return;
    this.#phase = this.#settledPhase(aborted);
    this.#busy = false;
    this.#saving = false;
    this.#controller = undefined;
    this.#changed();
  }

  #fail(error: unknown, publishing: boolean): FailureClass {
    const kind = failureClass(error, publishing);
    if ((kind !== 'other' && kind !== 'canceled') || this.#lastFailure === 'none') this.#lastFailure = kind;
    this.#lastFailureCode = failureCode(error);
    this.#phase = kind === 'canceled' ? 'paused' : 'failed';
    return kind;
  }

  /** Begins a piece of work that replaces the review: every count and mark starts over. */
  #startReview(mode: 'manual' | 'automatic' | 'file', status: string): { generation: number; signal: AbortSignal; current: () => boolean } {
    const started = this.#begin();
    // What the user reviewed before: a background suspension gives it back.
    this.#remembered = this.#review && !this.#automatic
      ? { review: this.#review, health: this.#health, selection: this.#selection, fileReview: this.#fileReview }
      : undefined;
    this.#automatic = mode === 'automatic';
    this.#fileReview = mode === 'file';
    this.#canContinue = false;
    this.#review = undefined;
    this.#health = new Map();
    this.#selection = new Set();
    this.#suggestions = new Map();
    this.#total = this.#checked = this.#responded = 0;
    this.#phase = 'collecting';
    this.#show(status);
    return started;
  }

  /** Collects the sources (the given ones, or the host's configured ones) and checks them. */
  scan(entries?: readonly CatalogSource[], options: { budgetMs?: number; query?: string } = {}): Promise<void> {
    const { generation, signal, current } = this.#startReview('manual', 'Finding channels in your saved sources…');
    this.#budgetMs = options.budgetMs ?? 20_000;
    const work = (async () => {
      try {
        const captured = await this.#host.capture(entries, signal);
        if (!current()) return;
        const review = await this.#collect(captured.revision, captured.sources, options.query ?? '', signal, current);
        if (!current()) return;
        this.#review = review;
        this.#total = review.candidates.length;
        if (review.status === 'completed' && review.sources.length > 0 && review.counts.failedSources === review.sources.length) {
          this.#host.unreadable?.(review.sources);
        }
        if (review.status !== 'completed' || !this.#host.checksAvailable()) {
          this.#show(review.status === 'canceled' ? SCAN_CANCELED
            : `${review.counts.matched} candidates ready for review. ${review.counts.failedSources} sources failed; previous channels retained.`);
          return;
        }
        await this.#check(review, signal, current, true);
        if (!current()) return;
        this.#showManualResult(review);
      } catch (error) {
        if (!current()) return;
        const kind = this.#fail(error, false);
        this.#show(kind === 'canceled' ? SCAN_CANCELED : SCAN_FAILED, kind === 'canceled' ? '' : this.#wording(error));
      } finally {
        this.#finish(generation, signal.aborted);
      }
    })();
    this.#work = work;
    return work;
  }

  #showManualResult(review: ScanReview): void {
    const count = review.candidates.filter((candidate) => responded(this.#health.get(candidate.key)?.verdict ?? 'NotChecked')).length;
    let status = review.candidates.length === 0
      ? 'No supported channels were found. Your saved channels were retained.'
      : `${count} channels responded. ${review.candidates.length - count} could not be verified. Save to add the responding channels.`;
    if (review.counts.failedSources > 0) status += ` ${review.counts.failedSources} sources failed; previous channels retained.`;
    this.#show(status);
  }

  /**
   * Checks the selected candidates of a manual review again. A check that was canceled or not
   * made keeps the earlier observation; nothing is saved here.
   */
  checkSelection(): Promise<void> {
    const review = this.#review;
    if (!review || this.#busy || this.#automatic || this.#fileReview || !this.#host.checksAvailable()) return Promise.resolve();
    const selected = review.candidates.filter((candidate) => this.#selection.has(candidate.key));
    if (selected.length === 0) return Promise.resolve();
    const { generation, signal, current } = this.#begin();
    this.#phase = 'checking';
    const work = (async () => {
      try {
        await this.#check({ ...review, candidates: selected }, signal, current, false);
        if (!current()) return;
        this.#showManualResult(review);
      } catch (error) {
        if (!current()) return;
        const kind = this.#fail(error, false);
        this.#show('Review retained.', kind === 'canceled'
          ? 'Checks canceled. Completed observations retained; rescan before saving.'
          : 'Checks could not finish. Existing channels retained.');
      } finally {
        this.#finish(generation, signal.aborted);
      }
    })();
    this.#work = work;
    return work;
  }

  // A message that names an address is replaced by the scan's own sentence.
  #wording(error: unknown): string {
    const message = error instanceof Error ? error.message : '';
    return message === '' || /https?:\/\//i.test(message) ? SCAN_FAILED : message;
  }

  async #collect(
    revision: string,
    sources: ScanSourceEntry[],
    query: string,
    signal: AbortSignal,
    current: () => boolean,
    collect: (source: CatalogSource, signal: AbortSignal) => Promise<CollectedSource> = (source, sourceSignal) =>
      this.#host.collect(source, sourceSignal),
    onSettled?: (count: number) => void,
  ): Promise<ScanReview> {
    if (revision.length < 1 || revision.length > 256 || /https?:\/\//i.test(revision) || query.length > 256 || sources.length > 100_000) {
      throw new Error('Scan scope or revision is invalid.');
    }
    const labels = sources.map(({ source }) => source.name.slice(0, 160));
    const progress = (settled: number) => {
      if (current()) this.#show(`Finding channels · ${settled} of ${sources.length} sources checked`);
    };
    (onSettled ?? progress)(0);
    const collected = await collectSources(
      sources.map((entry) => entry.source),
      async (source, _index, sourceSignal) => {
        const result = await collect(source, sourceSignal);
        if (result.channels.some((channel) => channel.sourceId !== source.id)) throw new Error('Source ownership mismatch.');
        return { value: ownedOrDeduplicated(result) };
      },
      signal,
      ({ settled }) => (onSettled ?? progress)(settled),
    );
    const total = collected.reduce((sum, outcome) => sum + (outcome.status === 'completed' ? outcome.value.raw : 0), 0);
    if (total > CANDIDATE_LIMIT) throw new Error('Scan exceeds the 100,000 candidate limit. Narrow the configured sources and retry.');
    // Keys keep each channel's index in its source, so a narrower query names a channel the same way.
    // Only a query picks channels (by index); without one every channel is kept as collected.
    const matches = scanQueryKeepsAll(query) ? undefined : scanQueryMatcher(query, this.#host.aliases);
    const picked = collected.map((outcome) => {
      if (outcome.status !== 'completed' || matches === undefined) return undefined;
      const indices: number[] = [];
      outcome.value.channels.forEach((channel, index) => {
        if (matches(channel)) indices.push(index);
      });
      return indices;
    });
    const outcomes: SourceOutcome[] = collected.map((outcome, index) => {
      const base = { sourceId: outcome.sourceId, fingerprint: sources[index]!.fingerprint, label: labels[index]!, inspected: 0, matched: 0, warnings: 0 };
      if (outcome.status === 'failed') {
        const { text, code } = outcome.reason;
        return { ...base, status: 'failed', error: outcome.error, reason: text, ...(code ? { reasonCode: code } : {}) };
      }
      if (outcome.status === 'canceled') return { ...base, status: 'canceled' };
      const { channels, warnings } = outcome.value;
      const done: SourceOutcome = {
        ...base, status: 'completed', inspected: channels.length, matched: picked[index]?.length ?? channels.length, warnings: warnings.length,
      };
      if (warnings.length > 0) done.warningMessages = warnings.slice(0, 32);
      return done;
    });
    const captured = sources.map((entry, index) => {
      const outcome = collected[index]!;
      return outcome.status === 'completed' ? { source: outcome.value.source, fingerprint: entry.fingerprint } : { ...entry };
    });
    const candidates: ScanCandidate[] = [];
    collected.forEach((outcome, sourceIndex) => {
      if (outcome.status !== 'completed') return;
      const { source, fingerprint } = captured[sourceIndex]!;
      const { owned, channels } = outcome.value;
      const add = (channel: ChannelCandidate, channelIndex: number) => candidates.push({
        key: `${revision}:${sourceIndex}:${channelIndex}`,
        sourceId: source.id,
        sourceFingerprint: fingerprint,
        sessionRevision: revision,
        channel: owned ? channel : structuredClone(channel),
      });
      const indices = picked[sourceIndex];
      if (indices === undefined) channels.forEach(add);
      else for (const channelIndex of indices) add(channels[channelIndex]!, channelIndex);
    });
    return {
      sessionRevision: revision,
      status: signal.aborted ? 'canceled' : 'completed',
      sources: outcomes,
      captured,
      candidates,
      counts: {
        inspected: outcomes.reduce((sum, outcome) => sum + outcome.inspected, 0),
        matched: candidates.length,
        failedSources: outcomes.filter((o) => o.status === 'failed').length,
        canceledSources: outcomes.filter((o) => o.status === 'canceled').length,
      },
    };
  }

  async #check(review: ScanReview, signal: AbortSignal, current: () => boolean, select: boolean): Promise<void> {
    this.#phase = 'checking';
    const platform = this.#host.platform() ?? 'browser-local';
    if (platform === 'native-unavailable') throw new Error('Channel check platform unavailable');
    const result = await runChannelChecks(review, {
      probe: (candidate, probeSignal, budget) => this.#host.probe(candidate, probeSignal, budget),
      platform,
      budgetMs: this.#budgetMs,
      maxConcurrency: 4,
      sourcePolicies: review.captured.map(({ source, fingerprint }) => ({ sourceId: source.id, fingerprint, allowHttp: source.allowHttp === true })),
      signal,
      onObservation: (candidate, observation) => {
        if (!current()) return;
        const unconfirmed = observation.verdict === 'NotChecked' || observation.verdict === 'Canceled';
        if (!select && unconfirmed && this.#health.has(candidate.key)) return;
        this.#health.set(candidate.key, observation);
      },
      progress: ({ done, total, responded: count }) => {
        if (!current()) return;
        this.#checked = done;
        this.#responded = count;
        this.#show(`Checking ${done} of ${total} channels · ${count} responded`);
      },
    });
    if (!current()) return;
    if (signal.aborted) throw signal.reason;
    if (this.#host.revision() !== review.sessionRevision) throw new Error('Scan changed');
    if (select) this.#selection = new Set(result.eligibleKeys);
  }

  /** Saves the selected, responding candidates through the host. */
  save(): Promise<void> {
    const review = this.#review;
    if (!review || this.#busy) return Promise.resolve();
    const checks = this.#host.checksAvailable() && !this.#fileReview;
    if (checks && review.candidates.some((candidate) => !this.#health.has(candidate.key))) return Promise.resolve();
    const selected = review.candidates.filter(
      (candidate) => this.#selection.has(candidate.key) && (!checks || responded(this.#health.get(candidate.key)!.verdict)),
    );
    if (selected.length === 0) {
      this.#show('Select at least one responding channel to save.');
      return Promise.resolve();
    }
    const { generation, signal, current } = this.#begin();
    this.#saving = true;
    this.#show(SAVING_SELECTION);
    const before = this.#published;
    // A large selection is saved in steps; the status counts them, here and in a reopened dialog.
    const progress = (saved: number) => {
      if (!current() || !Number.isSafeInteger(saved) || saved < 0) return;
      this.#published = before + saved;
      this.#show(savingProgress(saved, selected.length));
    };
    const work = (async () => {
      try {
        const saved = await this.#host.commit(
          { review, candidates: selected, observations: this.#health, budgetMs: this.#budgetMs, ...(this.#fileReview ? { unchecked: true } : {}) },
          signal,
          progress,
        );
        if (!current()) return;
        if (!Number.isSafeInteger(saved) || saved < 0) throw new Error('Missing durable receipt.');
        this.#published = before + saved;
        this.#selection = new Set();
        this.#show(`Selected channels saved. ${plural(saved, 'channel')} added or updated.`);
      } catch (error) {
        if (!current()) return;
        const partial = error instanceof PartialSaveError ? error.saved : 0;
        const cause = error instanceof PartialSaveError ? error.cause : error;
        this.#published = before + partial;
        const kind = this.#fail(cause, true);
        const kept = partial > 0
          ? ` ${plural(partial, 'channel')} of this selection were saved before the failure; all other saved channels are retained.`
          : ' Your saved channels are retained.';
        this.#show(
          'Review retained.',
          (isAbort(cause) ? 'Save canceled. Review remains available.'
            // A full store is no changed catalog: retrying would stop at the same place.
            : kind === 'capacity' ? `Selection was not saved. ${messageOf(cause)} Review remains available.`
            : 'Selection was not saved. The catalog may have changed; scan again or retry. Review remains available.') + kept,
        );
      } finally {
        this.#finish(generation, false);
      }
    })();
    this.#work = work;
    return work;
  }

  /**
   * An automatic scan as the request's intent asks: a new scan (`start`), the saved scan
   * continued (`continue`, or `slow` for its slow channels), or everything checked again
   * (`full-recheck`). An invalid request, or a query other than the running or saved scan's, is
   * refused with its sentence and changes nothing; a running scan is only shown.
   */
  startAutomatic(entries?: readonly CatalogSource[], options: AutomaticRequest = {}): Promise<void> {
    if (!this.#host.automatic) return Promise.reject(new Error('Channel checks unavailable'));
    const request = this.#admit(options, true);
    if (!request) return this.#work;
    switch (request.intent) {
      case 'continue':
        return this.continueAutomatic();
      case 'slow':
        return this.continueAutomatic({ slow: true });
      case 'full-recheck':
        return this.#freshAutomatic(entries, options.budgetMs, request, 'full-recheck');
      default:
        return this.#freshAutomatic(entries, options.budgetMs, request, 'start');
    }
  }

  /** Clears the saved scan, then scans again from the start with the request's query. */
  rescanAutomatic(entries?: readonly CatalogSource[], options: Omit<AutomaticRequest, 'intent'> = {}): Promise<void> {
    if (!this.#host.automatic) return Promise.reject(new Error('Channel checks unavailable'));
    const request = this.#admit({ ...options, intent: 'full-recheck' }, false);
    return request ? this.#freshAutomatic(entries, options.budgetMs, request, 'rescan') : this.#work;
  }

  get automaticQuery(): string {
    return this.#query;
  }

  // Checks an automatic request. A refusal is shown and answers undefined, as does a scan that
  // already runs: that one is only shown.
  #admit(options: AutomaticRequest, sameQuery: boolean): ReturnType<typeof readAutomaticRequest> | undefined {
    try {
      const request = readAutomaticRequest(options);
      const held = this.#automatic && (this.#busy || this.#canContinue);
      if (sameQuery && held && request.query !== this.#query) throw new Error(QUERY_CHANGED);
      return this.#busy || this.#disposed ? undefined : request;
    } catch (error) {
      this.#show(this.#status, messageOf(error));
      return undefined;
    }
  }

  #freshAutomatic(
    entries: readonly CatalogSource[] | undefined,
    budgetMs: number | undefined,
    request: { query: string; presentation: ScanPresentation },
    mode: 'start' | 'rescan' | 'full-recheck',
  ): Promise<void> {
    const automatic = this.#host.automatic!;
    const previous = this.#heldScan();
    return this.#runAutomaticWork('Finding channels in your saved sources…', false, async (signal, current) => {
      this.#query = request.query;
      this.#presentation = request.presentation;
      this.#budgetMs = budgetMs ?? 20_000;
      if (mode === 'rescan' && !(await this.#clearSaved(automatic, signal, current))) return;
      const captured = await this.#host.capture(entries, signal);
      if (!current()) return;
      if (!this.#host.checksAvailable()) throw new Error('Channel checks unavailable');
      // Frozen: the checks, the checkpoint and the publications all read this one review.
      const review = deepFreeze(await this.#collect(captured.revision, captured.sources, request.query, signal, current));
      if (!current()) return;
      // A full recheck clears the saved scan only once it found something to check instead.
      if (mode === 'full-recheck' && review.status === 'completed') {
        if (review.candidates.length === 0) {
          this.#restoreHeld(previous);
          this.#show('Full recheck found no matching channels. Previous scan progress is retained.');
          return;
        }
        if (!(await this.#clearSaved(automatic, signal, current))) return;
      }
      this.#review = review;
      this.#total = review.candidates.length;
      if (review.status !== 'completed') {
        this.#show(SCAN_CANCELED);
        return;
      }
      await automatic.begin(review, this.#budgetMs, this.#publications.signal);
      if (!current()) return;
      await this.#checkAutomatic(review, [], [], signal, current);
    });
  }

  // What an automatic scan holds in memory, so that a full recheck that found nothing can give it back.
  #heldScan(): HeldScan {
    return {
      review: this.#review, health: this.#health, canContinue: this.#canContinue, resumeRefusal: this.#resumeRefusal, phase: this.#phase, query: this.#query,
      counts: { total: this.#total, checked: this.#checked, responded: this.#responded, published: this.#published },
    };
  }

  #restoreHeld(held: HeldScan): void {
    this.#review = held.review;
    this.#health = held.health;
    this.#canContinue = held.canContinue;
    this.#resumeRefusal = held.resumeRefusal;
    this.#phase = held.phase;
    this.#query = held.query;
    ({ total: this.#total, checked: this.#checked, responded: this.#responded, published: this.#published } = held.counts);
  }

  // A rescan starts by clearing the saved scan; when that fails nothing else runs, and the
  // saved scan and every saved channel stay as they were.
  async #clearSaved(automatic: AutomaticHost, signal: AbortSignal, current: () => boolean): Promise<boolean> {
    if (!automatic.discard) return true;
    try {
      await automatic.discard(signal);
      return true;
    } catch (error) {
      if (isAbort(error) || !current()) throw error;
      this.#fail(error, false);
      this.#show(error instanceof ScanOwnershipError ? OWNERSHIP_UNVERIFIED : SAVED_SCAN_NOT_CLEARED);
      return false;
    }
  }

  /** Continues the saved scan: channels it already checked are not checked again. */
  continueAutomatic(request?: ResumeRequest): Promise<void> {
    const automatic = this.#host.automatic;
    if (!automatic) return Promise.reject(new Error('Channel checks unavailable'));
    if (this.#busy) return this.#work;
    return this.#runAutomaticWork('Restoring your saved scan progress.', true, async (signal, current) => {
      if (await this.#continueBounded(automatic, signal, current, request)) return;
      if (!current()) return;
      const saved = await automatic.load(signal);
      if (!current()) return;
      if (!saved) {
        this.#canContinue = false;
        this.#phase = 'failed';
        const { status, error, reason } = automatic.refusal();
        this.#resumeRefusal = reason ?? 'unavailable';
        this.#show(status, error);
        return;
      }
      this.#budgetMs = saved.budgetMs;
      const review = deepFreeze(saved.review);
      this.#review = review;
      this.#total = review.candidates.length;
      await this.#checkAutomatic(review, saved.observations, saved.publishedKeys, signal, current);
    });
  }

  /**
   * Stops the automatic scan: the checks end, what they confirmed is saved on the way out, and
   * the scan can be finished later. Resolves once the work settled.
   */
  stopAutomatic(): Promise<void> {
    if (!this.#busy || !this.#automatic || this.#stopping) return this.#work;
    this.#stopping = true;
    // Paused at once: what runs from here on only saves what the checks confirmed.
    this.#phase = 'paused';
    this.#show('Stopping scan and saving progress…');
    this.#controller?.abort(new DOMException('Scan stopped.', 'AbortError'));
    return this.#work.finally(() => (this.#stopping = false));
  }

  /**
   * The application went to the background: running work stops (an automatic scan saves what
   * it confirmed), the review a manual scan replaced comes back, and nothing starts until `resume`.
   */
  async suspend(): Promise<void> {
    if (this.#disposed || this.#suspended) return;
    const running = this.#busy && !this.#saving;
    const suspended = { automatic: running && this.#automatic, continued: running && this.#continued };
    this.#suspended = suspended;
    if (!running) return;
    this.#controller?.abort(new DOMException('Scan suspended.', 'AbortError'));
    await this.#work;
    if (this.#disposed || this.#suspended !== suspended) return;
    const remembered = this.#remembered;
    if (!suspended.automatic && remembered) {
      this.#review = remembered.review;
      this.#health = remembered.health;
      this.#selection = remembered.selection;
      this.#fileReview = remembered.fileReview;
      this.#total = remembered.review.candidates.length;
      this.#checked = remembered.health.size;
      this.#responded = [...remembered.health.values()].filter((o) => responded(o.verdict)).length;
    }
    this.#show(BACKGROUND_CANCELED);
  }

  /** Back in the foreground: an automatic scan that was running continues, or starts again when it saved nothing. */
  resume(): Promise<void> {
    const suspended = this.#suspended;
    this.#suspended = undefined;
    if (!suspended?.automatic || this.#disposed) return Promise.resolve();
    if (suspended.continued || this.#canContinue) return this.continueAutomatic();
    return this.#freshAutomatic(undefined, this.#budgetMs, { query: this.#query, presentation: this.#presentation }, 'start');
  }

  // The continue that leaves the candidates in the core; false when the full recovery applies.
  async #continueBounded(automatic: AutomaticHost, signal: AbortSignal, current: () => boolean, request?: ResumeRequest): Promise<boolean> {
    if (!automatic.resume) return false;
    const show = ({ counts }: BoundedProgress) => {
      if (!current()) return;
      this.#phase = 'checking';
      this.#bounded = true;
      this.#total = counts.total;
      this.#checked = counts.checked;
      this.#responded = counts.responded;
      this.#published = counts.published;
      this.#show(boundedStatus('running', slow, counts));
    };
    const slow = request?.slow === true;
    const outcome = await automatic.resume(signal, show, request);
    if (!outcome || !current()) return outcome !== null;
    show(outcome);
    const counts = { ...outcome.counts, published: this.#published };
    if (slow) {
      // A slow pass is quiet background work: its line says what it did, not a fresh scan's result.
      const stage: BoundedStage = outcome.phase === 'completed' ? 'completed' : outcome.phase === 'paused' ? 'paused' : 'stopped';
      if (stage !== 'completed') {
        this.#phase = 'paused';
        this.#canContinue = true;
      }
      this.#show(boundedStatus(stage, true, counts), stage === 'paused'
        ? CHECKS_UNCONFIRMED
        : stage === 'stopped' ? CONTINUATION_TEXTS.incomplete : '');
    } else if (outcome.phase === 'completed') {
      this.#show(outcome.counts.total === 0 ? 'No channels were collected. Nothing was added.'
        : this.#published === 0 ? 'No channels responded. Nothing was added.' : `${plural(this.#published, 'channel')} saved.`);
    } else {
      this.#phase = 'paused';
      this.#canContinue = true;
      // A pause left checks unconfirmed; any other end came before the saved scan was done.
      if (outcome.phase === 'paused') {
        this.#show(`Scan paused. ${plural(this.#published, 'channel')} saved. Finish scan to retry unfinished checks.`,
          CHECKS_UNCONFIRMED);
      } else {
        this.#show(STOPPED_KEPT, CONTINUATION_TEXTS.incomplete);
      }
    }
    return true;
  }

  #runAutomaticWork(status: string, continued: boolean, body: (signal: AbortSignal, current: () => boolean) => Promise<void>): Promise<void> {
    const { generation, signal, current } = this.#startReview('automatic', status);
    this.#published = 0;
    this.#bounded = false;
    this.#resumeRefusal = undefined;
    let failed: { error: unknown } | undefined;
    this.#continued = continued;
    const work = (async () => {
      try {
        this.#host.automatic?.started?.();
        await body(signal, current);
      } catch (error) {
        if (!current()) return;
        failed = { error };
        const kind = this.#fail(error, false);
        if (continued) this.#resumeRefusal = resumeRefusalOf(error);
        this.#canContinue = (this.#review !== undefined || (this.#bounded && kind === 'canceled')) &&
          kind !== 'catalog-cas' && kind !== 'configuration-changed' && this.#resumeRefusal === undefined;
        if (continued) {
          const { status: stopped, error: reason } = continuationFailure(error, {
            query: this.#query, checked: this.#checked, total: this.#total, saved: this.#published,
          });
          this.#show(stopped, reason);
          return;
        }
        // Say what this scan kept; offer Finish scan only where it can.
        const kept = this.#canContinue
          ? `Scan paused. ${plural(this.#published, 'channel')} saved. Finish scan to retry unfinished checks.`
          : `Scan stopped. ${plural(this.#published, 'channel')} added; saved channels retained.`;
        this.#show(kind === 'canceled' || this.#review || this.#bounded ? kept : SCAN_FAILED,
          kind === 'canceled' ? '' : AUTOMATIC_TEXTS[kind] ?? this.#wording(error));
      } finally {
        if (generation === this.#generation) {
          this.#host.automatic?.end?.({
            phase: this.#settledPhase(signal.aborted), failure: this.#lastFailure, ...(failed ? { error: failed.error } : {}),
            total: this.#total, checked: this.#checked, published: this.#published,
          });
        }
        this.#finish(generation, signal.aborted);
      }
    })();
    this.#work = work;
    return work;
  }

  // Checks the channels not yet observed and publishes the responding ones in batches; the
  // checkpoint advances with every publication, so a later continuation starts from there.
  async #checkAutomatic(
    review: ScanReview,
    stored: readonly Observation[],
    storedPublished: readonly string[],
    signal: AbortSignal,
    current: () => boolean,
  ): Promise<void> {
    const automatic = this.#host.automatic!;
    this.#phase = 'checking';
    const platform = this.#host.platform();
    if (platform === undefined) throw new Error('Channel check platform unavailable');
    const observations = [...stored];
    const published = new Set(storedPublished);
    for (const observation of stored) this.#health.set(observation.channelId, observation);
    const byKey = new Map(review.candidates.map((candidate) => [candidate.key, candidate]));
    const waiting = stored.filter((o) => responded(o.verdict) && !published.has(o.channelId)).map((o) => byKey.get(o.channelId)!);
    this.#checked = stored.length;
    this.#responded = stored.filter((o) => responded(o.verdict)).length;
    this.#published = published.size;
    let savedObservations = stored.length;
    let lastFlush = Date.now();
    const checks = new AbortController();
    const stopChecks = () => checks.abort(signal.reason);
    signal.addEventListener('abort', stopChecks, { once: true });
    // Windows carry up to 256 channels, after a first batch of 64 that shows progress early.
    const windowed = automatic.publicationWindow?.() !== undefined;
    const publisher = new ScanPublisher<ScanCandidate>({
      capacity: windowed ? WINDOW_BATCH : PUBLISH_BATCH,
      flushMs: this.#flushMs,
      maxBatchSize: windowed ? WINDOW_BATCH : PUBLISH_BATCH,
      ...(windowed ? { initialBatchSize: PUBLISH_BATCH, batchSize: () => automatic.publicationWindow?.() ?? PUBLISH_BATCH } : {}),
      maxBytes: PUBLISHER_MAX_BYTES,
      entryBytes: publicationBytes,
      publish: async (fresh) => {
        // An empty batch saves only the checkpoint, and only when it has unsaved checks.
        if (fresh.length === 0 && observations.length === savedObservations) return;
        const step = { review, observations: [...observations], publishedKeys: [...published, ...fresh.map((c) => c.key)], fresh };
        await automatic.publish(step, this.#publications.signal);
        for (const candidate of fresh) published.add(candidate.key);
        savedObservations = step.observations.length;
        lastFlush = Date.now();
        if (current()) {
          this.#published = published.size;
          this.#changed();
        }
      },
      onFailure: (error) => checks.abort(error),
    });
    // Checks that were not responding still advance the checkpoint now and then.
    const timer = setInterval(() => {
      if (Date.now() - lastFlush >= this.#flushMs && observations.length > savedObservations) void publisher.flush(true);
    }, Math.min(this.#flushMs, 1_000));
    let failure: { error: unknown } | undefined;
    const remaining = review.candidates.filter((candidate) => !this.#health.has(candidate.key));
    try {
      for (const candidate of waiting) await publisher.push(candidate);
      await runOwnedChannelChecks({ ...review, candidates: Object.freeze(remaining) }, {
        probe: (candidate, probeSignal, budget) => this.#host.probe(candidate, probeSignal, budget),
        platform,
        budgetMs: this.#budgetMs,
        maxConcurrency: 16,
        sourcePolicies: review.captured.map(({ source, fingerprint }) => ({ sourceId: source.id, fingerprint, allowHttp: source.allowHttp === true })),
        signal: checks.signal,
        onObservation: async (candidate, observation) => {
          if (!current() || observation.verdict === 'NotChecked' || observation.verdict === 'Canceled') return;
          this.#health.set(candidate.key, observation);
          observations.push(observation);
          if (responded(observation.verdict)) await publisher.push(candidate);
        },
        progress: ({ done, responded: count }) => {
          if (!current()) return;
          this.#checked = stored.length + done;
          this.#responded = stored.filter((o) => responded(o.verdict)).length + count;
          this.#show(`Checking ${this.#checked} of ${review.candidates.length} channels · ${this.#responded} responded`);
        },
      });
    } catch (error) {
      if (!signal.aborted) failure = { error };
    } finally {
      clearInterval(timer);
      signal.removeEventListener('abort', stopChecks);
      // Whatever was confirmed is saved, also when the scan was stopped.
      failure = (await publisher.drain(true)) ?? failure;
    }
    if (failure) throw failure.error;
    if (!current()) return;
    if (signal.aborted) throw signal.reason;
    this.#canContinue = observations.length < review.candidates.length;
    if (this.#canContinue) {
      this.#phase = 'paused';
      this.#show(`Scan paused. ${plural(this.#published, 'channel')} saved. Finish scan to retry unfinished checks.`,
        CHECKS_UNCONFIRMED);
      return;
    }
    let status = review.candidates.length === 0 ? 'No channels were collected. Nothing was added.'
      : this.#published === 0 ? 'No channels responded. Nothing was added.' : `${plural(this.#published, 'channel')} saved.`;
    let error = '';
    if (review.counts.failedSources > 0) {
      error = `${review.candidates.length} channels collected. ${review.counts.failedSources} of ${review.sources.length} sources could not be read. Your saved channels were retained. Select Rescan to retry.`;
    } else if (review.candidates.length === 0) {
      status = 'No supported channels were found. Your saved channels were retained. Select Rescan to retry.';
    }
    this.#show(status, error);
  }

  /** Reads a local playlist file for review: every channel is selected, no stream is checked. */
  reviewFile(source: CatalogSource, file: Blob): Promise<void> {
    const read = this.#host.readFileSnapshot?.bind(this.#host);
    if (source.kind !== 'file' || !read) return Promise.reject(new Error('Local playlist review is unavailable.'));
    if (file.size > 20_971_520) {
      this.#show('File was not saved.', 'Playlist exceeds the 20 MiB limit.');
      return Promise.resolve();
    }
    const { generation, signal, current } = this.#startReview('file', 'Reading your playlist file…');
    const work = (async () => {
      try {
        const captured = await this.#host.capture([source], signal);
        if (!current()) return;
        // The file itself goes to the host: decoding 20 MiB here would hold the page.
        const snapshot = await read(captured.sources[0]!.source, file, signal);
        if (!current()) return;
        if (this.#host.revision() !== captured.revision) throw new Error('Saved channels changed. Choose the file again.');
        const review = await this.#collect(captured.revision, captured.sources, '', signal, current, async () => snapshot);
        if (!current()) return;
        this.#review = review;
        this.#total = review.candidates.length;
        this.#selection = new Set(review.candidates.map((candidate) => candidate.key));
        this.#show(`${review.candidates.length} channels ready for review. Streams have not been checked. Save to add the selected channels.`);
      } catch (error) {
        if (!current()) return;
        const kind = this.#fail(error, false);
        const message = error instanceof Error ? error.message : '';
        this.#show('File was not saved.', kind === 'canceled' ? 'File review canceled. Choose the file again when ready.'
          : message !== '' && !/https?:\/\//i.test(message) ? message : 'Playlist file could not be read. Choose a valid playlist file.');
      } finally {
        this.#finish(generation, signal.aborted);
      }
    })();
    this.#work = work;
    return work;
  }

  /** Asks the host which guides the review may use; answers whether the suggestion action is offered. */
  async learnGuides(signal: AbortSignal = new AbortController().signal): Promise<boolean> {
    try {
      this.#guides = (await this.#host.guides?.(signal)) ?? [];
    } catch {
      this.#guides = [];
    }
    this.#changed();
    return this.guideSuggestionsOffered;
  }

  /** Collects, checks and asks the guides again for the selected candidates, within two minutes. */
  suggestGuides(): Promise<void> {
    const review = this.#review;
    const enrich = this.#host.enrich?.bind(this.#host);
    if (!review || this.#busy || !enrich || this.#guides.length === 0) return Promise.resolve();
    if (this.#selection.size > SUGGESTION_SELECTION_LIMIT) {
      this.#show(this.#status, SUGGESTION_TEXTS.tooMany);
      return Promise.resolve();
    }
    const { generation, signal, current } = this.#begin();
    this.#show(SUGGESTION_TEXTS.budget);
    this.#pipeline ??= new CollectionPipeline({
      // Collected again under the review's own revision, so the candidates keep their keys.
      collect: (sources, query, collectSignal, settled) =>
        this.#collect(this.#review!.sessionRevision, [...sources], query, collectSignal, () => !this.#disposed, undefined, settled),
      probe: (candidate, probeSignal) => this.#host.probe(candidate, probeSignal, this.#budgetMs),
      enrich,
      revision: () => this.#host.revision(),
      now: Date.now,
    });
    const work = (async () => {
      try {
        const outcome = await suggestForSelection({
          pipeline: this.#pipeline!, review, selection: this.#selection, health: this.#health, guides: this.#guides,
          platform: this.#host.platform() ?? 'browser-local', revision: () => this.#host.revision(), signal,
          progress: (text) => current() && this.#show(text),
        });
        if (!current()) return;
        this.#review = outcome.review;
        this.#health = outcome.health;
        this.#suggestions = outcome.suggestions;
        this.#selection = new Set(outcome.review.candidates.filter((c) => this.#selection.has(c.key)).map((c) => c.key));
        this.#total = outcome.review.candidates.length;
        this.#show(outcome.status, outcome.error);
      } catch (error) {
        if (!current()) return;
        const kind = this.#fail(error, false);
        this.#show(SUGGESTION_TEXTS.failed, kind === 'canceled' ? '' : this.#wording(error));
      } finally {
        this.#finish(generation, signal.aborted);
      }
    })();
    this.#work = work;
    return work;
  }

  setSelected(key: string, selected: boolean): void {
    this.selectKeys([key], selected);
  }

  /** Selects (or deselects) every given candidate of the review at once; other keys are ignored. */
  selectKeys(keys: Iterable<string>, selected: boolean): void {
    const review = this.#review;
    if (this.#busy || !review) return;
    const known = new Set(review.candidates.map((candidate) => candidate.key));
    for (const key of keys) {
      if (!known.has(key)) continue;
      if (selected) this.#selection.add(key);
      else this.#selection.delete(key);
    }
    this.#changed();
  }

  /** Aborts the running collection or checks; a save is never cut short from here. */
  cancel(): void {
    if (this.#busy && !this.#saving) this.#controller?.abort(new DOMException('Scan canceled.', 'AbortError'));
  }

  /** Forgets the review (a new explicit scan is about to be shown). */
  clear(): void {
    if (this.#busy) return;
    this.#review = undefined;
    this.#health = new Map();
    this.#selection = new Set();
    this.#suggestions = new Map();
    this.#phase = 'idle';
    this.#total = this.#checked = this.#responded = 0;
    this.#show('', '');
  }

  async dispose(): Promise<void> {
    if (this.#disposed) return;
    this.#controller?.abort(new DOMException('Scan closed.', 'AbortError'));
    this.#publications.abort(new DOMException('Scan closed.', 'AbortError'));
    this.#disposed = true;
    await this.#work.catch(() => undefined);
  }
}
