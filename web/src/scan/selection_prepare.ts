// Turning checked candidates into catalog channels: identities are reconciled with the saved
// channels of each source, the catalog and preferences are rebuilt and validated together, and
// each check becomes a local health record of the channel it now belongs to. Shared by the
// one-shot selection worker and the selection session worker; nothing here touches the page.
import { admit } from '../records/json_admission';
import {
  normalizeSource,
  validateCatalog,
  type CatalogChannel,
  type CatalogDocument,
  type CatalogSource,
} from '../records/catalog_document';
import { validatePreferences, type Preferences } from '../records/preferences';
import { canonicalText } from '../sources/dedupe';
import { localHealthRecord, verdictOf, type HealthRecord } from '../records/health_record';
import { buildReconciliationScope, reconcileIdentities, type IdentityGenerator, type ReconciliationScope } from '../sources/identity';
import type { ChannelCandidate } from '../sources/playlist';
import { exactRecord, isRevisionText } from '../native/bridge';
import {
  checkChunk,
  PATCH_CHANNEL_LIMIT,
  SCAN_RECORD_LIMIT,
  WINDOW_CHANNEL_LIMIT,
  WINDOW_CHUNK_LIMIT,
  type CompactCatalogPatch,
  type ScanWindowChunk,
} from './scan_commit';
import type { ScanReview } from './scan_review';
import type { Observation, ScanCandidate } from '../sources/stream_check';

export const CANDIDATE_BOUND = 100_000;

export interface StagedSource {
  sourceId: string;
  fingerprint: string;
  candidates: ChannelCandidate[];
  reconciliationScope?: ReconciliationScope;
}

export interface StagedSelection {
  sessionRevision: string;
  sources: StagedSource[];
  failedSourceIds: string[];
}

export interface ScopeEntry {
  source: CatalogSource;
  fingerprint: string;
}

export interface HealthReview {
  platform: string;
  observerProfile: string;
  candidates: ScanCandidate[];
  observations: Observation[];
}

export interface PreparedCatalog {
  catalog: CatalogDocument;
  preferences: Preferences;
  health: HealthRecord[];
  /** The identities the selection's candidates took, changed or not. */
  selected: Set<string>;
}

export interface PrepareInput {
  catalog: unknown;
  preferences: unknown;
  selection: StagedSelection;
  scope: readonly ScopeEntry[];
  review?: HealthReview | undefined;
  /** The episode's scopes by source; a staged source may not then bring its own. */
  reconciliationScopes?: ReadonlyMap<string, ReconciliationScope>;
  generate?: IdentityGenerator;
}

const OBSOLETE_REVIEW = 'This scan review is obsolete or canceled. Scan again before saving.';
const SELECTION_INVALID = 'Scan selection contains obsolete or repeated candidates.';
const OWNERSHIP_OBSOLETE = 'Scan candidate ownership is obsolete.';
const SCOPE_INVALID = 'The reviewed source scope is invalid.';
const SOURCE_CHANGED = 'The reviewed source changed. Scan it again.';
const FOREIGN_CHANNEL = 'A reviewed channel belongs to a different source.';
const HEALTH_IDENTITY = 'Reviewed health candidate identity is invalid.';
const HEALTH_SOURCE = 'Reviewed health source is obsolete.';
const HEALTH_UNMAPPED = 'Reviewed health includes an unselected or changed channel.';
const HEALTH_OBSERVATION = 'Reviewed health observation is obsolete.';
const HEALTH_REPEATED = 'Repeated reviewed health candidate.';
const HEALTH_EVIDENCE = 'Reviewed verdict lacks its claimed evidence.';
const HEALTH_BOUND = 'Reviewed health exceeds the selected check bound.';
const HEALTH_BATCH_BOUND = 'Reviewed health batch exceeds bound.';
const CATALOG_BOUND = 'Catalog exceeds the 20 MiB storage limit.';
const PREFERENCES_BOUND = 'Preferences record exceeds the 20 MiB limit.';
const RECONCILIATION_BOUND = 'Scan reconciliation exceeds its candidate bound.';
export const NATIVE_BATCH_BOUND = 'Native scan batch exceeds the 64 channel bound.';
const PATCH_INVALID = 'The compact scan catalog patch is invalid.';

