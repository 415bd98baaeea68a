// The source scan: captures the sources of one scan, collects their channels into a review,
// checks every candidate's stream, and saves the selection the user reviewed. Everything that
// touches saved state goes through the host, so the engine itself never writes. One piece of
// work at a time; every asynchronous step compares its generation with the current one and a
// late result of older work is dropped. No failure here removes a saved channel. This is what
// the views hold; its state is in scan_state.ts, its work in manual_scan.ts and automatic_work.ts.
import type { CatalogSource } from '../records/catalog_document';
import { responded } from '../records/health_record';
import type { Observation } from '../sources/stream_check';
import type { AutomaticRequest } from './automatic_request';
import {
  continueAutomatic, freshAutomatic, rescanAutomatic, startAutomatic, stopAutomatic,
} from './automatic_work';
import type { EnrichmentEntry } from './collection_pipeline';
import { checkSelection, reviewFile, saveSelection, scanSources, suggestGuides } from './manual_scan';
import type { ResumeRequest, ScanHost } from './scan_host';
import type { ScanReview } from './scan_review';
import type { ScanSnapshot } from './scan_snapshot';
import { splitByHttpPermission } from './save_outcome';
import { ScanState } from './scan_state';
import { BACKGROUND_CANCELED } from './scan_status';

export class SourceScan {
  readonly #state: ScanState;

  constructor(host: ScanHost, options: { flushMs?: number } = {}) {
    this.#state = new ScanState(host, options);
  }

  get automatic(): boolean {
    return this.#state.automatic;
  }

  get fileReview(): boolean {
    return this.#state.fileReview;
  }

  get review(): ScanReview | undefined {
    return this.#state.review;
  }

