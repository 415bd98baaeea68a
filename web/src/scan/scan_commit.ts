// Publishing checked channels: the compact catalog patch, the scan batch (one patch of at most
// 64 channels) and the scan window (up to four chained patches), their clients over the core's
// commit commands, and the in-memory application of an accepted patch. Everything is checked
// before a command is sent, and a receipt is adopted only when it names exactly the revisions
// the commit could have produced.
import { callNative, exactRecord, isRevisionText, requestNative, type CommandArgs, type CommandReply, type NativeBridge } from '../native/bridge';
import {
  REVISION_INVALID,
  ScanBatchValidationError,
  ScanWindowValidationError,
  type CommitRevisions,
  type ScanCommitRevisions,
} from '../native/scan_commit_replies';
import {
  MAX_CATALOG_CHANNELS,
  MAX_CATALOG_SOURCES,
  normalizeSource,
  validateCatalog,
  type CatalogChannel,
  type CatalogDocument,
  type CatalogSource,
} from '../records/catalog_document';
import { admit, JsonBoundError } from '../records/json_admission';
import { validatePreferences } from '../records/preferences';
import { RecordRevisionConflictError, type CheckpointMutation, type RevisionArea } from '../records/records_client';
import { canonicalText } from '../sources/dedupe';
import { validateHealthRecord, type HealthRecord } from '../records/health_record';

export const SCAN_RECORD_LIMIT = 20_971_520;
export const PATCH_CHANNEL_LIMIT = 64;
export const WINDOW_CHUNK_LIMIT = 4;
export const WINDOW_CHANNEL_LIMIT = 256;

export interface CompactCatalogPatch {
  schemaVersion: 1;
  baseSourceCount: number;
  baseChannelCount: number;
  finalSourceCount: number;
  finalChannelCount: number;
  sources: CatalogSource[];
  channels: CatalogChannel[];
}

interface SharedCommitFields {
  authorizedSources: CatalogSource[];
  nextPreferences: unknown;
  expectedCatalogRevision: string;
  expectedHealthRevision: string;
  scanCheckpoint?: CheckpointMutation;
  expectedCheckpointRevision?: string;
}

export interface ScanBatch extends SharedCommitFields {
  schemaVersion: 1;
  catalogPatch: CompactCatalogPatch;
  incomingHealth: HealthRecord[];
}

export interface ScanWindowChunk {
  catalogPatch: CompactCatalogPatch;
  incomingHealth: HealthRecord[];
}

export interface ScanWindow extends SharedCommitFields {
  schemaVersion: 1;
  chunks: ScanWindowChunk[];
}

export { ScanBatchValidationError, ScanWindowValidationError, type CommitRevisions, type ScanCommitRevisions };

/** A window whose request would not fit the command's wire bound; nothing was written. */
export class SourceScanWindowSizeError extends Error {
  constructor() {
    super('Scan publication window exceeds its wire bound.');
    this.name = 'SourceScanWindowSizeError';
  }
}

const PATCH_INVALID = 'The compact scan catalog patch is invalid.';

/** The next revision, computed without losing precision and checked again. */
export function revisionSuccessor(revision: string): string {
  if (!isRevisionText(revision)) throw new Error(REVISION_INVALID);
  const next = (BigInt(revision) + 1n).toString();
  if (!isRevisionText(next)) throw new Error(REVISION_INVALID);
  return next;
}

const invalid = (): never => {
  throw new Error('invalid');
};

const countIn = (value: unknown, max: number): value is number =>
  Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) <= max;

function fitsRecordBound(value: unknown): void {
  admit(value, SCAN_RECORD_LIMIT);
}

function normalizedUnique(sources: unknown, max: number): CatalogSource[] {
  if (!Array.isArray(sources) || sources.length > max) return invalid();
  const ids = new Set<string>();
  return sources.map((entry) => {
    const source = normalizeSource(entry);
    if (ids.has(source.id)) invalid();
    ids.add(source.id);
    return source;
  });
}

const sameGrant = (a: CatalogSource, b: CatalogSource) =>
  a.location === b.location && a.kind === b.kind && (a.allowHttp === true) === (b.allowHttp === true);

