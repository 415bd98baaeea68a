import { describe, expect, it } from 'vitest';
import { AccountGuideError, type AccountGuideChannel } from '../../library/account_guide_client';
import {
  CHANNEL_SCOPE_UNAVAILABLE, GUIDE_CHANGED, guideStatusText, HISTORY_PPV_UNAVAILABLE, isStale, listedAsk, listedInventory, listedScopeOf,
  PPV_MASK, programsAsk, refreshExplanation, timelineChannels,
} from './paid_guide_model';
import { sportsScope } from '../../library/sports_vocabulary';

const PLAIN = { ppv: false, scoped: false, history: false };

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
    const byIds = listedInventory({ revision: 7, epgIds: [], channelIds: [id('a'), id('b')], ppvChannelIds: [id('b')] }, shown, status, 'rev', PLAIN);
    expect(byIds.channels.map((c) => [c.appChannelId, c.filterMask])).toEqual([[id('a'), 0], [id('b'), PPV_MASK]]);
    const byGuideIds = listedInventory({ revision: 7, epgIds: ['epg-c'] }, shown, status, 'rev', PLAIN);
    expect(byGuideIds.channels.map((c) => [c.appChannelId, c.filterMask])).toEqual([[id('c'), PPV_MASK]]);
    expect(() => listedInventory({ revision: 8, epgIds: [] }, shown, status, 'rev', PLAIN)).toThrow(GUIDE_CHANGED);
  });

  const HOUR = 3_600_000;
  const START = 1_800_000_000_000;
  const sports = sportsScope('', { sport: 'soccer' }, START)!;
  const history = { ids: [id('a')], hideAdult: true };

  it.each([
    ['plain', false, undefined, undefined, {}],
    ['PPV', true, undefined, undefined, { ppv: true }],
    ['sports', false, sports, undefined, { sports: { ...sports, windowStartMs: START, windowEndMs: START + 3 * HOUR } }],
    ['history', false, undefined, history, { watched: history }],
  ] as const)('asks the %s listed read with what the timeline passes, sports over the shown window', (_name, ppv, scope, watched, more) => {
    const ask = listedAsk({ start: START, end: START + 3 * HOUR }, 'goal', ppv, scope, watched);
    expect(ask).toEqual({ fromMs: START, toMs: START + 3 * HOUR, search: 'goal', ...more });
  });

  it.each([
    ['PPV', listedAsk({ start: 0, end: HOUR }, '', true, undefined, undefined), { revision: 7, epgIds: ['epg-a'] }, CHANNEL_SCOPE_UNAVAILABLE],
    ['sports', listedAsk({ start: 0, end: HOUR }, '', false, sports, undefined), { revision: 7, epgIds: ['epg-a'] }, CHANNEL_SCOPE_UNAVAILABLE],
    ['history', listedAsk({ start: 0, end: HOUR }, '', false, undefined, history), { revision: 7, epgIds: ['epg-a'], channelIds: [id('a')] },
      HISTORY_PPV_UNAVAILABLE],
  ])('refuses a %s read answered by guide ids only', (_name, ask, answer, message) => {
    const shown = timelineChannels([channel('a'), channel('b', { epgId: 'epg-a' })], ACCOUNT, status, {});
    expect(() => listedInventory(answer, shown, status, 'rev', listedScopeOf(ask))).toThrow(message);
  });

  it('keeps under Sports only the channels the scoped read kept, though another shares their guide id', () => {
    const shown = timelineChannels([channel('a'), channel('b', { epgId: 'epg-a' })], ACCOUNT, status, {});
    const ask = listedAsk({ start: 0, end: HOUR }, '', false, sports, undefined);
    const inventory = listedInventory({ revision: 7, epgIds: ['epg-a'], channelIds: [id('a')], ppvChannelIds: [] }, shown, status, 'rev',
      listedScopeOf(ask));
    expect(inventory.channels.map((c) => c.appChannelId)).toEqual([id('a')]);
  });

  it('narrows a programme page as the timeline query does, and keys its cursor by that scope', () => {
    const base = { windowStartMs: START, windowEndMs: START + HOUR, pageSize: 50, cursor: null };
    const saved = { id: id('a'), epgId: 'epg-a' };
    // A channel of its own PPV flag under All reads its normal listings: the filter decides, not the channel.
    expect(programsAsk({ ...base, search: '' }, saved, 50).ask).toEqual({
      epgId: 'epg-a', fromMs: START, toMs: START + HOUR, limit: 50, channelId: id('a'),
    });
    const scoped = programsAsk({ ...base, search: 'arsenal', sports, cursor: { startMs: START + 5, ordinal: 2 } }, saved, 50);
    expect(scoped.ask).toMatchObject({ sports, search: 'arsenal', after: { startMs: START + 5, ordinal: 2 } });
    expect(programsAsk({ ...base, ppv: true }, saved, 50).ask).toMatchObject({ ppv: true });
    expect(programsAsk({ ...base, historyIds: [id('a')], hideAdult: true }, saved, 50).ask).toMatchObject({ watched: history });
    expect(scoped.queryKey).not.toBe(programsAsk({ ...base, search: 'arsenal' }, saved, 50).queryKey);
  });
});
