// The guide page's lines about the chosen channel: what its saved guide says runs now and next,
// and how fresh that guide is and whether it spans the shown window.
import type { GuideSummary } from '../../native/guide_replies';
import { DAY_MS } from '../timeline/timeline_model';

export const CURRENT_NEXT_LOADING = 'Loading current / next listings…';
export const CURRENT_NEXT_FAILED = 'Current / next unavailable. Review the guide source and mapping, or retry Now.';
export const CURRENT_NEXT_UNSETTLED = 'Current / next activity could not settle. Retry Now or close Guide.';
export const CURRENT_NEXT_UNSETTLED_AFTER_VIEW = 'Current / next activity could not settle. Retry or close Guide.';
export const GUIDE_NOT_LOADED = 'Guide not loaded';
export const GUIDE_LOADING = 'Guide loading…';
export const GUIDE_TOO_LARGE = 'Guide view too large; reduce window height.';
export const GUIDE_UNAVAILABLE = 'Guide unavailable';
export const COVERAGE_NOT_ASSESSED = 'Channel schedule coverage not assessed. Listings do not confirm stream availability.';

/** The current part of a summary's line, and its next part (null where the summary has no schedule to tell). */
export function currentAndNext(summary: GuideSummary, formatTime: (ms: number) => string): { current: string; next: string | null } {
  if (summary.mappingStatus === 'unmapped') return { current: 'No program guide connected yet', next: null };
  if (summary.mappingStatus !== 'mapped') return { current: 'Guide unavailable', next: null };
  if (summary.cacheStatus === 'unavailable') return { current: 'No cached schedule', next: null };
  const stale = summary.cacheStatus === 'stale' ? 'Cached · ' : '';
  let current: string;
  if (summary.current !== null && summary.currentStatus === 'current') current = `Now: ${summary.current.title}`;
  else if (summary.currentStatus === 'unknown-end') current = 'Current program end unknown';
  else if (summary.currentStatus === 'overlap') current = 'Current listings overlap';
  else current = 'No current listing';
  let next: string;
  if (summary.next !== null && summary.nextStatus === 'next') next = `Next: ${formatTime(summary.next.startMs)} · ${summary.next.title}`;
  else if (summary.nextStatus === 'overlap') next = 'Next listings overlap';
  else next = 'No upcoming listing';
  return { current: `${stale}${current}`, next };
}

/** The current and next text of a summary, as the page line and the channel rows use it. */
export function currentNextText(summary: GuideSummary, formatTime: (ms: number) => string): string {
  const { current, next } = currentAndNext(summary, formatTime);
  return next === null ? current : `${current} · ${next}`;
}

/** A summary's state as its line tells it: "idle", "loading", "capacity", a state that is not ready, or the ready summary. */
export type SummaryState = 'idle' | 'loading' | 'capacity' | 'error' | 'unavailable' | 'ready';

/** The text of one summary snapshot (the guide page's line and the channel rows): the state, or the current and next parts. */
export function snapshotText(status: SummaryState, summary: GuideSummary | null, formatTime: (ms: number) => string): string {
  if (status === 'idle') return GUIDE_NOT_LOADED;
  if (status === 'loading') return GUIDE_LOADING;
  if (status === 'capacity') return GUIDE_TOO_LARGE;
  if (status !== 'ready' || summary === null) return GUIDE_UNAVAILABLE;
  return currentNextText(summary, formatTime);
}

/**
 * The guide page's current and next line for the chosen channel: the snapshot's current and
 * next parts once ready, the loading line meanwhile, the unavailable line otherwise.
 */
export function pageLineText(status: SummaryState, summary: GuideSummary | null, formatTime: (ms: number) => string): string {
  if (status === 'loading') return CURRENT_NEXT_LOADING;
  if (status === 'idle') return GUIDE_NOT_LOADED;
  if (status !== 'ready' || summary === null) return CURRENT_NEXT_FAILED;
  return snapshotText(status, summary, formatTime);
}

export interface Freshness {
  sourceRevision: number;
  coverage: { publishedRevision: unknown; updatedMs: number | null; startMs: unknown; endMs: unknown };
  windowStartMs: number;
  windowEndMs: number;
  nowMs: number;
  /** The channel's own coverage text of the window, when it was assessed. */
  channelCoverage?: string;
}

/** How fresh the channel's guide is, whether its feed spans the window, and the channel's coverage. */
export function freshnessText(f: Freshness, formatTime: (ms: number) => string): string {
  const updated = f.coverage.updatedMs;
  let state: string;
  if (f.coverage.publishedRevision !== f.sourceRevision) state = 'Stale guide: source configuration changed';
  else if (updated === null || updated > f.nowMs) state = 'Update time unknown';
  else if (f.nowMs - updated > DAY_MS) state = 'Stale guide';
  else state = 'Guide updated';
  const when = updated !== null && updated <= f.nowMs ? ` · ${formatTime(updated)}` : '';
  const { startMs, endMs } = f.coverage;
  const range = typeof startMs !== 'number' || typeof endMs !== 'number' ? 'Feed time range unknown'
    : startMs <= f.windowStartMs && endMs >= f.windowEndMs ? 'Feed time range spans this window' : 'Feed time range does not span this window';
  return `${state}${when} · ${range}. ${f.channelCoverage ?? COVERAGE_NOT_ASSESSED}`;
}
