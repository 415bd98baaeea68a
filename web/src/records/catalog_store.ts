// The saved catalog as the page holds it: the document, its counters and the chain of catalog
// writes. Every owner reads it here at use time; the channel lists follow `listing`, which moves
// when the catalog's views are redrawn and the lists should read the saved catalog again.
import { emptyCatalog, type CatalogDocument } from './catalog_document';
import { Store } from './store';

export interface CatalogState {
  readonly document: CatalogDocument;
  /** Counts in-memory changes; a review or selection made under another count is stale. */
  readonly revision: number;
  /** The revision text storage last confirmed ("0" before anything was read or written). */
  readonly persistedRevision: string;
  /** True once start-up has read the saved catalog and the lists may browse it. */
  readonly browseReady: boolean;
  /** Moves when the lists' view changes without a new stored catalog (a group edit, a cleanup). */
  readonly browseViewRevision: number;
}

export class CatalogStore extends Store<CatalogState> {
  #writes: Promise<unknown> = Promise.resolve();
  /** Moves each time the lists should read the saved catalog again. */
  readonly listing = new Store<number>(0);

  constructor(initial: Partial<CatalogState> = {}) {
    super({ document: emptyCatalog(), revision: 0, persistedRevision: '0', browseReady: false, browseViewRevision: 0, ...initial });
  }

  get document(): CatalogDocument {
    return this.get().document;
  }

  get revision(): number {
    return this.get().revision;
  }

  get persistedRevision(): string {
    return this.get().persistedRevision;
  }

  get browseReady(): boolean {
    return this.get().browseReady;
  }

  get browseViewRevision(): number {
    return this.get().browseViewRevision;
  }

  /** Takes `document` as the catalog; with `persistedRevision` when storage confirmed it in the same step. */
  adopt(document: CatalogDocument, persistedRevision?: string): void {
    this.update((state) => ({
      ...state,
      document,
      revision: state.revision + 1,
      ...(persistedRevision === undefined ? {} : { persistedRevision }),
    }));
  }

  /** Counts a change that keeps the document, so that work prepared before it is seen as stale. */
  touch(): void {
    this.update((state) => ({ ...state, revision: state.revision + 1 }));
  }

  /** Records the revision storage confirmed. */
  confirm(persistedRevision: string): void {
    if (persistedRevision !== this.persistedRevision) this.update((state) => ({ ...state, persistedRevision }));
  }

  markBrowseReady(): void {
    if (!this.browseReady) this.update((state) => ({ ...state, browseReady: true }));
  }

  moveBrowseView(): void {
    this.update((state) => ({ ...state, browseViewRevision: state.browseViewRevision + 1 }));
  }

  /** Tells the lists to read the saved catalog again. */
  relist(): void {
    this.listing.update((count) => count + 1);
  }

  /** Runs `work` after every catalog write before it; one failed write does not block the next. */
  mutate<T>(work: () => Promise<T>): Promise<T> {
    const step = this.#writes.then(work, work);
    this.#writes = step.catch(() => undefined);
    return step;
  }

  /** Settles once every catalog write queued so far has. */
  get writes(): Promise<unknown> {
    return this.#writes;
  }
}