/**
 * The checked candidates named by `keys` as a selection of `review`, grouped by source in the
 * review's order, each source with the reconciliation scope of all its reviewed candidates.
 */
export function stageSelection(
  review: ScanReview,
  sessionRevision: string,
  keys: readonly string[],
  scopes?: ReadonlyMap<string, ReconciliationScope>,
): StagedSelection {
  if (review.status !== 'completed' || review.sessionRevision !== sessionRevision) throw new Error(OBSOLETE_REVIEW);
  if (review.candidates.length > CANDIDATE_BOUND) throw new Error(RECONCILIATION_BOUND);
  const byKey = new Map(review.candidates.map((candidate) => [candidate.key, candidate]));
  const chosen = new Set(keys);
  if (keys.length > CANDIDATE_BOUND || chosen.size !== keys.length || keys.some((key) => !byKey.has(key))) {
    throw new Error(SELECTION_INVALID);
  }
  const built = scopes ?? reconciliationScopesOf(review);
  const sources: StagedSource[] = [];
  for (const outcome of review.sources) {
    if (outcome.status !== 'completed') continue;
    const picked = review.candidates.filter((c) => c.sourceId === outcome.sourceId && chosen.has(c.key));
    for (const candidate of picked) {
      if (candidate.sourceFingerprint !== outcome.fingerprint || candidate.channel.sourceId !== outcome.sourceId ||
        candidate.sessionRevision !== review.sessionRevision) {
        throw new Error(OWNERSHIP_OBSOLETE);
      }
    }
    if (picked.length === 0) continue;
    const staged: StagedSource = {
      sourceId: outcome.sourceId,
      fingerprint: outcome.fingerprint,
      candidates: picked.map((c) => structuredClone(c.channel)),
    };
    const scope = built.get(outcome.sourceId);
    if (scope && !scopes) staged.reconciliationScope = scope;
    sources.push(staged);
  }
  return {
    sessionRevision,
    sources,
    failedSourceIds: review.sources.filter((s) => s.status === 'failed').map((s) => s.sourceId),
  };
}

/** One reconciliation scope per source, from every candidate the review holds of it. */
export function reconciliationScopesOf(review: ScanReview): Map<string, ReconciliationScope> {
  if (review.candidates.length > CANDIDATE_BOUND) throw new Error(RECONCILIATION_BOUND);
  const bySource = new Map<string, ChannelCandidate[]>();
  for (const candidate of review.candidates) {
    const list = bySource.get(candidate.sourceId) ?? [];
    list.push(candidate.channel);
    bySource.set(candidate.sourceId, list);
  }
  return new Map([...bySource].map(([sourceId, channels]) => [sourceId, buildReconciliationScope(sourceId, channels)]));
}

/** The health review of `candidates`: their observations, for one platform and observer profile. */
export function healthReviewOf(
  candidates: readonly ScanCandidate[],
  observations: ReadonlyMap<string, Observation>,
  platform: string,
  observerProfile: string,
): HealthReview {
  const checked = candidates.filter((c) => observations.has(c.key));
  return { platform, observerProfile, candidates: checked, observations: checked.map((c) => observations.get(c.key)!) };
}

function within(text: string, bound: number, message: string): void {
  try {
    admit(text, bound);
  } catch {
    throw new Error(message);
  }
}

interface Mapping {
  reviewed: ScanCandidate;
  channel: CatalogChannel;
  source: CatalogSource;
}

