import { afterEach, describe, expect, it, vi } from 'vitest';
import { CACHED_KEYS, GameDateLookup, gameKey, LOOKUP_LIMIT_MS, MISS_KEPT_MS, playedGame, type GameFacts, type GameKey } from './game_dates';

const START = Date.UTC(2024, 9, 13, 18);
const ORIGIN = 'https://games.example';

const facts = (title: string, over: Partial<GameFacts> = {}): GameFacts => ({ title, description: null, startMs: START, ...over });

describe('which replays name a regular-season NFL game', () => {
  const PACKERS_RAIDERS = 'nfl-green-bay-packers|nfl-las-vegas-raiders';
  it.each<[string, GameFacts, Partial<GameKey> | undefined]>([
    ['a replay with season, week and match-up', facts('NFL Replay: Week 5 2023 Green Bay Packers at Las Vegas Raiders'),
      { season: 2023, week: 5, matchup: PACKERS_RAIDERS, paths: ['/games/packers-at-raiders-2023-reg-5', '/games/raiders-at-packers-2023-reg-5'] }],
    ['nicknames once the league is named', facts('NFL Encore 2019 week 12: Packers vs Raiders'), { season: 2019, week: 12, matchup: PACKERS_RAIDERS }],
    ['the league named by a category only', facts('Replay: Week 5 2023 Packers @ Raiders', { categories: [{ text: 'NFL' }] }), { season: 2023, week: 5 }],
    ['replay data without an original date', facts('NFL Week 3 2022 Chiefs at Colts', { replay: { originalAirDate: null, previousAirDate: '2022-09-25' } }),
      { season: 2022, week: 3, matchup: 'nfl-indianapolis-colts|nfl-kansas-city-chiefs', paths: ['/games/chiefs-at-colts-2022-reg-3', '/games/colts-at-chiefs-2022-reg-3'] }],
    ['week 18 from 2021', facts('NFL Replay 2021 Week 18 Bears at Vikings'), { season: 2021, week: 18 }],
    ['not a replay', facts('NFL Week 5 2023 Packers at Raiders'), undefined],
    ['nicknames without the league', facts('Replay: Week 5 2023 Packers at Raiders'), undefined],
    ['week 19 of the 2020 season', facts('NFL Replay 2020 Week 19 Packers at Raiders'), undefined],
    ['week 18 before 2021', facts('NFL Replay 2020 Week 18 Packers at Raiders'), undefined],
    ['a Super Bowl', facts('NFL Replay: Super Bowl 2023 Week 5 Chiefs vs Eagles'), undefined],
    ['a wild card game', facts('NFL Replay Wild Card 2023 Week 5 Chiefs vs Eagles'), undefined],
    ['a preseason game', facts('NFL Pre-season Replay 2023 Week 2 Chiefs vs Eagles'), undefined],
    ['another league in the categories', facts('NFL Replay Week 5 2023 Packers at Raiders', { categories: [{ text: 'MLB' }] }), undefined],
    ['two years in the title', facts('NFL Replay Week 5 2023 Packers at Raiders (2024 cut)'), undefined],
    ['two weeks in the title', facts('NFL Replay Week 5 2023 Packers at Raiders, then Week 6'), undefined],
    ['a three-digit week', facts('NFL Replay Week 105 2023 Packers at Raiders'), undefined],
    ['a season before 2002', facts('NFL Replay Week 5 2001 Packers at Raiders'), undefined],
    ['a season after the programme\'s year', facts('NFL Replay Week 5 2025 Packers at Raiders'), undefined],
    ['one club only', facts('NFL Replay Week 5 2023 Packers highlights'), undefined],
    ['three clubs', facts('NFL Replay Week 5 2023 Packers at Raiders at Bears'), undefined],
    ['a stated original air date', facts('NFL Replay Week 5 2023 Packers at Raiders, originally aired 2023-10-09'), undefined],
  ])('%s', (_name, program, key) => {
    const found = gameKey(program);
    if (key === undefined) expect(found).toBeUndefined();
    else expect(found).toMatchObject(key);
  });
});

const KEY = gameKey(facts('NFL Replay: Week 5 2023 Green Bay Packers at Las Vegas Raiders'))!;
const ADDRESS = `${ORIGIN}${KEY.paths[0]}`;

interface PageParts {
  canonical?: string;
  title?: string;
  analytics?: string;
  banner?: string;
  outside?: string;
}

