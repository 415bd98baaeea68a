// The Zorvtra library view: the saved titles page by page (only the rows near the visible part
// are in the document), a title's details and videos, favourites, removal with confirmation, the
// titles whose files are not all checked, the online search, and the downloads on this device.
// Every read or action runs under one generation with its own abort; a newer one supersedes it.
import type { ArchiveCatalog, ArchiveFile, ArchiveTitle, BrowseOptions, CatalogPage, FilesPage, LanguageMode, ProgressPage, RemoveTarget, TitleFileProgress } from './catalog_client';
import { discoveryStatus, type DiscoveryRunner } from './discovery';
import type { DownloadController, DownloadSnapshot } from './download_controller';
import type { DownloadEntry } from './downloads_client';
import { CONFIRMED_DEAD, type ArchiveSelection } from './archive_player';
import { PLAYBACK_TEXTS } from './playback_client';
import { ArtworkLoader, type ArtworkSnapshot } from './artwork';
import { archiveDateRows, durationText, fileDetailRows } from './file_details';
import { SeriesPanel, type SeriesSuggestions } from './series';

export const TITLE_LIMIT = 1_400;
export const ROW_HEIGHT = 64;
const PAGE_SIZE = 50;
const PENDING_PAGE = 5;
const FILE_PAGE = 50;
const SAVED_PAGE = 25;
/** Rows kept in the document beyond the visible ones, above and below. */
const OVERSCAN = 8;
const NEAR_END_PX = 120;

export const WAITING_TEXT = 'Archive browsing is waiting for local storage.';
export const CLEANUP_TEXT = 'Archive cleanup could not be confirmed.';
export const FAILED_TEXT = 'Archive request could not finish. Retry, or search online explicitly.';
export const CONTINUATION_CHANGED = 'Saved Archive title continuation changed.';
const MORE_FAILED = 'More saved titles could not load. Change the search to retry.';
const CANCELLATION_UNCONFIRMED = 'Native command cancellation could not be confirmed.';
const CONFIRMED_DEAD_SHOWN = 'This file was confirmed unavailable and removed from playable results.';

export interface LibraryHooks {
  input: HTMLInputElement;
  catalog: ArchiveCatalog;
  readyScope(): string | null;
  browseOptions(): Required<Pick<BrowseOptions, 'decade' | 'favoritesOnly' | 'contentType' | 'languageMode'>>;
  discovery?: DiscoveryRunner;
  downloads?: DownloadController;
  onSelect(selection: ArchiveSelection, signal: AbortSignal): Promise<void>;
  onPlaySaved(entry: DownloadEntry, revision: string, signal: AbortSignal): Promise<void>;
  /** The archive runtime scope (the library need not be shown), for clearing it from Settings. */
  runtimeScope?(): string | null;
  /** Stops archive playback inside a removed scope before the core removes it. */
  beforeRemove?(target: RemoveTarget, signal: AbortSignal): Promise<void>;
  onTitleSelected?(): void;
  /** Clears the decade, the language choice and the search text, keeping Favorites. */
  clearFilters?(): void;
  /** Show suggestions for a named search. */
  seriesLookup?(query: string, signal: AbortSignal): Promise<SeriesSuggestions | null>;
  /** The library's archive index revision: every revision a read or a commit answered goes to it. */
  index?: { readonly revision: string | null; recordRevision(revision: string): void };
  now?(): number;
}

export interface LibraryElements {
  panel: HTMLElement;
  results: HTMLElement;
  spacer: HTMLElement;
  status: HTMLElement;
  cancel: HTMLButtonElement;
  loaded: HTMLElement;
  progress: HTMLElement;
  explore: HTMLDetailsElement;
  exploreSummary: HTMLElement;
  exploreList: HTMLElement;
  downloads: HTMLDetailsElement;
  downloadsSummary: HTMLElement;
  downloadsBody: HTMLElement;
  details: HTMLElement;
  onlineSearch: HTMLButtonElement;
  /** The "Filters" disclosure (the language list). */
  filters?: HTMLDetailsElement;
  footer?: HTMLElement;
  /** Where "Clear filters" shows when no favourite matches the filters. */
  emptyActions?: HTMLElement;
  /** The "Show suggestions" group. */
  series?: HTMLElement;
  /** The settings panel that gets the "Zorvtra library" group. */
  management?: HTMLElement | undefined;
}

type Runner = (signal: AbortSignal) => Promise<string | void>;

const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';
const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, props: Partial<HTMLElementTagNameMap[K]> = {}, ...children: Array<Node | string>): HTMLElementTagNameMap[K] {
  const element = Object.assign(document.createElement(tag), props);
  element.append(...children);
  return element;
}

const KIND_WORDS: Record<string, string> = { tv: 'TV show', movie: 'Movie', short: 'Short video' };

/** The kind a title row says: the provider item's content type when it came from there. */
export function kindText(title: ArchiveTitle): string {
  if (title.contentTypeProvenance === 'provider-item' && title.contentType) return KIND_WORDS[title.contentType] ?? 'Video';
  return 'Video';
}

/** The subtitle of a title row: year (provider titles), kind and count. */
export function titleSubtitle(title: ArchiveTitle): string {
  const provider = title.providerId !== undefined;
  const parts = [];
  if (provider && title.releaseYear !== null) parts.push(String(title.releaseYear));
  parts.push(kindText(title), provider ? plural(title.fileCount, 'file') : plural(title.fileCount, 'video'));
  return parts.join(' · ');
}

/** A file the core confirmed gone. */
export const fileDead = (file: ArchiveFile) => file.availability === 'dead';
/** A provider's file that is no playback candidate (details only). */
export const fileUnplayable = (file: ArchiveFile) => file.providerFacts !== undefined && !file.providerFacts.playbackCandidate;

/** The first file of a title's first page that can be played, or undefined. */
export async function firstPlayableFile(catalog: Pick<ArchiveCatalog, 'files'>, titleRef: string, revision: string,
  signal?: AbortSignal): Promise<ArchiveFile | undefined> {
  const page = await catalog.files(titleRef, revision, 0, FILE_PAGE, signal);
  return page.files.find((file) => !fileDead(file) && !fileUnplayable(file));
}

const GENERIC = /^(video|movie|file|clip|track|part)[ _-]?\d*$/i;

/** What a file row is called: its title, a readable base name, or "Video" and its position. */
export function fileName(file: ArchiveFile, position: number, single: boolean): string {
  const base = file.fileName.replace(/\.[A-Za-z0-9]{1,5}$/, '');
  if (file.title !== file.fileName && file.title !== base) return file.title;
  const spaced = base.replace(/_/g, ' ');
  if (/[A-Za-z]{2}/.test(spaced) && !/^[0-9a-f-]{24,}$/i.test(base) && !GENERIC.test(base)) return spaced;
  return single ? 'Video' : `Video ${position}`;
}

/** The progress line of the downloads section. */
export function downloadLine(snapshot: DownloadSnapshot): string {
  switch (snapshot.state) {
    case 'canceling':
      return 'Canceling download…';
    case 'saving':
      return 'Saving download…';
    case 'verifying':
      return 'Checking downloaded video…';
    case 'preparing':
      return 'Preparing download…';
    case 'downloading': {
      const progress = snapshot.progress;
      if (progress?.totalBytes && progress.totalBytes !== '0') {
        return `Downloading · ${Math.floor((Number(progress.receivedBytes) * 100) / Number(progress.totalBytes))}%`;
      }
      return 'Downloading…';
    }
    default:
      return snapshot.message;
  }
}

