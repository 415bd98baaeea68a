import { describe, expect, it } from 'vitest';
import { AudioHealthMonitor, readAudioHealth, type AudioFaultEvent, type AudioHealthSnapshot } from './audio_health';
import { AudioDiagnostics, type DiagnosticEvent } from './diagnostics';
import type { AudioTracksSnapshot } from './snapshot';

/** The parts of a video element the monitor reads, with the events it sends kept in order. */
function fakeVideo() {
  const target = new EventTarget() as EventTarget & {
    muted: boolean;
    volume: number;
    webkitAudioDecodedByteCount?: number;
    published: Array<AudioHealthSnapshot | null>;
  };
  target.muted = false;
  target.volume = 0.8;
  target.published = [];
  target.addEventListener('audio-health-change', () => target.published.push(readAudioHealth(target as unknown as HTMLVideoElement)));
  return target;
}

function monitorOn(video: ReturnType<typeof fakeVideo>, clock = { now: 1000 }) {
  const monitor = new AudioHealthMonitor(video as unknown as HTMLVideoElement, () => clock.now);
  monitor.activate();
  return monitor;
}

const tracks = (selected: number, count = 2): AudioTracksSnapshot => ({
  selectable: true,
  tracks: Array.from({ length: count }, (_, index) => ({ id: `t-${index}`, index, name: '', language: '', selected: index === selected })),
});

