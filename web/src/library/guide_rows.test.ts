import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { GuideSummary } from '../native/guide_replies';
import { ChannelList, type ChannelListElements } from './channel_list';
import type { ChannelWindow, WindowInput } from './channel_window';
import { checkGuideRows, checkNowPlaying, ProgrammeMembership, type ListGuideRow } from './guide_rows';

const NOW = Date.UTC(2026, 0, 1, 18, 0);

function summary(sourceId: string, channelId: string, title: string): GuideSummary {
  return {
    catalogSourceId: sourceId, appChannelId: channelId, atMs: NOW, requestId: 'r1', catalogRevision: '3', databaseRevision: 1,
    mappingStatus: 'mapped', mapping: null, sourceRevision: 1, publishedRevision: 1, updatedMs: NOW,
    coverage: { startMs: NOW, endMs: NOW + 86_400_000 }, cacheStatus: 'current', currentStatus: 'current', nextStatus: 'none',
    current: { title, startMs: NOW, stopMs: NOW + 3_600_000 }, next: null,
  };
}
const row = (id: string, status: ListGuideRow['status'] = 'ready', title: string | null = 'News at Six'): ListGuideRow =>
  ({ catalogSourceId: 's1', appChannelId: id, status, summary: title === null ? null : summary('s1', id, title) });
const rows = (count: number, make: (index: number) => ListGuideRow) => Array.from({ length: count }, (_, index) => make(index));
const entry = (change: Record<string, unknown> = {}) =>
  ({ catalogSourceId: 'account-1', appChannelId: 'c1', title: 'Match of the Day', startMs: NOW, stopMs: NOW + 1, ...change }) as never;

describe('the guide rows and now-playing entries the list takes', () => {
  it.each<[string, ListGuideRow[], string | null]>([
    ['64 rows', rows(64, (i) => row(`c${i}`)), null],
    ['65 rows', rows(65, (i) => row(`c${i}`)), 'Guide viewport limit exceeded.'],
    ['65 rows that only say the view holds too many', rows(65, (i) => row(`c${i}`, 'capacity', null)), null],
    ['65 such rows but one with a summary', rows(65, (i) => row(`c${i}`, 'capacity', i === 7 ? 'News' : null)), 'Guide viewport limit exceeded.'],
    ['a summary of another channel', [{ ...row('c1'), summary: summary('s1', 'c2', 'News') }], 'Guide row identity did not match.'],
    ['a summary of another source', [{ ...row('c1'), summary: summary('s2', 'c1', 'News') }], 'Guide row identity did not match.'],
  ])('guide rows: %s', (_name, input, refusal) => {
    if (refusal === null) expect(checkGuideRows(input)).toHaveLength(input.length);
    else expect(() => checkGuideRows(input)).toThrow(refusal);
  });

  it.each<[string, Record<string, unknown>, boolean]>([
    ['a title of 1,024 characters', { title: 'é'.repeat(1024) }, true],
    ['a title of 1,025 characters', { title: 'a'.repeat(1025) }, false],
    ['a blank title', { title: '  ' }, false],
    ['a stop at its start', { stopMs: NOW }, false],
    ['no stop', { stopMs: null }, false],
    ['a start that is no safe integer', { startMs: 2 ** 53 }, false],
    ['a fractional stop', { stopMs: NOW + 0.5 }, false],
  ])('now playing: %s', (_name, change, valid) => {
    if (valid) expect(checkNowPlaying([entry(change)])).toHaveLength(1);
    else expect(() => checkNowPlaying([entry(change)])).toThrow('Now playing row is invalid.');
  });

  it('refuses more than 64 now-playing entries', () => {
    expect(() => checkNowPlaying(Array.from({ length: 65 }, (_, i) => entry({ appChannelId: `c${i}` })))).toThrow(
      'Guide viewport limit exceeded.');
  });
});

describe('the programmes known per channel', () => {
  it('keeps each channel\'s programmes to itself where source and channel ids run into each other', () => {
    const pairs: Array<[string, string]> = [['a', 'bc'], ['ab', 'c'], ['1:a', 'b'], ['1', ':ab'], ['', '1:ab'], ['s"', '"']];
    const membership = new ProgrammeMembership();
    membership.nowPlaying(checkNowPlaying(pairs.map(([catalogSourceId, appChannelId], index) =>
      ({ catalogSourceId, appChannelId, title: `Programme ${index}`, startMs: 0, stopMs: 1_000 }))));
    expect(pairs.map(([source, channel]) => membership.programmes(source, channel).map((programme) => programme.title)))
      .toEqual(pairs.map((_, index) => [`Programme ${index}`]));
    expect(membership.programmes('abc', '')).toEqual([]);
  });
});

