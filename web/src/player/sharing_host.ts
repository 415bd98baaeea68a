// The playback host that LAN sharing works on: what plays (with a generation that moves on every
// change of the selection, and private playback hidden), the channels that may be shared, and
// the remote-control actions, each authorized again right before it acts.
import type { PlayerSnapshot, Selection } from './snapshot';

export interface SharedSelection {
  id: string;
  url: string;
  mediaKind: string;
}

export interface SharingHostSnapshot {
  generation: number;
  muted: boolean;
  volume: number;
  playback: { state: string; selection: SharedSelection | null };
}

export type SharingHostAction =
  | { kind: 'select'; channelId: string }
  | { kind: 'mute'; muted: boolean }
  | { kind: 'volume'; volume: number }
  | { kind: 'pause' }
  | { kind: 'resume' };

export interface SharingHostContext {
  signal: AbortSignal;
  commandId: string;
  authorized(): Promise<boolean>;
}

/** The player's side the host drives. */
export interface SharingHostPlayer {
  snapshot(): PlayerSnapshot;
  subscribe(listener: (snapshot: PlayerSnapshot) => void): () => void;
  pause(): void;
  resume(): Promise<void>;
  setMuted(muted: boolean): void;
  setVolume(volume: number): void;
}

export interface SharingHostOptions {
  player: SharingHostPlayer;
  /** The saved channels that may be shared (not removed), in the list's order. */
  channels(): ReadonlyArray<{ id: string; name: string }>;
  /** Plays a saved channel; fails when it is gone. */
  play(channelId: string): Promise<void>;
  /** An on-demand, archive or account selection: never exposed to the network. */
  isPrivate(selection: Selection): boolean;
}

export const SHARING_ACTION_CANCELED = 'Playback action was canceled or superseded.';
export const VOLUME_OUT_OF_RANGE = 'Volume is outside its allowed range.';
export const SHARING_HOST_CLOSED = 'The sharing host has closed.';

const canceled = () => new DOMException(SHARING_ACTION_CANCELED, 'AbortError');

/** Hints the stream kind the way the player picks its engine: an HLS playlist address or not. */
function mediaKindOf(selection: Selection): string {
  if (selection.mediaKind) return selection.mediaKind;
  return /\.m3u8?(?:$|[?#])/i.test(selection.url) ? 'hls' : 'media';
}

export class PlaybackSharingHost {
  #generation = 0;
  #selected: string | null;
  #muted = false;
  #volume = 1;
  #disposed = false;
  readonly #listeners = new Set<() => void>();
  readonly #unsubscribe: () => void;

  constructor(private readonly options: SharingHostOptions) {
    this.#selected = this.#key(options.player.snapshot());
    this.#unsubscribe = options.player.subscribe((snapshot) => {
      const key = this.#key(snapshot);
      if (key !== this.#selected) {
        this.#selected = key;
        this.#generation += 1;
      }
      this.#publish();
    });
  }

  #key(snapshot: PlayerSnapshot): string | null {
    return snapshot.selection ? `${snapshot.selection.id}\n${snapshot.selection.url}` : null;
  }

  #publish(): void {
    for (const listener of this.#listeners) listener();
  }

  snapshot(): SharingHostSnapshot {
    const { state, selection } = this.options.player.snapshot();
    const shared = selection && !this.options.isPrivate(selection) ? { id: selection.id, url: selection.url, mediaKind: mediaKindOf(selection) } : null;
    return { generation: this.#generation, muted: this.#muted, volume: this.#volume, playback: { state, selection: shared } };
  }

  subscribe(listener: () => void): () => void {
    if (this.#disposed) throw new Error(SHARING_HOST_CLOSED);
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  channels(): ReadonlyArray<{ id: string; name: string }> {
    return this.options.channels();
  }

  async apply(action: SharingHostAction, context: SharingHostContext): Promise<{ generation: number }> {
    const generation = this.#generation;
    const check = async () => {
      if (this.#disposed || context.signal.aborted || !(await context.authorized())) throw canceled();
    };
    await check();
    if (generation !== this.#generation) throw canceled();
    switch (action.kind) {
      case 'select': {
        if (!this.options.channels().some((channel) => channel.id === action.channelId)) throw new Error('The channel is no longer available in this catalog.');
        const played = this.options.play(action.channelId);
        await check();
        await played;
        break;
      }
      case 'pause':
        this.options.player.pause();
        break;
      case 'resume':
        await this.options.player.resume();
        break;
      case 'mute':
        this.#muted = action.muted;
        this.options.player.setMuted(action.muted);
        break;
      case 'volume':
        if (!Number.isFinite(action.volume) || action.volume < 0 || action.volume > 1) throw new Error(VOLUME_OUT_OF_RANGE);
        this.#volume = action.volume;
        this.options.player.setVolume(action.volume);
        break;
    }
    this.#publish();
    return { generation: this.#generation };
  }

  dispose(): void {
    this.#disposed = true;
    this.#unsubscribe();
    this.#listeners.clear();
  }
}
