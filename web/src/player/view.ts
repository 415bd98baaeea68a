// The watch card: the picture, the overlay while nothing plays, the status line and the dock.
// It renders every controller snapshot and turns the dock's controls into controller actions.
import { friendlyFailureText } from '../native/bridge';
import type { AudioTracksSnapshot, PlayerController, PlayerSnapshot, PlayerState } from './controller';
import { channelStepOf, mediaKeyAdmitted, REMOTE_COMMAND_FAILED, type ChannelSteps } from './channel_steps';
import { AudioDiagnostics, PlaybackDiagnostics } from './diagnostics';
import { overlayCopy } from './overlay_copy';
import { qualityMenu, readQuality, setQuality } from './quality';
import { findReplayElements, ReplayControls } from './replay';
import { subtitleButton, subtitleChoices } from './subtitles';

const STATUS: Record<PlayerState, string> = {
  idle: 'Ready when you are',
  connecting: 'Connecting…',
  playing: 'Playing',
  buffering: 'Buffering…',
  paused: 'Paused',
  reconnecting: 'Reconnecting…',
  failed: 'Unable to play',
  disposed: 'Player closed',
};

const NOTICE_MS = 6_000;

export interface WatchElements {
  root: HTMLElement;
  video: HTMLVideoElement;
  overlay: HTMLElement;
  overlayTitle: HTMLElement;
  overlayMessage: HTMLElement;
  welcome: HTMLElement;
  spinner: HTMLElement;
  retry: HTMLButtonElement;
  pictureResume: HTMLButtonElement;
  title: HTMLElement;
  status: HTMLElement;
  pause: HTMLButtonElement;
  stop: HTMLButtonElement;
  mute: HTMLButtonElement;
  volume: HTMLInputElement;
  captions: HTMLButtonElement;
  audioHost: HTMLElement;
  audioButton: HTMLButtonElement;
  audioMenu: HTMLElement;
  qualityHost: HTMLElement;
  qualityButton: HTMLButtonElement;
  qualityMenu: HTMLElement;
  notice: HTMLElement;
}

function byId<T extends HTMLElement>(root: ParentNode, id: string): T {
  const found = root.querySelector<T>(`#${id}`);
  if (!found) throw new Error(`Missing player control: ${id}`);
  return found;
}

export function findWatchElements(root: HTMLElement): WatchElements {
  return {
    root,
    video: byId(root, 'video'),
    overlay: byId(root, 'player-overlay'),
    overlayTitle: byId(root, 'overlay-title'),
    overlayMessage: byId(root, 'overlay-message'),
    welcome: byId(root, 'welcome-icon'),
    spinner: byId(root, 'picture-spinner'),
    retry: byId(root, 'retry-button'),
    pictureResume: byId(root, 'picture-resume'),
    title: byId(root, 'watch-title'),
    status: byId(root, 'playback-status'),
    pause: byId(root, 'pause-button'),
    stop: byId(root, 'vod-stop'),
    mute: byId(root, 'mute-button'),
    volume: byId(root, 'volume'),
    captions: byId(root, 'captions-button'),
    audioHost: byId(root, 'audio-tracks'),
    audioButton: byId(root, 'audio-tracks-button'),
    audioMenu: byId(root, 'audio-tracks-menu'),
    qualityHost: byId(root, 'video-quality'),
    qualityButton: byId(root, 'video-quality-button'),
    qualityMenu: byId(root, 'video-quality-menu'),
    notice: byId(root, 'player-notice'),
  };
}

/** The element's caption and subtitle tracks, English first, then captions over subtitles. */
export function captionTracks(video: HTMLVideoElement): TextTrack[] {
  const tracks = Array.from(video.textTracks).filter((track) => track.kind === 'captions' || track.kind === 'subtitles');
  const english = (track: TextTrack) => /^(en|eng)(-|$)/i.test(track.language);
  return tracks
    .map((track, order) => ({ track, order }))
    .sort(
      (a, b) =>
        Number(english(b.track)) - Number(english(a.track)) ||
        Number(b.track.kind === 'captions') - Number(a.track.kind === 'captions') ||
        a.order - b.order,
    )
    .map((entry) => entry.track);
}

