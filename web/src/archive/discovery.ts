// The discovery runner: a named search (public providers first, then a few archive search pages)
// or a curated pass over the years, each one bounded step at a time through the core, which keeps
// the cursors. Every step result counts only while its generation, signal and scope hold.
import { ARCHIVE_SOURCE_FAILED, type ArchiveCatalog, type DiscoverStep, type DiscoverView, type DiscoveryProgress, type PublicStep } from './catalog_client';
import { isArchiveText, type TitleFileProgress } from '../native/archive_catalog_replies';

export type DiscoveryState = 'idle' | 'reading' | 'discovering' | 'complete' | 'partial' | 'capacity' | 'waiting' | 'canceled' | 'failed' | 'disposed';
export type DiscoveryAction = 'search' | 'continue' | 'rescan';

export interface DiscoverySnapshot {
  readonly state: DiscoveryState;
  readonly generation: number;
  readonly query: string;
  readonly decade: number | null;
  readonly year: number | null;
  readonly page: number;
  readonly revision: string | null;
  readonly examined: number;
  readonly admitted: number;
  readonly excludedUnknownYear: number;
  readonly unavailable: number;
  readonly transientFailures: number;
  readonly confirmedDead: number;
  readonly titleCount: number;
  readonly yearsChecked: number;
  readonly yearsTotal: number;
  readonly yearsComplete: number;
  readonly yearsPending: number;
  readonly capacityReached: boolean;
  readonly retryAfterMs: number | null;
  readonly pendingFilePages: readonly TitleFileProgress[];
  readonly message: string;
}

export interface DiscoveryResult {
  revision: string;
  outcome: 'complete' | 'partial' | 'capacity' | 'waiting' | 'canceled';
  examined: number;
  admitted: number;
}

export const DISCOVERY_CLOSED = 'Archive discovery is closed.';
export const DECADE_INVALID = 'The Archive decade is invalid.';
export const CURATION_ONLY = 'Archive curation covers 1960 through 1999. Use a named search for newer years.';
export const ACTION_INVALID = 'The Archive discovery action is invalid.';
export const NO_SCOPE = 'Archive discovery is waiting for local storage.';
export const SEARCH_TEXT_INVALID = 'The Archive search text is invalid.';
const CANCELED = 'Archive discovery was canceled.';
const STOPPED = 'Archive discovery canceled. Acknowledged native progress is saved.';
const FAILED = 'Archive discovery stopped. Saved progress was reloaded where possible; select Search to continue.';
const PARTIAL_DONE = 'Available matches are saved. Some sources have more results or are unavailable; select Search to continue.';
const COMPLETE_DONE = 'The checked archive search pages are complete.';

const DECADES = [1960, 1970, 1980, 1990, 2000, 2010, 2020];

export interface DiscoveryHost {
  catalog: ArchiveCatalog;
  readyScope(): string | null;
  /** Whether the core offers the public providers' step. */
  publicStep: boolean;
  committed?(step: DiscoverStep): void;
  /** Every public providers' step that committed. */
  publicCommitted?(step: PublicStep): void;
  now?(): number;
}

const empty = (generation: number, query: string, decade: number | null, yearsTotal: number): DiscoverySnapshot => Object.freeze({
  state: 'reading', generation, query, decade, year: null, page: 1, revision: null, examined: 0, admitted: 0, excludedUnknownYear: 0,
  unavailable: 0, transientFailures: 0, confirmedDead: 0, titleCount: 0, yearsChecked: 0, yearsTotal, yearsComplete: 0, yearsPending: 0,
  capacityReached: false, retryAfterMs: null, pendingFilePages: Object.freeze([]), message: '',
});

class Ended extends Error {
  constructor(readonly outcome: DiscoveryResult['outcome'], readonly text: string) {
    super(text);
  }
}

export class DiscoveryRunner {
  #snapshot: DiscoverySnapshot = { ...empty(0, '', null, 0), state: 'idle' };
  #listeners = new Set<(snapshot: DiscoverySnapshot) => void>();
  #generation = 0;
  #run: { controller: AbortController; done: Promise<unknown> } | undefined;
  #disposed = false;

  constructor(private readonly host: DiscoveryHost) {}

  snapshot(): DiscoverySnapshot {
    return this.#snapshot;
  }

