// The part of a browser-preview record transaction that must answer as the core does: the
// next catalog in canonical form and the stored health reconciled with it. Runs in the
// "record-transaction" worker, one request per worker; without workers the page runs the same
// code. Scan checkpoint saves need the checkpoint document and are refused here.
import { canonicalCatalogText, parseCatalog, type CatalogDocument } from '../records/catalog_document';
import { targetFingerprint, type HealthRecord } from './health_record';
import { decodeHealthPayload, encodeHealthPayload, mergeHealth, type HealthTarget } from './health_payload';
import { serveWorkerMessages } from './worker_entry';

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
}

const MISMATCH = 'Incoming health belongs to a changed or missing target.';
const INVALID_MUTATION = 'Invalid scan checkpoint mutation.';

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
      throw new Error('Saving scan progress is not available in the browser preview.');
    } else {
      throw new Error(INVALID_MUTATION);
    }
  }
  return prepared;
}

export type TransactionReply = { ok: true; value: PreparedUpdate } | { ok: false };

export async function handleTransactionRequest(request: unknown): Promise<TransactionReply> {
  try {
    const { snapshot, update } = (request ?? {}) as { snapshot: RecordState; update: RecordUpdate };
    return { ok: true, value: await prepareRecordUpdate(snapshot, update) };
  } catch {
    return { ok: false };
  }
}

serveWorkerMessages(handleTransactionRequest);
