// The element player's clean-up, in fixed stages: a stage that failed is retried by the next
// dispose, one that ran is not run again, and the element is reset only by the start that owns it.
import { endHold } from './element_play';
import { elementOwners, type ElementSession } from './element_session';

export async function runDispose(s: ElementSession): Promise<void> {
  s.disposed = true;
  const failures: Error[] = [];
  const stage = async (name: string, action: () => void | Promise<void>) => {
    if (s.done.has(name)) return;
    try {
      await action();
      s.done.add(name);
    } catch {
      failures.push(new Error(`Playback cleanup stage failed: ${name}.`));
    }
  };
  await stage('finite-seek', () => s.seeker.cancel());
  await stage('live-buffer-measurements', () => {
    endHold(s, false);
    s.meter.clear();
  });
  await stage('abort', () => s.own.abort(new DOMException('Playback was released.', 'AbortError')));
  await stage('composite-signal', () => s.signal?.dispose());
  await stage('video-listener', () => {
    for (const entry of s.listeners.splice(0)) {
      s.video.removeEventListener(entry.type, entry.listener);
      entry.release();
    }
  });
  await stage('native-loaders', async () => {
    await Promise.all([s.loaders?.close(), s.streams?.close()]);
  });
  await stage('audio-health', () => s.audioHealth.dispose());
  await stage('audio-tracks', () => {
    s.audioSnapshot = null;
    s.video.dispatchEvent(new Event('audio-tracks-change'));
  });
  await stage('mpegts', () => {
    const player = s.mpegts;
    if (!player) return;
    s.mpegts = undefined;
    player.pause();
    player.unload();
    player.detachMediaElement();
    player.destroy();
    s.releaseMpegts?.();
  });
  await stage('hls', () => {
    const hls = s.hls;
    if (!hls) return;
    s.hls = undefined;
    s.unregisterQuality?.();
    s.video.dispatchEvent(new Event('video-quality-change'));
    hls.destroy();
    s.releaseHls?.();
  });
  await stage('caption-cues', () => {
    s.video.dispatchEvent(new Event('caption-session-reset'));
    for (const track of Array.from(s.video.textTracks)) track.mode = 'disabled';
  });
  if (elementOwners.get(s.video) === s.token) {
    await stage('video-pause', () => s.video.pause());
    await stage('video-source', () => s.video.removeAttribute('src'));
    await stage('video-crossorigin', () => s.video.removeAttribute('crossorigin'));
    await stage('video-reset', () => s.video.load());
  }
  if (failures.length > 0) throw new AggregateError(failures, 'Playback cleanup did not finish.');
  await s.tracker.settled(5_000).catch(() => undefined);
  await s.loaders?.settled(5_000);
  await s.streams?.settled(5_000);
  s.releaseEngine();
}
