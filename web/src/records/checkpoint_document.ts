// The saved scan checkpoint as the page builds and reads it: the reference form (candidates
// carry digests of their addresses instead of the addresses) and the packed form the core
// stores (categories listed once, digests in 43 characters, implied members left out), with
// the digests and fingerprints that bind them. The core checks every document again before it
// stores one; these rules make the page's documents pass and let a stored one be read back.
import { isOpaqueText } from '../native/reply_checks';
import type { ReconstructionFailure } from '../native/candidate_manifest_replies';
import type { CatalogSource, ChannelCandidate, ChannelGeography, GeographyProvenance } from './catalog_document';
import type { PreferredRegion } from './preferences';
import type { CheckpointMutation } from './record_writes';
import { checkEvidence, verdictOf, type Evidence, type Observation, type Verdict } from './health_record';

export const MAX_SCAN_CHECKPOINT_BYTES = 20_971_520;
export const SCAN_CHECKPOINT_MAX_AGE_MS = 604_800_000;
export const CHECKPOINT_INVALID = 'Scan checkpoint is invalid or cannot safely resume.';
export const CHECKPOINT_TOO_LARGE = 'Scan checkpoint exceeds the 20 MiB limit.';
export const LIST_LIMIT = 100_000;
const REVIEW_DIGEST_TAG = 'zorv-scan-reference-v3';
// Index tables of the packed form; their order is stored on disk.
const FIELDS = ['country', 'region', 'state'] as const;
const KINDS = ['provider', 'm3u', 'registry', 'user'] as const;
const SCOPES = ['channel-origin', 'provider-declared', 'country-group', 'user-reviewed'] as const;
export const STATUSES = new Set(['completed', 'failed', 'canceled']);

export type { ReconstructionFailure };

export class ScanReconstructionError extends Error {
  constructor(readonly code: ReconstructionFailure) {
    super('Saved scan could not safely resume. Rescan may be required.');
    this.name = 'ScanReconstructionError';
  }
}

export interface ReviewSourceEntry {
  sourceId: string;
  fingerprint: string;
  status: 'completed' | 'failed' | 'canceled';
  inspected: number;
  matched: number;
  warnings: number;
}

export interface ReviewCounts {
  inspected: number;
  matched: number;
  failedSources: number;
  canceledSources: number;
}

/** A reviewed candidate without its addresses: what the reference form keeps of it. */
export interface ReferenceCandidate {
  key: string;
  sourceId: string;
  sourceFingerprint: string;
  sessionRevision: string;
  channel: Omit<ChannelCandidate, 'urls'>;
  reference: { candidateDigest: string; urlHashes: string[] };
}

/** The reference (schema 2) document; `schemaVersion` 3 marks one expanded from the packed form. */
export interface ReferenceCheckpoint {
  schemaVersion: 2 | 3;
  jobId: string;
  createdAtMs: number;
  catalogRevision: string;
  policyFingerprint: string;
  sourceDefinitions: Array<{ source: CatalogSource; definitionFingerprint: string }>;
  budgetMs: number;
  platform: string;
  observerProfile: string;
  preferredRegion?: PreferredRegion;
  review: {
    sessionRevision: string;
    query: string;
    status: 'completed';
    sources: ReviewSourceEntry[];
    candidates: ReferenceCandidate[];
    counts: ReviewCounts;
  };
  observations: Observation[];
  publishedKeys: string[];
  reviewDigest: string;
}

const bytesOf = (text: string) => new TextEncoder().encode(text);

async function digest(value: unknown): Promise<Uint8Array> {
  const text = JSON.stringify(value);
  if (bytesOf(text).length > MAX_SCAN_CHECKPOINT_BYTES) throw new Error(CHECKPOINT_TOO_LARGE);
  return new Uint8Array(await crypto.subtle.digest('SHA-256', bytesOf(text)));
}