/** An archive title that played when the page went to the background, which Resume opens again. */
export interface ArchiveBackground {
  /** The remembered file's title, or null when none is remembered. */
  title(): string | null;
  resume(): Promise<void>;
  forget(): void;
  subscribe(listener: () => void): () => void;
}

export const ARCHIVE_BACKGROUND_TEXT = 'Playback stopped in the background. Resume opens this file from the beginning.';

export class PlayerView {
  private archiveBackground: ArchiveBackground | undefined;
  private archiveStop: ((returnFocus: boolean) => Promise<void>) | undefined;
  private stopping = false;
  private unsubscribeBackground: (() => void) | undefined;
  private snapshot: PlayerSnapshot;
  private muted = false;
  private readonly unsubscribe: () => void;
  private readonly cleanups: Array<() => void> = [];
  private readonly diagnostics = new PlaybackDiagnostics();
  private readonly audioDiagnostics: AudioDiagnostics;
  private noticeTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly replay: ReplayControls;

  constructor(
    private readonly elements: WatchElements,
    private readonly controller: PlayerController,
    private readonly retry: () => Promise<void>,
    private readonly channelSteps?: ChannelSteps,
    /** Resume of a choice released in the background that the controller cannot reconnect itself; undefined for none. */
    private readonly resumeReleased?: () => Promise<void> | undefined,
  ) {
    this.snapshot = controller.snapshot();
    this.audioDiagnostics = new AudioDiagnostics(elements.video);
    this.replay = new ReplayControls(
      findReplayElements(elements.root),
      () => controller.liveReplay(),
      () =>
        document.visibilityState !== 'hidden' &&
        this.snapshot.selection !== null &&
        this.snapshot.selection.playMode !== 'on-demand' &&
        (this.snapshot.state === 'playing' || this.snapshot.state === 'buffering'),
      (text) => this.notice(text),
    );
    const on = (target: EventTarget, type: string, listener: EventListener) => {
      target.addEventListener(type, listener);
      this.cleanups.push(() => target.removeEventListener(type, listener));
    };
    on(elements.pause, 'click', () => this.togglePause());
    on(elements.pictureResume, 'click', () => elements.pause.click());
    on(elements.retry, 'click', () => this.action(this.retry()));
    on(elements.stop, 'click', () => this.stop());
    on(elements.mute, 'click', () => this.setMuted(!this.muted));
    on(elements.volume, 'input', () => this.controller.setVolume(Number(elements.volume.value)));
    on(elements.captions, 'click', () => this.toggleCaptions());
    on(elements.audioButton, 'click', () => this.toggleAudioMenu());
    on(elements.audioMenu, 'keydown', (event) => {
      if ((event as KeyboardEvent).key === 'Escape') this.closeAudioMenu(true);
    });
    on(elements.qualityButton, 'click', () => this.toggleQualityMenu());
    on(elements.qualityMenu, 'keydown', (event) => {
      if ((event as KeyboardEvent).key === 'Escape') this.closeQualityMenu(true);
    });
    on(elements.video, 'video-quality-change', () => this.renderQuality());
    // The shell's Back closes an open menu through its host.
    on(elements.qualityHost, 'video-quality-close', () => this.closeQualityMenu(true));
    on(elements.audioHost, 'audio-tracks-close', () => this.closeAudioMenu(true));
    for (const type of ['loadedmetadata', 'emptied', 'caption-session-reset', 'subtitle-choices-change']) {
      on(elements.video, type, () => this.renderCaptions());
    }
    on(elements.video.textTracks, 'addtrack', () => this.renderCaptions());
    on(elements.video.textTracks, 'removetrack', () => this.renderCaptions());
    on(document, 'keydown', (event) => this.mediaKey(event as KeyboardEvent));
    this.controller.setVolume(Number(elements.volume.value));
    this.unsubscribe = controller.subscribe((next) => this.render(next));
  }

  /**
   * Shows (and resumes) an archive title remembered in the background; undefined for none. `stop`
   * is the archive player's own Stop, for archive titles.
   */
  setArchiveBackground(background: ArchiveBackground | undefined, stop?: (returnFocus: boolean) => Promise<void>): void {
    this.unsubscribeBackground?.();
    this.archiveBackground = background;
    this.archiveStop = stop;
    this.unsubscribeBackground = background?.subscribe(() => this.render(this.snapshot));
    this.render(this.snapshot);
  }

