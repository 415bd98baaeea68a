// The scan's state and the steps every piece of its work takes: begin under a new generation,
// show progress, record a failure, settle. The work itself lives in the files that drive it
// (manual_scan.ts, automatic_work.ts); the engine (scan_engine.ts) is what the views hold.
import type { CatalogSource } from '../records/catalog_document';
import type { Observation } from '../sources/stream_check';
import type { CollectionPipeline, EnrichmentEntry, GuideRef } from './collection_pipeline';
import type { ScanPresentation } from './automatic_request';
import { collectReview } from './review_collection';
import { failureClass, failureCode, type FailureClass, type SavedScanRefusal } from './scan_failures';
import type { CollectedSource, ScanHost } from './scan_host';
import type { ScanReview, ScanSourceEntry } from './scan_review';
import type { ScanPhase, ScanSnapshot } from './scan_snapshot';
import { SCAN_FAILED } from './scan_status';

/** An automatic scan's in-memory state, kept while a full recheck looks for channels. */
export interface HeldScan {
  review: ScanReview | undefined;
  health: Map<string, Observation>;
  canContinue: boolean;
  resumeRefusal: SavedScanRefusal | undefined;
  phase: ScanPhase;
  query: string;
  counts: { total: number; checked: number; responded: number; published: number };
}

export class ScanState {
  readonly host: ScanHost;
  phase: ScanPhase = 'idle';
  disposed = false;
  generation = 0;
  controller: AbortController | undefined;
  work: Promise<void> = Promise.resolve();
  busy = false;
  saving = false;
  lastFailure: FailureClass = 'none';
  total = 0;
  checked = 0;
  responded = 0;
  published = 0;
  status = '';
  error = '';
  review: ScanReview | undefined;
  health = new Map<string, Observation>();
  selection = new Set<string>();
  // Guide suggestions per candidate key; shown for review only, never saved.
  suggestions = new Map<string, EnrichmentEntry[]>();
  guides: GuideRef[] = [];
  pipeline: CollectionPipeline | undefined;
  budgetMs = 20_000;
  automatic = false;
  fileReview = false;
  canContinue = false;
  // Set when a continuation found the saved scan refused; cleared when new automatic work starts.
  resumeRefusal: SavedScanRefusal | undefined;
  // The running continue is driven by the core (its counters are the saved scan's).
  bounded = false;
  readonly flushMs: number;
  // Publications outlive a stop (progress is saved on the way out); only closing aborts them.
  publications = new AbortController();
  lastFailureCode: string | undefined;
  query = '';
  presentation: ScanPresentation = 'inline';
  stopping = false;
  // The running (or last) automatic work continued a saved scan rather than starting one.
  continued = false;
  remembered: { review: ScanReview; health: Map<string, Observation>; selection: Set<string>; fileReview: boolean } | undefined;
  // Set while the application is in the background: nothing starts, and `resume` takes up what ran.
  suspended: { automatic: boolean; continued: boolean } | undefined;

  constructor(host: ScanHost, options: { flushMs?: number } = {}) {
    this.host = host;
    this.flushMs = options.flushMs ?? 5_000;
  }

  snapshot(): ScanSnapshot {
    return Object.freeze({
      schemaVersion: 1,
      phase: this.disposed ? 'disposed' : this.phase,
      total: this.total,
      checked: this.checked,
      responded: this.responded,
      published: this.published,
      lastFailure: this.lastFailure,
      ...(this.lastFailureCode !== undefined ? { lastFailureCode: this.lastFailureCode } : {}),
      generation: this.generation,
      busy: this.busy,
      saving: this.saving,
      pendingPublications: 0,
      status: this.status,
      error: this.error,
      automatic: this.automatic,
      canContinue: this.canContinue,
      query: this.query,
      presentation: this.presentation,
      ...(this.resumeRefusal !== undefined ? { resumeRefusal: this.resumeRefusal } : {}),
    });
  }

  changed(): void {
    try {
      this.host.onChange?.();
    } catch {
      // A view that cannot draw never stops the scan.
    }
  }

  show(status: string, error = ''): void {
    this.status = status;
    this.error = error;
    this.changed();
  }

