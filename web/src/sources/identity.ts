// Channel identity across refreshes: a refreshed source's candidates take the identities of
// the saved channels they continue, so favourites, history and health follow a channel when
// its address, name or geography changes. Synchronous; runs on the page.
import { boundedText } from '../native/bridge';
import type { CatalogChannel, ChannelGeography, GeographyProvenance } from '../records/catalog_document';
import { PLAYLIST_ENTRY_LIMIT, PlaylistError, type ChannelCandidate } from './playlist';

const LONG_TEXT = 16_384;
const SCOPE_INVALID = 'Channel reconciliation scope is invalid.';
const scopeError = () => new PlaylistError('identity', SCOPE_INVALID);

/** Keys that repeat within a source's full list and so cannot carry an identity on their own. */
export interface ReconciliationScope {
  sourceId: string;
  ambiguousProviderKeys: string[];
  ambiguousMetadataKeys: string[];
}

export type IdentityGenerator = () => string;

const folded = (text: string) => text.normalize('NFKC').trim().toLocaleLowerCase('en-US');

function exactKey(c: ChannelCandidate): string {
  return JSON.stringify([c.sourceId, c.providerId ?? null, c.name, c.category, c.urls]);
}

const provenanceRows = (c: ChannelCandidate) =>
  c.geographyProvenance?.map((p) => [p.field, p.value, p.sourceId, p.providerId ?? null, p.kind, p.scope]) ?? null;

function fullKey(c: ChannelCandidate): string {
  const g = c.geography;
  const geography = g ? [g.country ?? null, g.region ?? null, g.state ?? null] : null;
  return JSON.stringify([c.sourceId, c.providerId ?? null, c.name, c.category, c.urls, geography, provenanceRows(c)]);
}

const metadataKeyFolded = (c: ChannelCandidate, fold: (text: string) => string) =>
  JSON.stringify([c.sourceId, c.providerId ?? '', fold(c.name), fold(c.category)]);

export const metadataKey = (c: ChannelCandidate) => metadataKeyFolded(c, folded);

export const providerKey = (c: ChannelCandidate) => JSON.stringify([c.sourceId, c.providerId]);

/**
 * A channel's key within the catalog: its source id and channel id. The source id's length first
 * keeps the key one-to-one without escaping either text, and costs one short string per channel.
 */
export const channelKey = (sourceId: string, channelId: string) => `${sourceId.length}:${sourceId}${channelId}`;

const LIVE_EVENT_WORDS = [' at ', ' vs ', ' vs. ', ' v '];

function isLiveEvent(c: ChannelCandidate, fold: (text: string) => string = folded): boolean {
  if (fold(c.category) !== 'live events') return false;
  const name = c.name.normalize('NFKC').toLowerCase();
  return LIVE_EVENT_WORDS.some((word) => name.includes(word));
}

function groupBy<T>(items: readonly T[], key: (item: T) => string): Map<string, T[]> {
  const groups = new Map<string, T[]>();
  for (const item of items) {
    const k = key(item);
    const group = groups.get(k);
    if (group) group.push(item);
    else groups.set(k, [item]);
  }
  return groups;
}

function countBy<T>(items: readonly T[], key: (item: T) => string | undefined): Map<string, number> {
  const counts = new Map<string, number>();
  for (const item of items) {
    const k = key(item);
    if (k !== undefined) counts.set(k, (counts.get(k) ?? 0) + 1);
  }
  return counts;
}

/** Every provider and metadata key that occurs more than once in a source's full list. */
export function buildReconciliationScope(sourceId: string, candidates: readonly ChannelCandidate[]): ReconciliationScope {
  if (candidates.length > PLAYLIST_ENTRY_LIMIT || candidates.some((c) => c.sourceId !== sourceId)) throw scopeError();
  const repeated = (counts: Map<string, number>) => [...counts].filter(([, n]) => n > 1).map(([k]) => k);
  return {
    sourceId,
    ambiguousProviderKeys: repeated(countBy(candidates, (c) => (c.providerId === undefined ? undefined : providerKey(c)))),
    ambiguousMetadataKeys: repeated(countBy(candidates, metadataKey)),
  };
}

