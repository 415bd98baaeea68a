import { describe, expect, it } from 'vitest';
import { guideLinesOf, programmeLine } from './guide_area';
import type { GuideRowState } from './summaries';
import type { GuideSummary } from '../native/guide_replies';

const summary = (current: string | null, next: string | null) => ({
  current: current === null ? null : { title: current, startMs: 0, stopMs: 10 },
  next: next === null ? null : { title: next, startMs: Date.UTC(2026, 0, 1, 12, 30), stopMs: null },
}) as unknown as GuideSummary;

describe('programme lines beside the channel rows', () => {
  it('says what is on now and what follows, and nothing without either', () => {
    expect(programmeLine(summary('News', null))).toBe('Now: News');
    expect(programmeLine(summary('News', 'Weather'))).toMatch(/^Now: News · Next at .+: Weather$/);
    expect(programmeLine(summary(null, 'Weather'))).toMatch(/^Nothing on now · Next at .+: Weather$/);
    expect(programmeLine(summary(null, null))).toBeNull();
  });

  it('keeps a row\'s line while it reloads, drops it on an error and tells the list only of changes', () => {
    const lines = guideLinesOf(() => undefined);
    let changes = 0;
    lines.onChange(() => void (changes += 1));
    const row = (status: GuideRowState['status'], s: GuideSummary | null): GuideRowState =>
      ({ catalogSourceId: 'src', appChannelId: 'ch', status, summary: s });
    lines.draw([row('ready', summary('News', null))]);
    expect(lines.line('src', 'ch')).toBe('Now: News');
    lines.draw([row('loading', null)]);
    expect(lines.line('src', 'ch')).toBe('Now: News');
    expect(changes).toBe(1);
    lines.draw([row('error', null)]);
    expect(lines.line('src', 'ch')).toBeNull();
    lines.draw(null);
    expect(changes).toBe(2);
  });
});