  subscribe(listener: (snapshot: DiscoverySnapshot) => void): () => void {
    this.#listeners.add(listener);
    listener(this.#snapshot);
    return () => void this.#listeners.delete(listener);
  }

  #set(change: Partial<DiscoverySnapshot>): void {
    this.#snapshot = Object.freeze({ ...this.#snapshot, ...change });
    for (const listener of [...this.#listeners]) {
      try {
        listener(this.#snapshot);
      } catch {
        this.#listeners.delete(listener);
      }
    }
  }

  async discover(text: string, signal: AbortSignal | undefined, action: DiscoveryAction, decade: number | null = null, view?: DiscoverView): Promise<DiscoveryResult> {
    if (this.#disposed) throw new Error(DISCOVERY_CLOSED);
    if (!DECADES.includes(decade as number) && decade !== null) throw new Error(DECADE_INVALID);
    if (!isArchiveText(text, 256, true)) throw new Error(SEARCH_TEXT_INVALID);
    const query = text.trim();
    if (query === '' && decade !== null && decade >= 2000) throw new Error(CURATION_ONLY);
    if (!['search', 'continue', 'rescan'].includes(action)) throw new Error(ACTION_INVALID);
    const scope = this.host.readyScope();
    if (scope === null) throw new Error(NO_SCOPE);
    await this.stop(false);
    const generation = (this.#generation += 1);
    const controller = new AbortController();
    const onAbort = () => controller.abort();
    signal?.addEventListener('abort', onAbort, { once: true });
    this.#set(empty(generation, query, decade, query === '' ? (decade === null ? 40 : 10) : 0));
    let committed = false;
    const current = () => generation === this.#generation && !controller.signal.aborted && this.host.readyScope() === scope;
    const guard = <T>(value: T): T => {
      if (!current()) throw new DOMException(CANCELED, 'AbortError');
      return value;
    };
    const progress = async (year: number | null): Promise<DiscoveryProgress> => {
      this.#set({ state: 'reading', message: 'Reading saved Archive progress…', year });
      const read = guard(await this.host.catalog.progress({ query, year, ...(decade !== null ? { decade } : {}) }, controller.signal));
      this.#set({ revision: read.revision, titleCount: read.titleCount, page: read.nextPage, retryAfterMs: read.retryAfterMs });
      return read;
    };
    const step = async (year: number | null, page: number, restart: boolean): Promise<DiscoverStep> => {
      this.#set({ state: 'discovering', message: year === null ? 'Checking Archive search candidates…' : `Checking Archive candidates for ${year}…` });
      const receipt = guard(await this.host.catalog.discoverStep({
        query, year, page, expectedRevision: this.#snapshot.revision ?? '0', ...(decade !== null ? { decade } : {}),
        ...(restart ? { restart } : {}), ...(year === null && view ? { view } : {}),
      }, controller.signal));
      committed = true;
      const s = this.#snapshot;
      this.#set({
        revision: receipt.revision, titleCount: receipt.titleCount, pendingFilePages: Object.freeze([...receipt.pendingFilePages]),
        examined: s.examined + receipt.examined, admitted: s.admitted + receipt.admitted,
        excludedUnknownYear: s.excludedUnknownYear + receipt.excludedUnknownYear, unavailable: s.unavailable + receipt.unavailable,
        transientFailures: s.transientFailures + receipt.transientFailures, confirmedDead: s.confirmedDead + receipt.confirmedDead,
        capacityReached: receipt.capacityReached, retryAfterMs: receipt.retryAfterMs, page: receipt.nextPage ?? page,
      });
      try {
        this.host.committed?.(receipt);
      } catch {
        // The hook's failure leaves the step committed.
      }
      return receipt;
    };
    const now = () => this.host.now?.() ?? Date.now();
    const run = (async (): Promise<DiscoveryResult> => {
      try {
        const outcome = query === '' ? await this.#curated(decade, action === 'rescan', progress, step, now)
          : await this.#named(query, action === 'rescan', view, progress, step, now, controller.signal, guard);
        return this.#finish(outcome.outcome, outcome.text);
      } catch (error) {
        if (error instanceof Ended) return this.#finish(error.outcome, error.text);
        if (!current()) {
          if (committed) return { revision: this.#snapshot.revision ?? '0', outcome: 'canceled', examined: this.#snapshot.examined, admitted: this.#snapshot.admitted };
          throw new DOMException(CANCELED, 'AbortError');
        }
        const reread = await progress(this.#snapshot.year).then(() => true, () => false);
        if (committed && reread && error instanceof Error && error.message === ARCHIVE_SOURCE_FAILED) {
          this.#set({ transientFailures: this.#snapshot.transientFailures + 1 });
          return this.#finish('waiting', 'Some archive sources could not be checked. Saved matches are available; Search can continue later.');
        }
        this.#set({ state: 'failed', message: FAILED });
        throw new Error(FAILED);
      } finally {
        signal?.removeEventListener('abort', onAbort);
      }
    })();
    this.#run = { controller, done: run.catch(() => undefined) };
    return run;
  }

  #finish(outcome: DiscoveryResult['outcome'], text: string): DiscoveryResult {
    this.#set({ state: outcome, message: text });
    const s = this.#snapshot;
    return { revision: s.revision ?? '0', outcome, examined: s.examined, admitted: s.admitted };
  }

  /** Ends a named search when its progress says there is nothing to step; otherwise answers the page. */
  #checkProgress(read: DiscoveryProgress, partial: boolean, partialText: string, waitingText: string, now: () => number): number {
    if (read.complete) throw partial ? new Ended('partial', partialText) : new Ended('complete', COMPLETE_DONE);
    if (read.capacityReached || read.nextPage > 20) throw new Ended('capacity', 'The bounded Archive search reached its page limit.');
    if (read.retryAfterMs !== null && read.retryAfterMs > now()) throw new Ended('waiting', waitingText);
    return read.nextPage;
  }

  async #named(query: string, rescan: boolean, view: DiscoverView | undefined,
    progress: (year: number | null) => Promise<DiscoveryProgress>, step: (year: number | null, page: number, restart: boolean) => Promise<DiscoverStep>,
    now: () => number, signal: AbortSignal, guard: <T>(value: T) => T): Promise<{ outcome: DiscoveryResult['outcome']; text: string }> {
    let read = await progress(null);
    let partial = false;
    const usePublic = this.host.publicStep && view?.favoritesOnly !== true;
    if (usePublic) {
      this.#set({ state: 'discovering', message: 'Checking public archive sources…' });
      const receipt = guard(await this.host.catalog.publicDiscoverStep({
        expectedRevision: this.#snapshot.revision ?? '0', query, decade: this.#snapshot.decade, languageMode: view?.languageMode ?? 'all',
        contentType: view?.contentType ?? 'all', curatedOnly: view?.curatedOnly ?? false, favoritesOnly: false, restart: rescan,
      }, signal));
      const s = this.#snapshot;
      this.#set({ revision: receipt.revision, examined: s.examined + receipt.examined, admitted: s.admitted + receipt.admitted });
      partial = receipt.more || receipt.providers.some((provider) => provider.state !== 'complete');
      try {
        this.host.publicCommitted?.(receipt);
      } catch {
        // The hook's failure leaves the step committed.
      }
      read = await progress(null);
    }
    let page = rescan ? 1 : read.nextPage;
    if (!rescan) page = this.#checkProgress(read, partial, PARTIAL_DONE, 'Archive is temporarily unavailable. Saved progress will be retried after its deadline.', now);
    const steps = usePublic ? 2 : 3;
    let admitted = 0;
    for (let i = 0; i < steps; i += 1) {
      const receipt = await step(null, page, rescan && i === 0);
      if (receipt.transientFailures > 0 || (receipt.retryAfterMs !== null && receipt.retryAfterMs > 0)) {
        return { outcome: 'waiting', text: 'Some archive checks were inconclusive. Search resumes the saved page after its retry deadline.' };
      }
      if (receipt.capacityReached) return { outcome: 'capacity', text: 'The bounded Archive search reached its page limit; other matches may exist.' };
      if (receipt.nextPage === null) return partial ? { outcome: 'partial', text: PARTIAL_DONE } : { outcome: 'complete', text: COMPLETE_DONE };
      admitted += receipt.admitted;
      const found = view ? (receipt.newVisibleMatches ?? 0) > 0 : receipt.admitted > 0;
      if (found || i === steps - 1) break;
      page = this.#checkProgress(await progress(null), partial, 'Some sources have more results or are unavailable. Search continues the saved search.',
        'Saved Archive progress is waiting for its retry deadline.', now);
    }
    return admitted > 0
      ? { outcome: 'partial', text: 'Archive candidates were saved. Search continues from the saved page.' }
      : { outcome: 'partial', text: 'No suitable entries in the checked pages. Search continues the saved search.' };
  }

