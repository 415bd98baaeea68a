import { describe, expect, it } from 'vitest';
import type { GuideSummary } from '../../native/guide_replies';
import { currentNextText, freshnessText, pageLineText, snapshotText, type SummaryState } from './current_next';

const summary = (change: Partial<GuideSummary>): GuideSummary => ({
  catalogSourceId: 'tv', appChannelId: 'c1', atMs: 0, requestId: 'r', catalogRevision: '1', databaseRevision: 1, mappingStatus: 'mapped',
  mapping: { catalogSourceId: 'tv', appChannelId: 'c1', guideSourceId: 'g', xmltvChannelId: 'x' }, sourceRevision: 1, publishedRevision: 1,
  updatedMs: 0, coverage: { startMs: 0, endMs: 10 }, cacheStatus: 'current', currentStatus: 'current', nextStatus: 'next',
  current: { title: 'News', startMs: 0, stopMs: 10 }, next: { title: 'Weather', startMs: 10, stopMs: 20 }, ...change,
});
const time = (ms: number) => `t${ms}`;

describe('the current and next line', () => {
  it.each([
    [summary({}), 'Now: News · Next: t10 · Weather'],
    [summary({ cacheStatus: 'stale' }), 'Cached · Now: News · Next: t10 · Weather'],
    [summary({ currentStatus: 'unknown-end', nextStatus: 'overlap' }), 'Current program end unknown · Next listings overlap'],
    [summary({ currentStatus: 'overlap', nextStatus: 'none', next: null }), 'Current listings overlap · No upcoming listing'],
    [summary({ currentStatus: 'gap', current: null }), 'No current listing · Next: t10 · Weather'],
    [summary({ mappingStatus: 'unmapped', mapping: null }), 'No program guide connected yet'],
    [summary({ mappingStatus: 'source-unavailable' }), 'Guide unavailable'],
    [summary({ cacheStatus: 'unavailable' }), 'No cached schedule'],
  ])('%j reads "%s"', (value, text) => {
    expect(currentNextText(value, time)).toBe(text);
  });
});

describe('a summary snapshot\'s text', () => {
  it.each([
    ['idle', null, 'Guide not loaded', 'Guide not loaded'],
    ['loading', null, 'Guide loading…', 'Loading current / next listings…'],
    ['capacity', null, 'Guide view too large; reduce window height.', 'Current / next unavailable. Review the guide source and mapping, or retry Now.'],
    ['error', null, 'Guide unavailable', 'Current / next unavailable. Review the guide source and mapping, or retry Now.'],
    ['unavailable', null, 'Guide unavailable', 'Current / next unavailable. Review the guide source and mapping, or retry Now.'],
    ['ready', summary({}), 'Now: News · Next: t10 · Weather', 'Now: News · Next: t10 · Weather'],
  ] as const)('%s reads "%s" in a row and "%s" on the page', (status: SummaryState, value, row, page) => {
    expect(snapshotText(status, value, time)).toBe(row);
    expect(pageLineText(status, value, time)).toBe(page);
  });
});

describe('the freshness line', () => {
  const HOUR = 3_600_000;
  const NOW = 100 * HOUR;
  const fresh = (coverage: Partial<Parameters<typeof freshnessText>[0]['coverage']>, channelCoverage?: string) => freshnessText({
    sourceRevision: 3, windowStartMs: NOW, windowEndMs: NOW + 3 * HOUR, nowMs: NOW,
    coverage: { publishedRevision: 3, updatedMs: NOW - HOUR, startMs: NOW - HOUR, endMs: NOW + 5 * HOUR, ...coverage },
    ...(channelCoverage !== undefined ? { channelCoverage } : {}),
  }, time);
  it.each([
    [fresh({}, 'Covered.'), `Guide updated · t${NOW - HOUR} · Feed time range spans this window. Covered.`],
    [fresh({ publishedRevision: 2 }), `Stale guide: source configuration changed · t${NOW - HOUR} · Feed time range spans this window. Channel schedule coverage not assessed. Listings do not confirm stream availability.`],
    [fresh({ updatedMs: NOW - 25 * HOUR, endMs: NOW + HOUR }), `Stale guide · t${NOW - 25 * HOUR} · Feed time range does not span this window. Channel schedule coverage not assessed. Listings do not confirm stream availability.`],
    [fresh({ updatedMs: NOW + 1, startMs: null }), 'Update time unknown · Feed time range unknown. Channel schedule coverage not assessed. Listings do not confirm stream availability.'],
  ])('reads "%s"', (value, text) => {
    expect(value).toBe(text);
  });
});
