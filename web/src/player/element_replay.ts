// The instant replay of live library playback: seeking back within what is buffered, slower or
// faster speeds and pausing, and the way back to the live point when it is left.
import { endHold } from './element_play';
import type { ElementSession } from './element_session';
import { elementWindow, SPEEDS, type ReplayHandle } from './replay';

/** The replay handle of live library playback that is ready and has advanced at least once. */
export function liveReplay(s: ElementSession): ReplayHandle | null {
  if (s.finite || !s.readyToPlay || !s.livePlayed || (!s.hls && !s.mpegts) || s.stopped) return null;
  const video = s.video;
  const enter = () => {
    if (s.replay) return;
    const window = elementWindow(video, s.framePeriod);
    s.replay = { latency: Math.max(0.5, window ? window.end - window.position : 0.5) };
    endHold(s, false);
  };
  return {
    window: () => (s.stopped ? null : elementWindow(video, s.framePeriod)),
    seek: async (seconds, signal) => {
      if (s.stopped || signal.aborted) return false;
      enter();
      const window = elementWindow(video, s.framePeriod);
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
      if (landed && !s.stopped) s.report({ type: 'progress' });
      return landed && !s.stopped;
    },
    setRate: (rate) => {
      if (s.stopped || !SPEEDS.some((speed) => speed.rate === rate)) return;
      enter();
      video.playbackRate = rate;
      video.muted = s.muted || rate < 1;
    },
    setPaused: (paused) => {
      if (s.stopped) return;
      enter();
      if (paused) video.pause();
      else void video.play().catch(() => undefined);
    },
    leave: () => leaveReplay(s),
  };
}

/** Leaves the replay: normal speed and sound again, and back near the live point unless paused. */
export function leaveReplay(s: ElementSession): void {
  const replay = s.replay;
  if (!replay || s.stopped) return;
  s.replay = undefined;
  const video = s.video;
  video.playbackRate = 1;
  video.muted = s.muted;
  const ranges = video.buffered;
  const latestEnd = ranges.length > 0 ? ranges.end(ranges.length - 1) : video.currentTime;
  const target = s.hls?.liveSyncPosition ?? latestEnd - replay.latency;
  if (target > video.currentTime + 0.5) {
    s.holdsSuppressedUntil = performance.now() + 10_000;
    video.currentTime = Math.min(target, latestEnd - 0.5);
  }
  if (video.paused && !s.desiredPaused) void video.play().catch(() => undefined);
}
