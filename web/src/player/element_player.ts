// The element player: plays one selection in the page's video element. It probes the media kind
// when unknown, plays HLS through the HLS library (its requests go through the core's transport
// loader), live MPEG transport streams through the MPEG-TS library, and anything else through
// the element's own source. Clean-up runs in fixed stages so a failed stage can be retried.
import type Hls from 'hls.js';
import type { ErrorData, HlsConfig, Level } from 'hls.js';
import { installed, requestNative, shellBridge } from '../native/bridge';
import {
  AdaptiveLiveBuffer,
  BitrateMeter,
  channelKey,
  learnTarget,
  learnedTarget,
  PROFILE_SETTINGS,
  profileOf,
  type BufferPreference,
  type LiveBufferStatus,
} from './buffer';
import type { AudioTracksSnapshot, Engine, EngineEvent, EngineSeekAnswer, Selection } from './controller';
import {
  DECODE_FAILURE,
  detectMpeg2,
  libraryDetail,
  LIVE_SEGMENT_MISSING,
  MPEG2_FAILURE,
  nativeFailure,
  statusFailure,
  UNSUPPORTED_FORMAT,
  type LibraryDetail,
  type PlaybackFailure,
  type TransportError,
} from './failure';
import { linkSignals, playbackLedger, RunTracker, type ResourceLedger } from './ledger';
import { createLoaderFactory, type LoaderFactory, type Transport } from './loader';
import { createStreamLoaderFactory, type StreamLoaderFactory, type StreamTransport } from './stream_loader';
import { qualityReading, registerQuality } from './quality';
import { elementWindow, SPEEDS, type ReplayHandle } from './replay';
import { startTimeline } from './start_timeline';
import { VodSeeker } from './vod';

export interface ProbeResult {
  kind: 'hls' | 'media' | 'catalog' | 'unsupported';
  mime?: string;
}

export interface ElementPlayerOptions {
  video: HTMLVideoElement;
  allowHttp(url: string): boolean;
  requestAllowed?(url: string): boolean;
  probe?(url: string, allowHttp: boolean, signal: AbortSignal): Promise<ProbeResult>;
  loadHls?(): Promise<typeof Hls>;
  loadMpegts?(): Promise<MpegtsModule>;
  nativeTransport?: Transport;
  streamTransport?: StreamTransport;
  ledger?: ResourceLedger;
}

// The part of the MPEG-TS library this player uses.
interface MpegtsPlayer {
  attachMediaElement(element: HTMLMediaElement): void;
  detachMediaElement(): void;
  load(): void;
  unload(): void;
  pause(): void;
  destroy(): void;
  on(event: string, listener: (...args: unknown[]) => void): void;
}
export interface MpegtsModule {
  isSupported(): boolean;
  getFeatureList(): { mseLivePlayback: boolean };
  createPlayer(source: Record<string, unknown>, config: Record<string, unknown>): MpegtsPlayer;
  Events: { ERROR: string; MEDIA_INFO: string; STATISTICS_INFO: string };
  ErrorTypes: { MEDIA_ERROR: string; NETWORK_ERROR: string };
  ErrorDetails: { MEDIA_CODEC_UNSUPPORTED: string; MEDIA_FORMAT_UNSUPPORTED: string };
}

const MIME_ALIASES: Record<string, string> = {
  'audio/aacp': 'audio/aac',
  'audio/x-aac': 'audio/aac',
  'audio/mp3': 'audio/mpeg',
};

const LOAD_POLICY = {
  default: {
    maxTimeToFirstByteMs: 8_000,
    maxLoadTimeMs: 15_000,
    timeoutRetry: null,
    errorRetry: null,
  },
};

const HOLD_POLL_MS = 250;
const HTTP_PERMISSION =
  'This source needs explicit permission to use HTTP. Update its source settings or choose an HTTPS stream.';

/** The media-kind probe: the core's source inspection of the address. */
export async function inspectSource(url: string, allowHttp: boolean, signal: AbortSignal): Promise<ProbeResult> {
  return requestNative(
    shellBridge,
    'inspect_source',
    { url, allowHttp },
    {
      signal,
      validate: ({ kind, mime }) => {
        // The playlist text a catalog comes with is of no use to playback.
        return mime === undefined ? { kind } : { kind, mime };
      },
      failure: (error) => {
        throw probeFailure(error);
      },
    },
  );
}

/** A probe error: "http-NNN" is an HTTP status failure, anything else the core's category. */
function probeFailure(error: unknown): PlaybackFailure {
  if (typeof error === 'string') {
    const status = /^http-(\d{3})$/.exec(error);
    if (status) return statusFailure(Number(status[1]), undefined, Date.now());
  }
  return nativeFailure(error);
}

function bufferedAhead(video: HTMLVideoElement): number | null {
  const ranges = video.buffered;
  if (ranges.length > 64) return null;
  const time = video.currentTime;
  for (let i = 0; i < ranges.length; i += 1) {
    if (time >= ranges.start(i) - 0.1 && time <= ranges.end(i)) return Math.max(0, ranges.end(i) - time);
  }
  return 0;
}

function addressOk(url: string): boolean {
  try {
    const parsed = new URL(url);
    return (parsed.protocol === 'http:' || parsed.protocol === 'https:') && !parsed.username && !parsed.password;
  } catch {
    return false;
  }
}

function isAbort(error: unknown): boolean {
  return error instanceof DOMException && error.name === 'AbortError';
}