const hexOf = (bytes: Uint8Array) => [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');

/** The lower-case hexadecimal SHA-256 of a value's JSON text. */
export async function hashOf(value: unknown): Promise<string> {
  return hexOf(await digest(value));
}

export const isHash = (value: unknown): value is string => typeof value === 'string' && /^[0-9a-f]{64}$/.test(value);

/** A hash in the packed form: the unpadded URL-safe Base64 of its 32 bytes. */
export function packHash(hash: string): string {
  if (!isHash(hash)) throw new Error(CHECKPOINT_INVALID);
  const bytes = hash.match(/../g)!.map((pair) => parseInt(pair, 16));
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** The hash of a packed one; any other Base64 spelling of the same bytes is refused. */
export function unpackHash(text: unknown): string {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]{43}$/.test(text)) throw new Error(CHECKPOINT_INVALID);
  const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/') + '=');
  const hash = hexOf(Uint8Array.from(binary, (char) => char.charCodeAt(0)));
  if (packHash(hash) !== text) throw new Error(CHECKPOINT_INVALID);
  return hash;
}

export { isOpaqueText };

export const addressHash = (address: string) => hashOf(address);

/** The seven members of a source that a checkpoint is bound to. */
export const sourceTuple = (source: CatalogSource): unknown[] => [source.id, source.name, source.kind, source.location,
  source.allowHttp === true, source.contentKind ?? null, source.mediaMime ?? null];

export function fingerprintScanSource(source: CatalogSource): Promise<string> {
  return hashOf(sourceTuple(source));
}

interface ProviderRecord {
  id?: unknown;
  name?: unknown;
  location?: unknown;
  provenance?: unknown;
  allowHttp?: unknown;
}

/** A reviewed provider as the scan policy sees it. */
export function providerTuple(entry: unknown): unknown[] {
  const provider = (entry ?? {}) as ProviderRecord;
  return [provider.id ?? null, provider.name ?? null, provider.location ?? null, provider.provenance ?? null, provider.allowHttp === true];
}

/** Whether a reviewed provider lists this address source with the same HTTP permission. */
export function isListedByProvider(source: CatalogSource, providers: readonly unknown[] | null | undefined): boolean {
  return source.kind === 'url' && (providers ?? []).some((entry) => {
    const provider = (entry ?? {}) as ProviderRecord;
    return provider.location === source.location && (provider.allowHttp === true) === (source.allowHttp === true);
  });
}

export function fingerprintScanPolicy(policy: {
  providers: readonly unknown[] | null;
  preferredRegion?: PreferredRegion | undefined;
  budgetMs: number;
  platform: string;
  observerProfile: string;
  definitionFingerprints: readonly string[];
}): Promise<string> {
  const providers = policy.providers?.map(providerTuple) ?? null;
  const region = policy.preferredRegion;
  return hashOf([providers,
    region ? [region.country, region.state ?? null, region.postal ?? null, region.origin] : null,
    policy.budgetMs, policy.platform, policy.observerProfile, [...policy.definitionFingerprints]]);
}

const geographyTuple = (geography: ChannelGeography | undefined) =>
  geography ? [geography.country ?? null, geography.region ?? null, geography.state ?? null] : null;

/** The channel as its digests see it, with the given address list. */
export function channelTuple(channel: Omit<ChannelCandidate, 'urls'>, urls: readonly string[]): unknown[] {
  return [channel.sourceId, channel.providerId ?? null, channel.name, channel.category, [...urls],
    geographyTuple(channel.geography),
    channel.geographyProvenance?.map((entry) =>
      [entry.field, entry.value, entry.sourceId, entry.providerId ?? null, entry.kind, entry.scope]) ?? null];
}

export const candidateDigest = (channel: ChannelCandidate) => hashOf(channelTuple(channel, channel.urls));

/** What a checkpoint is built from: the scan's job, its review and its progress. */
export interface CheckpointInput {
  jobId: string;
  createdAtMs: number;
  catalogRevision: string;
  budgetMs: number;
  platform: string;
  observerProfile: string;
  providers: readonly unknown[] | null;
  preferredRegion?: PreferredRegion | undefined;
  /** The scan's sources; each must be an address source. */
  sources: readonly CatalogSource[];
  review: {
    sessionRevision: string;
    query?: string;
    sources: readonly ReviewSourceEntry[];
    candidates: ReadonlyArray<{ key: string; sourceId: string; sourceFingerprint: string; sessionRevision: string; channel: ChannelCandidate }>;
    counts: ReviewCounts;
  };
  observations: readonly Observation[];
  publishedKeys: readonly string[];
}