  async #curated(decade: number | null, rescan: boolean, progress: (year: number | null) => Promise<DiscoveryProgress>,
    step: (year: number | null, page: number, restart: boolean) => Promise<DiscoverStep>, now: () => number) {
    const first = decade ?? 1960;
    const last = decade === null ? 1999 : decade + 9;
    let latestRetry: number | null = null;
    for (let year = first; year <= last; year += 1) {
      const read = await progress(year);
      const s = this.#snapshot;
      this.#set({ yearsChecked: s.yearsChecked + 1 });
      if (read.retryAfterMs !== null && read.retryAfterMs > now()) {
        latestRetry = Math.max(latestRetry ?? 0, read.retryAfterMs);
        this.#set({ yearsPending: this.#snapshot.yearsPending + 1, retryAfterMs: latestRetry });
        continue;
      }
      if (!rescan && read.complete) {
        this.#set({ yearsComplete: this.#snapshot.yearsComplete + 1 });
        continue;
      }
      if (!rescan && (read.capacityReached || read.nextPage > 20)) {
        this.#set({ capacityReached: true });
        continue;
      }
      const receipt = await step(year, rescan ? 1 : read.nextPage, rescan);
      if (receipt.nextPage === null && !receipt.capacityReached && receipt.transientFailures === 0) {
        this.#set({ yearsComplete: this.#snapshot.yearsComplete + 1 });
      } else if (!receipt.capacityReached) this.#set({ yearsPending: this.#snapshot.yearsPending + 1 });
    }
    const s = this.#snapshot;
    return s.yearsComplete === s.yearsTotal
      ? { outcome: 'complete' as const, text: 'All selected year searches reached their native completion checkpoints.' }
      : { outcome: 'partial' as const, text: 'The bounded year pass finished. Saved year cursors remain available for explicit Continue; counts below ten are valid.' };
  }

  /** Aborts the running search and waits for it; the snapshot says it was canceled. */
  async stop(say = true): Promise<void> {
    const run = this.#run;
    if (!run) return;
    this.#run = undefined;
    this.#generation += 1;
    run.controller.abort();
    await run.done;
    if (say) this.#set({ state: 'canceled', message: STOPPED });
  }

  suspend(): Promise<void> {
    return this.stop();
  }

  async dispose(): Promise<void> {
    await this.stop(false);
    this.#disposed = true;
    this.#set({ state: 'disposed' });
    this.#listeners.clear();
  }
}