/** The patch's own shape: members, counts, growth and bounds; throws on any violation. */
function checkPatchShape(patch: unknown, maxChannels: number): asserts patch is CompactCatalogPatch {
  const keys = ['schemaVersion', 'baseSourceCount', 'baseChannelCount', 'finalSourceCount', 'finalChannelCount', 'sources', 'channels'];
  if (!exactRecord(patch, keys) || patch['schemaVersion'] !== 1) return invalid();
  const { baseSourceCount, baseChannelCount, finalSourceCount, finalChannelCount, sources, channels } = patch;
  if (!countIn(baseSourceCount, MAX_CATALOG_SOURCES) || !countIn(finalSourceCount, MAX_CATALOG_SOURCES)) invalid();
  if (!countIn(baseChannelCount, MAX_CATALOG_CHANNELS) || !countIn(finalChannelCount, MAX_CATALOG_CHANNELS)) invalid();
  if (!Array.isArray(sources) || sources.length > MAX_CATALOG_SOURCES) invalid();
  if (!Array.isArray(channels) || channels.length > maxChannels) invalid();
  const [bs, bc, fs, fc] = [baseSourceCount, baseChannelCount, finalSourceCount, finalChannelCount] as number[];
  if (fs! < bs! || fc! < bc!) invalid();
  if (fc! - bc! > (channels as unknown[]).length || fs! - bs! > (sources as unknown[]).length) invalid();
}

/** One chunk's patch and health against the shared authorized sources; throws on any violation. */
export function checkChunk(patch: unknown, health: unknown, authorized: CatalogSource[]): void {
  checkPatchShape(patch, PATCH_CHANNEL_LIMIT);
  const byId = new Map(authorized.map((source) => [source.id, source]));
  const patchSources = normalizedUnique(patch.sources, MAX_CATALOG_SOURCES);
  for (const source of patchSources) {
    const owner = byId.get(source.id);
    if (!owner || !sameGrant(owner, source)) invalid();
  }
  const channels = validateCatalog({ schemaVersion: 1, sources: authorized, channels: patch.channels }).channels;
  if (!Array.isArray(health) || health.length > PATCH_CHANNEL_LIMIT) invalid();
  const channelSource = new Map(channels.map((channel) => [channel.id, channel.sourceId]));
  for (const entry of health as unknown[]) {
    const record = validateHealthRecord(entry);
    if (!byId.has(record.sourceId)) invalid();
    const owner = channelSource.get(record.channelId);
    if (owner !== undefined && owner !== record.sourceId) invalid();
  }
  fitsRecordBound(patch);
  fitsRecordBound(health);
}

/** The members both commit forms share; answers the normalized authorized sources. */
function checkShared(record: Record<string, unknown>): CatalogSource[] {
  const authorized = normalizedUnique(record['authorizedSources'], MAX_CATALOG_SOURCES);
  validatePreferences(record['nextPreferences']);
  if (!isRevisionText(record['expectedCatalogRevision']) || !isRevisionText(record['expectedHealthRevision'])) invalid();
  const hasCheckpoint = 'scanCheckpoint' in record;
  if (hasCheckpoint !== 'expectedCheckpointRevision' in record) invalid();
  if (hasCheckpoint) {
    const mutation = record['scanCheckpoint'];
    if (typeof mutation !== 'object' || mutation === null || Array.isArray(mutation)) invalid();
    if (!isRevisionText(record['expectedCheckpointRevision'])) invalid();
    fitsRecordBound(mutation);
  }
  fitsRecordBound(record['authorizedSources']);
  fitsRecordBound(record['nextPreferences']);
  return authorized;
}

const SHARED_KEYS = ['authorizedSources', 'nextPreferences', 'expectedCatalogRevision', 'expectedHealthRevision'];
const CHECKPOINT_KEYS = ['scanCheckpoint', 'expectedCheckpointRevision'];

/** Throws `ScanBatchValidationError` unless the batch may be sent. */
export function validateScanBatch(batch: unknown): asserts batch is ScanBatch {
  try {
    if (!exactRecord(batch, ['schemaVersion', 'catalogPatch', 'incomingHealth', ...SHARED_KEYS], CHECKPOINT_KEYS)) invalid();
    const record = batch as Record<string, unknown>;
    if (record['schemaVersion'] !== 1) invalid();
    const authorized = checkShared(record);
    checkChunk(record['catalogPatch'], record['incomingHealth'], authorized);
  } catch {
    throw new ScanBatchValidationError();
  }
}

// The window as the command carries it: the request id the bridge adds is 36 characters.
const onTheWire = (window: unknown) => ({ window, requestId: '0'.repeat(36) });

