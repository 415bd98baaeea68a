// The feeds one guide build considers, in the order it tries them, and the retry table that keeps
// a failing feed from being fetched again too soon.
import { isGuideAddress, mirrorPath, type FeedPack } from '../native/guide_replies';
import { ALIAS_REFERENCE, checkAliasDocument, type AliasDocument } from './aliases';
import type { SourceIndex } from './guide_client';

export const PROVIDER_INVALID = 'The program guide provider is invalid.';
export const ALIAS_SCOPE_INVALID = 'The program guide alias scope is invalid.';
export const RETRY_CLOCK_INVALID = 'Program guide retry clock is invalid.';

/** The two US files of the second public guide repository (settings of this build). */
export const SECOND_REPOSITORY_US_FILES: readonly string[] = [
  'https://raw.code-host.example/guide-epg/master/guides/us_local.xml.gz',
  'https://raw.code-host.example/guide-epg/master/guides/us_lite.xml.gz',
];

export interface Provider {
  name: string;
  location: string;
  allowHttp: boolean;
  aliases?: AliasDocument;
}

export interface RankedProvider extends Provider {
  rank: number;
}

/** A candidate feed in its checked form; its alias document must speak of its own location. */
export function checkProvider(value: Provider): Provider {
  const { name, location, allowHttp, aliases } = value;
  if (typeof name !== 'string' || name.trim() === '' || [...name].length > 512 || typeof location !== 'string' ||
    [...location].length > 16_384 || !isGuideAddress(location) || typeof allowHttp !== 'boolean') {
    throw new Error(PROVIDER_INVALID);
  }
  if (aliases === undefined) return { name, location, allowHttp };
  const checked = checkAliasDocument(aliases);
  if (checked.guideLocation !== location) throw new Error(ALIAS_SCOPE_INVALID);
  return { name, location, allowHttp, aliases: checked };
}

export const providerKey = (p: Provider): string => JSON.stringify([p.name, p.location, p.allowHttp, p.aliases ?? null]);

const ALL_SOURCES = /^epg_ripper_ALL_SOURCES[0-9]+\.xml(?:\.gz)?$/;

/** The rank of a location: 0 from a playlist, 1 for the preferred country's feeds, 3 for the catch-all, else 2. */
export function rankOf(location: string, fromPlaylist: boolean, country: string | undefined): number {
  if (fromPlaylist) return 0;
  const name = mirrorPath(location)?.split('/').pop();
  if (name !== undefined && ALL_SOURCES.test(name)) return 3;
  if (country === undefined || !/^[A-Z]{2}$/.test(country)) return 2;
  if (name !== undefined && new RegExp(`^epg_ripper_${country}(?:_[A-Z]+)?[0-9]+\\.xml(?:\\.gz)?$`).test(name)) return 1;
  if (country === 'US' && (SECOND_REPOSITORY_US_FILES.includes(location) || location === ALIAS_REFERENCE.guideLocation)) return 1;
  return 2;
}

export interface CandidateInput {
  /** Guide links found in the user's playlists, and reviewed providers (`fromPlaylist` false). */
  discovered: ReadonlyArray<{ name: string; location: string; fromPlaylist?: boolean }>;
  packs: readonly FeedPack[];
  /** Saved "url" sources. */
  sources: ReadonlyArray<{ name: string; location: string }>;
  index: SourceIndex;
  aliases: readonly AliasDocument[];
  /** The preferred region's country. */
  country: string | undefined;
}

/**
 * Candidates in order (playlist links, then suggested packs not yet present, then configured
 * saved sources, which replace a link of the same location), ranked with ties kept in that order.
 */
export function rankedCandidates(input: CandidateInput): RankedProvider[] {
  const byLocation = new Map<string, { name: string; location: string; fromPlaylist: boolean }>();
  for (const link of input.discovered) {
    if (!byLocation.has(link.location)) byLocation.set(link.location, { name: link.name, location: link.location, fromPlaylist: link.fromPlaylist ?? true });
  }
  for (const pack of input.packs) {
    if (!byLocation.has(pack.location)) byLocation.set(pack.location, { name: pack.name, location: pack.location, fromPlaylist: false });
  }
  for (const source of input.sources) {
    if (!isGuideAddress(source.location) || input.index.lookup(source.location).status !== 'configured') continue;
    const existing = byLocation.get(source.location);
    byLocation.set(source.location, { name: source.name, location: source.location, fromPlaylist: existing?.fromPlaylist ?? false });
  }
  const ranked = [...byLocation.values()].flatMap((candidate) => {
    if (!isGuideAddress(candidate.location)) return [];
    const entry = input.index.lookup(candidate.location);
    const aliases = input.aliases.find((doc) => doc.guideLocation === candidate.location);
    return [{
      name: candidate.name, location: candidate.location, allowHttp: entry.allowHttp, ...(aliases ? { aliases } : {}),
      rank: rankOf(candidate.location, candidate.fromPlaylist, input.country),
    }];
  });
  return ranked.map((p, order) => ({ p, order })).sort((a, b) => a.p.rank - b.p.rank || a.order - b.order).map(({ p }) => p);
}

const RETRY_BASE_MS = 60_000;
const RETRY_MAX_MS = 21_600_000;
const MAX_FAILURES = 20;
const MAX_KEY_BYTES = 2_097_152;

/** Per provider, when its next automatic fetch may run and how often it failed in a row. */
export class RetryTable {
  readonly #entries = new Map<string, { nextMs: number; failures: number }>();
  #keys: string | null = null;
  #lastMs = -Infinity;

  /** Keeps the table only for the same provider list (within its size bound) and a clock that did not go back. */
  keep(keys: readonly string[], nowMs: number): void {
    if (!Number.isSafeInteger(nowMs) || nowMs < 0) throw new Error(RETRY_CLOCK_INVALID);
    const joined = JSON.stringify(keys);
    if (joined !== this.#keys || joined.length * 2 > MAX_KEY_BYTES || nowMs < this.#lastMs) this.#entries.clear();
    this.#keys = joined;
    this.#lastMs = nowMs;
  }

  clear(): void {
    this.#entries.clear();
    this.#keys = null;
  }

  waiting(key: string, nowMs: number): boolean {
    const entry = this.#entries.get(key);
    return entry !== undefined && nowMs < entry.nextMs;
  }

  forget(key: string): void {
    this.#entries.delete(key);
  }

  /** A failed fetch: 60 s, then doubling, at most 6 hours after the tenth failure in a row. */
  failed(key: string, nowMs: number): number {
    const failures = Math.min(MAX_FAILURES, (this.#entries.get(key)?.failures ?? 0) + 1);
    const wait = Math.min(RETRY_MAX_MS, RETRY_BASE_MS * 2 ** (failures - 1));
    this.#entries.set(key, { nextMs: nowMs + wait, failures });
    return wait;
  }
}
