// Channel names and demotions from the public channel database, used to widen a search to a
// provider's other names and to rank closed, replaced, adult or blocklisted channels last.
// The worker builds the metadata from the database's channels document and its optional
// blocklist (both read as a whole or not at all); the page checks the reply and indexes it.

export const METADATA_ID_LIMIT = 100_000;
export const METADATA_DOCUMENT_BYTES = 20_971_520;
export const ID_CHARACTERS = 256;
export const NAME_CHARACTERS = 512;
export const NAMES_PER_CHANNEL = 32;
/** More matching identities than this give no alias hints at all. */
export const ALIAS_HINT_LIMIT = 5_000;
/** More demoted identities than this are not sent. */
export const DEMOTED_HINT_LIMIT = 50_000;
const HINT_ID_BYTES = 256;

export const METADATA_INVALID = 'Channel discovery metadata is invalid or exceeds its limits.';

/** Parallel lists: `names[i]` and `demoted[i]` belong to `ids[i]`. */
export interface DiscoveryMetadata {
  ids: string[];
  names: string[][];
  demoted: boolean[];
}

export type DiscoveryHints = {
  aliasProviderIds?: string[];
  demotedProviderIds?: string[];
};

class Malformed extends Error {}

const reject = (): never => {
  throw new Malformed();
};

/** Counts code points, so a name in a script outside the basic plane is not cut short. */
function characters(value: unknown, max: number): value is string {
  if (typeof value !== 'string' || value.length === 0) return false;
  if (value.length <= max) return true;
  if (value.length > 2 * max) return false;
  let count = 0;
  for (const _ of value) if (++count > max) return false;
  return true;
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function records(text: unknown): Record<string, unknown>[] {
  if (typeof text !== 'string' || text.length > METADATA_DOCUMENT_BYTES ||
    new TextEncoder().encode(text).length > METADATA_DOCUMENT_BYTES) reject();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text as string);
  } catch {
    return reject();
  }
  if (!Array.isArray(parsed) || parsed.length > METADATA_ID_LIMIT || !parsed.every(isRecord)) reject();
  return parsed as Record<string, unknown>[];
}

const optionalReference = (value: unknown) => value === undefined || value === null || characters(value, ID_CHARACTERS);

/**
 * The metadata of a channels document and an optional blocklist. Any malformed record or
 * value rejects the whole input: a half-read document would demote or alias the wrong set.
 */
export function buildDiscoveryMetadata(channels: unknown, blocklist?: unknown): DiscoveryMetadata {
  const blocked = new Set<string>();
  if (blocklist !== undefined) {
    for (const entry of records(blocklist)) {
      if (!characters(entry['channel'], ID_CHARACTERS)) reject();
      blocked.add(entry['channel'] as string);
    }
  }
  const metadata: DiscoveryMetadata = { ids: [], names: [], demoted: [] };
  const seen = new Set<string>();
  for (const channel of records(channels)) {
    const { id, name, alt_names: alternatives, closed, replaced_by: replacedBy, is_nsfw: adult } = channel;
    if (!characters(id, ID_CHARACTERS) || seen.has(id) || !characters(name, NAME_CHARACTERS)) reject();
    if (!Array.isArray(alternatives) || alternatives.length > NAMES_PER_CHANNEL ||
      !alternatives.every((alternative) => characters(alternative, NAME_CHARACTERS))) reject();
    if (!optionalReference(closed) || !optionalReference(replacedBy) || (adult !== undefined && typeof adult !== 'boolean')) reject();
    seen.add(id as string);
    const names = [...new Set([name as string, ...(alternatives as string[])])].slice(0, NAMES_PER_CHANNEL);
    metadata.ids.push(id as string);
    metadata.names.push(names);
    metadata.demoted.push((closed ?? null) !== null || (replacedBy ?? null) !== null || adult === true || blocked.has(id as string));
  }
  return metadata;
}

/** The worker's answer: `{metadata}`, or `{error: true}` for anything it could not read. */
export function handleDiscoveryMetadataRequest(request: unknown): { metadata: DiscoveryMetadata } | { error: true } {
  try {
    const { channels, blocklist } = (isRecord(request) ? request : {}) as { channels?: unknown; blocklist?: unknown };
    return { metadata: buildDiscoveryMetadata(channels, blocklist) };
  } catch {
    return { error: true };
  }
}

