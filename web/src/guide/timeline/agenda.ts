// The guide's one-channel layout for narrow windows: one channel's listings of the window as a
// list, the channels beside it one step away, and a chooser over every channel (a virtual list
// of eight options at a time) to jump to any of them.
import {
  agendaStatus, agendaTime, CHOOSER_VISIBLE, chooserKey, chooserRowHeight, chooserWindow, stepChannel,
} from './agenda_model';
import { ppvBadge } from './ppv_badge';
import { checkChannelPage, isLinked, PAGE_SIZE, sameRow, WINDOW_MS, type Listing, type TimelineChannel } from './timeline_model';

export interface AgendaHost {
  /** A listing's time of day, short enough for a phone's line. */
  formatTime(ms: number): string;
  query(query: Record<string, unknown>, signal: AbortSignal): Promise<Readonly<Record<string, unknown>>>;
  channelActivate?: ((channel: TimelineChannel) => void | Promise<void>) | undefined;
  openListing(channel: TimelineChannel, listing: Listing): void;
  openEmpty(channel: TimelineChannel): void;
  /** The status line of the timeline. */
  status(text: string): void;
  failed(error: unknown): void;
  /** A channel came into view. */
  shown(channel: TimelineChannel): void;
  /** Whether a listing matches the search, to mark it as the grid does. */
  matches(listing: Listing): boolean;
  /** Whether a listing of the channel carries the PPV badge. */
  ppv?(channel: TimelineChannel, listing: Listing): boolean;
}

function button(className: string, text: string, label?: string): HTMLButtonElement {
  const node = document.createElement('button');
  node.type = 'button';
  node.className = className;
  node.textContent = text;
  if (label !== undefined) node.setAttribute('aria-label', label);
  return node;
}

const identity = (c: TimelineChannel) => JSON.stringify([c.sourceId, c.id]);

export class GuideAgenda {
  readonly root: HTMLElement;
  readonly #host: AgendaHost;
  readonly #previous: HTMLButtonElement;
  readonly #channelButton: HTMLButtonElement;
  readonly #next: HTMLButtonElement;
  readonly #watch: HTMLButtonElement;
  readonly #list: HTMLElement;
  readonly #first: HTMLButtonElement;
  readonly #more: HTMLButtonElement;
  readonly #chooser: HTMLElement;
  readonly #options: HTMLElement;
  readonly #body: HTMLElement;
  #channels: readonly TimelineChannel[] = [];
  #index = 0;
  #shown: string | null = null;
  #start = 0;
  #cursor: unknown = null;
  #pages: unknown[] = [];
  #work = new AbortController();
  #chosen = 0;
  #chooserFirst = 0;
  /** The read of the shown channel's page, settled once it is drawn. */
  #loading: Promise<void> = Promise.resolve();

