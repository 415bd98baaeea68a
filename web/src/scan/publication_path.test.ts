import { describe, expect, it } from 'vitest';
import { choosePublicationPath, PREPARATION_UNAVAILABLE, WINDOW_UNAVAILABLE, type PathInput, type PublicationPath } from './publication_path';

describe('publication path', () => {
  const episode = { supportsWindow: true };
  const paths: Array<[string, PathInput, PublicationPath | Error]> = [
    ['64 candidates with batches on', { candidates: 64, batch: true, window: false }, 'native-batch'],
    ['65 candidates with batches on', { candidates: 65, batch: true, window: true }, 'full'],
    ['64 candidates with batches off', { candidates: 64, batch: false, window: false }, 'compact'],
    ['no candidate with batches off', { candidates: 0, batch: false, window: false }, 'compact'],
    ['an episode batch', { candidates: 64, batch: true, window: true, episode }, 'episode-batch'],
    ['an episode batch of 65', { candidates: 65, batch: true, window: true, episode }, new Error(PREPARATION_UNAVAILABLE)],
    ['an episode without the batch command', { candidates: 3, batch: false, window: false, episode }, new Error(PREPARATION_UNAVAILABLE)],
    ['a window of four chunks', { candidates: 256, batch: true, window: true, episode, windowChunks: 4 }, 'window'],
    ['a window of one chunk', { candidates: 5, batch: true, window: true, episode, windowChunks: 1 }, 'window'],
    ['a window of five chunks', { candidates: 256, batch: true, window: true, episode, windowChunks: 5 }, new Error(WINDOW_UNAVAILABLE)],
    ['a window of no chunk', { candidates: 0, batch: true, window: true, episode, windowChunks: 0 }, new Error(WINDOW_UNAVAILABLE)],
    ['a window without an episode', { candidates: 5, batch: true, window: true, windowChunks: 1 }, new Error(WINDOW_UNAVAILABLE)],
    ['a window of an episode without windows', { candidates: 5, batch: true, window: true, episode: { supportsWindow: false },
      windowChunks: 1 }, new Error(WINDOW_UNAVAILABLE)],
    ['a window when the core lost the window command', { candidates: 5, batch: true, window: false, episode, windowChunks: 1 },
      new Error(WINDOW_UNAVAILABLE)],
  ];

  it.each(paths)('%s', (_name, input, expected) => {
    if (expected instanceof Error) expect(() => choosePublicationPath(input)).toThrow(expected.message);
    else expect(choosePublicationPath(input)).toBe(expected);
  });
});