/** The library's status line for a snapshot; empty when nothing should show. */
export function discoveryStatus(snapshot: DiscoverySnapshot, results: number, nowMs: number): string {
  const retry = snapshot.retryAfterMs !== null && snapshot.retryAfterMs > nowMs;
  const seconds = retry ? Math.ceil((snapshot.retryAfterMs! - nowMs) / 1000) : 0;
  const retryText = `Search in ${seconds} ${seconds === 1 ? 'second' : 'seconds'}.`;
  switch (snapshot.state) {
    case 'reading':
      return 'Preparing search…';
    case 'discovering':
      return snapshot.examined > 0 ? `Checking… ${snapshot.examined} items checked.` : 'Checking items…';
    case 'complete':
      if (results > 0) return 'Search finished. Browse the results.';
      return snapshot.pendingFilePages.length > 0 ? 'More items remain to check.' : 'No matching saved videos. Try another search.';
    case 'partial':
      if (snapshot.query === '' && snapshot.capacityReached && snapshot.yearsPending === 0) return 'Some searches reached their limit. Browse the saved results.';
      if (retry) return `Search paused. ${retryText}`;
      if (snapshot.transientFailures > 0) return 'Some checks couldn’t finish. Search to try again.';
      return snapshot.examined > 0 ? `Checked ${snapshot.examined} items. Search again to continue.` : 'More checks remain. Search again to continue.';
    case 'waiting':
      return retry ? `Search paused. ${retryText}` : 'Search paused. Search to try again.';
    case 'capacity':
      return 'This search reached its limit. Try another search.';
    case 'canceled':
      return retry ? `Search canceled. ${retryText}` : 'Search canceled. Search when ready.';
    case 'failed':
      return retry ? `Search couldn’t finish. ${retryText}` : 'Search couldn’t finish. Search to try again.';
    default:
      return '';
  }
}
