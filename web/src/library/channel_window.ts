// Turns a scrolling position into page reads. It keeps at most three pages of 50 rows, runs
// the reads one after another, and drops every result of a generation that a new query or a
// new catalog revision has replaced. A stale revision is re-read at most twice in a row.
// After a change it can find the row the user was looking at again (an anchor), and it steps
// to the next or previous channel for channel up and down.

import { CatalogQueryError, type CatalogPage, type ChannelRow, type Filter, type GeographyFilter, type PageRequest, type Sort } from './catalog_query';
import type { SportsScope } from './sports_vocabulary';

export { BROWSING_SUSPENDED } from '../records/joined_jobs';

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
  /** The row to keep in place across a reset; `reject` names ids that make poor anchors. */
  captureAnchor?(reject?: (id: string) => boolean): Anchor | null;
  /** The anchor's row is at `index` now (`id` null when the list is empty): scroll and refocus. */
  restoreAnchor?(anchor: Anchor, index: number, id: string | null): void;
}

/** A channel to find again: its id, its index when taken, and the ids just after and before it. */
export interface Anchor {
  id: string;
  index: number;
  alternatives: string[];
}

const MAX_ANCHOR_IDS = 3;
// The pending set's markers for a relocation and a channel step, which have no page start of their own.
const RELOCATING = -1;
const STEPPING = -2;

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
  // A read was refused while browsing was suspended: nothing more is read until the next reset.
  private suspended = false;
  private failureMessage: string | null = null;

  constructor(private readonly host: WindowHost) {}

  /**
   * Starts a new generation unless the input, identity and catalog revision are unchanged. With
   * `keepAnchor` the row the host names is found again in the new generation.
   */
  reset(input: WindowInput, identity = '', keepAnchor = false, reject?: (id: string) => boolean): void {
    if (this.closed) return;
    this.identity = identity;
    const revision = this.host.revision();
    const key = JSON.stringify([input, identity, revision]);
    if (key === this.key) return;
    const anchor = keepAnchor ? (this.host.captureAnchor?.(reject) ?? null) : null;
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
    this.failureMessage = null;
    this.suspended = false;
    // While an anchor is found again the list keeps its height.
    if (!anchor) this.count = 0;
    if (anchor) this.relocate(anchor);
    else this.ensure(0);
  }

  /** A request of this generation: its input, the revisions known so far, and `placement`. */
  private request(input: WindowInput, placement: { startIndex: number } | { anchorId: string }): Omit<PageRequest, 'requestId'> {
    return {
      schemaVersion: 1, ...input, pageSize: PAGE_SIZE, ...placement,
      ...(this.expectedRevision !== null ? { expectedCatalogRevision: this.expectedRevision } : {}),
      ...(this.viewRevision !== null ? { expectedViewRevision: this.viewRevision } : {}),
      ...(this.guideRevision !== null && input.sports ? { expectedGuideRevision: this.guideRevision } : {}),
    };
  }

  /**
   * Queues `read` on the work chain for the current generation, with `marker` in the pending
   * set while it runs. The read gets a page reader that checks and accepts each reply, and
   * answers null once the generation has passed (the read then stops).
   */
  private queue(marker: number, read: (page: (placement: { startIndex: number } | { anchorId: string }) => Promise<CatalogPage | null>) => Promise<void>): Promise<void> {
    this.requests.add(marker);
    const generation = this.generation;
    const signal = this.controller.signal;
    const input = this.input!;
    const current = (): boolean => generation === this.generation && !this.closed;
    const page = async (placement: { startIndex: number } | { anchorId: string }): Promise<CatalogPage | null> => {
      if (!current()) return null;
      const reply = await this.host.query(this.request(input, placement), signal);
      if (!current()) return null;
      if ('startIndex' in placement && reply.startIndex !== placement.startIndex) throw new Error('Catalog window mismatch.');
      this.accept(reply);
      return reply;
    };
    this.work = this.work.then(async () => {
      if (!current()) return;
      try {
        await read(page);
      } catch (error) {
        this.readFailed(error, generation, signal);
      } finally {
        if (current()) {
          this.requests.delete(marker);
          try { this.host.changed(); } catch (error) { this.markFailed(null); void error; }
        }
      }
    });
    return this.work;
  }

  /** Finds the anchor's row in the new generation and hands its index to the host. */
  private relocate(anchor: Anchor): void {
    void this.queue(RELOCATING, async (page) => {
      let last: CatalogPage | null = null;
      let found: string | null = null;
      for (const id of [anchor.id, ...anchor.alternatives].slice(0, MAX_ANCHOR_IDS)) {
        const reply = await page({ anchorId: id });
        if (!reply) return;
        last = reply;
        if (reply.anchorIndex !== null) { found = id; break; }
      }
      if (!last) throw new Error('Catalog anchor unavailable.');
      let index: number;
      let restored: string | null;
      if (found === null) {
        // None of the anchor's channels is left: keep the old position as far as the list reaches.
        index = Math.max(0, Math.min(anchor.index, last.totalCount - 1));
        const reply = await page({ startIndex: index });
        if (!reply) return;
        if (reply.totalCount > 0 && reply.rows.length === 0) throw new Error('Catalog anchor window mismatch.');
        restored = reply.rows[0]?.id ?? null;
      } else {
        index = last.anchorIndex!;
        if (last.rows[index - last.startIndex]?.id !== found) {
          const reply = await page({ startIndex: index });
          if (!reply) return;
          if (reply.rows[0]?.id !== found) throw new Error('Catalog anchor mismatch.');
        }
        restored = found;
      }
      this.staleRereads = 0;
      this.host.restoreAnchor?.(anchor, index, restored);
    });
  }

  /**
   * Channel up and down: finds the channel `step` away from `selected` (from the first or the
   * last channel when nothing is selected or it is gone), wrapping around, and hands it to
   * `found` unless it is the selected one itself.
   */
  adjacent(selected: string | null, step: 1 | -1, found: (row: ChannelRow, index: number) => void): Promise<void> {
    if (this.closed || this.failure || this.suspended || !this.input) return this.work;
    return this.queue(STEPPING, async (page) => {
      const first = await page(selected === null ? { startIndex: 0 } : { anchorId: selected });
      if (!first || first.totalCount === 0) return;
      const count = first.totalCount;
      const target = first.anchorIndex === null
        ? (step > 0 ? 0 : count - 1)
        : (first.anchorIndex + step + count) % count;
      let held = first;
      if (target < first.startIndex || target >= first.startIndex + first.rows.length) {
        const reply = await page({ startIndex: target - (target % PAGE_SIZE) });
        if (!reply) return;
        held = reply;
      }
      const row = held.rows[target - held.startIndex];
      if (!row) throw new Error('Catalog adjacency mismatch.');
      if (row.id !== selected) found(row, target);
    });
  }

  /** Makes sure the page holding `index` is loaded or being read. */
  ensure(index: number): void {
    if (this.closed || this.failure || this.suspended || !this.input || index < 0 || (this.counted && index >= this.count)) return;
    // A relocation reads its own pages; the rows in view follow once it has placed the list.
    if (this.requests.has(RELOCATING)) return;
    if (this.rowAt(index, false) !== undefined || this.requests.size >= MAX_PENDING) return;
    let start = index - (index % PAGE_SIZE);
    // A held page that is shorter than a full page was cut by a catalog change: read from the index.
    if (this.pages.has(start)) start = index;
    if (this.requests.has(start)) return;
    void this.queue(start, async (page) => {
      const reply = await page({ startIndex: start });
      if (reply) this.staleRereads = 0;
    });
  }

  /**
   * Reads the page after the last one in view (rows [`first`, `last`)) while nothing else is
   * being read and it fits beside them in the pages kept, so a scroll on finds its rows loaded.
   */
  readAhead(first: number, last: number): void {
    const lastPage = Math.floor((last - 1) / PAGE_SIZE);
    const span = lastPage - Math.floor(first / PAGE_SIZE) + 1;
    if (last > first && span < MAX_PAGES && this.requests.size === 0) this.ensure((lastPage + 1) * PAGE_SIZE);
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
    if (error instanceof DOMException && error.name === 'AbortError') {
      // Browsing was paused (the host refused, or aborted the read when the live library was
      // left): not a failure. The list waits, and the next reset, even with the same input, reads again.
      this.suspended = true;
      this.key = null;
      return;
    }
    const code = error instanceof CatalogQueryError ? error.code : null;
    if ((code === 'catalog-stale' || code === 'view-stale') && this.staleRereads < MAX_STALE_REREADS) {
      this.staleRereads += 1;
      const input = this.input!;
      queueMicrotask(() => {
        this.key = null;
        this.reset(input, this.identity, true);
      });
      return;
    }
    this.markFailed(code, error instanceof Error ? error.message : null);
  }

  private markFailed(code: string | null, message: string | null = null): void {
    this.failure = true;
    this.failureCode = code;
    this.failureMessage = message;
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
  /** The message of the failure, for diagnostics. */
  get failedMessage(): string | null { return this.failureMessage; }
  /** A read was refused while browsing was suspended and waits for the next reset. */
  get waiting(): boolean { return this.suspended; }
  get loadedRows(): number { let n = 0; for (const rows of this.pages.values()) n += rows.length; return n; }
  get state(): WindowState {
    if (this.closed) return 'closed';
    if (this.failure) return 'error';
    if (this.counted) return 'ready';
    return this.pending ? 'pending' : 'uninitialized';
  }
}
