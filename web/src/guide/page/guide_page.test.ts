import { describe, expect, it } from 'vitest';
import type { GuideMapping, GuideSource, PreviewReceipt } from '../../native/guide_replies';
import type { HostChannel } from '../guide_host';
import type { Listing } from '../timeline/timeline_model';
import { linkChannels, NO_PREVIEW, previewSummary, programmeState } from './guide_page';

const channel = (id: string): HostChannel => ({ id, sourceId: 'tv', name: id, category: 'News', originalCategory: 'News', favorite: false });
const source = (id: string, revision: number): GuideSource => ({
  id, name: id, location: `https://guides.example/${id}.xml`, kind: 'url', allowHttp: false, revision, updatedMs: null,
});
const mapping = (appChannelId: string, guideSourceId: string, xmltvChannelId: string): GuideMapping =>
  ({ catalogSourceId: 'tv', appChannelId, guideSourceId, xmltvChannelId });

describe('the timeline channels of the guide page', () => {
  it('links a channel through its one mapping of a saved source, at that source\'s revision, and no other', () => {
    const linked = linkChannels(
      [channel('single'), channel('twice'), channel('gone'), channel('none'), channel('gone-and-kept')],
      [
        mapping('single', 'g1', 'single.tv'),
        mapping('twice', 'g1', 'a.tv'), mapping('twice', 'g2', 'b.tv'),
        mapping('gone', 'removed', 'gone.tv'),
        // A mapping of a removed source does not make the other one ambiguous.
        mapping('gone-and-kept', 'removed', 'x.tv'), mapping('gone-and-kept', 'g2', 'kept.tv'),
      ],
      [source('g1', 4), source('g2', 7)],
    );
    expect(linked.map((c) => [c.id, c.guideSourceId ?? null, c.xmltvChannelId ?? null, c.guideRevision ?? null])).toEqual([
      ['single', 'g1', 'single.tv', 4],
      ['twice', null, null, null],
      ['gone', null, null, null],
      ['none', null, null, null],
      ['gone-and-kept', 'g2', 'kept.tv', 7],
    ]);
  });

  it('keeps a channel of another catalog source with the same id unlinked', () => {
    const [other] = linkChannels([{ ...channel('single'), sourceId: 'radio' }], [mapping('single', 'g1', 'single.tv')], [source('g1', 1)]);
    expect(other!.guideSourceId).toBeUndefined();
  });
});

describe('the preview summary and the programme states', () => {
  const receipt = (firstStartMs: number | null, lastKnownStopMs: number | null): PreviewReceipt => ({
    ticket: 't', sourceId: 'g1', sourceRevision: 1, channels: 4, programs: 120, firstStartMs, lastStartMs: firstStartMs,
    lastKnownStopMs, proposed: false,
  });
  it.each([
    [null, NO_PREVIEW],
    [receipt(1_000, 9_000), '4 guide channels · 120 programs. t1000 – t9000.'],
    [receipt(1_000, null), '4 guide channels · 120 programs. Coverage unknown.'],
  ])('%j reads "%s"', (value, text) => {
    expect(previewSummary(value, (ms) => `t${ms}`)).toBe(text);
  });

  const listing = (startMs: number, stopMs: number | null) => ({ startMs, stopMs }) as Listing;
  it.each([
    [listing(0, null), 'End unknown'],
    [listing(0, 100), 'Earlier listing'],
    [listing(0, 101), 'Scheduled now'],
    [listing(100, 200), 'Scheduled now'],
    [listing(101, 200), 'Upcoming'],
  ])('%j at 100 is "%s"', (value, state) => {
    expect(programmeState(value, 100)).toBe(state);
  });
});
