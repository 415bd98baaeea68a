// What a saved video's details list says of it: the listed facts of the file and its source,
// each row a label and a value ("Not listed" where the source says nothing).
import type { ArchiveFile, ArchiveTitle } from './catalog_client';

const NOT_LISTED = 'Not listed';
const PROVIDER_NAMES: Readonly<Record<string, string>> = { loc: 'Library of Congress', nasa: 'NASA', commons: 'Wikimedia Commons' };
const PAST_CHECK: Readonly<Record<ArchiveFile['availability'], string>> = {
  played: 'Previously played', reachable: 'Previously reachable', dead: 'Unavailable', unverified: 'Not checked',
};

export function durationText(seconds: number | null): string {
  if (seconds === null) return '';
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

/** "1.5 MiB (1,572,864 bytes)", bytes below 1 KiB as they are. */
export function sizeText(bytes: string | null): string {
  if (bytes === null) return 'Not listed';
  const n = Number(bytes);
  const exact = `${n.toLocaleString('en-US')} bytes`;
  if (n < 1024) return exact;
  const units = ['KiB', 'MiB', 'GiB'];
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]!} (${exact})`;
}


const listed = (value: string | number | null | undefined) => (value === null || value === undefined || value === '' ? NOT_LISTED : String(value));

/** The date rows of a title kept from the Internet Archive: its source-listed year, unverified. */
export function archiveDateRows(title: ArchiveTitle): Array<[string, string]> {
  const year = title.dateAssessment?.providerListedYear ?? null;
  return [
    ['Original release year', 'Unknown'],
    ['Source-listed year', year === null ? NOT_LISTED : String(year)],
    ['Date assessment', title.dateAssessment?.status === 'unverified-item-date' ? 'Unverified item date' : 'Unknown'],
    ['Date provenance', 'Source metadata; exact date field not retained'],
  ];
}

/** Every row of a file's details, in the order they are shown. */
export function fileDetailRows(file: ArchiveFile, title: ArchiveTitle): Array<[string, string]> {
  const facts = file.providerFacts;
  const rows: Array<[string, string]> = [
    ['Title label', listed(file.title)],
    ['Filename', listed(file.fileName)],
    ['Listed format', file.format === 'h.264' ? 'H.264' : listed(file.format)],
    ['Listed duration', file.durationSeconds === null ? NOT_LISTED : durationText(file.durationSeconds)],
    ['Listed size', sizeText(file.sizeBytes)],
    ['Source item', `${facts ? (PROVIDER_NAMES[facts.providerId] ?? facts.providerId) : 'Internet Archive'} · ${file.itemId}`],
    ['Episode / edition', 'Not verified'],
    ['Resolution', 'Not yet inspected'],
    ['Audio tracks', 'Not yet inspected'],
  ];
  if (!facts) {
    rows.push(...archiveDateRows(title));
  } else {
    rows.push(['Source record', facts.sourceUrl]);
    if (facts.providerId === 'nasa') {
      rows.push(['Original release year', 'Unknown'], ['NASA provider-created date', listed(facts.dateClaims?.providerCreated.value)],
        ['Date provenance', 'NASA search record · date_created']);
    }
    rows.push(
      ['Listed media type', listed(facts.mimeType)],
      ['Listed video codec', listed(facts.videoCodec)],
      ['Listed audio codec', listed(facts.audioCodec)],
      ['Listed resolution', facts.width !== null && facts.height !== null ? `${facts.width} × ${facts.height}` : NOT_LISTED],
      ['Representation', listed(facts.representationRole)],
      ['Content role', facts.contentRole ?? 'Not verified'],
      ['Playback', facts.playbackCandidate ? 'Format and availability checked when you select Play'
        : facts.unsupportedReason ?? 'This file cannot be played by this app'],
      ['Source access', facts.accessRestricted === null ? NOT_LISTED : facts.accessRestricted ? 'Restricted by source' : 'Public access listed'],
      ['Source download offering', facts.downloadAllowed === null ? NOT_LISTED : facts.downloadAllowed ? 'Offered by source' : 'Restricted by source'],
      ['Download in Zorvtra', 'Not available for this source yet'],
      ['Rights statement', listed(facts.rights)],
      ['License', listed(facts.licenseUrl)],
      ['Attribution', listed(facts.attribution)],
    );
  }
  rows.push(['Past check', PAST_CHECK[file.availability]]);
  return rows;
}
