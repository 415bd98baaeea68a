import { describe, expect, it } from 'vitest';
import type { LiveBufferStatus } from './buffer';
import { bufferReadout } from './buffer_controls';
import type { PlayerSnapshot } from './controller';

const playing = (state: PlayerSnapshot['state'] = 'playing'): PlayerSnapshot => ({
  state,
  selection: { id: 'c', name: 'News', url: 'https://x/a.m3u8' },
  error: null,
  pauseReason: null,
});
const status = (extra: Partial<LiveBufferStatus> = {}): LiveBufferStatus => ({
  incomingBitsPerSecond: 2_345_678,
  bufferedSeconds: 4.26,
  targetSeconds: 3,
  mode: 'auto',
  capability: 'controlled',
  ...extra,
});

describe('stream buffer readout', () => {
  it.each([
    ['automatic', status(), [], '2,346 kbps 4.3s buffered', 'Auto', 'healthy'],
    ['manual', status({ mode: 'manual', targetSeconds: 8 }), [], '2,346 kbps 4.3s / Target 8s', 'Target 8s', 'low'],
    ['falling', status({ bufferedSeconds: 1 }), [2, 2.2], '2,346 kbps 1.0s buffered ↓', 'Auto', 'empty'],
    ['rising', status({ incomingBitsPerSecond: null }), [3], '— kbps 4.3s buffered ↑', 'Auto', 'healthy'],
    ['unmeasured', status({ bufferedSeconds: null }), [], '2,346 kbps Buffer unavailable', 'Auto', 'unknown'],
  ])('%s', (_name, value, samples, readout, targetText, health) => {
    const view = bufferReadout(playing(), value, samples);
    expect([view.readout, view.targetText, view.health]).toEqual([readout, targetText, health]);
  });

  it('disables the buttons at the ends and when not controlled', () => {
    expect(bufferReadout(playing(), status({ mode: 'manual', targetSeconds: 1 }), [])).toMatchObject({
      lessDisabled: true,
      moreDisabled: false,
      autoDisabled: false,
    });
    expect(bufferReadout(playing(), status({ mode: 'manual', targetSeconds: 20 }), []).moreDisabled).toBe(true);
    expect(bufferReadout(playing(), status({ capability: 'observe-only' }), [])).toMatchObject({
      controlled: false,
      lessDisabled: true,
      moreDisabled: true,
      autoDisabled: true,
    });
  });

  it('is hidden without playback and says who manages an external player', () => {
    expect(bufferReadout({ ...playing('idle'), selection: null }, null, [])).toMatchObject({
      shown: false,
      readout: 'Choose a channel',
      channel: 'Stream buffer',
      targetText: '',
    });
    expect(bufferReadout(playing(), status(), [], true)).toMatchObject({
      readout: 'Buffer managed by the external player',
      channel: 'External player',
    });
    expect(bufferReadout(playing('paused'), status(), []).health).toBe('unknown');
  });
});
