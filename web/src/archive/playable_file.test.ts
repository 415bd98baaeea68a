import { describe, expect, it } from 'vitest';
import type { ArchiveCatalog, ArchiveFile, FilesPage } from './catalog_client';
import { firstPlayableFile } from './library_view';

const TITLE = 'a'.repeat(64);
const file = (n: number, over: Partial<ArchiveFile> = {}): ArchiveFile => ({
  fileRef: String(n).repeat(64).slice(0, 64), title: `File ${n}`, fileName: `file_${n}.mp4`, itemId: 'item', format: 'h.264',
  durationSeconds: 60, sizeBytes: '1000', availability: 'unverified', observedMs: 0, ...over,
});
const detailsOnly = { providerFacts: { playbackCandidate: false } } as unknown as Partial<ArchiveFile>;
const candidate = { providerFacts: { playbackCandidate: true } } as unknown as Partial<ArchiveFile>;

describe('the first playable file of a title', () => {
  it.each<[string, ArchiveFile[], number | undefined]>([
    ['the first of several', [file(1), file(2)], 1],
    ['past a dead one and a provider file that is details only', [file(1, { availability: 'dead' }), file(2, detailsOnly), file(3, candidate)], 3],
    ['a file found playing before counts', [file(1, { availability: 'played' })], 1],
    ['none when every file is dead or details only', [file(1, { availability: 'dead' }), file(2, detailsOnly)], undefined],
    ['none when no file is saved', [], undefined],
  ])('%s', async (_case, files, wanted) => {
    const asked: unknown[] = [];
    const catalog: Pick<ArchiveCatalog, 'files'> = {
      files: async (titleRef, revision, offset, pageSize) => {
        asked.push([titleRef, revision, offset, pageSize]);
        const page: FilesPage = { schemaVersion: 1, revision, titleRef, totalCount: files.length, offset, files, more: false };
        return page;
      },
    };
    const found = await firstPlayableFile(catalog, TITLE, '7');
    expect(found?.title).toBe(wanted === undefined ? undefined : `File ${wanted}`);
    expect(asked).toEqual([[TITLE, '7', 0, 50]]);
  });
});
