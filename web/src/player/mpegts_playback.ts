// Live MPEG transport streams through the MPEG-TS library: the core reads the stream where it is
// there, the stash follows the buffer profile, and library errors become playback failures.
import { installed } from '../native/bridge';
import { PROFILE_SETTINGS, profileOf } from './buffer';
import type { MpegtsModule } from './element_options';
import { play } from './element_play';
import type { ElementSession } from './element_session';
import { DECODE_FAILURE, libraryDetail, nativeFailure, UNSUPPORTED_FORMAT } from './failure';
import { createStreamLoaderFactory } from './stream_loader';

export async function startMpegts(s: ElementSession, url: string, allowHttp: boolean, profile: ReturnType<typeof profileOf>): Promise<void> {
  const mpegts = await s.loadLibrary(
    s.options.loadMpegts ?? (async () => (await import('mpegts.js')).default as unknown as MpegtsModule),
  );
  if (s.stopped || !mpegts) return;
  if (!mpegts.isSupported() || !mpegts.getFeatureList().mseLivePlayback) return s.fail(UNSUPPORTED_FORMAT);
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
  if (installed() || s.options.streamTransport) {
    // The core reads the stream, as it reads HLS: the page's own fetch would need CORS headers
    // that IPTV servers rarely send.
    const streamOptions: Parameters<typeof createStreamLoaderFactory>[0] = { allowHttp: () => allowHttp, ledger: s.ledger };
    if (s.options.requestAllowed) streamOptions.requestAllowed = s.options.requestAllowed;
    if (s.options.streamTransport) streamOptions.transport = s.options.streamTransport;
    s.streams = createStreamLoaderFactory(streamOptions);
    config['customLoader'] = s.streams.Loader;
    // The loader is a class of this page: it cannot be handed to the library's worker.
    config['enableWorker'] = false;
  }
  const player = mpegts.createPlayer({ type: 'mpegts', isLive: true, url }, config);
  s.mpegts = player;
  s.releaseMpegts = s.ledger.acquire('hlsInstances');
  player.on(mpegts.Events.ERROR, (type, detail) => {
    if (s.stopped) return;
    const libraryErrorType =
      type === mpegts.ErrorTypes.MEDIA_ERROR ? 'media' : type === mpegts.ErrorTypes.NETWORK_ERROR ? 'network' : 'unknown';
    s.traceError(libraryDetail('mpegts', typeof detail === 'string' ? detail : ''), { initiator: 'engine', libraryErrorType });
    if (type === mpegts.ErrorTypes.MEDIA_ERROR) {
      const unsupported =
        detail === mpegts.ErrorDetails.MEDIA_CODEC_UNSUPPORTED || detail === mpegts.ErrorDetails.MEDIA_FORMAT_UNSUPPORTED;
      s.fail(unsupported ? UNSUPPORTED_FORMAT : DECODE_FAILURE);
    } else {
      s.fail(s.streams?.lastFailure() ?? nativeFailure('network-failure'));
    }
  });
  player.on(mpegts.Events.STATISTICS_INFO, (info) => {
    const speed = (info as { speed?: number }).speed;
    if (typeof speed === 'number') s.meter.rate(speed * 1024 * 8);
  });
  player.attachMediaElement(s.video);
  player.load();
  s.readyToPlay = true;
  await play(s);
}