/** Throws `ScanWindowValidationError` unless the window may be sent with a 36-character request id. */
export function validateScanWindow(window: unknown): asserts window is ScanWindow {
  try {
    if (!exactRecord(window, ['schemaVersion', 'chunks', ...SHARED_KEYS], CHECKPOINT_KEYS)) invalid();
    const record = window as Record<string, unknown>;
    const chunks = record['chunks'];
    if (record['schemaVersion'] !== 1 || !Array.isArray(chunks)) invalid();
    const list = chunks as unknown[];
    if (list.length < 1 || list.length > WINDOW_CHUNK_LIMIT) invalid();
    const authorized = checkShared(record);
    const ids = new Set<string>();
    let previous: CompactCatalogPatch | undefined;
    for (const chunk of list) {
      if (!exactRecord(chunk, ['catalogPatch', 'incomingHealth'])) invalid();
      const { catalogPatch, incomingHealth } = chunk as Record<string, unknown>;
      checkChunk(catalogPatch, incomingHealth, authorized);
      const patch = catalogPatch as CompactCatalogPatch;
      if (previous && (patch.baseChannelCount !== previous.finalChannelCount || patch.baseSourceCount !== previous.finalSourceCount)) {
        invalid();
      }
      for (const channel of patch.channels) ids.add(channel.id);
      previous = patch;
    }
    if (ids.size > WINDOW_CHANNEL_LIMIT) invalid();
    admit(onTheWire(window), SCAN_RECORD_LIMIT);
  } catch {
    throw new ScanWindowValidationError();
  }
}

/**
 * The bytes of `window` on the wire. Throws `SourceScanWindowSizeError` past the record bound,
 * before the window is checked, and `ScanWindowValidationError` for any other fault.
 */
export function admitScanWindow(window: unknown): number {
  let bytes: number;
  try {
    bytes = admit(onTheWire(window), SCAN_RECORD_LIMIT);
  } catch (error) {
    throw error instanceof JsonBoundError ? new SourceScanWindowSizeError() : new ScanWindowValidationError();
  }
  validateScanWindow(window);
  return bytes;
}

// Where each channel id sits in a catalog's channel list. A patch replaces channels in place or
// appends them, so every position of a catalog stays true in the catalogs patched from it: one
// index follows a save from window to window instead of being built from the whole catalog for
// each patch. An entry is believed only once the list at hand confirms it; an id the index never
// saw is in none of the lists it follows.
const positionIndexes = new WeakMap<readonly CatalogChannel[], Map<string, number>>();

function positionIndex(channels: readonly CatalogChannel[]): Map<string, number> {
  let index = positionIndexes.get(channels);
  if (!index) {
    index = new Map(channels.map((channel, at) => [channel.id, at]));
    positionIndexes.set(channels, index);
  }
  return index;
}

function positionIn(channels: readonly CatalogChannel[], index: Map<string, number>, id: string): number | undefined {
  const at = index.get(id);
  if (at === undefined) return undefined;
  if (at < channels.length && channels[at]!.id === id) return at;
  // Another catalog patched from the same one put something else there.
  const found = channels.findIndex((channel) => channel.id === id);
  return found < 0 ? undefined : found;
}

/**
 * The catalog after `patch`: sources restated or added in place, channels replaced by identity
 * or appended. Refuses any patch computed against other counts, or that would move a channel
 * to another source or touch a source whose saved record differs from the authorized one.
 */
export function applyCompactPatch(
  catalog: CatalogDocument,
  patch: unknown,
  authorizedSources: readonly CatalogSource[],
): CatalogDocument {
  return applyCompactPatches(catalog, [patch], authorizedSources);
}

