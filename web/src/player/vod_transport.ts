// The on-demand position controls of an archive title: where the title is, and ten seconds back
// or forward. They show only while such a title plays, pauses or buffers in front of the user.
import type { SeekResult } from './engine';
import type { PlayerSnapshot } from './snapshot';

export const SEEK_OUT_OF_RANGE = 'That position is not available in this video yet.';
export const SEEK_UNAVAILABLE = 'Seeking is not available for this video right now.';
const STEP_S = 10;
const REFRESH_EVENTS = ['timeupdate', 'loadedmetadata', 'seeked', 'durationchange', 'emptied', 'playing', 'pause'];

export interface TransportElements {
  transport: HTMLElement;
  rewind: HTMLButtonElement;
  position: HTMLOutputElement | HTMLElement;
  forward: HTMLButtonElement;
  /** Where focus goes when a focused control becomes disabled. */
  fallback: () => HTMLElement | null;
}

export interface TransportPlayer {
  snapshot(): PlayerSnapshot;
  subscribe(listener: (snapshot: PlayerSnapshot) => void): () => void;
  currentVODposition(): number | null;
  seek(seconds: number): Promise<SeekResult>;
}

/** "m:ss" of whole seconds, or "—:—" without a position. */
export function positionText(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds) || seconds < 0) return '—:—';
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

/** Whether the controls show: an archive title on demand, playing, paused or buffering, in front. */
export function transportShown(snapshot: PlayerSnapshot, inFront: boolean): boolean {
  const selection = snapshot.selection;
  return inFront && selection !== null && selection.id.startsWith('archive-') && selection.playMode === 'on-demand' &&
    (snapshot.state === 'playing' || snapshot.state === 'paused' || snapshot.state === 'buffering');
}

export class VodTransport {
  #seeking = false;
  readonly #cleanups: Array<() => void> = [];

  constructor(
    private readonly elements: TransportElements,
    private readonly player: TransportPlayer,
    video: HTMLVideoElement,
    /** The page is visible, in the native foreground and not closing. */
    private readonly inFront: () => boolean,
    private readonly notice: (text: string) => void,
  ) {
    const on = (target: EventTarget, type: string, listener: () => void) => {
      target.addEventListener(type, listener);
      this.#cleanups.push(() => target.removeEventListener(type, listener));
    };
    on(elements.rewind, 'click', () => void this.step(-STEP_S));
    on(elements.forward, 'click', () => void this.step(STEP_S));
    for (const type of REFRESH_EVENTS) on(video, type, () => this.render());
    on(document, 'visibilitychange', () => this.render());
    this.#cleanups.push(player.subscribe(() => this.render()));
    this.render();
  }

  render(): void {
    const e = this.elements;
    const shown = transportShown(this.player.snapshot(), this.inFront());
    e.transport.hidden = !shown;
    const position = shown ? this.player.currentVODposition() : null;
    e.position.textContent = positionText(position);
    e.position.setAttribute('aria-label', position === null ? 'Playback position unavailable' : 'Current playback position');
    this.#enable(e.rewind, shown && position !== null && position > 0 && !this.#seeking);
    this.#enable(e.forward, shown && position !== null && !this.#seeking);
  }

  /** Seeks `delta` seconds from where the title is now (never before its start). */
  async step(delta: number): Promise<void> {
    const position = this.player.currentVODposition();
    if (this.#seeking || position === null) return;
    this.#seeking = true;
    this.render();
    try {
      const result = await this.player.seek(Math.max(0, position + delta));
      if (!result.ok && result.reason !== 'superseded') this.notice(result.reason === 'out-of-range' ? SEEK_OUT_OF_RANGE : SEEK_UNAVAILABLE);
    } catch {
      this.notice(SEEK_UNAVAILABLE);
    } finally {
      this.#seeking = false;
      this.render();
    }
  }

  #enable(button: HTMLButtonElement, enabled: boolean): void {
    const hadFocus = document.activeElement === button;
    button.disabled = !enabled;
    if (hadFocus && !enabled) this.elements.fallback()?.focus();
  }

  dispose(): void {
    for (const cleanup of this.#cleanups.splice(0)) cleanup();
  }
}
