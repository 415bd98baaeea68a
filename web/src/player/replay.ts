// Instant replay of live channels: jump back into what the engine still holds in its buffer and
// watch it again slowly. Nothing is recorded; the replay ends by itself when it catches up with
// the moment Replay was pressed, falls a minute behind live, or the buffer no longer holds it.

export interface ReplayWindow {
  start: number;
  end: number;
  position: number;
  frameSeconds: number;
}

export interface ReplayHandle {
  window(): ReplayWindow | null;
  seek(seconds: number, signal: AbortSignal): Promise<boolean>;
  setRate(rate: number): void;
  setPaused(paused: boolean): void;
  leave(): void;
}

export const SPEEDS = [
  { rate: 0.25, mark: '¼×', name: 'a quarter' },
  { rate: 0.5, mark: '½×', name: 'half' },
  { rate: 1, mark: '1×', name: 'normal' },
  { rate: 0.125, mark: '⅛×', name: 'an eighth' },
] as const;

export function nextSpeed(rate: number): number {
  const at = SPEEDS.findIndex((speed) => speed.rate === rate);
  return SPEEDS[(at + 1) % SPEEDS.length]!.rate;
}

/** A replay is possible once two seconds lie behind the position. */
export function replayReady(window: ReplayWindow | null): boolean {
  return window !== null && window.position - window.start >= 2;
}

/** The media time a jump lands on: back 10 s (never beyond 30 s behind live) or one frame. */
export function jumpTarget(window: ReplayWindow, liveClock: number, step: 'back' | 'frame-back' | 'frame-forward'): number {
  const lower =
    step === 'back' ? Math.min(window.position, Math.max(window.start, liveClock - 30)) : window.start;
  const wanted =
    step === 'back'
      ? window.position - 10
      : window.position + (step === 'frame-back' ? -window.frameSeconds : window.frameSeconds);
  return Math.min(window.end, Math.max(lower, wanted));
}

/** "−4.2s" behind live, or "—" when unknown. */
export function behindText(seconds: number | null): { text: string; label: string } {
  if (seconds === null || !Number.isFinite(seconds)) return { text: '—', label: 'Behind live' };
  const value = Math.max(0, seconds).toFixed(1);
  return { text: `−${value}s`, label: `${value} seconds behind live` };
}

/** The replay window of a video element, when the position lies in one of at most 64 runs. */
export function elementWindow(video: HTMLVideoElement, frameSeconds: number | null): ReplayWindow | null {
  const ranges = video.buffered;
  if (ranges.length === 0 || ranges.length > 64) return null;
  const position = video.currentTime;
  let start: number | undefined;
  for (let i = 0; i < ranges.length; i += 1) {
    if (position >= ranges.start(i) - 0.1 && position <= ranges.end(i) + 0.1) start = ranges.start(i);
  }
  if (start === undefined) return null;
  const frame = frameSeconds === null ? 1 / 30 : Math.min(0.1, Math.max(1 / 120, frameSeconds));
  return { start, end: ranges.end(ranges.length - 1), position, frameSeconds: frame };
}

export interface ReplayElements {
  button: HTMLButtonElement;
  overlayButton: HTMLButtonElement;
  transport: HTMLElement;
  status: HTMLElement;
  back: HTMLButtonElement;
  frameBack: HTMLButtonElement;
  frameForward: HTMLButtonElement;
  pause: HTMLButtonElement;
  speed: HTMLButtonElement;
  live: HTMLButtonElement;
  position: HTMLElement;
}

export function findReplayElements(root: ParentNode, statusId = 'playback-status'): ReplayElements {
  const byId = <T extends HTMLElement>(id: string): T => {
    const found = root.querySelector<T>(`#${id}`);
    if (!found) throw new Error(`Missing replay control: ${id}`);
    return found;
  };
  return {
    button: byId('replay-button'),
    overlayButton: byId('replay-overlay'),
    transport: byId('replay-transport'),
    status: byId(statusId),
    back: byId('replay-back'),
    frameBack: byId('replay-frame-back'),
    frameForward: byId('replay-frame-forward'),
    pause: byId('replay-pause'),
    speed: byId('replay-speed'),
    live: byId('replay-live'),
    position: byId('replay-position'),
  };
}

interface Session {
  handle: ReplayHandle;
  pressedAt: number;
  pressedClock: number;
  rate: number;
  paused: boolean;
  seek: AbortController | undefined;
}

export class ReplayControls {
  private session: Session | undefined;
  private tick: ReturnType<typeof setInterval> | undefined;
  private readonly availability: ReturnType<typeof setInterval>;
  private readonly cleanups: Array<() => void> = [];

  constructor(
    private readonly elements: ReplayElements,
    private readonly handle: () => ReplayHandle | null,
    private readonly usable: () => boolean,
    private readonly notice: (text: string) => void,
    private readonly now: () => number = () => performance.now(),
  ) {
    const on = (node: HTMLElement, action: () => void) => {
      node.addEventListener('click', action);
      this.cleanups.push(() => node.removeEventListener('click', action));
    };
    on(elements.button, () => (this.session ? this.jump('back') : this.rewind()));
    on(elements.overlayButton, () => (this.session ? this.jump('back') : this.rewind()));
    on(elements.back, () => this.jump('back'));
    on(elements.frameBack, () => this.frame('frame-back'));
    on(elements.frameForward, () => this.frame('frame-forward'));
    on(elements.pause, () => this.togglePause());
    on(elements.speed, () => this.cycleSpeed());
    on(elements.live, () => this.leave(true));
    // The shell's Back (remote, gesture or Escape) asks the transport to go back to live.
    const onBack = () => this.back();
    elements.transport.addEventListener('replay-back', onBack);
    this.cleanups.push(() => elements.transport.removeEventListener('replay-back', onBack));
    this.availability = setInterval(() => this.render(), 1000);
    this.render();
  }

