// The element's events as the engine reports them: progress (and decoded-frame evidence while
// the picture advances at normal speed), buffering, the end, errors of the element's own
// playback, and the start marks of the timeline.
import { refreshNativeAudio } from './element_audio';
import { beginStallHold } from './element_play';
import type { ElementSession } from './element_session';
import { DECODE_FAILURE, libraryDetail, statusFailure, UNSUPPORTED_FORMAT } from './failure';
import { startTimeline } from './start_timeline';

export function attachListeners(s: ElementSession): void {
  s.listen('timeupdate', () => {
    s.audioHealth.sample();
    const video = s.video;
    const time = video.currentTime;
    const advancing = !video.paused && !video.seeking && video.readyState >= 2;
    if (advancing && s.lastTime >= 0 && time - s.lastTime > 0.01) {
      s.livePlayed = true;
      if (!s.hold) s.report({ type: 'progress' });
      if (!s.replay && video.playbackRate === 1) sampleFrames(s, time);
    }
    if (advancing || s.lastTime < 0) s.lastTime = time;
  });
  s.listen('volumechange', () => s.audioHealth.sample());
  s.listen('seeked', () => s.seeker.seeked());
  s.listen('seeking', () => {
    s.lastTime = -1;
    s.frameSample = undefined;
  });
  s.listen('pause', () => {
    s.frameSample = undefined;
  });
  s.listen('waiting', () => {
    s.report({ type: 'buffering' });
    beginStallHold(s);
  });
  s.listen('stalled', () => {
    if (s.video.readyState < 3) s.report({ type: 'buffering' });
  });
  s.listen('ended', () => s.report({ type: 'ended' }));
  s.listen('error', () => {
    const code = s.video.error?.code;
    if (s.hls || s.mpegts) return; // the library reports its own errors
    s.traceError(libraryDetail('html5', code ?? 0));
    if (code === 4) s.fail(UNSUPPORTED_FORMAT);
    else if (code === 3) s.fail(DECODE_FAILURE);
    else s.fail(statusFailure(0, undefined, Date.now()));
  });
  s.listen('loadedmetadata', () => refreshNativeAudio(s));
  s.listen('loadeddata', () => startTimeline.mark('first-decodable-frame'));
  s.listen('playing', () => startTimeline.mark('playing-event'));
}

/**
 * Decoded-frame evidence: between two samples 0.5 to 5 s of media time apart with more frames
 * decoded, the frame period and the decoded progress of the picture.
 */
function sampleFrames(s: ElementSession, mediaTime: number): void {
  const quality = s.video.getVideoPlaybackQuality?.();
  if (!quality) return;
  const frames = quality.totalVideoFrames - quality.droppedVideoFrames;
  const at = performance.now();
  const previous = s.frameSample;
  const span = previous ? mediaTime - previous.mediaTime : 0;
  if (previous && span < 0.5) return;
  s.frameSample = { mediaTime, frames, at };
  if (!previous || span > 5 || frames <= previous.frames) return;
  s.framePeriod = span / (frames - previous.frames);
  const { videoWidth: width, videoHeight: height } = s.video;
  if (width < 1 || height < 1) return;
  s.report({
    type: 'decoded-progress',
    elapsedMs: Math.min(120_000, at - previous.at),
    width,
    height,
    frames: frames - previous.frames,
    audioObserved: (s.audioHealth.read()?.decodedBytes ?? 0) > 0,
    // The two samples themselves, which a saved played-here check keeps as its evidence.
    before: { mediaTime: previous.mediaTime, decodedFrames: previous.frames, width, height },
    after: { mediaTime, decodedFrames: frames, width, height },
  });
}