describe('audio health', () => {
  it('counts only the non-fatal listed faults that concern the audio', () => {
    const cases: Array<[string, AudioFaultEvent, boolean]> = [
      ['an audio fragment that failed to load', { details: 'fragLoadError', fatal: false, frag: { type: 'audio' } }, true],
      ['a video fragment', { details: 'fragLoadError', fatal: false, frag: { type: 'main' } }, false],
      ['a fatal audio fragment error', { details: 'fragParsingError', fatal: true, frag: { type: 'audio' } }, false],
      ['a key of an audio fragment', { details: 'keyLoadTimeOut', fatal: false, frag: { type: 'audio' } }, true],
      ['an append to the audio buffer', { details: 'bufferAppendError', fatal: false, sourceBufferName: 'audio' }, true],
      ['an append to the video buffer', { details: 'bufferAppendError', fatal: false, sourceBufferName: 'video' }, false],
      ['no progress of the audio buffer', { details: 'bufferAppendNoProgress', fatal: false, parent: 'audio' }, true],
      ['the selected track of its group', { details: 'audioTrackLoadError', fatal: false, context: { id: 1, groupId: 'aac' } }, true],
      ['another track', { details: 'audioTrackLoadTimeOut', fatal: false, context: { id: 0, groupId: 'aac' } }, false],
      ['the selected index of another group', { details: 'audioTrackLoadError', fatal: false, context: { id: 1, groupId: 'ac3' } }, false],
      ['an unlisted detail', { details: 'bufferStalledError', fatal: false, frag: { type: 'audio' } }, false],
    ];
    for (const [name, event, counted] of cases) {
      const video = fakeVideo();
      const monitor = monitorOn(video);
      monitor.tracks(tracks(1), 'aac');
      monitor.fault(event);
      expect(readAudioHealth(video as unknown as HTMLVideoElement)!.faults.length, name).toBe(counted ? 1 : 0);
    }
  });

  it('keeps a count per detail with the time since activation, capped, and forgets them at the next start', () => {
    const video = fakeVideo();
    const clock = { now: 1000 };
    const monitor = monitorOn(video, clock);
    const audioFrag = { details: 'fragLoadError', fatal: false, frag: { type: 'audio' } };
    for (let i = 0; i < 65_540; i += 1) monitor.fault(audioFrag);
    clock.now = 3500;
    monitor.fault({ details: 'fragLoadTimeOut', fatal: false, frag: { type: 'audio' } });
    expect(video.published.at(-1)!.faults).toEqual([
      { detail: 'fragLoadError', count: 65_535, lastElapsedMs: 0 },
      { detail: 'fragLoadTimeOut', count: 1, lastElapsedMs: 2500 },
    ]);
    monitor.activate();
    expect(video.published.at(-1)!.faults).toEqual([]);
  });

  it('measures decoded bytes between samples of the same track and restarts at a track change', () => {
    const video = fakeVideo();
    video.webkitAudioDecodedByteCount = 100;
    const monitor = monitorOn(video);
    expect(video.published.at(-1)).toMatchObject({ decodedBytes: 100, decodedByteDelta: null, volume: 0.8, muted: false });
    monitor.tracks(tracks(0), null);
    video.webkitAudioDecodedByteCount = 400;
    monitor.sample();
    expect(video.published.at(-1)).toMatchObject({ decodedBytes: 400, decodedByteDelta: 300, trackCount: 2, selectedTrackIndex: 0 });
    video.webkitAudioDecodedByteCount = 450;
    monitor.tracks(tracks(1), null);
    expect(video.published.at(-1)).toMatchObject({ decodedByteDelta: null, selectedTrackIndex: 1 });
    video.webkitAudioDecodedByteCount = 470;
    video.muted = true;
    monitor.sample();
    expect(video.published.at(-1)).toMatchObject({ decodedByteDelta: 20, muted: true });
    // An element without the count reads null, never a made-up delta.
    delete video.webkitAudioDecodedByteCount;
    monitor.sample();
    expect(video.published.at(-1)).toMatchObject({ decodedBytes: null, decodedByteDelta: null });
  });

  it('publishes a sample only when it differs from the last one, and always at a new start', () => {
    const video = fakeVideo();
    video.webkitAudioDecodedByteCount = 100;
    const monitor = monitorOn(video);
    monitor.sample();
    video.webkitAudioDecodedByteCount = 300;
    monitor.sample();
    // Audio that stops decoding: the delta drops to 0 once, then the samples repeat.
    for (let i = 0; i < 5; i += 1) monitor.sample();
    expect(video.published.map((snapshot) => snapshot && [snapshot.decodedBytes, snapshot.decodedByteDelta])).toEqual([
      [100, null],
      [100, 0],
      [300, 200],
      [300, 0],
    ]);
    monitor.fault({ details: 'fragLoadError', fatal: false, frag: { type: 'audio' } });
    monitor.fault({ details: 'fragLoadError', fatal: false, frag: { type: 'audio' } });
    expect(video.published.slice(4).map((snapshot) => snapshot?.faults[0]?.count)).toEqual([1, 2]);
    monitor.activate();
    monitor.activate();
    expect(video.published.slice(6).map((snapshot) => snapshot?.faults)).toEqual([[], []]);
  });

  it('notes announced codecs and a created audio buffer, and publishes null once disposed', () => {
    const video = fakeVideo();
    const monitor = monitorOn(video);
    monitor.codecs({});
    monitor.buffers({ tracks: { video: {} } as never });
    expect(video.published.at(-1)).toMatchObject({ audioCodecObserved: false, audioBufferObserved: false });
    monitor.codecs({ audio: {} });
    monitor.buffers({ tracks: { audio: {} } });
    expect(video.published.at(-1)).toMatchObject({ audioCodecObserved: true, audioBufferObserved: true });
    monitor.dispose();
    expect(video.published.at(-1)).toBeNull();
    expect(readAudioHealth(video as unknown as HTMLVideoElement)).toBeNull();
    const count = video.published.length;
    monitor.fault({ details: 'fragLoadError', fatal: false, frag: { type: 'audio' } });
    expect(video.published.length).toBe(count);
  });

  it('warns once per run of faults and again only after they cleared', async () => {
    const video = fakeVideo();
    const sent: DiagnosticEvent[] = [];
    const stores: Array<() => void> = [];
    const watcher = new AudioDiagnostics(video as unknown as HTMLVideoElement, (event) => {
      sent.push(event);
      return new Promise((resolve) => stores.push(() => resolve(true)));
    });
    const monitor = monitorOn(video);
    const audioFrag = { details: 'fragLoadError', fatal: false, frag: { type: 'audio' } };
    monitor.fault(audioFrag);
    monitor.fault(audioFrag);
    monitor.sample();
    expect(sent).toEqual([{ operation: 'playback', level: 'warning', code: 'playback-audio-warning' }]);
    monitor.activate(); // a new start: no faults
    monitor.fault(audioFrag);
    expect(sent.length).toBe(2);
    let disposed = false;
    const disposing = watcher.dispose().then(() => {
      disposed = true;
    });
    await Promise.resolve();
    expect(disposed).toBe(false); // the warnings are still being stored
    stores.forEach((store) => store());
    await disposing;
    monitor.activate();
    monitor.fault(audioFrag);
    expect(sent.length).toBe(2);
  });
});