/** Which start owns the element, so a late clean-up never resets a newer start's element. */
const elementOwners = new WeakMap<HTMLVideoElement, object>();

export class ElementPlayer implements Engine {
  private readonly video: HTMLVideoElement;
  private readonly ledger: ResourceLedger;
  private readonly own = new AbortController();
  private readonly token = {};
  private readonly tracker: RunTracker;
  private readonly meter = new BitrateMeter();
  private signal: { signal: AbortSignal; dispose(): void } | undefined;
  private listeners: Array<{ type: string; listener: EventListener; release: () => void }> = [];
  private hls: Hls | undefined;
  private releaseHls: (() => void) | undefined;
  private unregisterQuality: (() => void) | undefined;
  private mpegts: MpegtsPlayer | undefined;
  private releaseMpegts: (() => void) | undefined;
  private loaders: LoaderFactory | undefined;
  private streams: StreamLoaderFactory | undefined;
  private adaptive: AdaptiveLiveBuffer | undefined;
  private adaptiveKey = '';
  private finite = false;
  private readonly seeker: VodSeeker;
  private profile: ReturnType<typeof profileOf> = 'balanced';
  private framePeriod: number | null = null;
  private frameSample: { mediaTime: number; frames: number; at: number } | undefined;
  private desiredPaused = false;
  private readyToPlay = false;
  private livePlayed = false;
  private lastTime = -1;
  private hold: { timer: ReturnType<typeof setInterval>; release: () => void } | undefined;
  private mpeg2Reported = false;
  private liveRecoveryTried = false;
  private replay: { latency: number } | undefined;
  private holdsSuppressedUntil = 0;
  private disposed = false;
  private disposing: Promise<void> | undefined;
  private done = new Set<string>();
  private muted = false;
  private volume = 1;
  private audioSnapshot: AudioTracksSnapshot | null = null;
  private audioRevision = 0;
  private readonly audioPrefix = `audio-${crypto.randomUUID()}`;

  constructor(
    private readonly options: ElementPlayerOptions,
    private readonly report: (event: EngineEvent) => void,
  ) {
    this.video = options.video;
    this.seeker = new VodSeeker(this.video);
    this.ledger = options.ledger ?? playbackLedger;
    this.tracker = new RunTracker(this.ledger);
    this.ledger.cover('browser-engine');
    this.releaseEngine = this.ledger.acquire('browserEngines');
  }

  private readonly releaseEngine: () => void;

  private get stopped(): boolean {
    return this.disposed || (this.signal?.signal.aborted ?? this.own.signal.aborted);
  }

  private fail(failure: PlaybackFailure): void {
    if (this.stopped) return;
    this.report({ type: 'error', failure });
  }

  /** A library or element error as the trace names it; reported before the failure it causes. */
  private traceError(detail: LibraryDetail, extra: Record<string, string> = {}): void {
    if (this.stopped) return;
    this.report({ type: 'trace', event: 'error', values: { ...extra, ...detail } });
  }

  async start(selection: Selection, signal: AbortSignal): Promise<void> {
    if (this.disposed || signal.aborted) {
      await this.dispose();
      return;
    }
    elementOwners.set(this.video, this.token);
    if (selection.crossOrigin !== undefined && selection.crossOrigin !== 'anonymous') {
      this.fail(UNSUPPORTED_FORMAT);
      return;
    }
    if (selection.crossOrigin) this.video.crossOrigin = 'anonymous';
    else this.video.removeAttribute('crossorigin');
    this.signal = linkSignals(this.ledger, signal, this.own.signal);
    this.signal.signal.addEventListener('abort', () => void this.dispose().catch(() => undefined), { once: true });
    this.finite = selection.playMode === 'on-demand';
    const profile = profileOf(selection.buffer);
    this.profile = profile;
    if (!this.finite) {
      this.adaptiveKey = channelKey(selection);
      this.adaptive = new AdaptiveLiveBuffer(profile, learnedTarget(this.adaptiveKey), selection.liveBuffer);
    }
    this.meter.clear();
    this.video.muted = this.muted;
    this.video.volume = this.volume;

    const url = selection.url;
    if (!addressOk(url)) return this.fail(UNSUPPORTED_FORMAT);
    if (this.options.requestAllowed && !this.options.requestAllowed(url)) {
      return this.fail({
        code: 'policy',
        retryable: false,
        phase: 'capability',
        message: 'This playback session is no longer available. Choose the channel again.',
      });
    }
    const allowHttp = this.options.allowHttp(url);
    if (url.startsWith('http:') && !allowHttp) {
      return this.fail({ code: 'access', retryable: false, message: HTTP_PERMISSION });
    }

    let kind = selection.mediaKind;
    let mime = selection.mediaMime;
    if (!kind) {
      const probe = this.options.probe ?? inspectSource;
      try {
        const result = await this.tracker.run('initializationWaits', () => probe(url, allowHttp, this.signal!.signal));
        kind = result.kind === 'hls' || result.kind === 'media' ? result.kind : undefined;
        mime = result.mime;
        if (!kind) {
          if (!this.stopped) this.fail(UNSUPPORTED_FORMAT);
          return;
        }
      } catch (error) {
        if (this.stopped || isAbort(error)) return;
        this.fail(
          typeof error === 'object' && error !== null && 'code' in error && 'message' in error && 'retryable' in error
            ? (error as PlaybackFailure)
            : nativeFailure(error),
        );
        return;
      }
      if (this.stopped) return;
    }
    const type = (mime ?? '').toLowerCase();
    const transportStream = kind === 'media' && !this.finite && type === 'video/mp2t';
    if (kind === 'media' && !transportStream) {
      const playable = MIME_ALIASES[type] ?? type;
      if (playable && this.video.canPlayType(playable) === '') return this.fail(UNSUPPORTED_FORMAT);
    }
    this.report(mime === undefined ? { type: 'capability', mediaKind: kind } : { type: 'capability', mediaKind: kind, mediaMime: mime });
    startTimeline.mark('source-known');
    startTimeline.fact('source-checked', selection.mediaKind === undefined);
    this.attachListeners();
    if (kind === 'hls') await this.startHls(url, allowHttp, profile);
    else if (transportStream) await this.startMpegts(url, allowHttp, profile);
    else this.startNative(url);
  }

