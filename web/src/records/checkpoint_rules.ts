// Every rule a stored scan checkpoint must pass, in each of its three forms: the plain form
// (candidates keep their addresses, so any source kind may be defined), the reference form
// (address digests only, address sources only) and the packed form, which must expand to a valid
// reference document and re-encode to exactly itself. Also the plain builder, the check of a
// document's sources against the saved catalog, and the restore that finds a reference
// document's addresses again in a fresh pass over its sources. The page, the capture worker and
// the record transaction worker all run these same rules.
import { isRevisionText } from '../native/bridge';
import {
  normalizeGeography,
  normalizeProvenance,
  normalizeSource,
  validateCatalog,
  type CatalogChannel,
  type CatalogDocument,
  type CatalogSource,
  type GeographyProvenance,
} from './catalog_document';
import { admit } from './json_admission';
import type { PreferredRegion } from './preferences';
import {
  buildReferenceCheckpoint,
  channelTuple,
  count,
  expandPackedCheckpoint,
  fingerprintScanPolicy,
  fingerprintScanSource,
  hashOf,
  invalid,
  isHash,
  isListedByProvider,
  isObject,
  isOpaqueText,
  isResumableSource,
  isScanAddress,
  list,
  LIST_LIMIT,
  MAX_SCAN_CHECKPOINT_BYTES,
  packCheckpoint,
  plainObservation,
  referenceTuple,
  ScanReconstructionError,
  SCAN_CHECKPOINT_MAX_AGE_MS,
  STATUSES,
  type CheckpointInput,
  type ReconstructionFailure,
  type ReferenceCandidate,
  type ReferenceCheckpoint,
  type ReviewCounts,
  type ReviewSourceEntry,
} from './checkpoint_document';
import { checkEvidence, isCheckBudget, responded, verdictOf } from './health_record';
import type { ChannelCandidate } from '../sources/playlist';
import type { Observation } from '../sources/stream_check';

const LONG_TEXT = 16_384;
const MAX_SOURCES = 100;
const MAX_URLS = 16;
// Addresses read again for a restore, all sources together.
export const MAX_REACQUIRED_SCAN_URL_BYTES = 67_108_864;

export interface PlainCandidate {
  key: string;
  sourceId: string;
  sourceFingerprint: string;
  sessionRevision: string;
  channel: ChannelCandidate;
}

/** The plain (schema 1) document: candidates keep their addresses. */
export interface PlainCheckpoint extends Omit<ReferenceCheckpoint, 'schemaVersion' | 'review' | 'reviewDigest'> {
  schemaVersion: 1;
  review: Omit<ReferenceCheckpoint['review'], 'candidates'> & { candidates: PlainCandidate[] };
}

export type SavedScanCheckpoint = PlainCheckpoint | ReferenceCheckpoint;

const HEADER_KEYS = ['schemaVersion', 'jobId', 'createdAtMs', 'catalogRevision', 'policyFingerprint', 'sourceDefinitions',
  'budgetMs', 'platform', 'observerProfile', 'review', 'observations', 'publishedKeys'];
const REVIEW_KEYS = ['sessionRevision', 'query', 'status', 'sources', 'candidates', 'counts'];
const REVIEW_SOURCE_KEYS = ['sourceId', 'fingerprint', 'status', 'inspected', 'matched', 'warnings'];
const COUNT_KEYS = ['inspected', 'matched', 'failedSources', 'canceledSources'];
const OBSERVATION_KEYS = ['channelId', 'sourceId', 'fingerprint', 'platform', 'observedAt', 'verdict', 'evidence'];
const CHANNEL_OPTIONAL = ['providerId', 'geography', 'geographyProvenance'];
const SOURCE_MEMBERS = ['id', 'name', 'location', 'kind', 'allowHttp', 'contentKind', 'mediaMime'];

function exactKeys(value: Record<string, unknown>, required: readonly string[], optional: readonly string[] = []): void {
  for (const key of required) if (!Object.hasOwn(value, key)) invalid();
  for (const key of Object.keys(value)) if (!required.includes(key) && !optional.includes(key)) invalid();
}

const record = (value: unknown): Record<string, unknown> => (isObject(value) ? value : invalid());

