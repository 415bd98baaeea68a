// Playing the element: the element's own source, the first play held until a learned buffer
// target is buffered, and the stall hold, which pauses the picture after a stall until the grown
// target is buffered (or a gap the library jumps makes waiting pointless).
import { learnedTarget, learnTarget, PROFILE_SETTINGS } from './buffer';
import { isAbort, type ElementSession } from './element_session';
import { startTimeline } from './start_timeline';

const HOLD_POLL_MS = 250;

/** Seconds buffered ahead of the playhead; null when the element reports too many ranges to read. */
export function bufferedAhead(video: HTMLVideoElement): number | null {
  const ranges = video.buffered;
  if (ranges.length > 64) return null;
  const time = video.currentTime;
  for (let i = 0; i < ranges.length; i += 1) {
    if (time >= ranges.start(i) - 0.1 && time <= ranges.end(i)) return Math.max(0, ranges.end(i) - time);
  }
  return 0;
}

/** Plays the address through the element's own source, where the live buffer is not controlled. */
export function startNative(s: ElementSession, url: string): void {
  s.adaptive = undefined;
  s.video.src = url;
  s.video.load();
  s.readyToPlay = true;
  void play(s);
}

/** Plays once a learned live target is buffered (or the hold limit passed); a refused play fails the start. */
export async function play(s: ElementSession): Promise<void> {
  if (s.desiredPaused || s.stopped) return;
  const adaptive = s.adaptive;
  if ((s.hls || s.mpegts) && adaptive && learnedTarget(s.adaptiveKey) > 0) {
    s.report({ type: 'buffering' });
    const began = performance.now();
    while (!s.stopped && !s.desiredPaused && performance.now() - began < adaptive.holdLimitMs) {
      if (adaptive.ready(bufferedAhead(s.video) ?? 0)) break;
      await new Promise((resolve) => setTimeout(resolve, HOLD_POLL_MS));
    }
    if (s.stopped || s.desiredPaused) return;
  }
  startTimeline.mark('play-called');
  try {
    await s.video.play();
  } catch (error) {
    if (s.stopped || s.desiredPaused || isAbort(error)) return;
    const name = (error as { name?: string } | null)?.name;
    s.fail({
      code: name === 'NotSupportedError' ? 'unsupported' : 'unknown',
      retryable: false,
      message:
        name === 'NotAllowedError'
          ? 'Playback was blocked. Press Retry to start this channel.'
          : 'Playback could not start. Retry or choose another channel.',
    });
  }
}

/** After a stall, pauses the picture until the grown target is buffered. */
export function beginStallHold(s: ElementSession): void {
  const adaptive = s.adaptive;
  if (!adaptive || !s.livePlayed || s.hold || s.desiredPaused || s.stopped) return;
  if (s.replay || performance.now() < s.holdsSuppressedUntil) return;
  if (!s.hls && !s.mpegts) return;
  if (s.video.seeking) return;
  const previous = learnedTarget(s.adaptiveKey);
  const stall = adaptive.beginStall();
  if (adaptive.mode === 'auto') learnTarget(s.adaptiveKey, stall.target);
  applyTarget(s);
  s.video.pause();
  const began = performance.now();
  const release = s.ledger.acquire('loaderTimers');
  const timer = setInterval(() => {
    if (s.stopped) return endHold(s, false);
    const ahead = bufferedAhead(s.video) ?? 0;
    if (jumpableGap(s)) {
      if (stall.reclassifyAsTransition() && learnedTarget(s.adaptiveKey) === stall.target) {
        learnTarget(s.adaptiveKey, previous);
        applyTarget(s);
      }
      return endHold(s, true);
    }
    if (adaptive.ready(ahead) || performance.now() - began >= adaptive.holdLimitMs) endHold(s, true);
  }, HOLD_POLL_MS);
  s.hold = { timer, release };
}

function jumpableGap(s: ElementSession): boolean {
  if (!s.hls) return false;
  if (s.video.seeking) return true;
  const ranges = s.video.buffered;
  const time = s.video.currentTime;
  let runEnd = -1;
  for (let i = 0; i < ranges.length; i += 1) {
    if (time >= ranges.start(i) - 0.1 && time <= ranges.end(i)) runEnd = ranges.end(i);
  }
  if (runEnd < 0) return false;
  const level = s.hls.levels[s.hls.currentLevel];
  const tolerance = Math.max(s.hls.config.maxBufferHole, level?.details?.targetduration ?? 0);
  for (let i = 0; i < ranges.length; i += 1) {
    const start = ranges.start(i);
    if (start > runEnd + 0.05 && start <= runEnd + tolerance + 0.05 && ranges.end(i) - start >= 0.5) return true;
  }
  return false;
}

/** Ends the stall hold; the picture plays again when `play` is set and the user did not pause. */
export function endHold(s: ElementSession, play: boolean): void {
  const hold = s.hold;
  if (!hold) return;
  s.hold = undefined;
  clearInterval(hold.timer);
  hold.release();
  if (play && !s.desiredPaused && !s.stopped) void s.video.play().catch(() => undefined);
}

/** Sets the HLS library's buffer lengths to the live target (at least the profile's unless it is manual). */
export function applyTarget(s: ElementSession): void {
  const adaptive = s.adaptive;
  const hls = s.hls;
  if (!adaptive || !hls) return;
  const base = PROFILE_SETTINGS[s.profile];
  const target = adaptive.target;
  if (adaptive.mode === 'manual') {
    hls.config.maxBufferLength = target;
    hls.config.maxMaxBufferLength = target;
  } else {
    hls.config.maxBufferLength = Math.max(base.maxBufferLength, target);
    hls.config.maxMaxBufferLength = Math.max(base.maxMaxBufferLength, target);
  }
}
