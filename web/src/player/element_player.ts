// The element player: plays one selection in the page's video element. It probes the media kind
// when unknown, plays HLS through the HLS library (its requests go through the core's transport
// loader), live MPEG transport streams through the MPEG-TS library, and anything else through
// the element's own source. Clean-up runs in fixed stages so a failed stage can be retried.
// This is the engine the controller holds; what one start shares is in element_session.ts.
import {
  AdaptiveLiveBuffer,
  channelKey,
  learnedTarget,
  profileOf,
  type BufferPreference,
  type LiveBufferStatus,
} from './buffer';
import type { AudioTracksSnapshot, Selection } from './controller';
import { setAudioTrack } from './element_audio';
import { runDispose } from './element_cleanup';
import { attachListeners } from './element_events';
import type { ElementPlayerOptions } from './element_options';
import { applyTarget, bufferedAhead, endHold, play, startNative } from './element_play';
import { leaveReplay, liveReplay } from './element_replay';
import { elementOwners, ElementSession, isAbort } from './element_session';
import type { Engine, EngineEvent, EngineSeekAnswer } from './engine';
import { nativeFailure, UNSUPPORTED_FORMAT, type PlaybackFailure } from './failure';
import { startHls } from './hls_playback';
import { linkSignals } from './ledger';
import { startMpegts } from './mpegts_playback';
import type { ReplayHandle } from './replay';
import { addressOk, HTTP_PERMISSION, inspectSource, MIME_ALIASES } from './source_probe';
import { startTimeline } from './start_timeline';

export class ElementPlayer implements Engine {
  readonly #session: ElementSession;

  constructor(options: ElementPlayerOptions, report: (event: EngineEvent) => void) {
    this.#session = new ElementSession(options, report);
  }

  async start(selection: Selection, signal: AbortSignal): Promise<void> {
    const s = this.#session;
    if (s.disposed || signal.aborted) {
      await this.dispose();
      return;
    }
    elementOwners.set(s.video, s.token);
    if (selection.crossOrigin !== undefined && selection.crossOrigin !== 'anonymous') {
      s.fail(UNSUPPORTED_FORMAT);
      return;
    }
    if (selection.crossOrigin) s.video.crossOrigin = 'anonymous';
    else s.video.removeAttribute('crossorigin');
    s.signal = linkSignals(s.ledger, signal, s.own.signal);
    s.signal.signal.addEventListener('abort', () => void this.dispose().catch(() => undefined), { once: true });
    s.finite = selection.playMode === 'on-demand';
    const profile = profileOf(selection.buffer);
    s.profile = profile;
    if (!s.finite) {
      s.adaptiveKey = channelKey(selection);
      s.adaptive = new AdaptiveLiveBuffer(profile, learnedTarget(s.adaptiveKey), selection.liveBuffer);
    }
    s.meter.clear();
    s.video.muted = s.muted;
    s.video.volume = s.volume;
    s.audioHealth.activate();

    const url = selection.url;
    if (!addressOk(url)) return s.fail(UNSUPPORTED_FORMAT);
    if (s.options.requestAllowed && !s.options.requestAllowed(url)) {
      return s.fail({
        code: 'policy',
        retryable: false,
        phase: 'capability',
        message: 'This playback session is no longer available. Choose the channel again.',
      });
    }
    const allowHttp = s.options.allowHttp(url);
    if (url.startsWith('http:') && !allowHttp) {
      return s.fail({ code: 'access', retryable: false, message: HTTP_PERMISSION });
    }

    let kind = selection.mediaKind;
    let mime = selection.mediaMime;
    if (!kind) {
      const probe = s.options.probe ?? inspectSource;
      try {
        const result = await s.tracker.run('initializationWaits', () => probe(url, allowHttp, s.signal!.signal));
        kind = result.kind === 'hls' || result.kind === 'media' ? result.kind : undefined;
        mime = result.mime;
        if (!kind) {
          if (!s.stopped) s.fail(UNSUPPORTED_FORMAT);
          return;
        }
      } catch (error) {
        if (s.stopped || isAbort(error)) return;
        s.fail(
          typeof error === 'object' && error !== null && 'code' in error && 'message' in error && 'retryable' in error
            ? (error as PlaybackFailure)
            : nativeFailure(error),
        );
        return;
      }
      if (s.stopped) return;
    }
    const type = (mime ?? '').toLowerCase();
    const transportStream = kind === 'media' && !s.finite && type === 'video/mp2t';
    if (kind === 'media' && !transportStream) {
      const playable = MIME_ALIASES[type] ?? type;
      if (playable && s.video.canPlayType(playable) === '') return s.fail(UNSUPPORTED_FORMAT);
    }
    s.report(mime === undefined ? { type: 'capability', mediaKind: kind } : { type: 'capability', mediaKind: kind, mediaMime: mime });
    startTimeline.mark('source-known');
    startTimeline.fact('source-checked', selection.mediaKind === undefined);
    attachListeners(s);
    if (kind === 'hls') await startHls(s, url, allowHttp, profile);
    else if (transportStream) await startMpegts(s, url, allowHttp, profile);
    else startNative(s, url);
  }