/** The catalog after each of `patches` in turn (the chained chunks of a window), copied once. */
export function applyCompactPatches(
  catalog: CatalogDocument,
  patches: readonly unknown[],
  authorizedSources: readonly CatalogSource[],
): CatalogDocument {
  try {
    const authorized = new Map(normalizedUnique([...authorizedSources], MAX_CATALOG_SOURCES).map((s) => [s.id, s]));
    const sources = [...catalog.sources];
    const channels = [...catalog.channels];
    const index = positionIndex(catalog.channels);
    for (const patch of patches) {
      checkPatchShape(patch, MAX_CATALOG_CHANNELS);
      if (patch.baseSourceCount !== sources.length || patch.baseChannelCount !== channels.length) invalid();
      admit(patch, SCAN_RECORD_LIMIT);
      for (const entry of patch.sources) {
        const source = normalizeSource(entry);
        const owner = authorized.get(source.id);
        if (canonicalText(entry) !== canonicalText(source) || !owner || canonicalText(owner) !== canonicalText(source)) invalid();
        const at = sources.findIndex((existing) => existing.id === source.id);
        if (at >= 0) sources[at] = source;
        else sources.push(source);
      }
      const checked = validateCatalog({ schemaVersion: 1, sources, channels: patch.channels }).channels;
      if (canonicalText(checked) !== canonicalText(patch.channels)) invalid();
      // Whether each source's saved record is still its authorized one, asked once per source.
      const current = new Map(sources.map((source) => [source.id, source]));
      const granted = new Map<string, boolean>();
      const sourceGranted = (id: string) => {
        let same = granted.get(id);
        if (same === undefined) {
          const owner = authorized.get(id);
          const saved = current.get(id);
          same = !!owner && !!saved && canonicalText(saved) === canonicalText(owner);
          granted.set(id, same);
        }
        return same;
      };
      for (const channel of checked) {
        if (!sourceGranted(channel.sourceId)) invalid();
        const at = positionIn(channels, index, channel.id);
        if (at === undefined) {
          index.set(channel.id, channels.length);
          channels.push(channel);
        } else {
          if (channels[at]!.sourceId !== channel.sourceId) invalid();
          channels[at] = channel;
        }
      }
      if (sources.length !== patch.finalSourceCount || channels.length !== patch.finalChannelCount) invalid();
    }
    positionIndexes.set(channels, index);
    return { schemaVersion: 1, sources, channels };
  } catch {
    throw new Error(PATCH_INVALID);
  }
}

// ---------------------------------------------------------------------------------------------
// Refusals

const STALE_AREAS: Record<string, RevisionArea> = {
  'catalog-revision-stale': 'catalog',
  'health-revision-stale': 'health',
  'checkpoint-revision-stale': 'checkpoint',
  'scan-checkpoint-revision-stale': 'checkpoint',
};

const HEALTH_CODES = [
  'invalid-json', 'unsupported-schema', 'invalid-record', 'duplicate-record', 'invalid-sample', 'invalid-evidence',
  'invalid-status', 'invalid-interval', 'invalid-stored-record', 'invalid-catalog', 'target-invalid', 'target-mismatch',
  'stored-target-mismatch', 'encoding-failed', 'sqlite-failed',
].map((code) => `health-${code}`);

const RECORD_CODES = [
  'array-too-large', 'invalid-json', 'unsupported-schema', 'invalid-field', 'invalid-array', 'encoding-failed',
  'invalid-source-kind', 'invalid-http-grant', 'invalid-content-kind', 'invalid-mime', 'invalid-url', 'invalid-identity',
  'duplicate-source', 'duplicate-channel', 'missing-source', 'missing-url', 'duplicate-url', 'source-mirror-mismatch',
  'invalid-volume', 'invalid-panel', 'invalid-preferences', 'invalid-source-refresh', 'invalid-geography',
  'invalid-geography-provenance', 'invalid-provider', 'invalid-provider-url', 'invalid-provider-array', 'provider-limit',
  'invalid-provider-field', 'invalid-provider-http', 'duplicate-provider', 'invalid-preferred-region',
  'invalid-automatic-guide-updates', 'invalid-voice-consent', 'invalid-category-override', 'category-override-limit',
].map((code) => `record-${code}`);

