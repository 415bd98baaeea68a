// One listing of the guide page's programme lists, with a guarded way to watch it: "Watch
// channel" is offered only while the selected-channel summary vouches that this very listing
// runs now in the complete cached guide, and watching asks the summary again first.
import type { GuideSummary } from '../../native/guide_replies';
import { summaryConfirms } from '../timeline/detail_model';
import type { Listing, TimelineChannel } from '../timeline/timeline_model';

export const LISTING_CONFIRMED = 'Current listing confirmed by the complete cached guide. Watch channel starts the live stream.';
export const LISTING_ENDED = 'This listing has ended. Return to the current channel guide.';
export const LISTING_SCHEDULED = 'Scheduled listing only. Future programs cannot play early.';
export const LISTING_UNCONFIRMED = 'Current listing is unconfirmed or ambiguous. Review the current channel guide.';
export const LISTING_CHANGED = 'Current listing changed.';
const TICK_MS = 1_000;
// The summary is asked again this often while the detail is open.
const RECHECK_MS = 60_000;

/** Whether the summary confirms the listing as the one running now (it needs a known end). */
export function listingConfirmed(summary: GuideSummary, scope: {
  catalogRevision: string | null; channel: TimelineChannel; listing: Listing; nowMs: number;
}): boolean {
  const { listing, nowMs } = scope;
  const mapping = summary.mapping;
  return listing.stopMs !== null && listing.startMs <= nowMs && nowMs < listing.stopMs && summary.currentStatus === 'current' &&
    mapping !== null && mapping.guideSourceId === listing.guideSourceId && mapping.xmltvChannelId === listing.xmltvChannelId &&
    summaryConfirms(summary, scope);
}

/** The detail's message at an instant, and whether watching is open then. */
export function listingDetailState(listing: Listing, nowMs: number, confirmed: boolean): { message: string; watchable: boolean } {
  if (listing.stopMs !== null && listing.stopMs <= nowMs) return { message: LISTING_ENDED, watchable: false };
  if (listing.startMs > nowMs) return { message: LISTING_SCHEDULED, watchable: false };
  return confirmed ? { message: LISTING_CONFIRMED, watchable: true } : { message: LISTING_UNCONFIRMED, watchable: false };
}

export interface ListingDetailHost {
  now(): number;
  formatTime(ms: number): string;
  /** The summary's verdict on the listing now; false when it could not be asked. */
  confirm(channel: TimelineChannel, listing: Listing, signal: AbortSignal): Promise<boolean>;
  watch?(channel: TimelineChannel): Promise<void>;
  /** The detail closed (Back to programs or Escape). */
  closed(): void;
}

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text = ''): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.className = className;
  node.textContent = text;
  return node;
}

/** The open detail of one listing; `close` (also Escape) ends its timers and its summary reads. */
export class ListingDetail {
  readonly root: HTMLElement;
  readonly #work = new AbortController();
  readonly #timers: Array<ReturnType<typeof setInterval>> = [];
  #confirmed = false;
  /** Watching found the confirmation gone; said until it holds again. */
  #changed = false;

  constructor(readonly host: ListingDetailHost, readonly channel: TimelineChannel, readonly listing: Listing) {
    this.root = element('section', 'guide-listing-detail');
    this.root.setAttribute('aria-label', `Listing: ${listing.title}`);
    this.root.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      this.close();
    });
    const back = element('button', 'guide-listing-back', 'Back to programs');
    back.type = 'button';
    back.addEventListener('click', () => this.close());
    const stop = listing.stopMs === null ? 'End unknown' : host.formatTime(listing.stopMs);
    const message = element('p', 'guide-listing-message', 'Checking schedule…');
    message.setAttribute('role', 'status');
    const watch = element('button', 'guide-listing-watch', 'Watch channel');
    watch.type = 'button';
    watch.hidden = true;
    this.root.append(back, element('h3', 'guide-listing-title', listing.title),
      element('p', 'guide-listing-description', listing.description ?? 'No description supplied.'),
      element('p', 'guide-listing-time', `${host.formatTime(listing.startMs)} – ${stop}`), message);
    if (host.watch !== undefined) this.root.append(watch);
    const draw = () => {
      const state = listingDetailState(listing, host.now(), this.#confirmed);
      this.#changed = this.#changed && !state.watchable;
      message.textContent = this.#changed ? LISTING_CHANGED : state.message;
      // Shown once confirmed; enabled only while the confirmation holds.
      watch.hidden = watch.hidden && !state.watchable;
      watch.disabled = !state.watchable;
    };
    const check = async () => {
      this.#confirmed = await host.confirm(channel, listing, this.#work.signal);
      if (!this.#work.signal.aborted) draw();
    };
    watch.addEventListener('click', () => void this.#watch(watch, check, draw));
    void check();
    this.#timers.push(setInterval(draw, TICK_MS), setInterval(() => void check(), RECHECK_MS));
    queueMicrotask(() => back.focus());
  }

  async #watch(watch: HTMLButtonElement, check: () => Promise<void>, draw: () => void): Promise<void> {
    if (watch.getAttribute('aria-busy') === 'true') return;
    watch.setAttribute('aria-busy', 'true');
    try {
      await check();
      if (this.#work.signal.aborted) return;
      if (!listingDetailState(this.listing, this.host.now(), this.#confirmed).watchable) {
        this.#changed = true;
        draw();
        return;
      }
      await this.host.watch?.(this.channel);
    } finally {
      watch.removeAttribute('aria-busy');
    }
  }

  get open(): boolean {
    return !this.#work.signal.aborted;
  }

  close(): void {
    if (!this.open) return;
    this.#work.abort();
    for (const timer of this.#timers) clearInterval(timer);
    this.root.remove();
    this.host.closed();
  }
}