  readAudioTracks(): AudioTracksSnapshot | null {
    return this.#session.audioSnapshot;
  }

  setAudioTrack(id: string | null): boolean {
    return setAudioTrack(this.#session, id);
  }

  /** The replay handle of live library playback that is ready and has advanced at least once. */
  liveReplay(): ReplayHandle | null {
    return liveReplay(this.#session);
  }

  pause(): void {
    const s = this.#session;
    leaveReplay(s);
    s.desiredPaused = true;
    s.meter.clear();
    endHold(s, false);
    s.video.pause();
    s.hls?.stopLoad();
  }

  resume(): void {
    const s = this.#session;
    leaveReplay(s);
    s.desiredPaused = false;
    endHold(s, false);
    if (!s.finite) {
      const seekable = s.video.seekable;
      if (seekable.length > 0) {
        const start = seekable.start(seekable.length - 1);
        const end = seekable.end(seekable.length - 1);
        const time = s.video.currentTime;
        if (time < start || time > end) s.video.currentTime = Math.max(start, end - 2);
      }
    }
    s.hls?.startLoad();
    if (s.readyToPlay) void play(s);
  }

  setMuted(muted: boolean): void {
    const s = this.#session;
    s.muted = muted;
    s.video.muted = muted;
  }

  setVolume(volume: number): void {
    const s = this.#session;
    s.volume = volume;
    s.video.volume = volume;
  }

  readLiveBuffer(): LiveBufferStatus {
    const s = this.#session;
    const library = s.hls !== undefined || s.mpegts !== undefined;
    const rate = s.desiredPaused || !library ? null : s.hls ? s.meter.readPayloadWindow() : s.meter.read();
    const ahead = bufferedAhead(s.video);
    const controlled = s.adaptive !== undefined && s.hls !== undefined;
    return {
      incomingBitsPerSecond: rate === null ? null : Math.round(rate),
      bufferedSeconds: ahead === null ? null : Math.round(ahead * 1000) / 1000,
      targetSeconds: controlled ? s.adaptive!.target : null,
      mode: controlled ? s.adaptive!.mode : 'auto',
      capability: controlled ? 'controlled' : 'observe-only',
    };
  }

  setLiveBuffer(preference: BufferPreference): boolean {
    const s = this.#session;
    if (s.finite || !s.readyToPlay || !s.adaptive || !s.hls || s.stopped) return false;
    if (elementOwners.get(s.video) !== s.token) return false;
    if (!s.adaptive.setPreference(preference)) return false;
    applyTarget(s);
    return true;
  }

  readVODposition(): number | null {
    const s = this.#session;
    return s.finite && !s.stopped ? s.seeker.position() : null;
  }

  readVODduration(): number | null {
    const s = this.#session;
    return s.finite && !s.stopped ? s.seeker.duration() : null;
  }

  seekVOD(seconds: number, signal: AbortSignal): Promise<EngineSeekAnswer> {
    const s = this.#session;
    if (!s.finite || s.stopped) return Promise.resolve('unavailable');
    return s.seeker.seek(seconds, signal);
  }

  dispose(): Promise<void> {
    const s = this.#session;
    if (s.disposing) return s.disposing;
    s.disposing = runDispose(s).finally(() => {
      s.disposing = undefined;
    });
    return s.disposing;
  }
}
