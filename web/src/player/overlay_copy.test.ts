import { describe, expect, it } from 'vitest';
import type { PlayerSnapshot, Selection } from './controller';
import { failureCopy, statusFailure } from './failure';
import { overlayCopy } from './overlay_copy';

const channel: Selection = { id: 'c1', name: 'One', url: 'https://one.example/live.m3u8' };
const video: Selection = { ...channel, playMode: 'on-demand' };
const snapshot = (state: PlayerSnapshot['state'], selection: Selection | null, extra: Partial<PlayerSnapshot> = {}): PlayerSnapshot => ({
  state, selection, error: null, pauseReason: null, ...extra,
});
const gone = statusFailure(404, undefined, 0);

describe('player overlay copy', () => {
  it.each<[string, PlayerSnapshot, string, string]>([
    ['paused by the viewer', snapshot('paused', channel), 'Playback paused', 'Select Resume to keep watching this channel.'],
    ['an on-demand video paused by the viewer', snapshot('paused', video), 'Playback paused', 'Select Resume to keep watching this video.'],
    ['paused in the background', snapshot('paused', channel, { pauseReason: 'background' }), 'Playback paused',
      'Playback paused in the background. Resume reconnects to this channel.'],
    ['connecting', snapshot('connecting', channel), 'Opening your channel…', 'Waiting for the stream to begin.'],
    ['connecting to a video', snapshot('connecting', video), 'Opening your video…', 'Waiting for the stream to begin.'],
    ['connecting behind a busy provider', snapshot('connecting', channel, { error: 'The provider is still closing your previous channel.' }),
      'Opening your channel…', 'The provider is still closing your previous channel.'],
    ['buffering', snapshot('buffering', channel), 'Buffering…', 'Waiting for the stream to begin.'],
    ['reconnecting', snapshot('reconnecting', channel), 'Reconnecting…', 'Waiting for the stream to begin.'],
    ['failed', snapshot('failed', channel, { failure: gone }), failureCopy(gone, false).title, failureCopy(gone, false).explanation],
    ['idle without a channel', snapshot('idle', null), 'Your next favorite channel.', 'Choose a channel, or use channel search to discover more.'],
  ])('%s', (_name, shown, title, message) => {
    expect(overlayCopy(shown)).toEqual({ title, message });
  });
});