/** Bounded text: not blank (unless allowed), no control characters, at most `limit` UTF-8 bytes. */
function boundedRuleText(value: unknown, limit: number, allowEmpty = false): string {
  if (typeof value !== 'string' || (!allowEmpty && value.trim() === '') || /[\u0000-\u001f\u007f]/.test(value) ||
    new TextEncoder().encode(value).length > limit) return invalid();
  return value;
}

const opaque = (value: unknown, limit = 256): string => (isOpaqueText(value, limit) ? value : invalid());

function attempt<T>(run: () => T): T {
  try {
    return run();
  } catch {
    return invalid();
  }
}

/** A source that a later scan can continue from: a file source, or an address source read again. */
export const isScanCheckpointSourceResumable = (source: CatalogSource): boolean =>
  source.kind === 'file' || isResumableSource(source);

function preferredRegionOf(value: unknown): PreferredRegion {
  const region = record(value);
  exactKeys(region, ['country', 'origin'], ['state', 'postal']);
  if (region['origin'] !== 'manual' && region['origin'] !== 'ip' || typeof region['country'] !== 'string') invalid();
  const codes: Record<string, unknown> = { country: region['country'] };
  if (region['state'] !== undefined) codes['state'] = region['state'];
  attempt(() => normalizeGeography(codes));
  if (region['postal'] !== undefined) boundedRuleText(region['postal'], 32);
  return region as unknown as PreferredRegion;
}

/** What the header of any form fixes for the rest of the document. */
interface Skeleton {
  jobId: string;
  createdAtMs: number;
  platform: string;
  sessionRevision: string;
  definitions: Map<string, CatalogSource>;
  reviewSources: Map<string, ReviewSourceEntry>;
  review: Record<string, unknown>;
}

async function validateSkeleton(doc: Record<string, unknown>, addressSourcesOnly: boolean, extraKeys: readonly string[]): Promise<Skeleton> {
  exactKeys(doc, [...HEADER_KEYS, ...extraKeys], ['preferredRegion']);
  const jobId = opaque(doc['jobId']);
  const createdAtMs = Number.isSafeInteger(doc['createdAtMs']) && (doc['createdAtMs'] as number) >= 0 ? doc['createdAtMs'] as number : invalid();
  if (!isRevisionText(doc['catalogRevision']) || !isHash(doc['policyFingerprint']) || !isCheckBudget(doc['budgetMs'])) invalid();
  const platform = opaque(doc['platform']);
  opaque(doc['observerProfile']);
  if (doc['preferredRegion'] !== undefined) preferredRegionOf(doc['preferredRegion']);
  const definitions = new Map<string, CatalogSource>();
  for (const entry of list(doc['sourceDefinitions'], MAX_SOURCES)) {
    const definition = record(entry);
    exactKeys(definition, ['source', 'definitionFingerprint']);
    const source = record(definition['source']);
    if (Object.keys(source).some((key) => !SOURCE_MEMBERS.includes(key))) invalid();
    const normalized = attempt(() => normalizeSource(source));
    if (definitions.has(normalized.id) || !isScanCheckpointSourceResumable(normalized) ||
      (addressSourcesOnly && normalized.kind !== 'url')) invalid();
    if (definition['definitionFingerprint'] !== await fingerprintScanSource(normalized)) invalid();
    definitions.set(normalized.id, normalized);
  }
  const review = record(doc['review']);
  exactKeys(review, REVIEW_KEYS);
  const sessionRevision = opaque(review['sessionRevision']);
  boundedRuleText(review['query'], 256, true);
  if (review['status'] !== 'completed') invalid();
  const reviewSources = new Map<string, ReviewSourceEntry>();
  for (const entry of list(review['sources'], MAX_SOURCES)) {
    const source = record(entry);
    exactKeys(source, REVIEW_SOURCE_KEYS);
    const sourceId = source['sourceId'];
    if (typeof sourceId !== 'string' || !definitions.has(sourceId) || reviewSources.has(sourceId)) invalid();
    if (!STATUSES.has(source['status'] as string)) invalid();
    reviewSources.set(sourceId as string, {
      sourceId: sourceId as string, fingerprint: opaque(source['fingerprint']), status: source['status'] as ReviewSourceEntry['status'],
      inspected: count(source['inspected']), matched: count(source['matched']), warnings: count(source['warnings']),
    });
  }
  if (reviewSources.size !== definitions.size) invalid();
  return { jobId, createdAtMs, platform, sessionRevision, definitions, reviewSources, review };
}

