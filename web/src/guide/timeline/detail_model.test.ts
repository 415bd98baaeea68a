import { describe, expect, it } from 'vitest';
import type { ChannelCoverage, GuideSummary } from '../../native/guide_replies';
import { countdownText, coverageText, emptyDetailVerdict, MAPPING_CHANGED, summaryConfirms, summaryMessage } from './detail_model';
import type { Listing, TimelineChannel } from './timeline_model';

const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

describe('a confirmed listing\'s countdown', () => {
  const at = (startMs: number, stopMs: number | null) => ({ startMs, stopMs });
  it.each([
    [at(45_000, null), 0, 'Starts in 45s'],
    [at(59_001, null), 0, 'Starts in 1m'],
    [at(5 * MIN, null), 0, 'Starts in 5m'],
    [at(2 * HOUR + 3 * MIN, null), 0, 'Starts in 2h 3m'],
    [at(DAY + 5 * MIN, null), 0, 'Starts in 1d 0h 5m'],
    [at(3 * HOUR, null), 0, 'Starts in 3h 0m'],
    [at(0, HOUR), 10, 'Scheduled now'],
    [at(0, null), 10, 'Scheduled start passed · End unknown'],
    [at(0, HOUR), HOUR, 'Ended'],
    [at(HOUR, 0), 0, 'Schedule time unavailable.'],
    [at(Number.NaN, null), 0, 'Schedule time unavailable.'],
  ])('%j at %i reads "%s"', (listing, now, text) => {
    expect(countdownText(listing, now)).toBe(text);
  });
});

describe('the summary that confirms a listing', () => {
  const channel: TimelineChannel = {
    id: 'c1', sourceId: 'tv', name: 'One', category: 'News', originalCategory: 'News', favorite: false,
    guideSourceId: 'g1', xmltvChannelId: 'one.tv', guideRevision: 4,
  };
  const listing: Listing = {
    catalogSourceId: 'tv', appChannelId: 'c1', guideSourceId: 'g1', xmltvChannelId: 'one.tv', startMs: 1_000, stopMs: 5_000,
    title: 'News at one', description: null, categories: [], ordinal: 0,
  };
  const summary = (change: Partial<GuideSummary> = {}): GuideSummary => ({
    catalogSourceId: 'tv', appChannelId: 'c1', atMs: 2_000, requestId: 'r', catalogRevision: '7', databaseRevision: 1,
    mappingStatus: 'mapped', mapping: { catalogSourceId: 'tv', appChannelId: 'c1', guideSourceId: 'g1', xmltvChannelId: 'one.tv' },
    sourceRevision: 4, publishedRevision: 4, updatedMs: 0, coverage: { startMs: 0, endMs: 9_000 }, cacheStatus: 'current',
    currentStatus: 'current', nextStatus: 'none', current: { title: 'News at one', startMs: 1_000, stopMs: 5_000 }, next: null, ...change,
  });
  const confirms = (s: GuideSummary, nowMs = 2_000) => summaryConfirms(s, { catalogRevision: '7', channel, listing, nowMs });

  it.each([
    ['the same guide and current programme', summary(), true],
    ['another catalog revision', summary({ catalogRevision: '8' }), false],
    ['another guide revision', summary({ sourceRevision: 5 }), false],
    ['a stale cache', summary({ cacheStatus: 'stale' }), false],
    ['another mapping', summary({ mapping: { catalogSourceId: 'tv', appChannelId: 'c1', guideSourceId: 'g2', xmltvChannelId: 'one.tv' } }), false],
    ['an unmapped channel', summary({ mappingStatus: 'unmapped', mapping: null }), false],
    ['another current programme', summary({ current: { title: 'News at one', startMs: 1_000, stopMs: 6_000 } }), false],
    ['no current programme', summary({ current: null }), false],
  ])('%s: %s', (_name, value, confirmed) => {
    expect(confirms(value)).toBe(confirmed);
  });

  it.each([
    ['the same mapping', summary(), { message: 'A current listing is available.', watchable: true }],
    ['a channel no longer saved', summary({ mappingStatus: 'channel-unavailable', mapping: null }),
      { message: 'Channel is no longer available. Return to Guide to refresh.', watchable: false }],
    ['an unmapped channel', summary({ mappingStatus: 'unmapped', mapping: null }),
      { message: 'This channel has not been matched to a saved guide. Choose Map guide to review schedules.', watchable: true }],
    ['another guide channel', summary({ mapping: { catalogSourceId: 'tv', appChannelId: 'c1', guideSourceId: 'g1', xmltvChannelId: 'two.tv' } }), MAPPING_CHANGED],
    ['another guide revision', summary({ sourceRevision: 5 }), MAPPING_CHANGED],
  ])('an empty window\'s detail with %s', (_name, value, verdict) => {
    if (typeof verdict === 'string') expect(() => emptyDetailVerdict(value, channel)).toThrow(verdict);
    else expect(emptyDetailVerdict(value, channel)).toEqual(verdict);
  });

  it('confirms a later listing by the guide alone, whatever runs now', () => {
    expect(confirms(summary({ current: null }), 500)).toBe(true);
  });

  it.each([
    [{ mappingStatus: 'channel-unavailable', cacheStatus: 'current', currentStatus: 'current' }, 'This channel is no longer saved. Return to Guide to refresh.'],
    [{ mappingStatus: 'mapped', cacheStatus: 'stale', currentStatus: 'current' }, 'The saved schedule is out of date. Refresh the guide or choose another schedule.'],
    [{ mappingStatus: 'mapped', cacheStatus: 'current', currentStatus: 'gap' }, 'Saved listings do not cover the current time. Refresh the guide or choose another schedule.'],
    [{ mappingStatus: 'mapped', cacheStatus: 'current', currentStatus: null }, 'The current schedule could not be confirmed. Try refreshing the guide.'],
  ] as const)('%j says "%s"', (value, text) => {
    expect(summaryMessage(value)).toBe(text);
  });
});

