// The health record that keeps one verdict for one address slot of one saved channel, with the
// evidence of a stream check and the verdict it implies (checked in native/, where the core's
// replies carrying observations are read). A record cannot claim more than was observed.
import { boundedText } from '../native/bridge';
import type { CatalogChannel, CatalogSource } from './catalog_document';
import { sha256Hex } from './digest';
import { isRecord } from './json_admission';
import { checkEvidence, verdictOf, type Evidence, type Verdict } from '../native/health_evidence';

export {
  checkEvidence,
  responded,
  verdictOf,
  type DecoderSample,
  type Evidence,
  type Observation,
  type Verdict,
} from '../native/health_evidence';

const hasOnly = (value: Record<string, unknown>, keys: readonly string[]) => Object.keys(value).every((key) => keys.includes(key));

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
