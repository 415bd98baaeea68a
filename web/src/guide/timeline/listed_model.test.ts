import { describe, expect, it } from 'vitest';
import type { ListedChannel } from '../../native/guide_replies';
import { checkInventory, listedCountText, type ListedInventory } from './listed_model';
import { isPpvChannel, visibleChannels, type TimelineChannel } from './timeline_model';

const channel = (id: string, change: Partial<TimelineChannel> = {}): TimelineChannel => ({
  id, sourceId: 'tv', name: id, category: 'General', originalCategory: '', favorite: false,
  guideSourceId: 'g', xmltvChannelId: `${id}.tv`, guideRevision: 2, ...change,
});
const listed = (id: string, filterMask = 0, change: Partial<ListedChannel> = {}): ListedChannel => ({
  catalogSourceId: 'tv', appChannelId: id, guideSourceId: 'g', xmltvChannelId: `${id}.tv`, sourceRevision: 2, filterMask, ...change,
});
const inventory = (channels: ListedChannel[], grouped = true): ListedInventory => ({
  catalogRevision: '5', databaseRevision: 9, channels,
  ...(grouped ? { groupingPolicy: 'exact-ordered-endpoints-policy-v2', viewRevision: '12' } : {}),
});

describe('the saved listings\' inventory', () => {
  it('keeps only listed channels and filters by its bits: favourites 1, news 2, sports 4, PPV 8', () => {
    const known = [channel('fav', { favorite: true }), channel('news'), channel('sport'), channel('fight'), channel('unlisted')];
    const { scope } = checkInventory(inventory([listed('fav', 1), listed('news', 2), listed('sport', 4), listed('fight', 8)]), '5', known);
    const shown = (filter: Parameters<typeof visibleChannels>[1]) => visibleChannels(known, filter, '', scope).map((c) => c.id);
    expect(shown('all')).toEqual(['fav', 'news', 'sport']);
    expect(shown('favorites')).toEqual(['fav']);
    expect(shown('news')).toEqual(['news']);
    expect(shown('sports')).toEqual(['sport']);
    expect(shown('ppv')).toEqual(['fight']);
  });

  it('reads an ungrouped inventory for membership only, the categories by their names', () => {
    const known = [channel('a', { category: 'News' }), channel('b', { category: 'Movies' }), channel('c', { category: 'News' })];
    const { scope } = checkInventory(inventory([listed('a'), listed('b')], false), '5', known);
    expect(visibleChannels(known, 'news', '', scope).map((c) => c.id)).toEqual(['a']);
  });

  it.each([
    ['another catalog revision', inventory([]), '6', 'Guide listing scope changed.'],
    ['a duplicated channel', inventory([listed('a'), listed('a')]), '5', 'Guide listing scope duplicated.'],
    ['a mask out of range', inventory([listed('a', 16)]), '5', 'Guide listing scope invalid.'],
    ['a revision below 1', inventory([listed('a', 0, { sourceRevision: 0 })]), '5', 'Guide listing scope invalid.'],
    ['an empty guide id', inventory([listed('a', 0, { xmltvChannelId: '' })]), '5', 'Guide listing scope invalid.'],
    ['another policy', { ...inventory([]), groupingPolicy: 'other' }, '5', 'Guide grouping policy invalid.'],
    ['a view revision past 2^63 - 1', { ...inventory([]), viewRevision: '9223372036854775808' }, '5', 'Guide grouping policy invalid.'],
    ['another guide channel', inventory([listed('a', 0, { xmltvChannelId: 'other.tv' })]), '5', 'Guide listing mapping changed.'],
    ['another guide revision', inventory([listed('a', 0, { sourceRevision: 3 })]), '5', 'Guide listing mapping changed.'],
    ['a favourite bit the channel does not have', inventory([listed('a', 1)]), '5', 'Guide listing mapping changed.'],
  ])('refuses %s', (_name, value, revision, message) => {
    expect(() => checkInventory(value, revision, [channel('a')])).toThrow(message);
  });

  it('counts the channels with listings', () => {
    expect([listedCountText(null), listedCountText(null, true), listedCountText(1), listedCountText(3)]).toEqual([
      'Checking saved listings…', 'Saved listings unavailable. Retry Now.', '1 channel with listings', '3 channels with listings',
    ]);
  });
});

describe('pay-per-view channels', () => {
  it.each([
    ['Box Office PPV1', true],
    ['PPV', true],
    ['Main Event Pay-Per-View', true],
    ['payperview live', true],
    ['P.P.V. Events', true],
    ['Happy Valley', false],
    ['PPVX Sports', false],
  ])('%s: %s', (name, ppv) => {
    expect(isPpvChannel({ name, category: '', originalCategory: '' })).toBe(ppv);
  });

  it('shows a PPV channel only under the PPV filter, and outside listed mode also by its flag', () => {
    const known = [channel('plain'), channel('flagged', { ppv: true }), channel('named', { name: 'Fight Night PPV' })];
    expect(visibleChannels(known, 'all', '').map((c) => c.id)).toEqual(['plain']);
    expect(visibleChannels(known, 'ppv', '').map((c) => c.id)).toEqual(['flagged', 'named']);
  });
});
