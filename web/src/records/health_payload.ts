// The stored health document: every kept check record, one per address slot, platform and way
// of checking. Incoming records are merged against the channels as they are now, so a record
// of an address that changed is dropped, and a weaker or older observation never replaces a
// stronger one.
import { admit, JsonBoundError } from './json_admission';
import { validateHealthRecord, type HealthRecord } from './health_record';

export const HEALTH_TEXT_LIMIT = 20_971_520;
export const HEALTH_RECORD_LIMIT = 100_000;

export interface HealthTarget {
  channelId: string;
  sourceId: string;
  checkedUrlOrdinal: number;
  targetFingerprint: string;
}

const contextualKey = (r: HealthRecord) => JSON.stringify([r.channelId, r.checkedUrlOrdinal, r.platform, r.observerProfile]);
const targetKey = (r: { channelId: string; checkedUrlOrdinal: number }) => JSON.stringify([r.channelId, r.checkedUrlOrdinal]);

/** The records of a stored payload text, each checked; throws with the payload's sentences. */
export function decodeHealthPayload(text: string | null): HealthRecord[] {
  if (text === null) return [];
  if (text.length > HEALTH_TEXT_LIMIT || new TextEncoder().encode(text).length > HEALTH_TEXT_LIMIT) {
    throw new Error('Health payload exceeds its standalone20MiB bound.');
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error('Health payload is invalid JSON.');
  }
  const payload = value as { schemaVersion?: unknown; records?: unknown } | null;
  if (typeof payload !== 'object' || payload === null || payload.schemaVersion !== 1 || !Array.isArray(payload.records) ||
    Object.keys(payload).some((key) => key !== 'schemaVersion' && key !== 'records')) {
    throw new Error('Unsupported health payload schema.');
  }
  return checkedRecords(payload.records);
}

function checkedRecords(values: readonly unknown[]): HealthRecord[] {
  if (values.length > HEALTH_RECORD_LIMIT) throw new Error('Health records exceed the supported bound.');
  const seen = new Set<string>();
  return values.map((value) => {
    const record = validateHealthRecord(value);
    const key = contextualKey(record);
    if (seen.has(key)) throw new Error('Duplicate contextual health identity.');
    seen.add(key);
    return record;
  });
}

/** The payload text of `records` (already ordered), refused when it passes the bound. */
export function encodeHealthPayload(records: readonly HealthRecord[]): string {
  const checked = checkedRecords(records);
  const payload = { schemaVersion: 1, records: checked };
  try {
    admit(payload, HEALTH_TEXT_LIMIT);
  } catch (error) {
    if (error instanceof JsonBoundError) throw new Error('Health records exceed the supported bound.');
    throw error;
  }
  return JSON.stringify(payload);
}

const IGNORED_VERDICTS = new Set(['NotChecked', 'Canceled']);

/**
 * The records to keep: current ones whose target is unchanged, then each incoming one that
 * is a real observation of an unchanged target and is newer than the kept one (a local record
 * is never replaced by an imported one). Ordered by contextual identity.
 */
export function mergeHealth(
  current: readonly HealthRecord[],
  incoming: readonly HealthRecord[],
  targets: readonly HealthTarget[],
): HealthRecord[] {
  if (targets.length > HEALTH_RECORD_LIMIT) throw new Error('Health target count exceeds bound.');
  const byTarget = new Map<string, HealthTarget>();
  for (const target of targets) {
    const key = targetKey(target);
    if (byTarget.has(key)) throw new Error('Duplicate current health target.');
    byTarget.set(key, target);
  }
  const matches = (record: HealthRecord) => {
    const target = byTarget.get(targetKey(record));
    return !!target && target.sourceId === record.sourceId && target.targetFingerprint === record.targetFingerprint;
  };
  const kept = new Map<string, HealthRecord>();
  for (const record of current) if (matches(record)) kept.set(contextualKey(record), record);
  for (const record of incoming) {
    if (!matches(record) || IGNORED_VERDICTS.has(record.verdict) || record.evidence.kind === 'local-network-unavailable') continue;
    const key = contextualKey(record);
    const previous = kept.get(key);
    if (previous && (record.observedAt <= previous.observedAt || (record.origin === 'imported' && previous.origin === 'local'))) continue;
    kept.set(key, record);
  }
  const ordered = [...kept.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([, record]) => record);
  checkedRecords(ordered);
  return ordered;
}

export type Freshness = 'current' | 'stale' | 'different-platform' | 'different-profile';

const FRESH_MS: Record<string, number> = { Reachable: 3_600_000, PlayedHere: 86_400_000 };

/** How far a saved record still speaks for `platform` and `observerProfile` at `now`. */
export function healthFreshness(record: HealthRecord, platform: string, observerProfile: string, now: number): Freshness {
  if (!Number.isSafeInteger(now) || now < 0) throw new Error('Health clock is invalid.');
  if (record.platform !== platform) return 'different-platform';
  if (record.observerProfile !== observerProfile) return 'different-profile';
  const window = FRESH_MS[record.verdict] ?? 600_000;
  const stale = record.origin === 'imported' || IGNORED_VERDICTS.has(record.verdict) || now < record.observedAt ||
    now - record.observedAt >= window;
  return stale ? 'stale' : 'current';
}
