import { describe, expect, it } from 'vitest';
import type { CatalogDocument } from '../records/catalog_document';
import { namesText, savedSelectionText, sharedStreamCount } from './save_outcome';

describe('what a reviewed save says', () => {
  it.each([
    [['A'], 'A'],
    [['A', 'B'], 'A and B'],
    [['A', 'B', 'C'], 'A, B and C'],
    [['A', 'B', 'C', 'D'], 'A, B, C and 1 more'],
    [Array.from({ length: 2_485 }, (_, i) => `N${i}`), 'N0, N1, N2 and 2,482 more'],
  ])('names %j as %j', (names, text) => {
    expect(namesText(names)).toBe(text);
  });

  it.each([
    [{ saved: 8, sharedStreams: 0, unverified: 0, httpRefused: [] }, 'Selected channels saved. 8 channels added or updated.'],
    // 10 ticked, 2 of them unverified; 3 of the 8 saved share a stream: the list shows 5 rows.
    [{ saved: 8, sharedStreams: 3, unverified: 2, httpRefused: [] },
      'Selected channels saved. 8 channels added or updated. 3 of them play the same stream as another channel and share its row in the list. ' +
      '2 selected channels could not be verified and were not saved.'],
    [{ saved: 2, sharedStreams: 1, unverified: 0, httpRefused: [] },
      'Selected channels saved. 2 channels added or updated. 1 of them plays the same stream as another channel and shares its row in the list.'],
    [{ saved: 13_714, sharedStreams: 0, unverified: 1, httpRefused: ['Radio One'] },
      'Selected channels saved. 13,714 channels added or updated. 1 selected channel could not be verified and was not saved. ' +
      '1 selected channel was left out: HTTP requires explicit source permission (Radio One).'],
  ])('%j reads %j', (outcome, text) => {
    expect(savedSelectionText(outcome)).toBe(text);
  });
});

describe('saved channels sharing a stream', () => {
  const catalog: CatalogDocument = {
    schemaVersion: 1,
    sources: [
      { id: 's', name: 'S', location: 'https://s.test/a.m3u', kind: 'url' },
      { id: 'h', name: 'H', location: 'import:h', kind: 'file', allowHttp: true },
    ],
    channels: [
      { id: 'old', sourceId: 's', name: 'Old', category: '', urls: ['https://x.test/1'] },
      { id: 'a', sourceId: 's', name: 'A', category: '', urls: ['https://x.test/1'] },
      { id: 'b', sourceId: 's', name: 'B', category: '', urls: ['https://x.test/2'] },
      { id: 'c', sourceId: 's', name: 'C', category: '', urls: ['https://x.test/2'] },
      // The same address under a source with other playback settings is another stream.
      { id: 'd', sourceId: 'h', name: 'D', category: '', urls: ['https://x.test/2'] },
      { id: 'e', sourceId: 's', name: 'E', category: '', urls: ['https://x.test/2', 'https://x.test/3'] },
    ],
  } as CatalogDocument;

  it.each([
    ['a saved channel after an older one', ['a'], [], 1],
    ['two saved channels, the first representing their row', ['b', 'c'], [], 1],
    ['channels with their own stream', ['d', 'e'], [], 0],
    ['a channel whose only partner was removed', ['a'], ['old'], 0],
    ['every saved channel', ['a', 'b', 'c', 'd', 'e'], [], 2],
  ])('counts %s', (_, saved, removed, count) => {
    expect(sharedStreamCount(catalog, new Set(saved), new Set(removed))).toBe(count);
  });
});
