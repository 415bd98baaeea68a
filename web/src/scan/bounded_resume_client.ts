// The page's client of the core's bounded resume commands. A saved packed scan stays in the
// core; the client admits it as a plan, takes a few reserved candidates at a time, probes them,
// commits their observations and gives back what it did not finish. Every reply is checked
// against its exact member set and bounds before anything is believed: a reply that breaks a
// rule is refused as a whole, and every refusal is recorded as a diagnostic.
import {
  boundedText, callNative, exactRecord, isRevisionText, isReferenceText, requestNative, type CommandArgs, type CommandName, type NativeBridge,
} from '../native/bridge';
import { normalizeSource, type CatalogSource } from '../records/catalog_document';
import { checkEvidence, responded, verdictOf, type Evidence } from '../records/health_record';
import type { Observation } from '../sources/stream_check';

export const REFUSED = 'Native bounded scan resume response refused.';
const ADMISSION_CLOSED = 'Scan could not continue. Native admission has closed.';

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
export const RESERVATION_LIMIT = 256;
/** Observations one commit may carry without a commit window. */
export const PLAIN_COMMIT_LIMIT = 64;
const COUNT_LIMIT = 100_000;
const SOURCE_LIMIT = 100;
const LONG_TEXT = 16_384;

/** A closed admission: the plan could not be opened, or it was given up. */
export class ScanAdmissionClosedError extends Error {
  constructor(message = ADMISSION_CLOSED, options?: { cause?: unknown }) {
    super(message, options);
    this.name = 'ScanAdmissionClosedError';
  }
}

/** A refusal of the core, with its classified code. */
export class BoundedNativeRefusal extends Error {
  constructor(readonly command: CommandName, readonly code: string, readonly refusal: unknown) {
    super('Saved scan could not continue. Saved channels are kept.');
    this.name = 'BoundedNativeRefusal';
  }
}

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

export interface CommitRequest {
  expectedRevisions: ResumeRevisions;
  observations: Array<{ candidateIndex: number; observation: Observation }>;
  publicationIndices: number[];
}

export interface CommitReceipt extends ResumeRevisions {
  committed: true;
  planId: string;
  acknowledgedIndices: number[];
  publicationIndices: number[];
  counts: ResumeCounts;
}

export type ClientStage = 'native-dispatch' | 'native-refusal' | 'response-accepted' | 'response-validation' | 'local-validation';
export interface ClientDiagnostic { command: CommandName; stage: ClientStage; code: string | null }

