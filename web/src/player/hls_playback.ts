// HLS through the HLS library: its requests go through the core's transport loader where the
// core is there, the buffer follows the profile and the live target, the start level is the
// best one, a live segment that went missing is waited out once, and library errors become
// playback failures.
import type Hls from 'hls.js';
import type { ErrorData, HlsConfig, Level } from 'hls.js';
import { installed } from '../native/bridge';
import { PROFILE_SETTINGS, profileOf } from './buffer';
import { refreshHlsAudio } from './element_audio';
import { play, startNative } from './element_play';
import type { ElementSession } from './element_session';
import {
  DECODE_FAILURE,
  detectMpeg2,
  libraryDetail,
  LIVE_SEGMENT_MISSING,
  MPEG2_FAILURE,
  nativeFailure,
  statusFailure,
  UNSUPPORTED_FORMAT,
  type PlaybackFailure,
  type TransportError,
} from './failure';
import { createLoaderFactory } from './loader';
import { qualityReading, registerQuality } from './quality';
import { startTimeline } from './start_timeline';

const LOAD_POLICY = {
  default: {
    maxTimeToFirstByteMs: 8_000,
    maxLoadTimeMs: 15_000,
    timeoutRetry: null,
    errorRetry: null,
  },
};

export async function startHls(s: ElementSession, url: string, allowHttp: boolean, profile: ReturnType<typeof profileOf>): Promise<void> {
  const HlsClass = await s.loadLibrary(s.options.loadHls ?? (async () => (await import('hls.js')).default));
  if (s.stopped || !HlsClass) return;
  startTimeline.mark('library-ready');
  if (!HlsClass.isSupported()) {
    if (s.video.canPlayType('application/vnd.apple.mpegurl')) return startNative(s, url);
    return s.fail(UNSUPPORTED_FORMAT);
  }
  if (installed() || s.options.nativeTransport) {
    const loaderOptions: Parameters<typeof createLoaderFactory>[0] = {
      allowHttp: () => allowHttp,
      inspectFragment: (bytes) => {
        if (s.mpeg2Reported || detectMpeg2(bytes) !== 'mpeg2') return;
        s.mpeg2Reported = true;
        s.fail(MPEG2_FAILURE);
      },
      ledger: s.ledger,
      maxLoadTimeMs: LOAD_POLICY.default.maxLoadTimeMs,
    };
    if (s.options.requestAllowed) loaderOptions.requestAllowed = s.options.requestAllowed;
    if (s.options.nativeTransport) loaderOptions.transport = s.options.nativeTransport;
    s.loaders = createLoaderFactory(loaderOptions);
  }
  const settings = PROFILE_SETTINGS[profile];
  const target = s.adaptive?.target ?? 0;
  const manual = s.adaptive?.mode === 'manual';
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
  if (s.loaders) config.loader = s.loaders.Loader as unknown as HlsConfig['loader'];
  const hls = new HlsClass(config);
  s.hls = hls;
  s.releaseHls = s.ledger.acquire('hlsInstances');
  const Events = HlsClass.Events;
  const publishQuality = () =>
    s.video.dispatchEvent(new Event('video-quality-change'));
  s.unregisterQuality = registerQuality(s.video, {
    read: () => readQuality(s),
    set: (index) => {
      if (!s.readyToPlay || s.stopped || s.hls !== hls) return false;
      if (index === null) hls.nextLevel = -1;
      else if (Number.isInteger(index) && index >= 0 && index < hls.levels.length) hls.nextLevel = index;
      else return false;
      return true;
    },
  });
  hls.on(Events.LEVEL_SWITCHED, publishQuality);
  hls.on(Events.MANIFEST_PARSED, (_event, data) => {
    if (s.stopped) return;
    hls.startLevel = bestLevel(data.levels);
    startTimeline.mark('manifest-loaded');
    startTimeline.fact('manifest-levels', data.levels.length);
    s.readyToPlay = true;
    refreshHlsAudio(s);
    publishQuality();
    if (!s.desiredPaused) {
      hls.startLoad();
      void play(s);
    }
  });
  hls.on(Events.FRAG_LOADED, (_event, data) => {
    if (data.frag.type !== 'main') return;
    startTimeline.mark('first-segment-loaded');
    const stats = data.frag.stats;
    s.meter.transfer(stats.total, Math.max(1, stats.loading.end - stats.loading.start));
  });
  hls.on(Events.BUFFER_CODECS, (_event, data) => s.audioHealth.codecs(data));
  hls.on(Events.BUFFER_CREATED, (_event, data) => s.audioHealth.buffers(data));
  hls.on(Events.AUDIO_TRACKS_UPDATED, () => refreshHlsAudio(s));
  hls.on(Events.AUDIO_TRACK_SWITCHED, () => refreshHlsAudio(s));
  hls.on(Events.ERROR, (_event, data) => {
    s.audioHealth.fault(data);
    if (!data.fatal || s.stopped) return;
    const failure = hlsFailure(s, data, HlsClass!);
    if (recoverLiveSegment(s, hls, HlsClass!, data, failure)) return;
    s.traceError(libraryDetail('hls', data.details, data.response as { code?: unknown } | undefined));
    s.fail(failure);
  });
  hls.attachMedia(s.video);
  hls.loadSource(url);
}