  active(): boolean {
    return this.session !== undefined;
  }

  dispose(): void {
    this.leave(false);
    clearInterval(this.availability);
    for (const cleanup of this.cleanups.splice(0)) cleanup();
  }

  render(): void {
    const e = this.elements;
    const usable = this.usable();
    if (!usable && this.session) this.leave(false);
    for (const node of [e.button, e.overlayButton]) {
      node.hidden = !usable;
      node.setAttribute('aria-pressed', String(this.session !== undefined));
    }
    if (!this.session) {
      const ready = usable && replayReady(this.handle()?.window() ?? null);
      for (const node of [e.button, e.overlayButton]) {
        node.disabled = !ready;
        node.title = ready
          ? 'Replay the last 10 seconds at a quarter speed'
          : 'Instant replay is ready after a few seconds of this channel';
      }
    }
  }

  /** Starts a replay: back 10 s at a quarter speed. */
  rewind(): void {
    if (this.session || !this.usable()) return;
    const handle = this.handle();
    const window = handle?.window() ?? null;
    if (!handle || !replayReady(window)) {
      this.notice('Instant replay is ready after a few seconds of this channel.');
      return;
    }
    this.session = { handle, pressedAt: window!.position, pressedClock: this.now(), rate: 0.25, paused: false, seek: undefined };
    handle.setRate(0.25);
    this.elements.transport.hidden = false;
    this.elements.status.hidden = true;
    this.renderSession();
    this.tick = setInterval(() => this.onTick(), 250);
    this.elements.pause.focus();
    void this.jump('back');
  }

  private liveClock(session: Session): number {
    return session.pressedAt + (this.now() - session.pressedClock) / 1000;
  }

  private async jump(step: 'back' | 'frame-back' | 'frame-forward'): Promise<void> {
    const session = this.session;
    if (!session) return;
    const window = session.handle.window();
    if (!window) {
      this.leave(true, 'Back to live: this channel no longer holds that part.');
      return;
    }
    session.seek?.abort();
    const seek = new AbortController();
    session.seek = seek;
    this.busy(true);
    const ok = await session.handle.seek(jumpTarget(window, this.liveClock(session), step), seek.signal);
    if (this.session !== session || seek.signal.aborted) return;
    session.seek = undefined;
    this.busy(false);
    if (!ok) this.leave(true, 'Back to live: the replay could not show that moment.');
  }

  private frame(step: 'frame-back' | 'frame-forward'): void {
    if (!this.session) return;
    this.setPaused(true);
    void this.jump(step);
  }

  private busy(flag: boolean): void {
    for (const node of [this.elements.back, this.elements.frameBack, this.elements.frameForward]) {
      node.setAttribute('aria-busy', String(flag));
      node.setAttribute('aria-disabled', String(flag));
    }
  }

  togglePause(): void {
    if (this.session) this.setPaused(!this.session.paused);
  }

  setPaused(paused: boolean): void {
    const session = this.session;
    if (!session) return;
    session.paused = paused;
    session.handle.setPaused(paused);
    this.renderSession();
  }

  private cycleSpeed(): void {
    const session = this.session;
    if (!session) return;
    session.rate = nextSpeed(session.rate);
    session.handle.setRate(session.rate);
    this.renderSession();
  }

  /** Leaves the replay (the Back key). */
  back(): void {
    this.leave(true);
  }

  private onTick(): void {
    const session = this.session;
    if (!session) return;
    if (!this.usable()) return this.leave(true);
    const window = session.handle.window();
    if (!window) {
      if (this.handle()) this.leave(true, 'Back to live: the replay reached the end of what is kept.');
      else this.leave(false);
      return;
    }
    const behind = this.liveClock(session) - window.position;
    const position = behindText(behind);
    this.elements.position.textContent = position.text;
    this.elements.position.setAttribute('aria-label', position.label);
    if (!session.paused && !session.seek && window.position >= session.pressedAt - 0.05) {
      this.leave(true, 'Back to live.');
    } else if (behind > 60) {
      this.leave(true, 'Back to live: the replay fell a minute behind.');
    }
  }

  private renderSession(): void {
    const session = this.session;
    if (!session) return;
    const e = this.elements;
    e.pause.textContent = session.paused ? 'Play' : 'Pause';
    e.pause.setAttribute('aria-label', session.paused ? 'Play the replay' : 'Pause the replay');
    const speed = SPEEDS.find((entry) => entry.rate === session.rate) ?? SPEEDS[0];
    e.speed.textContent = speed.mark;
    e.speed.setAttribute('aria-label', `Replay speed: ${speed.name}`);
  }

  private leave(toLive: boolean, message?: string): void {
    const session = this.session;
    if (!session) return;
    this.session = undefined;
    clearInterval(this.tick);
    this.tick = undefined;
    session.seek?.abort();
    if (toLive) session.handle.leave();
    const e = this.elements;
    const focusInside = e.transport.contains(document.activeElement);
    e.transport.hidden = true;
    e.status.hidden = false;
    e.position.textContent = '—';
    e.position.setAttribute('aria-label', 'Behind live');
    this.busy(false);
    if (focusInside) e.button.focus();
    if (message) this.notice(message);
    this.render();
  }
}
