// The programme guide's replies as the core writes them, checked member by member before the
// guide area sees them. Each check throws the sentence the guide area shows for that reply; the
// guide area adds only what it alone knows (the ticket it owns, the revision it expected).
import { admit } from './json_measure';
import { boundedText, exactRecord, isRevisionText } from './reply_checks';
import { normalizeCategories } from './guide_categories';

// ---------------------------------------------------------------------------------------------
// Shared value forms

export const GUIDE_INSTANT_MIN = -62_135_647_200_000;
export const GUIDE_INSTANT_MAX = 253_402_351_200_000;
export const SUMMARY_INSTANT_MIN = -62_135_596_800_000;
export const SUMMARY_INSTANT_MAX = 253_402_300_799_999;
export const WEEK_MS = 604_800_000;
export const TICKET = /^[A-Za-z0-9_-]{1,256}$/;
export const REQUEST_ID = /^[A-Za-z0-9_-]{1,128}$/;

const CONTROL = /[\u0000-\u001f\u007f]/;
// Control characters other than tab, line feed and carriage return.
const HARD_CONTROL = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/;

export const isSafeAtLeast = (value: unknown, min: number): value is number =>
  typeof value === 'number' && Number.isSafeInteger(value) && value >= min;
export const isCount = (value: unknown, max: number): value is number => isSafeAtLeast(value, 0) && value <= max;
export const isGuideInstant = (value: unknown): value is number =>
  isSafeAtLeast(value, GUIDE_INSTANT_MIN) && value <= GUIDE_INSTANT_MAX;
export const isSummaryInstant = (value: unknown): value is number =>
  isSafeAtLeast(value, SUMMARY_INSTANT_MIN) && value <= SUMMARY_INSTANT_MAX;
const nullOr = <T>(check: (value: unknown) => value is T) => (value: unknown): value is T | null =>
  value === null || check(value);

/** Byte-bounded, non-blank text without any code unit below 32 or equal to 127. */
export function isCleanText(value: unknown, maxBytes: number): value is string {
  return boundedText(value, maxBytes) && !CONTROL.test(value);
}

/** Byte-bounded, non-blank text that may hold tabs and line breaks but no other control. */
export function isListedText(value: unknown, maxBytes: number): value is string {
  return boundedText(value, maxBytes) && !HARD_CONTROL.test(value);
}

/** The UTF-8 size of a value's compact JSON text is within `limit`. */
export function fitsJson(value: unknown, limit: number): boolean {
  try {
    admit(value, limit);
    return true;
  } catch {
    return false;
  }
}

const plainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value) &&
  [Object.prototype, null].includes(Object.getPrototypeOf(value) as object | null);

/** Freezes a plain value and everything it holds. */
export function frozen<T>(value: T): T {
  if (typeof value === 'object' && value !== null && !Object.isFrozen(value)) {
    for (const member of Object.values(value)) frozen(member);
    Object.freeze(value);
  }
  return value;
}

const fail = (message: string): never => {
  throw new Error(message);
};

// ---------------------------------------------------------------------------------------------
// Sources and coverage

export interface GuideSource {
  id: string;
  name: string;
  location: string;
  kind: 'url' | 'file';
  allowHttp: boolean;
  revision: number;
  updatedMs: number | null;
}

export const MAX_GUIDE_SOURCES = 1_000;
const SOURCE_KEYS = ['id', 'name', 'location', 'kind', 'allowHttp', 'revision', 'updatedMs'];
const UPDATED_LIMIT = 8_640_000_000_000_000;

