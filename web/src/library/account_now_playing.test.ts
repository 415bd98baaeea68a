import { describe, expect, it } from 'vitest';
import { NOW_PLAYING_EVERY_MS, NOW_PLAYING_ROWS, NowPlayingFeed, type NowPlayingHooks, type NowPlayingRow } from './account_now_playing';
import { replayNote } from './replay_notes';
import type { AccountGuideProgram } from './account_guide_client';

const START = Date.UTC(2024, 9, 13, 18);

describe('replay notes', () => {
  const program = (title: string, over: Partial<{ description: string | null; replay: { originalAirDate: string | null; previousAirDate: string | null } }> = {}) =>
    ({ title, description: null, startMs: START, ...over });
  it.each<[string, ReturnType<typeof program>, string | undefined, string | undefined]>([
    ['not a replay', program('Evening News'), undefined, undefined],
    ['the guide\'s original date', program('Show', { replay: { originalAirDate: '2001-02-03', previousAirDate: '2020-01-01' } }), undefined, 'Originally aired · Feb 3, 2001'],
    ['a stated original date wins over a game date', program('Replay: Game, originally aired: 2019-09-08'), '2019-09-09', 'Originally aired · Sep 8, 2019'],
    ['a stated date after the start is ignored', program('Replay – original air date 2030-01-01'), undefined, undefined],
    ['a game date', program('NFL Replay'), '2023-10-01', 'Game played · Oct 1, 2023 (NFL schedule)'],
    ['the previous date', program('Encore', { replay: { originalAirDate: null, previousAirDate: '2024-10-12' } }), undefined, 'Previously aired · Oct 12, 2024'],
    ['a replay without any valid date', program('Rerun'), undefined, undefined],
    ['an invalid calendar date', program('Rerun', { description: 'Originally aired 2023-02-30' }), undefined, undefined],
  ])('%s', (_name, facts, gameDate, note) => {
    expect(replayNote(facts, gameDate, 'en-US')).toBe(note);
  });
});

describe('the now-playing feed', () => {
  const ACCOUNT = { id: '9'.repeat(32), revision: '2' };
  const SOURCE = `account-${ACCOUNT.id}`;
  const row = (i: number) => ({ catalogSourceId: SOURCE, appChannelId: `c${i}` });
  const on = (epgId: string, over: Partial<AccountGuideProgram> = {}): AccountGuideProgram => ({
    epgId, startMs: START - 600_000, stopMs: START + 600_000, ordinal: 0, title: `On ${epgId}`, description: null, categories: [], ...over,
  });

  function feed(programs: (epgId: string) => AccountGuideProgram[] | Error, gameDates?: NowPlayingHooks['gameDates']) {
    let intervals = 0;
    let tick: () => void = () => undefined;
    const asked: string[] = [];
    const published: Array<readonly NowPlayingRow[]> = [];
    const owner = new NowPlayingFeed({
      guide: {
        programs: async (_account, ask) => {
          asked.push(ask.epgId);
          const answer = programs(ask.epgId);
          if (answer instanceof Error) throw answer;
          return { revision: 1, programs: answer };
        },
      },
      account: () => ACCOUNT,
      channel: (r) => (r.appChannelId === 'c1' ? { epgId: null, ppv: false } : { epgId: `epg-${r.appChannelId}`, ppv: false }),
      publish: (rows) => published.push(rows),
      ...(gameDates ? { gameDates } : {}),
      clock: {
        now: () => START,
        setInterval: (run) => { intervals += 1; tick = run; return intervals; },
        clearInterval: () => undefined,
      },
    });
    return { owner, asked, published, intervals: () => intervals, tick: () => tick() };
  }

  it('reads at most 64 of 70 visible rows, skips rows without a guide id and keeps what airs now', async () => {
    const run = feed((epg) => (epg === 'epg-c2' ? [on(epg, { startMs: START + 60_000, stopMs: START + 120_000 })] : epg === 'epg-c3' ? new Error('x') : [on(epg)]));
    await run.owner.setScope(Array.from({ length: 70 }, (_, i) => row(i)));
    expect(run.asked).toHaveLength(NOW_PLAYING_ROWS - 1);
    const last = run.published.at(-1)!;
    expect(last.map((r) => r.appChannelId)).toEqual(Array.from({ length: 64 }, (_, i) => `c${i}`).filter((id) => !['c1', 'c2', 'c3'].includes(id)));
    expect(last[0]).toEqual({ catalogSourceId: SOURCE, appChannelId: 'c0', title: 'On epg-c0', startMs: START - 600_000, stopMs: START + 600_000 });
  });

  it('publishes an empty list at once for new rows, refreshes every minute, and never the same list twice', async () => {
    const run = feed((epg) => [on(epg)]);
    await run.owner.setScope([row(0)]);
    await run.owner.setScope([row(0), row(2)]);
    expect(run.published.map((rows) => rows.length)).toEqual([1, 0, 2]);
    expect(run.intervals()).toBe(2);
    run.tick();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(run.asked).toHaveLength(5);
    expect(run.published).toHaveLength(3);
    expect(NOW_PLAYING_EVERY_MS).toBe(60_000);
  });

  it('publishes the rows again with their game dates, keeps them over a refresh, and drops an overtaken look-up', async () => {
    const replay = (epg: string) => [on(epg, { title: epg === 'epg-c0' ? 'NFL Replay Week 5 2023 Packers at Raiders' : `On ${epg}` })];
    let answer = new Map([['c0', '2023-10-09']]);
    let hold: Promise<void> = Promise.resolve();
    const looked: string[][] = [];
    const run = feed(replay, async (rows) => {
      looked.push(rows.map((r) => r.appChannelId));
      await hold;
      return answer;
    });
    await run.owner.setScope([row(0), row(2)]);
    const dated = (rows: readonly NowPlayingRow[] | undefined) => rows?.map((r) => [r.appChannelId, r.gameDate ?? null]);
    expect(run.published.map(dated)).toEqual([[['c0', null], ['c2', null]], [['c0', '2023-10-09'], ['c2', null]]]);
    // The minute's refresh finds the same programmes: nothing new is published.
    await run.owner.refresh();
    expect(run.published).toHaveLength(2);
    expect(looked).toHaveLength(2);
    // A look-up that answers after the rows changed publishes nothing.
    let release = () => undefined as void;
    hold = new Promise<void>((resolve) => { release = resolve; });
    answer = new Map([['c0', '2023-10-09'], ['c3', '2022-01-01']]);
    const pending = run.owner.setScope([row(0), row(3)]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    const shown = run.published.length;
    const next = run.owner.setScope([row(2)]);
    release();
    await Promise.all([pending, next]);
    expect(looked.at(-2)).toEqual(['c0', 'c3']);
    expect(run.published.slice(shown).every((rows) => !rows.some((r) => r.appChannelId === 'c3'))).toBe(true);
  });
});