/** The candidate's identity members, shared by the plain and reference forms. */
function candidateIdentity(value: Record<string, unknown>, skeleton: Skeleton, keys: Set<string>) {
  const key = opaque(value['key']);
  if (keys.has(key)) invalid();
  keys.add(key);
  const source = skeleton.reviewSources.get(value['sourceId'] as string) ?? invalid();
  if (value['sourceFingerprint'] !== source.fingerprint || value['sessionRevision'] !== skeleton.sessionRevision) invalid();
  const channel = record(value['channel']);
  if (channel['sourceId'] !== source.sourceId) invalid();
  return { key, sourceId: source.sourceId, sourceFingerprint: source.fingerprint, sessionRevision: skeleton.sessionRevision, channel };
}

/** One stored observation of `candidate`; its verdict must follow from its evidence. */
export function validateCheckpointProgressObservation(
  value: unknown,
  candidate: { key: string; sourceId: string; sourceFingerprint: string },
  platform: string,
  createdAtMs: number,
): Observation {
  const observation = record(value);
  exactKeys(observation, OBSERVATION_KEYS);
  if (observation['channelId'] !== candidate.key || observation['sourceId'] !== candidate.sourceId ||
    observation['fingerprint'] !== candidate.sourceFingerprint || observation['platform'] !== platform) invalid();
  const observedAt = observation['observedAt'];
  if (!Number.isSafeInteger(observedAt) || (observedAt as number) < createdAtMs ||
    (observedAt as number) >= createdAtMs + SCAN_CHECKPOINT_MAX_AGE_MS) invalid();
  const evidence = attempt(() => checkEvidence(observation['evidence']));
  const verdict = verdictOf(evidence);
  if (verdict !== observation['verdict'] || verdict === 'Canceled' || verdict === 'NotChecked') invalid();
  return { channelId: candidate.key, sourceId: candidate.sourceId, fingerprint: candidate.sourceFingerprint, platform,
    observedAt: observedAt as number, verdict, evidence };
}

/** Observations (one per candidate), published keys (responding ones) and the review counts. */
function validateProgress(
  doc: Record<string, unknown>,
  skeleton: Skeleton,
  candidates: ReadonlyArray<{ key: string; sourceId: string; sourceFingerprint: string }>,
): { observations: Observation[]; publishedKeys: string[]; counts: ReviewCounts } {
  const byKey = new Map(candidates.map((c) => [c.key, c]));
  const verdicts = new Map<string, string>();
  const observations = list(doc['observations']).map((entry) => {
    const candidate = byKey.get(record(entry)['channelId'] as string) ?? invalid();
    if (verdicts.has(candidate.key)) invalid();
    const observation = validateCheckpointProgressObservation(entry, candidate, skeleton.platform, skeleton.createdAtMs);
    verdicts.set(candidate.key, observation.verdict);
    return observation;
  });
  const publishedKeys = list(doc['publishedKeys']).map((key) => {
    const verdict = verdicts.get(key as string);
    return verdict !== undefined && responded(verdict as Observation['verdict']) ? key as string : invalid();
  });
  if (new Set(publishedKeys).size !== publishedKeys.length) invalid();
  const counts = record(skeleton.review['counts']);
  exactKeys(counts, COUNT_KEYS);
  const perSource = new Map<string, number>();
  for (const c of candidates) perSource.set(c.sourceId, (perSource.get(c.sourceId) ?? 0) + 1);
  const sources = [...skeleton.reviewSources.values()];
  for (const source of sources) {
    if (source.matched !== (perSource.get(source.sourceId) ?? 0) || source.matched > source.inspected) invalid();
  }
  const sum = (pick: (s: ReviewSourceEntry) => number) => sources.reduce((total, s) => total + pick(s), 0);
  const checked: ReviewCounts = {
    inspected: count(counts['inspected']), matched: count(counts['matched']),
    failedSources: count(counts['failedSources']), canceledSources: count(counts['canceledSources']),
  };
  if (checked.inspected !== sum((s) => s.inspected) || checked.matched !== candidates.length ||
    checked.failedSources !== sum((s) => (s.status === 'failed' ? 1 : 0)) ||
    checked.canceledSources !== sum((s) => (s.status === 'canceled' ? 1 : 0))) invalid();
  return { observations, publishedKeys, counts: checked };
}

