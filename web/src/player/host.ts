// The channel playback host: plays a channel with its addresses as the recovery set, and picks
// another of them once the playing source proved bad (the player view's automatic recovery).
import type { PlayerController, PlayerSnapshot, Selection } from './controller';
import type { Resolved } from './equivalent';
import { sourceKey } from './source_quality';

const MAX_RETRY_BEST = 2;
const REPEAT_WINDOW_MS = 60_000;
const MAX_RECOVERY_SOURCES = 16;

export const CHANNEL_UNAVAILABLE = 'The channel is no longer available in this catalog.';
export const STREAM_NOT_ADMITTED = 'The stream is no longer admitted for this channel.';
export const TOO_MANY_SOURCES = 'The channel has too many recovery sources.';

/** A channel as the saved catalog holds it now; undefined once it is gone or removed by the user. */
export type AdmittedChannel = (id: string) => { urls: readonly string[] } | undefined;

/**
 * The recovery set a catalog channel admits for a chosen address: that address, then the
 * channel's others in catalog order. A channel removed since the list was drawn, or an address
 * the channel no longer carries, is refused before anything plays.
 */
export function admittedAddresses(channel: { urls: readonly string[] } | undefined, url: string): string[] {
  if (!channel || channel.urls.length === 0) throw new Error(CHANNEL_UNAVAILABLE);
  if (!channel.urls.includes(url)) throw new Error(STREAM_NOT_ADMITTED);
  const urls = [url, ...new Set(channel.urls.filter((other) => other !== url))];
  if (urls.length > MAX_RECOVERY_SOURCES) throw new Error(TOO_MANY_SOURCES);
  return urls;
}

/** Repeated buffering: more than one entry into "buffering" within a minute after playing. */
export class RepeatedBuffering {
  private key = '';
  private played = false;
  private last = '';
  private entries: number[] = [];

  observe(snapshot: PlayerSnapshot, observationAllowed: boolean, now: number): boolean {
    const selection = snapshot.selection;
    const key = selection ? sourceKey(selection.url, selection.performanceKey) : '';
    const reset =
      key !== this.key ||
      !observationAllowed ||
      ['idle', 'paused', 'connecting', 'disposed'].includes(snapshot.state);
    const previous = this.last;
    this.last = snapshot.state;
    if (reset) {
      this.key = key;
      this.played = false;
      this.entries = [];
      return false;
    }
    if (snapshot.state === 'playing') this.played = true;
    if (snapshot.state === 'buffering' && previous !== 'buffering' && this.played && selection?.playMode !== 'on-demand') {
      this.entries = [...this.entries, now].slice(-20);
    }
    return this.entries.filter((at) => now - at <= REPEAT_WINDOW_MS).length > 1;
  }
}

export interface ChannelChoice {
  selection: Selection;
  urls: string[];
}

/** What the host drives of the player controller. */
export type HostController = Pick<PlayerController, 'select' | 'snapshot' | 'subscribe' | 'suspend' | 'canRecoverSource' | 'rankSources' | 'sourceObservationAllowed'>;

export class ChannelHost {
  private current: ChannelChoice | undefined;
  private retries = 0;
  private retrying = false;
  private recheck = false;
  private selects = 0;
  private listed = true;
  private readonly repeated = new RepeatedBuffering();
  private readonly unsubscribe: () => void;

  constructor(
    private readonly controller: HostController,
    private readonly now: () => number = () => Date.now(),
    private readonly visible: () => boolean = () => document.visibilityState !== 'hidden',
    /** Names the channel and address to play among the selection's equivalents. */
    private readonly resolve?: (selection: Selection) => Promise<Resolved>,
    /** The saved catalog's channels; without it (test streams) every address is played as given. */
    private readonly admitted?: AdmittedChannel,
  ) {
    this.unsubscribe = controller.subscribe((snapshot) => this.recover(snapshot));
  }

  dispose(): void {
    this.unsubscribe();
  }

  /** Plays a channel; its addresses after the first are tried when the first one fails. */
  select(selection: Selection, urls: string[] = [selection.url]): Promise<void> {
    return this.choose(selection, urls, true);
  }