  /** The remembered archive title while nothing else plays. */
  private rememberedArchive(): string | null {
    const { state, selection, pauseReason } = this.snapshot;
    const released = state === 'idle' || (state === 'paused' && pauseReason === 'background');
    return released && selection === null ? (this.archiveBackground?.title() ?? null) : null;
  }

  dispose(): void {
    this.unsubscribeBackground?.();
    clearTimeout(this.noticeTimer);
    void this.audioDiagnostics.dispose();
    this.replay.dispose();
    this.unsubscribe();
    for (const cleanup of this.cleanups.splice(0)) cleanup();
  }

  private action(promise: Promise<unknown>): void {
    promise.catch((error: unknown) => {
      if (error instanceof DOMException && error.name === 'AbortError') return;
      this.notice(friendlyFailureText(error));
    });
  }

  /** Shows a notice for six seconds. */
  notice(text: string): void {
    clearTimeout(this.noticeTimer);
    this.elements.notice.textContent = text;
    this.elements.notice.hidden = text.length === 0;
    if (text.length > 0) this.noticeTimer = setTimeout(() => this.notice(''), NOTICE_MS);
  }

  /** The on-demand Stop: busy meanwhile; an archive title stops through its own player, which takes the focus back to the title's list. */
  private stop(): void {
    if (this.stopping) return;
    const e = this.elements;
    const focused = document.activeElement as HTMLElement | null;
    const hadFocus = focused === e.stop || focused?.dataset['mirrors'] === e.stop.id;
    const archive = this.archiveStop && (this.rememberedArchive() !== null || this.snapshot.selection?.id.startsWith('archive-') === true)
      ? this.archiveStop : undefined;
    if (!archive) this.archiveBackground?.forget();
    this.stopping = true;
    this.render(this.snapshot);
    const stopped = archive ? archive(hadFocus) : this.controller.stop();
    this.action(stopped.finally(() => {
      this.stopping = false;
      this.render(this.snapshot);
    }));
  }

  private togglePause(): void {
    if (this.replay.active()) {
      this.replay.togglePause();
      return;
    }
    if (this.rememberedArchive() !== null) this.action(this.archiveBackground!.resume());
    else if (this.snapshot.state === 'paused') this.action(this.resume());
    else this.controller.pause();
  }

  private resume(): Promise<void> {
    return (this.snapshot.pauseReason === 'background' ? this.resumeReleased?.() : undefined) ?? this.controller.resume();
  }

  private setMuted(muted: boolean): void {
    this.muted = muted;
    this.controller.setMuted(muted);
    this.elements.mute.textContent = muted ? 'Unmute' : 'Mute';
    this.elements.mute.setAttribute('aria-pressed', String(muted));
  }

  private mediaKey(event: KeyboardEvent): void {
    const volumeStep = (delta: number) => {
      const next = Math.min(1, Math.max(0, Number(this.elements.volume.value) + delta));
      this.elements.volume.value = String(next);
      this.controller.setVolume(next);
    };
    const actions: Record<string, () => void> = {
      MediaPlayPause: () => this.togglePause(),
      MediaPlay: () => {
        if (this.rememberedArchive() !== null) this.action(this.archiveBackground!.resume());
        else if (this.snapshot.state === 'paused') this.action(this.resume());
        else if (this.snapshot.state === 'failed') this.action(this.retry());
      },
      MediaPause: () => this.controller.pause(),
      // Through the control where it is in use, so that everything a Stop does happens.
      MediaStop: () => (this.elements.stop.disabled ? this.stop() : this.elements.stop.click()),
      AudioVolumeMute: () => this.setMuted(!this.muted),
      AudioVolumeUp: () => volumeStep(0.05),
      AudioVolumeDown: () => volumeStep(-0.05),
    };
    const step = channelStepOf(event.key);
    const act = step === undefined ? actions[event.key] : () => void this.channelSteps?.step(step);
    if (!act) return;
    if (!mediaKeyAdmitted(event.key, false, document.querySelector('dialog[open]') !== null)) return;
    event.preventDefault();
    if (!mediaKeyAdmitted(event.key, event.repeat, false)) return;
    try {
      act();
    } catch {
      this.notice(REMOTE_COMMAND_FAILED);
    }
  }

