import { describe, expect, it } from 'vitest';
import { fakeArchiveCore } from './fake_archive_core';
import { fileDetailRows, sizeText } from './file_details';
import type { ArchiveFile } from './catalog_client';

describe('a video\'s details', () => {
  const core = fakeArchiveCore({ titles: 6 });
  const archiveTitle = core.titles[0]!;
  const providerTitle = core.titles[4]!;
  const rowsOf = (file: ArchiveFile, title = archiveTitle) => new Map(fileDetailRows(file, title));

  it('lists an archive file\'s facts with its title\'s source-listed date, and no provider rows', () => {
    const file = core.files.get(archiveTitle.titleRef)![0]!;
    const rows = rowsOf({ ...file, availability: 'played' });
    expect(Object.fromEntries(rows)).toMatchObject({
      'Listed format': 'H.264', 'Listed duration': '20:00', 'Listed size': '143.1 MiB (150,000,000 bytes)',
      'Source item': 'Internet Archive · item-0', 'Episode / edition': 'Not verified', 'Source-listed year': '1960',
      'Date assessment': 'Unverified item date', 'Past check': 'Previously played',
    });
    expect(rows.has('Listed media type')).toBe(false);
  });

  it('lists a NASA file\'s provider facts, its created date and what the source says of access and downloads', () => {
    const file = core.files.get(providerTitle.titleRef)![0]!;
    const facts = { ...file.providerFacts!, accessRestricted: null, downloadAllowed: false, width: null, playbackCandidate: false,
      unsupportedReason: 'Only a still image is listed.',
      dateClaims: { schemaVersion: 1 as const, providerCreated: { field: 'date_created' as const, value: '1969-07-20T20:17:40Z', provenance: 'provider-search-record' as const } } };
    const rows = rowsOf({ ...file, sizeBytes: null, availability: 'dead', providerFacts: facts }, providerTitle);
    expect(Object.fromEntries(rows)).toMatchObject({
      'Listed format': 'video/mp4', 'Listed size': 'Not listed', 'Source item': `NASA · ${file.itemId}`,
      'NASA provider-created date': '1969-07-20T20:17:40Z', 'Date provenance': 'NASA search record · date_created',
      'Listed resolution': 'Not listed', 'Source access': 'Not listed', 'Source download offering': 'Restricted by source',
      'Playback': 'Only a still image is listed.', 'Download in Zorvtra': 'Not available for this source yet', 'Past check': 'Unavailable',
    });
    expect(rows.has('Source-listed year')).toBe(false);
  });

  it.each<[string | null, string]>([
    ['1023', '1,023 bytes'],
    ['1024', '1.0 KiB (1,024 bytes)'],
    ['68719476736', '64.0 GiB (68,719,476,736 bytes)'],
    [null, 'Not listed'],
  ])('size %s reads %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});
