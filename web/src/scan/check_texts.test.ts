import { describe, expect, it } from 'vitest';
import { evidenceDescription, platformLabel, streamLabel } from './check_texts';
import type { Evidence } from '../records/health_record';

describe('check texts', () => {
  it.each<[Evidence, string]>([
    [{ kind: 'http', status: 200, contentRecognized: true }, 'HTTP 200. Recognized response content; playback was not tested.'],
    [{ kind: 'http', status: 200, contentRecognized: false }, 'HTTP 200. Response received; playback was not tested.'],
    [{ kind: 'http', status: 404 }, 'HTTP 404. Response received; playback was not tested.'],
    [{ kind: 'recognized-media-response' }, 'Recognized media response; playback was not tested.'],
    [{ kind: 'decoded', before: { mediaTime: 1, decodedFrames: 12, width: 640, height: 360 }, after: { mediaTime: 3, decodedFrames: 60, width: 1280, height: 720 }, elapsedMilliseconds: 2500 },
      'Decoded frames 12 → 60; 1280 × 720; observed for 2500 ms.'],
    [{ kind: 'decoded', before: { mediaTime: 1, decodedFrames: 15, width: 640, height: 360 }, after: { mediaTime: 1.5, decodedFrames: 29, width: 640, height: 360 }, elapsedMilliseconds: 522.5999999940395 },
      'Decoded frames 15 → 29; 640 × 360; observed for 523 ms.'],
    [{ kind: 'timeout' }, 'The check reached its time limit; this does not prove the stream is broken.'],
    [{ kind: 'slow' }, 'No answer within 3 seconds; checked again later in the background.'],
    [{ kind: 'host-down' }, 'Not requested: earlier checks in this scan could not reach this site. Checked again on a later day.'],
    [{ kind: 'unsupported' }, 'This device could not support the checked response.'],
    [{ kind: 'canceled' }, 'The check was canceled.'],
    [{ kind: 'local-network-unavailable' }, 'The local network was unavailable.'],
    [{ kind: 'network-failure' }, 'The network request did not finish successfully.'],
    [{ kind: 'not-checked' }, 'No check was performed.'],
  ])('describes %o', (evidence, text) => {
    expect(evidenceDescription(evidence)).toBe(text);
  });

  it.each([
    ['windows', 'Windows'], ['linux', 'Linux'], ['android', 'Android'], ['browser', 'Browser'], ['browser-preview', 'Browser'],
    ['browser-local', 'Browser'], ['macos', 'Other platform'], ['native-unavailable', 'Other platform'], ['constructor', 'Other platform'],
  ])('names the platform %s', (platform, label) => {
    expect(platformLabel(platform)).toBe(label);
  });

  it.each([[0, 'Primary stream'], [1, 'Alternate stream 2'], [15, 'Alternate stream 16']])('names address %s', (ordinal, label) => {
    expect(streamLabel(ordinal)).toBe(label);
  });
});
