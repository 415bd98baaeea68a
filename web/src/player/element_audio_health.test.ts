// The element player feeds the audio-health monitor from the HLS library and the element: codecs
// and buffers, the errors (every one, before its own handling), the audio track list, the
// element's samples, and the clean-up that ends it.
import type Hls from 'hls.js';
import { describe, expect, it } from 'vitest';
import { readAudioHealth, type AudioHealthSnapshot } from './audio_health';
import { ElementPlayer } from './element_player';
import { ResourceLedger } from './ledger';

type Listener = (event: string, data: unknown) => void;

class FakeHls {
  static instances: FakeHls[] = [];
  static isSupported = () => true;
  static Events = {
    LEVEL_SWITCHED: 'hlsLevelSwitched',
    MANIFEST_PARSED: 'hlsManifestParsed',
    FRAG_LOADED: 'hlsFragLoaded',
    BUFFER_CODECS: 'hlsBufferCodecs',
    BUFFER_CREATED: 'hlsBufferCreated',
    AUDIO_TRACKS_UPDATED: 'hlsAudioTracksUpdated',
    AUDIO_TRACK_SWITCHED: 'hlsAudioTrackSwitched',
    ERROR: 'hlsError',
    LEVEL_LOADED: 'hlsLevelLoaded',
    LEVEL_SWITCHING: 'hlsLevelSwitching',
  };
  static ErrorDetails = { FRAG_LOAD_ERROR: 'fragLoadError' };
  static ErrorTypes = { MEDIA_ERROR: 'mediaError', NETWORK_ERROR: 'networkError' };
  readonly handlers = new Map<string, Listener[]>();
  audioTracks: Array<{ name: string; lang: string; groupId: string }> = [];
  audioTrack = -1;
  levels: unknown[] = [];
  constructor() {
    FakeHls.instances.push(this);
  }
  on(event: string, listener: Listener) {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), listener]);
  }
  off() {}
  emit(event: string, data: unknown) {
    for (const listener of this.handlers.get(event) ?? []) listener(event, data);
  }
  attachMedia() {}
  loadSource() {}
  startLoad() {}
  stopLoad() {}
  destroy() {}
}

function fakeVideo() {
  const video = new EventTarget() as EventTarget & Record<string, unknown>;
  Object.assign(video, {
    muted: false,
    volume: 1,
    paused: true,
    seeking: false,
    readyState: 0,
    currentTime: 0,
    playbackRate: 1,
    webkitAudioDecodedByteCount: 0,
    textTracks: [],
    buffered: { length: 0 },
    seekable: { length: 0 },
    canPlayType: () => 'maybe',
    play: () => Promise.resolve(),
    pause() {},
    load() {},
    removeAttribute() {},
  });
  return video;
}

describe('the element player and audio health', () => {
  it('publishes what the library and the element show of the audio until the clean-up', async () => {
    const video = fakeVideo();
    const published: Array<AudioHealthSnapshot | null> = [];
    video.addEventListener('audio-health-change', () => published.push(readAudioHealth(video as unknown as HTMLVideoElement)));
    const player = new ElementPlayer(
      {
        video: video as unknown as HTMLVideoElement,
        allowHttp: () => false,
        loadHls: async () => FakeHls as unknown as typeof Hls,
        ledger: new ResourceLedger(),
      },
      () => undefined,
    );
    await player.start(
      { id: 'c', name: 'Channel', url: 'https://stream.test/live.m3u8', mediaKind: 'hls' },
      new AbortController().signal,
    );
    const hls = FakeHls.instances.at(-1)!;
    expect(published.at(-1)).toMatchObject({ schemaVersion: 1, faults: [], trackCount: 0 });

    hls.audioTracks = [
      { name: 'English', lang: 'en', groupId: 'aac' },
      { name: 'French', lang: 'fr', groupId: 'aac' },
    ];
    hls.audioTrack = 1;
    hls.emit(FakeHls.Events.AUDIO_TRACKS_UPDATED, {});
    hls.emit(FakeHls.Events.BUFFER_CODECS, { audio: {}, video: {} });
    hls.emit(FakeHls.Events.BUFFER_CREATED, { tracks: { audio: {}, video: {} } });
    hls.emit(FakeHls.Events.ERROR, { details: 'audioTrackLoadError', fatal: false, context: { id: 1, groupId: 'aac' } });
    hls.emit(FakeHls.Events.ERROR, { details: 'fragLoadError', fatal: false, frag: { type: 'main' } });
    expect(published.at(-1)).toMatchObject({
      audioCodecObserved: true,
      audioBufferObserved: true,
      trackCount: 2,
      selectedTrackIndex: 1,
      faults: [{ detail: 'audioTrackLoadError', count: 1 }],
    });

    video.webkitAudioDecodedByteCount = 2048;
    video.muted = true;
    video.dispatchEvent(new Event('volumechange'));
    expect(published.at(-1)).toMatchObject({ decodedBytes: 2048, muted: true });
    video.webkitAudioDecodedByteCount = 4096;
    video.dispatchEvent(new Event('timeupdate'));
    expect(published.at(-1)).toMatchObject({ decodedBytes: 4096, decodedByteDelta: 2048 });

    await player.dispose();
    expect(published.at(-1)).toBeNull();
  });
});