/** The new catalog, preferences and reviewed health records for one selection. */
export async function prepareCatalog(input: PrepareInput): Promise<PreparedCatalog> {
  const base = validateCatalog(input.catalog);
  const { selection, review } = input;
  const scopeById = new Map<string, ScopeEntry>();
  for (const entry of input.scope) {
    const source = normalizeSource(entry.source);
    if (scopeById.has(source.id)) throw new Error(SCOPE_INVALID);
    scopeById.set(source.id, { source, fingerprint: entry.fingerprint });
  }
  if (new Set(selection.sources.map((s) => s.sourceId)).size !== selection.sources.length) throw new Error(SCOPE_INVALID);

  const reviewed = new Map<string, ScanCandidate>();
  if (review) {
    if (review.candidates.length > CANDIDATE_BOUND || review.observations.length > CANDIDATE_BOUND) throw new Error(HEALTH_BOUND);
    const keys = new Set<string>();
    for (const candidate of review.candidates) {
      const channelKey = canonicalText(candidate.channel);
      if (keys.has(candidate.key) || reviewed.has(channelKey) || candidate.sessionRevision !== selection.sessionRevision) {
        throw new Error(HEALTH_IDENTITY);
      }
      keys.add(candidate.key);
      reviewed.set(channelKey, candidate);
    }
  }

  const sources = [...base.sources];
  const channels = [...base.channels];
  const failed = new Set(selection.failedSourceIds);
  const mappings = new Map<string, Mapping>();
  const selected = new Set<string>();
  for (const staged of selection.sources) {
    const entry = scopeById.get(staged.sourceId);
    if (!entry || entry.fingerprint !== staged.fingerprint || failed.has(staged.sourceId)) throw new Error(SOURCE_CHANGED);
    if (staged.candidates.some((candidate) => candidate.sourceId !== staged.sourceId)) throw new Error(FOREIGN_CHANNEL);
    if (staged.candidates.length === 0) continue;
    if (input.reconciliationScopes && staged.reconciliationScope !== undefined) throw new Error(SCOPE_INVALID);
    const scope = input.reconciliationScopes?.get(staged.sourceId) ?? staged.reconciliationScope;
    const { source } = entry;
    const existing = channels.filter((channel) => channel.sourceId === source.id);
    const reconciled = reconcileIdentities(staged.candidates, existing, input.generate, scope);
    const position = new Map(channels.map((channel, index) => [channel.id, index]));
    for (const [index, channel] of reconciled.entries()) {
      selected.add(channel.id);
      const at = position.get(channel.id);
      if (at === undefined) channels.push(channel);
      else channels[at] = channel;
      const match = reviewed.get(canonicalText(staged.candidates[index]));
      if (!match) continue;
      if (match.sourceId !== source.id || match.sourceFingerprint !== staged.fingerprint) throw new Error(HEALTH_SOURCE);
      mappings.set(match.key, { reviewed: match, channel, source });
    }
    const at = sources.findIndex((saved) => saved.id === source.id);
    if (at >= 0) sources[at] = source;
    else sources.push(source);
  }

  const catalog = validateCatalog({ schemaVersion: 1, sources, channels });
  within(JSON.stringify(catalog), SCAN_RECORD_LIMIT, CATALOG_BOUND);
  const preferences = validatePreferences({ ...(input.preferences as object), sources: catalog.sources });
  within(JSON.stringify(preferences), SCAN_RECORD_LIMIT, PREFERENCES_BOUND);
  if (review && mappings.size !== review.candidates.length) throw new Error(HEALTH_UNMAPPED);
  return { catalog, preferences, health: review ? await reviewedHealth(review, mappings) : [], selected };
}

async function reviewedHealth(review: HealthReview, mappings: ReadonlyMap<string, Mapping>): Promise<HealthRecord[]> {
  const plain = (text: unknown) => typeof text === 'string' && !/[\u0000-\u001f\u007f]/.test(text);
  if (!plain(review.platform) || !plain(review.observerProfile)) throw new Error(HEALTH_OBSERVATION);
  within(review.platform, 256, HEALTH_BATCH_BOUND);
  within(review.observerProfile, 256, HEALTH_BATCH_BOUND);
  const seen = new Set<string>();
  const records: HealthRecord[] = [];
  for (const observation of review.observations) {
    if (seen.has(observation.channelId)) throw new Error(HEALTH_REPEATED);
    seen.add(observation.channelId);
    const mapping = mappings.get(observation.channelId);
    if (!mapping) continue;
    if (observation.sourceId !== mapping.source.id || observation.fingerprint !== mapping.reviewed.sourceFingerprint ||
      observation.platform !== review.platform) {
      throw new Error(HEALTH_OBSERVATION);
    }
    let claimed: string;
    try {
      claimed = verdictOf(observation.evidence);
    } catch {
      throw new Error(HEALTH_EVIDENCE);
    }
    if (claimed !== observation.verdict) throw new Error(HEALTH_EVIDENCE);
    records.push(await localHealthRecord(mapping.source, mapping.channel, observation, review.observerProfile));
  }
  return records;
}