  // -------------------------------------------------------------------------------------------
  // Element events

  private listen(type: string, listener: EventListener): void {
    this.video.addEventListener(type, listener);
    this.listeners.push({ type, listener, release: this.ledger.acquire('videoListeners') });
  }

  private attachListeners(): void {
    this.listen('timeupdate', () => {
      const video = this.video;
      const time = video.currentTime;
      const advancing = !video.paused && !video.seeking && video.readyState >= 2;
      if (advancing && this.lastTime >= 0 && time - this.lastTime > 0.01) {
        this.livePlayed = true;
        if (!this.hold) this.report({ type: 'progress' });
        if (!this.replay && video.playbackRate === 1) this.sampleFrames(time);
      }
      if (advancing || this.lastTime < 0) this.lastTime = time;
    });
    this.listen('seeked', () => this.seeker.seeked());
    this.listen('seeking', () => {
      this.lastTime = -1;
      this.frameSample = undefined;
    });
    this.listen('pause', () => {
      this.frameSample = undefined;
    });
    this.listen('waiting', () => {
      this.report({ type: 'buffering' });
      this.beginStallHold();
    });
    this.listen('stalled', () => {
      if (this.video.readyState < 3) this.report({ type: 'buffering' });
    });
    this.listen('ended', () => this.report({ type: 'ended' }));
    this.listen('error', () => {
      const code = this.video.error?.code;
      if (this.hls || this.mpegts) return; // the library reports its own errors
      this.traceError(libraryDetail('html5', code ?? 0));
      if (code === 4) this.fail(UNSUPPORTED_FORMAT);
      else if (code === 3) this.fail(DECODE_FAILURE);
      else this.fail(statusFailure(0, undefined, Date.now()));
    });
    this.listen('loadedmetadata', () => this.refreshNativeAudio());
    this.listen('loadeddata', () => startTimeline.mark('first-decodable-frame'));
    this.listen('playing', () => startTimeline.mark('playing-event'));
  }

  /**
   * Decoded-frame evidence: between two samples 0.5 to 5 s of media time apart with more frames
   * decoded, the frame period and the decoded progress of the picture.
   */
  private sampleFrames(mediaTime: number): void {
    const quality = this.video.getVideoPlaybackQuality?.();
    if (!quality) return;
    const frames = quality.totalVideoFrames - quality.droppedVideoFrames;
    const at = performance.now();
    const previous = this.frameSample;
    const span = previous ? mediaTime - previous.mediaTime : 0;
    if (previous && span < 0.5) return;
    this.frameSample = { mediaTime, frames, at };
    if (!previous || span > 5 || frames <= previous.frames) return;
    this.framePeriod = span / (frames - previous.frames);
    const { videoWidth: width, videoHeight: height } = this.video;
    if (width < 1 || height < 1) return;
    this.report({
      type: 'decoded-progress',
      elapsedMs: Math.min(120_000, at - previous.at),
      width,
      height,
      frames: frames - previous.frames,
      // The two samples themselves, which a saved played-here check keeps as its evidence.
      before: { mediaTime: previous.mediaTime, decodedFrames: previous.frames, width, height },
      after: { mediaTime, decodedFrames: frames, width, height },
    });
  }

  // -------------------------------------------------------------------------------------------
  // Stall hold: pause the picture after a stall until the grown target is buffered.

  private beginStallHold(): void {
    const adaptive = this.adaptive;
    if (!adaptive || !this.livePlayed || this.hold || this.desiredPaused || this.stopped) return;
    if (this.replay || performance.now() < this.holdsSuppressedUntil) return;
    if (!this.hls && !this.mpegts) return;
    if (this.video.seeking) return;
    const previous = learnedTarget(this.adaptiveKey);
    const stall = adaptive.beginStall();
    if (adaptive.mode === 'auto') learnTarget(this.adaptiveKey, stall.target);
    this.applyTarget();
    this.video.pause();
    const began = performance.now();
    const release = this.ledger.acquire('loaderTimers');
    const timer = setInterval(() => {
      if (this.stopped) return this.endHold(false);
      const ahead = bufferedAhead(this.video) ?? 0;
      if (this.jumpableGap()) {
        if (stall.reclassifyAsTransition() && learnedTarget(this.adaptiveKey) === stall.target) {
          learnTarget(this.adaptiveKey, previous);
          this.applyTarget();
        }
        return this.endHold(true);
      }
      if (adaptive.ready(ahead) || performance.now() - began >= adaptive.holdLimitMs) this.endHold(true);
    }, HOLD_POLL_MS);
    this.hold = { timer, release };
  }