/**
 * An absolute http or https address without credentials whose path is not an account's
 * (a live, movie or series path of three segments, or an account playlist or API file).
 * A source location must in addition carry no query or fragment.
 */
export function isScanAddress(text: string, asSourceLocation = false): boolean {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if ((url.protocol !== 'https:' && url.protocol !== 'http:') || url.username !== '' || url.password !== '') return false;
  if (asSourceLocation && /[?#]/.test(text)) return false;
  let path: string;
  try {
    path = decodeURIComponent(url.pathname);
  } catch {
    return false;
  }
  const segments = path.split('/').filter((segment) => segment !== '');
  if (segments.length >= 3 && /^(live|movie|series)$/i.test(segments[0]!)) return false;
  return !/(^|\/)(get\.php|player_api\.php)$/i.test(path);
}

/** A source that a later scan can read again: an address without query, fragment or account path. */
export function isResumableSource(source: CatalogSource): boolean {
  if (source.kind !== 'url' || !isScanAddress(source.location, true)) return false;
  return new URL(source.location).protocol === 'https:' || source.allowHttp === true;
}

export function referenceTuple(review: ReferenceCheckpoint['review']): unknown[] {
  return [review.sessionRevision, review.query, review.status,
    review.sources.map((s) => [s.sourceId, s.fingerprint, s.status, s.inspected, s.matched, s.warnings]),
    countsTuple(review.counts),
    review.candidates.map((c) => [c.key, c.sourceId, c.sourceFingerprint, c.sessionRevision,
      channelTuple(c.channel, []), c.reference.candidateDigest, c.reference.urlHashes])];
}

const countsTuple = (counts: ReviewCounts) => [counts.inspected, counts.matched, counts.failedSources, counts.canceledSources];

/** The reference document of a scan; throws when a source cannot be resumed. */
export async function buildReferenceCheckpoint(input: CheckpointInput): Promise<ReferenceCheckpoint> {
  if (!isOpaqueText(input.jobId, 128) || input.sources.length > 100 || input.review.candidates.length > LIST_LIMIT) {
    throw new Error(CHECKPOINT_INVALID);
  }
  const sourceDefinitions = [];
  for (const source of input.sources) {
    if (!isResumableSource(source)) throw new Error(CHECKPOINT_INVALID);
    sourceDefinitions.push({ source, definitionFingerprint: await fingerprintScanSource(source) });
  }
  const hashes = new Map<string, string>();
  const candidates: ReferenceCandidate[] = [];
  for (const candidate of input.review.candidates) {
    const urlHashes: string[] = [];
    for (const url of candidate.channel.urls) {
      let hash = hashes.get(url);
      if (hash === undefined) hashes.set(url, (hash = await addressHash(url)));
      urlHashes.push(hash);
    }
    const { urls: _urls, ...channel } = candidate.channel;
    candidates.push({
      key: candidate.key, sourceId: candidate.sourceId, sourceFingerprint: candidate.sourceFingerprint,
      sessionRevision: candidate.sessionRevision, channel,
      reference: { candidateDigest: await candidateDigest(candidate.channel), urlHashes },
    });
  }
  const review: ReferenceCheckpoint['review'] = {
    sessionRevision: input.review.sessionRevision,
    query: input.review.query ?? '',
    status: 'completed',
    sources: input.review.sources.map((s) => ({
      sourceId: s.sourceId, fingerprint: s.fingerprint, status: s.status, inspected: s.inspected, matched: s.matched, warnings: s.warnings,
    })),
    candidates,
    counts: { ...input.review.counts },
  };
  const document: ReferenceCheckpoint = {
    schemaVersion: 2,
    jobId: input.jobId,
    createdAtMs: input.createdAtMs,
    catalogRevision: input.catalogRevision,
    policyFingerprint: await fingerprintScanPolicy({
      ...input, definitionFingerprints: sourceDefinitions.map((d) => d.definitionFingerprint),
    }),
    sourceDefinitions,
    budgetMs: input.budgetMs,
    platform: input.platform,
    observerProfile: input.observerProfile,
    review,
    observations: input.observations.map(plainObservation),
    publishedKeys: [...input.publishedKeys],
    reviewDigest: await hashOf(referenceTuple(review)),
  };
  if (input.preferredRegion) document.preferredRegion = input.preferredRegion;
  return document;
}

/** An observation with exactly its stored members. */
export function plainObservation(o: Observation): Observation {
  return { channelId: o.channelId, sourceId: o.sourceId, fingerprint: o.fingerprint, platform: o.platform,
    observedAt: o.observedAt, verdict: o.verdict, evidence: o.evidence };
}

const optional = <T>(value: T | undefined): T[] => (value === undefined ? [] : [value]);

function packGeography(geography: ChannelGeography | undefined): unknown[] {
  return geography ? [[optional(geography.country), optional(geography.region), optional(geography.state)]] : [];
}

function packProvenance(entries: readonly GeographyProvenance[] | undefined): unknown[] {
  if (!entries) return [];
  return [entries.map((e) => [FIELDS.indexOf(e.field), e.value, optional(e.providerId), KINDS.indexOf(e.kind), SCOPES.indexOf(e.scope)])];
}

const packedDigestInput = (document: Record<string, unknown>, review: Record<string, unknown>) => [
  REVIEW_DIGEST_TAG, document['categoryTable'], review['sessionRevision'], review['query'], review['status'],
  (review['sources'] as ReviewSourceEntry[]).map((s) => [s.sourceId, s.fingerprint, s.status, s.inspected, s.matched, s.warnings]),
  countsTuple(review['counts'] as ReviewCounts), review['candidates'],
];

/** The packed (schema 3) document of a reference one, as text the core accepts. */
export async function packCheckpoint(reference: ReferenceCheckpoint): Promise<Record<string, unknown>> {
  const sourceIndex = new Map(reference.review.sources.map((s, index) => [s.sourceId, index]));
  const categoryTable: string[] = [];
  const categories = new Map<string, number>();
  const keyIndex = new Map<string, number>();
  const tuples = reference.review.candidates.map((c, index) => {
    keyIndex.set(c.key, index);
    let category = categories.get(c.channel.category);
    if (category === undefined) {
      category = categoryTable.push(c.channel.category) - 1;
      categories.set(c.channel.category, category);
    }
    const at = sourceIndex.get(c.sourceId);
    if (at === undefined) throw new Error(CHECKPOINT_INVALID);
    return [c.key, at, optional(c.channel.providerId), c.channel.name, category, packGeography(c.channel.geography),
      packProvenance(c.channel.geographyProvenance), packHash(c.reference.candidateDigest), c.reference.urlHashes.map(packHash)];
  });
  const indexOf = (key: string) => {
    const index = keyIndex.get(key);
    if (index === undefined) throw new Error(CHECKPOINT_INVALID);
    return index;
  };
  const { review } = reference;
  const packedReview = { sessionRevision: review.sessionRevision, query: review.query, status: review.status,
    sources: review.sources, counts: review.counts, candidates: tuples };
  const document: Record<string, unknown> = {
    schemaVersion: 3, jobId: reference.jobId, createdAtMs: reference.createdAtMs, catalogRevision: reference.catalogRevision,
    budgetMs: reference.budgetMs, platform: reference.platform, observerProfile: reference.observerProfile,
    policyFingerprint: reference.policyFingerprint, sourceDefinitions: reference.sourceDefinitions,
  };
  if (reference.preferredRegion) document['preferredRegion'] = reference.preferredRegion;
  Object.assign(document, {
    review: packedReview,
    observations: reference.observations.map((o) => [indexOf(o.channelId), o.observedAt, o.verdict, o.evidence]),
    publishedIndices: reference.publishedKeys.map(indexOf),
    categoryTable,
  });
  document['reviewDigest'] = await hashOf(packedDigestInput(document, packedReview));
  if (bytesOf(JSON.stringify(document)).length > MAX_SCAN_CHECKPOINT_BYTES) throw new Error(CHECKPOINT_TOO_LARGE);
  return document;
}

export const invalid = (): never => {
  throw new Error(CHECKPOINT_INVALID);
};

export const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export function list(value: unknown, max = LIST_LIMIT): unknown[] {
  return Array.isArray(value) && value.length <= max ? value : invalid();
}

function index(value: unknown, size: number): number {
  return Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) < size ? (value as number) : invalid();
}

export function count(value: unknown): number {
  return Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) <= LIST_LIMIT ? (value as number) : invalid();
}

