// The replies of the bounded resume commands: the capabilities, the plan the core opens, taken
// candidates, probe observations, commit receipts, the settled reservations and the publication
// projection. Each is checked here against its exact member set and bounds; whether it belongs to
// the plan and the request the caller holds is the caller's to compare. Every refusal is REFUSED
// (the projection's is its own sentence).
import { normalizeSource, type CatalogSource } from './catalog_source';
import { checkEvidence, responded, verdictOf, type Evidence, type Observation } from './health_evidence';
import { boundedText, exactRecord, isReferenceText, isRevisionText } from './reply_checks';

export const REFUSED = 'Native bounded scan resume response refused.';
export const PROJECTION_UNAVAILABLE = 'Saved scan publication projection is unavailable.';

export const COMMIT_WINDOW = Object.freeze({
  schemaVersion: 2, maxObservations: 240, maxRequestBytes: 1_048_576, maxActiveProbes: 16, maxHeldRows: 256,
  maxCacheBytes: 20_971_520, publicationDelayMs: 10_000,
});
export const TAKE_TIMING = Object.freeze({ schemaVersion: 1, maxCoolingDelayMs: 60_000 });
export type CommitWindow = typeof COMMIT_WINDOW;
export type TakeTiming = typeof TAKE_TIMING;

export const MESSAGE_BYTES = 1_048_576;
const RECEIPT_BYTES = 131_072;
export const TAKE_LIMIT = 16;
/** Observations one commit may carry without a commit window. */
export const PLAIN_COMMIT_LIMIT = 64;
const COUNT_LIMIT = 100_000;
const SOURCE_LIMIT = 100;
const LONG_TEXT = 16_384;
export const PROJECTION_ROWS = 64;

export interface ResumeCounts { total: number; checked: number; responded: number; published: number }
/** How many of the plan's candidates name distinct streams; `entries` is the plan's total. */
export interface ResumeNormalization { entries: number; uniqueTargets: number; duplicates: number }
export interface ResumeRevisions { catalogRevision: string; healthRevision: string; checkpointRevision: string }
export interface ResumeSourcePolicy { sourceId: string; fingerprint: string; allowHttp: boolean }

export interface ResumePlan {
  schemaVersion: 1;
  planId: string;
  jobId: string;
  reviewDigest: string;
  sessionRevision: string;
  query: string;
  createdAtMs: number;
  platform: string;
  observerProfile: string;
  budgetMs: number;
  sourcePolicies: ResumeSourcePolicy[];
  counts: ResumeCounts;
  revisions: ResumeRevisions;
  normalization?: ResumeNormalization;
  commitWindow?: CommitWindow;
  takeTiming?: TakeTiming;
}

/** The plan as the core opens it, with the sources it captured. */
export interface AdmittedPlan {
  plan: ResumePlan;
  sources: CatalogSource[];
}

export interface ResumeCapabilities { bounded: boolean; commitWindow?: CommitWindow; takeTiming?: TakeTiming }

export interface ResumeCandidateChannel {
  sourceId: string;
  name: string;
  category: string;
  urls: string[];
  providerId?: string;
  geography?: unknown;
  geographyProvenance?: unknown;
}

export interface ResumeCandidate {
  key: string;
  sourceId: string;
  sourceFingerprint: string;
  sessionRevision: string;
  channel: ResumeCandidateChannel;
}

export interface TakeRow {
  candidateIndex: number;
  candidate: ResumeCandidate;
  work: 'probe' | 'publish';
  originToken: string;
  reservationId: string;
  observation?: Observation;
}

export interface TakeReply {
  schemaVersion: 1;
  planId: string;
  rows: TakeRow[];
  exhausted: boolean;
  capacityBlocked?: true;
  coolingDelayMs?: number;
}

export interface CommitReceipt extends ResumeRevisions {
  committed: true;
  planId: string;
  acknowledgedIndices: number[];
  publicationIndices: number[];
  counts: ResumeCounts;
}

export type ProjectionKind = 'sources' | 'channels';

/** One page of a commit's publication projection, as the core wrote it. */
export interface ProjectionReply extends ResumeRevisions {
  schemaVersion: 1 | 2;
  planId: string;
  kind: ProjectionKind;
  cursor: number;
  nextCursor: number;
  total: number;
  rows: Array<Record<string, unknown>>;
  done: boolean;
}