/** The core refusals a publication may record by name; anything else is recorded as unclassified. */
export const CLASSIFIED_REFUSALS: ReadonlySet<string> = new Set([
  'application-closing', 'canceled', 'catalog-revision-stale', 'health-revision-stale', 'checkpoint-revision-stale',
  'scan-checkpoint-revision-stale', 'scan-window-invalid', 'scan-window-too-large', 'scan-window-chain-stale',
  'scan-batch-invalid', 'scan-batch-too-large', 'scan-batch-base-stale', 'scan-batch-source-refused', 'scan-checkpoint-invalid',
  'scan-checkpoint-too-large', 'scan-checkpoint-progress-conflict', 'scan-checkpoint-progress-stale',
  'scan-checkpoint-target-validation-limit', 'scan-checkpoint-unpublished-channel', 'sqlite-busy', 'sqlite-storage-full',
  'sqlite-operation-failed', 'sqlite-backup-failed', 'storage-worker-failed', 'record-too-large', 'health-too-large',
  'invalid-request-id', 'duplicate-request-id', 'network-concurrency-limit', 'request-generation-exhausted',
  'request-lock', 'storage-lock', 'storage-writer-lock', 'storage-not-ready', 'storage-revision-exhausted',
  'catalog-revision-exhausted', 'scan-checkpoint-revision-invalid', 'scan-checkpoint-revision-exhausted',
  'scan-checkpoint-clear-required', 'scan-checkpoint-advance-unavailable', 'scan-checkpoint-advance-requires-v2',
  'scan-checkpoint-job-stale', 'scan-checkpoint-expired', 'scan-checkpoint-policy-stale',
  'scan-checkpoint-source-not-resumable', 'scan-checkpoint-preferences-required', ...HEALTH_CODES,
  'sqlite-integrity-failed', 'sqlite-unsupported-schema', 'scan-checkpoint-storage-failed', 'catalog-invalid',
  'catalog-compact-scope-invalid', 'catalog-projection-invalid-scope', 'catalog-query-database-failed',
  'catalog-query-encoding-failed', 'catalog-query-invalid-ordinal', 'catalog-view-revision-exhausted', ...RECORD_CODES,
]);

export function classifyRefusal(failure: unknown): string {
  return typeof failure === 'string' && CLASSIFIED_REFUSALS.has(failure) ? failure : 'native-refusal-unclassified';
}

// A commit the stored bounds refused says which bound, in the words the records use for it: a
// save that stops at a full catalog must not read as a changed one. The core measures the merged
// catalog of a window or batch against the same 20 MiB and answers "scan-batch-too-large"; every
// other part it measures was admitted here before sending, so that code means a full catalog.
export const REFUSAL_TEXTS: Readonly<Record<string, string>> = {
  'record-too-large': 'Catalog exceeds the 20 MiB storage limit.',
  'scan-batch-too-large': 'Catalog exceeds the 20 MiB storage limit.',
  'health-too-large': 'Health records exceed the supported bound.',
  'scan-checkpoint-too-large': 'Scan checkpoint exceeds its storage bounds.',
};

/** The error a refusal becomes; a known code stays its cause, so diagnostics can name it. */
function refusalError(failure: unknown, otherwise: string): Error {
  const area = typeof failure === 'string' ? STALE_AREAS[failure] : undefined;
  if (area) return new RecordRevisionConflictError(area);
  const code = classifyRefusal(failure);
  if (code === 'native-refusal-unclassified') return new Error(otherwise);
  return new Error(REFUSAL_TEXTS[code] ?? otherwise, { cause: new Error(code) });
}

/** The error a commit refusal becomes, after `onRefusal` (if any) saw its classified code. */
function observedRefusal(failure: unknown, otherwise: string, onRefusal: ((code: string) => void) | undefined): Error {
  try {
    onRefusal?.(classifyRefusal(failure));
  } catch {
    // Observing a refusal never changes how it is reported.
  }
  return refusalError(failure, otherwise);
}

const BATCH_FAILED = 'The compact scan operation could not finish. Existing channels are retained.';
const WINDOW_FAILED = 'The scan publication could not finish. Existing channels are retained.';

// ---------------------------------------------------------------------------------------------
// Receipts

const atLeast = (value: string, expected: string) => BigInt(value) >= BigInt(expected);

/** A batch receipt, as checked by the command map, with revisions that did not go backwards. */
export function checkBatchReceipt(receipt: CommitRevisions, batch: ScanBatch): CommitRevisions {
  const withCheckpoint = batch.scanCheckpoint !== undefined;
  const forward =
    atLeast(receipt.catalogRevision, batch.expectedCatalogRevision) &&
    atLeast(receipt.healthRevision, batch.expectedHealthRevision) &&
    (!withCheckpoint || atLeast(receipt.checkpointRevision!, batch.expectedCheckpointRevision!));
  if (!forward) throw new ScanBatchValidationError();
  return receipt;
}