describe('the channel list with guide rows', () => {
  beforeEach(() => {
    vi.stubGlobal('requestAnimationFrame', () => 1);
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
  });
  afterEach(() => vi.unstubAllGlobals());

  function mounted(indexed = false) {
    const resets: Array<{ input: WindowInput; identity: string; keepAnchor: boolean }> = [];
    const window_ = {
      reset: (input: WindowInput, identity: string, keepAnchor: boolean) => void resets.push({ input, identity, keepAnchor }),
      waiting: false,
      dispose: async () => undefined,
    } as unknown as ChannelWindow;
    const element = () => ({ addEventListener() {}, removeEventListener() {}, replaceChildren() {}, dataset: {},
      style: { setProperty() {}, removeProperty() {} }, scrollTop: 0 });
    const elements = { list: element(), spacer: element(), rows: element(), count: element(), empty: element() };
    const visible: unknown[][] = [];
    const logos: unknown[][] = [];
    const list = new ChannelList(window_, elements as unknown as ChannelListElements, {
      onSelect: () => undefined,
      baseRowHeight: 72,
      guideLines: () => ({ visible: (shown) => void visible.push([...shown]), line: () => null, onChange: () => () => undefined }),
      logos: { visible: (shown: unknown[]) => void logos.push([...shown]) } as never,
      ...(indexed ? { indexedReady: () => true } : {}),
    });
    return { list, resets, visible, logos };
  }

  it('makes the programmes of its rows known, and keeps the last ones when new rows are refused', () => {
    const { list } = mounted();
    list.setGuideRows([row('c1', 'ready', 'NFL Football: Chiefs at Bills'), row('c2', 'loading')]);
    expect(list.programmes('s1', 'c1').map((programme) => programme.title)).toEqual(['NFL Football: Chiefs at Bills']);
    expect(list.programmes('s1', 'c2')).toEqual([]); // a row still loading names nothing yet
    const epoch = list.programmeEpoch;
    expect(() => list.setGuideRows([{ ...row('c1'), summary: summary('s1', 'c9', 'Other') }])).toThrow('Guide row identity did not match.');
    expect(list.programmes('s1', 'c1').map((programme) => programme.title)).toEqual(['NFL Football: Chiefs at Bills']);
    expect(list.programmeEpoch).toBe(epoch);
    list.setNowPlaying([entry({ catalogSourceId: 's1', appChannelId: 'c1', title: 'Post-game' })]);
    expect(list.programmes('s1', 'c1').map((programme) => programme.title)).toEqual(['NFL Football: Chiefs at Bills', 'Post-game']);
  });

  it('reads its channels in memory again for new programmes only under a sports scope', () => {
    const { list, resets } = mounted();
    list.start();
    list.setGuideRows([row('c1', 'ready', 'News at Six')]);
    expect(resets).toHaveLength(1); // no sports scope: the rows are only drawn again
    list.search('nfl');
    const before = resets.length;
    list.setGuideRows([row('c1', 'ready', 'NFL Football: Chiefs at Bills')]);
    expect(resets).toHaveLength(before + 1);
    expect(resets.at(-1)!.identity).not.toBe(resets.at(-2)!.identity);
    expect(resets.at(-1)!.keepAnchor).toBe(true);
    list.setGuideRows([row('c1', 'ready', 'NFL Football: Chiefs at Bills')]); // the same programmes
    expect(resets).toHaveLength(before + 1);
    list.refreshProgrammeMembership();
    expect(resets).toHaveLength(before + 2);
  });

  it('asks the core again only when the saved guides changed, since it matches programmes itself', () => {
    const { list, resets } = mounted(true);
    list.start();
    list.search('nfl');
    const before = resets.at(-1)!.identity;
    list.setGuideRows([row('c1', 'ready', 'NFL Football: Chiefs at Bills')]);
    // The same query under the same identity: the window keeps what it read.
    list.setGeography({}, 'source');
    expect(resets.at(-1)!.identity).toBe(before);
    list.refreshProgrammeMembership();
    expect(resets.at(-1)!.identity).not.toBe(before);
    expect(resets.at(-1)!.keepAnchor).toBe(true);
  });

  it('reports no visible rows and no visible logos in the background and when disposed', async () => {
    const { list, visible, logos } = mounted();
    list.setGuideForeground(false);
    expect([visible.at(-1), logos.at(-1)]).toEqual([[], []]);
    const reported = visible.length;
    list.setGuideForeground(false);
    expect(visible).toHaveLength(reported);
    list.setGuideForeground(true);
    await list.dispose();
    expect([visible.length, visible.at(-1), logos.at(-1)]).toEqual([reported + 1, [], []]);
  });
});