  private jumpableGap(): boolean {
    if (!this.hls) return false;
    if (this.video.seeking) return true;
    const ranges = this.video.buffered;
    const time = this.video.currentTime;
    let runEnd = -1;
    for (let i = 0; i < ranges.length; i += 1) {
      if (time >= ranges.start(i) - 0.1 && time <= ranges.end(i)) runEnd = ranges.end(i);
    }
    if (runEnd < 0) return false;
    const level = this.hls.levels[this.hls.currentLevel];
    const tolerance = Math.max(this.hls.config.maxBufferHole, level?.details?.targetduration ?? 0);
    for (let i = 0; i < ranges.length; i += 1) {
      const start = ranges.start(i);
      if (start > runEnd + 0.05 && start <= runEnd + tolerance + 0.05 && ranges.end(i) - start >= 0.5) return true;
    }
    return false;
  }

  private endHold(play: boolean): void {
    const hold = this.hold;
    if (!hold) return;
    this.hold = undefined;
    clearInterval(hold.timer);
    hold.release();
    if (play && !this.desiredPaused && !this.stopped) void this.video.play().catch(() => undefined);
  }

  private applyTarget(): void {
    const adaptive = this.adaptive;
    const hls = this.hls;
    if (!adaptive || !hls) return;
    const base = PROFILE_SETTINGS[this.profile];
    const target = adaptive.target;
    if (adaptive.mode === 'manual') {
      hls.config.maxBufferLength = target;
      hls.config.maxMaxBufferLength = target;
    } else {
      hls.config.maxBufferLength = Math.max(base.maxBufferLength, target);
      hls.config.maxMaxBufferLength = Math.max(base.maxMaxBufferLength, target);
    }
  }

  // -------------------------------------------------------------------------------------------
  // HLS

  /** Loads a playback library on demand; one that cannot load fails the start (undefined). */
  private async loadLibrary<T>(load: () => Promise<T>): Promise<T | undefined> {
    try {
      return await this.tracker.run('initializationWaits', load);
    } catch {
      if (!this.stopped) {
        this.fail({
          code: 'unsupported',
          retryable: false,
          message: 'The playback component could not load. Restart the application or choose another stream.',
        });
      }
      return undefined;
    }
  }

  private async startHls(url: string, allowHttp: boolean, profile: ReturnType<typeof profileOf>): Promise<void> {
    const HlsClass = await this.loadLibrary(this.options.loadHls ?? (async () => (await import('hls.js')).default));
    if (this.stopped || !HlsClass) return;
    startTimeline.mark('library-ready');
    if (!HlsClass.isSupported()) {
      if (this.video.canPlayType('application/vnd.apple.mpegurl')) return this.startNative(url);
      return this.fail(UNSUPPORTED_FORMAT);
    }
    if (installed() || this.options.nativeTransport) {
      const loaderOptions: Parameters<typeof createLoaderFactory>[0] = {
        allowHttp: () => allowHttp,
        inspectFragment: (bytes) => {
          if (this.mpeg2Reported || detectMpeg2(bytes) !== 'mpeg2') return;
          this.mpeg2Reported = true;
          this.fail(MPEG2_FAILURE);
        },
        ledger: this.ledger,
        maxLoadTimeMs: LOAD_POLICY.default.maxLoadTimeMs,
      };
      if (this.options.requestAllowed) loaderOptions.requestAllowed = this.options.requestAllowed;
      if (this.options.nativeTransport) loaderOptions.transport = this.options.nativeTransport;
      this.loaders = createLoaderFactory(loaderOptions);
    }
    const settings = PROFILE_SETTINGS[profile];
    const target = this.adaptive?.target ?? 0;
    const manual = this.adaptive?.mode === 'manual';
    const config: Partial<HlsConfig> = {
      enableWorker: true,
      autoStartLoad: false,
      maxBufferLength: manual ? target : Math.max(settings.maxBufferLength, target),
      maxMaxBufferLength: manual ? target : Math.max(settings.maxMaxBufferLength, target),
      backBufferLength: 30,
      manifestLoadPolicy: LOAD_POLICY,
      playlistLoadPolicy: LOAD_POLICY,
      fragLoadPolicy: LOAD_POLICY,
      keyLoadPolicy: LOAD_POLICY,
      steeringManifestLoadPolicy: LOAD_POLICY,
      renderTextTracksNatively: true,
    };
    if (settings.liveSyncDurationCount !== undefined) config.liveSyncDurationCount = settings.liveSyncDurationCount;
    if (this.loaders) config.loader = this.loaders.Loader as unknown as HlsConfig['loader'];
    const hls = new HlsClass(config);
    this.hls = hls;
    this.releaseHls = this.ledger.acquire('hlsInstances');
    const Events = HlsClass.Events;
    const publishQuality = () =>
      this.video.dispatchEvent(new Event('video-quality-change'));
    this.unregisterQuality = registerQuality(this.video, {
      read: () => this.readQuality(),
      set: (index) => {
        if (!this.readyToPlay || this.stopped || this.hls !== hls) return false;
        if (index === null) hls.nextLevel = -1;
        else if (Number.isInteger(index) && index >= 0 && index < hls.levels.length) hls.nextLevel = index;
        else return false;
        return true;
      },
    });
    hls.on(Events.LEVEL_SWITCHED, publishQuality);
    hls.on(Events.MANIFEST_PARSED, (_event, data) => {
      if (this.stopped) return;
      hls.startLevel = bestLevel(data.levels);
      startTimeline.mark('manifest-loaded');
      startTimeline.fact('manifest-levels', data.levels.length);
      this.readyToPlay = true;
      this.refreshHlsAudio();
      publishQuality();
      if (!this.desiredPaused) {
        hls.startLoad();
        void this.play();
      }
    });
    hls.on(Events.FRAG_LOADED, (_event, data) => {
      if (data.frag.type !== 'main') return;
      startTimeline.mark('first-segment-loaded');
      const stats = data.frag.stats;
      this.meter.transfer(stats.total, Math.max(1, stats.loading.end - stats.loading.start));
    });
    hls.on(Events.AUDIO_TRACKS_UPDATED, () => this.refreshHlsAudio());
    hls.on(Events.AUDIO_TRACK_SWITCHED, () => this.refreshHlsAudio());
    hls.on(Events.ERROR, (_event, data) => {
      if (!data.fatal || this.stopped) return;
      const failure = this.hlsFailure(data, HlsClass!);
      if (this.recoverLiveSegment(hls, HlsClass!, data, failure)) return;
      this.traceError(libraryDetail('hls', data.details, data.response as { code?: unknown } | undefined));
      this.fail(failure);
    });
    hls.attachMedia(this.video);
    hls.loadSource(url);
  }

