// The part of a browser-preview record transaction that must answer as the core does: the
// next catalog in canonical form, the stored health reconciled with it, a scan checkpoint
// mutation checked against the next catalog and preferences, and whether a stored checkpoint
// is valid when it is read. Runs in the "record-transaction" worker, one request per worker;
// without workers the page runs the same code.
import { canonicalCatalogText, parseCatalog, type CatalogDocument } from './catalog_document';
import { RecordRevisionConflictError } from './records_client';
import { fingerprintScanPolicy, isOpaqueText, MAX_SCAN_CHECKPOINT_BYTES, type ReferenceCheckpoint } from './checkpoint_document';
import {
  parseStoredScanCheckpoint,
  readStoredScanCheckpoint,
  validateCheckpointSourceAdmission,
  validateStoredCheckpointPublishedTargets,
} from './checkpoint_rules';
import { targetFingerprint, type HealthRecord } from './health_record';
import { decodeHealthPayload, encodeHealthPayload, mergeHealth, type HealthTarget } from './health_payload';

export interface RecordState {
  catalog: string | null;
  preferences: string | null;
  health: string | null;
  catalogRevision: string;
  healthRevision: string;
}

export interface RecordUpdate {
  catalog?: string;
  preferences?: string;
  health?: string;
  scanCheckpoint?: Record<string, unknown>;
}

export interface PreparedUpdate {
  catalog: string | null;
  preferences: string | null;
  health: string | null;
  catalogChanged: boolean;
  healthChanged: boolean;
  scanCheckpoint?: string | null;
  scanCheckpointJobId?: string;
}

const MISMATCH = 'Incoming health belongs to a changed or missing target.';
const INVALID_MUTATION = 'Invalid scan checkpoint mutation.';
const POLICY_CHANGED = 'Scan configuration changed. Rescan before saving.';

interface PreferencesView {
  reviewedChannelProviders?: unknown;
  preferredRegion?: ReferenceCheckpoint['preferredRegion'];
}

function preferencesView(text: string | null): PreferencesView {
  if (text === null) return {};
  const value: unknown = JSON.parse(text);
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? value as PreferencesView : {};
}

/**
 * A saved checkpoint as the core would take it in this transaction: a valid stored document of
 * the stored catalog revision whose sources, scan policy and published channels agree with the
 * next catalog and preferences. Answers the document's JSON and its job id.
 */
async function preparedCheckpoint(
  text: unknown,
  state: RecordState,
  catalog: CatalogDocument | null,
  preferencesText: string | null,
): Promise<{ json: string; jobId: string }> {
  // A packed document is checked through its expansion and stored in its canonical form.
  const { stored, document } = await readStoredScanCheckpoint(text, true);
  if (document.catalogRevision !== state.catalogRevision) throw new RecordRevisionConflictError('catalog');
  const preferences = preferencesView(preferencesText);
  const providers = Array.isArray(preferences.reviewedChannelProviders) ? preferences.reviewedChannelProviders : null;
  await validateCheckpointSourceAdmission(document, catalog?.sources ?? [], providers);
  const policy = await fingerprintScanPolicy({
    providers, preferredRegion: preferences.preferredRegion, budgetMs: document.budgetMs, platform: document.platform,
    observerProfile: document.observerProfile, definitionFingerprints: document.sourceDefinitions.map((d) => d.definitionFingerprint),
  });
  if (policy !== document.policyFingerprint) throw new Error(POLICY_CHANGED);
  await validateStoredCheckpointPublishedTargets(document, catalog ?? { channels: [] });
  return { json: JSON.stringify(stored), jobId: document.jobId };
}

// Every source's HTTP permission is written as a boolean, as the core stores it.
function normalizedCatalog(text: string): CatalogDocument {
  const catalog = parseCatalog(text);
  return { ...catalog, sources: catalog.sources.map((source) => ({ ...source, allowHttp: source.allowHttp === true })) };
}

/** Targets of every distinct address slot the records name that still exists in `catalog`. */
async function currentTargets(catalog: CatalogDocument, records: readonly HealthRecord[]): Promise<HealthTarget[]> {
  const sources = new Map(catalog.sources.map((source) => [source.id, source]));
  const channels = new Map(catalog.channels.map((channel) => [channel.id, channel]));
  const targets = new Map<string, HealthTarget>();
  for (const { channelId, checkedUrlOrdinal } of records) {
    const key = JSON.stringify([channelId, checkedUrlOrdinal]);
    const channel = channels.get(channelId);
    const source = channel && sources.get(channel.sourceId);
    if (targets.has(key) || !channel || !source || checkedUrlOrdinal >= channel.urls.length) continue;
    try {
      const fingerprint = await targetFingerprint(source, channel, checkedUrlOrdinal);
      targets.set(key, { channelId, sourceId: source.id, checkedUrlOrdinal, targetFingerprint: fingerprint });
    } catch {
      // A slot the rules no longer admit has no target, so its records are dropped.
    }
  }
  return [...targets.values()];
}

