// Whether a saved source's schedule can serve the build as it is, and whether an automatic run
// may fetch a feed again. Both read the source's coverage record as the core writes it.
import { isGuideInstant, mirrorPath, type GuideSource } from '../native/guide_replies';

export type VerdictReason =
  | 'usable' | 'unneeded' | 'invalid' | 'missing' | 'revision' | 'scope' | 'clock' | 'aged' | 'unknown-end'
  | 'expired' | 'renewal-due';

export interface CacheVerdict {
  readonly usable: boolean;
  readonly reason: VerdictReason;
}

export const DAY_MS = 86_400_000;
export const WEEK_MS = 604_800_000;
const RENEWAL_MS = 900_000;
const COOLDOWN_MARGIN_MS = 3_600_000;
const TIME_LIMIT = 8_640_000_000_000_000;

const count = (value: unknown, max = Number.MAX_SAFE_INTEGER): value is number =>
  typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 && value <= max;
const instantOrNull = (value: unknown): value is number | null => value === null || isGuideInstant(value);

interface MappedTargets {
  version: 1;
  assessedMs: number;
  cooldownUntilMs: number;
  targetCount: number;
  knownEndCount: number;
  missingEndCount: number;
  expiredCount: number;
  earliestLastStopMs: number | null;
}

function targetsValid(value: unknown, nowMs: number, updatedMs: number | null): value is MappedTargets {
  const t = value as MappedTargets;
  if (typeof value !== 'object' || value === null || t.version !== 1 || !count(t.assessedMs) || t.assessedMs > nowMs ||
    !count(t.cooldownUntilMs) || ![t.targetCount, t.knownEndCount, t.missingEndCount, t.expiredCount].every((n) => count(n, 100_000))) {
    return false;
  }
  if (t.targetCount !== t.knownEndCount + t.missingEndCount || t.expiredCount > t.knownEndCount) return false;
  if ((t.earliestLastStopMs === null) !== (t.knownEndCount === 0)) return false;
  if (t.earliestLastStopMs !== null && (!isGuideInstant(t.earliestLastStopMs) ||
    (t.expiredCount > 0 && t.earliestLastStopMs > t.assessedMs))) {
    return false;
  }
  return updatedMs === null || updatedMs <= t.cooldownUntilMs - COOLDOWN_MARGIN_MS;
}

function coverageValid(c: Record<string, unknown>, nowMs: number, updatedMs: number | null): boolean {
  if (!count(c['channelCount']) || !count(c['programCount']) ||
    !count(c['unknownEndCount']) || (c['unknownEndCount'] as number) > (c['programCount'] as number)) {
    return false;
  }
  const first = c['firstStartMs'] ?? null;
  const last = c['lastStartMs'] ?? null;
  const stop = c['lastStopMs'] ?? null;
  if (!instantOrNull(first) || !instantOrNull(last) || !instantOrNull(stop)) return false;
  if (first !== null && last !== null && first > last) return false;
  if (first !== null && stop !== null && stop <= first) return false;
  const compatible = c['projectionCompatible'];
  if (compatible !== undefined && typeof compatible !== 'boolean') return false;
  const interest = c['projectionInterestCount'];
  if (interest !== undefined && (compatible === undefined || !count(interest))) return false;
  return c['mappedTargets'] === undefined || targetsValid(c['mappedTargets'], nowMs, updatedMs);
}

const verdict = (reason: VerdictReason): CacheVerdict =>
  Object.freeze({ usable: reason === 'usable' || reason === 'unneeded', reason });