function withinBound(doc: unknown): void {
  attempt(() => admit(doc, MAX_SCAN_CHECKPOINT_BYTES));
}

/** The plain (schema 1) document, checked rule by rule. Throws CHECKPOINT_INVALID. */
export async function validateScanCheckpoint(value: unknown): Promise<PlainCheckpoint> {
  const doc = record(value);
  if (doc['schemaVersion'] !== 1) invalid();
  withinBound(doc);
  const skeleton = await validateSkeleton(doc, false, []);
  const keys = new Set<string>();
  const candidates = list(skeleton.review['candidates']).map((entry): PlainCandidate => {
    const candidate = record(entry);
    exactKeys(candidate, ['key', 'sourceId', 'sourceFingerprint', 'sessionRevision', 'channel']);
    const identity = candidateIdentity(candidate, skeleton, keys);
    exactKeys(identity.channel, ['sourceId', 'name', 'category', 'urls'], CHANNEL_OPTIONAL);
    const urls = list(identity.channel['urls'], MAX_URLS);
    for (const url of urls) {
      if (typeof url !== 'string' || new TextEncoder().encode(url).length > LONG_TEXT || !isScanAddress(url)) invalid();
    }
    return { ...identity, channel: identity.channel as unknown as ChannelCandidate };
  });
  // The candidates must make a valid catalog of the defined sources, with HTTP allowed.
  attempt(() => validateCatalog({
    schemaVersion: 1,
    sources: [...skeleton.definitions.values()].map((source) => ({ ...source, allowHttp: true })),
    channels: candidates.map((c) => ({ ...c.channel, id: c.key })),
  }));
  validateProgress(doc, skeleton, candidates);
  return doc as unknown as PlainCheckpoint;
}

/**
 * The reference (schema 2) document; `digest` false skips the review digest (a packed
 * document's expansion, whose digest was checked over the packed form, keeps version 3).
 */
export async function validateReferencedScanCheckpoint(value: unknown, options: { digest?: boolean } = {}): Promise<ReferenceCheckpoint> {
  const digest = options.digest ?? true;
  const doc = record(value);
  if (doc['schemaVersion'] !== 2 && (digest || doc['schemaVersion'] !== 3)) invalid();
  withinBound(doc);
  const skeleton = await validateSkeleton(doc, true, ['reviewDigest']);
  if (!isHash(doc['reviewDigest'])) invalid();
  const keys = new Set<string>();
  const candidates = list(skeleton.review['candidates']).map((entry): ReferenceCandidate => {
    const candidate = record(entry);
    exactKeys(candidate, ['key', 'sourceId', 'sourceFingerprint', 'sessionRevision', 'channel', 'reference']);
    const identity = candidateIdentity(candidate, skeleton, keys);
    const { channel } = identity;
    exactKeys(channel, ['sourceId', 'name', 'category'], CHANNEL_OPTIONAL);
    boundedRuleText(channel['name'], LONG_TEXT);
    boundedRuleText(channel['category'], LONG_TEXT, true);
    if (channel['providerId'] !== undefined) boundedRuleText(channel['providerId'], LONG_TEXT);
    const geography = channel['geography'] === undefined ? undefined : attempt(() => normalizeGeography(channel['geography']));
    if (channel['geographyProvenance'] !== undefined) {
      attempt(() => normalizeProvenance(channel['geographyProvenance'], { sourceId: identity.sourceId, ...(geography ? { geography } : {}) }));
    }
    const reference = record(candidate['reference']);
    exactKeys(reference, ['candidateDigest', 'urlHashes']);
    const hashes = list(reference['urlHashes'], MAX_URLS);
    if (!isHash(reference['candidateDigest']) || hashes.length === 0 || !hashes.every(isHash) ||
      new Set(hashes).size !== hashes.length) invalid();
    return candidate as unknown as ReferenceCandidate;
  });
  validateProgress(doc, skeleton, candidates);
  const document = doc as unknown as ReferenceCheckpoint;
  if (digest && document.reviewDigest !== await hashOf(referenceTuple(document.review))) invalid();
  return document;
}

// Structural equality of two plain JSON values; member order does not matter.
function sameJson(a: unknown, b: unknown): boolean {
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((item, at) => sameJson(item, b[at]));
  }
  if (isObject(a) && isObject(b)) {
    const keys = Object.keys(a);
    return keys.length === Object.keys(b).length && keys.every((key) => Object.hasOwn(b, key) && sameJson(a[key], b[key]));
  }
  return a === b;
}