/**
 * The patch from `base` to `next`: sources and channels that are new or whose canonical form
 * differs at the same position, and the `restated` channels even when unchanged (the core
 * commits a patch as the set of channels it names, and refuses one that names none). Only a
 * catalog that keeps every base entry in place has one.
 */
export function compactPatchBetween(
  base: CatalogDocument,
  next: CatalogDocument,
  restated: ReadonlySet<string> = new Set(),
): CompactCatalogPatch {
  const kept = <T extends { id: string }>(before: readonly T[], after: readonly T[]) =>
    after.length >= before.length && before.every((entry, index) => after[index]!.id === entry.id);
  if (!kept(base.sources, next.sources) || !kept(base.channels, next.channels) ||
    base.channels.some((channel, index) => next.channels[index]!.sourceId !== channel.sourceId)) {
    throw new Error(PATCH_INVALID);
  }
  const changed = <T extends { id: string }>(before: readonly T[], after: readonly T[], named: ReadonlySet<string>) =>
    after.filter((entry, index) =>
      index >= before.length || named.has(entry.id) || canonicalText(entry) !== canonicalText(before[index]));
  return {
    schemaVersion: 1,
    baseSourceCount: base.sources.length,
    baseChannelCount: base.channels.length,
    finalSourceCount: next.sources.length,
    finalChannelCount: next.channels.length,
    sources: changed(base.sources, next.sources, new Set()),
    channels: changed(base.channels, next.channels, restated),
  };
}

export interface NativeBatch {
  schemaVersion: 1;
  catalogPatch: CompactCatalogPatch;
  nextPreferences: Preferences;
  incomingHealth: HealthRecord[];
}

/** A batch the core's scan batch command can take: at most 64 channels and checks. */
export async function prepareNativeBatch(input: PrepareInput): Promise<NativeBatch & { catalog: CatalogDocument }> {
  const selected = input.selection.sources.reduce((n, s) => n + s.candidates.length, 0);
  const review = input.review;
  if (selected > PATCH_CHANNEL_LIMIT || (review && (review.candidates.length > PATCH_CHANNEL_LIMIT ||
    review.observations.length > PATCH_CHANNEL_LIMIT))) {
    throw new Error(NATIVE_BATCH_BOUND);
  }
  within(JSON.stringify(input.catalog), SCAN_RECORD_LIMIT, CATALOG_BOUND);
  const base = validateCatalog(input.catalog);
  const prepared = await prepareCatalog(input);
  const catalogPatch = compactPatchBetween(base, prepared.catalog, prepared.selected);
  if (catalogPatch.channels.length > PATCH_CHANNEL_LIMIT || prepared.health.length > PATCH_CHANNEL_LIMIT) {
    throw new Error(NATIVE_BATCH_BOUND);
  }
  return {
    schemaVersion: 1, catalogPatch, nextPreferences: prepared.preferences, incomingHealth: prepared.health,
    catalog: prepared.catalog,
  };
}

// ---------------------------------------------------------------------------------------------
// Failure codes: only codes cross the worker boundary.