/** A worker's metadata under the same limits the worker applies; anything else is refused. */
export function checkDiscoveryMetadata(value: unknown): DiscoveryMetadata {
  const fail = (): never => {
    throw new Error(METADATA_INVALID);
  };
  if (!isRecord(value)) return fail();
  const { ids, names, demoted } = value;
  if (!Array.isArray(ids) || !Array.isArray(names) || !Array.isArray(demoted) || ids.length > METADATA_ID_LIMIT ||
    names.length !== ids.length || demoted.length !== ids.length) fail();
  const seen = new Set<string>();
  (ids as unknown[]).forEach((id, index) => {
    const list = (names as unknown[])[index];
    if (!characters(id, ID_CHARACTERS) || seen.has(id) || typeof (demoted as unknown[])[index] !== 'boolean' ||
      !Array.isArray(list) || list.length === 0 || list.length > NAMES_PER_CHANNEL ||
      !list.every((name) => characters(name, NAME_CHARACTERS))) fail();
    seen.add(id as string);
  });
  return value as unknown as DiscoveryMetadata;
}

/** How names and queries compare: compatibility forms folded and lower-cased. */
export const foldName = (text: string) => text.normalize('NFKC').toLowerCase();

const stem = (providerId: string) => {
  const at = providerId.indexOf('@');
  return at < 0 ? providerId : providerId.slice(0, at);
};

export interface DiscoveryIndex {
  /** The names of a provider identity; a feed ("channel@feed") shares its channel's. */
  lookup(providerId: string): { names: readonly string[]; demoted: boolean } | undefined;
  /** Identities with a name containing every word of `query`; empty when more than `limit` match. */
  matchIds(query: string, limit: number): string[];
  demotedIds(): string[];
}

export function createDiscoveryIndex(metadata: DiscoveryMetadata): DiscoveryIndex {
  const byId = new Map<string, { names: readonly string[]; demoted: boolean }>();
  metadata.ids.forEach((id, index) => byId.set(id, { names: metadata.names[index]!, demoted: metadata.demoted[index]! }));
  let folded: Array<[string, string[]]> | undefined;
  return {
    lookup: (providerId) => byId.get(stem(providerId)),
    matchIds(query, limit) {
      const words = foldName(query).split(/\s+/u).filter((word) => word !== '');
      folded ??= metadata.ids.map((id, index) => [id, metadata.names[index]!.map(foldName)]);
      const found: string[] = [];
      for (const [id, names] of folded) {
        if (!names.some((name) => words.every((word) => name.includes(word)))) continue;
        if (found.length === limit) return [];
        found.push(id);
      }
      return found;
    },
    demotedIds: () => metadata.ids.filter((_, index) => metadata.demoted[index]),
  };
}

const encoder = new TextEncoder();
// eslint-disable-next-line no-control-regex
const CORE_REFUSED = /[\u0000-\u001f\u007f-\u009f@]/;
/** What the core accepts as a provider identity in an activation request. */
const sendable = (id: string) => !CORE_REFUSED.test(id) && id.length <= HINT_ID_BYTES && encoder.encode(id).length <= HINT_ID_BYTES;

/**
 * The hints an activation carries for `query`: identities whose names match it (none when more
 * than 5,000 do, and none for a blank query, which the core refuses with aliases) and the
 * demoted identities when there are at most 50,000.
 */
export function discoveryHintsOf(index: DiscoveryIndex | undefined, query: string): DiscoveryHints {
  if (!index) return {};
  const hints: DiscoveryHints = {};
  if (query.trim() !== '') {
    const alias = index.matchIds(query, ALIAS_HINT_LIMIT).filter(sendable);
    if (alias.length > 0) hints.aliasProviderIds = alias;
  }
  const demoted = index.demotedIds().filter(sendable);
  if (demoted.length > 0 && demoted.length <= DEMOTED_HINT_LIMIT) hints.demotedProviderIds = demoted;
  return hints;
}

export const ACTIVATION_REQUEST_BYTES = 1_048_576;

/**
 * `request` with as many of the hints as keep it within the activation request's 1 MiB. The
 * demoted list is left out first, then the aliases: without them the core still checks every
 * channel the query names by its own name, and only the order or the reach of the search shrinks.
 */
export function withDiscoveryHints<T extends object>(request: T, hints: DiscoveryHints): T & DiscoveryHints {
  const { aliasProviderIds } = hints;
  for (const attempt of [hints, aliasProviderIds ? { aliasProviderIds } : {}]) {
    const extended = { ...request, ...attempt };
    if (encoder.encode(JSON.stringify(extended)).length <= ACTIVATION_REQUEST_BYTES) return extended;
  }
  return { ...request };
}