const encoder = new TextEncoder();
/** The UTF-8 length of a value's JSON text. */
export const jsonBytes = (value: unknown) => encoder.encode(JSON.stringify(value) ?? '').length;

const CONTROL = /[\u0000-\u001f\u007f]/;
const ADDRESS = /https?:\/\//i;

/** A short identifier the core made up: not blank, no control characters, never an address. */
export function isOpaqueToken(value: unknown, maxLength = 256): value is string {
  return typeof value === 'string' && value.trim() !== '' && value.length <= maxLength && !CONTROL.test(value) && !ADDRESS.test(value);
}

const isIndex = (value: unknown, below = Number.MAX_SAFE_INTEGER): value is number =>
  Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) < below;

function check(ok: boolean): asserts ok {
  if (!ok) throw new Error(REFUSED);
}

export function readCounts(value: unknown): ResumeCounts {
  check(exactRecord(value, ['total', 'checked', 'responded', 'published']));
  const { total, checked, responded: answered, published } = value as unknown as ResumeCounts;
  check([total, checked, answered, published].every((n) => isIndex(n, COUNT_LIMIT + 1)));
  check(published <= answered && answered <= checked && checked <= total);
  return { total, checked, responded: answered, published };
}

export function readRevisions(value: unknown): ResumeRevisions {
  check(exactRecord(value, ['catalogRevision', 'healthRevision', 'checkpointRevision']));
  const { catalogRevision, healthRevision, checkpointRevision } = value;
  check(isRevisionText(catalogRevision) && isRevisionText(healthRevision) && isRevisionText(checkpointRevision));
  return { catalogRevision, healthRevision, checkpointRevision } as ResumeRevisions;
}

const sameRecord = (value: unknown, fixed: Readonly<Record<string, number>>) =>
  exactRecord(value, Object.keys(fixed)) && Object.entries(fixed).every(([key, n]) => value[key] === n);

/** The capability reply: whether bounded resume is on, and the records it announced. */
export function readCapabilities(value: unknown): ResumeCapabilities {
  check(exactRecord(value, ['schemaVersion', 'boundedResume'], ['commitWindow', 'takeTiming']));
  check(value['schemaVersion'] === 1 && (value['boundedResume'] === 0 || value['boundedResume'] === 1));
  const bounded = value['boundedResume'] === 1;
  const hasWindow = 'commitWindow' in value;
  const hasTiming = 'takeTiming' in value;
  check(!hasWindow || (bounded && sameRecord(value['commitWindow'], COMMIT_WINDOW)));
  check(!hasTiming || (hasWindow && sameRecord(value['takeTiming'], TAKE_TIMING)));
  return { bounded, ...(hasWindow ? { commitWindow: COMMIT_WINDOW } : {}), ...(hasTiming ? { takeTiming: TAKE_TIMING } : {}) };
}

const BUDGETS = new Set([20_000, 45_000, 60_000]);

function deepFreeze<T>(value: T): T {
  if (typeof value === 'object' && value !== null && !Object.isFrozen(value)) {
    for (const member of Object.values(value)) deepFreeze(member);
    Object.freeze(value);
  }
  return value;
}