const CODE_MESSAGES: Array<[string, string[]]> = [
  ['prepare-source-mime', ['Invalid media MIME type.']],
  ['prepare-source-scope', ['Invalid playlist source.', 'Invalid source content kind.', 'Invalid HTTP permission.', SCOPE_INVALID,
    SOURCE_CHANGED, FOREIGN_CHANNEL]],
  ['prepare-catalog-validation', ['Invalid catalog schema.', 'Invalid catalog channel.', 'Invalid provider identity.',
    'Invalid channel URL.', 'Invalid catalog URL.', 'Unsupported catalog URL protocol.', 'HTTP requires explicit source permission.',
    'Credentials embedded in catalog URLs are not supported.', 'Duplicate catalog channel identity.',
    'Duplicate catalog source identity.', 'Duplicate channel stream candidates.', 'Channel references a missing catalog source.']],
  ['prepare-preferences-validation', ['Unsupported or invalid preferences schema.', 'Invalid favorites.',
    'Favorites contain duplicate identities.', 'Invalid removed channel identities.', 'Invalid audio preferences.',
    'Invalid panel width.', 'Invalid voice search consent.', 'Invalid automatic source refresh preferences.',
    'Invalid playlist sources.', 'Duplicate source identity.', 'Invalid preferred region.', 'Preferred region requires a country.',
    'Preferred region postal code is invalid.']],
  ['prepare-health-ownership', [HEALTH_IDENTITY, HEALTH_SOURCE, HEALTH_UNMAPPED,
    'Reviewed health ownership or canonical mapping changed.', HEALTH_OBSERVATION, HEALTH_REPEATED,
    'Duplicate contextual health identity.', 'Duplicate current health target.']],
  ['prepare-health-validation', [HEALTH_EVIDENCE, 'The checked health target is invalid.', 'The checked health URL is not admitted.',
    'The checked source is not admitted.', 'Health target is invalid.', 'Health record contains unsupported fields.',
    'Health target identity is invalid.', 'Unsupported health record schema.', 'Health observation metadata is invalid.',
    'Health verdict does not match its evidence.']],
  ['prepare-capacity', ['Catalog exceeds source or channel limits.', CATALOG_BOUND, 'Health records exceed the supported bound.',
    'Health target count exceeds bound.', HEALTH_BATCH_BOUND, HEALTH_BOUND, 'Health payload exceeds its standalone20MiB bound.',
    PREFERENCES_BOUND, NATIVE_BATCH_BOUND, RECONCILIATION_BOUND]],
];

const CODE_OF = new Map(CODE_MESSAGES.flatMap(([code, messages]) => messages.map((message) => [message, code] as const)));
export const SELECTION_CODES: ReadonlySet<string> = new Set([
  ...CODE_MESSAGES.map(([code]) => code), 'prepare-runtime-unsupported', 'prepare-crypto-failed', 'prepare-worker-clone',
  'prepare-unknown',
]);

const RUNTIME_CODES: Record<string, string> = {
  NotSupportedError: 'prepare-runtime-unsupported',
  OperationError: 'prepare-crypto-failed',
  DataCloneError: 'prepare-worker-clone',
};

export function selectionFailureCode(error: unknown): string {
  if (!(error instanceof Error)) return 'prepare-unknown';
  return RUNTIME_CODES[error.name] ?? CODE_OF.get(error.message) ?? 'prepare-unknown';
}


// ---------------------------------------------------------------------------------------------
// Session contracts: what the page sends for a window and what either side accepts back.

export interface PreparedBatch extends NativeBatch {
  preparationId: string;
  expectedCatalogRevision: string;
}

export interface PreparedWindow {
  schemaVersion: 1;
  preparationId: string;
  expectedCatalogRevision: string;
  nextPreferences: Preferences;
  chunks: ScanWindowChunk[];
  totalSelectionCount: number;
}

export interface WindowInput {
  schemaVersion: 1;
  chunks: Array<{ selection: StagedSelection; review?: HealthReview }>;
  preferences: unknown;
  expectedCatalogRevision: string;
}

/** A window whose JSON passes its byte bound; the caller may retry with fewer candidates. */
export class WindowSizeError extends Error {
  constructor() {
    super('selection-window-size');
    this.name = 'WindowSizeError';
  }
}

const MAX_SOURCES = 100;

const contractInvalid = (): never => {
  throw new Error('invalid');
};

/** Admits `value` at the record bound, or fails as an oversized window. */
export function withinWindowBound(value: unknown): void {
  try {
    admit(value, SCAN_RECORD_LIMIT);
  } catch {
    throw new WindowSizeError();
  }
}

