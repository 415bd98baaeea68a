// What a listing's detail says: how long until it starts (only once the saved guide confirmed
// it), how much of a period the saved schedule covers, and what the selected channel's summary
// says of its guide.
import type { ChannelCoverage, GuideSummary } from '../../native/guide_replies';
import type { Listing, TimelineChannel } from './timeline_model';

export const NOT_CONFIRMED = 'Schedule may have changed. Open the listing again to check.';
export const NOT_CONFIRMED_RUNNING = ' · Current listing not confirmed';
export const CHECK_FAILED = 'Schedule could not be checked.';
export const CHECK_FAILED_RUNNING = ' · Current status unavailable';
export const WATCH_FAILED = 'Channel could not be opened.';
export const SEVEN_DAYS_FAILED = 'Schedule could not be checked. Saved listings are retained; refresh Guide or review the mapping.';
const MAX_INSTANT = 8.64e15;

const instant = (value: unknown): value is number => Number.isSafeInteger(value) && Math.abs(value as number) <= MAX_INSTANT;

/** The listing's countdown line at `nowMs`, once confirmed. */
export function countdownText(listing: Pick<Listing, 'startMs' | 'stopMs'>, nowMs: number): string {
  const { startMs, stopMs } = listing;
  if (!instant(startMs) || !instant(nowMs) || (stopMs !== null && (!instant(stopMs) || stopMs <= startMs))) return 'Schedule time unavailable.';
  if (nowMs < startMs) return `Starts in ${untilText(startMs - nowMs)}`;
  if (stopMs === null) return 'Scheduled start passed · End unknown';
  return nowMs < stopMs ? 'Scheduled now' : 'Ended';
}

function untilText(ms: number): string {
  const seconds = Math.ceil(ms / 1_000);
  if (seconds < 60) return `${seconds}s`;
  const minutes = Math.floor(seconds / 60);
  const days = Math.floor(minutes / 1_440);
  const hours = Math.floor((minutes % 1_440) / 60);
  const parts = [[days, 'd'], [hours, 'h'], [minutes % 60, 'm']] as const;
  // Leading zero units are left out; the ones after the first are kept.
  const first = parts.findIndex(([value]) => value > 0);
  return parts.slice(first < 0 ? 2 : first).map(([value, unit]) => `${value}${unit}`).join(' ');
}

export const runningAt = (listing: Pick<Listing, 'startMs' | 'stopMs'>, nowMs: number): boolean =>
  listing.startMs <= nowMs && (listing.stopMs === null || nowMs < listing.stopMs);

/**
 * Whether the selected channel's summary at the current time vouches for the listing: the same
 * catalog revision and channel, its mapping and guide revision, a current cache, and for a
 * running listing the same current programme.
 */
export function summaryConfirms(summary: GuideSummary, scope: {
  catalogRevision: string | null; channel: TimelineChannel; listing: Listing; nowMs: number;
}): boolean {
  const { channel, listing } = scope;
  const mapping = summary.mapping;
  if (summary.catalogRevision !== scope.catalogRevision || summary.catalogSourceId !== channel.sourceId ||
    summary.appChannelId !== channel.id || summary.mappingStatus !== 'mapped' || mapping === null ||
    mapping.guideSourceId !== channel.guideSourceId || mapping.xmltvChannelId !== channel.xmltvChannelId ||
    summary.cacheStatus !== 'current' || summary.sourceRevision !== (channel.guideRevision ?? null)) {
    return false;
  }
  if (!runningAt(listing, scope.nowMs)) return true;
  const current = summary.current;
  return current !== null && current.title === listing.title && current.startMs === listing.startMs &&
    (current.stopMs ?? null) === listing.stopMs;
}

export const MAPPING_CHANGED = 'Guide mapping changed.';
export const EMPTY_CHANNEL_GONE = 'Channel is no longer available. Return to Guide to refresh.';

/**
 * What the empty-window detail says after the channel's summary: the summary's message, the
 * channel gone (watching is then disabled), or a failure when a mapped summary speaks of other
 * guide ids or another guide revision than the channel the detail shows.
 */
export function emptyDetailVerdict(summary: GuideSummary, channel: TimelineChannel): { message: string; watchable: boolean } {
  if (summary.mappingStatus === 'channel-unavailable') return { message: EMPTY_CHANNEL_GONE, watchable: false };
  const mapping = summary.mapping;
  if (summary.mappingStatus === 'mapped' && (mapping === null || mapping.guideSourceId !== channel.guideSourceId ||
    mapping.xmltvChannelId !== channel.xmltvChannelId || summary.sourceRevision !== (channel.guideRevision ?? null))) {
    throw new Error(MAPPING_CHANGED);
  }
  return { message: summaryMessage(summary), watchable: true };
}

/** The summary's word on the channel's guide, first match. */
export function summaryMessage(summary: Pick<GuideSummary, 'mappingStatus' | 'cacheStatus' | 'currentStatus'>): string {
  switch (summary.mappingStatus) {
    case 'channel-unavailable': return 'This channel is no longer saved. Return to Guide to refresh.';
    case 'unmapped': return 'This channel has not been matched to a saved guide. Choose Map guide to review schedules.';
    case 'source-unavailable': return 'The saved guide source is unavailable. Choose another schedule.';
    default: break;
  }
  if (summary.cacheStatus === 'unavailable') return 'No schedule has been saved from this guide. Refresh it or choose another schedule.';
  if (summary.cacheStatus === 'stale') return 'The saved schedule is out of date. Refresh the guide or choose another schedule.';
  switch (summary.currentStatus) {
    case 'empty': return 'No listings are saved for this channel. Try another guide.';
    case 'gap': return 'Saved listings do not cover the current time. Refresh the guide or choose another schedule.';
    case 'overlap': return 'Listings overlap at the current time, so the current program is uncertain.';
    case 'unknown-end': return 'A listing has no end time, so the current program is uncertain.';
    case 'current': return 'A current listing is available.';
    default: return 'The current schedule could not be confirmed. Try refreshing the guide.';
  }
}

/** How much of a period the saved schedule covers, in at most three sentences. */
export function coverageText(coverage: ChannelCoverage, formatTime: (ms: number) => string, period = 'this window'): string {
  if (coverage.status === 'not-assessed') {
    switch (coverage.reason) {
      case 'source-stale': return 'Guide changed. Refresh it to check this period.';
      case 'source-missing': return 'Saved guide source is unavailable. Review its source or map another guide.';
      case 'channel-missing': return 'This channel is absent from the saved guide. Review its mapping.';
      default: return "Couldn't check this period. Try a shorter period.";
    }
  }
  const gaps = coverage.gapCount ?? coverage.gaps.length;
  const first = coverage.gaps[0];
  let start: string;
  if ((coverage.coveredMs ?? 0) === 0) start = `No listings available in ${period}.`;
  else if (first === undefined || first.startMs > coverage.startMs) start = `Schedule available through ${formatTime(first?.startMs ?? coverage.endMs)}.`;
  else start = `Schedule has a gap at the start of ${period}.`;
  const holes = gaps === 0 ? `No schedule gaps in ${period}.`
    : `Schedule has ${gaps} gap${gaps === 1 ? '' : 's'} in ${period}.${first ? ` First gap: ${formatTime(first.startMs)} – ${formatTime(first.endMs)}.` : ''}`;
  const unknown = coverage.unknownEndCount ?? 0;
  const ends = unknown > 0 ? `${unknown} program end ${unknown === 1 ? 'time' : 'times'} unknown.` : '';
  return [start, holes, ends].filter((s) => s !== '').join(' ');
}