function text(value: unknown, limit: number, allowEmpty = false): string {
  if (typeof value !== 'string' || bytesOf(value).length > limit || (!allowEmpty && value === '')) return invalid();
  return value;
}

/** An optional-value list: [] for absent, [value] for present. */
function slot(value: unknown, limit: number): string | undefined {
  const entries = list(value, 1);
  return entries.length === 0 ? undefined : text(entries[0], limit);
}

function observationOf(value: unknown, candidate: ReferenceCandidate, platform: string, createdAtMs: number): Observation {
  const tuple = list(value, 4);
  if (tuple.length !== 4) invalid();
  const [, observedAt, verdict, evidenceValue] = tuple;
  if (!Number.isSafeInteger(observedAt) || (observedAt as number) < createdAtMs ||
    (observedAt as number) >= createdAtMs + SCAN_CHECKPOINT_MAX_AGE_MS) invalid();
  let evidence: Evidence;
  try {
    evidence = checkEvidence(evidenceValue);
  } catch {
    return invalid();
  }
  const derived: Verdict = verdictOf(evidence);
  if (derived !== verdict || derived === 'Canceled' || derived === 'NotChecked') invalid();
  return { channelId: candidate.key, sourceId: candidate.sourceId, fingerprint: candidate.sourceFingerprint,
    platform, observedAt: observedAt as number, verdict: derived, evidence };
}