/**
 * The packed (schema 3) document, admitted: it must expand to a valid reference document and
 * re-encode to exactly itself. Answers the canonical packed form and its expansion.
 */
export async function admitPackedCheckpoint(value: unknown): Promise<{ packed: Record<string, unknown>; reference: ReferenceCheckpoint }> {
  withinBound(value);
  // A JSON round trip reads absent members as missing and negative zero as zero.
  const plain: unknown = JSON.parse(JSON.stringify(value));
  const reference = await expandPackedCheckpoint(plain);
  await validateReferencedScanCheckpoint(reference, { digest: false });
  const packed = await packCheckpoint(reference);
  if (!sameJson(packed, plain)) invalid();
  return { packed, reference };
}

function parseText(text: unknown): unknown {
  if (typeof text !== 'string' || text.length > MAX_SCAN_CHECKPOINT_BYTES ||
    new TextEncoder().encode(text).length > MAX_SCAN_CHECKPOINT_BYTES) return invalid();
  return attempt(() => JSON.parse(text) as unknown);
}

/** Checkpoint text of schema 1. */
export async function parseScanCheckpoint(text: unknown): Promise<PlainCheckpoint> {
  return validateScanCheckpoint(parseText(text));
}

/**
 * Stored checkpoint text of any schema: 1 plain, 3 packed (when `packed` is allowed), anything
 * else read as schema 2. Answers the document as stored (a packed one in its canonical form)
 * and its plain or reference reading (a packed one expanded).
 */
export async function readStoredScanCheckpoint(text: unknown, packed = false): Promise<{
  stored: PlainCheckpoint | ReferenceCheckpoint | Record<string, unknown>;
  document: PlainCheckpoint | ReferenceCheckpoint;
}> {
  const value = parseText(text);
  const version = isObject(value) ? value['schemaVersion'] : undefined;
  if (version === 3 && packed) {
    const admitted = await admitPackedCheckpoint(value);
    return { stored: admitted.packed, document: admitted.reference };
  }
  const document = version === 1 ? await validateScanCheckpoint(value) : await validateReferencedScanCheckpoint(value);
  return { stored: document, document };
}

export async function parseStoredScanCheckpoint(text: unknown, packed = false): Promise<PlainCheckpoint | ReferenceCheckpoint | Record<string, unknown>> {
  return (await readStoredScanCheckpoint(text, packed)).stored;
}

export const serializeScanCheckpoint = (document: SavedScanCheckpoint | Record<string, unknown>): string => {
  withinBound(document);
  return JSON.stringify(document);
};

/**
 * The document's sources against the saved catalog: each defined source is resumable and
 * matches its fingerprint; one in the catalog has the catalog's fingerprint, one outside it is
 * an address source that a reviewed provider lists with the same HTTP permission.
 */
export async function validateCheckpointSourceAdmission(
  checkpoint: Pick<ReferenceCheckpoint, 'sourceDefinitions'>,
  catalogSources: readonly CatalogSource[],
  providers: readonly unknown[] | null | undefined,
): Promise<void> {
  if (checkpoint.sourceDefinitions.length > MAX_SOURCES || catalogSources.length > MAX_SOURCES) invalid();
  const catalog = new Map(catalogSources.map((source) => [source.id, source]));
  if (catalog.size !== catalogSources.length) invalid();
  for (const { source, definitionFingerprint } of checkpoint.sourceDefinitions) {
    if (!isScanCheckpointSourceResumable(source) || definitionFingerprint !== await fingerprintScanSource(source)) invalid();
    const saved = catalog.get(source.id);
    if (saved) {
      if (await fingerprintScanSource(saved) !== definitionFingerprint) invalid();
      continue;
    }
    if (!isListedByProvider(source, providers)) invalid();
  }
}