/** A game-centre page as the league publishes one for a finished game. */
function gamePage(over: PageParts = {}): string {
  const parts = {
    canonical: ADDRESS,
    title: 'Packers vs. Raiders 2023 REG 5 - Game Center',
    analytics: 'window.siteAnalytics = {"page":{"subsection":"gamecenter","game":{"gameState":"FINAL"}}};',
    banner: '<span>Final</span><time class="kickoff" datetime="2023-10-10T00:15:00Z">Mon 8:15 PM</time>',
    outside: '',
    ...over,
  };
  return `<!doctype html><html><head><title>${parts.title}</title><link rel="canonical" href="${parts.canonical}">
<script src="/app.js"></script><script>
${parts.analytics}
</script></head><body><header><time datetime="2023-10-11T10:00:00Z">updated</time></header>
<div class="nfl-c-matchup-banner"><div class="inner">${parts.banner}</div></div>${parts.outside}</body></html>`;
}

describe('reading a game-centre page', () => {
  it('takes the kick-off\'s day in Eastern time', () => {
    // 00:15 UTC on 10 October is the Monday evening of 9 October in New York.
    expect(playedGame(gamePage(), ADDRESS, ADDRESS, KEY)).toEqual({ startMs: Date.UTC(2023, 9, 10, 0, 15), date: '2023-10-09' });
    expect(playedGame(gamePage({ title: 'Raiders at Packers 2023 REG 5 - Game Center' }), ADDRESS, ADDRESS, KEY)?.date).toBe('2023-10-09');
  });

  it.each<[string, PageParts]>([
    ['a canonical link to another game', { canonical: `${ORIGIN}/games/raiders-at-packers-2023-reg-5` }],
    ['a title of another week', { title: 'Packers vs. Raiders 2023 REG 6 - Game Center' }],
    ['a title of another pair', { title: 'Packers vs. Bears 2023 REG 5 - Game Center' }],
    ['a game not yet final', { analytics: 'window.siteAnalytics = {"page":{"subsection":"gamecenter","game":{"gameState":"LIVE"}}};' }],
    ['another subsection', { analytics: 'window.siteAnalytics = {"page":{"subsection":"news","game":{"gameState":"FINAL"}}};' }],
    ['analytics that are not data', { analytics: 'window.siteAnalytics = build({"subsection":"gamecenter","gameState":"FINAL"});' }],
    ['two kick-off times in the banner', { banner: '<time datetime="2023-10-10T00:15:00Z"></time><time datetime="2023-10-10T01:15:00Z"></time>' }],
    ['a time with an offset', { banner: '<time datetime="2023-10-09T20:15:00-04:00"></time>' }],
    ['the only time outside the banner', { banner: '<span>Final</span>', outside: '<time datetime="2023-10-10T00:15:00Z"></time>' }],
    ['a day before September', { banner: '<time datetime="2023-08-20T00:15:00Z"></time>' }],
    ['a day after January', { banner: '<time datetime="2024-02-11T23:30:00Z"></time>' }],
  ])('does not count with %s', (_name, parts) => {
    expect(playedGame(gamePage(parts), ADDRESS, ADDRESS, KEY)).toBeUndefined();
  });
});