function candidateOf(value: unknown, sources: readonly ReviewSourceEntry[], table: readonly string[], sessionRevision: string): ReferenceCandidate {
  const t = list(value, 9);
  if (t.length !== 9) invalid();
  const source = sources[index(t[1], sources.length)]!;
  const channel: ReferenceCandidate['channel'] = {
    sourceId: source.sourceId, name: text(t[3], 16_384, true), category: table[index(t[4], table.length)]!,
  };
  const providerId = slot(t[2], 16_384);
  if (providerId !== undefined) channel.providerId = providerId;
  const geography = list(t[5], 1);
  if (geography.length === 1) {
    const parts = list(geography[0], 3);
    if (parts.length !== 3) invalid();
    const value: ChannelGeography = {};
    FIELDS.forEach((field, at) => {
      const part = slot(parts[at], 32);
      if (part !== undefined) value[field] = part;
    });
    channel.geography = value;
  }
  const provenance = list(t[6], 1);
  if (provenance.length === 1) {
    channel.geographyProvenance = list(provenance[0], 3).map((entry) => {
      const e = list(entry, 5);
      if (e.length !== 5) invalid();
      const record: GeographyProvenance = {
        field: FIELDS[index(e[0], 3)]!, value: text(e[1], 32), sourceId: source.sourceId,
        kind: KINDS[index(e[3], 4)]!, scope: SCOPES[index(e[4], 4)]!,
      };
      const provider = slot(e[2], 16_384);
      if (provider !== undefined) record.providerId = provider;
      return record;
    });
  }
  const urlHashes = list(t[8], 16).map(unpackHash);
  if (urlHashes.length === 0 || new Set(urlHashes).size !== urlHashes.length) invalid();
  return {
    key: isOpaqueText(t[0]) ? t[0] : invalid(), sourceId: source.sourceId, sourceFingerprint: source.fingerprint, sessionRevision,
    channel, reference: { candidateDigest: unpackHash(t[7]), urlHashes },
  };
}

/**
 * Reads a packed document into its reference form (keeping `schemaVersion` 3): every tuple
 * decoded within its index bounds, categories in order of first use and all used, the packed
 * review digest recomputed. Throws "Scan checkpoint is invalid or cannot safely resume."
 */