/** A checked window receipt: each revision the expected one or one more; a checkpoint exactly one more. */
export function checkWindowReceipt(receipt: CommitRevisions, window: ScanWindow): CommitRevisions {
  const withCheckpoint = window.scanCheckpoint !== undefined;
  const sameOrNext = (got: string, expected: string) => got === expected || got === revisionSuccessor(expected);
  const exact =
    sameOrNext(receipt.catalogRevision, window.expectedCatalogRevision) &&
    sameOrNext(receipt.healthRevision, window.expectedHealthRevision) &&
    (withCheckpoint
      ? receipt.checkpointRevision === revisionSuccessor(window.expectedCheckpointRevision!)
      : receipt.checkpointRevision === undefined);
  if (!exact) throw new ScanWindowValidationError();
  return receipt;
}

// ---------------------------------------------------------------------------------------------
// Clients

export interface ScanBatchClient {
  capabilities(signal?: AbortSignal): Promise<{ schemaVersion: 1; scanBatch: 1 } | null>;
  revisions(signal?: AbortSignal): Promise<ScanCommitRevisions>;
  commit(batch: ScanBatch, signal?: AbortSignal, onRefusal?: (code: string) => void): Promise<CommitRevisions>;
}

export interface ScanWindowClient {
  capabilities(signal?: AbortSignal): Promise<{ schemaVersion: 1; scanWindow: 1; maxChunks: 4 } | null>;
  /** `onSent` hears when the window left for the core, so the caller can prepare the next meanwhile. */
  commit(window: ScanWindow, signal?: AbortSignal, onRefusal?: (code: string) => void, onSent?: () => void): Promise<CommitRevisions>;
}

export interface ClientOptions {
  /** False in the browser preview: no command is called and the features stay off. */
  available: () => boolean;
}

/**
 * Asks a capability probe once per page life. A missing command, its unsupported code or any
 * other answer than `expected` keeps the feature off until reload; other refusals are mapped.
 */
function capabilityProbe<K extends 'scan_batch_capabilities' | 'scan_window_capabilities'>(
  bridge: NativeBridge,
  options: ClientOptions,
  command: K,
  unsupported: string,
  failed: string,
): (signal?: AbortSignal) => Promise<CommandReply<K>> {
  let answer: Promise<CommandReply<K>> | undefined;
  return (signal) => {
    if (!options.available()) return Promise.resolve(null);
    if (signal?.aborted) return Promise.reject(signal.reason);
    answer ??= callNative<K>(bridge, command, {} as CommandArgs<K>).catch(
      (failure: unknown) => {
        if (failure === unsupported || failure === `Command ${command} not found`) return null;
        answer = undefined; // a passing failure may be asked again
        throw refusalError(failure, failed);
      },
    );
    return answer;
  };
}

export function createScanBatchClient(bridge: NativeBridge, options: ClientOptions): ScanBatchClient {
  const capabilities = capabilityProbe(bridge, options, 'scan_batch_capabilities', 'scan-batch-unsupported', BATCH_FAILED);
  const enabled = async (signal?: AbortSignal) => {
    if ((await capabilities(signal)) === null) throw new ScanBatchValidationError();
  };
  return {
    capabilities,
    async revisions(signal) {
      await enabled(signal);
      return requestNative(bridge, 'read_scan_commit_revisions', {}, {
        ...(signal ? { signal } : {}),
        failure: (failure) => {
          throw refusalError(failure, BATCH_FAILED);
        },
      });
    },
    async commit(batch, signal, onRefusal) {
      await enabled(signal);
      validateScanBatch(batch);
      return requestNative(bridge, 'commit_scan_batch', { batch }, {
        ...(signal ? { signal } : {}),
        durable: true,
        validate: (value) => checkBatchReceipt(value, batch),
        failure: (failure) => {
          throw observedRefusal(failure, BATCH_FAILED, onRefusal);
        },
      });
    },
  };
}

export function createScanWindowClient(bridge: NativeBridge, options: ClientOptions): ScanWindowClient {
  const capabilities = capabilityProbe(bridge, options, 'scan_window_capabilities', 'scan-window-unsupported', WINDOW_FAILED);
  return {
    capabilities,
    async commit(window, signal, onRefusal, onSent) {
      if ((await capabilities(signal)) === null) throw new ScanWindowValidationError();
      validateScanWindow(window);
      return requestNative(bridge, 'commit_scan_window', { window }, {
        ...(signal ? { signal } : {}),
        ...(onSent ? { onSent } : {}),
        durable: true,
        validate: (value) => checkWindowReceipt(value, window),
        failure: (failure) => {
          throw observedRefusal(failure, WINDOW_FAILED, onRefusal);
        },
      });
    },
  };
}
