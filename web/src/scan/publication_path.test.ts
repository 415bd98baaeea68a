import { describe, expect, it } from 'vitest';
import {
  admitPreparedWindow, choosePublicationPath, PREPARATION_UNAVAILABLE, WINDOW_NOT_ADMITTED, WINDOW_UNAVAILABLE, type PathInput,
  type PublicationPath,
} from './publication_path';
import type { StagedSelection } from './selection_prepare';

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

describe('prepared window admission', () => {
  // A staged chunk with `counts[i]` candidates in source i; only the counts matter here.
  const chunk = (...counts: number[]) => ({
    selection: { sessionRevision: '4', failedSourceIds: [], sources: counts.map((n) => ({ candidates: new Array(n) })) } as unknown as StagedSelection,
  });
  const asked = [chunk(2, 1), chunk(3)];
  it.each<[string, { chunks: unknown[]; totalSelectionCount: number }, boolean]>([
    ['the window asked for', { chunks: [{}, {}], totalSelectionCount: 6 }, true],
    ['a chunk missing', { chunks: [{}], totalSelectionCount: 6 }, false],
    ['a chunk too many', { chunks: [{}, {}, {}], totalSelectionCount: 6 }, false],
    ['a candidate not counted', { chunks: [{}, {}], totalSelectionCount: 5 }, false],
  ])('%s', (_name, prepared, admitted) => {
    if (admitted) expect(() => admitPreparedWindow(prepared, asked)).not.toThrow();
    else expect(() => admitPreparedWindow(prepared, asked)).toThrow(WINDOW_NOT_ADMITTED);
  });
});