/** The plain document of a scan; null when its sources or addresses cannot be kept plainly. */
export async function buildPlainCheckpoint(input: CheckpointInput & { canonicalSources?: readonly CatalogSource[] }): Promise<PlainCheckpoint | null> {
  try {
    const sourceDefinitions = [];
    for (const source of input.sources) {
      if (!isScanCheckpointSourceResumable(source)) return null;
      sourceDefinitions.push({ source, definitionFingerprint: await fingerprintScanSource(source) });
    }
    const definitionFingerprints = sourceDefinitions.map((d) => d.definitionFingerprint);
    const document: PlainCheckpoint = {
      schemaVersion: 1, jobId: input.jobId, createdAtMs: input.createdAtMs, catalogRevision: input.catalogRevision,
      policyFingerprint: await fingerprintScanPolicy({ ...input, definitionFingerprints }),
      sourceDefinitions, budgetMs: input.budgetMs, platform: input.platform, observerProfile: input.observerProfile,
      review: {
        sessionRevision: input.review.sessionRevision, query: input.review.query ?? '', status: 'completed',
        sources: input.review.sources.map((s) => ({
          sourceId: s.sourceId, fingerprint: s.fingerprint, status: s.status, inspected: s.inspected, matched: s.matched, warnings: s.warnings,
        })),
        candidates: input.review.candidates.map((c) => ({
          key: c.key, sourceId: c.sourceId, sourceFingerprint: c.sourceFingerprint, sessionRevision: c.sessionRevision, channel: c.channel,
        })),
        counts: { ...input.review.counts },
      },
      observations: input.observations.map(plainObservation),
      publishedKeys: [...input.publishedKeys],
    };
    if (input.preferredRegion) document.preferredRegion = input.preferredRegion;
    if (input.canonicalSources) await validateCheckpointSourceAdmission(document, input.canonicalSources, input.providers);
    return await validateScanCheckpoint(JSON.parse(JSON.stringify(document)));
  } catch {
    return null;
  }
}

/** The reference document of a scan after the source admission check; null when refused. */
export async function buildAdmittedReference(input: CheckpointInput & { canonicalSources?: readonly CatalogSource[] }): Promise<ReferenceCheckpoint | null> {
  try {
    const reference = await buildReferenceCheckpoint(input);
    if (input.canonicalSources) await validateCheckpointSourceAdmission(reference, input.canonicalSources, input.providers);
    return await validateReferencedScanCheckpoint(JSON.parse(JSON.stringify(reference)));
  } catch {
    return null;
  }
}

// -----------------------------------------------------------------------------------------------
// Restoring a reference or packed document from a fresh pass over its sources

/** A new pass over the saved scan's sources, as the scan reviews it. */
export interface FreshReview {
  sessionRevision: string;
  query?: string;
  status: string;
  sources: ReadonlyArray<{ sourceId: string; fingerprint: string; status: string }>;
  candidates: ReadonlyArray<{ key: string; sourceId: string; sourceFingerprint: string; sessionRevision: string; channel: ChannelCandidate }>;
}

// Runs one restore phase; a fault that is not already a reconstruction failure gets its code.
async function phase<T>(code: ReconstructionFailure, run: () => Promise<T> | T): Promise<T> {
  try {
    return await run();
  } catch (error) {
    if (error instanceof ScanReconstructionError) throw error;
    throw new ScanReconstructionError(code);
  }
}

const fail = (code: ReconstructionFailure): never => {
  throw new ScanReconstructionError(code);
};

/**
 * One address read again for a restore, after `total` bytes of others: at most 16,384 bytes and
 * all together within their bound (reacquisition-limit), an http or https URL without
 * credentials (reacquisition-admission). Answers the new total.
 */
export function admitReacquiredAddress(url: string, total: number): number {
  const bytes = new TextEncoder().encode(url).length;
  const sum = total + bytes;
  if (bytes > LONG_TEXT || sum > MAX_REACQUIRED_SCAN_URL_BYTES) fail('reacquisition-limit');
  let parsed: URL | undefined;
  try {
    parsed = new URL(url);
  } catch {
    fail('reacquisition-admission');
  }
  if ((parsed!.protocol !== 'http:' && parsed!.protocol !== 'https:') || parsed!.username !== '' || parsed!.password !== '') {
    fail('reacquisition-admission');
  }
  return sum;
}