  /** Plays a stream that no catalog lists (the served page's test hook): nothing is admitted. */
  selectUnlisted(selection: Selection, urls: string[] = [selection.url]): Promise<void> {
    return this.choose(selection, urls, false);
  }

  private choose(selection: Selection, urls: string[], listed: boolean): Promise<void> {
    if (listed && this.admitted && selection.playMode !== 'on-demand') {
      try {
        urls = admittedAddresses(this.admitted(selection.id), selection.url);
      } catch (error) {
        return Promise.reject(error);
      }
    }
    if (urls.length > MAX_RECOVERY_SOURCES) return Promise.reject(new Error(TOO_MANY_SOURCES));
    const ticket = ++this.selects;
    this.retries = 0;
    this.listed = listed;
    if (!this.resolve || selection.playMode === 'on-demand') return this.start({ selection, urls });
    return this.resolve(selection).then((resolved) => {
      // A newer select owns the player now.
      if (ticket !== this.selects) return;
      const same = resolved.selection.id === selection.id && resolved.selection.url === selection.url;
      return this.start(same ? { selection, urls } : resolved);
    });
  }

  private start(choice: ChannelChoice): Promise<void> {
    this.current = { selection: { ...choice.selection }, urls: [...choice.urls] };
    return this.controller.select(choice.selection, choice.urls.length > 1 ? { urls: choice.urls } : undefined);
  }

  /** Another channel carrying the same programme, or a better address of this one. */
  private async better(choice: ChannelChoice, playing: Selection): Promise<ChannelChoice | undefined> {
    if (this.resolve) {
      const resolved = await this.resolve({ ...choice.selection, url: playing.url });
      const now = this.controller.snapshot().selection;
      if (now?.url !== playing.url || now.id !== playing.id || !this.controller.canRecoverSource()) return undefined;
      const same = resolved.selection.id === playing.id && resolved.selection.url === playing.url;
      return same ? undefined : resolved;
    }
    if (choice.urls.length < 2) return undefined;
    const ranked = this.controller.rankSources(choice.urls, playing.performanceKey, playing.url);
    if (ranked[0] === playing.url) return undefined;
    const next = { ...choice.selection, url: ranked[0]! };
    delete next.mediaKind;
    delete next.mediaMime;
    return { selection: next, urls: ranked };
  }

  /** The application went to the background: a select still choosing its address never starts. */
  suspend(): Promise<void> {
    this.selects += 1;
    return this.controller.suspend();
  }

  /** Moves to a better address of the channel once the playing one proved bad. */
  async retryBest(): Promise<boolean> {
    const choice = this.current;
    const playing = this.controller.snapshot().selection;
    if (this.retrying || !choice || !playing || this.retries >= MAX_RETRY_BEST) return false;
    if (playing.playMode === 'on-demand' || !this.controller.canRecoverSource()) return false;
    this.retrying = true;
    try {
      const next = await this.better(choice, playing);
      if (!next || choice !== this.current) return false;
      // A recovery address must still belong to a channel the catalog keeps.
      if (this.listed && this.admitted && !this.admitted(next.selection.id)?.urls.includes(next.selection.url)) return false;
      this.retries += 1;
      await this.start(next);
      return true;
    } catch {
      return false;
    } finally {
      this.retrying = false;
      // A failure that arrived while this retry ran is looked at now.
      if (this.recheck) {
        this.recheck = false;
        this.recover(this.controller.snapshot());
      }
    }
  }

  private recover(snapshot: PlayerSnapshot): void {
    if (!this.visible()) return;
    // Only the host's own choice is recovered here (an account channel has its own player).
    if (snapshot.selection !== null && snapshot.selection.id !== this.current?.selection.id) return;
    const live = snapshot.selection !== null && snapshot.selection.playMode !== 'on-demand';
    const repeated = this.repeated.observe(snapshot, this.controller.sourceObservationAllowed(), this.now());
    if (!live || (snapshot.state !== 'failed' && !repeated)) return;
    if (this.retrying) this.recheck = true;
    else void this.retryBest();
  }
}