  /**
   * How many candidates of a file review use plain HTTP that their source may not use (a save
   * leaves them out); 0 for other reviews.
   */
  get httpRefused(): number {
    const review = this.#state.review;
    if (!review || !this.#state.fileReview) return 0;
    let count = this.#httpRefused.get(review);
    if (count === undefined) {
      count = splitByHttpPermission(review.candidates, review.captured).refused.length;
      this.#httpRefused.set(review, count);
    }
    return count;
  }

  readonly #httpRefused = new WeakMap<ScanReview, number>();

  get health(): ReadonlyMap<string, Observation> {
    return this.#state.health;
  }

  get selection(): ReadonlySet<string> {
    return this.#state.selection;
  }

  get suggestions(): ReadonlyMap<string, readonly EnrichmentEntry[]> {
    return this.#state.suggestions;
  }

  /** The guide suggestion action is offered only when the host named at least one guide. */
  get guideSuggestionsOffered(): boolean {
    return this.#state.guides.length > 0 && this.#state.host.enrich !== undefined;
  }

  get automaticQuery(): string {
    return this.#state.query;
  }

  snapshot(): ScanSnapshot {
    return this.#state.snapshot();
  }

  /** Collects the sources (the given ones, or the host's configured ones) and checks them. */
  scan(entries?: readonly CatalogSource[], options: { budgetMs?: number; query?: string } = {}): Promise<void> {
    return scanSources(this.#state, entries, options);
  }

  /**
   * Checks the selected candidates of a manual review again. A check that was canceled or not
   * made keeps the earlier observation; nothing is saved here.
   */
  checkSelection(): Promise<void> {
    return checkSelection(this.#state);
  }

  /** Saves the selected, responding candidates through the host. */
  save(): Promise<void> {
    return saveSelection(this.#state);
  }

  /**
   * An automatic scan as the request's intent asks: a new scan (`start`), the saved scan
   * continued (`continue`, or `slow` for its slow channels), or everything checked again
   * (`full-recheck`). An invalid request, or a query other than the running or saved scan's, is
   * refused with its sentence and changes nothing; a running scan is only shown.
   */
  startAutomatic(entries?: readonly CatalogSource[], options: AutomaticRequest = {}): Promise<void> {
    return startAutomatic(this.#state, entries, options);
  }

  /** Clears the saved scan, then scans again from the start with the request's query. */
  rescanAutomatic(entries?: readonly CatalogSource[], options: Omit<AutomaticRequest, 'intent'> = {}): Promise<void> {
    return rescanAutomatic(this.#state, entries, options);
  }

  /** Continues the saved scan: channels it already checked are not checked again. */
  continueAutomatic(request?: ResumeRequest): Promise<void> {
    return continueAutomatic(this.#state, request);
  }

  /**
   * Stops the automatic scan: the checks end, what they confirmed is saved on the way out, and
   * the scan can be finished later. Resolves once the work settled.
   */
  stopAutomatic(): Promise<void> {
    return stopAutomatic(this.#state);
  }

  /**
   * The application went to the background: running work stops (an automatic scan saves what
   * it confirmed), the review a manual scan replaced comes back, and nothing starts until `resume`.
   */
  async suspend(): Promise<void> {
    const state = this.#state;
    if (state.disposed || state.suspended) return;
    const running = state.busy && !state.saving;
    const suspended = { automatic: running && state.automatic, continued: running && state.continued };
    state.suspended = suspended;
    if (!running) return;
    state.controller?.abort(new DOMException('Scan suspended.', 'AbortError'));
    await state.work;
    if (state.disposed || state.suspended !== suspended) return;
    const remembered = state.remembered;
    if (!suspended.automatic && remembered) {
      state.review = remembered.review;
      state.health = remembered.health;
      state.selection = remembered.selection;
      state.fileReview = remembered.fileReview;
      state.total = remembered.review.candidates.length;
      state.checked = remembered.health.size;
      state.responded = [...remembered.health.values()].filter((o) => responded(o.verdict)).length;
    }
    state.show(BACKGROUND_CANCELED);
  }

  /** Back in the foreground: an automatic scan that was running continues, or starts again when it saved nothing. */
  resume(): Promise<void> {
    const state = this.#state;
    const suspended = state.suspended;
    state.suspended = undefined;
    if (!suspended?.automatic || state.disposed) return Promise.resolve();
    if (suspended.continued || state.canContinue) return continueAutomatic(state);
    return freshAutomatic(state, undefined, state.budgetMs, { query: state.query, presentation: state.presentation }, 'start');
  }

  /** Reads a local playlist file for review: every channel is selected, no stream is checked. */
  reviewFile(source: CatalogSource, file: Blob): Promise<void> {
    return reviewFile(this.#state, source, file);
  }

  /** Asks the host which guides the review may use; answers whether the suggestion action is offered. */
  async learnGuides(signal: AbortSignal = new AbortController().signal): Promise<boolean> {
    const state = this.#state;
    try {
      state.guides = (await state.host.guides?.(signal)) ?? [];
    } catch {
      state.guides = [];
    }
    state.changed();
    return this.guideSuggestionsOffered;
  }

  /** Collects, checks and asks the guides again for the selected candidates, within two minutes. */
  suggestGuides(): Promise<void> {
    return suggestGuides(this.#state);
  }

  setSelected(key: string, selected: boolean): void {
    this.selectKeys([key], selected);
  }

  /** Selects (or deselects) every given candidate of the review at once; other keys are ignored. */
  selectKeys(keys: Iterable<string>, selected: boolean): void {
    const state = this.#state;
    const review = state.review;
    if (state.busy || !review) return;
    const known = new Set(review.candidates.map((candidate) => candidate.key));
    for (const key of keys) {
      if (!known.has(key)) continue;
      if (selected) state.selection.add(key);
      else state.selection.delete(key);
    }
    state.changed();
  }

  /** Aborts the running collection or checks; a save is never cut short from here. */
  cancel(): void {
    const state = this.#state;
    if (state.busy && !state.saving) state.controller?.abort(new DOMException('Scan canceled.', 'AbortError'));
  }

  /** Forgets the review (a new explicit scan is about to be shown). */
  clear(): void {
    const state = this.#state;
    if (state.busy) return;
    state.review = undefined;
    state.health = new Map();
    state.selection = new Set();
    state.suggestions = new Map();
    // Nothing of the file review is left: Scan is offered again.
    state.fileReview = false;
    state.phase = 'idle';
    state.total = state.checked = state.responded = 0;
    state.show('', '');
  }

  async dispose(): Promise<void> {
    const state = this.#state;
    if (state.disposed) return;
    state.controller?.abort(new DOMException('Scan closed.', 'AbortError'));
    state.publications.abort(new DOMException('Scan closed.', 'AbortError'));
    state.disposed = true;
    await state.work.catch(() => undefined);
  }
}