function admitFreshReview(review: FreshReview): Map<string, ChannelCandidate[]> {
  if (review.status !== 'completed' || review.sources.length > MAX_SOURCES || review.candidates.length > LIST_LIMIT) {
    fail('reacquisition-limit');
  }
  if (!isOpaqueText(review.sessionRevision) ||
    (review.query !== undefined && (typeof review.query !== 'string' || new TextEncoder().encode(review.query).length > 256))) {
    fail('reacquisition-admission');
  }
  const sources = new Map(review.sources.map((s) => [s.sourceId, s]));
  if (sources.size !== review.sources.length || review.sources.some((s) => !STATUSES.has(s.status))) fail('reacquisition-admission');
  const bySource = new Map<string, ChannelCandidate[]>();
  let addressBytes = 0;
  for (const candidate of review.candidates) {
    const source = sources.get(candidate.sourceId);
    if (!source || source.fingerprint !== candidate.sourceFingerprint || candidate.sessionRevision !== review.sessionRevision ||
      candidate.channel.sourceId !== candidate.sourceId) fail('source-scope-mismatch');
    if (source!.status !== 'completed') fail('needed-source-failed');
    const { urls } = candidate.channel;
    if (!Array.isArray(urls) || urls.length === 0 || urls.length > MAX_URLS || new Set(urls).size !== urls.length) fail('reacquisition-limit');
    for (const url of urls) addressBytes = admitReacquiredAddress(url, addressBytes);
    bySource.set(candidate.sourceId, [...(bySource.get(candidate.sourceId) ?? []), candidate.channel]);
  }
  return bySource;
}

const yieldToLoop = () => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * The plain document of a stored reference (or packed, when `packed`) document, its addresses
 * found again by hash in `fresh`. Fails with a ScanReconstructionError naming the phase.
 */
export async function restoreReferenceCheckpoint(stored: unknown, fresh: FreshReview, packed: boolean): Promise<PlainCheckpoint> {
  const channels = await phase('reacquisition-admission', () => admitFreshReview(fresh));
  const document = await phase('stored-checkpoint-invalid', async () =>
    (packed ? (await admitPackedCheckpoint(stored)).reference : await validateReferencedScanCheckpoint(stored)));
  await phase('source-scope-mismatch', () => {
    const freshSources = new Map(fresh.sources.map((s) => [s.sourceId, s]));
    if (fresh.sessionRevision !== document.review.sessionRevision ||
      ((fresh.query ?? '') !== '' && fresh.query !== document.review.query) ||
      freshSources.size !== document.review.sources.length ||
      document.review.sources.some((s) => freshSources.get(s.sourceId)?.fingerprint !== s.fingerprint)) fail('source-scope-mismatch');
    for (const candidate of document.review.candidates) {
      if (freshSources.get(candidate.sourceId)!.status !== 'completed') fail('needed-source-failed');
    }
  });
  const addresses = await phase('candidate-digest-mismatch', async () => {
    const needed = new Map<string, Set<string>>();
    for (const c of document.review.candidates) {
      const hashes = needed.get(c.sourceId) ?? new Set<string>();
      for (const hash of c.reference.urlHashes) hashes.add(hash);
      needed.set(c.sourceId, hashes);
    }
    const found = new Map<string, Map<string, string>>();
    let hashed = 0;
    for (const [sourceId, hashes] of needed) {
      const bySource = new Map<string, string>();
      for (const channel of channels.get(sourceId) ?? []) {
        for (const url of channel.urls) {
          const hash = await hashOf(url);
          if (++hashed % 256 === 0) await yieldToLoop();
          if (!hashes.has(hash)) continue;
          const known = bySource.get(hash);
          if (known !== undefined && known !== url) fail('candidate-digest-mismatch');
          bySource.set(hash, url);
        }
      }
      for (const hash of hashes) if (!bySource.has(hash)) fail('original-url-missing');
      found.set(sourceId, bySource);
    }
    return found;
  });
  const candidates = await phase('candidate-digest-mismatch', async () => {
    const rebuilt: PlainCandidate[] = [];
    for (const c of document.review.candidates) {
      const bySource = addresses.get(c.sourceId)!;
      const urls = c.reference.urlHashes.map((hash) => bySource.get(hash)!);
      const channel = { ...c.channel, urls } as ChannelCandidate;
      if (await hashOf(channelTuple(c.channel, urls)) !== c.reference.candidateDigest) fail('candidate-digest-mismatch');
      rebuilt.push({ key: c.key, sourceId: c.sourceId, sourceFingerprint: c.sourceFingerprint, sessionRevision: c.sessionRevision, channel });
    }
    return rebuilt;
  });
  return plainFromReference(document, candidates);
}