export class ArchiveLibraryView {
  #generation = 0;
  #abort: AbortController | undefined;
  #cleanupFailed = false;
  #page: CatalogPage | undefined;
  #rows: ArchiveTitle[] = [];
  #pending: ProgressPage | undefined;
  #failedContinuation: string | undefined;
  #openTitle: ArchiveTitle | undefined;
  #files: FilesPage | undefined;
  #confirming: string | undefined;
  #selecting = false;
  #savedPage = 0;
  #query = '';
  #suspended = true;
  #key = '';
  readonly #disposers: Array<() => void> = [];
  readonly #artwork: ArtworkLoader;
  readonly #tiles: IntersectionObserver | undefined;
  /** The hero's binding in the artwork cache (one object per open title). */
  #hero: object | undefined;
  /** Files of the open title whose details are shown. */
  readonly #openFiles = new Set<string>();
  #infoOpen = false;
  #reveal: string | undefined;
  #pendingOffset = 0;
  readonly #series: SeriesPanel | undefined;
  #lastTitle: string | undefined;
  #keyboard: (() => void) | undefined;
  /** The settings group with "Clear Zorvtra library", and its own status line. */
  #management: { box: HTMLElement; controls: HTMLElement; status: HTMLElement } | undefined;

  constructor(private readonly hooks: LibraryHooks, private readonly elements: LibraryElements) {
    const { results, cancel, onlineSearch } = elements;
    this.#artwork = new ArtworkLoader((titleRef, revision, signal) => hooks.catalog.artwork(titleRef, revision, signal));
    // Tiles read their artwork only while in view.
    this.#tiles = typeof IntersectionObserver === 'undefined' ? undefined : new IntersectionObserver((entries) => {
      for (const entry of entries) this.#tileSeen(entry.target as HTMLElement, entry.isIntersecting);
    }, { root: results });
    const listen = <E extends Event>(target: EventTarget, type: string, handler: (event: E) => void) => {
      target.addEventListener(type, handler as EventListener);
      this.#disposers.push(() => target.removeEventListener(type, handler as EventListener));
    };
    listen(results, 'scroll', () => {
      this.#renderRows();
      if (results.scrollTop + results.clientHeight >= results.scrollHeight - NEAR_END_PX) void this.#loadMore();
    });
    listen(cancel, 'click', () => this.cancel());
    listen(onlineSearch, 'click', () => void this.searchOnline());
    listen(hooks.input, 'input', () => {
      if (!this.#suspended) void this.query(hooks.input.value);
    });
    listen(elements.downloadsBody, 'click', (event: MouseEvent) => this.#onDownloadsClick(event));
    if (elements.series) {
      this.#series = new SeriesPanel(elements.series, hooks.seriesLookup, (name) => {
        hooks.input.value = name;
        hooks.input.dispatchEvent(new Event('input', { bubbles: true }));
        void this.searchOnline();
      });
    }
    if (elements.management) {
      const controls = el('div');
      const status = el('p', { className: 'zv-archive-management-status' });
      status.setAttribute('role', 'status');
      const heading = el('h4', { id: 'zorvtra-management-heading', textContent: 'Zorvtra library' });
      const box = el('div', { className: 'provider-configuration zv-archive-management' }, heading,
        el('p', { textContent: 'Clear saved Zorvtra videos, favorites and search progress. Live TV, accounts and the program guide are preserved.' }),
        controls, status);
      box.setAttribute('role', 'group');
      box.setAttribute('aria-labelledby', heading.id);
      elements.management.append(box);
      this.#management = { box, controls, status };
      this.#renderManagement();
      this.#disposers.push(() => box.remove());
    }
    if (hooks.downloads) this.#disposers.push(hooks.downloads.subscribe(() => this.#renderDownloads()));
    if (hooks.discovery) this.#disposers.push(hooks.discovery.subscribe(() => this.#renderProgress()));
  }

  /**
   * The revision reads and writes name: the index revision once known (a commit may have moved it
   * past the page shown), else the page's.
   */
  #revision(): string | undefined {
    return this.hooks.index?.revision ?? this.#page?.revision;
  }

  /** The rows this view holds (loaded) and the ones in the document, for tests and the debug getter. */
  counts(): { loaded: number; inDocument: number; total: number } {
    return { loaded: this.#rows.length, inDocument: this.elements.spacer.children.length, total: this.#page?.totalCount ?? 0 };
  }

  #status(text: string): void {
    this.elements.status.textContent = text;
  }

  /** Runs one read or action under a new generation; its busy text shows meanwhile. */
  async #work(busy: string, run: Runner, failure: string | ((error: unknown) => string) = FAILED_TEXT): Promise<boolean> {
    if (this.hooks.readyScope() === null) {
      this.#status(WAITING_TEXT);
      return false;
    }
    if (this.#cleanupFailed) {
      this.#status(CLEANUP_TEXT);
      return false;
    }
    this.#abort?.abort(new DOMException('Superseded.', 'AbortError'));
    const abort = new AbortController();
    this.#abort = abort;
    const generation = (this.#generation += 1);
    this.#status(busy);
    this.elements.cancel.hidden = false;
    try {
      const done = await run(abort.signal);
      if (generation === this.#generation && typeof done === 'string') this.#status(done);
      return generation === this.#generation;
    } catch (error) {
      // An abort whose cancellation the core could not confirm blocks the view until retried.
      if (error instanceof Error && error.message === CANCELLATION_UNCONFIRMED) {
        this.#cleanupFailed = true;
        this.#status(CLEANUP_TEXT);
        return false;
      }
      if (generation !== this.#generation || isAbort(error)) return false;
      this.#status(typeof failure === 'string' ? failure : failure(error));
      return false;
    } finally {
      if (generation === this.#generation) this.elements.cancel.hidden = true;
    }
  }

  /** Aborts the request running; with none running (a suspension, say) the status keeps its last words. */
  cancel(): void {
    const running = !this.elements.cancel.hidden;
    this.#abort?.abort(new DOMException('Canceled.', 'AbortError'));
    this.#generation += 1;
    this.elements.cancel.hidden = true;
    if (running || this.#cleanupFailed) this.#status(this.#cleanupFailed ? CLEANUP_TEXT : 'Archive request canceled.');
  }

  #continuationKey(): string {
    return JSON.stringify([this.#query, this.hooks.browseOptions(), this.hooks.readyScope()]);
  }

  /** Reads the first page for `text` (and the pending files); keeps loaded rows on a re-read when allowed. */
  async query(text: string, keep = false): Promise<void> {
    this.#query = text;
    const key = this.#continuationKey();
    if (key !== this.#key) {
      this.#failedContinuation = undefined;
      this.#artwork.reset(this.hooks.readyScope());
    }
    this.#key = key;
    await this.#work('Filtering saved Archive titles…', async (signal) => {
      const options = this.hooks.browseOptions();
      const page = await this.hooks.catalog.query({ query: text.trim(), expectedRevision: null, offset: 0, pageSize: PAGE_SIZE, ...options }, signal);
      this.hooks.index?.recordRevision(page.revision);
      const pending = await this.#readPending(page.revision, keep ? this.#pendingOffset : 0, signal)
        .catch((error: unknown) => (keep && !isAbort(error) ? this.#readPending(page.revision, 0, signal) : Promise.reject(error)));
      const held = this.#page;
      const keepRows = keep && held && held.revision === page.revision && held.totalCount === page.totalCount;
      this.#rows = keepRows ? [...page.items, ...this.#rows.slice(page.items.length)] : [...page.items];
      if (!keepRows) this.elements.results.scrollTop = 0;
      this.#page = page;
      this.#pending = pending;
      const open = this.#openTitle && this.#rows.find((row) => row.titleRef === this.#openTitle!.titleRef);
      if (!open || this.#files?.revision !== page.revision) {
        this.#openTitle = open ?? undefined;
        this.#files = undefined;
        if (open) await this.#readFiles(open, 0, signal);
      }
      this.#renderAll();
      return this.#summary();
    });
  }

  /** Favourites filtered down to nothing offer to clear the filters (favourites stay). */
  #renderEmptyActions(): void {
    const host = this.elements.emptyActions;
    if (!host) return;
    const options = this.hooks.browseOptions();
    const filtered = this.#query.trim() !== '' || options.decade !== null || options.contentType !== 'all' ||
      options.languageMode === 'english' || options.languageMode === 'unlisted';
    const offer = this.hooks.clearFilters !== undefined && options.favoritesOnly && filtered && this.#rows.length === 0 && (this.#pending?.totalCount ?? 0) === 0;
    host.hidden = !offer;
    if (!offer) return host.replaceChildren();
    // Clearing the search text reads the catalog again.
    const clear = this.#button('Clear filters', () => this.hooks.clearFilters!(), 'Clear Zorvtra filters and keep Favorites');
    host.replaceChildren(clear);
  }

  #summary(): string {
    const count = this.#rows.length;
    const pending = (this.#pending?.totalCount ?? 0) > 0;
    const options = this.hooks.browseOptions();
    if (count > 0) return `${this.#page!.totalCount} saved ${this.#page!.totalCount === 1 ? 'title' : 'titles'}. Select one for episodes or files.`;
    if (options.favoritesOnly) {
      if (pending) return 'No playable favorites match this view. Check the saved suggestions below.';
      const filtered = this.#query.trim() !== '' || options.decade !== null || options.contentType !== 'all' ||
        options.languageMode === 'english' || options.languageMode === 'unlisted';
      return filtered ? 'No favorite titles match the current search and filters.' : 'No favorite titles with selectable videos are available.';
    }
    if (pending) return 'No playable matches yet. Check the saved suggestions below.';
    if (options.languageMode === 'english') return 'No videos listed as English. Try All languages, or Search online.';
    if (options.languageMode === 'unlisted') return 'No videos with an unlisted language. Try All languages.';
    if (this.#query.trim() !== '') return 'No saved Archive matches. Use the magnifier to search online.';
    return 'No curated Archive titles yet. Use the magnifier to search online.';
  }

  /** The next page, when the held one has more, fewer than the limit are loaded, and it did not fail before. */
  async #loadMore(): Promise<void> {
    const page = this.#page;
    if (!page || !page.more || this.#rows.length >= TITLE_LIMIT || this.#failedContinuation === this.#key || !this.elements.cancel.hidden) return;
    const offset = this.#rows.length;
    const key = this.#key;
    await this.#work('Loading more saved titles…', async (signal) => {
      const next = await this.hooks.catalog.query({
        query: this.#query.trim(), expectedRevision: page.revision, offset, pageSize: PAGE_SIZE, ...this.hooks.browseOptions(),
      }, signal).catch((error: unknown) => {
        if (!isAbort(error)) this.#failedContinuation = key;
        throw error;
      });
      const known = new Set(this.#rows.map((row) => row.titleRef));
      const fits = next.revision === page.revision && next.totalCount === page.totalCount && next.offset === offset && next.items.length > 0 &&
        offset + next.items.length <= TITLE_LIMIT && next.items.every((item) => !known.has(item.titleRef));
      if (!fits) {
        this.#failedContinuation = key;
        throw new Error(CONTINUATION_CHANGED);
      }
      this.#rows.push(...next.items);
      this.#page = { ...next, offset: 0 };
      this.#renderRows();
      this.#renderLoaded();
      return 'Scroll to browse saved titles. Select one to see its videos.';
    }, (error) => (error instanceof Error && error.message === CONTINUATION_CHANGED ? CONTINUATION_CHANGED : MORE_FAILED));
  }

  #renderAll(): void {
    this.elements.spacer.style.height = `${this.#rows.length * ROW_HEIGHT}px`;
    for (const row of [...this.elements.spacer.children] as HTMLElement[]) this.#removeRow(row);
    this.#renderRows();
    this.#renderLoaded();
    this.#renderPending();
    this.#renderEmptyActions();
    this.#renderDetails();
    this.#renderDownloads();
    this.#renderProgress();
  }

  #renderLoaded(): void {
    const total = this.#page?.totalCount ?? 0;
    this.elements.loaded.textContent = total > 0 ? `${this.#rows.length} of ${total} loaded` : '';
  }

  /** Only the rows near the visible part are in the document. */
  #renderRows(): void {
    const { results, spacer } = this.elements;
    spacer.style.height = `${this.#rows.length * ROW_HEIGHT}px`;
    const height = results.clientHeight || 600;
    const first = Math.max(0, Math.floor(results.scrollTop / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(this.#rows.length, Math.ceil((results.scrollTop + height) / ROW_HEIGHT) + OVERSCAN);
    const wanted = new Set<string>();
    for (let i = first; i < last; i += 1) wanted.add(this.#rows[i]!.titleRef);
    for (const child of [...spacer.children] as HTMLElement[]) {
      if (!wanted.has(child.dataset['titleRef']!)) this.#removeRow(child);
    }
    const present = new Map([...spacer.children].map((child) => [(child as HTMLElement).dataset['titleRef']!, child as HTMLElement]));
    for (let i = first; i < last; i += 1) {
      const title = this.#rows[i]!;
      const row = present.get(title.titleRef) ?? this.#titleRow(title);
      row.style.top = `${i * ROW_HEIGHT}px`;
      if (!row.isConnected) spacer.append(row);
      const open = this.#openTitle?.titleRef === title.titleRef;
      const button = row.querySelector<HTMLButtonElement>('.zv-archive-title-button')!;
      button.setAttribute('aria-expanded', String(open));
      if (open) button.setAttribute('aria-current', 'true');
      else button.removeAttribute('aria-current');
    }
  }

  #removeRow(row: HTMLElement): void {
    const tile = row.querySelector<HTMLElement>('.zv-archive-tile');
    if (tile) {
      this.#tiles?.unobserve(tile);
      this.#artwork.release(tile);
    }
    row.remove();
  }

  /** A tile came into view or left it: it binds to its title's artwork, or lets go of it. */
  #tileSeen(tile: HTMLElement, visible: boolean): void {
    const title = this.#rows.find((row) => row.titleRef === tile.dataset['titleRef']);
    const scope = this.hooks.readyScope();
    const revision = this.#revision();
    if (!visible || !title?.artwork || scope === null || !revision) return this.#artwork.release(tile);
    this.#artwork.want(tile, { scope, revision, titleRef: title.titleRef }, (url) => showArtwork(tile, url, title.title));
  }

  /** The cache's state, for tests and the debug getter. */
  artworkSnapshot(): ArtworkSnapshot {
    return this.#artwork.snapshot();
  }

  #titleRow(title: ArchiveTitle): HTMLElement {
    const row = el('div', { className: 'zv-archive-result-row' });
    row.setAttribute('role', 'listitem');
    row.dataset['titleRef'] = title.titleRef;
    const tile = el('span', { className: 'zv-archive-tile', textContent: monogram(title.title) });
    tile.setAttribute('aria-hidden', 'true');
    tile.dataset['titleRef'] = title.titleRef;
    this.#tiles?.observe(tile);
    const button = el('button', { type: 'button', className: 'zv-archive-title-button' }, tile,
      el('span', { className: 'zv-archive-title-text' }, el('span', { className: 'zv-archive-title-name', textContent: title.title }),
        el('span', { className: 'zv-archive-title-subtitle', textContent: titleSubtitle(title) })));
    button.setAttribute('aria-label', `Show videos for ${title.title}`);
    button.addEventListener('click', () => void this.#openTitleFiles(title));
    const star = el('button', { type: 'button', className: 'zv-archive-star', textContent: title.favorite ? '★' : '☆' });
    star.setAttribute('aria-label', `${title.favorite ? 'Unfavorite' : 'Favorite'} ${title.title}`);
    star.addEventListener('click', () => void this.#favorite(title));
    row.append(button, star);
    return row;
  }

  async #readFiles(title: ArchiveTitle, offset: number, signal: AbortSignal): Promise<void> {
    this.#files = await this.hooks.catalog.files(title.titleRef, this.#revision()!, offset, FILE_PAGE, signal);
  }

  async #openTitleFiles(title: ArchiveTitle, offset = 0): Promise<void> {
    if (this.#openTitle?.titleRef === title.titleRef && offset === 0 && this.#files) {
      this.#openTitle = undefined;
      this.#files = undefined;
      this.#renderRows();
      this.#renderDetails();
      return;
    }
    this.#openTitle = title;
    this.#confirming = undefined;
    this.hooks.onTitleSelected?.();
    await this.#work('Loading saved videos…', async (signal) => {
      await this.#readFiles(title, offset, signal);
      this.#renderRows();
      this.#renderDetails();
      return 'Choose a video to play.';
    });
  }

  async #favorite(title: ArchiveTitle): Promise<void> {
    const revision = this.#revision();
    if (!revision) return;
    const value = !title.favorite;
    await this.#work('Saving Zorvtra favorite…', async (signal) => {
      const receipt = await this.hooks.catalog.setFavorite(title.titleRef, revision, value, signal);
      this.hooks.index?.recordRevision(receipt.revision);
      // The star shows the change even when the re-read below cannot finish.
      const marked = (row: ArchiveTitle) => (row.titleRef === title.titleRef ? { ...row, favorite: value } : row);
      this.#rows = this.#rows.map(marked);
      if (this.#openTitle) this.#openTitle = marked(this.#openTitle);
      this.#replaceRow(title.titleRef);
      this.#renderRows();
      return value ? 'Title saved to Zorvtra favorites.' : 'Title removed from Zorvtra favorites.';
    });
    // The catalog is read again (keeping the rows beyond the first page when it still can).
    const text = this.elements.status.textContent;
    await this.query(this.#query, true);
    if (text) this.#status(text);
  }

  #replaceRow(titleRef: string): void {
    for (const child of [...this.elements.spacer.children] as HTMLElement[]) {
      if (child.dataset['titleRef'] === titleRef) this.#removeRow(child);
    }
  }

  /** The open title's hero shows its artwork from the cache, which keeps it through evictions. */
  #bindHero(hero: HTMLElement, title: ArchiveTitle): void {
    if (this.#hero) this.#artwork.release(this.#hero);
    this.#hero = hero;
    const scope = this.hooks.readyScope();
    const revision = this.#revision();
    if (!title.artwork || scope === null || !revision) return;
    this.#artwork.want(hero, { scope, revision, titleRef: title.titleRef }, (url) => showArtwork(hero, url, title.title, 'Artwork not available'), true);
  }

  #renderDetails(): void {
    const host = this.elements.details;
    const title = this.#openTitle;
    host.hidden = !title;
    if (!title) {
      if (this.#hero) this.#artwork.release(this.#hero);
      this.#hero = undefined;
      return host.replaceChildren();
    }
    // A redraw keeps the focus on the same control when it still exists.
    const focused = document.activeElement instanceof HTMLElement && host.contains(document.activeElement) ? controlKey(document.activeElement) : undefined;
    const provider = title.providerId !== undefined;
    const year = provider
      ? (title.releaseYear === null ? 'Year unknown' : String(title.releaseYear))
      : (title.dateAssessment?.providerListedYear ? `Source year ${title.dateAssessment.providerListedYear}` : 'Source year unknown');
    const languages = title.providerLanguages ?? [];
    const favorite = el('button', { type: 'button', className: 'zv-archive-detail-favorite', textContent: title.favorite ? '★ Favorited' : '☆ Favorite' });
    favorite.addEventListener('click', () => void this.#favorite(title));
    const hero = el('div', { className: 'zv-archive-hero', textContent: 'Artwork not available' });
    this.#bindHero(hero, title);
    const match = title.matchBasis ? MATCH_TEXTS[title.matchBasis] : undefined;
    const info = el('details', { className: 'zv-archive-more-info' }, el('summary', { textContent: 'More info' }),
      el('p', { textContent: [kindText(title), year, provider ? plural(title.fileCount, 'file') : plural(title.fileCount, 'video')].join(' · ') }),
      el('p', { textContent: [languages.length > 0 ? `Language listed: ${languageNames(languages).join(', ')}` : 'Language not listed', ...(match ? [match] : [])].join(' · '),
        title: 'Language is reported by the source and has not been verified from the audio.' }),
      ...(provider ? [] : [detailList(archiveDateRows(title), 'zv-archive-date-rows')]),
      ...(title.providerSeries ? [el('p', { textContent: `Provider series: ${title.providerSeries}` })] : []),
      ...((title.providerSubjects ?? []).length > 0 ? [el('p', { textContent: (title.providerSubjects ?? []).slice(0, 3).join(' · ') })] : []),
      ...(title.providerDescription ? [el('p', { className: 'zv-archive-full-synopsis', textContent: title.providerDescription })] : []),
      ...(title.rights ? [el('p', { textContent: `${provider ? 'Source' : 'Uploader'} rights statement: ${title.rights}` })] : []),
      el('h4', { textContent: 'Manage title' }),
      this.#removal({ kind: 'title', titleRef: title.titleRef }, title.title, () => this.#renderDetails()));
    info.open = this.#infoOpen;
    info.addEventListener('toggle', () => void (this.#infoOpen = info.open));
    host.replaceChildren(el('div', { className: 'zv-archive-detail-head' }, hero,
      el('div', {}, el('h2', { textContent: title.title }), el('p', { className: 'zv-archive-synopsis', textContent: title.providerDescription ?? '' }), favorite)),
    info, this.#fileList(title));
    if (focused) host.querySelector<HTMLElement>(`[data-control="${CSS.escape(focused)}"]`)?.focus();
    // Details just opened come into view within the pane.
    const reveal = this.#reveal;
    this.#reveal = undefined;
    if (reveal) host.querySelector(`[data-file-ref="${reveal}"] .zv-archive-file-details`)?.scrollIntoView({ block: 'nearest' });
  }

  #fileList(title: ArchiveTitle): HTMLElement {
    const files = this.#files;
    const list = el('section', { className: 'zv-archive-files' }, el('h3', { textContent: title.providerId ? 'Available files' : 'Available videos' }));
    if (!files) return list;
    if (files.files.length === 0) {
      list.append(el('p', { textContent: 'No selectable files are saved for this title.' }));
      return list;
    }
    const downloads = this.hooks.downloads?.snapshot();
    files.files.forEach((file, i) => {
      const name = fileName(file, files.offset + i + 1, files.totalCount === 1);
      const dead = fileDead(file);
      const unplayable = fileUnplayable(file);
      const play = el('button', { type: 'button', className: 'zv-archive-play', textContent: 'Play', disabled: dead || unplayable || this.#selecting });
      play.setAttribute('aria-label', `Play ${name}`);
      play.dataset['control'] = `play:${file.fileRef}`;
      play.addEventListener('click', () => void this.#select(title, file));
      const open = this.#openFiles.has(file.fileRef);
      const toggle = el('button', { type: 'button', className: 'zv-archive-file-toggle', textContent: '⌄' });
      toggle.setAttribute('aria-label', `Video details for ${name}`);
      toggle.setAttribute('aria-expanded', String(open));
      toggle.dataset['control'] = `details:${file.fileRef}`;
      toggle.addEventListener('click', () => {
        if (!this.#openFiles.delete(file.fileRef)) {
          this.#openFiles.add(file.fileRef);
          this.#reveal = file.fileRef;
        }
        this.#renderDetails();
      });
      const meta = durationText(file.durationSeconds) + (dead ? ' · Unavailable' : unplayable ? ' · Details only' : '');
      const row = el('div', { className: 'zv-archive-file-row' }, el('span', { className: 'zv-archive-file-name', textContent: name }),
        el('span', { className: 'zv-archive-file-meta', textContent: meta }), play, toggle);
      row.dataset['fileRef'] = file.fileRef;
      if (open) {
        // The download controls come first, so a short pane shows them without scrolling past the facts.
        const details = el('div', { className: 'zv-archive-file-details' });
        if (!file.providerFacts && downloads) details.append(this.#fileDownload(file, dead, downloads));
        details.append(detailList(fileDetailRows(file, title), 'zv-archive-file-facts'));
        details.append(this.#removal({ kind: 'file', titleRef: title.titleRef, fileRef: file.fileRef }, name, () => this.#renderDetails()));
        row.append(details);
      }
      list.append(row);
    });
    const paging = el('div', { className: 'zv-archive-file-paging' });
    if (files.offset > 0) paging.append(this.#button('Previous files', () => void this.#openTitleFiles(title, Math.max(0, files.offset - FILE_PAGE))));
    if (files.more) paging.append(this.#button('More files', () => void this.#openTitleFiles(title, files.offset + FILE_PAGE)));
    list.append(paging);
    return list;
  }

  /** A video's own download controls: its state, Download until saved, then Play saved and Remove download. */
  #fileDownload(file: ArchiveFile, dead: boolean, downloads: DownloadSnapshot): HTMLElement {
    const saved = downloads.entries.find((entry) => entry.fileRef === file.fileRef);
    const active = downloads.activeFileRef === file.fileRef;
    const label = saved?.cleanupPending ? 'Removal cleanup pending' : saved?.available ? 'Saved on this device' : saved ? 'Saved copy unavailable'
      : active ? downloadLine(downloads) : '';
    const box = el('span', { className: 'zv-archive-file-download' }, el('span', { className: 'zv-archive-file-download-state', textContent: label }));
    const busy = downloads.activeFileRef !== null || downloads.cleanupPending || downloads.state === 'removing';
    if (!saved) {
      // The core finds the file at the catalog's revision, not the downloads' own.
      const catalogRevision = this.#files && this.#revision();
      const start = this.#button('Download', () => void (catalogRevision && this.hooks.downloads!.download(file.fileRef, catalogRevision).catch(() => undefined)));
      start.disabled = dead || busy || downloads.revision === null || !catalogRevision;
      start.dataset['control'] = `download:${file.fileRef}`;
      box.append(start);
      return box;
    }
    const play = this.#button('Play saved', () => this.#playSaved(saved));
    play.disabled = !saved.available || this.#selecting;
    play.dataset['control'] = `play-saved:${file.fileRef}`;
    const remove = this.#button(saved.cleanupPending ? 'Retry removal' : 'Remove download', () => this.#removeDownload(saved));
    remove.disabled = downloads.activeFileRef !== null || downloads.state === 'removing';
    remove.dataset['control'] = `remove-download:${file.fileRef}`;
    box.append(play, remove);
    return box;
  }

  #playSaved(entry: DownloadEntry): void {
    const revision = this.hooks.downloads?.snapshot().revision;
    if (!revision || this.#selecting) return;
    this.#selecting = true;
    void this.#work('Opening saved video…', (signal) => this.hooks.onPlaySaved(entry, revision, signal).then(() => 'File selected. Keep browsing or search for another title.'),
      (error) => (error instanceof Error ? error.message : FAILED_TEXT))
      .finally(() => {
        this.#selecting = false;
        if (this.#openTitle) this.#renderDetails();
      });
  }

  #removeDownload(entry: DownloadEntry): void {
    const downloads = this.hooks.downloads;
    const revision = downloads?.snapshot().revision;
    if (!downloads || !revision) return;
    // The controller shows its own failure message.
    void downloads.remove(entry.downloadRef, revision).catch(() => undefined);
  }

  #button(text: string, click: () => void, label?: string): HTMLButtonElement {
    const button = el('button', { type: 'button', textContent: text });
    if (label) button.setAttribute('aria-label', label);
    button.addEventListener('click', click);
    return button;
  }

  /** "Remove from Zorvtra" (or "Clear Zorvtra library"), asking first; `redraw` shows the asking. */
  #removal(target: RemoveTarget, name: string, redraw: () => void): HTMLElement {
    const key = JSON.stringify(target);
    const box = el('div', { className: 'zv-archive-manage' });
    const control = (button: HTMLButtonElement, what: string) => {
      button.dataset['control'] = `${what}:${key}`;
      return button;
    };
    if (this.#confirming !== key) {
      box.append(control(this.#button(target.kind === 'library' ? 'Clear Zorvtra library' : 'Remove from Zorvtra', () => {
        this.#confirming = key;
        redraw();
      }), 'remove'));
      return box;
    }
    box.append(el('p', { textContent: target.kind === 'library' ? 'Clear your Zorvtra library?' : `Remove ${name} from Zorvtra?` }),
      control(this.#button(target.kind === 'library' ? 'Clear Zorvtra' : 'Remove', () => void (target.kind === 'library' ? this.#clearLibrary() : this.#remove(target))), 'confirm'),
      control(this.#button('Keep', () => {
        this.#confirming = undefined;
        redraw();
      }), 'keep'));
    return box;
  }

  /** Clears the whole library (from Settings, whichever library is shown). */
  async #clearLibrary(): Promise<void> {
    const management = this.#management;
    this.#confirming = undefined;
    this.#renderManagement();
    const say = (text: string) => {
      if (management) management.status.textContent = text;
      this.#status(text);
    };
    const scope = this.hooks.runtimeScope?.() ?? this.hooks.readyScope();
    if (scope === null) return say(WAITING_TEXT);
    this.#abort?.abort(new DOMException('Superseded.', 'AbortError'));
    const abort = new AbortController();
    this.#abort = abort;
    this.#generation += 1;
    const target: RemoveTarget = { kind: 'library' };
    say('Removing from Zorvtra…');
    try {
      const revision = this.#revision() ?? (await this.hooks.catalog.query({
        query: '', expectedRevision: null, offset: 0, pageSize: 1, ...this.hooks.browseOptions(),
      }, abort.signal)).revision;
      await this.hooks.beforeRemove?.(target, abort.signal);
      const receipt = await this.hooks.catalog.remove(target, revision, abort.signal);
      this.hooks.index?.recordRevision(receipt.revision);
      this.#openTitle = undefined;
      this.#files = undefined;
      this.#openFiles.clear();
      this.#page = undefined;
      this.#rows = [];
      say(receipt.cleanupPending ? 'Removed. Playback cleanup needs retry.' : 'Zorvtra library cleared.');
    } catch (error) {
      if (!isAbort(error)) say(FAILED_TEXT);
      return;
    }
    const text = management?.status.textContent ?? '';
    if (!this.#suspended) {
      await this.query(this.#query);
      this.#status(text);
    }
  }

  #renderManagement(): void {
    const management = this.#management;
    if (!management) return;
    management.controls.replaceChildren(this.#removal({ kind: 'library' }, 'Zorvtra', () => this.#renderManagement()));
  }

  async #remove(target: RemoveTarget): Promise<void> {
    const revision = this.#revision();
    this.#confirming = undefined;
    if (!revision) return;
    const ok = await this.#work('Removing from Zorvtra…', async (signal) => {
      await this.hooks.beforeRemove?.(target, signal);
      const receipt = await this.hooks.catalog.remove(target, revision, signal);
      this.hooks.index?.recordRevision(receipt.revision);
      if (target.kind !== 'file') {
        this.#openTitle = undefined;
        this.#files = undefined;
        this.#openFiles.clear();
      } else this.#openFiles.delete(target.fileRef);
      return receipt.cleanupPending ? 'Removed. Playback cleanup needs retry.' : target.kind === 'library' ? 'Zorvtra library cleared.' : 'Removed from Zorvtra.';
    });
    if (!ok) return;
    const text = this.elements.status.textContent;
    await this.query(this.#query);
    if (text) this.#status(text);
  }

  async #select(title: ArchiveTitle, file: ArchiveFile): Promise<void> {
    const revision = this.#files?.revision;
    if (this.#selecting || !revision) return;
    // A commit since these videos were read (an online search step, say) left them stale: they are
    // read again, and the choice is the user's to make again.
    if (revision !== this.#revision()) {
      await this.query(this.#query, true);
      this.#status(PLAYBACK_TEXTS.stale);
      return;
    }
    this.#selecting = true;
    this.#renderDetails();
    await this.#work('Opening selected Archive file…', async (signal) => {
      try {
        await this.hooks.onSelect({ titleRef: title.titleRef, fileRef: file.fileRef, expectedRevision: revision, title: title.title, fileTitle: file.title }, signal);
      } catch (error) {
        if (isAbort(error)) this.#status('Playback canceled. Choose a video when ready.');
        throw error;
      }
      return 'File selected. Keep browsing or search for another title.';
    }, (error) => (error instanceof Error ? (error.message === CONFIRMED_DEAD ? CONFIRMED_DEAD_SHOWN : error.message) : FAILED_TEXT))
      .then(async () => {
        // A file the core found gone left the library: the titles are read again under its revision.
        if (this.elements.status.textContent !== CONFIRMED_DEAD_SHOWN) return;
        await this.query(this.#query, true);
        this.#status(CONFIRMED_DEAD_SHOWN);
      })
      .finally(() => {
        this.#selecting = false;
        this.#renderDetails();
      });
  }

  /** One page of the titles whose files are not all checked (5 a page). */
  #readPending(revision: string, offset: number, signal: AbortSignal): Promise<ProgressPage> {
    const options = this.hooks.browseOptions();
    return this.hooks.catalog.itemFilesProgress({
      expectedRevision: revision, offset, pageSize: PENDING_PAGE, query: this.#query.trim(), decade: options.decade,
      favoritesOnly: options.favoritesOnly, languageMode: options.languageMode, contentType: options.contentType,
    }, signal);
  }

  async #pagePending(offset: number): Promise<void> {
    const revision = this.#revision();
    if (!revision) return;
    const previous = this.elements.status.textContent ?? '';
    const ok = await this.#work('Loading saved suggestions…', async (signal) => {
      this.#pending = await this.#readPending(revision, offset, signal);
      this.#renderPending();
    });
    if (ok) this.#status(previous);
  }

  #renderPending(): void {
    const pending = this.#pending;
    const count = pending?.totalCount ?? 0;
    this.#pendingOffset = pending?.offset ?? 0;
    this.elements.explore.hidden = count === 0;
    this.elements.exploreSummary.textContent = `More to explore · ${plural(count, 'title')}`;
    const rows: HTMLElement[] = (pending?.items ?? []).map((item) => this.#pendingRow(item));
    if (pending && (pending.offset > 0 || pending.more)) {
      const nav = el('nav', { className: 'zv-archive-pending-paging' });
      nav.setAttribute('aria-label', 'Saved suggestion pages');
      const previous = this.#button('Previous', () => void this.#pagePending(Math.max(0, pending.offset - PENDING_PAGE)));
      previous.disabled = pending.offset === 0;
      const more = this.#button('More', () => void this.#pagePending(pending.offset + PENDING_PAGE));
      more.disabled = !pending.more;
      nav.append(previous, more);
      rows.push(nav);
    }
    this.elements.exploreList.replaceChildren(...rows);
  }

  #pendingRow(item: TitleFileProgress): HTMLElement {
    const state = item.capacityReached ? 'A saved limit was reached; other files may exist.'
      : item.complete ? 'All listed files were checked; playback is unverified.'
      : item.nextOffset > 0 ? `${item.availableFileCount} saved · ${item.nextOffset}/${item.providerFileCount} listed files checked`
      : 'More files have not been checked yet.';
    const load = this.#button(item.kind === 'tv' ? 'Find episodes' : 'Load more', () => void this.#loadPending(item));
    load.disabled = item.complete || item.capacityReached;
    const manage = el('details', { className: 'zv-archive-pending-manage' }, el('summary', { textContent: 'Manage title' }),
      this.#removal({ kind: 'title', titleRef: item.titleRef }, item.title, () => this.#renderPending()));
    manage.open = this.#confirming === JSON.stringify({ kind: 'title', titleRef: item.titleRef });
    return el('div', { className: 'zv-archive-pending-row' },
      el('span', { textContent: item.originalYear === null ? item.title : `${item.title} · ${item.originalYear}` }),
      el('span', { className: 'zv-archive-pending-state', textContent: state }), load, manage);
  }

  async #loadPending(item: TitleFileProgress): Promise<void> {
    const revision = this.#revision();
    if (!revision) return;
    let admitted = 0;
    const ok = await this.#work('Checking more files…', async (signal) => {
      const receipt = await this.hooks.catalog.itemFilesStep(item, revision, false, signal);
      this.hooks.index?.recordRevision(receipt.revision);
      admitted = receipt.admitted;
    });
    if (!ok) return;
    await this.query(this.#query, true);
    this.#status(admitted > 0 ? `${plural(admitted, 'file')} saved. Choose a title to see its available files.`
      : 'No suitable files in this checked page. More may remain; temporary failures do not prove removal.');
  }

  /** The online search: the saved catalog first, then discovery while nothing changed meanwhile. */
  async searchOnline(): Promise<void> {
    const discovery = this.hooks.discovery;
    const text = this.hooks.input.value;
    await this.query(text);
    if (!discovery) return this.#status('Online Archive search is unavailable.');
    void this.#series?.show(text);
    const options = this.hooks.browseOptions();
    const key = this.#continuationKey();
    const action = key === this.#lastOnline ? 'continue' : 'search';
    this.#lastOnline = key;
    let outcome = '';
    const ok = await this.#work('Searching…', async (signal) => {
      const result = await discovery.discover(text, signal, action, options.decade, {
        schemaVersion: 1, languageMode: options.languageMode, favoritesOnly: options.favoritesOnly, curatedOnly: false,
        ...(options.contentType !== 'all' ? { contentType: options.contentType } : {}),
      });
      this.hooks.index?.recordRevision(result.revision);
      outcome = result.outcome;
    });
    if (!ok) return;
    await this.query(text);
    const found = this.#rows.length > 0;
    this.#status(outcome === 'waiting' ? 'Search paused. Try Search later.'
      : outcome === 'capacity' ? 'Try a different search for more videos.'
      : outcome === 'canceled' ? 'Search canceled. Search again when ready.'
      : found ? 'Choose a title to see its videos.'
      : (this.#pending?.totalCount ?? 0) > 0 ? 'More items remain to check.'
      : outcome === 'partial' ? 'No matching saved videos yet. Search again to continue.' : 'No matching saved videos. Try another search.');
  }

  #lastOnline = '';

  #renderProgress(): void {
    const discovery = this.hooks.discovery;
    if (!discovery) return;
    const snapshot = discovery.snapshot();
    const shown = snapshot.query === this.hooks.input.value.trim() && snapshot.decade === this.hooks.browseOptions().decade;
    const text = shown ? discoveryStatus(snapshot, this.#rows.length, this.hooks.now?.() ?? Date.now()) : '';
    this.elements.progress.hidden = text === '';
    this.elements.progress.textContent = text;
    this.elements.progress.dataset['discoveryDetails'] = [
      `Checked: ${snapshot.examined}.`, `Admitted candidates: ${snapshot.admitted}.`, `Library titles: ${snapshot.titleCount}.`,
      `Years checked: ${snapshot.yearsChecked}/${snapshot.yearsTotal}.`, `Capacity reached: ${snapshot.capacityReached ? 'yes' : 'no'}.`,
    ].join(' ');
  }

  #renderDownloads(): void {
    const downloads = this.hooks.downloads;
    this.elements.downloads.hidden = !downloads;
    if (!downloads) return;
    const snapshot = downloads.snapshot();
    const entries = snapshot.entries;
    const pages = Math.max(1, Math.ceil(entries.length / SAVED_PAGE));
    this.#savedPage = Math.min(this.#savedPage, pages - 1);
    this.elements.downloadsSummary.textContent = `Saved on this device · ${entries.length}`;
    const body: Node[] = [el('p', { className: 'zv-archive-download-line', textContent: downloadLine(snapshot) })];
    if (snapshot.activeFileRef !== null || snapshot.cleanupPending) {
      body.push(this.#button(snapshot.cleanupPending ? 'Retry download cleanup' : 'Cancel download', () => void downloads.cancel()));
    }
    body.push(el('p', { className: 'zv-archive-note', textContent: 'Downloads use this app’s storage and may be removed when the app is uninstalled.' }));
    if (entries.length === 0) body.push(el('p', { textContent: 'No videos downloaded yet. Choose a video’s details to download it.' }));
    for (const entry of entries.slice(this.#savedPage * SAVED_PAGE, (this.#savedPage + 1) * SAVED_PAGE)) {
      const state = entry.cleanupPending ? 'Removal cleanup pending' : entry.available ? `${entry.sizeBytes} bytes · Saved on this device` : 'Saved copy unavailable';
      const row = el('div', { className: 'zv-archive-saved-row' }, el('span', { textContent: entry.fileTitle || entry.title }),
        el('span', { className: 'zv-archive-saved-state', textContent: state }));
      row.dataset['downloadRef'] = entry.downloadRef;
      const play = this.#button('Play saved', () => undefined);
      play.dataset['action'] = 'play-saved';
      play.disabled = !entry.available;
      const remove = this.#button(entry.cleanupPending ? 'Retry removal' : 'Remove download', () => undefined);
      remove.dataset['action'] = 'remove-download';
      row.append(play, remove);
      body.push(row);
    }
    if (pages > 1) {
      const nav = el('nav', { className: 'zv-archive-saved-paging' });
      nav.setAttribute('aria-label', 'Downloaded video pages');
      const previous = this.#button('Previous saved videos', () => undefined);
      previous.dataset['action'] = 'saved-previous';
      previous.disabled = this.#savedPage === 0;
      const more = this.#button('More saved videos', () => undefined);
      more.dataset['action'] = 'saved-more';
      more.disabled = this.#savedPage >= pages - 1;
      nav.append(previous, more);
      body.push(nav);
    }
    this.elements.downloadsBody.replaceChildren(...body);
    if (this.#openTitle) this.#renderDetails();
  }

  #onDownloadsClick(event: MouseEvent): void {
    const button = (event.target as Element).closest<HTMLButtonElement>('button[data-action]');
    const downloads = this.hooks.downloads;
    if (!button || !downloads) return;
    const action = button.dataset['action'];
    if (action === 'saved-previous' || action === 'saved-more') {
      this.#savedPage += action === 'saved-more' ? 1 : -1;
      return this.#renderDownloads();
    }
    const ref = button.closest<HTMLElement>('[data-download-ref]')?.dataset['downloadRef'];
    const snapshot = downloads.snapshot();
    const entry = snapshot.entries.find((item) => item.downloadRef === ref);
    if (!entry || snapshot.revision === null) return;
    if (action === 'remove-download') this.#removeDownload(entry);
    if (action === 'play-saved') this.#playSaved(entry);
  }

  /** Arrow keys, Escape and Back in the titles, the open title's videos and the footer. */
  attachKeyboard(): void {
    if (this.#keyboard) return;
    const { panel, details, footer, results } = this.elements;
    results.dataset['ownArrows'] = '';
    if (footer) footer.dataset['ownArrows'] = '';
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
      if (this.#onKey(event.key, event.target as HTMLElement)) event.preventDefault();
    };
    const onFocus = (event: FocusEvent) => {
      const row = (event.target as HTMLElement).closest<HTMLElement>('.zv-archive-result-row');
      if (row?.dataset['titleRef']) this.#lastTitle = row.dataset['titleRef'];
    };
    // Opening one footer disclosure closes the others.
    const onToggle = (event: Event) => {
      const opened = event.target as HTMLDetailsElement;
      if (!(opened instanceof HTMLDetailsElement) || !opened.open || !footer) return;
      for (const other of footer.querySelectorAll<HTMLDetailsElement>(':scope > details[open]')) if (other !== opened) other.open = false;
    };
    // The page's Back goes on to its next step unless this closed something.
    const onBack = (event: Event) => {
      if (this.#closeFooter()) event.preventDefault();
    };
    panel.addEventListener('keydown', onKey);
    details.addEventListener('keydown', onKey);
    panel.addEventListener('focusin', onFocus);
    footer?.addEventListener('toggle', onToggle, true);
    window.addEventListener('native-back-requested', onBack, true);
    this.#keyboard = () => {
      panel.removeEventListener('keydown', onKey);
      details.removeEventListener('keydown', onKey);
      panel.removeEventListener('focusin', onFocus);
      footer?.removeEventListener('toggle', onToggle, true);
      window.removeEventListener('native-back-requested', onBack, true);
    };
  }

  detachKeyboard(): void {
    this.#keyboard?.();
    this.#keyboard = undefined;
  }

  /** One key inside the library; true when it moved something. */
  #onKey(key: string, target: HTMLElement): boolean {
    if (target.closest('input, select, textarea')) return false;
    const row = target.closest<HTMLElement>('.zv-archive-result-row');
    if (row && this.elements.spacer.contains(row)) return this.#rowKey(key, target, row);
    const fileRow = target.closest<HTMLElement>('.zv-archive-file-row');
    if (fileRow && this.elements.details.contains(fileRow)) return this.#fileKey(key, target, fileRow);
    if (this.elements.details.contains(target)) return key === 'ArrowLeft' && this.#focusTitle(this.#openTitle?.titleRef);
    if (this.elements.footer?.contains(target)) return this.#footerKey(key, target);
    return false;
  }

  #rowKey(key: string, target: HTMLElement, row: HTMLElement): boolean {
    const ref = row.dataset['titleRef']!;
    const index = this.#rows.findIndex((title) => title.titleRef === ref);
    const star = target.classList.contains('zv-archive-star');
    const column = star ? 'star' : 'title';
    if (key === 'ArrowRight' && !star) return focus(row.querySelector('.zv-archive-star'));
    if (key === 'ArrowLeft' && star) return focus(row.querySelector('.zv-archive-title-button'));
    if (key === 'ArrowDown') {
      if (this.#openTitle?.titleRef === ref && this.#focusFile(0, 'play')) return true;
      return this.#focusRow(index + 1, column);
    }
    if (key === 'ArrowUp') return this.#focusRow(index - 1, column);
    return false;
  }

  #fileKey(key: string, target: HTMLElement, fileRow: HTMLElement): boolean {
    const rows = [...this.elements.details.querySelectorAll<HTMLElement>('.zv-archive-file-row')];
    const index = rows.indexOf(fileRow);
    const inDetails = target.closest('.zv-archive-file-details') !== null;
    const column = target.classList.contains('zv-archive-file-toggle') ? 'toggle' : 'play';
    const title = this.#openTitle?.titleRef;
    // With the titles out of view (the expanded player) Escape is the page's Back.
    if (key === 'Escape') return reachable(this.elements.results) && this.dismissEpisodes();
    if (inDetails) return key === 'ArrowLeft' && focus(fileRow.querySelector('.zv-archive-file-toggle'));
    if (key === 'ArrowRight' && column === 'play') return focus(fileRow.querySelector('.zv-archive-file-toggle'));
    if (key === 'ArrowLeft') return column === 'toggle' ? this.#focusFile(index, 'play') || this.#focusTitle(title) : this.#focusTitle(title);
    if (key === 'ArrowDown') {
      if (index + 1 < rows.length) return this.#focusFile(index + 1, column);
      const at = this.#rows.findIndex((row) => row.titleRef === title);
      return this.#focusRow(at + 1, 'title');
    }
    if (key === 'ArrowUp') return index > 0 ? this.#focusFile(index - 1, column) : this.#focusTitle(title);
    return false;
  }

  #footerKey(key: string, target: HTMLElement): boolean {
    const footer = this.elements.footer!;
    if (key === 'Escape' || key === 'BrowserBack' || key === 'GoBack') return this.#closeFooter();
    if (key === 'ArrowUp') return this.#focusTitle(this.#lastTitle ?? this.#rows[0]?.titleRef);
    if (key !== 'ArrowLeft' && key !== 'ArrowRight') return false;
    const items = [...footer.querySelectorAll<HTMLElement>('summary, button')].filter((item) => !(item as HTMLButtonElement).disabled && reachable(item));
    const at = items.findIndex((item) => item === target || item.contains(target));
    return focus(items[at + (key === 'ArrowRight' ? 1 : -1)] ?? null);
  }

  /** Closes an open footer disclosure (its summary keeps the focus); false when none was open or it is out of view. */
  #closeFooter(): boolean {
    const open = this.elements.footer?.querySelector<HTMLDetailsElement>(':scope > details[open]');
    if (!open || this.#suspended || !reachable(open)) return false;
    const hadFocus = open.contains(document.activeElement);
    open.open = false;
    if (hadFocus) open.querySelector<HTMLElement>('summary')?.focus();
    return true;
  }

  /** Focuses a video row's Play button (or its details toggle when Play is disabled), or the toggle. */
  #focusFile(index: number, column: 'play' | 'toggle'): boolean {
    const row = this.elements.details.querySelectorAll<HTMLElement>('.zv-archive-file-row')[index];
    if (!row) return false;
    const play = row.querySelector<HTMLButtonElement>('.zv-archive-play');
    const toggle = row.querySelector<HTMLButtonElement>('.zv-archive-file-toggle');
    return focus(column === 'play' && play && !play.disabled ? play : toggle);
  }

  #focusTitle(titleRef: string | undefined): boolean {
    const index = this.#rows.findIndex((row) => row.titleRef === titleRef);
    return index >= 0 && this.#focusRow(index, 'title');
  }

  /** Scrolls row `index` into view and focuses its title or star; past the last row, loads more. */
  #focusRow(index: number, column: 'title' | 'star'): boolean {
    if (index < 0) return false;
    if (index >= this.#rows.length) {
      void this.#loadMore().then(() => {
        if (index < this.#rows.length) this.#focusRow(index, column);
      });
      return true;
    }
    const results = this.elements.results;
    const top = index * ROW_HEIGHT;
    if (top < results.scrollTop) results.scrollTop = top;
    else if (top + ROW_HEIGHT > results.scrollTop + results.clientHeight) results.scrollTop = top + ROW_HEIGHT - results.clientHeight;
    this.#renderRows();
    const row = [...this.elements.spacer.children].find((child) => (child as HTMLElement).dataset['titleRef'] === this.#rows[index]!.titleRef);
    return focus(row?.querySelector<HTMLElement>(column === 'star' ? '.zv-archive-star' : '.zv-archive-title-button') ?? null);
  }

  /**
   * Gives the focus to the button that played `selection` (its file's Play or Play saved, while
   * its title is open), else to its title; false when neither is in the list shown.
   */
  focusSelection(selection: Pick<ArchiveSelection, 'titleRef' | 'fileRef' | 'downloadRef'>): boolean {
    if (this.#suspended) return false;
    if (this.#openTitle?.titleRef === selection.titleRef) {
      const control = `${selection.downloadRef === undefined ? 'play' : 'play-saved'}:${selection.fileRef}`;
      const button = this.elements.details.querySelector<HTMLButtonElement>(`[data-control="${CSS.escape(control)}"]`)
        ?? this.elements.details.querySelector<HTMLButtonElement>(`[data-control="${CSS.escape(`play:${selection.fileRef}`)}"]`);
      if (button && !button.disabled && reachable(button)) return focus(button);
    }
    return this.#focusTitle(selection.titleRef);
  }

  /** Closes the open "Filters" disclosure (Back); false when it is not open or the view is hidden. */
  dismissFilters(): boolean {
    const filters = this.elements.filters;
    if (this.#suspended || !filters?.open) return false;
    const hadFocus = filters.contains(document.activeElement);
    filters.open = false;
    if (hadFocus) filters.querySelector<HTMLElement>('summary')?.focus();
    return true;
  }

  /** Closes the open title's videos (Back, Escape); the focus inside them goes to the title. False with none open. */
  dismissEpisodes(): boolean {
    const title = this.#openTitle?.titleRef;
    if (this.#suspended || title === undefined) return false;
    const hadFocus = this.elements.details.contains(document.activeElement);
    this.#openTitle = undefined;
    this.#files = undefined;
    this.#openFiles.clear();
    this.#renderRows();
    this.#renderDetails();
    if (hadFocus) this.#focusTitle(title);
    return true;
  }

  /** Shows the view and reads the catalog for `text` (the page stays when nothing changed). */
  async resume(text: string): Promise<void> {
    this.#suspended = false;
    this.elements.panel.hidden = false;
    void this.hooks.downloads?.resume().catch(() => undefined);
    if (this.#page && text === this.#query && this.#continuationKey() === this.#key) return this.#renderAll();
    await this.query(text);
  }

  /** Hides the view and stops its work; the downloads section suspends too. */
  async suspend(): Promise<void> {
    this.#suspended = true;
    this.cancel();
    this.elements.panel.hidden = true;
    this.elements.details.hidden = true;
    await Promise.all([this.hooks.discovery?.suspend(), this.hooks.downloads?.suspend()]);
  }

  dispose(): void {
    this.detachKeyboard();
    this.cancel();
    this.#series?.dispose();
    this.#tiles?.disconnect();
    this.#artwork.reset();
    for (const dispose of this.#disposers.splice(0)) dispose();
    this.elements.spacer.replaceChildren();
    this.elements.details.replaceChildren();
  }
}

const monogram = (title: string) => title.slice(0, 2).toUpperCase();

/** Shown and inside open disclosures only (a closed one's summary counts); closed content still has boxes. */
function reachable(item: HTMLElement): boolean {
  for (let box = item.closest('details'); box; box = box.parentElement?.closest('details') ?? null) {
    if (!box.open && !(item.tagName === 'SUMMARY' && item.parentElement === box)) return false;
  }
  return item.getClientRects().length > 0;
}

/** Focuses `element` when there is one; answers whether it did. */
function focus(element: HTMLElement | null): boolean {
  if (!element) return false;
  element.focus();
  return true;
}

const MATCH_TEXTS: Readonly<Record<string, string>> = {
  series: 'Series match', genre: 'Animation category', subject: 'Subject match', file: 'Video filename match', 'legacy-metadata': 'Older metadata match',
};

/** A control's identity across redraws (its data-control), for keeping the focus on it. */
const controlKey = (element: HTMLElement) => element.closest<HTMLElement>('[data-control]')?.dataset['control'];

/** Label and value rows as a description list ("Label: value"). */
function detailList(rows: Array<[string, string]>, className: string): HTMLElement {
  const list = el('dl', { className });
  for (const [label, value] of rows) list.append(el('div', {}, el('dt', { textContent: `${label}: ` }), el('dd', { textContent: value })));
  return list;
}

/** Puts a title's artwork in `host`, or its monogram (or `fallback`) without one or when the image fails. */
function showArtwork(host: HTMLElement, url: string | null, title: string, fallback = monogram(title)): void {
  const plain = () => {
    host.replaceChildren(fallback);
    delete host.dataset['artwork'];
  };
  if (url === null) return plain();
  const image = el('img', { src: url, alt: `Provider artwork for ${title}`, decoding: 'async' });
  image.addEventListener('error', plain, { once: true });
  host.replaceChildren(image);
  host.dataset['artwork'] = 'shown';
}

const LANGUAGES: Record<string, string> = {
  eng: 'en', english: 'en', spa: 'es', spanish: 'es', fre: 'fr', fra: 'fr', french: 'fr', ger: 'de', deu: 'de', german: 'de',
  por: 'pt', portuguese: 'pt', jpn: 'ja', japanese: 'ja', dut: 'nl', nld: 'nl', dutch: 'nl', ita: 'it', italian: 'it',
  rus: 'ru', russian: 'ru', chi: 'zh', zho: 'zh', chinese: 'zh', kor: 'ko', korean: 'ko',
};

/** Listed language codes and words as English names, duplicates dropped, unknown ones as given. */
export function languageNames(values: readonly string[]): string[] {
  const names = new Intl.DisplayNames(['en'], { type: 'language' });
  const shown = values.map((value) => {
    const lower = value.trim().toLowerCase();
    if (lower === 'und') return 'Undetermined';
    const code = LANGUAGES[lower] ?? (/^[a-z]{2}$/.test(lower) ? lower : undefined);
    return code ? (names.of(code) ?? value) : value;
  });
  return [...new Set(shown)];
}

export type { LanguageMode };