/**
 * A live segment that went missing (404 or 410) usually left the window between two playlist
 * reloads: once per engine, wait for the next reload and continue from the live point.
 */
function recoverLiveSegment(s: ElementSession, hls: Hls, HlsClass: typeof Hls, data: ErrorData, failure: PlaybackFailure): boolean {
  const status = (data.response as { code?: number } | undefined)?.code;
  const frag = data.frag;
  if (s.liveRecoveryTried || data.details !== HlsClass.ErrorDetails.FRAG_LOAD_ERROR) return false;
  if (!frag || frag.type !== 'main' || (status !== 404 && status !== 410)) return false;
  if (s.finite || s.desiredPaused || s.stopped || s.hls !== hls) return false;
  const level = frag.level;
  const details = hls.levels[level]?.details;
  if (!details?.live) return false;
  // The library reloads a live playlist about one target duration after it last advanced.
  const advancedAt = details.advancedDateTime ?? Date.now();
  const wait = Math.ceil(Math.max(0, advancedAt + details.targetduration * 1000 - Date.now()) + 1);
  if (wait > 8_000) return false;
  s.liveRecoveryTried = true;
  const release = s.ledger.acquire('loaderTimers');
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
      s.traceError(libraryDetail('hls', data.details, data.response as { code?: unknown } | undefined));
      s.fail(failure);
    }
    if (outcome === 'recovered' && !s.stopped) {
      s.report({ type: 'trace', event: 'recovery', values: { liveWindowRecoveries: 1, evidence: 'http' } });
      s.report({ type: 'source-recovery' });
    }
  };
  const loaded = (_event: unknown, loadedData: { level: number; details: { live: boolean } }) => {
    if (finished || s.stopped || s.hls !== hls || loadedData.level !== level) return;
    const position = hls.liveSyncPosition;
    if (!loadedData.details.live || position === null || position === undefined) return finish('failed');
    s.video.currentTime = position;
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
      if (finished || s.stopped || s.hls !== hls) return finish('ended');
      hls.on(HlsClass.Events.LEVEL_LOADED, loaded);
      hls.on(HlsClass.Events.LEVEL_SWITCHING, switching);
      hls.startLoad(-1);
      hls.pauseBuffering();
    }, wait),
    setTimeout(() => {
      if (!s.stopped) finish('failed');
      else finish('ended');
    }, wait + 5_000),
  );
  return true;
}

function readQuality(s: ElementSession) {
  const hls = s.hls;
  if (!hls || !s.readyToPlay || s.stopped) return null;
  return qualityReading(hls.levels, hls.autoLevelEnabled, hls.currentLevel, s.video.videoWidth, s.video.videoHeight);
}

function hlsFailure(s: ElementSession, data: ErrorData, HlsClass: typeof Hls): PlaybackFailure {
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
      data.details === details.FRAG_LOAD_ERROR && !s.finite && (status === 404 || status === 410);
    return liveSegment ? { ...failure, message: LIVE_SEGMENT_MISSING } : failure;
  }
  if (String(data.details).toLowerCase().includes('timeout') && !network?.playbackTransportError) {
    return nativeFailure({ category: 'timeout', phase: 'unknown' });
  }
  if (network?.playbackTransportError) return nativeFailure(network.playbackTransportError);
  return nativeFailure(typeof data.error?.message === 'string' ? data.error.message : '');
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