  render(snapshot: PlayerSnapshot): void {
    this.snapshot = snapshot;
    this.diagnostics.observe(snapshot.state, snapshot.failure);
    const e = this.elements;
    const { state, selection } = snapshot;
    const onDemand = selection?.playMode === 'on-demand';
    const remembered = this.rememberedArchive();
    e.title.textContent = selection?.name ?? remembered ?? 'Make yourself comfortable.';
    e.status.textContent = STATUS[state];
    const userPaused = state === 'paused' && snapshot.pauseReason !== 'background';
    const backgroundPaused = (state === 'paused' && snapshot.pauseReason === 'background') || remembered !== null;
    const waiting = selection !== null && !backgroundPaused && ['idle', 'connecting', 'buffering', 'reconnecting'].includes(state);
    const art =
      backgroundPaused || state === 'paused'
        ? 'paused'
        : state === 'failed'
          ? 'failed'
          : waiting
            ? 'buffering'
            : !selection && state === 'idle'
              ? 'play'
              : 'none';
    e.overlay.hidden = !backgroundPaused && state === 'playing';
    e.overlay.dataset['art'] = art;
    e.overlay.toggleAttribute('data-quiet', userPaused);
    e.overlay.toggleAttribute('data-wait', state === 'buffering');
    e.root.toggleAttribute('data-player-idle', !selection && state === 'idle');
    e.root.dataset['playMode'] = onDemand ? 'on-demand' : 'live';
    e.root.dataset['playerState'] = state;
    e.welcome.hidden = !(selection === null && art === 'none') && !(selection === null && art === 'play');
    e.spinner.hidden = art !== 'buffering';
    e.pictureResume.hidden = art !== 'paused';
    e.retry.hidden = state !== 'failed';

    const overlay = overlayCopy(snapshot, e.root.closest<HTMLElement>('#app')?.dataset['contentLibrary'] === 'zorvtra');
    // An archive title does not reconnect: its session went, and Resume opens it again.
    const archiveStopped = remembered !== null || (backgroundPaused && selection?.id.startsWith('archive-') === true);
    e.overlayTitle.textContent = remembered !== null ? 'Playback paused' : overlay.title;
    e.overlayMessage.textContent = archiveStopped ? ARCHIVE_BACKGROUND_TEXT : overlay.message;

    const pauseEnabled = remembered !== null ||
      ['playing', 'paused', 'buffering'].includes(state) || (selection !== null && ['connecting', 'reconnecting'].includes(state));
    e.pause.disabled = !pauseEnabled;
    const resumeMode = state === 'paused' || remembered !== null;
    e.pause.textContent = resumeMode ? 'Resume' : 'Pause';
    e.pause.dataset['icon'] = resumeMode ? 'play' : 'pause';
    e.stop.hidden = !onDemand && remembered === null;
    e.stop.disabled = this.stopping || (!onDemand && remembered === null);
    e.stop.toggleAttribute('aria-busy', this.stopping);
    this.renderAudio(snapshot.audioTracks);
    this.renderCaptions();
    this.renderQuality();
    this.replay.render();
  }

  // -------------------------------------------------------------------------------------------
  // Quality menu

  private renderQuality(): void {
    const e = this.elements;
    const menu = qualityMenu(readQuality(e.video));
    e.qualityButton.disabled = menu.disabled;
    e.qualityButton.textContent = menu.text;
    e.qualityButton.title = menu.title;
    e.qualityHost.hidden = menu.disabled && e.root.dataset['playMode'] === 'on-demand';
    if (menu.disabled) this.closeQualityMenu(false);
    e.qualityMenu.replaceChildren(
      ...menu.items.map((entry) => {
        const item = document.createElement('button');
        item.type = 'button';
        item.setAttribute('role', 'menuitemradio');
        item.setAttribute('aria-checked', String(entry.checked));
        item.dataset['quality'] = String(entry.value);
        item.textContent = entry.label;
        item.addEventListener('click', () => {
          const done = setQuality(e.video, entry.value === 'auto' ? null : entry.value);
          this.closeQualityMenu(true);
          this.renderQuality();
          if (!done) e.qualityButton.title = 'Quality could not change. Try again.';
        });
        return item;
      }),
    );
  }