describe('the coverage of a period', () => {
  const coverage = (change: Partial<ChannelCoverage>): ChannelCoverage => ({
    schemaVersion: 1, startMs: 0, endMs: 100, status: 'assessed', reason: null, sourceRevision: 1, publishedRevision: 1,
    coveredMs: 100, gapCount: 0, unknownEndCount: 0, gaps: [], gapsComplete: true, ...change,
  });
  const time = (ms: number) => `t${ms}`;
  it.each([
    [coverage({}), 'Schedule available through t100. No schedule gaps in this window.'],
    [coverage({ coveredMs: 60, gapCount: 2, gaps: [{ startMs: 40, endMs: 60 }, { startMs: 80, endMs: 100 }], unknownEndCount: 1 }),
      'Schedule available through t40. Schedule has 2 gaps in this window. First gap: t40 – t60. 1 program end time unknown.'],
    [coverage({ coveredMs: 80, gapCount: 1, gaps: [{ startMs: 0, endMs: 20 }], unknownEndCount: 3 }),
      'Schedule has a gap at the start of this window. Schedule has 1 gap in this window. First gap: t0 – t20. 3 program end times unknown.'],
    [coverage({ coveredMs: 0, gapCount: 1, gaps: [{ startMs: 0, endMs: 100 }] }),
      'No listings available in this window. Schedule has 1 gap in this window. First gap: t0 – t100.'],
    [coverage({ status: 'not-assessed', reason: 'source-stale', coveredMs: null }), 'Guide changed. Refresh it to check this period.'],
    [coverage({ status: 'not-assessed', reason: 'work-limit', coveredMs: null }), "Couldn't check this period. Try a shorter period."],
  ])('%j reads "%s"', (value, text) => {
    expect(coverageText(value, time)).toBe(text);
  });

  it('names the period it was asked for', () => {
    expect(coverageText(coverage({}), time, 'the next seven days')).toBe('Schedule available through t100. No schedule gaps in the next seven days.');
  });
});