// ---------------------------------------------------------------------------------------------
// Reply rules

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
export function readCapabilities(value: unknown): { bounded: boolean; commitWindow?: CommitWindow; takeTiming?: TakeTiming } {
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
function readAdmittedPlan(value: unknown): { plan: Record<string, unknown>; sources: CatalogSource[] } {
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
  return { plan: { ...value, sourcePolicies }, sources };
}

/** An observation of exactly seven members whose verdict follows from its evidence. */
export function readObservation(value: unknown, candidate: ResumeCandidate, platform: string): Observation {
  check(exactRecord(value, ['channelId', 'sourceId', 'fingerprint', 'platform', 'observedAt', 'evidence', 'verdict']));
  check(value['channelId'] === candidate.key && value['sourceId'] === candidate.sourceId);
  check(value['fingerprint'] === candidate.sourceFingerprint && value['platform'] === platform);
  check(isIndex(value['observedAt']));
  let evidence: Evidence;
  try {
    evidence = checkEvidence(value['evidence']);
  } catch {
    throw new Error(REFUSED);
  }
  const verdict = verdictOf(evidence);
  check(value['verdict'] === verdict);
  return {
    channelId: candidate.key, sourceId: candidate.sourceId, fingerprint: candidate.sourceFingerprint, platform,
    observedAt: value['observedAt'] as number, evidence, verdict,
  };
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

/** Checks a take reply against the plan, the request's limit and the origins it blocked. */
export function readTakeReply(value: unknown, plan: ResumePlan, limit: number, blockedOrigins: readonly string[]): TakeReply {
  check(jsonBytes(value) <= MESSAGE_BYTES);
  check(exactRecord(value, ['schemaVersion', 'planId', 'rows', 'exhausted'], ['capacityBlocked', 'coolingDelayMs']));
  check(value['schemaVersion'] === 1 && value['planId'] === plan.planId && typeof value['exhausted'] === 'boolean');
  const rowsValue = value['rows'];
  check(Array.isArray(rowsValue) && rowsValue.length <= limit);
  const exhausted = value['exhausted'] as boolean;
  const reply: TakeReply = { schemaVersion: 1, planId: plan.planId, rows: [], exhausted };
  if ('capacityBlocked' in value) {
    check(value['capacityBlocked'] === true && plan.commitWindow !== undefined && !exhausted && rowsValue.length === 0);
    check(!('coolingDelayMs' in value));
    reply.capacityBlocked = true;
  }
  if ('coolingDelayMs' in value) {
    const delay = value['coolingDelayMs'];
    check(plan.takeTiming !== undefined && Number.isSafeInteger(delay) && (delay as number) >= 1 && (delay as number) <= 60_000);
    check(!exhausted && rowsValue.length === 0);
    reply.coolingDelayMs = delay as number;
  }
  const policies = new Map(plan.sourcePolicies.map((policy) => [policy.sourceId, policy]));
  const blocked = new Set(blockedOrigins);
  const origins = new Set<string>();
  const reservations = new Set<string>();
  const keys = new Set<string>();
  let previous = -1;
  for (const row of rowsValue as unknown[]) {
    check(exactRecord(row, ['candidateIndex', 'candidate', 'work', 'originToken', 'reservationId'], ['observation']));
    const index = row['candidateIndex'];
    check(isIndex(index, plan.counts.total) && index > previous);
    previous = index;
    check(row['work'] === 'probe' || row['work'] === 'publish');
    check((row['work'] === 'publish') === ('observation' in row));
    const origin = row['originToken'];
    const reservation = row['reservationId'];
    check(isOpaqueToken(origin, 128) && !origins.has(origin) && !blocked.has(origin));
    check(isOpaqueToken(reservation, 128) && !reservations.has(reservation));
    origins.add(origin);
    reservations.add(reservation);
    const candidate = row['candidate'];
    check(exactRecord(candidate, ['key', 'sourceId', 'sourceFingerprint', 'sessionRevision', 'channel']));
    const { key, sourceId, sourceFingerprint } = candidate;
    check(isOpaqueToken(key) && !keys.has(key) && candidate['sessionRevision'] === plan.sessionRevision);
    keys.add(key);
    check(typeof sourceId === 'string' && policies.get(sourceId)?.fingerprint === sourceFingerprint);
    const taken: ResumeCandidate = {
      key, sourceId, sourceFingerprint: sourceFingerprint as string, sessionRevision: plan.sessionRevision,
      channel: readChannel(candidate['channel'], sourceId),
    };
    const out: TakeRow = { candidateIndex: index, candidate: taken, work: row['work'], originToken: origin, reservationId: reservation };
    if (row['work'] === 'publish') {
      const observation = readObservation(row['observation'], taken, plan.platform);
      check(responded(observation.verdict));
      out.observation = observation;
    }
    reply.rows.push(out);
  }
  return reply;
}

const distinctIndices = (value: unknown, max: number): value is number[] =>
  Array.isArray(value) && value.length <= max && value.every((n) => isIndex(n)) && new Set(value).size === value.length;

/** Checks a commit receipt's shape; what it must say about the commit is the caller's to compare. */
export function readReceipt(value: unknown, plan: ResumePlan): CommitReceipt {
  check(jsonBytes(value) <= RECEIPT_BYTES);
  check(exactRecord(value, ['committed', 'planId', 'catalogRevision', 'healthRevision', 'checkpointRevision',
    'acknowledgedIndices', 'publicationIndices', 'counts']));
  check(value['committed'] === true && value['planId'] === plan.planId);
  const revisions = readRevisions({
    catalogRevision: value['catalogRevision'], healthRevision: value['healthRevision'], checkpointRevision: value['checkpointRevision'],
  });
  const max = commitLimit(plan);
  check(distinctIndices(value['acknowledgedIndices'], max) && distinctIndices(value['publicationIndices'], max));
  return {
    committed: true, planId: plan.planId, ...revisions, acknowledgedIndices: [...value['acknowledgedIndices'] as number[]],
    publicationIndices: [...value['publicationIndices'] as number[]], counts: readCounts(value['counts']),
  };
}

export const commitLimit = (plan: Pick<ResumePlan, 'commitWindow'>) =>
  plan.commitWindow ? COMMIT_WINDOW.maxObservations : PLAIN_COMMIT_LIMIT;

/**
 * What every receipt must say of the commit it answers: the sent indices and publications
 * exactly, the catalog revision expected or one above, health not below, the checkpoint
 * exactly one above.
 */
export function receiptMatchesCommit(receipt: CommitReceipt, sent: CommitRequest): boolean {
  const sameSet = (a: readonly number[], b: readonly number[]) => a.length === b.length && new Set([...a, ...b]).size === a.length;
  const expected = sent.expectedRevisions;
  const catalog = BigInt(receipt.catalogRevision) - BigInt(expected.catalogRevision);
  return sameSet(receipt.acknowledgedIndices, sent.observations.map((o) => o.candidateIndex)) &&
    sameSet(receipt.publicationIndices, sent.publicationIndices) &&
    (catalog === 0n || catalog === 1n) &&
    BigInt(receipt.healthRevision) >= BigInt(expected.healthRevision) &&
    BigInt(receipt.checkpointRevision) === BigInt(expected.checkpointRevision) + 1n;
}

/**
 * The worker's full check of a receipt: besides the commit itself, the total kept, the checks
 * and responses grown by exactly the probe rows sent and the publications by those sent.
 */
export function receiptConfirms(
  receipt: CommitReceipt,
  sent: CommitRequest,
  before: { counts: ResumeCounts; revisions: ResumeRevisions },
  probed: { checked: number; responded: number },
): boolean {
  return receiptMatchesCommit(receipt, sent) &&
    receipt.counts.total === before.counts.total &&
    receipt.counts.checked === before.counts.checked + probed.checked &&
    receipt.counts.responded === before.counts.responded + probed.responded &&
    receipt.counts.published === before.counts.published + sent.publicationIndices.length;
}

// ---------------------------------------------------------------------------------------------
// Refusal codes the diagnostics keep as they are

const CLASSIFIED: Record<string, string> = {
  'catalog-': 'cas compact-scope-invalid endpoint-database-failed endpoint-invalid endpoint-invalid-scope endpoint-limit fixture group-database-failed group-invalid group-invalid-category group-invalid-request group-invalid-revision group-preference-limit group-preferences-required group-revision-stale group-selection-stale invalid invalid-channels projection-invalid-scope query-cancelled query-cleanup-failed query-count-limit query-cursor-stale query-database-failed query-encoding-failed query-invalid query-invalid-cursor query-invalid-geography query-invalid-ordinal query-invalid-revision query-projection-stale query-response-limit query-worker-failed revision-exhausted revision-invalid revision-required revision-stale view-revision-exhausted view-revision-stale',
  'health-': 'cas duplicate-record encoding-failed invalid-catalog invalid-evidence invalid-integer invalid-interval invalid-json invalid-record invalid-sample invalid-status invalid-stored-record revision-invalid revision-required revision-stale sqlite-failed stored-target-mismatch target target-invalid target-mismatch target-v1 too-large unsupported-schema',
  'record-': 'array-too-large category-override-limit duplicate-channel duplicate-provider duplicate-source duplicate-url encoding-failed invalid-array invalid-automatic-guide-updates invalid-category-override invalid-content-kind invalid-content-library invalid-field invalid-geography invalid-geography-provenance invalid-http-grant invalid-identity invalid-json invalid-mime invalid-panel invalid-preferences invalid-preferred-region invalid-provider invalid-provider-array invalid-provider-field invalid-provider-http invalid-provider-url invalid-source-kind invalid-source-refresh invalid-url invalid-voice-consent invalid-volume missing-source missing-url orphaned-channel-url provider-limit source-mirror-mismatch too-large unsupported-schema',
  'request-': 'canceled generation-exhausted limit-unverified lock',
  'scan-checkpoint-': 'absent advance-requires-v2 advance-unavailable clear-required continue-required expired full-recheck-empty invalid job-stale policy-stale preferences-required progress-conflict progress-stale revision-exhausted revision-invalid revision-required revision-stale source-not-resumable storage-failed target-validation-limit too-large unpublished-channel',
  'scan-resume-': 'cache-capacity cache-conflict cache-full candidate-stale candidate-too-large clock-invalid commit-invalid commit-stale commit-too-large directory-mismatch header-limit http-grant-required immutable-stale observation-unconfirmed owner-busy owner-closed owner-invalid owner-quarantined page-invalid page-limit plan-invalid plan-quarantined plan-stale plan-unavailable probe-capacity probe-invalid probe-stale probe-unjoined profile-stale progress-conflict projection-entry-too-large projection-invalid projection-stale projection-unavailable publication-unconfirmed random-failed reconcile-invalid registry-lock release-invalid request-invalid stop-unconfirmed take-busy take-invalid work-invalid',
  'source-snapshot-': 'ambiguity-invalid ambiguity-too-large clock-invalid count-coverage-stale count-version-unsupported evidence-stale incomplete invalid order-stale permission-stale retention-limit revision-stale runtime-profile-invalid source-limit source-refused stage-absent too-large version-unsupported',
  'sqlite-': 'backup-failed chunk-backup-dbpage-unavailable chunk-backup-quota chunk-backup-refused create-failed incomplete-archive-bookmark-schema incomplete-archive-schema integrity-failed invalid-archive-bookmarks invalid-geography local-volume-required operation-failed page-size-invalid recovery-failed recovery-inspection-failed recovery-journal-present recovery-unavailable required-database-missing storage-busy busy storage-full storage-stat-invalid unsupported-automatic-guide-updates unsupported-category-overrides unsupported-schema verification-worker-failed',
  'storage-': 'bookmark-invalid bookmark-unavailable choice-busy choice-canceled choice-directory-unavailable choice-invalid-location choice-platform-unavailable choices directory-invalid directory-read-only directory-unavailable explicit-environment-restart-required failed generation-exhausted healthy-switch-refused initializing link-refused lock not-ready read-failed recovery-stop-unconfirmed revision-exhausted revision-invalid startup-already-started startup-obsolete startup-worker-failed unavailable worker-failed writer-lock',
};
const CLASSIFIED_CODES: ReadonlySet<string> = new Set([
  'network-concurrency-limit',
  ...Object.entries(CLASSIFIED).flatMap(([prefix, names]) => names.split(' ').map((name) => prefix + name)),
]);

/** The refusal as diagnostics keep it: a known resume code, or "native-refusal-unclassified". */
export const classifyRefusal = (failure: unknown): string =>
  typeof failure === 'string' && CLASSIFIED_CODES.has(failure) ? failure : 'native-refusal-unclassified';

export const classifiedCodeCount = () => CLASSIFIED_CODES.size;

// ---------------------------------------------------------------------------------------------
// The client

export interface ResumeClientOptions {
  bridge: NativeBridge;
  /** The revisions the plan must be opened against. */
  fence: { catalogRevision: string; checkpointRevision: string };
  onDiagnostic?: (diagnostic: ClientDiagnostic) => void;
  newId?: () => string;
}

export interface ResumeClient {
  capabilities(signal?: AbortSignal): Promise<boolean>;
  admit(signal?: AbortSignal): Promise<ResumePlan>;
  take(planId: string, request: { limit: number; blockedOrigins: string[] }, signal?: AbortSignal): Promise<TakeReply>;
  probe(candidate: ResumeCandidate, signal: AbortSignal | undefined, budgetMs: number, policy: ResumeSourcePolicy): Promise<Observation>;
  commit(planId: string, request: CommitRequest, signal?: AbortSignal): Promise<CommitReceipt>;
  defer(planId: string, reservationIds: string[], signal?: AbortSignal): Promise<void>;
  release(planId: string, reservationIds: string[], signal?: AbortSignal): Promise<void>;
  close(planId: string, signal?: AbortSignal): Promise<void>;
  plan(): ResumePlan | undefined;
  sources(): readonly CatalogSource[];
  /** The last refusal code the core gave, with its command. */
  lastRefusal(): { command: CommandName; code: string } | undefined;
}

export function createResumeClient(options: ResumeClientOptions): ResumeClient {
  const { bridge, fence } = options;
  const newId = options.newId ?? (() => crypto.randomUUID());
  let held: { commitWindow?: CommitWindow; takeTiming?: TakeTiming } = {};
  let plan: ResumePlan | undefined;
  let sources: CatalogSource[] = [];
  let admitted = false;
  let closed = false;
  let refusal: { command: CommandName; code: string } | undefined;
  const report = (command: CommandName, stage: ClientStage, code: string | null = null) => {
    try {
      options.onDiagnostic?.({ command, stage, code });
    } catch {
      // A diagnostics listener never changes a call's outcome.
    }
  };

  function localCheck(command: CommandName, ok: boolean): void {
    if (ok) return;
    report(command, 'local-validation', 'bounded-request-invalid');
    throw new Error(REFUSED);
  }

  async function call<K extends CommandName, T>(command: K, args: Omit<CommandArgs<K>, 'requestId'>, read: (value: unknown) => T,
    signal?: AbortSignal, id?: string, durable = false): Promise<T> {
    report(command, 'native-dispatch');
    const value = await requestNative(id ? { ...bridge, idFactory: () => id } : bridge, command, args, {
      ...(signal ? { signal } : {}),
      durable,
      failure: (failure) => {
        const code = classifyRefusal(failure);
        refusal = { command, code: typeof failure === 'string' ? failure : code };
        report(command, 'native-refusal', code);
        throw new BoundedNativeRefusal(command, code, failure);
      },
    });
    try {
      const accepted = read(value);
      report(command, 'response-accepted');
      return accepted;
    } catch (error) {
      report(command, 'response-validation', 'bounded-response-invalid');
      throw error;
    }
  }

  const empty = (value: unknown) => check(value === null || value === undefined);

  function requirePlan(command: CommandName, planId: string): ResumePlan {
    localCheck(command, !closed && plan !== undefined && planId === plan.planId);
    return plan!;
  }

  return {
    async capabilities(signal) {
      const result = await call('scan_resume_capabilities', { windowVersion: 2, takeTimingVersion: 1 }, readCapabilities, signal);
      held = { ...(result.commitWindow ? { commitWindow: result.commitWindow } : {}), ...(result.takeTiming ? { takeTiming: result.takeTiming } : {}) };
      return result.bounded;
    },
    async admit(signal) {
      localCheck('open_scan_resume_plan', !admitted && !closed);
      admitted = true;
      const openingId = newId();
      try {
        const request = { schemaVersion: 1, expectedCatalogRevision: fence.catalogRevision, expectedCheckpointRevision: fence.checkpointRevision };
        plan = await call('open_scan_resume_plan', { request }, (value) => {
          const read = readAdmittedPlan(value);
          const validated = validatePlan({ ...read.plan, ...held });
          sources = read.sources;
          return validated;
        }, signal, openingId);
        return plan;
      } catch (cause) {
        closed = true;
        plan = undefined;
        // The core may hold the opening; both clean-ups run and neither hides the first failure.
        await callNative(bridge, 'cancel_playlist', { requestId: openingId }).catch(() => undefined);
        await callNative(bridge, 'close_scan_resume_open', { openingRequestId: openingId }).catch(() => undefined);
        throw new ScanAdmissionClosedError(ADMISSION_CLOSED, { cause });
      }
    },
    async take(planId, request, signal) {
      const current = requirePlan('take_scan_resume_candidates', planId);
      const { limit, blockedOrigins } = request;
      localCheck('take_scan_resume_candidates', Number.isSafeInteger(limit) && limit >= 1 && limit <= TAKE_LIMIT &&
        Array.isArray(blockedOrigins) && blockedOrigins.length <= TAKE_LIMIT && new Set(blockedOrigins).size === blockedOrigins.length &&
        blockedOrigins.every((origin) => typeof origin === 'string' && origin.length <= 128));
      const body = {
        schemaVersion: current.commitWindow ? 2 : 1, planId, limit, blockedOrigins: [...blockedOrigins],
        ...(current.takeTiming ? { takeTimingVersion: 1 } : {}),
      };
      return call('take_scan_resume_candidates', { request: body }, (value) => readTakeReply(value, current, limit, blockedOrigins), signal);
    },
    async probe(candidate, signal, budgetMs, policy) {
      const current = plan;
      const own = current?.sourcePolicies.find((p) => p.sourceId === candidate.sourceId && p.fingerprint === candidate.sourceFingerprint);
      localCheck('probe_scan_resume_candidate', !closed && current !== undefined && budgetMs === current.budgetMs && own !== undefined &&
        own.allowHttp === policy.allowHttp && own.sourceId === policy.sourceId && own.fingerprint === policy.fingerprint);
      return call('probe_scan_resume_candidate', { request: { schemaVersion: 1, planId: current!.planId, candidateKey: candidate.key } },
        (value) => {
          check(jsonBytes(value) <= RECEIPT_BYTES);
          return readObservation(value, candidate, current!.platform);
        }, signal);
    },
    async commit(planId, request, signal) {
      const current = requirePlan('commit_scan_resume_candidates', planId);
      const { observations, publicationIndices } = request;
      const body = { schemaVersion: current.commitWindow ? 2 : 1, planId, ...request };
      localCheck('commit_scan_resume_candidates', observations.length >= 1 && observations.length <= commitLimit(current) &&
        publicationIndices.length <= observations.length && jsonBytes(body) <= MESSAGE_BYTES);
      const receipt = await call('commit_scan_resume_candidates', { request: body }, (value) => readReceipt(value, current), signal, undefined, true);
      // The plan follows the receipt and must still hold its own rules.
      plan = validatePlan({ ...current, counts: receipt.counts, revisions: {
        catalogRevision: receipt.catalogRevision, healthRevision: receipt.healthRevision, checkpointRevision: receipt.checkpointRevision,
      } });
      return receipt;
    },
    async defer(planId, reservationIds, signal) {
      await reservations('defer_scan_resume_candidates', planId, reservationIds, signal);
    },
    async release(planId, reservationIds, signal) {
      await reservations('release_scan_resume_candidates', planId, reservationIds, signal);
    },
    async close(planId, signal) {
      requirePlan('close_scan_resume_plan', planId);
      closed = true;
      await call('close_scan_resume_plan', { request: { schemaVersion: 1, planId } }, empty, signal);
    },
    plan: () => plan,
    sources: () => sources,
    lastRefusal: () => refusal,
  };

  async function reservations(command: 'defer_scan_resume_candidates' | 'release_scan_resume_candidates', planId: string, ids: string[], signal?: AbortSignal): Promise<void> {
    requirePlan(command, planId);
    localCheck(command, Array.isArray(ids) && ids.length <= RESERVATION_LIMIT && new Set(ids).size === ids.length &&
      ids.every((id) => isOpaqueToken(id, 128)));
    await call(command, { request: { schemaVersion: 1, planId, reservationIds: [...ids] } }, empty, signal);
  }
}