/** A guide address: http(s), no white space, backslash, control, credentials or fragment. */
export function isGuideAddress(value: unknown): value is string {
  if (!boundedText(value, 16_384) || !/^https?:\/\//i.test(value) || /[\s\\\u0000-\u001f\u007f]/.test(value)) return false;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '' && url.username === '' &&
    url.password === '' && url.hash === '' && !value.includes('#');
}

export function isGuideSource(value: unknown): value is GuideSource {
  if (!exactRecord(value, SOURCE_KEYS)) return false;
  const { id, name, location, kind, allowHttp, revision, updatedMs } = value;
  const updatedOk = updatedMs === null ||
    (typeof updatedMs === 'number' && Number.isSafeInteger(updatedMs) && Math.abs(updatedMs) <= UPDATED_LIMIT);
  const locationOk = kind === 'url' ? isGuideAddress(location) : kind === 'file' && boundedText(location, 16_384);
  return isCleanText(id, 256) && boundedText(name, 512) && locationOk && typeof allowHttp === 'boolean' &&
    isSafeAtLeast(revision, 1) && updatedOk;
}

/** The source list: at most 1,000 valid sources with distinct ids, copied and frozen. */
export function readGuideSources(value: unknown, message: string): readonly GuideSource[] {
  if (!Array.isArray(value) || value.length > MAX_GUIDE_SOURCES || !value.every(isGuideSource)) fail(message);
  const sources = value as GuideSource[];
  if (new Set(sources.map((source) => source.id)).size !== sources.length) fail(message);
  return frozen(sources.map((source) => ({ ...source })));
}

export const SOURCES_INVALID = 'The program guide sources are invalid.';

/** A coverage record of one source; its members are read by the callers that use them. */
export type GuideCoverage = Readonly<Record<string, unknown>>;

// ---------------------------------------------------------------------------------------------
// Previews and commits

export interface PreviewReceipt {
  ticket: string;
  sourceId: string;
  sourceRevision: number;
  channels: number;
  programs: number;
  firstStartMs: number | null;
  lastStartMs: number | null;
  lastKnownStopMs: number | null;
  proposed: boolean;
}

// The core writes `proposed` only for a proposed source's preview; a stored source's leaves it out.
const RECEIPT_KEYS = ['ticket', 'sourceId', 'sourceRevision', 'channels', 'programs', 'firstStartMs', 'lastStartMs',
  'lastKnownStopMs'];
const instantOrNull = nullOr(isGuideInstant);

export const PREVIEW_INVALID = 'The program guide preview receipt is invalid.';
export const PROPOSED_PREVIEW_INVALID = 'The proposed program guide preview is invalid.';
export const MAPPED_PREVIEW_INVALID = 'Guide schedule preview invalid.';

/** A preview receipt of any kind: ticket, counts and instants that agree with each other. */
export function readPreviewReceipt(value: unknown, message = PREVIEW_INVALID): PreviewReceipt {
  if (!exactRecord(value, RECEIPT_KEYS, ['proposed'])) return fail(message);
  const r = { proposed: false, ...value } as unknown as PreviewReceipt;
  const shapeOk = TICKET.test(String(r.ticket)) && typeof r.ticket === 'string' && isCleanText(r.sourceId, 256) &&
    isSafeAtLeast(r.sourceRevision, 0) && isCount(r.channels, 100_000) && isCount(r.programs, 500_000) &&
    instantOrNull(r.firstStartMs) && instantOrNull(r.lastStartMs) && instantOrNull(r.lastKnownStopMs) &&
    typeof r.proposed === 'boolean';
  if (!shapeOk) return fail(message);
  if (r.programs === 0) {
    if (r.firstStartMs !== null || r.lastStartMs !== null || r.lastKnownStopMs !== null) fail(message);
  } else if (r.channels < 1 || r.firstStartMs === null || r.lastStartMs === null || r.firstStartMs > r.lastStartMs ||
    (r.lastKnownStopMs !== null && r.lastKnownStopMs <= r.firstStartMs)) {
    fail(message);
  }
  return Object.freeze({ ...r });
}

/** A proposed source's receipt: the id the page proposed, revision 0, marked proposed. */
export function readProposedReceipt(value: unknown, sourceId: string): PreviewReceipt {
  const receipt = readPreviewReceipt(value, PROPOSED_PREVIEW_INVALID);
  if (receipt.sourceId !== sourceId || receipt.sourceRevision !== 0 || !receipt.proposed) fail(PROPOSED_PREVIEW_INVALID);
  return receipt;
}

export interface CommitMatchReceipt {
  sourceRevision: number;
  matched: number;
  unmatched: number;
  preservedMappings: number;
}

export interface ConditionalCommitReceipt extends CommitMatchReceipt {
  committed: boolean;
}

const COMMIT_INVALID = 'The program guide save receipt is invalid.';
const CONDITIONAL_INVALID = 'The automatic program guide receipt is invalid.';

export function readCommitMatch(value: unknown): CommitMatchReceipt {
  if (!exactRecord(value, ['sourceRevision', 'matched', 'unmatched', 'preservedMappings']) ||
    !['sourceRevision', 'matched', 'unmatched', 'preservedMappings'].every((key) => isSafeAtLeast(value[key], 0))) {
    return fail(COMMIT_INVALID);
  }
  return Object.freeze({ ...(value as unknown as CommitMatchReceipt) });
}

export function readConditionalCommit(value: unknown): ConditionalCommitReceipt {
  const keys = ['committed', 'sourceRevision', 'matched', 'unmatched', 'preservedMappings'];
  if (!exactRecord(value, keys) || typeof value['committed'] !== 'boolean' || !isSafeAtLeast(value['sourceRevision'], 0) ||
    !isCount(value['matched'], 100_000) || !isCount(value['unmatched'], 100_000) ||
    !isSafeAtLeast(value['preservedMappings'], 0) || (!value['committed'] && value['matched'] !== 0)) {
    return fail(CONDITIONAL_INVALID);
  }
  return Object.freeze({ ...(value as unknown as ConditionalCommitReceipt) });
}

/** A commit answers the new source revision. */
export function readNewRevision(value: unknown): number {
  return isSafeAtLeast(value, 1) ? value : fail('The program guide cache receipt is invalid.');
}

// ---------------------------------------------------------------------------------------------
// Cached connection

export const CROSSWALK_CODES: ReadonlySet<string> = new Set([
  'guide-crosswalk-authority-invalid', 'guide-crosswalk-cancelled', 'guide-crosswalk-timeout',
  'guide-crosswalk-network-unavailable', 'guide-crosswalk-destination-refused', 'guide-crosswalk-response-refused',
  'guide-crosswalk-too-large', 'guide-crosswalk-xml-invalid', 'guide-crosswalk-identity-invalid',
  'guide-crosswalk-identity-conflict', 'guide-crosswalk-hash-mismatch', 'guide-crosswalk-parser-unavailable',
]);

export interface CrosswalkOutcome {
  status: 'not-requested' | 'available' | 'unavailable';
  code: string | null;
  canonicalIdentities: number;
  ambiguousIdentities: number;
  cacheHit: boolean;
}

export const CROSSWALK_INVALID = 'Program guide identity metadata outcome is invalid.';

export function readCrosswalkOutcome(value: unknown): CrosswalkOutcome {
  if (!exactRecord(value, ['status', 'code', 'canonicalIdentities', 'cacheHit'], ['ambiguousIdentities'])) {
    return fail(CROSSWALK_INVALID);
  }
  const { status, code, canonicalIdentities: canonical, cacheHit } = value;
  const ambiguous = value['ambiguousIdentities'] ?? 0;
  if (!isCount(canonical, 1_024) || !isCount(ambiguous, 1_024) || canonical + ambiguous > 1_024 ||
    typeof cacheHit !== 'boolean') {
    return fail(CROSSWALK_INVALID);
  }
  const empty = canonical === 0 && ambiguous === 0 && !cacheHit;
  const ok = status === 'unavailable' ? typeof code === 'string' && CROSSWALK_CODES.has(code) && empty
    : code === null && (status === 'not-requested' ? empty : status === 'available' && canonical >= 1);
  if (!ok) fail(CROSSWALK_INVALID);
  return Object.freeze({
    status: status as CrosswalkOutcome['status'], code: code as string | null, canonicalIdentities: canonical,
    ambiguousIdentities: ambiguous, cacheHit,
  });
}

export interface ConnectionReceipt {
  catalogRevision: string;
  matched: number;
  unmatched: number;
  ambiguous?: number;
  preservedMappings?: number;
  checkedSources?: number;
  mappingConflictAssessment?: 'complete' | 'not-assessed';
  preservedMappingConflicts?: number | null;
  reviewedCrosswalk?: CrosswalkOutcome;
}

/**
 * The connection receipt as the build engine relies on it: counts within the catalog's bound,
 * the ambiguity within the unmatched, and a conflict count exactly when it was assessed.
 */
export function readConnectionReceipt(value: unknown): ConnectionReceipt {
  const optional = ['ambiguous', 'preservedMappings', 'checkedSources', 'mappingConflictAssessment',
    'preservedMappingConflicts', 'reviewedCrosswalk'];
  if (!exactRecord(value, ['catalogRevision', 'matched', 'unmatched'], optional) || !isRevisionText(value['catalogRevision']) ||
    !isCount(value['matched'], 100_000) || !isCount(value['unmatched'], 100_000)) {
    return fail('The cached guide connection receipt is invalid.');
  }
  const { ambiguous, mappingConflictAssessment: assessment, preservedMappingConflicts: conflicts } = value;
  if (ambiguous !== undefined && !isCount(ambiguous, value['unmatched'])) fail('The cached guide ambiguity receipt is invalid.');
  const conflictOk = assessment === undefined ? conflicts === undefined
    : assessment === 'complete' ? isCount(conflicts, 100_000)
    : assessment === 'not-assessed' && (conflicts === null || conflicts === undefined);
  if (!conflictOk) fail('The cached guide conflict receipt is invalid.');
  for (const key of ['preservedMappings', 'checkedSources']) {
    if (value[key] !== undefined && !isCount(value[key], 100_000)) fail('The guide connection receipt is invalid.');
  }
  const receipt = { ...value } as unknown as ConnectionReceipt;
  if (value['reviewedCrosswalk'] !== undefined) receipt.reviewedCrosswalk = readCrosswalkOutcome(value['reviewedCrosswalk']);
  return Object.freeze(receipt);
}

// ---------------------------------------------------------------------------------------------
// Programme pages

export const PROGRAM_PAGE_INVALID = 'Invalid program page.';

/** A page of at most 100 programmes, each with its categories in their normalised form. */
export function readProgramPage(value: unknown): Readonly<Record<string, unknown>> {
  if (!plainObject(value) || !Array.isArray(value['programs']) || value['programs'].length > 100 ||
    !value['programs'].every(plainObject)) {
    return fail(PROGRAM_PAGE_INVALID);
  }
  const programs = (value['programs'] as Array<Record<string, unknown>>).map((program) => ({
    ...program,
    categories: normalizeCategories(program['categories']),
  }));
  return frozen({ ...value, programs });
}

// ---------------------------------------------------------------------------------------------
// Summaries

export interface SummaryProgramme {
  title: string;
  startMs: number;
  stopMs: number | null;
}

export interface GuideSummary {
  catalogSourceId: string;
  appChannelId: string;
  atMs: number;
  requestId: string;
  catalogRevision: string;
  databaseRevision: number;
  mappingStatus: 'mapped' | 'unmapped' | 'channel-unavailable' | 'source-unavailable';
  mapping: { catalogSourceId: string; appChannelId: string; guideSourceId: string; xmltvChannelId: string } | null;
  sourceRevision: number | null;
  publishedRevision: number | null;
  updatedMs: number | null;
  coverage: { startMs: number | null; endMs: number | null };
  cacheStatus: 'current' | 'stale' | 'unavailable';
  currentStatus: 'current' | 'overlap' | 'unknown-end' | 'gap' | 'empty' | null;
  nextStatus: 'next' | 'overlap' | 'none' | null;
  current: SummaryProgramme | null;
  next: SummaryProgramme | null;
}

export interface SummaryRequest {
  catalogSourceId: string;
  appChannelId: string;
  atMs: number;
  requestId: string;
}

export const SUMMARY_INVALID = 'Program guide response was invalid. Retry or review Guide.';
const SUMMARY_KEYS = ['catalogSourceId', 'appChannelId', 'atMs', 'requestId', 'catalogRevision', 'databaseRevision',
  'mappingStatus', 'mapping', 'sourceRevision', 'publishedRevision', 'updatedMs', 'coverage', 'cacheStatus',
  'currentStatus', 'nextStatus', 'current', 'next'];
const revisionOrNull = nullOr((value: unknown): value is number => isSafeAtLeast(value, 0));

/** A request's members as the core reads them; the summary owners build requests only this way. */
export function isSummaryRequest(value: SummaryRequest): boolean {
  return boundedText(value.catalogSourceId, 256) && boundedText(value.appChannelId, 16_384, true) &&
    isSummaryInstant(value.atMs) && REQUEST_ID.test(value.requestId);
}

function readSummaryProgramme(value: unknown, message: string): SummaryProgramme | null {
  if (value === null) return null;
  if (!exactRecord(value, [], ['title', 'startMs', 'stopMs']) || !boundedText(value['title'], 16_384) ||
    !isSummaryInstant(value['startMs']) || !nullOr(isSummaryInstant)(value['stopMs'] ?? null)) {
    return fail(message);
  }
  const stopMs = (value['stopMs'] ?? null) as number | null;
  if (stopMs !== null && stopMs <= value['startMs']) fail(message);
  return { title: value['title'], startMs: value['startMs'], stopMs };
}

function readSummaryMapping(value: unknown, request: SummaryRequest, message: string): GuideSummary['mapping'] {
  if (value === null) return null;
  if (!exactRecord(value, [], ['catalogSourceId', 'appChannelId', 'guideSourceId', 'xmltvChannelId']) ||
    value['catalogSourceId'] !== request.catalogSourceId || value['appChannelId'] !== request.appChannelId ||
    !boundedText(value['guideSourceId'], 256) || !boundedText(value['xmltvChannelId'], 16_384)) {
    return fail(message);
  }
  return {
    catalogSourceId: request.catalogSourceId, appChannelId: request.appChannelId,
    guideSourceId: value['guideSourceId'], xmltvChannelId: value['xmltvChannelId'],
  };
}

function readCoverageWindow(value: unknown, message: string): GuideSummary['coverage'] {
  if (!exactRecord(value, [], ['startMs', 'endMs'])) return fail(message);
  const startMs = value['startMs'] ?? null;
  const endMs = value['endMs'] ?? null;
  const instant = nullOr(isSummaryInstant);
  if (!instant(startMs) || !instant(endMs) || (startMs !== null && endMs !== null && endMs <= startMs)) fail(message);
  return { startMs: startMs as number | null, endMs: endMs as number | null };
}

/** One channel's summary at one instant, echoing what was asked; programmes reduced to three members. */
export function readGuideSummary(value: unknown, request: SummaryRequest, message = SUMMARY_INVALID): GuideSummary {
  if (!exactRecord(value, [], SUMMARY_KEYS) || !fitsJson(value, 131_072)) return fail(message);
  const v = value;
  if (v['catalogSourceId'] !== request.catalogSourceId || v['appChannelId'] !== request.appChannelId ||
    v['atMs'] !== request.atMs || v['requestId'] !== request.requestId || !isRevisionText(v['catalogRevision']) ||
    !isSafeAtLeast(v['databaseRevision'], 0) ||
    !['mapped', 'unmapped', 'channel-unavailable', 'source-unavailable'].includes(v['mappingStatus'] as string) ||
    !['current', 'stale', 'unavailable'].includes(v['cacheStatus'] as string) ||
    !revisionOrNull(v['sourceRevision'] ?? null) || !revisionOrNull(v['publishedRevision'] ?? null) ||
    !nullOr(isSummaryInstant)(v['updatedMs'] ?? null)) {
    return fail(message);
  }
  const summary: GuideSummary = {
    catalogSourceId: request.catalogSourceId, appChannelId: request.appChannelId, atMs: request.atMs,
    requestId: request.requestId, catalogRevision: v['catalogRevision'], databaseRevision: v['databaseRevision'],
    mappingStatus: v['mappingStatus'] as GuideSummary['mappingStatus'],
    mapping: readSummaryMapping(v['mapping'] ?? null, request, message),
    sourceRevision: (v['sourceRevision'] ?? null) as number | null,
    publishedRevision: (v['publishedRevision'] ?? null) as number | null,
    updatedMs: (v['updatedMs'] ?? null) as number | null,
    coverage: readCoverageWindow(v['coverage'], message),
    cacheStatus: v['cacheStatus'] as GuideSummary['cacheStatus'],
    currentStatus: (v['currentStatus'] ?? null) as GuideSummary['currentStatus'],
    nextStatus: (v['nextStatus'] ?? null) as GuideSummary['nextStatus'],
    current: readSummaryProgramme(v['current'] ?? null, message),
    next: readSummaryProgramme(v['next'] ?? null, message),
  };
  if (!summaryAgrees(summary)) fail(message);
  return frozen(summary);
}

function summaryAgrees(s: GuideSummary): boolean {
  const { sourceRevision: source, publishedRevision: published } = s;
  if (source !== null && published !== null && published > source) return false;
  if (s.mappingStatus !== 'mapped') {
    return s.currentStatus === null && s.nextStatus === null && s.current === null && s.next === null &&
      s.cacheStatus === 'unavailable' && (s.mapping === null || s.mappingStatus === 'source-unavailable');
  }
  if (s.mapping === null || source === null) return false;
  if (!['current', 'overlap', 'unknown-end', 'gap', 'empty'].includes(s.currentStatus as string) ||
    !['next', 'overlap', 'none'].includes(s.nextStatus as string)) {
    return false;
  }
  if ((s.currentStatus === 'current') !== (s.current !== null) || (s.nextStatus === 'next') !== (s.next !== null)) return false;
  if (s.current && (s.current.stopMs === null || s.current.startMs > s.atMs || s.atMs >= s.current.stopMs)) return false;
  if (s.next && (s.next.startMs <= s.atMs || s.next.startMs >= s.atMs + WEEK_MS)) return false;
  return s.cacheStatus !== 'current' || (published === source && s.updatedMs !== null);
}

export interface VisibleChannel {
  catalogSourceId: string;
  appChannelId: string;
}

export interface VisibleSummaries {
  requestId: string;
  atMs: number;
  catalogRevision: string;
  databaseRevision: number;
  rows: readonly GuideSummary[];
}

export const VISIBLE_INVALID = 'Visible program guide response was invalid. Retry or review Guide.';

/** 1 to 64 distinct channel pairs with ids the core accepts. */
export function isVisibleChannelList(channels: readonly VisibleChannel[]): boolean {
  if (!Array.isArray(channels) || channels.length < 1 || channels.length > 64) return false;
  const seen = new Set<string>();
  for (const channel of channels) {
    if (!exactRecord(channel, ['catalogSourceId', 'appChannelId']) || !isCleanText(channel.catalogSourceId, 256) ||
      !isCleanText(channel.appChannelId, 16_384)) {
      return false;
    }
    seen.add(JSON.stringify([channel.catalogSourceId, channel.appChannelId]));
  }
  return seen.size === channels.length;
}

/** One summary per asked channel, in order, all at the reply's revisions. */
export function readVisibleSummaries(
  value: unknown,
  request: { channels: readonly VisibleChannel[]; atMs: number; requestId: string },
): VisibleSummaries {
  if (!exactRecord(value, [], ['requestId', 'atMs', 'catalogRevision', 'databaseRevision', 'rows']) ||
    value['requestId'] !== request.requestId || value['atMs'] !== request.atMs || !isRevisionText(value['catalogRevision']) ||
    !isSafeAtLeast(value['databaseRevision'], 0) || !Array.isArray(value['rows']) ||
    value['rows'].length !== request.channels.length || !fitsJson(value, 524_288)) {
    return fail(VISIBLE_INVALID);
  }
  const { catalogRevision, databaseRevision } = value;
  const rows = (value['rows'] as unknown[]).map((row, index) => {
    const channel = request.channels[index]!;
    const summary = readGuideSummary(row, { ...channel, atMs: request.atMs, requestId: request.requestId }, VISIBLE_INVALID);
    if (summary.catalogRevision !== catalogRevision || summary.databaseRevision !== databaseRevision) fail(VISIBLE_INVALID);
    return summary;
  });
  return frozen({ requestId: request.requestId, atMs: request.atMs, catalogRevision, databaseRevision, rows });
}

// ---------------------------------------------------------------------------------------------
// Channel coverage

export interface CoverageQuery {
  schemaVersion: 1;
  sourceId: string;
  xmltvChannelId: string;
  startMs: number;
  endMs: number;
  expectedSourceRevision: number;
  expectedPublishedRevision: number;
}

export interface CoverageGap {
  startMs: number;
  endMs: number;
}

export interface ChannelCoverage {
  schemaVersion: 1;
  startMs: number;
  endMs: number;
  status: 'assessed' | 'not-assessed';
  reason: 'source-missing' | 'source-stale' | 'channel-missing' | 'work-limit' | null;
  sourceRevision: number | null;
  publishedRevision: number | null;
  coveredMs: number | null;
  gapCount: number | null;
  unknownEndCount: number | null;
  gaps: readonly CoverageGap[];
  gapsComplete: boolean;
}

export const COVERAGE_INVALID = 'Program guide interval coverage is invalid.';
const COVERAGE_KEYS = ['schemaVersion', 'startMs', 'endMs', 'status', 'reason', 'sourceRevision', 'publishedRevision',
  'coveredMs', 'gapCount', 'unknownEndCount', 'gaps', 'gapsComplete'];
const NOT_ASSESSED = ['source-missing', 'source-stale', 'channel-missing', 'work-limit'];

function readGaps(value: unknown, query: CoverageQuery): CoverageGap[] {
  if (!Array.isArray(value) || value.length > 8 || Object.keys(value).length !== value.length) return fail(COVERAGE_INVALID);
  let previousEnd = -Infinity;
  return value.map((gap: unknown) => {
    if (!exactRecord(gap, ['startMs', 'endMs']) || !isGuideInstant(gap['startMs']) || !isGuideInstant(gap['endMs'])) {
      return fail(COVERAGE_INVALID);
    }
    const { startMs, endMs } = gap;
    if (startMs < query.startMs || endMs > query.endMs || endMs <= startMs || startMs <= previousEnd) fail(COVERAGE_INVALID);
    previousEnd = endMs;
    return { startMs, endMs };
  });
}

/** The coverage of the asked window, its gaps accounting for every uncovered millisecond. */
export function readChannelCoverage(value: unknown, query: CoverageQuery): ChannelCoverage {
  if (!exactRecord(value, COVERAGE_KEYS) || value['schemaVersion'] !== 1 || value['startMs'] !== query.startMs ||
    value['endMs'] !== query.endMs || typeof value['gapsComplete'] !== 'boolean' ||
    !revisionOrNull(value['sourceRevision']) || !revisionOrNull(value['publishedRevision'])) {
    return fail(COVERAGE_INVALID);
  }
  const coverage = { ...value, gaps: readGaps(value['gaps'], query) } as unknown as ChannelCoverage;
  const current = coverage.sourceRevision === query.expectedSourceRevision &&
    coverage.publishedRevision === query.expectedPublishedRevision && coverage.sourceRevision === coverage.publishedRevision;
  const ok = coverage.status === 'not-assessed' ? notAssessedAgrees(coverage, current)
    : coverage.status === 'assessed' && assessedAgrees(coverage, current, query.endMs - query.startMs);
  if (!ok) fail(COVERAGE_INVALID);
  return frozen(coverage);
}

function notAssessedAgrees(c: ChannelCoverage, current: boolean): boolean {
  if (!NOT_ASSESSED.includes(c.reason as string) || c.coveredMs !== null || c.gapCount !== null ||
    c.unknownEndCount !== null || c.gaps.length !== 0 || c.gapsComplete) {
    return false;
  }
  const bothNull = c.sourceRevision === null && c.publishedRevision === null;
  if (c.reason === 'source-missing') return bothNull;
  if (c.reason === 'source-stale') return c.sourceRevision !== null && !current;
  if (c.reason === 'work-limit') return current || bothNull;
  return current;
}

function assessedAgrees(c: ChannelCoverage, current: boolean, windowMs: number): boolean {
  if (c.reason !== null || !current || !isCount(c.coveredMs, windowMs) || !isCount(c.gapCount, 4_097) ||
    !isCount(c.unknownEndCount, 4_096) || c.gapCount > 4_097 - c.unknownEndCount) {
    return false;
  }
  const uncovered = windowMs - c.coveredMs;
  if ((uncovered === 0) !== (c.gapCount === 0) || c.gapCount > uncovered || (c.coveredMs === 0 && c.gapCount !== 1)) return false;
  if (c.gapsComplete !== (c.gapCount <= 8)) return false;
  const listed = c.gaps.reduce((sum, gap) => sum + gap.endMs - gap.startMs, 0);
  if (c.gapsComplete) return c.gaps.length === c.gapCount && listed === uncovered;
  return c.gaps.length === 8 && listed < uncovered && c.gapCount - 8 <= uncovered - listed;
}

// ---------------------------------------------------------------------------------------------
// Daily refresh and maintenance

export interface RefreshPlan {
  nowMs: number;
  sources: ReadonlyArray<{ sourceId: string; sourceRevision: number; nextDueMs: number }>;
}

export const PLAN_INVALID = 'The daily program guide schedule is invalid.';

export function readRefreshPlan(value: unknown): RefreshPlan {
  if (!exactRecord(value, ['nowMs', 'sources']) || !isSafeAtLeast(value['nowMs'], 0) || !Array.isArray(value['sources']) ||
    value['sources'].length > 1_000) {
    return fail(PLAN_INVALID);
  }
  const sources = (value['sources'] as unknown[]).map((entry) => {
    if (!exactRecord(entry, ['sourceId', 'sourceRevision', 'nextDueMs']) || !boundedText(entry['sourceId'], 256) ||
      !isSafeAtLeast(entry['sourceRevision'], 1) || !isSafeAtLeast(entry['nextDueMs'], 0)) {
      return fail(PLAN_INVALID);
    }
    return { sourceId: entry['sourceId'], sourceRevision: entry['sourceRevision'], nextDueMs: entry['nextDueMs'] };
  });
  return frozen({ nowMs: value['nowMs'], sources });
}

export interface RefreshReceipt {
  requestId: string;
  sourceId: string;
  status: 'refreshed' | 'not-modified' | 'not-due' | 'deferred';
  sourceRevision: number;
  nextDueMs: number;
  updatedMs: number | null;
}

export const REFRESH_RECEIPT_INVALID = 'The daily program guide update receipt is invalid.';

export function readRefreshReceipt(
  value: unknown,
  sent: { requestId: string; sourceId: string; expectedRevision: number },
): RefreshReceipt {
  if (!exactRecord(value, ['requestId', 'sourceId', 'status', 'sourceRevision', 'nextDueMs', 'updatedMs']) ||
    value['requestId'] !== sent.requestId || value['sourceId'] !== sent.sourceId ||
    !['refreshed', 'not-modified', 'not-due', 'deferred'].includes(value['status'] as string) ||
    !isSafeAtLeast(value['nextDueMs'], 0) || !isSafeAtLeast(value['sourceRevision'], sent.expectedRevision) ||
    !(value['updatedMs'] === null || isSafeAtLeast(value['updatedMs'], 0)) ||
    (value['status'] === 'not-modified' && (value['sourceRevision'] !== sent.expectedRevision || value['updatedMs'] === null))) {
    return fail(REFRESH_RECEIPT_INVALID);
  }
  return Object.freeze({ ...(value as unknown as RefreshReceipt) });
}

export type MaintenanceValue = 'skipped' | 'compacted' | 'deferred' | 'failed' | 'reopen-required';

export const RETENTION_INVALID = 'The guide storage maintenance receipt is invalid.';
const isReason = (value: unknown) => typeof value === 'string' && value.length >= 1 && value.length <= 1_024;

function pageStatsOk(value: unknown, strict: boolean): boolean {
  if (!exactRecord(value, ['pageSize', 'pages', 'freePages', 'fileBytes'])) return false;
  const { pageSize, pages, freePages, fileBytes } = value;
  if (![pageSize, pages, freePages, fileBytes].every((n) => isSafeAtLeast(n, 0))) return false;
  if (!strict) return true;
  const size = pageSize as number;
  return size >= 512 && size <= 65_536 && (size & (size - 1)) === 0 && (freePages as number) <= (pages as number) &&
    fileBytes === size * (pages as number);
}

function compactionOk(value: unknown, fatal: boolean): value is { status: MaintenanceValue } {
  if (!plainObject(value)) return false;
  switch (value['status']) {
    case 'skipped':
      return exactRecord(value, ['status', 'pages']) && pageStatsOk(value['pages'], true);
    case 'compacted':
      return exactRecord(value, ['status', 'before', 'after']) && pageStatsOk(value['before'], true) &&
        pageStatsOk(value['after'], true);
    case 'deferred':
      return exactRecord(value, ['status', 'reason', 'pages']) && isReason(value['reason']) &&
        (value['pages'] === null || pageStatsOk(value['pages'], true));
    case 'failed':
      return exactRecord(value, ['status', 'reason', 'before', 'after']) && isReason(value['reason']) &&
        ['before', 'after'].every((key) => value[key] === null || pageStatsOk(value[key], !fatal));
    default:
      return false;
  }
}

/** The retention clean-up's receipt: its compaction status, or "reopen-required" after a fatal verification. */
export function readRetentionReceipt(value: unknown): MaintenanceValue {
  if (!exactRecord(value, ['maintenance', 'rootGeneration', 'quarantined', 'quarantineError']) ||
    !isSafeAtLeast(value['rootGeneration'], 0) || typeof value['quarantined'] !== 'boolean' ||
    !(value['quarantineError'] === null || isReason(value['quarantineError']))) {
    return fail(RETENTION_INVALID);
  }
  const maintenance = value['maintenance'];
  if (!exactRecord(maintenance, ['value', 'compaction', 'fatalVerification'])) return fail(RETENTION_INVALID);
  const fatal = maintenance['fatalVerification'];
  if (!(fatal === null || isReason(fatal)) ||
    ((value['quarantined'] === true || value['quarantineError'] !== null) && fatal === null)) {
    return fail(RETENTION_INVALID);
  }
  const counts = maintenance['value'];
  const countKeys = ['sourcesChanged', 'programsBefore', 'programsAfter', 'programsRemoved', 'headersRetained'];
  if (!exactRecord(counts, countKeys) || !countKeys.every((key) => isSafeAtLeast(counts[key], 0)) ||
    (counts['sourcesChanged'] as number) > 1_000 ||
    (counts['programsBefore'] as number) - (counts['programsAfter'] as number) !== counts['programsRemoved']) {
    return fail(RETENTION_INVALID);
  }
  const compaction = maintenance['compaction'];
  if (!compactionOk(compaction, fatal !== null)) return fail(RETENTION_INVALID);
  return fatal !== null ? 'reopen-required' : compaction.status;
}

// ---------------------------------------------------------------------------------------------
// Uploads, mapping receipts, listed channels, the grabber list

export const UPLOAD_ADMISSION_INVALID = 'The guide upload admission is invalid.';

export function readUploadAdmission(value: unknown): { uploadId: string; chunkBytes: number } {
  if (!exactRecord(value, ['uploadId', 'chunkBytes']) || typeof value['uploadId'] !== 'string' ||
    !TICKET.test(value['uploadId']) || !Number.isSafeInteger(value['chunkBytes']) ||
    (value['chunkBytes'] as number) < 1 || (value['chunkBytes'] as number) > 32_768) {
    return fail(UPLOAD_ADMISSION_INVALID);
  }
  return { uploadId: value['uploadId'], chunkBytes: value['chunkBytes'] as number };
}

export function readUploadAck(value: unknown): number {
  if (!exactRecord(value, ['receivedBytes']) || !isSafeAtLeast(value['receivedBytes'], 0)) {
    return fail('The guide upload acknowledgment is invalid.');
  }
  return value['receivedBytes'];
}

export interface GuideMapping {
  catalogSourceId: string;
  appChannelId: string;
  guideSourceId: string;
  xmltvChannelId: string;
}

export interface MappingReceipt {
  schemaVersion: 1;
  mapping: Readonly<GuideMapping>;
  rootGeneration: string;
  catalogRevision: string;
  guideRevision: number;
  sourceRevision: number;
  sourceFingerprint: string;
}

export const MAPPING_RECEIPT_INVALID = 'Guide mapping receipt invalid.';
// Control and format characters (Unicode Cc and Cf).
const CONTROL_OR_FORMAT = /[\p{Cc}\p{Cf}]/u;
const MAX_ROOT = 18446744073709551615n;

const mappingText = (value: unknown, maxBytes: number) => boundedText(value, maxBytes) && !CONTROL_OR_FORMAT.test(value);

export function isGuideMapping(value: unknown): value is GuideMapping {
  return exactRecord(value, ['catalogSourceId', 'appChannelId', 'guideSourceId', 'xmltvChannelId']) &&
    mappingText(value['catalogSourceId'], 256) && mappingText(value['guideSourceId'], 256) &&
    mappingText(value['appChannelId'], 16_384) && mappingText(value['xmltvChannelId'], 16_384);
}

const sameMapping = (a: GuideMapping, b: GuideMapping) => a.catalogSourceId === b.catalogSourceId &&
  a.appChannelId === b.appChannelId && a.guideSourceId === b.guideSourceId && a.xmltvChannelId === b.xmltvChannelId;

export function readMappingReceipt(value: unknown, sent: GuideMapping): MappingReceipt {
  const keys = ['schemaVersion', 'mapping', 'rootGeneration', 'catalogRevision', 'guideRevision', 'sourceRevision',
    'sourceFingerprint'];
  if (!exactRecord(value, keys) || value['schemaVersion'] !== 1 || !isGuideMapping(value['mapping']) ||
    !sameMapping(value['mapping'], sent)) {
    return fail(MAPPING_RECEIPT_INVALID);
  }
  const root = value['rootGeneration'];
  if (typeof root !== 'string' || !/^[1-9][0-9]{0,19}$/.test(root) || BigInt(root) > MAX_ROOT ||
    !isRevisionText(value['catalogRevision']) || !isSafeAtLeast(value['guideRevision'], 0) ||
    !isSafeAtLeast(value['sourceRevision'], 1) || typeof value['sourceFingerprint'] !== 'string' ||
    !/^[0-9a-f]{64}$/.test(value['sourceFingerprint'])) {
    return fail(MAPPING_RECEIPT_INVALID);
  }
  return frozen({ ...(value as unknown as MappingReceipt), mapping: { ...sent } });
}

export function readScheduleStatus(value: unknown): { kind: 'url' | 'file'; listed: boolean } {
  if (!exactRecord(value, ['kind', 'listed']) || (value['kind'] !== 'url' && value['kind'] !== 'file') ||
    typeof value['listed'] !== 'boolean') {
    return fail('Guide schedule status invalid.');
  }
  return { kind: value['kind'], listed: value['listed'] };
}

/** A mapped preview: its guide source, at the receipt's revision, with at least one channel. */
export function readMappedPreview(value: unknown, receipt: MappingReceipt): PreviewReceipt {
  const preview = readPreviewReceipt(value, MAPPED_PREVIEW_INVALID);
  if (preview.sourceId !== receipt.mapping.guideSourceId || preview.sourceRevision !== receipt.sourceRevision ||
    preview.channels < 1) {
    fail(MAPPED_PREVIEW_INVALID);
  }
  return preview;
}

export interface ListedChannel {
  catalogSourceId: string;
  appChannelId: string;
  guideSourceId: string;
  xmltvChannelId: string;
  sourceRevision: number;
  filterMask: number;
  /** Earliest start of a programme of the window that lists the channel. */
  firstStartMs: number;
}

export interface ListedPage {
  startMs: number;
  endMs: number;
  rootGeneration: number;
  catalogRevision: string;
  viewRevision: string;
  databaseRevision: number;
  groupingPolicy: 'exact-ordered-endpoints-policy-v2';
  channels: readonly ListedChannel[];
  nextCursor: string | null;
}

export const LISTED_INVALID = 'The listed program guide channel inventory is invalid.';
const LISTED_CHANNEL_KEYS = ['catalogSourceId', 'appChannelId', 'guideSourceId', 'xmltvChannelId', 'sourceRevision',
  'filterMask', 'firstStartMs'];

function readListedChannel(value: unknown): ListedChannel {
  if (!exactRecord(value, [], LISTED_CHANNEL_KEYS) || !isListedText(value['catalogSourceId'], 16_384) ||
    !isListedText(value['appChannelId'], 16_384) || !isListedText(value['guideSourceId'], 256) ||
    !isListedText(value['xmltvChannelId'], 16_384) || !isSafeAtLeast(value['sourceRevision'], 1) ||
    !isCount(value['filterMask'], 15) || !isGuideInstant(value['firstStartMs'])) {
    return fail(LISTED_INVALID);
  }
  return { ...(value as unknown as ListedChannel) };
}

/** One page of the listed-channel inventory for the asked window; ordering is checked across pages by the caller. */
export function readListedPage(value: unknown, query: { startMs: number; endMs: number }): ListedPage {
  const keys = ['startMs', 'endMs', 'rootGeneration', 'catalogRevision', 'viewRevision', 'databaseRevision',
    'groupingPolicy', 'channels', 'nextCursor'];
  if (!exactRecord(value, [], keys) || value['startMs'] !== query.startMs || value['endMs'] !== query.endMs ||
    !isSafeAtLeast(value['rootGeneration'], 0) || !isRevisionText(value['catalogRevision']) ||
    !isRevisionText(value['viewRevision']) || !isSafeAtLeast(value['databaseRevision'], 0) ||
    value['groupingPolicy'] !== 'exact-ordered-endpoints-policy-v2' || !Array.isArray(value['channels']) ||
    value['channels'].length > 1_024 || !(value['nextCursor'] === null || isListedText(value['nextCursor'], 131_072)) ||
    !fitsJson(value, 524_288)) {
    return fail(LISTED_INVALID);
  }
  return { ...(value as unknown as ListedPage), channels: (value['channels'] as unknown[]).map(readListedChannel) };
}

export interface GrabberChannelList {
  xml: string;
  channels: number;
  unmatched: number;
  source: string;
  sites: ReadonlyArray<{ site: string; channels: number }>;
}

export const GRABBER_LIST_ADDRESS = 'https://iptv-org.github.io/api/guides.json';
export const GRABBER_INVALID = 'Guide channel list is invalid.';
const XML_HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n<channels>\n';
const XML_TAIL = '</channels>\n';

export function readGrabberChannels(value: unknown): GrabberChannelList {
  if (!exactRecord(value, ['xml', 'channels', 'unmatched', 'source', 'sites']) ||
    !boundedText(value['xml'], 8_388_608) || !value['xml'].startsWith(XML_HEAD) || !value['xml'].endsWith(XML_TAIL) ||
    value['xml'].length < XML_HEAD.length + XML_TAIL.length || !isCount(value['channels'], 100_000) ||
    !isCount(value['unmatched'], 100_000) || value['source'] !== GRABBER_LIST_ADDRESS ||
    !Array.isArray(value['sites']) || value['sites'].length > 1_000) {
    return fail(GRABBER_INVALID);
  }
  const sites = (value['sites'] as unknown[]).map((entry) => {
    if (!exactRecord(entry, ['site', 'channels']) || !boundedText(entry['site'], 128, true) ||
      !isCount(entry['channels'], 100_000)) {
      return fail(GRABBER_INVALID);
    }
    return { site: entry['site'], channels: entry['channels'] };
  });
  return frozen({ ...(value as unknown as GrabberChannelList), sites });
}

/** An object reply whose members the guide pages read as the core writes them. */
export function readObjectReply(message: string) {
  return (value: unknown): Readonly<Record<string, unknown>> => (plainObject(value) ? value : fail(message));
}

/** A list reply whose entries the guide pages read as the core writes them. */
export function readListReply(message: string) {
  return (value: unknown): readonly unknown[] => (Array.isArray(value) ? value : fail(message));
}

// ---------------------------------------------------------------------------------------------
// Feed pack suggestions

/** The two prefixes under which the public guide mirror publishes its feeds. */
export const GUIDE_MIRROR_BASES: readonly string[] = [
  'https://guide-mirror.example/feeds/',
  'https://raw.code-host.example/guide-mirror/main/feeds/',
];
/** The official broadcaster schedule pages, the names their feeds go by and their channel counts. */
export const OFFICIAL_FEEDS: ReadonlyMap<string, { name: string; maxChannels: number }> = new Map([
  ['https://www.comet-tv.example/schedule', { name: 'Official COMET · national main feed', maxChannels: 2 }],
  ['https://pbskids.example/live', { name: 'Official PBS KIDS · national 24/7 feed', maxChannels: 2 }],
]);
const MIRROR_PATH = /^[A-Za-z0-9_]+(?:\/[A-Za-z0-9_]+)*\.xml\.gz$/;

export interface FeedPack {
  name: string;
  location: string;
  channels: number;
}

/** The relative path of a mirror file, or undefined when the address is not on the mirror. */
export function mirrorPath(location: string): string | undefined {
  const base = GUIDE_MIRROR_BASES.find((prefix) => location.startsWith(prefix));
  return base === undefined ? undefined : location.slice(base.length);
}

function feedPackOk(entry: unknown): entry is FeedPack {
  if (!exactRecord(entry, ['name', 'location', 'channels']) || typeof entry['name'] !== 'string' ||
    entry['name'].trim() === '' || [...entry['name']].length > 512 || !isSafeAtLeast(entry['channels'], 1) ||
    typeof entry['location'] !== 'string') {
    return false;
  }
  const official = OFFICIAL_FEEDS.get(entry['location']);
  if (official) return entry['name'] === official.name && entry['channels'] <= official.maxChannels;
  const path = mirrorPath(entry['location']);
  return path !== undefined && MIRROR_PATH.test(path);
}

/** At most 16 distinct suggested feeds; any entry out of form empties the whole list. */
export function readFeedPacks(value: unknown): readonly FeedPack[] {
  if (!Array.isArray(value) || value.length > 16 || !value.every(feedPackOk)) return Object.freeze([]);
  const packs = value as FeedPack[];
  if (new Set(packs.map((pack) => pack.location)).size !== packs.length) return Object.freeze([]);
  return frozen(packs.map((pack) => ({ ...pack })));
}