function scopeKeys(list: unknown, sourceId: string, arity: number): Set<string> {
  if (!Array.isArray(list) || list.length > PLAYLIST_ENTRY_LIMIT) throw scopeError();
  const keys = new Set<string>();
  for (const entry of list) {
    if (typeof entry !== 'string' || keys.has(entry)) throw scopeError();
    let parts: unknown;
    try {
      parts = JSON.parse(entry);
    } catch {
      throw scopeError();
    }
    const valid =
      Array.isArray(parts) &&
      parts.length === arity &&
      parts.every((part) => boundedText(part, LONG_TEXT, true)) &&
      parts[0] === sourceId &&
      JSON.stringify(parts) === entry;
    if (!valid) throw scopeError();
    keys.add(entry);
  }
  return keys;
}

function checkScope(scope: ReconciliationScope, incoming: readonly ChannelCandidate[]) {
  const record = scope as unknown as Record<string, unknown>;
  const members = Object.keys(record);
  const expected = ['sourceId', 'ambiguousProviderKeys', 'ambiguousMetadataKeys'];
  if (members.length !== 3 || !expected.every((m) => members.includes(m))) throw scopeError();
  const { sourceId } = scope;
  if (!boundedText(sourceId, LONG_TEXT, true) || incoming.some((c) => c.sourceId !== sourceId)) throw scopeError();
  return {
    providers: scopeKeys(scope.ambiguousProviderKeys, sourceId, 2),
    metadata: scopeKeys(scope.ambiguousMetadataKeys, sourceId, 4),
  };
}

const GEOGRAPHY_FIELDS = ['country', 'region', 'state'] as const;

function geographyAgrees(a: ChannelGeography | undefined, b: ChannelGeography | undefined): boolean {
  return GEOGRAPHY_FIELDS.every((f) => a?.[f] === undefined || b?.[f] === undefined || a[f] === b[f]);
}

const provenanceText = (c: ChannelCandidate) => JSON.stringify(provenanceRows(c));

/** Existing geography overlaid by the candidate's; provenance follows the value it describes. */
function mergedGeography(candidate: ChannelCandidate, existing: CatalogChannel | undefined) {
  const geography: ChannelGeography = { ...existing?.geography, ...candidate.geography };
  if (geography.state !== undefined && !geography.state.startsWith(`${geography.country}-`)) delete geography.state;
  const provenance: GeographyProvenance[] = [];
  for (const field of GEOGRAPHY_FIELDS) {
    const value = geography[field];
    if (value === undefined) continue;
    const describes = (p: GeographyProvenance) => p.field === field && p.value === value;
    const entry = candidate.geographyProvenance?.find(describes) ?? existing?.geographyProvenance?.find(describes);
    if (entry) provenance.push(entry);
  }
  return { geography, provenance };
}

/**
 * The incoming candidates with identities: each keeps the identity of the saved channel it
 * continues (same record, same provider id, or same name and category), else gets a fresh one.
 * `existing` holds the saved channels of the same source.
 */
export function reconcileIdentities(
  incoming: readonly ChannelCandidate[],
  existing: readonly CatalogChannel[],
  generate: IdentityGenerator = () => crypto.randomUUID(),
  scope?: ReconciliationScope,
): CatalogChannel[] {
  return incoming.map(identityReconciler(incoming, existing, generate, scope));
}

/**
 * `reconcileIdentities` a slice at a time: a list of up to 100,000 channels is reconciled in
 * steps of `step` candidates with the page's events handled in between, with the same answer.
 */
export async function reconcileIdentitiesInSteps(
  incoming: readonly ChannelCandidate[],
  existing: readonly CatalogChannel[],
  step = 4_096,
  generate: IdentityGenerator = () => crypto.randomUUID(),
): Promise<CatalogChannel[]> {
  const assign = identityReconciler(incoming, existing, generate);
  const channels: CatalogChannel[] = [];
  for (let at = 0; at < incoming.length; at += step) {
    if (at > 0) await new Promise((resume) => setTimeout(resume, 0));
    for (const candidate of incoming.slice(at, at + step)) channels.push(assign(candidate));
  }
  return channels;
}