/** The verdict on one saved source's schedule at `nowMs`, in the fixed order of its reasons. */
export function cachedScheduleVerdict(
  source: GuideSource | null,
  coverage: Readonly<Record<string, unknown>> | null,
  expectedRevision: number,
  nowMs: number,
  maxAgeMs: number,
): CacheVerdict {
  const updatedMs = source?.updatedMs ?? null;
  if (!count(nowMs) || !count(maxAgeMs, TIME_LIMIT) || !Number.isSafeInteger(expectedRevision) || expectedRevision < 1 ||
    (coverage !== null && !coverageValid(coverage, nowMs, updatedMs))) {
    return verdict('invalid');
  }
  if (source === null || coverage === null) return verdict('missing');
  if (source.revision !== expectedRevision || coverage['sourceRevision'] !== expectedRevision ||
    coverage['publishedRevision'] !== expectedRevision) {
    return verdict('revision');
  }
  if (coverage['projectionCompatible'] === false) return verdict('scope');
  const zeroInterest = coverage['projectionCompatible'] === true && coverage['projectionInterestCount'] === 0;
  const programs = coverage['programCount'] as number;
  if (zeroInterest && programs !== 0) return verdict('invalid');
  if (updatedMs === null || (!zeroInterest && ((coverage['channelCount'] as number) === 0 || programs === 0))) {
    return verdict('missing');
  }
  if (updatedMs > nowMs) return verdict('clock');
  if (nowMs - updatedMs >= maxAgeMs) return verdict('aged');
  const targets = coverage['mappedTargets'] as MappedTargets | undefined;
  if (targets !== undefined) {
    if (zeroInterest) return verdict('invalid');
    if (targets.missingEndCount > 0) return verdict('unknown-end');
    if (targets.earliestLastStopMs !== null && targets.earliestLastStopMs <= nowMs) return verdict('expired');
    if (targets.earliestLastStopMs !== null && targets.earliestLastStopMs - nowMs <= RENEWAL_MS) return verdict('renewal-due');
  }
  if (zeroInterest) return verdict('unneeded');
  const lastStop = (coverage['lastStopMs'] ?? null) as number | null;
  if ((coverage['firstStartMs'] ?? null) === null || (coverage['lastStartMs'] ?? null) === null) return verdict('invalid');
  if (lastStop === null) return verdict('unknown-end');
  if (lastStop <= nowMs) return verdict('expired');
  return verdict('usable');
}

const COUNTRY_FILE = /^epg_ripper_([A-Z]{2})(?:_[A-Z]+)?[0-9]+\.xml(?:\.gz)?$/;

/** The country a mirror file is named for (GB for the mirror's UK), or undefined. */
export function mirrorCountry(location: string): string | undefined {
  const path = mirrorPath(location);
  const name = path?.split('/').pop();
  const code = name === undefined ? undefined : COUNTRY_FILE.exec(name)?.[1];
  return code === 'UK' ? 'GB' : code;
}

export interface AcquisitionInput {
  location: string;
  /** The configured source of the location, or null. */
  source: GuideSource | null;
  coverage: Readonly<Record<string, unknown>> | null;
  /** The catalog's countries, or undefined when unknown. */
  catalogCountries: readonly string[] | undefined;
  nowMs: number;
}

/** Whether an automatic run may fetch this feed now (a user's Find always fetches). */
export function acquisitionAllowed(input: AcquisitionInput): boolean {
  const { source, coverage, nowMs } = input;
  if (source === null) {
    const country = mirrorCountry(input.location);
    return country === undefined || input.catalogCountries === undefined || input.catalogCountries.includes(country);
  }
  if (source.updatedMs === null) return true;
  const { reason } = cachedScheduleVerdict(source, coverage, source.revision, nowMs, DAY_MS);
  if (reason === 'invalid' || reason === 'clock' || reason === 'revision') return false;
  const zeroInterest = coverage?.['projectionCompatible'] === true && coverage['projectionInterestCount'] === 0;
  if (zeroInterest) return nowMs - source.updatedMs >= WEEK_MS;
  const targets = coverage?.['mappedTargets'] as MappedTargets | undefined;
  return targets === undefined || targets.targetCount === 0 || nowMs >= targets.cooldownUntilMs;
}
