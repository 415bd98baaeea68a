// Evidence of a stream check, the verdict it implies, and the health record that keeps one
// verdict for one address slot of one saved channel. The verdict is always derived from the
// evidence here, never taken from outside, so a record cannot claim more than was observed.
import { boundedText } from '../native/bridge';
import type { CatalogChannel, CatalogSource } from './catalog_document';
import { sha256Hex } from './digest';
import { isRecord } from './json_admission';

export type Verdict =
  | 'NotChecked'
  | 'Reachable'
  | 'PlayedHere'
  | 'TimedOut'
  | 'AccessDenied'
  | 'UnsupportedHere'
  | 'TemporaryUnavailable'
  | 'Canceled';

export interface DecoderSample {
  mediaTime: number;
  decodedFrames: number;
  width: number;
  height: number;
}

export type Evidence =
  | { kind: 'http'; status: number; contentRecognized?: boolean }
  | { kind: 'decoded'; before: DecoderSample; after: DecoderSample; elapsedMilliseconds: number }
  | {
      kind:
        | 'recognized-media-response'
        | 'timeout'
        | 'slow'
        | 'unsupported'
        | 'canceled'
        | 'network-failure'
        | 'host-down'
        | 'local-network-unavailable'
        | 'not-checked';
    };

const PLAIN_VERDICTS: Record<string, Verdict> = {
  'recognized-media-response': 'Reachable',
  timeout: 'TimedOut',
  slow: 'TimedOut',
  unsupported: 'UnsupportedHere',
  canceled: 'Canceled',
  'network-failure': 'TemporaryUnavailable',
  'host-down': 'TemporaryUnavailable',
  'local-network-unavailable': 'NotChecked',
  'not-checked': 'NotChecked',
};


const hasOnly = (value: Record<string, unknown>, keys: readonly string[]) => Object.keys(value).every((key) => keys.includes(key));

const MAX_SAFE = Number.MAX_SAFE_INTEGER;

function validSample(value: unknown): value is DecoderSample {
  if (!isRecord(value) || !hasOnly(value, ['mediaTime', 'decodedFrames', 'width', 'height'])) return false;
  const { mediaTime, decodedFrames, width, height } = value;
  const dimension = (n: unknown) => Number.isInteger(n) && (n as number) >= 1 && (n as number) <= 32_768;
  return (
    typeof mediaTime === 'number' && Number.isFinite(mediaTime) && mediaTime >= 0 && mediaTime <= MAX_SAFE &&
    Number.isSafeInteger(decodedFrames) && (decodedFrames as number) >= 0 && dimension(width) && dimension(height)
  );
}

/** A normalised copy of valid evidence; throws on any other value or member. */
export function checkEvidence(value: unknown): Evidence {
  if (!isRecord(value)) throw new Error('Health evidence is invalid.');
  const { kind } = value;
  if (kind === 'http') {
    const { status, contentRecognized } = value;
    if (!Number.isInteger(status) || (status as number) < 100 || (status as number) > 599) throw new Error('Health HTTP status is invalid.');
    if (!hasOnly(value, ['kind', 'status', 'contentRecognized']) || (contentRecognized !== undefined && typeof contentRecognized !== 'boolean')) {
      throw new Error('Health HTTP evidence is invalid.');
    }
    return contentRecognized === undefined ? { kind, status: status as number } : { kind, status: status as number, contentRecognized };
  }
  if (kind === 'decoded') {
    const { before, after, elapsedMilliseconds } = value;
    if (!hasOnly(value, ['kind', 'before', 'after', 'elapsedMilliseconds']) || !validSample(before) || !validSample(after)) {
      throw new Error('Health decoder sample is invalid.');
    }
    if (typeof elapsedMilliseconds !== 'number' || !(elapsedMilliseconds > 0) || elapsedMilliseconds > 120_000) {
      throw new Error('Health decoder interval is invalid.');
    }
    return { kind, before: { ...before }, after: { ...after }, elapsedMilliseconds };
  }
  if (typeof kind !== 'string' || !(kind in PLAIN_VERDICTS) || !hasOnly(value, ['kind'])) {
    throw new Error('Unsupported health evidence.');
  }
  return { kind } as Evidence;
}

export function verdictOf(evidence: Evidence): Verdict {
  switch (evidence.kind) {
    case 'http': {
      const { status, contentRecognized } = evidence;
      if (status >= 200 && status <= 299 && contentRecognized === true) return 'Reachable';
      if (status === 401 || status === 403 || status === 451) return 'AccessDenied';
      return status >= 400 ? 'TemporaryUnavailable' : 'NotChecked';
    }
    case 'decoded': {
      const { before, after } = evidence;
      return after.mediaTime > before.mediaTime && after.decodedFrames > before.decodedFrames ? 'PlayedHere' : 'NotChecked';
    }
    default:
      return PLAIN_VERDICTS[evidence.kind]!;
  }
}

