// The player's dock in full screen: it gets out of the picture's way after a few quiet seconds
// and comes back on the first pointer movement, wheel or key; a double tap on a touch screen
// toggles full screen. The timing rules are plain classes so that they run without a page.

export const DOCK_HIDE_MS = 3_000;
export const DOUBLE_TAP_MS = 320;
export const DOUBLE_TAP_PX = 40;

const WAKE_KEYS: ReadonlySet<string> = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Enter', ' ']);

interface Timers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const windowTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface DockHideHost {
  /** A quality or audio-track menu is open: the dock stays while the user chooses. */
  menuOpen(): boolean;
  hide(): void;
  show(): void;
}

/**
 * Hides the dock after 3,000 ms without activity while running. While hidden, the first arrow,
 * Enter or Space only shows the dock again: that key is swallowed until it is released, so it
 * does not also press the control that receives the focus.
 */
export class DockAutoHide {
  private running = false;
  private hidden = false;
  private timer: unknown;
  private swallowing: string | undefined;

  constructor(
    private readonly host: DockHideHost,
    private readonly timers: Timers = windowTimers,
  ) {}

  get dockHidden(): boolean {
    return this.hidden;
  }

  start(): void {
    this.running = true;
    this.restart();
  }

  stop(): void {
    this.running = false;
    this.timers.clear(this.timer);
    this.timer = undefined;
    this.swallowing = undefined;
    this.reveal();
  }

  /** Pointer movement or the wheel: the dock shows and the quiet time starts again. */
  pointer(): void {
    if (!this.running) return;
    this.reveal();
    this.restart();
  }

  /** A key went down; answers whether the page must not act on it. */
  keyDown(key: string): boolean {
    if (!this.running) return false;
    if (this.swallowing === key) return true;
    const wake = this.hidden && WAKE_KEYS.has(key);
    this.reveal();
    this.restart();
    if (wake) this.swallowing = key;
    return wake;
  }

  /** A key came up; answers whether it was the swallowed one. */
  keyUp(key: string): boolean {
    if (this.swallowing !== key) return false;
    this.swallowing = undefined;
    return true;
  }

  private restart(): void {
    this.timers.clear(this.timer);
    this.timer = this.timers.set(() => this.expire(), DOCK_HIDE_MS);
  }

  private expire(): void {
    this.timer = undefined;
    if (!this.running || this.hidden) return;
    // An open menu keeps the dock; the next activity starts the quiet time again.
    if (this.host.menuOpen()) return this.restart();
    this.hidden = true;
    this.host.hide();
  }

  private reveal(): void {
    if (!this.hidden) return;
    this.hidden = false;
    this.host.show();
  }
}

export interface TapPoint {
  x: number;
  y: number;
  at: number;
}

/** Two primary-pointer releases at most 320 ms and 40 pixels apart make a double tap. */
export class DoubleTap {
  private last: TapPoint | undefined;

  /** A release on the screen (not on a control); answers whether it completes a double tap. */
  release(point: TapPoint): boolean {
    const last = this.last;
    const double =
      last !== undefined &&
      point.at - last.at <= DOUBLE_TAP_MS &&
      point.at >= last.at &&
      Math.hypot(point.x - last.x, point.y - last.y) <= DOUBLE_TAP_PX;
    this.last = double ? undefined : point;
    return double;
  }
}

/**
 * Wires both to the page: the dock auto-hide runs while the app is in viewing full screen, and a
 * double tap on the playing screen calls `toggle`. Returns the disposal.
 */
export function attachFullscreenDock(options: {
  app: HTMLElement;
  screen: HTMLElement;
  dock: HTMLElement;
  fallbackFocus: () => HTMLElement | null;
  /** Something is selected to play: the screen is a picture, not the welcome card. */
  playing: () => boolean;
  toggle: () => void;
}): () => void {
  const { app, screen, dock } = options;
  let remembered: HTMLElement | null = null;
  const auto = new DockAutoHide({
    menuOpen: () => dock.querySelector('[data-video-quality-open="true"],[data-audio-tracks-open="true"]') !== null,
    hide() {
      const focused = document.activeElement;
      remembered = focused instanceof HTMLElement && dock.contains(focused) ? focused : null;
      app.classList.add('fullscreen-dock-hidden');
      dock.inert = true;
    },
    show() {
      app.classList.remove('fullscreen-dock-hidden');
      dock.inert = false;
    },
  });
  const sync = () => {
    const on = app.classList.contains('viewing-fullscreen');
    if (on && !running) auto.start();
    if (!on && running) auto.stop();
    running = on;
  };
  let running = false;
  const classes = new MutationObserver(sync);
  classes.observe(app, { attributes: true, attributeFilter: ['class'] });
  const onPointer = () => auto.pointer();
  const onKeyDown = (event: KeyboardEvent) => {
    const wasHidden = auto.dockHidden;
    if (!auto.keyDown(event.key)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (wasHidden) {
      const target = remembered?.isConnected && !remembered.hidden ? remembered : options.fallbackFocus();
      target?.focus({ preventScroll: true });
    }
  };
  const onKeyUp = (event: KeyboardEvent) => {
    if (!auto.keyUp(event.key)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  // Touch screens: a double tap on the playing picture toggles full screen.
  const taps = new DoubleTap();
  const onPointerUp = (event: PointerEvent) => {
    if (!event.isPrimary || event.pointerType === 'mouse' || !options.playing()) return;
    if ((event.target as Element | null)?.closest('button, input, select, a, [role="menu"]')) return;
    if (taps.release({ x: event.clientX, y: event.clientY, at: event.timeStamp })) options.toggle();
  };
  // A double click on the picture selects no text.
  const onMouseDown = (event: MouseEvent) => {
    if (event.detail > 1) event.preventDefault();
  };
  document.addEventListener('pointermove', onPointer, true);
  document.addEventListener('wheel', onPointer, { capture: true, passive: true });
  document.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('keyup', onKeyUp, true);
  screen.addEventListener('pointerup', onPointerUp);
  screen.addEventListener('mousedown', onMouseDown);
  sync();
  return () => {
    classes.disconnect();
    auto.stop();
    document.removeEventListener('pointermove', onPointer, true);
    document.removeEventListener('wheel', onPointer, true);
    document.removeEventListener('keydown', onKeyDown, true);
    document.removeEventListener('keyup', onKeyUp, true);
    screen.removeEventListener('pointerup', onPointerUp);
    screen.removeEventListener('mousedown', onMouseDown);
  };
}