/** Checks a plan in its client form (policies as {sourceId, fingerprint, allowHttp}); answers a frozen copy. */
export function validatePlan(value: unknown): ResumePlan {
  check(jsonBytes(value) <= MESSAGE_BYTES);
  check(exactRecord(value, ['schemaVersion', 'planId', 'jobId', 'reviewDigest', 'sessionRevision', 'query', 'createdAtMs',
    'platform', 'observerProfile', 'budgetMs', 'sourcePolicies', 'counts', 'revisions'], ['normalization', 'commitWindow', 'takeTiming']));
  const plan = value as unknown as ResumePlan;
  check(plan.schemaVersion === 1);
  check([plan.planId, plan.jobId, plan.sessionRevision, plan.platform, plan.observerProfile].every((token) => isOpaqueToken(token)));
  check(isReferenceText(plan.reviewDigest) && boundedText(plan.query, 256, true) && plan.query.length <= 256);
  check(isIndex(plan.createdAtMs, 8_640_000_000_000_001) && BUDGETS.has(plan.budgetMs));
  check(Array.isArray(plan.sourcePolicies) && plan.sourcePolicies.length <= SOURCE_LIMIT);
  const ids = new Set<string>();
  const sourcePolicies = plan.sourcePolicies.map((policy) => {
    check(exactRecord(policy, ['sourceId', 'fingerprint', 'allowHttp']));
    check(isOpaqueToken(policy.sourceId) && isOpaqueToken(policy.fingerprint) && typeof policy.allowHttp === 'boolean');
    check(!ids.has(policy.sourceId));
    ids.add(policy.sourceId);
    return { sourceId: policy.sourceId, fingerprint: policy.fingerprint, allowHttp: policy.allowHttp };
  });
  const counts = readCounts(plan.counts);
  const revisions = readRevisions(plan.revisions);
  check(plan.takeTiming === undefined || plan.commitWindow !== undefined);
  check(plan.commitWindow === undefined || sameRecord(plan.commitWindow, COMMIT_WINDOW));
  check(plan.takeTiming === undefined || sameRecord(plan.takeTiming, TAKE_TIMING));
  const copy: ResumePlan = {
    schemaVersion: 1, planId: plan.planId, jobId: plan.jobId, reviewDigest: plan.reviewDigest, sessionRevision: plan.sessionRevision,
    query: plan.query, createdAtMs: plan.createdAtMs, platform: plan.platform, observerProfile: plan.observerProfile,
    budgetMs: plan.budgetMs, sourcePolicies, counts, revisions,
  };
  if (plan.normalization !== undefined) {
    const n = plan.normalization;
    check(exactRecord(n, ['entries', 'uniqueTargets', 'duplicates']));
    check(isIndex(n.uniqueTargets) && isIndex(n.duplicates) && n.entries === counts.total);
    check(n.uniqueTargets + n.duplicates === n.entries && (n.entries === 0 || n.uniqueTargets >= 1));
    copy.normalization = { entries: n.entries, uniqueTargets: n.uniqueTargets, duplicates: n.duplicates };
  }
  if (plan.commitWindow !== undefined) copy.commitWindow = COMMIT_WINDOW;
  if (plan.takeTiming !== undefined) copy.takeTiming = TAKE_TIMING;
  return deepFreeze(copy);
}

/** The plan as the core opens it: captured sources in place of policies, no capability records. */
export function readAdmittedPlan(value: unknown): AdmittedPlan {
  check(exactRecord(value, ['schemaVersion', 'planId', 'jobId', 'reviewDigest', 'sessionRevision', 'query', 'createdAtMs',
    'platform', 'observerProfile', 'budgetMs', 'sourcePolicies', 'counts', 'revisions'], ['normalization']));
  check(Array.isArray(value['sourcePolicies']) && value['sourcePolicies'].length <= SOURCE_LIMIT);
  const sources: CatalogSource[] = [];
  const sourcePolicies = (value['sourcePolicies'] as unknown[]).map((entry) => {
    check(exactRecord(entry, ['definitionFingerprint', 'capturedFingerprint', 'source']));
    check(isReferenceText(entry['definitionFingerprint']) && isOpaqueToken(entry['capturedFingerprint']));
    check(exactRecord(entry['source'], ['id', 'name', 'location', 'kind'], ['allowHttp', 'contentKind', 'mediaMime']));
    let source: CatalogSource;
    try {
      source = normalizeSource(entry['source']);
    } catch {
      throw new Error(REFUSED);
    }
    sources.push(source);
    return { sourceId: source.id, fingerprint: entry['capturedFingerprint'], allowHttp: source.allowHttp === true };
  });
  return { plan: validatePlan({ ...value, sourcePolicies }), sources };
}

/** An observation of exactly seven members whose verdict follows from its evidence. */
export function readObservation(value: unknown): Observation {
  check(exactRecord(value, ['channelId', 'sourceId', 'fingerprint', 'platform', 'observedAt', 'evidence', 'verdict']));
  const { channelId, sourceId, fingerprint, platform, observedAt } = value;
  check(isOpaqueToken(channelId) && isOpaqueToken(sourceId) && isOpaqueToken(fingerprint) && isOpaqueToken(platform));
  check(isIndex(observedAt));
  let evidence: Evidence;
  try {
    evidence = checkEvidence(value['evidence']);
  } catch {
    throw new Error(REFUSED);
  }
  const verdict = verdictOf(evidence);
  check(value['verdict'] === verdict);
  return { channelId, sourceId, fingerprint, platform, observedAt, evidence, verdict };
}

/** A probe's observation, within the receipt bound. */
export function readProbeReply(value: unknown): Observation {
  check(jsonBytes(value) <= RECEIPT_BYTES);
  return readObservation(value);
}