  constructor(host: AgendaHost) {
    this.#host = host;
    this.root = document.createElement('div');
    this.root.className = 'zv-agenda';
    this.root.hidden = true;
    const header = document.createElement('div');
    header.className = 'zv-agenda-header';
    this.#previous = button('zv-agenda-step', '‹', 'Previous guide channel');
    this.#channelButton = button('zv-agenda-channel', '');
    this.#next = button('zv-agenda-step', '›', 'Next guide channel');
    this.#watch = button('zv-agenda-watch', 'Watch');
    this.#previous.addEventListener('click', () => void this.#step(-1));
    this.#next.addEventListener('click', () => void this.#step(1));
    this.#channelButton.addEventListener('click', () => this.openChooser());
    this.#watch.addEventListener('click', () => {
      const channel = this.#channels[this.#index];
      if (channel !== undefined) void this.#host.channelActivate?.(channel);
    });
    header.append(this.#previous, this.#channelButton, this.#next, this.#watch);
    this.#list = document.createElement('div');
    this.#list.className = 'zv-agenda-list';
    this.#list.setAttribute('role', 'list');
    const paging = document.createElement('div');
    paging.className = 'zv-agenda-paging';
    this.#first = button('zv-agenda-first', 'First listings');
    this.#more = button('zv-agenda-more', 'More listings');
    this.#first.addEventListener('click', () => void this.#load(null));
    this.#more.addEventListener('click', () => void this.#load(this.#cursor));
    paging.append(this.#first, this.#more);
    this.#body = document.createElement('div');
    this.#body.className = 'zv-agenda-body';
    this.#body.append(header, this.#list, paging);

    this.#chooser = document.createElement('div');
    this.#chooser.className = 'zv-agenda-chooser';
    this.#chooser.hidden = true;
    const heading = document.createElement('h3');
    heading.className = 'zv-agenda-chooser-title';
    heading.textContent = 'Choose a channel to browse';
    this.#options = document.createElement('div');
    this.#options.className = 'zv-agenda-options';
    this.#options.setAttribute('role', 'listbox');
    this.#options.setAttribute('aria-label', 'Choose a channel to browse');
    this.#options.addEventListener('keydown', (event) => this.#chooserKeys(event));
    this.#options.addEventListener('wheel', (event) => {
      event.preventDefault();
      this.#chooserFirst = chooserWindow(this.#chooserFirst + Math.sign(event.deltaY), this.#chooserFirst, this.#channels.length);
      this.#drawOptions(false);
    }, { passive: false });
    const back = button('zv-agenda-back', 'Back to agenda');
    back.addEventListener('click', () => this.closeChooser());
    // Back comes first: on a short screen the options run below the fold.
    this.#chooser.append(heading, back, this.#options);
    this.root.append(this.#body, this.#chooser);
  }

  get channel(): TimelineChannel | undefined {
    return this.#channels[this.#index];
  }

  get chooserOpen(): boolean {
    return !this.#chooser.hidden;
  }

  /**
   * Shows the channels of a new pass: the channel shown before when it is still there, else the
   * first. `completing` brings the whole list of the pass whose first channels are shown: the
   * channel shown stays with its listings (and its read, when it is still running).
   */
  show(channels: readonly TimelineChannel[], start: number, completing = false): Promise<void> {
    const current = this.#channels[this.#index];
    this.#channels = channels;
    const kept = this.#shown === null ? -1 : channels.findIndex((c) => identity(c) === this.#shown);
    this.#index = kept >= 0 ? kept : 0;
    if (completing && current !== undefined && kept >= 0 && start === this.#start && sameRow(current, channels[kept]!)) {
      this.#drawHeader();
      if (this.chooserOpen) this.#drawOptions(false);
      return this.#loading;
    }
    this.#start = start;
    this.closeChooser(false);
    return this.#load(null);
  }

  stop(): void {
    this.#work.abort();
  }

  async #step(step: -1 | 1): Promise<void> {
    this.#index = stepChannel(this.#index, step, this.#channels.length);
    await this.#load(null);
  }

  #drawHeader(): void {
    const channel = this.#channels[this.#index];
    const single = this.#channels.length <= 1;
    this.#previous.disabled = single;
    this.#next.disabled = single;
    this.#channelButton.disabled = channel === undefined;
    this.#channelButton.textContent = channel?.name ?? 'No channels in this category';
    if (channel !== undefined) this.#channelButton.setAttribute('aria-label', `Browse guide channel: ${channel.name}`);
    else this.#channelButton.removeAttribute('aria-label');
    this.#watch.hidden = channel === undefined || this.#host.channelActivate === undefined;
    if (channel !== undefined) this.#watch.setAttribute('aria-label', `Watch channel: ${channel.name}`);
  }

  /** Reads one page of the shown channel's listings: the first (cursor null) or the one after. */
  #load(cursor: unknown): Promise<void> {
    this.#loading = this.#read(cursor);
    return this.#loading;
  }

  async #read(cursor: unknown): Promise<void> {
    this.#work.abort();
    const work = new AbortController();
    this.#work = work;
    this.#drawHeader();
    const channel = this.#channels[this.#index];
    const before = this.#shown;
    this.#shown = channel === undefined ? null : identity(channel);
    if (channel !== undefined && this.#shown !== before) this.#host.shown(channel);
    this.#first.hidden = true;
    this.#more.hidden = true;
    if (channel === undefined) {
      this.#list.replaceChildren();
      return;
    }
    if (cursor === null) this.#pages = [];
    let listings: readonly Listing[] = [];
    let next: unknown = null;
    if (isLinked(channel)) {
      this.#list.replaceChildren(this.#note('Loading listings…'));
      try {
        const reply = await this.#host.query({
          guideSourceId: channel.guideSourceId, appChannelIds: [channel.id], windowStartMs: this.#start,
          windowEndMs: this.#start + WINDOW_MS, contextAtMs: this.#start, search: '', pageSize: PAGE_SIZE, cursor,
        }, work.signal);
        if (work.signal.aborted) return;
        listings = checkChannelPage(reply, channel).programs;
        next = reply['nextCursor'] ?? null;
      } catch (error) {
        if (work.signal.aborted) return;
        this.#host.failed(error);
        return;
      }
    }
    this.#cursor = next;
    if (cursor !== null) this.#pages.push(cursor);
    this.#draw(channel, listings, next !== null);
  }

  #note(text: string): HTMLElement {
    const note = document.createElement('p');
    note.className = 'zv-agenda-note';
    note.textContent = text;
    return note;
  }

  #draw(channel: TimelineChannel, listings: readonly Listing[], more: boolean): void {
    const rows: HTMLElement[] = listings.map((listing) => {
      const row = button('zv-agenda-listing', '');
      row.setAttribute('role', 'listitem');
      row.classList.toggle('zv-timeline-match', this.#host.matches(listing));
      const title = document.createElement('span');
      title.className = 'zv-agenda-title';
      title.textContent = listing.title;
      const time = document.createElement('span');
      time.className = 'zv-agenda-time';
      time.textContent = agendaTime(listing, (ms) => this.#host.formatTime(ms));
      row.append(title, time);
      if (this.#host.ppv?.(channel, listing) === true) title.append(' ', ppvBadge());
      row.addEventListener('click', () => this.#host.openListing(channel, listing));
      return row;
    });
    if (rows.length === 0) {
      rows.push(this.#note(isLinked(channel) ? 'No listings for this time' : 'Guide not linked'));
      const details = button('zv-agenda-details', 'Schedule details');
      details.addEventListener('click', () => this.#host.openEmpty(channel));
      rows.push(details);
    }
    this.#list.replaceChildren(...rows);
    this.#first.hidden = this.#pages.length === 0;
    this.#more.hidden = !more;
    this.#host.status(agendaStatus(listings.length, channel.name, more));
  }

  // --- the channel chooser ------------------------------------------------------------------------

  openChooser(): void {
    if (this.#channels.length === 0) return;
    this.#body.hidden = true;
    this.#chooser.hidden = false;
    this.#chosen = this.#index;
    this.#chooserFirst = chooserWindow(this.#index, this.#index - Math.floor(CHOOSER_VISIBLE / 2), this.#channels.length);
    this.#drawOptions(true);
  }

  /** Back to the agenda, the focus on the channel button. */
  closeChooser(focus = true): boolean {
    if (this.#chooser.hidden) return false;
    this.#chooser.hidden = true;
    this.#body.hidden = false;
    if (focus) this.#channelButton.focus();
    return true;
  }

  #drawOptions(focus: boolean): void {
    const font = parseFloat(getComputedStyle(this.root).fontSize) || 16;
    const height = chooserRowHeight(font);
    this.#options.style.setProperty('--zv-option-height', `${height}px`);
    const end = Math.min(this.#channels.length, this.#chooserFirst + CHOOSER_VISIBLE);
    const options: HTMLElement[] = [];
    for (let index = this.#chooserFirst; index < end; index += 1) {
      const channel = this.#channels[index]!;
      const option = button('zv-agenda-option', channel.name);
      option.setAttribute('role', 'option');
      option.setAttribute('aria-selected', String(index === this.#index));
      option.setAttribute('aria-setsize', String(this.#channels.length));
      option.setAttribute('aria-posinset', String(index + 1));
      option.tabIndex = index === this.#chosen ? 0 : -1;
      option.dataset['index'] = String(index);
      option.addEventListener('click', () => void this.#choose(index));
      options.push(option);
    }
    this.#options.replaceChildren(...options);
    if (focus) this.#options.querySelector<HTMLElement>(`[data-index="${this.#chosen}"]`)?.focus();
  }

  async #choose(index: number): Promise<void> {
    this.#index = index;
    this.closeChooser();
    await this.#load(null);
  }

  #chooserKeys(event: KeyboardEvent): void {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      this.closeChooser();
      return;
    }
    const next = chooserKey(event.key, this.#chosen, this.#channels.length);
    if (next === null) return;
    event.preventDefault();
    event.stopPropagation();
    this.#chosen = next;
    this.#chooserFirst = chooserWindow(next, this.#chooserFirst, this.#channels.length);
    this.#drawOptions(true);
  }
}