  /**
   * A live segment that went missing (404 or 410) usually left the window between two playlist
   * reloads: once per engine, wait for the next reload and continue from the live point.
   */
  private recoverLiveSegment(hls: Hls, HlsClass: typeof Hls, data: ErrorData, failure: PlaybackFailure): boolean {
    const status = (data.response as { code?: number } | undefined)?.code;
    const frag = data.frag;
    if (this.liveRecoveryTried || data.details !== HlsClass.ErrorDetails.FRAG_LOAD_ERROR) return false;
    if (!frag || frag.type !== 'main' || (status !== 404 && status !== 410)) return false;
    if (this.finite || this.desiredPaused || this.stopped || this.hls !== hls) return false;
    const level = frag.level;
    const details = hls.levels[level]?.details;
    if (!details?.live) return false;
    // The library reloads a live playlist about one target duration after it last advanced.
    const advancedAt = details.advancedDateTime ?? Date.now();
    const wait = Math.ceil(Math.max(0, advancedAt + details.targetduration * 1000 - Date.now()) + 1);
    if (wait > 8_000) return false;
    this.liveRecoveryTried = true;
    const release = this.ledger.acquire('loaderTimers');
    let finished = false;
    const timers: Array<ReturnType<typeof setTimeout>> = [];
    const finish = (outcome: 'recovered' | 'failed' | 'ended') => {
      if (finished) return;
      finished = true;
      timers.forEach(clearTimeout);
      hls.off(HlsClass.Events.LEVEL_LOADED, loaded);
      hls.off(HlsClass.Events.LEVEL_SWITCHING, switching);
      release();
      if (outcome === 'failed') {
        this.traceError(libraryDetail('hls', data.details, data.response as { code?: unknown } | undefined));
        this.fail(failure);
      }
      if (outcome === 'recovered' && !this.stopped) {
        this.report({ type: 'trace', event: 'recovery', values: { liveWindowRecoveries: 1, evidence: 'http' } });
        this.report({ type: 'source-recovery' });
      }
    };
    const loaded = (_event: unknown, loadedData: { level: number; details: { live: boolean } }) => {
      if (finished || this.stopped || this.hls !== hls || loadedData.level !== level) return;
      const position = hls.liveSyncPosition;
      if (!loadedData.details.live || position === null || position === undefined) return finish('failed');
      this.video.currentTime = position;
      hls.resumeBuffering();
      finish('recovered');
    };
    const switching = () => {
      if (finished) return;
      hls.startLoad(-1);
      hls.resumeBuffering();
      finish('ended');
    };
    hls.stopLoad();
    timers.push(
      setTimeout(() => {
        if (finished || this.stopped || this.hls !== hls) return finish('ended');
        hls.on(HlsClass.Events.LEVEL_LOADED, loaded);
        hls.on(HlsClass.Events.LEVEL_SWITCHING, switching);
        hls.startLoad(-1);
        hls.pauseBuffering();
      }, wait),
      setTimeout(() => {
        if (!this.stopped) finish('failed');
        else finish('ended');
      }, wait + 5_000),
    );
    return true;
  }

  private readQuality() {
    const hls = this.hls;
    if (!hls || !this.readyToPlay || this.stopped) return null;
    return qualityReading(hls.levels, hls.autoLevelEnabled, hls.currentLevel, this.video.videoWidth, this.video.videoHeight);
  }

  private hlsFailure(data: ErrorData, HlsClass: typeof Hls): PlaybackFailure {
    const details = HlsClass.ErrorDetails;
    if (data.details === details.MANIFEST_INCOMPATIBLE_CODECS_ERROR || data.details === details.BUFFER_INCOMPATIBLE_CODECS_ERROR) {
      return UNSUPPORTED_FORMAT;
    }
    if (data.type === HlsClass.ErrorTypes.MEDIA_ERROR) return DECODE_FAILURE;
    const response = data.response as { code?: number } | undefined;
    const network = data.networkDetails as
      | { status?: number; headers?: Record<string, string>; playbackTransportError?: TransportError }
      | undefined;
    const status = response?.code ?? 0;
    if (status >= 300 && status <= 599) {
      const failure = statusFailure(status, network?.headers?.['retry-after'], Date.now());
      const liveSegment =
        data.details === details.FRAG_LOAD_ERROR && !this.finite && (status === 404 || status === 410);
      return liveSegment ? { ...failure, message: LIVE_SEGMENT_MISSING } : failure;
    }
    if (String(data.details).toLowerCase().includes('timeout') && !network?.playbackTransportError) {
      return nativeFailure({ category: 'timeout', phase: 'unknown' });
    }
    if (network?.playbackTransportError) return nativeFailure(network.playbackTransportError);
    return nativeFailure(typeof data.error?.message === 'string' ? data.error.message : '');
  }

