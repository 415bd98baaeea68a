// What a reviewed save leaves out and how it says what it did: channels whose plain HTTP streams
// their source may not use, selected channels whose streams could not be verified, and saved
// channels that play the same stream as another channel (the list shows those as one row).
import type { CatalogDocument, CatalogSource } from '../records/catalog_document';
import type { ScanCandidate } from '../sources/stream_check';
import type { ScanSourceEntry } from './scan_review';
import { plural } from './scan_status';

export const HTTP_NOT_PERMITTED = 'HTTP requires explicit source permission.';

const plainHttp = (address: string) => /^http:/i.test(address);

/**
 * Splits candidates by the catalog's HTTP rule: a candidate with a plain HTTP address under a
 * source that does not allow HTTP cannot be saved, and goes to `refused`.
 */
export function splitByHttpPermission(
  candidates: readonly ScanCandidate[],
  captured: readonly ScanSourceEntry[],
): { kept: ScanCandidate[]; refused: ScanCandidate[] } {
  const allowed = new Map(captured.map(({ source }) => [source.id, source.allowHttp === true]));
  const kept: ScanCandidate[] = [];
  const refused: ScanCandidate[] = [];
  for (const candidate of candidates) {
    const blocked = allowed.get(candidate.sourceId) !== true && candidate.channel.urls.some(plainHttp);
    (blocked ? refused : kept).push(candidate);
  }
  return { kept, refused };
}

/** The first few names and how many more: "A, B, C and 2,479 more". */
export function namesText(names: readonly string[], shown = 3): string {
  const first = names.slice(0, shown);
  const rest = names.length - first.length;
  if (rest === 0) return first.length < 2 ? first.join('') : `${first.slice(0, -1).join(', ')} and ${first.at(-1)}`;
  return `${first.join(', ')} and ${rest.toLocaleString('en-US')} more`;
}

/** A count with its word, grouped as en-US writes numbers: "2,482 channels", "1 channel". */
export const countText = (value: number, word: string) => plural(value, word).replace(/^\d+/, value.toLocaleString('en-US'));
const count = countText;
const were = (value: number) => (value === 1 ? 'was' : 'were');

/** What a file review says when some of its channels use plain HTTP that the source may not use. */
export function httpReviewNote(refused: number): string {
  return `${count(refused, 'channel')} of this playlist use HTTP streams. ${HTTP_NOT_PERMITTED} ` +
    'Choose Allow HTTP for this file to include them; otherwise Save leaves them out.';
}

/** Why selected channels were left out of a save, naming the rule and the channels. */
export function httpLeftOutText(names: readonly string[]): string {
  return `${count(names.length, 'selected channel')} ${were(names.length)} left out: ${HTTP_NOT_PERMITTED.slice(0, -1)} (${namesText(names)}).`;
}

export interface SaveOutcome {
  saved: number;
  /** Saved channels that play the same stream as an earlier channel and share its row. */
  sharedStreams: number;
  /** Selected channels left out because their streams could not be verified. */
  unverified: number;
  /** Names of the selected channels left out by the HTTP rule. */
  httpRefused: readonly string[];
}

/** The status of a save that went through, saying what was merged and what was left out. */
export function savedSelectionText(outcome: SaveOutcome): string {
  const parts = [`Selected channels saved. ${count(outcome.saved, 'channel')} added or updated.`];
  if (outcome.sharedStreams > 0) {
    const one = outcome.sharedStreams === 1;
    parts.push(`${outcome.sharedStreams.toLocaleString('en-US')} of them ${one ? 'plays' : 'play'} the same stream as another channel ` +
      `and ${one ? 'shares' : 'share'} its row in the list.`);
  }
  if (outcome.unverified > 0) {
    parts.push(`${count(outcome.unverified, 'selected channel')} could not be verified and ${were(outcome.unverified)} not saved.`);
  }
  if (outcome.httpRefused.length > 0) parts.push(httpLeftOutText(outcome.httpRefused));
  return parts.join(' ');
}

/**
 * How many of `saved` play the same stream as a channel before them in the catalog (same source
 * playback settings and the same ordered addresses), so that the list shows them in that row.
 */
export function sharedStreamCount(catalog: CatalogDocument, saved: ReadonlySet<string>, removed: ReadonlySet<string>): number {
  if (saved.size === 0) return 0;
  const sources = new Map<string, CatalogSource>(catalog.sources.map((source) => [source.id, source]));
  const seen = new Set<string>();
  let shared = 0;
  for (const channel of catalog.channels) {
    if (removed.has(channel.id)) continue;
    const source = sources.get(channel.sourceId);
    const key = JSON.stringify([source?.allowHttp === true, source?.contentKind ?? null, source?.mediaMime ?? null, channel.urls]);
    if (!seen.has(key)) seen.add(key);
    else if (saved.has(channel.id)) shared += 1;
  }
  return shared;
}
