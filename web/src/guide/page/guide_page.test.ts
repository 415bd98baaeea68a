import { describe, expect, it } from 'vitest';
import type { GuideMapping, GuideSource, PreviewReceipt } from '../../native/guide_replies';
import type { HostChannel } from '../guide_host';
import type { Listing } from '../timeline/timeline_model';
import { ACTION_FAILED, actionFailedText, dayLabel, dayWindow, discoveryText, linkChannels, NO_PREVIEW, overlapping, previewSummary, programmeLabel, programmeState } from './guide_page';
import { automaticText, plausibleProgress, replacesFeedback } from './automatic_texts';
import { deferredProgress, type BuildProgress } from '../build_engine';
import type { GuideLinks } from '../build_inputs';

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

describe('what the page says of finding guides', () => {
  const progress = (change: Partial<BuildProgress>): BuildProgress => ({
    connected: 0, unmatched: 0, checked: 0, failed: 0, skipped: 0, total: 0, attempted: 0, phase: 'completed',
    unmappedAmbiguous: null, mappingConflictAssessment: 'not-assessed', preservedMappingConflicts: null, ...change,
  });
  it.each([
    [progress({ phase: 'capturing' }), 'Preparing guide check'],
    [progress({ phase: 'fetching', total: 4, attempted: 1, failed: 1, discoveryFailed: 2, skipped: 3 }),
      'Fetching schedules · 1 of 4 feeds settled · 1 could not be checked · 2 playlists could not be checked · 3 skipped'],
    [progress({ total: 2, attempted: 2, maintenance: 'compacted' }), 'Guide check finished. Schedule availability is shown per channel.'],
    [progress({ total: 2, attempted: 2, skipped: 1, maintenance: 'reopen-required' }),
      'Guide check finished · 1 skipped. Previous schedules retained; try Find again. Storage verification failed. Close and reopen the app before continuing.'],
    [progress({ failed: 1, maintenance: 'failed' }),
      'Guide check finished · 1 could not be checked. Previous schedules retained; try Find again. Storage optimization is pending; saved guide results remain available.'],
    [progress({ cacheOnly: true }), 'Saved guide listings checked.'],
    [deferredProgress(), 'Guide update queued until playback and browsing stop. Previous schedules remain available.'],
  ])('%j reads "%s"', (value, text) => {
    expect(automaticText(value)).toBe(text);
  });

  it.each([
    [progress({ cacheOnly: true }), 'Programs saved. 3 channels connected; 1 still need a guide.', false],
    [progress({ cacheOnly: true }), '', true],
    [progress({ cacheOnly: true, phase: 'fetching' }), 'Programs saved. 3 channels connected; 1 still need a guide.', true],
    [progress({ total: 2, attempted: 2 }), 'Programs saved. 3 channels connected; 1 still need a guide.', true],
    [null, 'Programs saved. 3 channels connected; 1 still need a guide.', true],
  ])('a report %j replaces "%s": %s', (value, shown, replaces) => {
    expect(replacesFeedback(value, shown)).toBe(replaces);
  });

  it('shows no report whose counts are out of bounds', () => {
    expect(plausibleProgress(progress({ total: 3, attempted: 3 }))).toBe(true);
    expect(plausibleProgress(progress({ total: 2, attempted: 3 }))).toBe(false);
    expect(plausibleProgress(progress({ total: 1_001, attempted: 0 }))).toBe(false);
    expect(plausibleProgress(progress({ failed: -1 }))).toBe(false);
  });

  const found = (candidates: number, failed: number): GuideLinks => ({
    candidates: Array.from({ length: candidates }, (_, i) => ({ location: `https://g.example/${i}.xml`, name: `G${i}`, playlistNames: ['L'], requiresHttpPermission: false })),
    outcomes: [...Array.from({ length: failed }, () => ({ sourceId: 'a', status: 'failed' as const })), { sourceId: 'b', status: 'none' as const }],
  });
  it.each([
    [found(2, 0), '2 possible program guides found. Choose one to preview.'],
    [found(1, 1), '1 possible program guides found. 1 playlists could not be checked. Choose one to preview.'],
    [found(0, 0), 'Your saved playlists did not include a program-guide link. You can add a guide link or file below.'],
    [found(0, 2), 'Your saved playlists did not include a program-guide link. 2 playlists could not be checked. You can add a guide link or file below.'],
  ])('a discovery reads "%s"', (links, text) => {
    expect(discoveryText(links)).toBe(text);
  });
});

describe('the day view of a channel', () => {
  const DAY = 86_400_000;
  const HOUR = 3_600_000;
  it('moves the window a day at a time and never past seven days; the seventh day ends at the horizon', () => {
    expect(dayWindow(1_000, 0)).toEqual({ startMs: 1_000, endMs: 1_000 + DAY });
    expect(dayWindow(1_000, 6)).toEqual({ startMs: 1_000 + 6 * DAY, endMs: 1_000 + 7 * DAY });
    expect([0, 1, 2, 6].map(dayLabel)).toEqual(['Today', 'Tomorrow', 'Day 3', 'Day 7']);
  });

  const listing = (title: string, startMs: number, stopMs: number | null): Listing => ({
    catalogSourceId: 'tv', appChannelId: 'a', guideSourceId: 'g', xmltvChannelId: 'a.tv', startMs, stopMs, title,
    description: null, categories: [], ordinal: 0,
  });

  it('marks overlapping listings and labels rows live or as of the snapshot', () => {
    const first = listing('First', 0, 2 * HOUR);
    const inside = listing('Inside', HOUR, HOUR + 30 * 60_000);
    const after = listing('After', 2 * HOUR, 3 * HOUR);
    const open = listing('Open', 3 * HOUR, null);
    expect([...overlapping([after, inside, first, open])].map((l) => l.title).sort()).toEqual(['First', 'Inside']);
    const format = (ms: number) => `t${ms / HOUR}`;
    expect(programmeLabel({ program: first, conflict: true, live: true, snapshotMs: 0, nowMs: HOUR }, format))
      .toBe('t0 · First · Overlap observed on this page · Scheduled now');
    expect(programmeLabel({ program: after, channelName: 'Alpha', conflict: false, live: false, snapshotMs: 3 * HOUR, nowMs: 0 }, format))
      .toBe('t2 · Alpha · After · As of t3 · Earlier listing');
    expect(programmeLabel({ program: open, conflict: false, live: false, snapshotMs: 0, nowMs: 0 }, format))
      .toBe('t3 · Open · As of t0 · End unknown');
  });
});

describe('a failed guide action', () => {
  it.each([
    ['the reader\'s sentence', 'Guide repeats a channel ID with conflicting metadata.',
      'Guide repeats a channel ID with conflicting metadata. Previous schedule retained; retry or review the source and mapping.'],
    ['a sentence wrapped by the page', new Error('Guide preview failed.', { cause: 'Guide XML is malformed.' }),
      'Guide XML is malformed. Previous schedule retained; retry or review the source and mapping.'],
    ['a bare code', 'sqlite-busy', ACTION_FAILED],
    ['a failure of the page', new Error('The program guide save receipt is invalid.'), ACTION_FAILED],
  ])('says %s', (_name, error, text) => {
    expect(actionFailedText(error)).toBe(text);
  });
});