/**
 * The plain document of a reference one whose candidates got their addresses back, validated
 * as stored plain documents are (reconstructed-checkpoint-invalid otherwise).
 */
export function plainFromReference(document: ReferenceCheckpoint, candidates: PlainCandidate[]): Promise<PlainCheckpoint> {
  return phase('reconstructed-checkpoint-invalid', () => {
    const { reviewDigest: _digest, schemaVersion: _version, review, ...header } = document;
    const plain: PlainCheckpoint = { ...header, schemaVersion: 1, review: { ...review, candidates } };
    return validateScanCheckpoint(JSON.parse(JSON.stringify(plain)));
  });
}



// -----------------------------------------------------------------------------------------------
// Published targets: every published candidate must be present in the catalog it was saved with

export const TARGET_LIMIT_EXCEEDED = 'Scan checkpoint target validation limit exceeded.';
const MAX_TARGET_COMPARISONS = 1_000_000;

const groupKey = (channel: { sourceId: string; providerId?: string | undefined; name: string; category: string }) =>
  JSON.stringify([channel.sourceId, channel.providerId ?? null, channel.name, channel.category]);

// `wanted` in order inside `have`, other members of `have` skipped.
function isOrderedSubsequence<T>(wanted: readonly T[], have: readonly T[]): boolean {
  let at = 0;
  for (const item of have) if (at < wanted.length && item === wanted[at]) at += 1;
  return at === wanted.length;
}

function sameGeography(candidate: Omit<ChannelCandidate, 'urls'>, channel: CatalogChannel): boolean {
  // The provenance members as the channel digest lists them, so member order does not matter.
  const provenance = (entries: readonly GeographyProvenance[] | undefined) => JSON.stringify(channelTuple({ ...candidate, geographyProvenance: [...(entries ?? [])] }, [])[6]);
  if (candidate.geographyProvenance && provenance(candidate.geographyProvenance) !== provenance(channel.geographyProvenance)) return false;
  const geography = candidate.geography ?? {};
  return (['country', 'region', 'state'] as const).every((field) =>
    geography[field] === undefined || channel.geography?.[field] === geography[field]);
}

/**
 * Every published candidate of a plain, reference or expanded packed document has a catalog
 * channel of its group (source, provider, name, category) holding its addresses in order with
 * the same geography. A reference candidate's addresses are found by hash in the channel's own.
 */
export async function validateStoredCheckpointPublishedTargets(
  document: Pick<PlainCheckpoint, 'publishedKeys'> & { review: { candidates: ReadonlyArray<PlainCandidate | ReferenceCandidate> } },
  catalog: Pick<CatalogDocument, 'channels'>,
): Promise<void> {
  const groups = new Map<string, CatalogChannel[]>();
  for (const channel of catalog.channels) {
    const key = groupKey(channel);
    groups.set(key, [...(groups.get(key) ?? []), channel]);
  }
  const byKey = new Map(document.review.candidates.map((c) => [c.key, c]));
  const hashes = new Map<string, string>();
  const hashOfAddress = async (url: string) => {
    let hash = hashes.get(url);
    if (hash === undefined) hashes.set(url, (hash = await hashOf(url)));
    return hash;
  };
  let comparisons = 0;
  for (const key of document.publishedKeys) {
    const candidate = byKey.get(key) ?? invalid();
    let found = false;
    for (const channel of groups.get(groupKey(candidate.channel)) ?? []) {
      comparisons += channel.urls.length;
      if (comparisons > MAX_TARGET_COMPARISONS) throw new Error(TARGET_LIMIT_EXCEEDED);
      let urls: readonly string[];
      if ('reference' in candidate) {
        const wanted = candidate.reference.urlHashes;
        const picked: string[] = [];
        for (const url of channel.urls) {
          if (picked.length < wanted.length && (await hashOfAddress(url)) === wanted[picked.length]) picked.push(url);
        }
        if (picked.length !== wanted.length || await hashOf(channelTuple(candidate.channel, picked)) !== candidate.reference.candidateDigest) continue;
        urls = picked;
      } else {
        urls = candidate.channel.urls;
      }
      if (isOrderedSubsequence(urls, channel.urls) && sameGeography(candidate.channel, channel)) {
        found = true;
        break;
      }
    }
    if (!found) invalid();
  }
}