// Everything the reconciliation learns of both lists up front, and the assignment of one
// incoming candidate after another (in order: earlier candidates take identities first).
function identityReconciler(
  incoming: readonly ChannelCandidate[],
  existing: readonly CatalogChannel[],
  generate: IdentityGenerator,
  scope?: ReconciliationScope,
): (candidate: ChannelCandidate) => CatalogChannel {
  const ambiguous = scope ? checkScope(scope, incoming) : undefined;
  // A large list repeats its names and categories: each distinct text is folded once per call.
  const foldedTexts = new Map<string, string>();
  const fold = (text: string) => {
    let result = foldedTexts.get(text);
    if (result === undefined) foldedTexts.set(text, (result = folded(text)));
    return result;
  };
  const metadataOf = (c: ChannelCandidate) => metadataKeyFolded(c, fold);
  const byFull = groupBy(existing, fullKey);
  const byExact = scope ? groupBy(existing, exactKey) : undefined;
  const byProvider = groupBy(
    existing.filter((c) => c.providerId !== undefined),
    providerKey,
  );
  const byMetadata = groupBy(existing, metadataOf);
  // Counted over the incoming list only once a saved channel shares a key (never for a new source).
  let incomingFull: Map<string, number> | undefined;
  let incomingMetadata: Map<string, number> | undefined;
  const incomingProvider = countBy(incoming, (c) => (c.providerId === undefined ? undefined : providerKey(c)));
  const byId = new Map(existing.map((c) => [c.id, c]));
  const taken = new Set<string>();

  const matchRecord = (c: ChannelCandidate): string | undefined => {
    if (byFull.size === 0 && !byExact) return undefined;
    const key = fullKey(c);
    let found = byFull.get(key) ?? [];
    if (found.length === 0 && byExact) {
      const provenance = provenanceText(c);
      found = (byExact.get(exactKey(c)) ?? []).filter(
        (e) => geographyAgrees(e.geography, c.geography) && (!c.geographyProvenance || provenanceText(e) === provenance),
      );
    }
    const only = found[0];
    if (found.length === 1 && only && !taken.has(only.id)) return only.id;
    if (scope && found.length > 1 && (incomingFull ??= countBy(incoming, fullKey)).get(key) === 1 && new Set(found.map(fullKey)).size === 1) {
      const smallest = found.map((e) => e.id).reduce((a, b) => (b < a ? b : a));
      if (!taken.has(smallest)) return smallest;
    }
    return undefined;
  };

  const matchKeys = (c: ChannelCandidate): string | undefined => {
    if (c.providerId !== undefined && !isLiveEvent(c, fold)) {
      const key = providerKey(c);
      if (incomingProvider.get(key) === 1 && !ambiguous?.providers.has(key)) {
        const found = byProvider.get(key) ?? [];
        const only = found[0];
        if (!only) return `provider:${encodeURIComponent(c.sourceId)}:${encodeURIComponent(c.providerId)}`;
        if (found.length === 1 && !isLiveEvent(only, fold)) return only.id;
      }
    }
    if (byMetadata.size === 0) return undefined;
    const key = metadataOf(c);
    const found = byMetadata.get(key) ?? [];
    if (found.length === 1 && (incomingMetadata ??= countBy(incoming, metadataOf)).get(key) === 1 && !ambiguous?.metadata.has(key)) {
      return found[0]?.id;
    }
    return undefined;
  };

  return (candidate) => {
    let id = matchRecord(candidate) ?? matchKeys(candidate);
    if (id === undefined || taken.has(id)) {
      id = generate();
      if (taken.has(id)) throw new PlaylistError('identity', 'The identity generator returned a duplicate identity.');
    }
    taken.add(id);
    const channel: CatalogChannel = {
      id,
      sourceId: candidate.sourceId,
      name: candidate.name,
      category: candidate.category,
      urls: [...candidate.urls],
    };
    if (candidate.providerId !== undefined) channel.providerId = candidate.providerId;
    const { geography, provenance } = mergedGeography(candidate, byId.get(id));
    if (Object.keys(geography).length > 0) channel.geography = geography;
    if (provenance.length > 0) channel.geographyProvenance = provenance;
    return channel;
  };
}
