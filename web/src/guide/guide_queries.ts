// The guide's questions about saved schedules: what is on now and next on a channel, how much of
// a window a guide channel covers, which sources are due for their daily refresh, and that refresh.
import {
  COVERAGE_INVALID,
  isCleanText,
  isGuideInstant,
  isSafeAtLeast,
  isSummaryRequest,
  isVisibleChannelList,
  SUMMARY_INVALID,
  VISIBLE_INVALID,
  WEEK_MS,
  type ChannelCoverage,
  type CoverageQuery,
  type GuideSummary,
  type RefreshPlan,
  type RefreshReceipt,
  type SummaryRequest,
  type VisibleChannel,
  type VisibleSummaries,
} from '../native/guide_replies';
import { callNative } from '../native/bridge';
import { freshId, guideCall, isAbortError, type GuideTransport } from './guide_call';

export const GUIDE_REQUIRES_APP = 'Program guide requires the installed app.';
export const CLEANUP_UNFINISHED = 'Program guide cancellation could not finish. Retry closing.';
export const GUIDE_CANCELED = 'Program guide canceled.';
export const GUIDE_REFRESH_FAILED = 'Program guide could not refresh. Retry or review Guide.';
export const UPDATE_CANCELED = 'Program guide update canceled.';
export const CANCEL_UNCONFIRMED = 'Program guide cancellation could not be confirmed.';

/** The selected summary and channel coverage outside the installed application. */
export class SelectedGuideUnavailableError extends Error {
  constructor() {
    super(GUIDE_REQUIRES_APP);
    this.name = 'SelectedGuideUnavailableError';
  }
}

/** A coverage request whose cancel the core did not confirm. */
export class ChannelCoverageCleanupError extends Error {
  constructor() {
    super(CLEANUP_UNFINISHED);
    this.name = 'ChannelCoverageCleanupError';
  }
}

const SUMMARY_FAILURES = { cancelUnconfirmed: CLEANUP_UNFINISHED, canceled: GUIDE_CANCELED, failed: GUIDE_REFRESH_FAILED };

/** What is on now and next on one catalog channel at `request.atMs`. */
export async function selectedSummary(
  transport: GuideTransport,
  request: SummaryRequest,
  signal?: AbortSignal,
): Promise<GuideSummary> {
  if (!isSummaryRequest(request)) throw new Error(SUMMARY_INVALID);
  if (!transport.installed()) throw new SelectedGuideUnavailableError();
  const { catalogSourceId, appChannelId, atMs, requestId } = request;
  return guideCall(transport, 'guide_selected_summary', { catalogSourceId, appChannelId, atMs, requestId }, {
    signal, failures: SUMMARY_FAILURES,
  });
}

/** The summaries of up to 64 visible channels at one instant. */
export async function visibleSummaries(
  transport: GuideTransport,
  request: { channels: readonly VisibleChannel[]; atMs: number; requestId: string },
  signal?: AbortSignal,
): Promise<VisibleSummaries> {
  if (!transport.installed()) throw new SelectedGuideUnavailableError();
  const first = request.channels[0];
  if (!isVisibleChannelList(request.channels) || first === undefined ||
    !isSummaryRequest({ ...first, atMs: request.atMs, requestId: request.requestId })) {
    throw new Error(VISIBLE_INVALID);
  }
  const channels = request.channels.map(({ catalogSourceId, appChannelId }) => ({ catalogSourceId, appChannelId }));
  return guideCall(transport, 'guide_visible_summaries', { channels, atMs: request.atMs, requestId: request.requestId }, {
    signal,
    failures: { ...SUMMARY_FAILURES, failed: 'Visible program guide could not refresh. Retry or review Guide.' },
  });
}

const COVERAGE_KEYS = ['schemaVersion', 'sourceId', 'xmltvChannelId', 'startMs', 'endMs', 'expectedSourceRevision',
  'expectedPublishedRevision'];

/** The query re-built in its member order, or the coverage refusal. */
export function checkCoverageQuery(value: unknown): Readonly<CoverageQuery> {
  const q = value as Record<string, unknown>;
  if (typeof value !== 'object' || value === null || Array.isArray(value) ||
    Object.keys(q).length !== COVERAGE_KEYS.length || !COVERAGE_KEYS.every((key) => Object.hasOwn(q, key)) ||
    q['schemaVersion'] !== 1 || !isCleanText(q['sourceId'], 256) || !isCleanText(q['xmltvChannelId'], 16_384) ||
    !isGuideInstant(q['startMs']) || !isGuideInstant(q['endMs']) || q['endMs'] <= q['startMs'] ||
    q['endMs'] - q['startMs'] > WEEK_MS || !isSafeAtLeast(q['expectedSourceRevision'], 0) ||
    !isSafeAtLeast(q['expectedPublishedRevision'], 0)) {
    throw new Error(COVERAGE_INVALID);
  }
  return Object.freeze(Object.fromEntries(COVERAGE_KEYS.map((key) => [key, q[key]])) as unknown as CoverageQuery);
}

/** How much of a window of at most a week one guide channel's saved schedule covers. */
export async function channelCoverage(
  transport: GuideTransport,
  query: CoverageQuery,
  signal?: AbortSignal,
): Promise<ChannelCoverage> {
  const checked = checkCoverageQuery(query);
  const requestId = freshId(transport);
  if (!transport.installed()) throw new SelectedGuideUnavailableError();
  try {
    return await guideCall(transport, 'guide_channel_coverage', { query: checked, requestId }, {
      signal, failures: { canceled: GUIDE_CANCELED, failed: GUIDE_REFRESH_FAILED },
    });
  } catch (error) {
    if (error instanceof Error && error.message === CANCEL_UNCONFIRMED && !isAbortError(error)) {
      throw new ChannelCoverageCleanupError();
    }
    throw error;
  }
}

/** The due times of the saved sources; a failure after an abort is the abort. */
export async function refreshPlan(transport: GuideTransport, signal?: AbortSignal): Promise<RefreshPlan> {
  if (signal?.aborted) throw signal.reason;
  try {
    return await callNative(transport, 'guide_refresh_plan');
  } catch (error) {
    if (signal?.aborted) throw signal.reason;
    throw error;
  }
}

/** Refreshes one due source at the plan's revision. */
export async function refreshDue(
  transport: GuideTransport,
  entry: { sourceId: string; sourceRevision: number },
  signal?: AbortSignal,
): Promise<RefreshReceipt> {
  const requestId = freshId(transport);
  // An abort turns any failure into the update's cancellation; a failed cancel outranks it.
  return guideCall(transport, 'guide_refresh_due', {
    sourceId: entry.sourceId, expectedRevision: entry.sourceRevision, requestId,
  }, { signal, failures: { canceled: UPDATE_CANCELED, cancelUnconfirmed: CANCEL_UNCONFIRMED } });
}
