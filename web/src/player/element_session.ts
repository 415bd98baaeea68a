// One start of the element player as its parts share it: the element, the playback library in
// use, the live buffer, the hold and replay marks, the audio tracks and health and the clean-up
// stages done.
// The parts that act on it: element_events.ts, element_play.ts, hls_playback.ts,
// mpegts_playback.ts, element_audio.ts, element_replay.ts and element_cleanup.ts.
import type Hls from 'hls.js';
import { AudioHealthMonitor } from './audio_health';
import { AdaptiveLiveBuffer, BitrateMeter, profileOf } from './buffer';
import type { ElementPlayerOptions, MpegtsPlayer } from './element_options';
import type { EngineEvent } from './engine';
import type { LibraryDetail, PlaybackFailure } from './failure';
import { playbackLedger, RunTracker, type ResourceLedger } from './ledger';
import type { LoaderFactory } from './loader';
import type { AudioTracksSnapshot } from './snapshot';
import type { StreamLoaderFactory } from './stream_loader';
import { VodSeeker } from './vod';

/** Which start owns the element, so a late clean-up never resets a newer start's element. */
export const elementOwners = new WeakMap<HTMLVideoElement, object>();

export function isAbort(error: unknown): boolean {
  return error instanceof DOMException && error.name === 'AbortError';
}

export class ElementSession {
  readonly video: HTMLVideoElement;
  readonly ledger: ResourceLedger;
  readonly own = new AbortController();
  readonly token = {};
  readonly tracker: RunTracker;
  readonly meter = new BitrateMeter();
  signal: { signal: AbortSignal; dispose(): void } | undefined;
  listeners: Array<{ type: string; listener: EventListener; release: () => void }> = [];
  hls: Hls | undefined;
  releaseHls: (() => void) | undefined;
  unregisterQuality: (() => void) | undefined;
  mpegts: MpegtsPlayer | undefined;
  releaseMpegts: (() => void) | undefined;
  loaders: LoaderFactory | undefined;
  streams: StreamLoaderFactory | undefined;
  adaptive: AdaptiveLiveBuffer | undefined;
  adaptiveKey = '';
  finite = false;
  readonly seeker: VodSeeker;
  profile: ReturnType<typeof profileOf> = 'balanced';
  framePeriod: number | null = null;
  frameSample: { mediaTime: number; frames: number; at: number } | undefined;
  desiredPaused = false;
  readyToPlay = false;
  livePlayed = false;
  lastTime = -1;
  hold: { timer: ReturnType<typeof setInterval>; release: () => void } | undefined;
  mpeg2Reported = false;
  liveRecoveryTried = false;
  replay: { latency: number } | undefined;
  holdsSuppressedUntil = 0;
  disposed = false;
  disposing: Promise<void> | undefined;
  done = new Set<string>();
  muted = false;
  volume = 1;
  audioSnapshot: AudioTracksSnapshot | null = null;
  audioRevision = 0;
  readonly audioPrefix = `audio-${crypto.randomUUID()}`;
  readonly audioHealth: AudioHealthMonitor;

  readonly releaseEngine: () => void;

  constructor(
    readonly options: ElementPlayerOptions,
    readonly report: (event: EngineEvent) => void,
  ) {
    this.video = options.video;
    this.seeker = new VodSeeker(this.video);
    this.audioHealth = new AudioHealthMonitor(this.video, options.now ?? (() => performance.now()));
    this.ledger = options.ledger ?? playbackLedger;
    this.tracker = new RunTracker(this.ledger);
    this.ledger.cover('browser-engine');
    this.releaseEngine = this.ledger.acquire('browserEngines');
  }

  get stopped(): boolean {
    return this.disposed || (this.signal?.signal.aborted ?? this.own.signal.aborted);
  }

  fail(failure: PlaybackFailure): void {
    if (this.stopped) return;
    this.report({ type: 'error', failure });
  }

  /** A library or element error as the trace names it; reported before the failure it causes. */
  traceError(detail: LibraryDetail, extra: Record<string, string> = {}): void {
    if (this.stopped) return;
    this.report({ type: 'trace', event: 'error', values: { ...extra, ...detail } });
  }

  /** Loads a playback library on demand; one that cannot load fails the start (undefined). */
  async loadLibrary<T>(load: () => Promise<T>): Promise<T | undefined> {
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

  listen(type: string, listener: EventListener): void {
    this.video.addEventListener(type, listener);
    this.listeners.push({ type, listener, release: this.ledger.acquire('videoListeners') });
  }
}
