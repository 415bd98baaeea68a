// What the views do when a scan's publications land. A reviewed save redraws at once. An
// automatic scan publishes every few dozen channels, and redrawing after each would re-read the
// list many times a minute and move rows under the user: there the list follows in steps of 300
// arrived channels (and only while nothing plays), the settings view in the same steps, and
// whatever is still pending is drawn once when the scan ends.

/** Channels that must arrive before an automatic scan redraws the list or the settings view. */
export const VIEW_STEP = 300;

export interface ViewHooks {
  /** Channels in the saved catalog now. */
  channels(): number;
  /** Redraws the settings view: the saved sources and their counts. */
  settings(): void;
  /** Runs the channel list's search again over the saved catalog. */
  list(): void;
  /** True while something plays; the list then keeps its rows until playback stops. */
  playing(): boolean;
  /** Runs once for every settled publication, before the views follow it. */
  published?(): void;
  /** Asks for the automatic guide build over the channels just saved. */
  guides?(): void;
}

export interface ViewState {
  automatic: boolean;
  /** Channel count at the last list refresh, -1 before the first. */
  listed: number;
  /** Channel count at the last settings refresh, -1 before the first. */
  settingsShown: number;
  listPending: boolean;
  /** A publication changed the sources; the whole catalog view is redrawn at the end. */
  catalogRenderPending: boolean;
  /** A guide update waits for the end of the scan. */
  guidePending: boolean;
}

export class ScanViews {
  readonly #hooks: ViewHooks;
  #state: ViewState = {
    automatic: false, listed: -1, settingsShown: -1, listPending: false, catalogRenderPending: false, guidePending: false,
  };

  constructor(hooks: ViewHooks) {
    this.#hooks = hooks;
  }

  snapshot(): Readonly<ViewState> {
    return { ...this.#state };
  }

  /** An automatic scan starts: from here publications only mark the views as pending. */
  begin(): void {
    if (this.#state.automatic) return;
    const count = this.#hooks.channels();
    this.#state = { ...this.#state, automatic: true, listed: count, settingsShown: count };
  }

  /** A publication settled; `sources` when it changed the saved sources. */
  settled(change: { sources?: boolean } = {}): void {
    this.#hooks.published?.();
    const state = this.#state;
    const count = this.#hooks.channels();
    if (!state.automatic) {
      this.#settings(count);
      this.#list(count);
      this.#hooks.guides?.();
      return;
    }
    state.listPending = true;
    state.guidePending = true;
    state.catalogRenderPending ||= change.sources === true;
    if (count - state.settingsShown >= VIEW_STEP) this.#settings(count);
    if (count - state.listed >= VIEW_STEP && !this.#hooks.playing()) this.#list(count);
  }

  /** The automatic scan ended: what it held back is drawn now. */
  end(): void {
    const state = this.#state;
    if (!state.automatic) return;
    state.automatic = false;
    // The guide waits for the end of an automatic scan, then follows everything it saved at once.
    const guides = state.guidePending;
    state.guidePending = false;
    if (guides) this.#hooks.guides?.();
    const count = this.#hooks.channels();
    if (state.listPending || state.catalogRenderPending) {
      this.#settings(count);
      this.#list(count);
    } else if (count !== state.settingsShown) {
      this.#settings(count);
    }
  }

  #settings(count: number): void {
    this.#state.settingsShown = count;
    this.#state.catalogRenderPending = false;
    this.#hooks.settings();
  }

  #list(count: number): void {
    this.#state.listed = count;
    this.#state.listPending = false;
    this.#hooks.list();
  }
}