  private refreshHlsAudio(): void {
    const hls = this.hls;
    if (!hls) return;
    const tracks = hls.audioTracks.slice(0, 64).map((track, index) => ({
      id: `${this.audioPrefix}-${this.audioRevision}-${index}`,
      index,
      name: cleanText(track.name),
      language: cleanText(track.lang ?? ''),
      selected: index === hls.audioTrack,
    }));
    this.publishAudio({ selectable: this.readyToPlay && tracks.length > 0, tracks });
  }

  private refreshNativeAudio(): void {
    if (this.hls || this.mpegts) return;
    const list = (this.video as HTMLVideoElement & { audioTracks?: ArrayLike<{ label: string; language: string; enabled: boolean }> })
      .audioTracks;
    if (!list) return;
    const tracks = Array.from({ length: Math.min(64, list.length) }, (_, index) => ({
      id: `${this.audioPrefix}-${this.audioRevision}-${index}`,
      index,
      name: cleanText(list[index]!.label),
      language: cleanText(list[index]!.language),
      selected: list[index]!.enabled,
    }));
    this.publishAudio({ selectable: tracks.length > 0 && list.length <= 64, tracks });
  }

  private publishAudio(snapshot: AudioTracksSnapshot): void {
    const previous = this.audioSnapshot;
    const changed =
      !previous ||
      previous.tracks.length !== snapshot.tracks.length ||
      previous.tracks.some((track, i) => track.name !== snapshot.tracks[i]!.name || track.language !== snapshot.tracks[i]!.language);
    if (changed && previous) {
      this.audioRevision += 1;
      snapshot = {
        ...snapshot,
        tracks: snapshot.tracks.map((track) => ({ ...track, id: `${this.audioPrefix}-${this.audioRevision}-${track.index}` })),
      };
    }
    this.audioSnapshot = snapshot;
    this.report({ type: 'audio-tracks', snapshot });
    this.video.dispatchEvent(new Event('audio-tracks-change'));
  }

  readAudioTracks(): AudioTracksSnapshot | null {
    return this.audioSnapshot;
  }

  setAudioTrack(id: string | null): boolean {
    const snapshot = this.audioSnapshot;
    if (!snapshot?.selectable || this.stopped) return false;
    const track = snapshot.tracks.find((entry) => entry.id === id);
    if (!track) return false;
    if (this.hls) {
      this.hls.audioTrack = track.index;
      const took = this.hls.audioTrack === track.index;
      this.refreshHlsAudio();
      return took;
    }
    const list = (this.video as HTMLVideoElement & { audioTracks?: ArrayLike<{ enabled: boolean }> }).audioTracks;
    if (!list) return false;
    for (let i = 0; i < list.length; i += 1) list[i]!.enabled = i === track.index;
    this.refreshNativeAudio();
    return true;
  }

  // -------------------------------------------------------------------------------------------
  // MPEG-TS and native

  private async startMpegts(url: string, allowHttp: boolean, profile: ReturnType<typeof profileOf>): Promise<void> {
    const mpegts = await this.loadLibrary(
      this.options.loadMpegts ?? (async () => (await import('mpegts.js')).default as unknown as MpegtsModule),
    );
    if (this.stopped || !mpegts) return;
    if (!mpegts.isSupported() || !mpegts.getFeatureList().mseLivePlayback) return this.fail(UNSUPPORTED_FORMAT);
    const config: Record<string, unknown> = {
      enableWorker: true,
      lazyLoad: false,
      enableStashBuffer: true,
      stashInitialSize: PROFILE_SETTINGS[profile].stash,
      liveBufferLatencyChasing: false,
      liveSync: false,
      autoCleanupSourceBuffer: true,
      autoCleanupMaxBackwardDuration: 40,
      autoCleanupMinBackwardDuration: 30,
    };
    if (installed() || this.options.streamTransport) {
      // The core reads the stream, as it reads HLS: the page's own fetch would need CORS headers
      // that IPTV servers rarely send.
      const streamOptions: Parameters<typeof createStreamLoaderFactory>[0] = { allowHttp: () => allowHttp, ledger: this.ledger };
      if (this.options.requestAllowed) streamOptions.requestAllowed = this.options.requestAllowed;
      if (this.options.streamTransport) streamOptions.transport = this.options.streamTransport;
      this.streams = createStreamLoaderFactory(streamOptions);
      config['customLoader'] = this.streams.Loader;
      // The loader is a class of this page: it cannot be handed to the library's worker.
      config['enableWorker'] = false;
    }
    const player = mpegts.createPlayer({ type: 'mpegts', isLive: true, url }, config);
    this.mpegts = player;
    this.releaseMpegts = this.ledger.acquire('hlsInstances');
    player.on(mpegts.Events.ERROR, (type, detail) => {
      if (this.stopped) return;
      const libraryErrorType =
        type === mpegts.ErrorTypes.MEDIA_ERROR ? 'media' : type === mpegts.ErrorTypes.NETWORK_ERROR ? 'network' : 'unknown';
      this.traceError(libraryDetail('mpegts', typeof detail === 'string' ? detail : ''), { initiator: 'engine', libraryErrorType });
      if (type === mpegts.ErrorTypes.MEDIA_ERROR) {
        const unsupported =
          detail === mpegts.ErrorDetails.MEDIA_CODEC_UNSUPPORTED || detail === mpegts.ErrorDetails.MEDIA_FORMAT_UNSUPPORTED;
        this.fail(unsupported ? UNSUPPORTED_FORMAT : DECODE_FAILURE);
      } else {
        this.fail(this.streams?.lastFailure() ?? nativeFailure('network-failure'));
      }
    });
    player.on(mpegts.Events.STATISTICS_INFO, (info) => {
      const speed = (info as { speed?: number }).speed;
      if (typeof speed === 'number') this.meter.rate(speed * 1024 * 8);
    });
    player.attachMediaElement(this.video);
    player.load();
    this.readyToPlay = true;
    await this.play();
  }

