import { describe, expect, it } from 'vitest';
import type { GuideSummary } from '../../native/guide_replies';
import type { Listing, TimelineChannel } from '../timeline/timeline_model';
import { LISTING_CONFIRMED, LISTING_ENDED, LISTING_SCHEDULED, LISTING_UNCONFIRMED, listingConfirmed, listingDetailState } from './listing_detail';

const channel: TimelineChannel = {
  id: 'c1', sourceId: 'tv', name: 'One', category: 'News', originalCategory: 'News', favorite: false,
  guideSourceId: 'g1', xmltvChannelId: 'one.tv', guideRevision: 4,
};
const listing = (change: Partial<Listing> = {}): Listing => ({
  catalogSourceId: 'tv', appChannelId: 'c1', guideSourceId: 'g1', xmltvChannelId: 'one.tv', startMs: 1_000, stopMs: 5_000,
  title: 'News at one', description: null, categories: [], ordinal: 0, ...change,
});
const summary = (change: Partial<GuideSummary> = {}): GuideSummary => ({
  catalogSourceId: 'tv', appChannelId: 'c1', atMs: 2_000, requestId: 'r', catalogRevision: '7', databaseRevision: 1,
  mappingStatus: 'mapped', mapping: { catalogSourceId: 'tv', appChannelId: 'c1', guideSourceId: 'g1', xmltvChannelId: 'one.tv' },
  sourceRevision: 4, publishedRevision: 4, updatedMs: 0, coverage: { startMs: 0, endMs: 9_000 }, cacheStatus: 'current',
  currentStatus: 'current', nextStatus: 'none', current: { title: 'News at one', startMs: 1_000, stopMs: 5_000 }, next: null, ...change,
});

describe('the guide page\'s listing detail', () => {
  it.each([
    ['the running listing the summary names', summary(), listing(), 2_000, true],
    ['the same listing before it starts', summary(), listing(), 500, false],
    ['at its stop', summary(), listing(), 5_000, false],
    ['a listing without an end', summary({ current: { title: 'News at one', startMs: 1_000, stopMs: null } }), listing({ stopMs: null }), 2_000, false],
    ['overlapping current listings', summary({ currentStatus: 'overlap' }), listing(), 2_000, false],
    ['a stale cache', summary({ cacheStatus: 'stale' }), listing(), 2_000, false],
    ['another programme running', summary({ current: { title: 'Weather', startMs: 1_000, stopMs: 5_000 } }), listing(), 2_000, false],
    ['a listing of another guide channel', summary(), listing({ xmltvChannelId: 'two.tv' }), 2_000, false],
    ['another catalog revision', summary({ catalogRevision: '8' }), listing(), 2_000, false],
  ])('confirms %s: %s', (_name, value, shown, nowMs, confirmed) => {
    expect(listingConfirmed(value, { catalogRevision: '7', channel, listing: shown, nowMs })).toBe(confirmed);
  });

  it.each([
    [2_000, true, LISTING_CONFIRMED, true],
    [2_000, false, LISTING_UNCONFIRMED, false],
    [500, true, LISTING_SCHEDULED, false],
    [5_000, true, LISTING_ENDED, false],
  ])('at %i (confirmed %s) reads "%s", watching open: %s', (nowMs, confirmed, message, watchable) => {
    expect(listingDetailState(listing(), nowMs, confirmed)).toEqual({ message, watchable });
  });

  it('never calls an open-ended listing over, nor offers to watch it', () => {
    expect(listingDetailState(listing({ stopMs: null }), 9_000, false)).toEqual({ message: LISTING_UNCONFIRMED, watchable: false });
  });
});
