// Turns a scrolling position into page reads. It keeps at most three pages of 50 rows, runs
// the reads one after another, and drops every result of a generation that a new query or a
// new catalog revision has replaced. A stale revision is re-read at most twice in a row.

import { CatalogQueryError, type CatalogPage, type ChannelRow, type Filter, type GeographyFilter, type PageRequest, type Sort } from './catalog_query';
import type { SportsScope } from './sports_vocabulary';

export const PAGE_SIZE = 50;
const MAX_PAGES = 3;
const MAX_PENDING = 3;
const MAX_STALE_REREADS = 2;

export interface WindowInput {
  query: string;
  filter: Filter;
  favoritesOnly?: boolean;
  geography?: GeographyFilter;
  sort: Sort;
  hideAdult?: boolean;
  sports?: SportsScope;
  historyIds?: string[];
}

export interface WindowHost {
  query(request: Omit<PageRequest, 'requestId'>, signal: AbortSignal): Promise<CatalogPage>;
  /** The catalog revision the next generation expects, or null when none is known. */
  revision(): string | null;
  changed(): void;
}

export type WindowState = 'closed' | 'error' | 'ready' | 'pending' | 'uninitialized';

export class ChannelWindow {
  private generation = 0;
  private controller = new AbortController();
  private work: Promise<void> = Promise.resolve();
  private readonly pages = new Map<number, ChannelRow[]>();
  private readonly requests = new Set<number>();
  private input: WindowInput | null = null;
  private expectedRevision: string | null = null;
  private viewRevision: string | null = null;
  // A sports page is fenced by the guide it was matched against as well.
  private guideRevision: string | null = null;
  private key: string | null = null;
  private identity = '';
  private staleRereads = 0;
  private closed = false;
  private count = 0;
  private counted = false;
  private failure = false;
  private failureCode: string | null = null;

  constructor(private readonly host: WindowHost) {}

  /** Starts a new generation unless the input, identity and catalog revision are unchanged. */
  reset(input: WindowInput, identity = ''): void {
    if (this.closed) return;
    this.identity = identity;
    const revision = this.host.revision();
    const key = JSON.stringify([input, identity, revision]);
    if (key === this.key) return;
    this.key = key;
    this.generation += 1;
    this.controller.abort(new DOMException('Channel query superseded.', 'AbortError'));
    this.controller = new AbortController();
    this.input = structuredClone(input);
    this.expectedRevision = revision;
    this.viewRevision = null;
    this.guideRevision = null;
    this.pages.clear();
    this.requests.clear();
    this.counted = false;
    this.failure = false;
    this.failureCode = null;
    this.count = 0;
    this.ensure(0);
  }

  /** Makes sure the page holding `index` is loaded or being read. */
  ensure(index: number): void {
    if (this.closed || this.failure || !this.input || index < 0 || (this.counted && index >= this.count)) return;
    if (this.rowAt(index, false) !== undefined || this.requests.size >= MAX_PENDING) return;
    let start = index - (index % PAGE_SIZE);
    // A held page that is shorter than a full page was cut by a catalog change: read from the index.
    if (this.pages.has(start)) start = index;
    if (this.requests.has(start)) return;
    this.requests.add(start);
    const generation = this.generation;
    const signal = this.controller.signal;
    const input = this.input;
    this.work = this.work.then(async () => {
      if (generation !== this.generation || this.closed) return;
      try {
        const request: Omit<PageRequest, 'requestId'> = {
          schemaVersion: 1, ...input, pageSize: PAGE_SIZE, startIndex: start,
          ...(this.expectedRevision !== null ? { expectedCatalogRevision: this.expectedRevision } : {}),
          ...(this.viewRevision !== null ? { expectedViewRevision: this.viewRevision } : {}),
          ...(this.guideRevision !== null && input.sports ? { expectedGuideRevision: this.guideRevision } : {}),
        };
        const page = await this.host.query(request, signal);
        if (generation !== this.generation || this.closed) return;
        if (page.startIndex !== start) throw new Error('Catalog window mismatch.');
        this.accept(page);
        this.staleRereads = 0;
      } catch (error) {
        this.readFailed(error, generation, signal);
      } finally {
        if (generation === this.generation && !this.closed) {
          this.requests.delete(start);
          try { this.host.changed(); } catch (error) { this.markFailed(null); void error; }
        }
      }
    });
  }

  private accept(page: CatalogPage): void {
    if ((this.expectedRevision !== null && page.catalogRevision !== this.expectedRevision) ||
      (this.viewRevision !== null && page.viewRevision !== this.viewRevision)) {
      throw new Error('Catalog window revision mismatch.');
    }
    if (this.input?.sports) {
      if (page.guideRevision === undefined) throw new CatalogQueryError('invalid-page');
      if (this.guideRevision !== null && page.guideRevision !== this.guideRevision) throw new CatalogQueryError('view-stale');
      this.guideRevision = page.guideRevision;
    }
    this.expectedRevision = page.catalogRevision;
    this.viewRevision = page.viewRevision;
    this.count = page.totalCount;
    this.counted = true;
    this.pages.delete(page.startIndex);
    this.pages.set(page.startIndex, page.rows);
    while (this.pages.size > MAX_PAGES) this.pages.delete(this.pages.keys().next().value as number);
  }

  private readFailed(error: unknown, generation: number, signal: AbortSignal): void {
    if (generation !== this.generation || signal.aborted || this.closed) return;
    const code = error instanceof CatalogQueryError ? error.code : null;
    if ((code === 'catalog-stale' || code === 'view-stale') && this.staleRereads < MAX_STALE_REREADS) {
      this.staleRereads += 1;
      const input = this.input!;
      queueMicrotask(() => {
        this.key = null;
        this.reset(input, this.identity);
      });
      return;
    }
    this.markFailed(code);
  }

  private markFailed(code: string | null): void {
    this.failure = true;
    this.failureCode = code;
    this.pages.clear();
    this.count = 0;
  }

  private rowAt(index: number, touch: boolean): ChannelRow | undefined {
    for (const [start, rows] of this.pages) {
      if (index >= start && index < start + rows.length) {
        if (touch) { this.pages.delete(start); this.pages.set(start, rows); }
        return rows[index - start];
      }
    }
    return undefined;
  }

  /** A loaded row; a hit keeps its page among the most recently used. */
  row(index: number): ChannelRow | undefined {
    return this.rowAt(index, true);
  }

  indexOf(id: string): number {
    for (const [start, rows] of this.pages) {
      const at = rows.findIndex((row) => row.id === id);
      if (at >= 0) return start + at;
    }
    return -1;
  }

  /** Resolves when every queued read has run. */
  settled(): Promise<void> {
    return this.work;
  }

  async dispose(): Promise<void> {
    this.closed = true;
    this.controller.abort(new DOMException('Channel window closed.', 'AbortError'));
    this.pages.clear();
    this.requests.clear();
    await this.work;
  }

  get total(): number { return this.count; }
  get countKnown(): boolean { return !this.closed && !this.failure && this.counted; }
  get pending(): boolean { return this.requests.size > 0; }
  get loading(): boolean { return this.pending && !this.counted; }
  get failed(): boolean { return this.failure; }
  get failedBecause(): string | null { return this.failureCode; }
  get loadedRows(): number { let n = 0; for (const rows of this.pages.values()) n += rows.length; return n; }
  get state(): WindowState {
    if (this.closed) return 'closed';
    if (this.failure) return 'error';
    if (this.counted) return 'ready';
    return this.pending ? 'pending' : 'uninitialized';
  }
}