export const responded = (verdict: Verdict) => verdict === 'Reachable' || verdict === 'PlayedHere';

// ---------------------------------------------------------------------------------------------
// Health records

export interface HealthRecord {
  channelId: string;
  sourceId: string;
  checkedUrlOrdinal: number;
  targetFingerprint: string;
  schemaVersion: 1;
  platform: string;
  observerProfile: string;
  observedAt: number;
  verdict: Verdict;
  evidence: Evidence;
  origin: 'local' | 'imported';
}

const RECORD_KEYS = [
  'channelId', 'sourceId', 'checkedUrlOrdinal', 'targetFingerprint', 'schemaVersion', 'platform', 'observerProfile',
  'observedAt', 'verdict', 'evidence', 'origin',
];
const noControl = (text: string) => !/[\u0000-\u001f\u007f]/.test(text);

/** A valid record, members in stored order; throws with the first rule it breaks. */
export function validateHealthRecord(value: unknown): HealthRecord {
  if (!isRecord(value)) throw new Error('Health target is invalid.');
  if (!hasOnly(value, RECORD_KEYS)) throw new Error('Health record contains unsupported fields.');
  const { channelId, sourceId, checkedUrlOrdinal, targetFingerprint, schemaVersion, platform, observerProfile, observedAt, origin } = value;
  if (!boundedText(channelId, 16_384) || !noControl(channelId) || !boundedText(sourceId, 256) || !noControl(sourceId) ||
    !Number.isInteger(checkedUrlOrdinal) || (checkedUrlOrdinal as number) < 0 || (checkedUrlOrdinal as number) > 15 ||
    typeof targetFingerprint !== 'string' || !/^[0-9a-f]{64}$/.test(targetFingerprint)) {
    throw new Error('Health target identity is invalid.');
  }
  if (schemaVersion !== 1) throw new Error('Unsupported health record schema.');
  if (!boundedText(platform, 256) || !boundedText(observerProfile, 256) || !Number.isSafeInteger(observedAt) ||
    (observedAt as number) < 0 || (origin !== 'local' && origin !== 'imported')) {
    throw new Error('Health observation metadata is invalid.');
  }
  const evidence = checkEvidence(value['evidence']);
  if (value['verdict'] !== verdictOf(evidence)) throw new Error('Health verdict does not match its evidence.');
  return {
    channelId, sourceId, checkedUrlOrdinal: checkedUrlOrdinal as number, targetFingerprint, schemaVersion: 1,
    platform, observerProfile, observedAt: observedAt as number, verdict: verdictOf(evidence), evidence, origin,
  };
}

function admittedAddress(text: string, allowHttp: boolean): boolean {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  const scheme = url.protocol === 'https:' || (url.protocol === 'http:' && allowHttp);
  return scheme && url.username === '' && url.password === '';
}

/** The fingerprint that ties a record to the exact source grant and address it checked. */
export async function targetFingerprint(source: CatalogSource, channel: CatalogChannel, ordinal: number): Promise<string> {
  const address = channel.urls[ordinal];
  if (channel.sourceId !== source.id || !Number.isInteger(ordinal) || ordinal < 0 || channel.urls.length > 16 || address === undefined) {
    throw new Error('The checked health target is invalid.');
  }
  const allowHttp = source.allowHttp === true;
  if (!admittedAddress(address, allowHttp)) throw new Error('The checked health URL is not admitted.');
  if (source.kind === 'url' && !admittedAddress(source.location, allowHttp)) throw new Error('The checked source is not admitted.');
  return sha256Hex(
    JSON.stringify(['health-target-v1', source.id, source.kind, source.location, allowHttp, channel.id, ordinal, address]),
  );
}

export const CHECK_BUDGETS = [20_000, 45_000, 60_000] as const;

export function isCheckBudget(value: unknown): value is (typeof CHECK_BUDGETS)[number] {
  return (CHECK_BUDGETS as readonly unknown[]).includes(value);
}

/** How a stream check was made; records of other profiles are not compared with it. */
export function streamObserverProfile(native: boolean, budgetMs: number): string {
  if (!isCheckBudget(budgetMs)) throw new Error('Choose a supported channel check time.');
  return `reachability-v3/${native ? 'native-media-resources-v1' : 'browser-fetch-v1'}/max-${budgetMs}/sequential`;
}

/** The local record of one check of a channel's first address. */
export async function localHealthRecord(
  source: CatalogSource,
  channel: CatalogChannel,
  observation: { platform: string; observedAt: number; evidence: Evidence },
  observerProfile: string,
): Promise<HealthRecord> {
  return validateHealthRecord({
    channelId: channel.id,
    sourceId: source.id,
    checkedUrlOrdinal: 0,
    targetFingerprint: await targetFingerprint(source, channel, 0),
    schemaVersion: 1,
    platform: observation.platform,
    observerProfile,
    observedAt: observation.observedAt,
    verdict: verdictOf(observation.evidence),
    evidence: observation.evidence,
    origin: 'local',
  });
}
