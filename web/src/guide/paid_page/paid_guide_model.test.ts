import { describe, expect, it } from 'vitest';
import { AccountGuideError, type AccountGuideChannel } from '../../library/account_guide_client';
import {
  GUIDE_CHANGED, guideStatusText, isStale, listedInventory, PPV_MASK, refreshExplanation, timelineChannels,
} from './paid_guide_model';

const ACCOUNT = { id: '1'.repeat(32), name: 'Home', revision: '4' };
const id = (n: string) => `account-${ACCOUNT.id}-${n.repeat(64)}`;
const status = { revision: 7, fetchedMs: 0, programs: 9, channels: 2, skipped: 0 };
const channel = (n: string, over: Partial<AccountGuideChannel> = {}): AccountGuideChannel => ({
  id: id(n), name: `Channel ${n}`, category: 'News', epgId: `epg-${n}`, providerId: null, streamReference: 'a'.repeat(32), favorite: false, ...over,
});

describe('the Paid TV guide page', () => {
  it.each([
    ['no guide yet', null, 0, true],
    ['fetched 2 h 59 min ago', status, 10_740_000, false],
    ['fetched 3 h ago', status, 10_800_000, true],
  ] as const)('a guide %s is stale: %s', (_name, guide, now, stale) => {
    expect(isStale(guide, now)).toBe(stale);
  });

  it.each([
    ['account-guide-busy', 'The guide is already updating.'],
    ['account-response-too-large', 'Your provider\'s guide is larger than Zorv can store.'],
    ['account-network', 'Your provider\'s server could not be reached.'],
    ['tls', 'Your provider\'s server could not be reached.'],
    ['account-revision-conflict', 'The account changed while the guide was downloading. Open the guide again.'],
    ['account-something-new', 'Your provider\'s guide could not be downloaded.'],
  ])('explains %s', (code, text) => {
    expect(refreshExplanation(new AccountGuideError(code))).toBe(text);
  });

  it('says how many channels have listings and what was left out', () => {
    const at = (ms: number) => `t${ms}`;
    expect(guideStatusText({ ...status, channels: 1, skipped: 0 }, at)).toBe('Guide from t0 · 1 channel with listings');
    expect(guideStatusText({ ...status, skipped: 3 }, at)).toBe('Guide from t0 · 2 channels with listings · 3 unusable listings left out');
  });

  it('shows the channels of the location, linked through the account guide at its revision', () => {
    const shown = timelineChannels([channel('a', { country: 'DE' }), channel('b', { country: 'FR' }), channel('c')], ACCOUNT, status, { country: 'DE' });
    expect(shown.map((c) => [c.id, c.sourceId, c.guideSourceId, c.xmltvChannelId, c.guideRevision])).toEqual([
      [id('a'), `account:${ACCOUNT.id}`, `account:${ACCOUNT.id}`, 'epg-a', 7],
    ]);
  });

  it('lists the channels with listings by id, marks PPV ones, and refuses another guide revision', () => {
    const shown = timelineChannels([channel('a'), channel('b'), channel('c', { name: 'PPV 1' })], ACCOUNT, status, {});
    const byIds = listedInventory({ revision: 7, epgIds: [], channelIds: [id('a'), id('b')], ppvChannelIds: [id('b')] }, shown, status, 'rev', false);
    expect(byIds.channels.map((c) => [c.appChannelId, c.filterMask])).toEqual([[id('a'), 0], [id('b'), PPV_MASK]]);
    const byGuideIds = listedInventory({ revision: 7, epgIds: ['epg-c'] }, shown, status, 'rev', false);
    expect(byGuideIds.channels.map((c) => [c.appChannelId, c.filterMask])).toEqual([[id('c'), PPV_MASK]]);
    expect(() => listedInventory({ revision: 8, epgIds: [] }, shown, status, 'rev', false)).toThrow(GUIDE_CHANGED);
  });
});