  /** Starts a piece of work; answers its generation, controller and a `current` test. */
  begin(): { generation: number; signal: AbortSignal; current: () => boolean } {
    if (this.disposed) throw new Error('The scan is closed.');
    if (this.busy) throw new Error('A scan is already running. Cancel it or wait for it to finish.');
    if (this.suspended) throw new Error('The app is in the background. Retry when ready.');
    this.busy = true;
    this.lastFailure = 'none';
    this.lastFailureCode = undefined;
    this.generation += 1;
    const generation = this.generation;
    this.controller = new AbortController();
    const { signal } = this.controller;
    return { generation, signal, current: () => !this.disposed && generation === this.generation };
  }

  // The phase a piece of work settles in: one still collecting or checking finished or was stopped.
  settledPhase(aborted: boolean): ScanPhase {
    if (this.phase === 'collecting' || this.phase === 'checking') return aborted ? 'paused' : 'completed';
    return this.phase;
  }

  finish(generation: number, aborted: boolean): void {
    if (generation !== this.generation) return;
    this.phase = this.settledPhase(aborted);
    this.busy = false;
    this.saving = false;
    this.controller = undefined;
    this.changed();
  }

  fail(error: unknown, publishing: boolean): FailureClass {
    const kind = failureClass(error, publishing);
    if ((kind !== 'other' && kind !== 'canceled') || this.lastFailure === 'none') this.lastFailure = kind;
    this.lastFailureCode = failureCode(error);
    this.phase = kind === 'canceled' ? 'paused' : 'failed';
    return kind;
  }

  /** Begins a piece of work that replaces the review: every count and mark starts over. */
  startReview(mode: 'manual' | 'automatic' | 'file', status: string): { generation: number; signal: AbortSignal; current: () => boolean } {
    const started = this.begin();
    // What the user reviewed before: a background suspension gives it back.
    this.remembered = this.review && !this.automatic
      ? { review: this.review, health: this.health, selection: this.selection, fileReview: this.fileReview }
      : undefined;
    this.automatic = mode === 'automatic';
    this.fileReview = mode === 'file';
    this.canContinue = false;
    this.review = undefined;
    this.health = new Map();
    this.selection = new Set();
    this.suggestions = new Map();
    this.total = this.checked = this.responded = 0;
    this.phase = 'collecting';
    this.show(status);
    return started;
  }

  /** Collects `sources` into a review, its progress shown while the work is current unless `onSettled` takes it. */
  collect(
    revision: string,
    sources: ScanSourceEntry[],
    query: string,
    signal: AbortSignal,
    current: () => boolean,
    collect: (source: CatalogSource, signal: AbortSignal) => Promise<CollectedSource> = (source, sourceSignal) =>
      this.host.collect(source, sourceSignal),
    onSettled?: (count: number) => void,
  ): Promise<ScanReview> {
    const progress = (settled: number) => {
      if (current()) this.show(`Finding channels · ${settled} of ${sources.length} sources checked`);
    };
    return collectReview(revision, sources, query, signal, collect, () => this.host.aliases, onSettled ?? progress);
  }

  // A message that names an address is replaced by the scan's own sentence.
  wording(error: unknown): string {
    const message = error instanceof Error ? error.message : '';
    return message === '' || /https?:\/\//i.test(message) ? SCAN_FAILED : message;
  }

  // What an automatic scan holds in memory, so that a full recheck that found nothing can give it back.
  heldScan(): HeldScan {
    return {
      review: this.review, health: this.health, canContinue: this.canContinue, resumeRefusal: this.resumeRefusal, phase: this.phase, query: this.query,
      counts: { total: this.total, checked: this.checked, responded: this.responded, published: this.published },
    };
  }

  restoreHeld(held: HeldScan): void {
    this.review = held.review;
    this.health = held.health;
    this.canContinue = held.canContinue;
    this.resumeRefusal = held.resumeRefusal;
    this.phase = held.phase;
    this.query = held.query;
    ({ total: this.total, checked: this.checked, responded: this.responded, published: this.published } = held.counts);
  }
}