/** A copy without the optional members written as null (the core writes absent ones either way). */
export function withoutNulls(value: unknown): unknown {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return value;
  return Object.fromEntries(Object.entries(value).filter(([, member]) => member !== null));
}

function readChannel(record: unknown, sourceId: string): ResumeCandidateChannel {
  const value = withoutNulls(record);
  check(exactRecord(value, ['sourceId', 'name', 'category', 'urls'], ['providerId', 'geography', 'geographyProvenance']));
  check(value['sourceId'] === sourceId);
  check(boundedText(value['name'], LONG_TEXT * 4) && value['name'].length <= LONG_TEXT);
  check(boundedText(value['category'], LONG_TEXT * 4, true) && value['category'].length <= LONG_TEXT);
  const urls = value['urls'];
  check(Array.isArray(urls) && urls.length >= 1 && urls.length <= 16);
  for (const url of urls as unknown[]) {
    check(boundedText(url, LONG_TEXT));
    let parsed: URL;
    try {
      parsed = new URL(url);
    } catch {
      throw new Error(REFUSED);
    }
    check((parsed.protocol === 'http:' || parsed.protocol === 'https:') && parsed.hostname !== '');
    check(parsed.username === '' && parsed.password === '');
  }
  check(value['providerId'] === undefined || isOpaqueToken(value['providerId']));
  const channel: ResumeCandidateChannel = { sourceId, name: value['name'], category: value['category'], urls: [...(urls as string[])] };
  if (value['providerId'] !== undefined) channel.providerId = value['providerId'] as string;
  if (value['geography'] !== undefined) channel.geography = value['geography'];
  if (value['geographyProvenance'] !== undefined) channel.geographyProvenance = value['geographyProvenance'];
  return channel;
}

function readTakeRow(row: unknown): TakeRow {
  check(exactRecord(row, ['candidateIndex', 'candidate', 'work', 'originToken', 'reservationId'], ['observation']));
  const { candidateIndex, work, originToken, reservationId, candidate } = row;
  check(isIndex(candidateIndex) && (work === 'probe' || work === 'publish') && (work === 'publish') === ('observation' in row));
  check(isOpaqueToken(originToken, 128) && isOpaqueToken(reservationId, 128));
  check(exactRecord(candidate, ['key', 'sourceId', 'sourceFingerprint', 'sessionRevision', 'channel']));
  const { key, sourceId, sourceFingerprint, sessionRevision } = candidate;
  check(isOpaqueToken(key) && isOpaqueToken(sourceId) && isOpaqueToken(sourceFingerprint) && isOpaqueToken(sessionRevision));
  const taken: ResumeCandidate = { key, sourceId, sourceFingerprint, sessionRevision, channel: readChannel(candidate['channel'], sourceId) };
  const out: TakeRow = { candidateIndex, candidate: taken, work, originToken, reservationId };
  if (work === 'publish') {
    const observation = readObservation(row['observation']);
    // A row to publish carries its own candidate's answered check.
    check(observation.channelId === key && observation.sourceId === sourceId && observation.fingerprint === sourceFingerprint);
    check(responded(observation.verdict));
    out.observation = observation;
  }
  return out;
}

/** A take reply: at most 16 rows in index order, each origin, reservation and key once. */
export function readTakeReply(value: unknown): TakeReply {
  check(jsonBytes(value) <= MESSAGE_BYTES);
  check(exactRecord(value, ['schemaVersion', 'planId', 'rows', 'exhausted'], ['capacityBlocked', 'coolingDelayMs']));
  check(value['schemaVersion'] === 1 && isOpaqueToken(value['planId']) && typeof value['exhausted'] === 'boolean');
  const rowsValue = value['rows'];
  check(Array.isArray(rowsValue) && rowsValue.length <= TAKE_LIMIT);
  const exhausted = value['exhausted'] as boolean;
  const reply: TakeReply = { schemaVersion: 1, planId: value['planId'], rows: [], exhausted };
  if ('capacityBlocked' in value) {
    check(value['capacityBlocked'] === true && !exhausted && rowsValue.length === 0 && !('coolingDelayMs' in value));
    reply.capacityBlocked = true;
  }
  if ('coolingDelayMs' in value) {
    const delay = value['coolingDelayMs'];
    check(Number.isSafeInteger(delay) && (delay as number) >= 1 && (delay as number) <= TAKE_TIMING.maxCoolingDelayMs);
    check(!exhausted && rowsValue.length === 0);
    reply.coolingDelayMs = delay as number;
  }
  const origins = new Set<string>();
  const reservations = new Set<string>();
  const keys = new Set<string>();
  let previous = -1;
  for (const row of rowsValue as unknown[]) {
    const taken = readTakeRow(row);
    check(taken.candidateIndex > previous && !origins.has(taken.originToken) && !reservations.has(taken.reservationId) &&
      !keys.has(taken.candidate.key));
    previous = taken.candidateIndex;
    origins.add(taken.originToken);
    reservations.add(taken.reservationId);
    keys.add(taken.candidate.key);
    reply.rows.push(taken);
  }
  return reply;
}