describe('the game date look-up', () => {
  afterEach(() => vi.useRealTimers());

  const row = (appChannelId: string, title: string, startMs = START): GameFacts & { appChannelId: string } =>
    ({ ...facts(title), startMs, appChannelId });
  const clubs = ['Bears', 'Lions', 'Vikings', 'Colts', 'Titans', 'Texans', 'Jets', 'Bills'];

  function lookup(pages: Record<string, string>, clock = { now: START }) {
    const asked: string[] = [];
    const dates = new GameDateLookup({
      origin: () => ORIGIN,
      now: () => clock.now,
      readPage: async (address, signal) => {
        asked.push(address);
        signal.throwIfAborted();
        const html = pages[address];
        if (html === undefined) throw new Error('404');
        return { pageUrl: address, html };
      },
    });
    return { dates, asked, clock };
  }

  it('tries the other order of the clubs, and keeps what it found', async () => {
    const other = `${ORIGIN}${KEY.paths[1]}`;
    const run = lookup({ [other]: gamePage({ canonical: other }) });
    const rows = [row('c1', 'NFL Replay: Week 5 2023 Green Bay Packers at Las Vegas Raiders'), row('c2', 'Evening News'),
      row('c3', 'NFL Rerun Week 5 2023 Raiders vs Packers')];
    const signal = new AbortController().signal;
    expect(await run.dates.dates(rows, signal)).toEqual(new Map([['c1', '2023-10-09'], ['c3', '2023-10-09']]));
    expect(run.asked).toEqual([ADDRESS, other]);
    run.clock.now += 23 * 3_600_000;
    expect((await run.dates.dates(rows, signal)).size).toBe(2);
    expect(run.asked).toHaveLength(2);
  });

  it('uses a game date only for a game that started before the programme and before now', async () => {
    const kickoff = Date.UTC(2023, 9, 10, 0, 15);
    const run = lookup({ [ADDRESS]: gamePage() }, { now: kickoff - 1 });
    const title = 'NFL Replay: Week 5 2023 Green Bay Packers at Las Vegas Raiders';
    const signal = new AbortController().signal;
    expect(await run.dates.dates([row('soon', title, kickoff + 3_600_000)], signal)).toEqual(new Map());
    run.clock.now = kickoff + 60_000;
    expect(await run.dates.dates([row('early', title, kickoff - 60_000), row('later', title, kickoff + 3_600_000)], signal))
      .toEqual(new Map([['later', '2023-10-09']]));
    expect(run.asked).toEqual([ADDRESS]);
  });

  it('asks at most four games a round and asks a miss again after ten minutes', async () => {
    const run = lookup({});
    const rows = clubs.slice(0, 6).map((club, i) => row(`c${i}`, `NFL Replay Week 5 2023 Packers at ${club}`));
    const signal = new AbortController().signal;
    await run.dates.dates(rows, signal);
    expect(run.asked).toHaveLength(8);
    expect(run.asked.every((address) => /packers|bears|lions|vikings|colts/.test(address) && !/titans/.test(address))).toBe(true);
    await run.dates.dates(rows, signal);
    expect(run.asked.slice(8).map((address) => /titans|texans/.test(address))).toEqual([true, true, true, true]);
    await run.dates.dates(rows, signal);
    expect(run.asked).toHaveLength(12);
    run.clock.now += MISS_KEPT_MS;
    await run.dates.dates(rows, signal);
    expect(run.asked).toHaveLength(20);
  });

  it('keeps 64 games, forgetting the oldest first', async () => {
    const run = lookup({});
    const signal = new AbortController().signal;
    const weeks = Array.from({ length: CACHED_KEYS + 1 }, (_, i) => row(`w${i}`, `NFL Replay Week ${(i % 17) + 1} ${2003 + Math.floor(i / 17)} Packers at Bears`));
    for (let at = 0; at < weeks.length; at += 4) await run.dates.dates(weeks.slice(at, at + 4), signal);
    expect(run.asked).toHaveLength(2 * weeks.length);
    await run.dates.dates(weeks.slice(1), signal);
    expect(run.asked).toHaveLength(2 * weeks.length);
    await run.dates.dates(weeks.slice(0, 1), signal);
    expect(run.asked).toHaveLength(2 * weeks.length + 2);
  });

  it('gives up after eight seconds and remembers nothing of it', async () => {
    vi.useFakeTimers();
    let reads = 0;
    const dates = new GameDateLookup({
      origin: () => ORIGIN,
      now: () => START,
      readPage: (_address, signal) => {
        reads += 1;
        return new Promise((_resolve, reject) => signal.addEventListener('abort', () => reject(signal.reason), { once: true }));
      },
    });
    const rows = [row('c1', 'NFL Replay: Week 5 2023 Green Bay Packers at Las Vegas Raiders')];
    const answer = dates.dates(rows, new AbortController().signal);
    await vi.advanceTimersByTimeAsync(LOOKUP_LIMIT_MS - 1);
    expect(reads).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await answer).toEqual(new Map());
    expect(reads).toBe(1);
    void dates.dates(rows, new AbortController().signal);
    await vi.advanceTimersByTimeAsync(0);
    expect(reads).toBe(2);
  });

  it('asks nothing without a game-centre site', async () => {
    const read = vi.fn();
    const dates = new GameDateLookup({ origin: () => undefined, readPage: read });
    expect(await dates.dates([row('c1', 'NFL Replay: Week 5 2023 Green Bay Packers at Las Vegas Raiders')], new AbortController().signal)).toEqual(new Map());
    expect(read).not.toHaveBeenCalled();
  });
});
