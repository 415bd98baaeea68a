// The on-demand browser of a provider account: a filter panel in the sidebar (back to channels,
// search, Movies / TV Series, categories) and a gallery on the stage (a banner for the focused
// title, one lazily loaded row per category, the grid of one category, or a series' episodes).
// Every load is abortable and a replaced one never draws; choosing a title hands it to the
// account player through the application's playback runner.
import './vod_browser.css';
import type { VodDetails, VodEpisode, VodItem, VodSection } from '../../native/vod_replies';
import type { VodAccount, VodClient } from '../vod_client';
import {
  bannerLine, cardLine, emptySectionText, episodeChoice, episodeLabel, movieChoice, ratingText, rowCards, visibleCategories,
  type PlayChoice,
} from '../vod_titles';
import {
  BoundedCache, countText, DETAILS_CACHE, episodesOf, gridMove, gridPage, nearestRow, nextShown, ROW_CACHE, RowLoader, rowKey,
  seasonsOf, type GridPage,
} from './vod_model';
import { button as plainButton, make } from '../elements';

export const DETAILS_DELAY_MS = 350;
const ROW_MARGIN_PX = 400;
const GRID_END_PX = 600;
const FIRST_ROWS = 3;
const START_FAILED = 'This title could not start.';
const LOAD_FAILED = 'This list could not load.';
const NO_PLOT = 'No description from the provider.';
const PLOT_SHORT = 180;

export interface VodFence {
  accountId: string;
  accountRevision: string;
}

export interface VodBrowserHooks {
  client: Pick<VodClient, 'list' | 'details' | 'episodes'>;
  hideAdult(): boolean;
  /** Calls `changed` when the hide-adult setting changes; answers the removal. */
  subscribeHideAdult?(changed: () => void): () => void;
  /** The application's playback action runner. */
  run(action: () => Promise<void>): Promise<void>;
  play(choice: PlayChoice, fence: VodFence): Promise<void>;
  /** The television selectors redraw after the gallery changed its controls. */
  changed?(): void;
  /** The channel list the browser takes the place of, and the element that carries `data-vod`. */
  channelList: HTMLElement;
  app: HTMLElement;
}

export interface VodParts {
  button: HTMLButtonElement;
  sidebar: HTMLElement;
  stage: HTMLElement;
}

type Mode = 'rows' | 'grid' | 'episodes';

interface RowView {
  categoryId: string;
  node: HTMLElement;
  count: HTMLElement;
  strip: HTMLElement;
  empty: boolean;
  loaded: boolean;
}

interface Place {
  mode: 'rows' | 'grid';
  categoryId: string | null;
  itemId: string;
}

const messageOf = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);
const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

export class VodBrowser {
  readonly panel: HTMLElement;
  readonly gallery: HTMLElement;
  readonly backToTitles: HTMLButtonElement;
  readonly #hooks: VodBrowserHooks;
  readonly #parts: VodParts;
  readonly #closeButton = plainButton('‹ Channels', 'Back to channels', 'vod-back');
  readonly #search = make('input', undefined, 'vod-search');
  readonly #sections = new Map<VodSection, HTMLButtonElement>();
  readonly #categoryList = make('div', undefined, 'vod-categories');
  readonly #status = make('p', undefined, 'vod-status');
  readonly #retry = plainButton('Retry', undefined, 'vod-retry');
  readonly #banner = make('section', undefined, 'vod-banner');
  readonly #bannerName = make('h2', undefined, 'vod-banner-name');
  readonly #bannerLine = make('p', undefined, 'vod-banner-line');
  readonly #bannerPlot = make('p', undefined, 'vod-banner-plot');
  readonly #bannerCredits = make('p', undefined, 'vod-banner-credits');
  readonly #play = plainButton('Play', undefined, 'vod-play');
  readonly #detailsButton = plainButton('Details', undefined, 'vod-details');
  readonly #rows = make('div', undefined, 'vod-rows');
  readonly #grid = make('section', undefined, 'vod-grid-view');
  readonly #gridTitle = make('h3', undefined, 'vod-grid-title');
  readonly #gridCount = make('span', undefined, 'vod-count');
  readonly #gridCards = make('div', undefined, 'vod-grid');
  readonly #gridMore = plainButton('', undefined, 'vod-more');
  readonly #episodesView = make('section', undefined, 'vod-episodes-view');
  readonly #seriesName = make('h3', undefined, 'vod-series-name');
  readonly #season = make('select', undefined, 'vod-season');
  readonly #episodeCount = make('span', undefined, 'vod-count');
  readonly #episodeList = make('div', undefined, 'vod-episodes');
  readonly #observer: IntersectionObserver | undefined;
  readonly #loader: RowLoader;
  readonly #categories = new BoundedCache<Array<{ id: string; name: string }>>(ROW_CACHE);
  readonly #rowItems = new BoundedCache<VodItem[]>(ROW_CACHE);
  readonly #details = new BoundedCache<VodDetails>(DETAILS_CACHE);
  readonly #places = new Map<string, Place>();
  readonly #unsubscribe: () => void;
  #account: (VodAccount & { name?: string }) | null = null;
  #section: VodSection = 'movies';
  #mode: Mode = 'rows';
  #open = false;
  #shown: Array<{ id: string; name: string }> = [];
  #rowViews: RowView[] = [];
  #gridCategory: string | null = null;
  #gridItems: VodItem[] = [];
  #gridShown = 0;
  #gridPage: GridPage | null = null;
  #series: { item: VodItem; episodes: VodEpisode[]; from: Place } | null = null;
  #featured: VodItem | null = null;
  #lastCard: HTMLElement | null = null;
  #load = new AbortController();
  #detailsTimer: ReturnType<typeof setTimeout> | undefined;
  #detailsFetch = new AbortController();
  #retryLoad: (() => void) | null = null;
  #generation = 0;