/** The window request's own bounds; throws `WindowSizeError` for size and a plain error otherwise. */
export function checkWindowInput(input: unknown): asserts input is WindowInput {
  if (!exactRecord(input, ['schemaVersion', 'chunks', 'preferences', 'expectedCatalogRevision'])) contractInvalid();
  const record = input as unknown as WindowInput;
  if (record.schemaVersion !== 1 || !isRevisionText(record.expectedCatalogRevision) || !Array.isArray(record.chunks) ||
    record.chunks.length < 1 || record.chunks.length > WINDOW_CHUNK_LIMIT) {
    contractInvalid();
  }
  let total = 0;
  const keys = new Set<string>();
  for (const chunk of record.chunks) {
    if (!exactRecord(chunk, ['selection'], ['review'])) contractInvalid();
    const sources = chunk.selection?.sources;
    if (!Array.isArray(sources) || sources.length > MAX_SOURCES) contractInvalid();
    const count = sources.reduce((n, s) => n + (Array.isArray(s?.candidates) ? s.candidates.length : contractInvalid()), 0);
    total += count;
    if (count > PATCH_CHANNEL_LIMIT || total > WINDOW_CHANNEL_LIMIT) contractInvalid();
    const review = chunk.review;
    if (review) {
      if (!Array.isArray(review.candidates) || !Array.isArray(review.observations) ||
        review.candidates.length > PATCH_CHANNEL_LIMIT || review.observations.length > PATCH_CHANNEL_LIMIT) {
        contractInvalid();
      }
      for (const candidate of review.candidates) {
        if (keys.has(candidate.key)) contractInvalid();
        keys.add(candidate.key);
      }
    }
  }
  withinWindowBound(input);
  validatePreferences(record.preferences);
}

const PREPARATION_ID = /^[A-Za-z0-9-]{1,128}$/;

const scopeSources = (scope: readonly ScopeEntry[]) => scope.map((entry) => normalizeSource(entry.source));

/** A prepared batch as the page may dispatch it; throws on any deviation. */
export function checkPreparedBatch(value: unknown, scope: readonly ScopeEntry[]): asserts value is PreparedBatch {
  const keys = ['schemaVersion', 'catalogPatch', 'nextPreferences', 'incomingHealth', 'preparationId', 'expectedCatalogRevision'];
  if (!exactRecord(value, keys) || value['schemaVersion'] !== 1) contractInvalid();
  const batch = value as unknown as PreparedBatch;
  if (typeof batch.preparationId !== 'string' || !PREPARATION_ID.test(batch.preparationId)) contractInvalid();
  if (!isRevisionText(batch.expectedCatalogRevision)) contractInvalid();
  validatePreferences(batch.nextPreferences);
  checkChunk(batch.catalogPatch, batch.incomingHealth, scopeSources(scope));
  admit(value, SCAN_RECORD_LIMIT);
}

/** A prepared window as the page may dispatch it; throws on any deviation. */
export function checkPreparedWindow(value: unknown, scope: readonly ScopeEntry[]): asserts value is PreparedWindow {
  const keys = ['schemaVersion', 'preparationId', 'expectedCatalogRevision', 'nextPreferences', 'chunks', 'totalSelectionCount'];
  if (!exactRecord(value, keys) || value['schemaVersion'] !== 1) contractInvalid();
  const window = value as unknown as PreparedWindow;
  if (typeof window.preparationId !== 'string' || !PREPARATION_ID.test(window.preparationId)) contractInvalid();
  if (!isRevisionText(window.expectedCatalogRevision)) contractInvalid();
  const count = window.totalSelectionCount;
  if (!Number.isSafeInteger(count) || count < 0 || count > WINDOW_CHANNEL_LIMIT) contractInvalid();
  if (!Array.isArray(window.chunks) || window.chunks.length < 1 || window.chunks.length > WINDOW_CHUNK_LIMIT) contractInvalid();
  validatePreferences(window.nextPreferences);
  const authorized = scopeSources(scope);
  let previous: CompactCatalogPatch | undefined;
  let channels = 0;
  for (const chunk of window.chunks) {
    if (!exactRecord(chunk, ['catalogPatch', 'incomingHealth'])) contractInvalid();
    checkChunk(chunk.catalogPatch, chunk.incomingHealth, authorized);
    const patch = chunk.catalogPatch;
    if (previous && (patch.baseSourceCount !== previous.finalSourceCount || patch.baseChannelCount !== previous.finalChannelCount)) {
      contractInvalid();
    }
    channels += patch.channels.length;
    previous = patch;
  }
  if (channels > WINDOW_CHANNEL_LIMIT) contractInvalid();
  admit(value, SCAN_RECORD_LIMIT);
}
