import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import { candidateCountText, candidateRow, draftSource } from './website_discovery';

describe('website discovery dialog', () => {
  it.each<[number, number, string]>([
    [0, 0, 'No sources found yet'],
    [1, 0, '1 possible sources · Page 1 of 1'],
    [50, 0, '50 possible sources · Page 1 of 1'],
    [51, 1, '51 possible sources · Page 2 of 2'],
    [1000, 19, '1000 possible sources · Page 20 of 20'],
    [120, 7, '120 possible sources · Page 3 of 3'],
  ])('counts %i candidates on page index %i', (total, page, expected) => {
    expect(candidateCountText(total, page)).toBe(expected);
  });

  it.each<[string, { url: string; role: 'link' | 'media-candidate'; label: string }, { title: string; detail: string }]>([
    ['a labelled link', { url: 'https://tv.example:8443/a.m3u', role: 'link', label: 'Alpha' }, { title: 'Alpha', detail: 'tv.example:8443 · Link' }],
    ['an unlabelled media reference', { url: 'http://cdn.example/v.m3u8', role: 'media-candidate', label: '  ' },
      { title: 'cdn.example', detail: 'cdn.example · Media reference' }],
  ])('shows %s', (_name, candidate, expected) => {
    expect(candidateRow(candidate)).toEqual(expected);
  });

  const saved: CatalogSource[] = [
    { id: 'file-1', name: 'File', location: 'https://tv.example/a.m3u', kind: 'file' },
    { id: 'url-1', name: 'Saved', location: 'https://tv.example/b.m3u', kind: 'url' },
  ];

  it.each<[string, { url: string; label: string }, boolean, Partial<CatalogSource>, boolean]>([
    ['a saved address keeps its identity', { url: 'https://tv.example/b.m3u', label: ' Bravo ' }, false,
      { id: 'url-1', name: 'Bravo', allowHttp: false }, false],
    ['a file source with that location is not reused', { url: 'https://tv.example/a.m3u', label: '' }, true,
      { name: 'tv.example', allowHttp: true }, true],
    ['a long label is cut to 512 characters', { url: 'https://tv.example/c', label: 'x'.repeat(600) }, false,
      { name: 'x'.repeat(512) }, true],
  ])('drafts %s', (_name, candidate, allowHttp, expected, fresh) => {
    const draft = draftSource(candidate, allowHttp, saved);
    expect(draft).toMatchObject({ ...expected, location: candidate.url, kind: 'url' });
    if (fresh) expect(draft.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