  private startNative(url: string): void {
    this.adaptive = undefined;
    this.video.src = url;
    this.video.load();
    this.readyToPlay = true;
    void this.play();
  }

  private async play(): Promise<void> {
    if (this.desiredPaused || this.stopped) return;
    const adaptive = this.adaptive;
    if ((this.hls || this.mpegts) && adaptive && learnedTarget(this.adaptiveKey) > 0) {
      this.report({ type: 'buffering' });
      const began = performance.now();
      while (!this.stopped && !this.desiredPaused && performance.now() - began < adaptive.holdLimitMs) {
        if (adaptive.ready(bufferedAhead(this.video) ?? 0)) break;
        await new Promise((resolve) => setTimeout(resolve, HOLD_POLL_MS));
      }
      if (this.stopped || this.desiredPaused) return;
    }
    startTimeline.mark('play-called');
    try {
      await this.video.play();
    } catch (error) {
      if (this.stopped || this.desiredPaused || isAbort(error)) return;
      const name = (error as { name?: string } | null)?.name;
      this.fail({
        code: name === 'NotSupportedError' ? 'unsupported' : 'unknown',
        retryable: false,
        message:
          name === 'NotAllowedError'
            ? 'Playback was blocked. Press Retry to start this channel.'
            : 'Playback could not start. Retry or choose another channel.',
      });
    }
  }

  // -------------------------------------------------------------------------------------------
  // Engine contract

  /** The replay handle of live library playback that is ready and has advanced at least once. */
  liveReplay(): ReplayHandle | null {
    if (this.finite || !this.readyToPlay || !this.livePlayed || (!this.hls && !this.mpegts) || this.stopped) return null;
    const video = this.video;
    const enter = () => {
      if (this.replay) return;
      const window = elementWindow(video, this.framePeriod);
      this.replay = { latency: Math.max(0.5, window ? window.end - window.position : 0.5) };
      this.endHold(false);
    };
    return {
      window: () => (this.stopped ? null : elementWindow(video, this.framePeriod)),
      seek: async (seconds, signal) => {
        if (this.stopped || signal.aborted) return false;
        enter();
        const window = elementWindow(video, this.framePeriod);
        if (!window || seconds < window.start - 0.05 || seconds > window.end) return false;
        video.currentTime = seconds;
        const landed = await new Promise<boolean>((resolve) => {
          const done = (ok: boolean) => {
            clearTimeout(timer);
            video.removeEventListener('seeked', seeked);
            signal.removeEventListener('abort', aborted);
            resolve(ok);
          };
          const seeked = () => {
            if (video.readyState >= 2) done(true);
          };
          const aborted = () => done(false);
          const timer = setTimeout(() => done(false), 5_000);
          video.addEventListener('seeked', seeked);
          signal.addEventListener('abort', aborted, { once: true });
        });
        if (landed && !this.stopped) this.report({ type: 'progress' });
        return landed && !this.stopped;
      },
      setRate: (rate) => {
        if (this.stopped || !SPEEDS.some((speed) => speed.rate === rate)) return;
        enter();
        video.playbackRate = rate;
        video.muted = this.muted || rate < 1;
      },
      setPaused: (paused) => {
        if (this.stopped) return;
        enter();
        if (paused) video.pause();
        else void video.play().catch(() => undefined);
      },
      leave: () => this.leaveReplay(),
    };
  }

  private leaveReplay(): void {
    const replay = this.replay;
    if (!replay || this.stopped) return;
    this.replay = undefined;
    const video = this.video;
    video.playbackRate = 1;
    video.muted = this.muted;
    const ranges = video.buffered;
    const latestEnd = ranges.length > 0 ? ranges.end(ranges.length - 1) : video.currentTime;
    const target = this.hls?.liveSyncPosition ?? latestEnd - replay.latency;
    if (target > video.currentTime + 0.5) {
      this.holdsSuppressedUntil = performance.now() + 10_000;
      video.currentTime = Math.min(target, latestEnd - 0.5);
    }
    if (video.paused && !this.desiredPaused) void video.play().catch(() => undefined);
  }

  pause(): void {
    this.leaveReplay();
    this.desiredPaused = true;
    this.meter.clear();
    this.endHold(false);
    this.video.pause();
    this.hls?.stopLoad();
  }

  resume(): void {
    this.leaveReplay();
    this.desiredPaused = false;
    this.endHold(false);
    if (!this.finite) {
      const seekable = this.video.seekable;
      if (seekable.length > 0) {
        const start = seekable.start(seekable.length - 1);
        const end = seekable.end(seekable.length - 1);
        const time = this.video.currentTime;
        if (time < start || time > end) this.video.currentTime = Math.max(start, end - 2);
      }
    }
    this.hls?.startLoad();
    if (this.readyToPlay) void this.play();
  }

