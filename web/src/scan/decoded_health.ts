// A channel that played here leaves a `PlayedHere` record: the player's decoded progress for
// one address slot, built into a health record in a worker (decoded-health-worker.ts) where
// the target fingerprint is computed, and checked again by the launcher before it is used.
import type { CatalogChannel, CatalogSource } from '../records/catalog_document';
import { isRecord } from '../records/json_admission';
import { encodeHealthPayload } from '../records/health_payload';
import { checkEvidence, targetFingerprint, validateHealthRecord, verdictOf, type Evidence, type HealthRecord } from '../records/health_record';
import { callWorker, type OneShotWorker } from '../native/worker_call';

export const PROGRESS_NOT_ESTABLISHED = 'Decoded progress is not established.';
export const DECODER_CONTEXT_UNAVAILABLE = 'Decoder context is unavailable.';
export const OBSERVATION_CANCELED = 'Decoder observation canceled.';
export const OBSERVATION_NOT_PREPARED = 'Decoder observation could not be prepared.';
export const OBSERVATION_WORKER_FAILED = 'Decoder observation worker failed.';
export const OBSERVATION_NOT_TRANSFERRED = 'Decoder observation could not be transferred.';

export interface DecodedObservationRequest {
  channel: CatalogChannel;
  source: CatalogSource;
  checkedUrlOrdinal: number;
  evidence: unknown;
  platform: string;
  observerProfile: string;
  observedAt: number;
}

export interface DecodedObservation {
  /** A payload text holding the one record. */
  health: string;
  record: HealthRecord;
}

const contextText = (text: unknown) => typeof text === 'string' && text.trim() !== '' && text.length <= 256 && !/https?:\/\//i.test(text);

// The player may note whether it heard audio; a record keeps only what the decoder showed.
function withoutAudio(sample: unknown): unknown {
  if (!isRecord(sample)) return sample;
  const { audioObserved: _dropped, ...kept } = sample;
  return kept;
}

function decodedEvidence(value: unknown): Evidence {
  if (!isRecord(value) || value['kind'] !== 'decoded') throw new Error(PROGRESS_NOT_ESTABLISHED);
  let evidence: Evidence;
  try {
    evidence = checkEvidence({ ...value, before: withoutAudio(value['before']), after: withoutAudio(value['after']) });
  } catch {
    throw new Error(PROGRESS_NOT_ESTABLISHED);
  }
  if (verdictOf(evidence) !== 'PlayedHere') throw new Error(PROGRESS_NOT_ESTABLISHED);
  return evidence;
}

/** The record of one observed playback, or the sentence of the first rule it breaks. */
export async function prepareDecodedObservation(request: DecodedObservationRequest): Promise<DecodedObservation> {
  const evidence = decodedEvidence(request.evidence);
  if (!contextText(request.platform) || !contextText(request.observerProfile)) throw new Error(DECODER_CONTEXT_UNAVAILABLE);
  const record = validateHealthRecord({
    channelId: request.channel.id,
    sourceId: request.source.id,
    checkedUrlOrdinal: request.checkedUrlOrdinal,
    targetFingerprint: await targetFingerprint(request.source, request.channel, request.checkedUrlOrdinal),
    schemaVersion: 1,
    platform: request.platform,
    observerProfile: request.observerProfile,
    observedAt: request.observedAt,
    verdict: 'PlayedHere',
    evidence,
    origin: 'local',
  });
  return { health: encodeHealthPayload([record]), record };
}

/** The worker's job; a refusal carries no words, the launcher has its own. */
export async function handleDecodedHealthRequest(data: unknown): Promise<{ ok: true; result: DecodedObservation } | { ok: false }> {
  try {
    return { ok: true, result: await prepareDecodedObservation(data as DecodedObservationRequest) };
  } catch {
    return { ok: false };
  }
}

export type DecodedHealthWorkerFactory = () => OneShotWorker;

export const startDecodedHealthWorker: DecodedHealthWorkerFactory = () =>
  new Worker(new URL('../workers/decoded-health-worker.ts', import.meta.url), { type: 'module', name: 'decoded-health-worker' });

function checkedReply(data: unknown, request: DecodedObservationRequest): DecodedObservation {
  if (!isRecord(data) || data['ok'] !== true || !isRecord(data['result']) || typeof data['result']['health'] !== 'string') {
    throw new Error(OBSERVATION_NOT_PREPARED);
  }
  let record: HealthRecord;
  try {
    record = validateHealthRecord(data['result']['record']);
  } catch {
    throw new Error(OBSERVATION_NOT_PREPARED);
  }
  // The worker answers for exactly the slot it was asked about, as a played record.
  if (record.channelId !== request.channel.id || record.sourceId !== request.source.id || record.checkedUrlOrdinal !== request.checkedUrlOrdinal ||
    record.verdict !== 'PlayedHere' || record.origin !== 'local' || record.observedAt !== request.observedAt) {
    throw new Error(OBSERVATION_NOT_PREPARED);
  }
  return { health: data['result']['health'], record };
}

/** The record of one observed playback, built in its own worker. */
export function prepareDecodedObservationInWorker(
  request: DecodedObservationRequest,
  signal?: AbortSignal,
  factory: DecodedHealthWorkerFactory = startDecodedHealthWorker,
): Promise<DecodedObservation> {
  return callWorker(factory, request, {
    check: (data) => checkedReply(data, request),
    signal,
    canceled: () => new DOMException(OBSERVATION_CANCELED, 'AbortError'),
    failed: () => new Error(OBSERVATION_WORKER_FAILED),
    unreadable: () => new Error(OBSERVATION_NOT_PREPARED),
    unposted: () => new Error(OBSERVATION_NOT_TRANSFERRED),
    unstarted: () => new Error(OBSERVATION_NOT_TRANSFERRED),
  });
}