export async function expandPackedCheckpoint(value: unknown): Promise<ReferenceCheckpoint> {
  if (!isObject(value) || value['schemaVersion'] !== 3) return invalid();
  const review = isObject(value['review']) ? value['review'] : invalid();
  const sessionRevision = isOpaqueText(review['sessionRevision']) ? review['sessionRevision'] : invalid();
  if (review['status'] !== 'completed') invalid();
  const sources = list(review['sources'], 100).map((entry) => {
    if (!isObject(entry) || !isOpaqueText(entry['sourceId']) || !isOpaqueText(entry['fingerprint']) ||
      !STATUSES.has(entry['status'] as string)) return invalid();
    return { sourceId: entry['sourceId'], fingerprint: entry['fingerprint'], status: entry['status'] as ReviewSourceEntry['status'],
      inspected: count(entry['inspected']), matched: count(entry['matched']), warnings: count(entry['warnings']) };
  });
  const table = list(value['categoryTable']).map((entry) => text(entry, 16_384, true));
  if (new Set(table).size !== table.length) invalid();
  const candidates = list(review['candidates']).map((entry) => candidateOf(entry, sources, table, sessionRevision));
  let used = 0;
  for (const candidate of candidates) {
    const at = table.indexOf(candidate.channel.category);
    if (at === used) used += 1;
    else if (at > used) invalid();
  }
  if (used !== table.length || new Set(candidates.map((c) => c.key)).size !== candidates.length) invalid();
  const createdAtMs = Number.isSafeInteger(value['createdAtMs']) && (value['createdAtMs'] as number) >= 0 ? (value['createdAtMs'] as number) : invalid();
  const platform = isOpaqueText(value['platform']) ? value['platform'] : invalid();
  const seen = new Set<number>();
  const observations = list(value['observations']).map((entry) => {
    const at = index(list(entry, 4)[0], candidates.length);
    if (seen.has(at)) invalid();
    seen.add(at);
    return observationOf(entry, candidates[at]!, platform, createdAtMs);
  });
  const observed = new Map(observations.map((o) => [o.channelId, o.verdict]));
  const publishedKeys = list(value['publishedIndices']).map((entry) => {
    const key = candidates[index(entry, candidates.length)]!.key;
    const verdict = observed.get(key);
    return verdict === 'Reachable' || verdict === 'PlayedHere' ? key : invalid();
  });
  if (new Set(publishedKeys).size !== publishedKeys.length) invalid();
  if (!isHash(value['reviewDigest']) || value['reviewDigest'] !== await hashOf(packedDigestInput(value, review))) invalid();
  const sourceDefinitions = list(value['sourceDefinitions'], 100).map((entry) =>
    isObject(entry) && isObject(entry['source']) && isHash(entry['definitionFingerprint'])
      ? { source: entry['source'] as unknown as CatalogSource, definitionFingerprint: entry['definitionFingerprint'] }
      : invalid());
  const expanded: ReferenceCheckpoint = {
    schemaVersion: 3,
    jobId: isOpaqueText(value['jobId'], 128) ? value['jobId'] : invalid(),
    createdAtMs,
    catalogRevision: typeof value['catalogRevision'] === 'string' ? value['catalogRevision'] : invalid(),
    policyFingerprint: isHash(value['policyFingerprint']) ? value['policyFingerprint'] : invalid(),
    sourceDefinitions,
    budgetMs: [20_000, 45_000, 60_000].includes(value['budgetMs'] as number) ? (value['budgetMs'] as number) : invalid(),
    platform,
    observerProfile: isOpaqueText(value['observerProfile']) ? value['observerProfile'] : invalid(),
    review: {
      sessionRevision, query: text(review['query'], 256, true), status: 'completed', sources, candidates,
      counts: isObject(review['counts'])
        ? { inspected: count(review['counts']['inspected']), matched: count(review['counts']['matched']),
          failedSources: count(review['counts']['failedSources']), canceledSources: count(review['counts']['canceledSources']) }
        : invalid(),
    },
    observations,
    publishedKeys,
    reviewDigest: value['reviewDigest'] as string,
  };
  if (isObject(value['preferredRegion'])) expanded.preferredRegion = value['preferredRegion'] as unknown as PreferredRegion;
  for (const definition of sourceDefinitions) {
    if (definition.definitionFingerprint !== await fingerprintScanSource(definition.source)) invalid();
  }
  return expanded;
}