  setMuted(muted: boolean): void {
    this.muted = muted;
    this.video.muted = muted;
  }

  setVolume(volume: number): void {
    this.volume = volume;
    this.video.volume = volume;
  }

  readLiveBuffer(): LiveBufferStatus {
    const library = this.hls !== undefined || this.mpegts !== undefined;
    const rate = this.desiredPaused || !library ? null : this.hls ? this.meter.readPayloadWindow() : this.meter.read();
    const ahead = bufferedAhead(this.video);
    const controlled = this.adaptive !== undefined && this.hls !== undefined;
    return {
      incomingBitsPerSecond: rate === null ? null : Math.round(rate),
      bufferedSeconds: ahead === null ? null : Math.round(ahead * 1000) / 1000,
      targetSeconds: controlled ? this.adaptive!.target : null,
      mode: controlled ? this.adaptive!.mode : 'auto',
      capability: controlled ? 'controlled' : 'observe-only',
    };
  }

  setLiveBuffer(preference: BufferPreference): boolean {
    if (this.finite || !this.readyToPlay || !this.adaptive || !this.hls || this.stopped) return false;
    if (elementOwners.get(this.video) !== this.token) return false;
    if (!this.adaptive.setPreference(preference)) return false;
    this.applyTarget();
    return true;
  }

  // -------------------------------------------------------------------------------------------
  // On-demand position and seeking

  readVODposition(): number | null {
    return this.finite && !this.stopped ? this.seeker.position() : null;
  }

  readVODduration(): number | null {
    return this.finite && !this.stopped ? this.seeker.duration() : null;
  }

  seekVOD(seconds: number, signal: AbortSignal): Promise<EngineSeekAnswer> {
    if (!this.finite || this.stopped) return Promise.resolve('unavailable');
    return this.seeker.seek(seconds, signal);
  }

  // -------------------------------------------------------------------------------------------
  // Clean-up

  dispose(): Promise<void> {
    if (this.disposing) return this.disposing;
    this.disposing = this.runDispose().finally(() => {
      this.disposing = undefined;
    });
    return this.disposing;
  }

  private async runDispose(): Promise<void> {
    this.disposed = true;
    const failures: Error[] = [];
    const stage = async (name: string, action: () => void | Promise<void>) => {
      if (this.done.has(name)) return;
      try {
        await action();
        this.done.add(name);
      } catch {
        failures.push(new Error(`Playback cleanup stage failed: ${name}.`));
      }
    };
    await stage('finite-seek', () => this.seeker.cancel());
    await stage('live-buffer-measurements', () => {
      this.endHold(false);
      this.meter.clear();
    });
    await stage('abort', () => this.own.abort(new DOMException('Playback was released.', 'AbortError')));
    await stage('composite-signal', () => this.signal?.dispose());
    await stage('video-listener', () => {
      for (const entry of this.listeners.splice(0)) {
        this.video.removeEventListener(entry.type, entry.listener);
        entry.release();
      }
    });
    await stage('native-loaders', async () => {
      await Promise.all([this.loaders?.close(), this.streams?.close()]);
    });
    await stage('audio-tracks', () => {
      this.audioSnapshot = null;
      this.video.dispatchEvent(new Event('audio-tracks-change'));
    });
    await stage('mpegts', () => {
      const player = this.mpegts;
      if (!player) return;
      this.mpegts = undefined;
      player.pause();
      player.unload();
      player.detachMediaElement();
      player.destroy();
      this.releaseMpegts?.();
    });
    await stage('hls', () => {
      const hls = this.hls;
      if (!hls) return;
      this.hls = undefined;
      this.unregisterQuality?.();
      this.video.dispatchEvent(new Event('video-quality-change'));
      hls.destroy();
      this.releaseHls?.();
    });
    await stage('caption-cues', () => {
      this.video.dispatchEvent(new Event('caption-session-reset'));
      for (const track of Array.from(this.video.textTracks)) track.mode = 'disabled';
    });
    if (elementOwners.get(this.video) === this.token) {
      await stage('video-pause', () => this.video.pause());
      await stage('video-source', () => this.video.removeAttribute('src'));
      await stage('video-crossorigin', () => this.video.removeAttribute('crossorigin'));
      await stage('video-reset', () => this.video.load());
    }
    if (failures.length > 0) throw new AggregateError(failures, 'Playback cleanup did not finish.');
    await this.tracker.settled(5_000).catch(() => undefined);
    await this.loaders?.settled(5_000);
    await this.streams?.settled(5_000);
    this.releaseEngine();
  }
}

/** The start level: the largest height, then bitrate, then width among levels with any known. */
function bestLevel(levels: Level[]): number {
  let best = -1;
  for (let i = 0; i < levels.length; i += 1) {
    const level = levels[i]!;
    if (!level.height && !level.bitrate && !level.width) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    const current = levels[best]!;
    const key = (l: Level) => [l.height || 0, l.bitrate || 0, l.width || 0];
    const [a, b] = [key(level), key(current)];
    if (a[0]! > b[0]! || (a[0] === b[0] && (a[1]! > b[1]! || (a[1] === b[1] && a[2]! > b[2]!)))) best = i;
  }
  return best;
}

/** A track text kept only when short, free of control characters and of addresses. */
function cleanText(text: string): string {
  // eslint-disable-next-line no-control-regex
  if (new TextEncoder().encode(text).length > 256 || /[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u2028-\u202e]/.test(text)) return '';
  return text.includes('://') ? '' : text;
}
