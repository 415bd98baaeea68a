// The selection worker's side, one publication's preparation: one request, one reply, then the
// launcher ends it. Only failure codes cross back; the page maps them to its own texts.
import { validateCatalog, type CatalogDocument } from '../records/catalog_document';
import { decodeHealthPayload, encodeHealthPayload, mergeHealth, type HealthTarget } from '../records/health_payload';
import { targetFingerprint, type HealthRecord } from '../records/health_record';
import {
  compactPatchBetween,
  prepareCatalog,
  prepareNativeBatch,
  selectionFailureCode,
  type HealthReview,
  type PrepareInput,
  type ScopeEntry,
  type StagedSelection,
} from './selection_prepare';

export type SelectionOperation = 'full' | 'compact' | 'native-batch';

export interface SelectionRequest {
  catalog: unknown;
  preferences: unknown;
  selection: StagedSelection;
  scope: ScopeEntry[];
  health?: { previousHealth: string | null; review?: HealthReview };
  review?: HealthReview;
  operation?: 'compact' | 'native-batch';
}

export type SelectionReply = { ok: true; result: unknown } | { ok: false; code: string };

const TARGETS_AT_ONCE = 4;

/** The current target of every record whose channel, source and address slot still exist. */
async function currentTargets(catalog: CatalogDocument, records: readonly HealthRecord[]): Promise<HealthTarget[]> {
  const sources = new Map(catalog.sources.map((source) => [source.id, source]));
  const channels = new Map(catalog.channels.map((channel) => [channel.id, channel]));
  const wanted = new Map<string, { channelId: string; sourceId: string; slot: number }>();
  for (const record of records) {
    wanted.set(JSON.stringify([record.channelId, record.checkedUrlOrdinal]),
      { channelId: record.channelId, sourceId: record.sourceId, slot: record.checkedUrlOrdinal });
  }
  if (wanted.size > 100_000) throw new Error('Health target count exceeds bound.');
  const list = [...wanted.values()];
  const targets: HealthTarget[] = [];
  for (let at = 0; at < list.length; at += TARGETS_AT_ONCE) {
    const computed = await Promise.all(list.slice(at, at + TARGETS_AT_ONCE).map(async ({ channelId, sourceId, slot }) => {
      const channel = channels.get(channelId);
      const source = sources.get(sourceId);
      if (!channel || !source || channel.sourceId !== sourceId || channel.urls[slot] === undefined) return undefined;
      try {
        return { channelId, sourceId, checkedUrlOrdinal: slot, targetFingerprint: await targetFingerprint(source, channel, slot) };
      } catch {
        return undefined; // an address that is no longer admitted keeps no record
      }
    }));
    for (const target of computed) if (target) targets.push(target);
  }
  return targets;
}

async function fullPreparation(request: SelectionRequest) {
  const review = request.health?.review ?? request.review;
  const input: PrepareInput = { ...request, review };
  const prepared = await prepareCatalog(input);
  const catalogText = JSON.stringify(prepared.catalog);
  const preferencesText = JSON.stringify(prepared.preferences);
  let healthText: string | undefined;
  let health: HealthRecord[] | undefined;
  if (request.health) {
    const previous = decodeHealthPayload(request.health.previousHealth);
    const combined = new Map<string, HealthRecord>();
    for (const record of [...previous, ...prepared.health]) {
      combined.set(JSON.stringify([record.channelId, record.checkedUrlOrdinal]), record);
    }
    const targets = await currentTargets(prepared.catalog, [...combined.values()]);
    health = mergeHealth(previous, prepared.health, targets);
    healthText = encodeHealthPayload(health);
  }
  return { prepared, catalogText, preferencesText, healthText, health };
}

export async function handleSelectionRequest(request: unknown): Promise<SelectionReply> {
  try {
    const body = request as SelectionRequest;
    if (body.operation === 'native-batch') {
      const { catalog: _catalog, ...batch } = await prepareNativeBatch({ ...body, review: body.review });
      return { ok: true, result: batch };
    }
    const { prepared, catalogText, preferencesText, healthText, health } = await fullPreparation(body);
    const optional = healthText === undefined ? {} : { healthText };
    if (body.operation === 'compact') {
      const catalogPatch = compactPatchBetween(validateCatalog(body.catalog), prepared.catalog, prepared.selected);
      return {
        ok: true,
        result: { schemaVersion: 1, catalogPatch, preferences: prepared.preferences, catalogText, preferencesText, ...optional },
      };
    }
    const record = {
      format: 'zorv-tv-backup', schemaVersion: 1, catalog: prepared.catalog, preferences: prepared.preferences,
      ...(health ? { health } : {}),
    };
    return { ok: true, result: { record, catalogText, preferencesText, ...optional } };
  } catch (error) {
    return { ok: false, code: selectionFailureCode(error) };
  }
}