export async function prepareRecordUpdate(state: RecordState, update: RecordUpdate): Promise<PreparedUpdate> {
  const catalogText = update.catalog ?? state.catalog;
  const catalog = catalogText === null ? null : normalizedCatalog(catalogText);
  const canonical = catalog === null ? null : canonicalCatalogText(catalog);
  const catalogChanged = canonical !== state.catalog;
  const prepared: PreparedUpdate = {
    catalog: canonical,
    preferences: update.preferences ?? state.preferences,
    health: state.health,
    catalogChanged,
    healthChanged: false,
  };
  if (catalogChanged || update.health !== undefined) {
    const stored = decodeHealthPayload(state.health);
    const incoming = update.health === undefined ? [] : decodeHealthPayload(update.health);
    const targets = await currentTargets(catalog ?? { schemaVersion: 1, sources: [], channels: [] }, [...stored, ...incoming]);
    const byKey = new Map(targets.map((t) => [JSON.stringify([t.channelId, t.checkedUrlOrdinal]), t]));
    for (const record of incoming) {
      const target = byKey.get(JSON.stringify([record.channelId, record.checkedUrlOrdinal]));
      if (!target || target.sourceId !== record.sourceId || target.targetFingerprint !== record.targetFingerprint) throw new Error(MISMATCH);
    }
    const merged = mergeHealth(stored, incoming, targets);
    prepared.health = merged.length === 0 && state.health === null ? null : encodeHealthPayload(merged);
    prepared.healthChanged = prepared.health !== state.health;
  }
  const mutation = update.scanCheckpoint;
  if (mutation !== undefined) {
    const keys = Object.keys(mutation).sort().join();
    if (mutation['kind'] === 'discard' && keys === 'jobId,kind' && typeof mutation['jobId'] === 'string' &&
      new TextEncoder().encode(mutation['jobId']).length <= 256) {
      prepared.scanCheckpoint = null;
    } else if (mutation['kind'] === 'save' && keys === 'checkpoint,kind') {
      const saved = await preparedCheckpoint(mutation['checkpoint'], state, catalog, prepared.preferences);
      prepared.scanCheckpoint = saved.json;
      prepared.scanCheckpointJobId = saved.jobId;
    } else {
      throw new Error(INVALID_MUTATION);
    }
  }
  return prepared;
}

export interface CheckpointReadInput {
  value: string | null;
  jobId: unknown;
  checkpointRevision: string;
  catalogRevision: string;
}

export interface CheckpointReadAnswer {
  catalogRevision: string;
  checkpointRevision: string;
  checkpoint: string | null;
  checkpointStatus: 'absent' | 'valid' | 'invalid';
  jobId: string | null;
}

const isStoredJobId = (value: unknown): value is string =>
  typeof value === 'string' && new TextEncoder().encode(value).length <= 256 && !/https?:\/\//i.test(value) &&
  !/[\u0000-\u001f\u007f]/.test(value);

/** Whether the stored checkpoint is one the core would read back as valid. */
export async function readStoredCheckpoint(input: CheckpointReadInput): Promise<CheckpointReadAnswer> {
  const jobId = isStoredJobId(input.jobId) ? input.jobId : null;
  const revisions = { catalogRevision: input.catalogRevision, checkpointRevision: input.checkpointRevision };
  if (input.value === null) return { ...revisions, checkpoint: null, checkpointStatus: 'absent', jobId: null };
  const invalid: CheckpointReadAnswer = { ...revisions, checkpoint: null, checkpointStatus: 'invalid', jobId };
  if (input.value.length > MAX_SCAN_CHECKPOINT_BYTES || new TextEncoder().encode(input.value).length > MAX_SCAN_CHECKPOINT_BYTES) return invalid;
  try {
    const document = await parseStoredScanCheckpoint(input.value, true);
    if (!isOpaqueText(document['jobId']) || document['jobId'] !== jobId) return invalid;
  } catch {
    return invalid;
  }
  return { ...revisions, checkpoint: input.value, checkpointStatus: 'valid', jobId };
}

export type TransactionReply = { ok: true; value: PreparedUpdate } | { ok: false };

export async function handleTransactionRequest(request: unknown): Promise<TransactionReply | { ok: true; value: CheckpointReadAnswer }> {
  try {
    const { snapshot, update, checkpointRead } = (request ?? {}) as { snapshot: RecordState; update: RecordUpdate; checkpointRead?: CheckpointReadInput };
    if (checkpointRead !== undefined) return { ok: true, value: await readStoredCheckpoint(checkpointRead) };
    return { ok: true, value: await prepareRecordUpdate(snapshot, update) };
  } catch {
    return { ok: false };
  }
}