const distinctIndices = (value: unknown, max: number): value is number[] =>
  Array.isArray(value) && value.length <= max && value.every((n) => isIndex(n)) && new Set(value).size === value.length;

/** A commit receipt's shape; what it must say about the commit is the caller's to compare. */
export function readReceipt(value: unknown): CommitReceipt {
  check(jsonBytes(value) <= RECEIPT_BYTES);
  check(exactRecord(value, ['committed', 'planId', 'catalogRevision', 'healthRevision', 'checkpointRevision',
    'acknowledgedIndices', 'publicationIndices', 'counts']));
  check(value['committed'] === true && isOpaqueToken(value['planId']));
  const revisions = readRevisions({
    catalogRevision: value['catalogRevision'], healthRevision: value['healthRevision'], checkpointRevision: value['checkpointRevision'],
  });
  const max = COMMIT_WINDOW.maxObservations;
  check(distinctIndices(value['acknowledgedIndices'], max) && distinctIndices(value['publicationIndices'], max));
  return {
    committed: true, planId: value['planId'], ...revisions, acknowledgedIndices: [...value['acknowledgedIndices'] as number[]],
    publicationIndices: [...value['publicationIndices'] as number[]], counts: readCounts(value['counts']),
  };
}

/** Reservations given back and a plan closed answer null. */
export function readSettled(value: unknown): null {
  check(value === null);
  return null;
}

const CHANNEL_MEMBERS = ['id', 'sourceId', 'providerId', 'name', 'category', 'urls', 'geography', 'geographyProvenance'];
const SOURCE_MEMBERS = ['id', 'name', 'location', 'kind', 'allowHttp', 'contentKind', 'mediaMime'];

/** The rows of one projection kind a page may hold: sources of a catalog, channels of one commit. */
const projectionBound = (kind: ProjectionKind, schemaVersion: 1 | 2) =>
  kind === 'sources' ? 100 : schemaVersion === 2 ? COMMIT_WINDOW.maxObservations : PLAIN_COMMIT_LIMIT;

/** One projection page: its rows from its cursor on, within its total, done exactly at the end. */
export function readProjectionReply(value: unknown): ProjectionReply {
  const ok = (condition: boolean) => {
    if (!condition) throw new Error(PROJECTION_UNAVAILABLE);
  };
  ok(jsonBytes(value) <= MESSAGE_BYTES);
  ok(exactRecord(value, ['schemaVersion', 'planId', 'catalogRevision', 'healthRevision', 'checkpointRevision', 'kind', 'cursor',
    'nextCursor', 'total', 'rows', 'done']));
  const page = value as Record<string, unknown>;
  const { schemaVersion, planId, kind, cursor, total, nextCursor, rows, done } = page;
  ok((schemaVersion === 1 || schemaVersion === 2) && isOpaqueToken(planId) && (kind === 'sources' || kind === 'channels'));
  ok(isRevisionText(page['catalogRevision']) && isRevisionText(page['healthRevision']) && isRevisionText(page['checkpointRevision']));
  const bound = projectionBound(kind as ProjectionKind, schemaVersion as 1 | 2);
  ok(isIndex(cursor) && Number.isSafeInteger(total) && (total as number) >= 0 && (total as number) <= bound);
  ok(Array.isArray(rows) && rows.length <= PROJECTION_ROWS && nextCursor === (cursor as number) + rows.length &&
    (nextCursor as number) <= (total as number));
  ok(typeof done === 'boolean' && done === (nextCursor === total) && ((rows as unknown[]).length > 0 || done === true));
  const members = kind === 'sources' ? SOURCE_MEMBERS : CHANNEL_MEMBERS;
  for (const row of rows as unknown[]) ok(exactRecord(row, [], members));
  return { ...(page as unknown as ProjectionReply), rows: rows as Array<Record<string, unknown>> };
}
