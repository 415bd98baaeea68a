import { describe, expect, it } from 'vitest';
import { guideBrowseScope, guideGeography, guideLinesOf, rowGuide } from './guide_area';
import { provideLiveBrowseScope } from '../library/live_browse_scope';
import type { GuideRowState } from './summaries';
import type { GuideSummary } from '../native/guide_replies';

const summary = (current: string | null, next: string | null, change: Partial<GuideSummary> = {}) => ({
  mappingStatus: 'mapped', cacheStatus: 'current', currentStatus: current === null ? 'gap' : 'current',
  nextStatus: next === null ? 'none' : 'next', atMs: 5,
  current: current === null ? null : { title: current, startMs: 0, stopMs: 10 },
  next: next === null ? null : { title: next, startMs: Date.UTC(2026, 0, 1, 12, 30), stopMs: null },
  ...change,
}) as unknown as GuideSummary;

describe('programme lines beside the channel rows', () => {
  it('shows the confirmed current programme, the current and next texts, and the running times', () => {
    expect(rowGuide(summary('News', 'Weather'))).toMatchObject({
      programme: 'News', current: 'Now: News', times: { startMs: 0, stopMs: 10, atMs: 5 },
    });
    expect(rowGuide(summary('News', 'Weather'))!.next).toMatch(/^Next: .+ · Weather$/);
    expect(rowGuide(summary('News', null, { cacheStatus: 'stale' }))).toMatchObject({ programme: 'Cached · News', current: 'Cached · Now: News' });
    expect(rowGuide(summary(null, null))).toEqual({ programme: null, current: 'No current listing', next: 'No upcoming listing' });
    expect(rowGuide(summary(null, null, { mappingStatus: 'unmapped' }))).toEqual({ programme: null, current: 'No program guide connected yet', next: null });
    expect(rowGuide(null)).toBeNull();
  });

  it('keeps a row\'s line while it reloads, says when it is unavailable and tells the list only of changes', () => {
    const lines = guideLinesOf(() => undefined);
    let changes = 0;
    lines.onChange(() => void (changes += 1));
    const row = (status: GuideRowState['status'], s: GuideSummary | null): GuideRowState =>
      ({ catalogSourceId: 'src', appChannelId: 'ch', status, summary: s });
    lines.draw([row('ready', summary('News', null))]);
    expect(lines.line('src', 'ch')?.current).toBe('Now: News');
    lines.draw([row('loading', null)]);
    expect(lines.line('src', 'ch')?.current).toBe('Now: News');
    expect(changes).toBe(1);
    lines.draw([row('error', null)]);
    expect(lines.line('src', 'ch')).toEqual({ programme: null, current: 'Guide unavailable', next: null });
    lines.draw(null);
    expect(lines.line('src', 'ch')).toBeNull();
    expect(changes).toBe(3);
    // A row never drawn says it loads; past the owner's capacity every row says why it has no line.
    lines.draw([row('loading', null)]);
    expect(lines.line('src', 'ch')?.current).toBe('Guide loading…');
    lines.draw([row('capacity', null)]);
    expect(lines.line('src', 'ch')?.current).toBe('Guide view too large; reduce window height.');
  });

  it('hands the list the rows it drew, with their summaries, and tells it of every change of the saved guides', () => {
    const lines = guideLinesOf(() => undefined);
    const drawn: GuideRowState[] = [{ catalogSourceId: 'src', appChannelId: 'ch', status: 'ready', summary: summary('News', null) }];
    lines.draw(drawn);
    expect(lines.rows?.()).toEqual(drawn);
    lines.draw(null);
    expect(lines.rows?.()).toEqual([]);
    let schedules = 0;
    const stop = lines.onScheduleChange!(() => void (schedules += 1));
    lines.scheduleChanged();
    stop();
    lines.scheduleChanged();
    expect(schedules).toBe(1);
  });
});

describe('the channel list\'s scope in the guide', () => {
  const scope = { filter: 'all', query: '', favoritesOnly: false, sportsFacet: {}, geography: {}, historyIds: ['a', 'b'], hideAdult: false };
  it('carries the history only under History and a sports scope only under Sports', () => {
    expect(guideBrowseScope(null, 0)).toEqual({ filter: 'all', query: '', favoritesOnly: false });
    expect(guideBrowseScope(scope, 0)).toEqual({ filter: 'all', query: '', favoritesOnly: false });
    expect(guideBrowseScope({ ...scope, filter: 'watched' }, 0).history).toEqual({ ids: ['a', 'b'], hideAdult: false });
    const sports = guideBrowseScope({ ...scope, filter: 'sports', sportsFacet: { sport: 'basketball' } }, 5_000_000);
    expect(sports.sports).toMatchObject({ sport: 'basketball', windowStartMs: 3_600_000 });
    expect(guideBrowseScope({ ...scope, filter: 'sports' }, 0).sports).toBeUndefined();
  });

  it('takes the list\'s location filter, none before the list started', () => {
    expect(guideGeography()).toEqual({});
    const withdraw = provideLiveBrowseScope(() => ({ ...scope, geography: { country: 'GB', region: 'ENG' } }));
    try {
      expect(guideGeography()).toEqual({ country: 'GB', region: 'ENG' });
    } finally {
      withdraw();
    }
  });
});
