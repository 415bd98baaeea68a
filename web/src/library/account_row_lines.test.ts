import { describe, expect, it } from 'vitest';
import type { GuideLines, RowGuide } from '../records/area_context';
import type { AccountGuideProgram } from './account_guide_client';
import { AccountRowLines, accountRowGuide } from './account_row_lines';

const START = Date.UTC(2024, 9, 13, 18);
const ACCOUNT = { id: 'a'.repeat(32), revision: '3' };
const SOURCE = `account-${ACCOUNT.id}`;
const channelId = (n: number) => `${SOURCE}-${String(n).padStart(64, '0')}`;

function freeLines() {
  const reported: Array<readonly unknown[]> = [];
  const line: RowGuide = { programme: 'Free show', current: 'Now: Free show', next: null };
  const lines: GuideLines = {
    visible: (rows) => reported.push(rows),
    line: (source) => (source === 'free-source' ? line : null),
    onChange: () => () => undefined,
  };
  return { lines, reported };
}

function setup(programs: (epgId: string) => AccountGuideProgram[], over: { shown?: () => boolean } = {}) {
  const free = freeLines();
  const asked: Array<{ epgId: string; channelId?: string; ppv?: boolean }> = [];
  let changes = 0;
  const lines = new AccountRowLines({
    guide: {
      programs: async (_account, ask) => {
        asked.push({ epgId: ask.epgId, ...(ask.channelId ? { channelId: ask.channelId } : {}), ...(ask.ppv ? { ppv: true } : {}) });
        return { revision: 1, programs: programs(ask.epgId) };
      },
    },
    account: () => ACCOUNT,
    channel: (row) => (row.appChannelId === channelId(2) ? { epgId: 'epg-2', ppv: true } : { epgId: `epg-${row.appChannelId.slice(-1)}`, ppv: false }),
    free: () => free.lines,
    shown: over.shown ?? (() => true),
    clock: { now: () => START, setInterval: () => 1, clearInterval: () => undefined },
    locale: 'en-US',
  });
  lines.onChange(() => { changes += 1; });
  return { lines, free, asked, changes: () => changes };
}

const airing = (epgId: string, title: string, over: Partial<AccountGuideProgram> = {}): AccountGuideProgram => ({
  epgId, startMs: START - 1_800_000, stopMs: START + 1_800_000, ordinal: 0, title, description: null, categories: [], ...over,
});

describe('the account rows\' programme lines', () => {
  it('gives the free rows to the guide area and reads the account rows through the feed', async () => {
    const run = setup((epg) => [airing(epg, `Show on ${epg}`)]);
    const rows = [
      { catalogSourceId: 'free-source', appChannelId: 'free-1' },
      { catalogSourceId: SOURCE, appChannelId: channelId(1) },
      { catalogSourceId: SOURCE, appChannelId: channelId(2) },
    ];
    run.lines.visible(rows);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(run.free.reported.at(-1)).toEqual([rows[0]]);
    expect(run.asked).toEqual([{ epgId: 'epg-1', channelId: channelId(1) }, { epgId: 'epg-2', channelId: channelId(2), ppv: true }]);
    expect(run.lines.line('free-source', 'free-1')?.programme).toBe('Free show');
    expect(run.lines.line(SOURCE, channelId(2))).toEqual({
      programme: 'Show on epg-2', current: 'Now: Show on epg-2', next: null,
      times: { startMs: START - 1_800_000, stopMs: START + 1_800_000, atMs: START },
    });
    expect(run.lines.line(SOURCE, channelId(9))).toBeNull();
    expect(run.changes()).toBeGreaterThan(0);
  });

  it('reads nothing while the list cannot be seen and drops the lines it had', async () => {
    let shown = true;
    const run = setup((epg) => [airing(epg, 'News')], { shown: () => shown });
    run.lines.visible([{ catalogSourceId: SOURCE, appChannelId: channelId(1) }]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(run.lines.line(SOURCE, channelId(1))?.programme).toBe('News');
    shown = false;
    run.lines.visible([{ catalogSourceId: SOURCE, appChannelId: channelId(1) }]);
    await run.lines.refresh();
    expect(run.lines.line(SOURCE, channelId(1))).toBeNull();
    expect(run.asked).toHaveLength(1);
  });
});

describe('an account row\'s line', () => {
  const row = { catalogSourceId: SOURCE, appChannelId: channelId(1), startMs: START - 60_000 };
  it.each<[string, Parameters<typeof accountRowGuide>[0], string | null, boolean]>([
    ['a programme with a stop', { ...row, title: 'Match', stopMs: START + 60_000 }, null, true],
    ['an open end has no times', { ...row, title: 'Match', stopMs: null }, null, false],
    ['a replay carries its note', { ...row, title: 'Classic', stopMs: START + 60_000, replay: { originalAirDate: '1999-05-01', previousAirDate: null } },
      'Originally aired · May 1, 1999', true],
    ['a replayed game its game date', { ...row, title: 'NFL Replay', stopMs: START + 60_000, gameDate: '2023-10-01' },
      'Game played · Oct 1, 2023 (NFL schedule)', true],
  ])('%s', (_name, now, note, timed) => {
    const guide = accountRowGuide(now, START, 'en-US');
    expect(guide.programme).toBe(now.title);
    expect(guide.next).toBe(note);
    expect(guide.note).toBe(note ?? undefined);
    expect(guide.times !== undefined).toBe(timed);
  });
});