/** A checkpoint mutation as the core takes it; throws on any other shape. */
export function validateScanCheckpointMutation(value: unknown): CheckpointMutation {
  if (!isObject(value)) return invalid();
  const keys = Object.keys(value).sort().join(',');
  switch (value['kind']) {
    case 'save':
      if (keys !== 'checkpoint,kind' || typeof value['checkpoint'] !== 'string') invalid();
      if (bytesOf(value['checkpoint'] as string).length > MAX_SCAN_CHECKPOINT_BYTES) invalid();
      break;
    case 'discard':
      if (keys !== 'jobId,kind' || !isOpaqueText(value['jobId'])) invalid();
      break;
    case 'advance': {
      if (keys !== 'jobId,kind,observations,publishedKeys,reviewDigest' || !isOpaqueText(value['jobId'], 128) ||
        !isHash(value['reviewDigest'])) invalid();
      const channels = list(value['observations']).map((o) => (isObject(o) && isOpaqueText(o['channelId']) ? o['channelId'] : invalid()));
      const published = list(value['publishedKeys']).map((key) => (isOpaqueText(key) ? key : invalid()));
      if (new Set(channels).size !== channels.length || new Set(published).size !== published.length) invalid();
      if (bytesOf(JSON.stringify(value)).length > MAX_SCAN_CHECKPOINT_BYTES) invalid();
      break;
    }
    default:
      invalid();
  }
  return value as unknown as CheckpointMutation;
}

/** The keys one window publishes: at most 256 distinct opaque keys. */
export function validateScanWindowPublishedKeys(value: unknown): string[] {
  const keys = list(value, 256).map((key) => (isOpaqueText(key) ? key : invalid()));
  if (new Set(keys).size !== keys.length) invalid();
  return keys;
}

/** Whether a saved scan may continue now, against this catalog revision and scan policy. */
export function canResumeScanCheckpoint(
  checkpoint: Pick<ReferenceCheckpoint, 'createdAtMs' | 'catalogRevision' | 'policyFingerprint'>,
  now: number,
  catalogRevision: string,
  policyFingerprint: string,
): boolean {
  return now >= checkpoint.createdAtMs && now - checkpoint.createdAtMs < SCAN_CHECKPOINT_MAX_AGE_MS &&
    checkpoint.catalogRevision === catalogRevision && checkpoint.policyFingerprint === policyFingerprint;
}

/**
 * The stored candidates with their addresses found again in a fresh pass over the same
 * sources: each candidate takes the fresh channel whose digest it names. A stored address
 * that no fresh channel of its source has is `original-url-missing`; a channel that changed
 * otherwise is `candidate-digest-mismatch`.
 */
export async function restoreCandidates(
  stored: readonly ReferenceCandidate[],
  fresh: ReadonlyArray<{ sourceId: string; channel: ChannelCandidate }>,
): Promise<Map<string, ChannelCandidate>> {
  const byDigest = new Map<string, ChannelCandidate>();
  const hashesBySource = new Map<string, Set<string>>();
  let hashed = 0;
  for (const { sourceId, channel } of fresh) {
    byDigest.set(await candidateDigest(channel), channel);
    const hashes = hashesBySource.get(sourceId) ?? new Set<string>();
    for (const url of channel.urls) hashes.add(await addressHash(url));
    hashesBySource.set(sourceId, hashes);
    // Long passes yield to the page now and then.
    if (++hashed % 256 === 0) await new Promise((resolve) => setTimeout(resolve, 0));
  }
  const restored = new Map<string, ChannelCandidate>();
  for (const candidate of stored) {
    const channel = byDigest.get(candidate.reference.candidateDigest);
    if (channel && channel.sourceId === candidate.sourceId) {
      restored.set(candidate.key, channel);
      continue;
    }
    const known = hashesBySource.get(candidate.sourceId);
    if (!known || candidate.reference.urlHashes.some((hash) => !known.has(hash))) {
      throw new ScanReconstructionError('original-url-missing');
    }
    throw new ScanReconstructionError('candidate-digest-mismatch');
  }
  return restored;
}