  constructor(parts: VodParts, hooks: VodBrowserHooks) {
    this.#parts = parts;
    this.#hooks = hooks;
    this.#loader = new RowLoader((id) => this.#loadRow(id));
    parts.button.id ||= 'vod-button';
    parts.button.classList.add('row-filter');
    parts.button.setAttribute('aria-label', 'Video On Demand');
    parts.button.setAttribute('aria-pressed', 'false');
    parts.button.hidden = true;
    parts.button.addEventListener('click', () => (this.#open ? this.close() : void this.open()));

    this.panel = this.#buildPanel();
    this.gallery = this.#buildGallery();
    this.backToTitles = plainButton('‹ Titles', 'Back to titles', 'vod-back-to-titles');
    this.backToTitles.hidden = true;
    this.backToTitles.addEventListener('click', () => this.showTitles());
    parts.sidebar.append(this.panel);
    parts.stage.append(this.gallery, this.backToTitles);
    this.#observer = typeof IntersectionObserver === 'function'
      ? new IntersectionObserver((entries) => this.#onVisible(entries), { root: this.#rows, rootMargin: `${ROW_MARGIN_PX}px` })
      : undefined;
    this.#unsubscribe = hooks.subscribeHideAdult?.(() => {
      if (this.#open) void this.#loadSection(true);
    }) ?? (() => undefined);
  }

  get mode(): Mode {
    return this.#mode;
  }

  get isOpen(): boolean {
    return this.#open;
  }

  // --- building --------------------------------------------------------------------------------

  #buildPanel(): HTMLElement {
    const panel = make('section', undefined, 'vod-panel');
    panel.setAttribute('aria-label', 'On-demand filters');
    panel.hidden = true;
    this.#closeButton.addEventListener('click', () => this.close());
    this.#search.type = 'search';
    this.#search.placeholder = 'Search titles…';
    this.#search.setAttribute('aria-label', 'Search titles');
    this.#search.autocomplete = 'off';
    this.#search.addEventListener('input', () => this.#searched());
    const nav = make('nav', undefined, 'vod-sections');
    nav.setAttribute('aria-label', 'On-demand type');
    for (const [section, text] of [['movies', 'Movies'], ['series', 'TV Series']] as const) {
      const choice = plainButton(text, undefined, 'vod-section');
      choice.setAttribute('aria-pressed', String(section === this.#section));
      choice.addEventListener('click', () => void this.#chooseSection(section));
      this.#sections.set(section, choice);
      nav.append(choice);
    }
    this.#categoryList.setAttribute('role', 'list');
    this.#categoryList.setAttribute('aria-label', 'Categories');
    panel.append(this.#closeButton, this.#search, nav, this.#categoryList);
    panel.addEventListener('keydown', (event) => this.#panelKey(event));
    // The page's back action, dispatched here while the panel shows.
    panel.addEventListener('vod-back', (event) => {
      if (this.back()) event.preventDefault();
    });
    return panel;
  }

  #buildGallery(): HTMLElement {
    const gallery = make('section', undefined, 'vod-gallery');
    gallery.setAttribute('aria-label', 'On-demand titles');
    gallery.hidden = true;
    this.#status.setAttribute('role', 'status');
    this.#retry.hidden = true;
    this.#retry.addEventListener('click', () => this.#retryLoad?.());
    const statusLine = make('div', undefined, 'vod-status-line');
    statusLine.append(this.#status, this.#retry);

    this.#banner.setAttribute('aria-live', 'polite');
    this.#banner.setAttribute('aria-label', 'Selected title');
    this.#bannerCredits.hidden = true;
    this.#detailsButton.setAttribute('aria-expanded', 'false');
    this.#detailsButton.addEventListener('click', () => {
      const expanded = this.#bannerCredits.hidden;
      this.#bannerCredits.hidden = !expanded;
      this.#bannerPlot.classList.toggle('vod-expanded', expanded);
      this.#detailsButton.setAttribute('aria-expanded', String(expanded));
    });
    this.#play.addEventListener('click', () => {
      if (this.#featured) this.#choose(this.#featured);
    });
    const actions = make('div', undefined, 'vod-banner-actions');
    actions.append(this.#play, this.#detailsButton);
    const bannerText = make('div', undefined, 'vod-banner-text');
    bannerText.append(this.#bannerName, this.#bannerLine, this.#bannerPlot, this.#bannerCredits, actions);
    this.#banner.append(bannerText);
    this.#banner.hidden = true;
    this.#banner.addEventListener('keydown', (event) => this.#bannerKey(event));

    const gridBack = plainButton('‹ All categories', undefined, 'vod-grid-back');
    gridBack.addEventListener('click', () => this.#backToRows());
    const gridHead = make('div', undefined, 'vod-head');
    gridHead.append(gridBack, this.#gridTitle, this.#gridCount);
    this.#gridCards.setAttribute('role', 'list');
    this.#gridMore.hidden = true;
    this.#gridMore.addEventListener('click', () => this.#showMore());
    this.#grid.append(gridHead, this.#gridCards, this.#gridMore);
    this.#grid.hidden = true;
    this.#grid.addEventListener('keydown', (event) => this.#gridKey(event));
    this.#grid.addEventListener('scroll', () => {
      if (this.#grid.scrollHeight - this.#grid.scrollTop - this.#grid.clientHeight < GRID_END_PX) this.#showMore();
    });

    const seriesBack = plainButton('‹ Back', undefined, 'vod-series-back');
    seriesBack.addEventListener('click', () => this.#closeSeries());
    this.#season.setAttribute('aria-label', 'Season');
    this.#season.addEventListener('change', () => this.#drawEpisodes());
    const episodesHead = make('div', undefined, 'vod-head');
    episodesHead.append(seriesBack, this.#seriesName, this.#season, this.#episodeCount);
    this.#episodeList.setAttribute('role', 'list');
    this.#episodesView.append(episodesHead, this.#episodeList);
    this.#episodesView.hidden = true;

    this.#rows.addEventListener('keydown', (event) => this.#rowsKey(event));
    gallery.append(statusLine, this.#banner, this.#rows, this.#grid, this.#episodesView);
    return gallery;
  }

  // --- presenting and opening -----------------------------------------------------------------

  /** The account the Paid TV library shows, or none; another account or revision closes the browser. */
  present(account: (VodAccount & { name?: string }) | null): void {
    const same = account !== null && this.#account !== null && account.id === this.#account.id && account.revision === this.#account.revision;
    if (!same) {
      if (this.#open) this.close();
      this.#forget();
    }
    this.#account = account;
    this.#parts.button.hidden = account === null;
    this.#hooks.changed?.();
  }

  async open(): Promise<void> {
    if (this.#account === null) return;
    this.#open = true;
    this.#parts.button.setAttribute('aria-pressed', 'true');
    this.#hooks.app.dataset['vod'] = 'open';
    this.#hooks.channelList.hidden = true;
    this.panel.hidden = false;
    this.showTitles();
    await this.#loadSection(false);
  }

  /** Shows the gallery again after playback covered it. */
  showTitles(): void {
    if (!this.#open) return;
    this.gallery.hidden = false;
    this.backToTitles.hidden = true;
    this.#hooks.app.dataset['vodGallery'] = 'shown';
    this.#lastCard?.focus();
  }

  close(): void {
    if (!this.#open) return;
    this.#open = false;
    this.#abortLoads();
    this.#parts.button.setAttribute('aria-pressed', 'false');
    delete this.#hooks.app.dataset['vod'];
    delete this.#hooks.app.dataset['vodGallery'];
    this.panel.hidden = true;
    this.gallery.hidden = true;
    this.backToTitles.hidden = true;
    this.#hooks.channelList.hidden = false;
    this.#hooks.channelList.focus();
    this.#hooks.changed?.();
  }

  /** The back action: the series, the grid, the gallery, then the browser; false when nothing was open. */
  back(): boolean {
    if (!this.#open) return false;
    if (this.#mode === 'episodes') this.#closeSeries();
    else if (this.#mode === 'grid') this.#backToRows();
    else if (!this.gallery.hidden) this.#hideGallery();
    else this.close();
    return true;
  }

  dispose(): void {
    this.close();
    this.#abortLoads();
    this.#observer?.disconnect();
    this.#unsubscribe();
    this.panel.remove();
    this.gallery.remove();
    this.backToTitles.remove();
  }

  #forget(): void {
    this.#categories.clear();
    this.#rowItems.clear();
    this.#details.clear();
    this.#places.clear();
    this.#series = null;
    this.#featured = null;
    this.#lastCard = null;
    this.#rows.replaceChildren();
    this.#categoryList.replaceChildren();
    this.#rowViews = [];
  }

  #abortLoads(): void {
    this.#generation += 1;
    this.#load.abort();
    this.#load = new AbortController();
    this.#loader.clear();
    clearTimeout(this.#detailsTimer);
    this.#detailsFetch.abort();
  }

  #hideGallery(): void {
    this.gallery.hidden = true;
    this.backToTitles.hidden = false;
    delete this.#hooks.app.dataset['vodGallery'];
    this.backToTitles.focus();
  }

  #placeKey(): string {
    return JSON.stringify([this.#account?.id, this.#account?.revision, this.#section]);
  }

  // --- loading a section ----------------------------------------------------------------------

  async #chooseSection(section: VodSection): Promise<void> {
    if (section === this.#section && this.#shown.length > 0) {
      this.showTitles();
      if (this.#mode !== 'rows' && this.#mode !== 'grid') this.#closeSeries();
      return;
    }
    this.#section = section;
    for (const [name, choice] of this.#sections) choice.setAttribute('aria-pressed', String(name === section));
    await this.#loadSection(false);
  }

  #setStatus(text: string, retry?: () => void): void {
    this.#status.textContent = text;
    this.#retry.hidden = retry === undefined;
    this.#retryLoad = retry ?? null;
  }

  async #loadSection(reload: boolean): Promise<void> {
    const account = this.#account;
    if (account === null) return;
    this.#abortLoads();
    const generation = this.#generation;
    const signal = this.#load.signal;
    const section = this.#section;
    const key = JSON.stringify([account.id, account.revision, section]);
    this.#setStatus('Loading…');
    this.#showMode('rows');
    this.#banner.hidden = true;
    this.#featured = null;
    this.#rows.replaceChildren();
    this.#categoryList.replaceChildren();
    this.#rowViews = [];
    this.#shown = [];
    let categories = reload ? undefined : this.#categories.get(key);
    try {
      if (categories === undefined) {
        const list = await this.#hooks.client.list(account, section, null, signal);
        if (generation !== this.#generation) return;
        categories = list.categories;
        this.#categories.set(key, categories);
      }
    } catch (error) {
      if (generation !== this.#generation || isAbort(error)) return;
      this.#setStatus(messageOf(error, LOAD_FAILED), () => void this.#loadSection(true));
      return;
    }
    const { shown, hidden } = visibleCategories(categories, this.#hooks.hideAdult());
    this.#shown = shown;
    if (shown.length === 0) {
      this.#setStatus(emptySectionText(section, hidden));
      return;
    }
    this.#setStatus('');
    this.#drawCategories();
    this.#drawRows();
    for (const category of shown.slice(0, FIRST_ROWS)) this.#loader.request(category.id);
    const place = this.#places.get(this.#placeKey());
    if (place?.mode === 'grid' && place.categoryId !== null && shown.some((c) => c.id === place.categoryId)) {
      await this.#openGrid(place.categoryId);
    }
    this.#hooks.changed?.();
  }

  #drawCategories(): void {
    const buttons = this.#shown.map((category) => {
      const choice = plainButton(category.name, undefined, 'vod-category');
      choice.setAttribute('role', 'listitem');
      choice.dataset['categoryId'] = category.id;
      choice.setAttribute('aria-pressed', 'false');
      choice.addEventListener('click', () => void this.#openGrid(category.id));
      return choice;
    });
    this.#categoryList.replaceChildren(...buttons);
  }

  #drawRows(): void {
    this.#rowViews = this.#shown.map((category) => {
      const node = make('section', undefined, 'vod-row');
      node.dataset['categoryId'] = category.id;
      const head = make('div', undefined, 'vod-row-head');
      const title = make('h3', category.name, 'vod-row-title');
      const count = make('span', undefined, 'vod-count');
      head.append(title, count);
      const strip = make('div', 'Loading…', 'vod-strip');
      strip.setAttribute('role', 'list');
      strip.setAttribute('aria-label', category.name);
      node.append(head, strip);
      this.#observer?.observe(node);
      return { categoryId: category.id, node, count, strip, empty: false, loaded: false };
    });
    this.#rows.replaceChildren(...this.#rowViews.map((row) => row.node));
  }

  #onVisible(entries: IntersectionObserverEntry[]): void {
    for (const entry of entries) {
      const id = (entry.target as HTMLElement).dataset['categoryId'];
      if (entry.isIntersecting && id !== undefined) this.#loader.request(id);
    }
  }

  async #items(categoryId: string, signal: AbortSignal): Promise<VodItem[]> {
    const account = this.#account!;
    const key = rowKey(account.id, account.revision, this.#section, categoryId);
    const cached = this.#rowItems.get(key);
    if (cached !== undefined) return cached;
    const list = await this.#hooks.client.list(account, this.#section, categoryId, signal);
    this.#rowItems.set(key, list.items);
    return list.items;
  }

  async #loadRow(categoryId: string): Promise<void> {
    const generation = this.#generation;
    const row = this.#rowViews.find((r) => r.categoryId === categoryId);
    if (row === undefined || row.loaded) return;
    let items: VodItem[];
    try {
      items = await this.#items(categoryId, this.#load.signal);
    } catch (error) {
      if (generation === this.#generation && !isAbort(error)) row.strip.textContent = 'This row could not load.';
      return;
    }
    if (generation !== this.#generation) return;
    row.loaded = true;
    row.count.textContent = countText(items.length, this.#section);
    if (items.length === 0) {
      row.empty = true;
      row.strip.textContent = 'No titles here.';
      return;
    }
    const { cards, seeAll } = rowCards(items);
    const nodes: HTMLElement[] = cards.map((item) => this.#card(item, { mode: 'rows', categoryId, itemId: item.id }));
    if (seeAll !== undefined) {
      const all = plainButton(`See all (${seeAll})`, undefined, 'vod-see-all');
      all.addEventListener('click', () => void this.#openGrid(categoryId));
      nodes.push(all);
    }
    row.strip.replaceChildren(...nodes);
    if (this.#featured === null) this.#feature(cards[0]!, false);
    // The first row to arrive takes the focus, unless one was remembered elsewhere.
    const place = this.#places.get(this.#placeKey());
    const target = place?.mode === 'rows' && place.categoryId === categoryId
      ? row.strip.querySelector<HTMLElement>(`[data-item-id="${CSS.escape(place.itemId)}"]`)
      : null;
    if (this.#mode === 'rows' && !this.gallery.hidden && (target ?? (this.#lastCard === null && place === undefined ? row.strip.firstElementChild : null))) {
      ((target ?? row.strip.firstElementChild) as HTMLElement).focus();
    }
  }

  // --- cards and the banner -------------------------------------------------------------------

  #card(item: VodItem, place: Place): HTMLElement {
    const label = [item.name, item.year, item.rating === undefined ? undefined : `rating ${ratingText(item.rating)}`].filter(Boolean).join(', ');
    const card = plainButton('', label, 'vod-title');
    card.setAttribute('role', 'listitem');
    card.dataset['itemId'] = item.id;
    const art = make('span', undefined, 'vod-art');
    art.append(make('span', [...item.name.trim()][0] ?? '', 'vod-letter'));
    if (item.poster !== undefined) {
      const poster = make('img', undefined, 'vod-poster');
      poster.alt = '';
      poster.loading = 'lazy';
      poster.referrerPolicy = 'no-referrer';
      poster.addEventListener('error', () => poster.remove(), { once: true });
      poster.src = item.poster;
      art.append(poster);
    }
    const text = make('span', undefined, 'vod-text');
    text.append(make('span', item.name, 'vod-name'), make('span', cardLine(item), 'vod-line'));
    card.append(art, text);
    card.addEventListener('focus', () => {
      this.#lastCard = card;
      this.#places.set(this.#placeKey(), place);
      this.#feature(item, true);
    });
    card.addEventListener('click', () => this.#choose(item));
    return card;
  }

  #feature(item: VodItem, delayed: boolean): void {
    if (this.#featured?.id === item.id) return;
    this.#featured = item;
    this.#banner.hidden = false;
    this.#banner.style.removeProperty('--vod-backdrop');
    this.#banner.classList.remove('vod-has-backdrop');
    this.#play.textContent = this.#section === 'movies' ? 'Play' : 'Episodes';
    this.#drawBanner(item, this.#details.get(this.#detailsKey(item)));
    clearTimeout(this.#detailsTimer);
    this.#detailsFetch.abort();
    if (this.#details.has(this.#detailsKey(item))) return;
    const fetch = () => void this.#fetchDetails(item);
    if (delayed) this.#detailsTimer = setTimeout(fetch, DETAILS_DELAY_MS);
    else fetch();
  }

  #detailsKey(item: VodItem): string {
    return JSON.stringify([this.#account?.id, this.#account?.revision, this.#section, item.id]);
  }

  async #fetchDetails(item: VodItem): Promise<void> {
    const account = this.#account;
    if (account === null) return;
    const controller = new AbortController();
    this.#detailsFetch = controller;
    try {
      const reply = await this.#hooks.client.details(account, this.#section, item.id, controller.signal);
      this.#details.set(this.#detailsKey(item), reply.details);
      if (this.#featured?.id === item.id && !controller.signal.aborted) this.#drawBanner(item, reply.details);
    } catch {
      if (this.#featured?.id === item.id && !controller.signal.aborted) this.#bannerPlot.textContent = '';
    }
  }

  #drawBanner(item: VodItem, details: VodDetails | undefined): void {
    this.#bannerName.textContent = item.name;
    this.#bannerLine.textContent = bannerLine(item, details ?? {});
    const plot = details?.plot;
    this.#bannerPlot.textContent = details === undefined ? '' : plot ?? NO_PLOT;
    const credits = [details?.director && `Director: ${details.director}`, details?.cast && `Cast: ${details.cast}`].filter(Boolean).join(' · ');
    this.#bannerCredits.textContent = credits;
    this.#bannerCredits.hidden = true;
    this.#bannerPlot.classList.remove('vod-expanded');
    this.#detailsButton.setAttribute('aria-expanded', 'false');
    this.#detailsButton.hidden = credits === '' && (plot?.length ?? 0) <= PLOT_SHORT;
    if (details?.backdrop !== undefined) {
      this.#banner.style.setProperty('--vod-backdrop', `url("${CSS.escape(details.backdrop)}")`);
      this.#banner.classList.add('vod-has-backdrop');
    }
  }

  #choose(item: VodItem): void {
    if (this.#section === 'series') void this.#openSeries(item);
    else this.#start(movieChoice(item));
  }

  #start(choice: PlayChoice): void {
    const account = this.#account;
    if (account === null) return;
    this.#hideGallery();
    this.#setStatus('');
    const fence = { accountId: account.id, accountRevision: account.revision };
    void this.#hooks.run(() => this.#hooks.play(choice, fence)).catch((error: unknown) => {
      if (!isAbort(error)) this.#setStatus(messageOf(error, START_FAILED));
    });
  }

  // --- the grid -------------------------------------------------------------------------------

  #showMode(mode: Mode): void {
    this.#mode = mode;
    this.#rows.hidden = mode !== 'rows';
    this.#grid.hidden = mode !== 'grid';
    this.#episodesView.hidden = mode !== 'episodes';
    this.#banner.classList.toggle('vod-compact', mode === 'episodes');
  }

  async #openGrid(categoryId: string): Promise<void> {
    const generation = this.#generation;
    const category = this.#shown.find((c) => c.id === categoryId);
    if (category === undefined) return;
    for (const choice of this.#categoryList.children) {
      (choice as HTMLElement).setAttribute('aria-pressed', String((choice as HTMLElement).dataset['categoryId'] === categoryId));
    }
    this.showTitles();
    this.#showMode('grid');
    this.#gridCategory = categoryId;
    this.#gridTitle.textContent = category.name;
    this.#gridCount.textContent = 'Loading…';
    this.#gridCards.replaceChildren();
    this.#gridMore.hidden = true;
    try {
      this.#gridItems = await this.#items(categoryId, this.#load.signal);
    } catch (error) {
      if (generation !== this.#generation || isAbort(error)) return;
      this.#gridCount.textContent = '';
      this.#setStatus(messageOf(error, LOAD_FAILED), () => void this.#openGrid(categoryId));
      return;
    }
    if (generation !== this.#generation || this.#gridCategory !== categoryId) return;
    this.#gridShown = 0;
    this.#gridPage = null;
    this.#drawGrid();
    const place = this.#places.get(this.#placeKey());
    const remembered = place?.mode === 'grid' && place.categoryId === categoryId
      ? this.#gridCards.querySelector<HTMLElement>(`[data-item-id="${CSS.escape(place.itemId)}"]`) : null;
    (remembered ?? (this.#gridCards.firstElementChild as HTMLElement | null))?.focus();
    this.#hooks.changed?.();
  }

  #drawGrid(): void {
    const page = gridPage(this.#gridItems, this.#search.value, this.#gridShown, this.#section);
    // A new category or filter draws afresh; "Show more" only appends.
    if (this.#gridPage === null) this.#gridCards.replaceChildren();
    const categoryId = this.#gridCategory;
    for (const item of page.cards.slice(this.#gridCards.children.length)) {
      this.#gridCards.append(this.#card(item, { mode: 'grid', categoryId, itemId: item.id }));
    }
    this.#gridPage = page;
    this.#gridShown = page.cards.length;
    this.#gridCount.textContent = page.head;
    this.#gridMore.textContent = page.more ?? '';
    this.#gridMore.hidden = page.more === undefined;
  }

  #showMore(): void {
    if (this.#mode !== 'grid' || this.#gridPage?.more === undefined) return;
    this.#gridShown = nextShown(this.#gridPage);
    this.#drawGrid();
  }

  #searched(): void {
    if (this.#mode === 'grid') {
      this.#gridPage = null;
      this.#gridShown = 0;
      this.#drawGrid();
      return;
    }
    if (this.#mode === 'rows' && this.#shown.length > 0) {
      const pressed = this.#categoryList.querySelector<HTMLElement>('[aria-pressed="true"]')?.dataset['categoryId'];
      void this.#openGrid(pressed ?? this.#shown[0]!.id).then(() => this.#search.focus());
    }
  }

  #backToRows(): void {
    this.#gridPage = null;
    this.#gridCategory = null;
    this.#showMode('rows');
    this.#places.delete(this.#placeKey());
    for (const choice of this.#categoryList.children) (choice as HTMLElement).setAttribute('aria-pressed', 'false');
    (this.#rows.querySelector<HTMLElement>('.vod-title') ?? this.#play).focus();
  }

  // --- series ---------------------------------------------------------------------------------

  async #openSeries(item: VodItem): Promise<void> {
    const account = this.#account;
    if (account === null) return;
    const generation = this.#generation;
    const from: Place = this.#places.get(this.#placeKey()) ?? { mode: 'rows', categoryId: null, itemId: item.id };
    this.#setStatus('Loading…');
    let episodes: VodEpisode[];
    try {
      episodes = (await this.#hooks.client.episodes(account, item.id, this.#load.signal)).episodes;
    } catch (error) {
      if (generation !== this.#generation || isAbort(error)) return;
      this.#setStatus(messageOf(error, LOAD_FAILED), () => void this.#openSeries(item));
      return;
    }
    if (generation !== this.#generation) return;
    this.#setStatus('');
    this.#series = { item, episodes, from };
    this.#seriesName.textContent = item.name;
    const seasons = seasonsOf(episodes);
    this.#season.replaceChildren(...seasons.map((season) => {
      const option = make('option', `Season ${season}`);
      option.value = String(season);
      return option;
    }));
    this.#season.hidden = seasons.length <= 1;
    this.#showMode('episodes');
    this.#drawEpisodes();
    (this.#episodeList.firstElementChild as HTMLElement | null)?.focus();
    this.#hooks.changed?.();
  }

  #drawEpisodes(): void {
    const series = this.#series;
    if (series === null) return;
    const season = Number(this.#season.value);
    const shown = this.#season.options.length === 0 ? [] : episodesOf(series.episodes, season);
    this.#episodeCount.textContent = shown.length > 0 ? `${shown.length} episodes` : 'No episodes in this season.';
    this.#episodeList.replaceChildren(...shown.map((episode) => {
      const card = plainButton('', undefined, 'vod-episode');
      card.setAttribute('role', 'listitem');
      card.dataset['itemId'] = episode.id;
      card.append(make('span', episodeLabel(episode, series.item.name), 'vod-name'));
      if (episode.durationSeconds !== undefined && episode.durationSeconds > 0) {
        card.append(make('span', `${Math.max(1, Math.round(episode.durationSeconds / 60))} min`, 'vod-line'));
      }
      card.addEventListener('click', () => this.#start(episodeChoice(episode, series.item.name)));
      return card;
    }));
  }

  #closeSeries(): void {
    const series = this.#series;
    this.#series = null;
    const from = series?.from;
    this.#showMode(from?.mode === 'grid' ? 'grid' : 'rows');
    const scope = from?.mode === 'grid' ? this.#gridCards : this.#rows;
    const card = series ? scope.querySelector<HTMLElement>(`[data-item-id="${CSS.escape(series.item.id)}"]`) : null;
    (card ?? this.#lastCard)?.focus();
  }

  // --- keyboard -------------------------------------------------------------------------------

  #focusRail(): void {
    (this.#categoryList.querySelector<HTMLElement>('[aria-pressed="true"]') ?? this.#categoryList.firstElementChild as HTMLElement | null ??
      this.#sections.get(this.#section)!).focus();
  }

  #gridKey(event: KeyboardEvent): void {
    const cards = [...this.#gridCards.children] as HTMLElement[];
    const index = cards.indexOf(event.target as HTMLElement);
    if (index < 0 || !event.key.startsWith('Arrow')) return;
    event.preventDefault();
    const top = cards[0]!.offsetTop;
    const columns = Math.max(1, cards.filter((card) => card.offsetTop === top).length);
    const move = gridMove(index, event.key, columns, cards.length);
    if ('to' in move) cards[move.to]!.focus();
    else if ('leave' in move) (move.leave === 'rail' ? this.#focusRail() : (this.#banner.hidden ? this.#grid.querySelector<HTMLElement>('.vod-grid-back')! : this.#play).focus());
    else if ('more' in move) {
      this.#showMore();
      (cards[index]!.nextElementSibling as HTMLElement | null)?.focus();
    }
  }

  #rowsKey(event: KeyboardEvent): void {
    const card = (event.target as HTMLElement).closest<HTMLElement>('.vod-title, .vod-see-all');
    const rowNode = card?.closest<HTMLElement>('.vod-row');
    if (!card || !rowNode || !event.key.startsWith('Arrow')) return;
    const at = this.#rowViews.findIndex((row) => row.node === rowNode);
    const inRow = [...rowNode.querySelectorAll<HTMLElement>('.vod-title, .vod-see-all')];
    const position = inRow.indexOf(card);
    event.preventDefault();
    if (event.key === 'ArrowLeft') (position === 0 ? this.#focusRail() : inRow[position - 1]!.focus());
    else if (event.key === 'ArrowRight') inRow[position + 1]?.focus();
    else {
      const step = event.key === 'ArrowDown' ? 1 : -1;
      const next = nearestRow(this.#rowViews, at, step);
      if (next === undefined) {
        if (step === -1) this.#play.focus();
        return;
      }
      const target = this.#rowViews[next]!;
      const land = () => {
        const cards = [...target.strip.querySelectorAll<HTMLElement>('.vod-title, .vod-see-all')];
        (cards[Math.min(position, cards.length - 1)] ?? null)?.focus();
        target.node.scrollIntoView({ block: 'nearest' });
      };
      if (target.loaded) land();
      else {
        this.#loader.hurry(target.categoryId);
        void this.#loadRow(target.categoryId).then(land);
      }
    }
  }

  #bannerKey(event: KeyboardEvent): void {
    if (event.key === 'ArrowDown') {
      event.preventDefault();
      (this.#lastCard ?? this.#rows.querySelector<HTMLElement>('.vod-title'))?.focus();
    } else if (event.key === 'ArrowLeft' && event.target === this.#play) {
      event.preventDefault();
      this.#focusRail();
    }
  }

  #panelKey(event: KeyboardEvent): void {
    if (event.key !== 'ArrowRight') return;
    const movies = this.#sections.get('movies')!;
    if (event.target === movies) {
      event.preventDefault();
      this.#sections.get('series')!.focus();
    } else if (event.target !== this.#search) {
      event.preventDefault();
      (this.#lastCard ?? this.gallery.querySelector<HTMLElement>('.vod-title, .vod-episode'))?.focus();
    }
  }
}

/** Mounts the browser over its three places; the caller registers its disposal for the close. */
export function mountVodBrowser(parts: VodParts, hooks: VodBrowserHooks): VodBrowser {
  return new VodBrowser(parts, hooks);
}