  private toggleQualityMenu(): void {
    const e = this.elements;
    if (!e.qualityMenu.hidden) return this.closeQualityMenu(true);
    if (e.qualityButton.disabled) return;
    // The menu opens upward only when there is room above the button.
    if (e.qualityButton.getBoundingClientRect().top < 44) return;
    e.qualityMenu.hidden = false;
    e.qualityHost.dataset['videoQualityOpen'] = 'true';
    (e.qualityMenu.querySelector<HTMLElement>('[aria-checked="true"]') ?? e.qualityMenu.querySelector<HTMLElement>('button'))?.focus();
  }

  private closeQualityMenu(refocus: boolean): void {
    const e = this.elements;
    if (e.qualityMenu.hidden) return;
    e.qualityMenu.hidden = true;
    delete e.qualityHost.dataset['videoQualityOpen'];
    if (refocus) e.qualityButton.focus();
  }

  // -------------------------------------------------------------------------------------------
  // Audio tracks menu

  private renderAudio(snapshot: AudioTracksSnapshot | undefined): void {
    const e = this.elements;
    const usable = snapshot !== undefined && snapshot.selectable && snapshot.tracks.length >= 2;
    e.audioHost.hidden = !usable;
    if (!usable) {
      this.closeAudioMenu(false);
      return;
    }
    const selected = snapshot.tracks.find((track) => track.selected);
    e.audioButton.textContent = `Audio${selected?.language ? ` · ${selected.language}` : ''} ▴`;
    e.audioButton.title = 'Choose an audio track supplied by this stream.';
    e.audioMenu.replaceChildren(
      ...snapshot.tracks.map((track) => {
        const item = document.createElement('button');
        item.type = 'button';
        item.setAttribute('role', 'menuitemradio');
        item.setAttribute('aria-checked', String(track.selected));
        item.dataset['track'] = track.id;
        item.textContent = [track.name, track.language].filter(Boolean).join(' · ') || `Track ${track.index + 1}`;
        item.addEventListener('click', () => {
          if (!this.controller.setAudioTrack(track.id)) {
            e.audioButton.title = 'Audio choice changed or is unavailable. Open Audio and try again.';
          }
          this.closeAudioMenu(true);
        });
        return item;
      }),
    );
  }

  private toggleAudioMenu(): void {
    const e = this.elements;
    if (!e.audioMenu.hidden) {
      this.closeAudioMenu(true);
      return;
    }
    e.audioMenu.hidden = false;
    e.audioHost.dataset['audioTracksOpen'] = 'true';
    const checked = e.audioMenu.querySelector<HTMLElement>('[aria-checked="true"]') ?? e.audioMenu.querySelector<HTMLElement>('button');
    checked?.focus();
  }

  private closeAudioMenu(refocus: boolean): void {
    const e = this.elements;
    if (e.audioMenu.hidden) return;
    e.audioMenu.hidden = true;
    delete e.audioHost.dataset['audioTracksOpen'];
    if (refocus) e.audioButton.focus();
  }

  // -------------------------------------------------------------------------------------------
  // Captions

  private renderCaptions(): void {
    const button = this.elements.captions;
    // Choices offered for the element by another picture path come first.
    const offered = subtitleChoices(this.elements.video);
    if (offered) {
      const shown = subtitleButton(offered);
      button.disabled = shown.disabled;
      button.setAttribute('aria-pressed', String(shown.pressed));
      button.setAttribute('aria-label', shown.label);
      button.title = shown.label;
      return;
    }
    const tracks = captionTracks(this.elements.video);
    const showing = tracks.some((track) => track.mode === 'showing');
    button.disabled = tracks.length === 0;
    button.setAttribute('aria-pressed', String(showing));
    button.setAttribute('aria-label', 'Closed captions');
    button.title = 'Closed captions';
  }

  private toggleCaptions(): void {
    const offered = subtitleChoices(this.elements.video);
    if (offered) {
      const { disabled, next } = subtitleButton(offered);
      if (!disabled) this.action(Promise.resolve(offered.select(next)).then(() => this.renderCaptions()));
      return;
    }
    const tracks = captionTracks(this.elements.video);
    if (tracks.length === 0) return;
    const showing = tracks.some((track) => track.mode === 'showing');
    tracks.forEach((track, index) => {
      track.mode = !showing && index === 0 ? 'showing' : 'disabled';
    });
    this.renderCaptions();
  }
}
