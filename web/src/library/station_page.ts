// The station page: a web page the core shows over the stage (a television station's website,
// a saved site, a game page). The page follows the stage's box, is hidden while a dialog is
// open, and its status is read every 2.5 seconds while it is open. Every step is one `web_page`
// command; a newer open makes the older one's answer count for nothing.
import { callNative, type NativeBridge } from '../native/bridge';
import type { WebPageRect, WebPageRectArgument } from '../native/commands';
import type { WebPageStatus } from '../native/local_replies';

export const PAGE_TEXTS = {
  unavailable: 'Websites open inside Zorv on Android TV and Windows.',
  failed: 'This page could not open. Try another.',
  closeFailed: 'Station page could not close. Close and reopen Zorvex.',
  stopped: 'That page stopped working and was closed. Choose another.',
} as const;

export const STATUS_EVERY_MS = 2_500;

export type PageAction = 'open' | 'place' | 'enter' | 'back' | 'forward' | 'status' | 'play' | 'mute' | 'video' | 'page' | 'show' | 'hide' | 'close';

export interface StationPageHost {
  bridge: Pick<NativeBridge, 'invoke'>;
  /** The stage's box in CSS pixels, or undefined while there is no stage to show it on. */
  stageBox(): DOMRect | undefined;
  /** Device pixels per CSS pixel (1 on Android, where the page works in CSS pixels). */
  pixelRatio(): number;
  /** The page's status changed (or the page closed: null). */
  changed(status: WebPageStatus | null): void;
  setInterval?: (run: () => void, ms: number) => number;
  clearInterval?: (id: number) => void;
}

const failureCode = (failure: unknown) => (typeof failure === 'string' ? failure : undefined);

/** The stage's box in device pixels, at least one pixel wide and high. */
export function pageRect(box: Pick<DOMRect, 'left' | 'top' | 'width' | 'height'>, ratio: number): WebPageRect {
  return {
    left: Math.round(box.left * ratio),
    top: Math.round(box.top * ratio),
    width: Math.max(1, Math.round(box.width * ratio)),
    height: Math.max(1, Math.round(box.height * ratio)),
  };
}

export class StationPage {
  #url: string | undefined;
  #ticket = 0;
  #timer: number | undefined;
  #cleanupPending = false;

  constructor(private readonly host: StationPageHost) {}

  /** The address of the open page. */
  get url(): string | undefined {
    return this.#url;
  }

  get cleanupPending(): boolean {
    return this.#cleanupPending;
  }

  #send(action: PageAction, url: string | null = null, withRect = false) {
    const box = withRect ? this.host.stageBox() : undefined;
    const place = box ? pageRect(box, this.host.pixelRatio()) : null;
    const rect: WebPageRectArgument | null = place === null ? null : [place.left, place.top, place.width, place.height];
    return callNative(this.host.bridge, 'web_page', { action, url, rect });
  }

  /**
   * Opens `url` over the stage; an address already open that still answers as open only gets
   * the focus. Answers false when a newer open or a close replaced this one.
   */
  async open(url: string): Promise<boolean> {
    if (this.#url === url) {
      const status = await this.status();
      if (status?.open) {
        await this.#send('enter');
        return true;
      }
    }
    this.#ticket += 1;
    const ticket = this.#ticket;
    try {
      await this.#send('open', url, true);
    } catch (failure) {
      if (ticket !== this.#ticket) return false;
      throw new Error(failureCode(failure) === 'web-page-unavailable' ? PAGE_TEXTS.unavailable : PAGE_TEXTS.failed);
    }
    if (ticket !== this.#ticket) return false;
    this.#url = url;
    this.#watch();
    return true;
  }

  /** The page's status, or null when no page is open or it could not be read. */
  async status(): Promise<WebPageStatus | null> {
    if (this.#url === undefined) return null;
    try {
      return await this.#send('status');
    } catch {
      return null;
    }
  }

  #watch() {
    const every = this.host.setInterval ?? ((run, ms) => window.setInterval(run, ms));
    if (this.#timer !== undefined) return;
    this.#timer = every(() => {
      void this.status().then((status) => {
        if (this.#url !== undefined) this.host.changed(status);
      });
    }, STATUS_EVERY_MS);
  }

  #unwatch() {
    if (this.#timer === undefined) return;
    (this.host.clearInterval ?? ((id) => window.clearInterval(id)))(this.#timer);
    this.#timer = undefined;
  }

  /** One of the page's own steps (back, forward, play, mute, video, page, show, hide, enter). */
  async act(action: Exclude<PageAction, 'open' | 'status' | 'close' | 'place'>): Promise<void> {
    if (this.#url === undefined) return;
    await this.#send(action);
  }

  /** Puts the page over the stage again (after a resize, a fullscreen or a layout change). */
  async place(): Promise<void> {
    if (this.#url === undefined || this.host.stageBox() === undefined) return;
    await this.#send('place', null, true);
  }

  /** Closes the page; a close that fails keeps it counted so that the next close tries again. */
  async close(): Promise<void> {
    this.#ticket += 1;
    if (this.#url === undefined && !this.#cleanupPending) return;
    this.#unwatch();
    this.#url = undefined;
    this.#cleanupPending = true;
    try {
      await this.#send('close');
      this.#cleanupPending = false;
    } catch {
      throw new Error(PAGE_TEXTS.closeFailed);
    } finally {
      this.host.changed(null);
    }
  }

  /** The page told the app it stopped working: forget it. */
  lost(): void {
    this.#ticket += 1;
    this.#unwatch();
    this.#url = undefined;
    this.host.changed(null);
  }
}
