import { describe, expect, it } from 'vitest';
import { TEAM_DIRECTORY, type FollowedTeam } from './followed_teams';
import { gameAction, teamsOfMatchUp } from './game_search';
import {
  GAME_TEXTS,
  articleGames,
  easternTime,
  findGames,
  gameQuery,
  guideGames,
  guideQuery,
  savedGuideProgrammes,
  inWindow,
  isTypedMatchUp,
  listingReader,
  matchUpKey,
  mergeGames,
  schemaGames,
  searchBoxGames,
  searchResultLinks,
  type FinderHost,
  type Game,
  type GuideProgramme,
} from './game_finder';

const WEB_SEARCH_PAGE = 'https://search.example/html/';
const NOW = Date.parse('2026-10-04T15:00:00Z');
const HOUR = 3_600_000;
const bears: FollowedTeam = { id: 'nfl-chicago-bears', name: 'Chicago Bears', sport: 'American Football', location: 'Chicago', league: 'NFL', level: 'Pro' };

const jsonLd = (...nodes: unknown[]) => nodes.map((node) => `<script type="application/ld+json">${JSON.stringify(node)}</script>`).join('\n');
const event = (extra: Record<string, unknown> = {}) => ({
  '@type': 'SportsEvent', name: 'Green Bay Packers at Chicago Bears', startDate: '2026-10-05T17:00:00Z', sport: 'American Football',
  homeTeam: { '@type': 'SportsTeam', name: 'Chicago Bears' }, awayTeam: { name: 'Green Bay Packers' }, ...extra,
});
const liveVideo = (startDate: string) => ({ '@type': 'VideoObject', publication: { '@type': 'BroadcastEvent', isLiveBroadcast: true, startDate } });

describe('match-ups and titles', () => {
  it.each<[string, string | undefined]>([
    ['packers at bears', 'bears|packers'],
    ['NFL Football: Packers vs. Bears', 'bears|packers'],
    ['Bears @ Packers', 'bears|packers'],
    ['Highlights: packers at bears', undefined],
    ['Packers at Bears Pre-Game Show', undefined],
    ['Bears at Bears', undefined],
    ['A at B', undefined],
    ['Packers at Bears at Lions', undefined],
    ['Packers and Bears', undefined],
  ])('%s', (title, key) => {
    expect(matchUpKey(title)).toBe(key);
  });

  it('keeps a window from four hours before now to fourteen days after', () => {
    expect(inWindow(NOW - 5 * HOUR, NOW)).toBe(false);
    expect(inWindow(NOW - 3 * HOUR, NOW)).toBe(true);
    expect(inWindow(NOW + 13 * 24 * HOUR, NOW)).toBe(true);
    expect(inWindow(NOW + 15 * 24 * HOUR, NOW)).toBe(false);
  });

  it('starts a search-box search for a match-up or a followed team, and nothing else', () => {
    expect(gameQuery('packers at bears', [])).toEqual({ kind: 'match-up', key: 'bears|packers', text: 'packers at bears' });
    expect(gameQuery('Highlights: packers at bears', [])).toBeUndefined();
    expect(gameQuery('chicago BEARS', [bears])).toEqual({ kind: 'team', team: bears });
    expect(gameQuery('https://x.example/a at b', [])).toBeUndefined();
    expect(gameQuery('cooking shows', [bears])).toBeUndefined();
    const game: Game = { title: 'Green Bay Packers at Chicago Bears', startMs: NOW, listings: [] };
    expect(isTypedMatchUp(game, 'bears|packers')).toBe(true);
    expect(isTypedMatchUp(game, 'lions|packers')).toBe(false);
  });
});

describe('listings', () => {
  const programme = (title: string, extra: Partial<GuideProgramme> = {}): GuideProgramme =>
    ({ title, startMs: NOW + HOUR, stopMs: NOW + 4 * HOUR, categories: [{ text: 'Football' }], appChannelId: 'c1', catalogSourceId: 's1', ...extra });

  it('keeps the guide programmes that are the team\'s games of its sport', () => {
    const games = guideGames([
      programme('NFL: Green Bay Packers at Chicago Bears'),
      programme('Chicago Bears Postgame Live'),
      programme('Chicago Bearsden Highland Games'),
      programme('Chicago Bears at Detroit Lions', { categories: [{ text: 'Basketball' }] }),
      programme('Chicago Bears Football Classics', { categories: [{ text: 'Football' }, { text: 'Hockey' }] }),
    ], bears);
    expect(games.map((g) => g.title)).toEqual(['NFL: Green Bay Packers at Chicago Bears']);
    expect(games[0]?.listings[0]).toEqual({
      source: 'Saved Guide', broadcast: { startMs: NOW + HOUR, endMs: NOW + 4 * HOUR }, guideChannel: { id: 'c1', sourceId: 's1', stopMs: NOW + 4 * HOUR },
    });
  });

  it('reads schema.org events, skipping cancelled and postponed ones and those of other teams or sports', () => {
    const html = jsonLd(
      { '@context': 'https://schema.org', '@graph': [
        event({ url: '/games/1', video: liveVideo('2026-10-05T16:45:00Z') }),
        event({ name: 'Bears at Vikings', startDate: '2026-10-12T17:00:00-05:00', eventStatus: 'https://schema.org/EventPostponed' }),
        event({ name: 'Bears at Lions', startDate: '2026-10-19T17:00:00Z', eventStatus: { name: 'EventCancelled' } }),
      ] },
      { '@type': 'ItemList', itemListElement: [{ item: event({ name: 'Lions at Packers', homeTeam: 'Green Bay Packers', awayTeam: 'Detroit Lions' }) }] },
      event({ name: 'Chicago Bears at Detroit', sport: 'Basketball' }),
      event({ startDate: '2026-10-05' }),
    ) + '<script type="application/ld+json">{broken</script>';
    const games = schemaGames(html, 'https://www.team.example/schedule', bears);
    expect(games).toEqual([{
      title: 'Green Bay Packers at Chicago Bears', startMs: Date.parse('2026-10-05T17:00:00Z'),
      listings: [{
        source: 'www.team.example', listingUrl: 'https://www.team.example/schedule', watchUrl: 'https://www.team.example/games/1',
        sportEvidence: ['Green Bay Packers at Chicago Bears', 'American Football'],
      }],
    }]);
  });

  it('gives a watch address only for a live broadcast near the start on the page\'s origin, claimed once', () => {
    const watch = (node: Record<string, unknown>) => schemaGames(jsonLd(node), 'https://www.team.example/schedule', bears)[0]?.listings[0]?.watchUrl;
    expect(watch(event({ url: '/games/1', video: liveVideo('2026-10-05T19:00:00Z') }))).toBeUndefined();
    expect(watch(event({ url: 'https://elsewhere.example/games/1', video: liveVideo('2026-10-05T17:00:00Z') }))).toBeUndefined();
    expect(watch(event({ url: '/watch', video: liveVideo('2026-10-05T17:00:00Z') }))).toBeUndefined();
    const shared = jsonLd(
      event({ url: '/live/channel', video: liveVideo('2026-10-05T17:00:00Z') }),
      event({ name: 'Bears at Lions', startDate: '2026-10-12T17:00:00Z', url: '/live/channel', video: liveVideo('2026-10-12T17:00:00Z') }),
    );
    expect(schemaGames(shared, 'https://www.team.example/schedule', bears).map((g) => g.listings[0]?.watchUrl)).toEqual([undefined, undefined]);
  });

  it('lists a game found in the guide and on a schedule page once, with both listings, by start', () => {
    const start = NOW + HOUR;
    const guide: Game = { title: 'NFL: Packers at Bears', startMs: start, listings: [{ source: 'Saved Guide' }] };
    const page: Game = { title: 'Packers vs Bears', startMs: start, listings: [{ source: 'team.example', watchUrl: 'https://team.example/g' }] };
    const early: Game = { title: 'Bears at Lions', startMs: start - 2 * HOUR, listings: [{ source: 'team.example' }] };
    const old: Game = { title: 'Bears at Rams', startMs: NOW - 5 * HOUR, listings: [{ source: 'team.example' }] };
    const merged = mergeGames([guide, page, early, old, { ...page }], NOW);
    expect(merged.map((g) => [g.title, g.listings.map((l) => l.source)])).toEqual([
      ['Bears at Lions', ['team.example']],
      ['NFL: Packers at Bears', ['Saved Guide', 'team.example']],
    ]);
  });

  it('orders search-box games on air first, then upcoming, then past, at most 8', () => {
    const at = (title: string, startMs: number, extra: Partial<Game['listings'][number]> = {}): Game => ({ title, startMs, listings: [{ source: 's', ...extra }] });
    const games = [
      at('past', NOW - 2 * HOUR), at('later', NOW + 2 * HOUR), at('soon', NOW + HOUR),
      at('airing', NOW - HOUR, { broadcast: { startMs: NOW - HOUR, endMs: NOW + HOUR } }),
      ...Array.from({ length: 6 }, (_, i) => at(`far ${i}`, NOW + (10 + i) * HOUR)),
    ];
    expect(searchBoxGames(games, NOW).map((g) => g.title)).toEqual(['airing', 'soon', 'later', 'far 0', 'far 1', 'far 2', 'far 3', 'far 4']);
  });
});

describe('the web search page', () => {
  const page = `${WEB_SEARCH_PAGE}?q=x`;
  const result = (href: string) => `<a class="result__a" href="${href}">r</a>`;

  it('keeps official result links, unwrapping redirects', () => {
    const html = [
      result('/l/?uddg=' + encodeURIComponent('https://www.chicagobears.example/schedule/') + '&amp;rut=1'),
      result('https://www.nfl.com/teams/chicago-bears/schedule'),
      result('https://www.nfl.com/'),
      result('https://athletics.school.edu:8443/schedule'),
      result('https://fansite.example/bears'),
      result('https://www.nfl.com/user/fan1'),
      result('https://district.k12.il.us/athletics'),
      result('https://www.nfl.com/teams/chicago-bears/schedule#top'),
    ].join('');
    expect(searchResultLinks(html, page, WEB_SEARCH_PAGE, new Set(['https://www.chicagobears.example']), 6)).toEqual([
      'https://www.chicagobears.example/schedule/', 'https://www.nfl.com/teams/chicago-bears/schedule', 'https://district.k12.il.us/athletics',
    ]);
  });

  it('refuses a challenge page and a page from elsewhere', () => {
    expect(() => searchResultLinks('<form id="challenge-form"></form>', page, WEB_SEARCH_PAGE, new Set())).toThrow(GAME_TEXTS.searchUnavailable);
    expect(() => searchResultLinks('', 'https://search.example/other', WEB_SEARCH_PAGE, new Set())).toThrow(GAME_TEXTS.searchInvalid);
  });
});

describe('finding a team\'s games', () => {
  const schedule = 'https://www.chicagobears.example/schedule';
  const team = { ...bears, scheduleUrl: schedule };

  function host(pages: Record<string, string | Error>, guide: readonly GuideProgramme[] | Error = []): FinderHost & { read: string[] } {
    const read: string[] = [];
    return {
      read,
      installed: () => true,
      now: () => NOW,
      readPage: async (address) => {
        read.push(address);
        const html = pages[address.split('?')[0]!] ?? new Error('offline');
        if (html instanceof Error) throw html;
        return { pageUrl: address, html };
      },
      searchGuide: async () => { if (guide instanceof Error) throw guide; return guide; },
      searchChannels: async () => [{ id: 'c1', name: 'Chicago Bears Network' }, { id: 'c2', name: 'Sports Plus' }],
      webSearchPage: () => WEB_SEARCH_PAGE,
    };
  }

  it('merges the guide and the schedule page, and skips the web search when the next game can be watched', async () => {
    const guide = [{ title: 'Green Bay Packers at Chicago Bears', startMs: Date.parse('2026-10-05T17:00:00Z'), stopMs: Date.parse('2026-10-05T20:00:00Z'), categories: [{ text: 'Football' }], appChannelId: 'c9', catalogSourceId: 's1' }];
    const watchPage = 'https://www.chicagobears.example/games/1';
    const listed = jsonLd(event({ url: '/games/1', video: liveVideo('2026-10-05T17:00:00Z') }));
    // The watch page on the schedule's own origin is read again and confirms itself.
    const finder = host({ [schedule]: listed, [watchPage]: listed }, guide);
    const found = await findGames(team, new AbortController().signal, true, finder);
    expect(found.games).toHaveLength(1);
    expect(found.games[0]?.listings.map((l) => l.source)).toEqual(['Saved Guide', 'www.chicagobears.example']);
    expect(found.games[0]?.listings[1]?.watchUrl).toBe(watchPage);
    expect(found).toMatchObject({ channels: [{ id: 'c1', name: 'Chicago Bears Network' }], unavailable: 0 });
    expect(found.webSearch).toBeUndefined();
    expect(finder.read).toEqual([schedule, watchPage]);
  });

  it('counts failed sources and falls back to the web search, which may itself be unavailable', async () => {
    const finder = host({ [WEB_SEARCH_PAGE]: '<div class="anomaly-modal"></div>' }, new Error('guide unavailable'));
    const found = await findGames(team, new AbortController().signal, false, finder);
    expect(found).toEqual({ games: [], channels: [], unavailable: 2, webSearch: 'unavailable' });
    const unset = { ...host({ [WEB_SEARCH_PAGE]: '' }), webSearchPage: () => undefined };
    expect((await findGames(team, new AbortController().signal, false, unset)).webSearch).toBe('unavailable');
    expect(unset.read).toEqual([schedule]);

    const withSearch = host({
      [WEB_SEARCH_PAGE]: `<a class="result__a" href="https://www.nfl.com/games/packers-at-bears">r</a>`,
      'https://www.nfl.com/games/packers-at-bears': jsonLd(event({ url: '/games/packers-at-bears', video: liveVideo('2026-10-05T17:00:00Z') })),
    });
    const searched = await findGames(team, new AbortController().signal, false, withSearch);
    expect(searched.webSearch).toBe('checked');
    expect(searched.games[0]?.listings[0]?.watchUrl).toBe('https://www.nfl.com/games/packers-at-bears');
    expect(searched.unavailable).toBe(1);
  });

  it('needs the installed application and refuses a listing that moved to another publisher', async () => {
    await expect(findGames(team, new AbortController().signal, false, { ...host({}), installed: () => false })).rejects.toThrow(GAME_TEXTS.needsApp);
    const requests: string[] = [];
    const read = listingReader(async (address, requestId) => {
      requests.push(requestId);
      return { pageUrl: address, responseUrl: 'https://other.example/page', html: '' };
    });
    await expect(read(schedule, new AbortController().signal)).rejects.toThrow(GAME_TEXTS.redirected);
    expect(requests[0]).toMatch(/^team-listing-[0-9a-f-]{36}$/);
  });
});

describe('search-box games', () => {
  it('finds the known teams a typed match-up names, by their whole or last names', () => {
    expect(teamsOfMatchUp('bears|packers', TEAM_DIRECTORY).map((t) => t.name)).toEqual(['Chicago Bears', 'Green Bay Packers']);
    expect(teamsOfMatchUp('chicago bears|nobody', TEAM_DIRECTORY).map((t) => t.name)).toEqual(['Chicago Bears']);
    expect(teamsOfMatchUp('ears|ackers', TEAM_DIRECTORY)).toEqual([]);
  });

  it('offers YouTube, then a watch page, then the listing', () => {
    const game = (listings: Game['listings']): Game => ({ title: 'A at B', startMs: NOW, listings });
    expect(gameAction(game([{ source: 'x', listingUrl: 'https://x.example/l' }, { source: 'y', watchUrl: 'https://www.youtube.com/watch?v=1' }])))
      .toEqual({ label: 'Watch on YouTube', url: 'https://www.youtube.com/watch?v=1', source: 'y' });
    expect(gameAction(game([{ source: 'x', watchUrl: 'https://x.example/w' }]))?.label).toBe('Watch');
    expect(gameAction(game([{ source: 'x', listingUrl: 'https://x.example/l' }]))?.label).toBe('View listing');
    expect(gameAction(game([{ source: 'Saved Guide' }]))).toBeUndefined();
  });
});

describe('the college-football TV schedule article', () => {
  const iowa: FollowedTeam = { id: 'college-iowa-hawkeyes-football', name: 'Iowa Hawkeyes', sport: 'American Football', location: 'Iowa City, IA', league: 'Big Ten', level: 'College' };
  const article = (extra = '') => `
    <meta property="og:site_name" content="College Site">
    <script type="application/ld+json">{"@type":"NewsArticle","datePublished":"2026-09-29T12:00:00-04:00"}</script>
    <p>All times Eastern.</p>
    <h2>Top games</h2><p>Saturday, Oct. 3</p><p><a href="/game/1">Iowa at Ohio State | 1 p.m. | FOX</a></p>
    <h2>Week 6 schedule</h2>
    <p>Saturday, Oct. 3</p>
    <ul><li><a href="/game/123">No. 14 Iowa at Northwestern | 3:30 p.m. | BTN</a></li>
        <li><a href="/game/124">Purdue vs Michigan | 7 p.m. | NBC</a></li></ul>
    <p>Saturday, Jan. 2</p><p><a href="/game/125">Iowa at Rutgers | 12 p.m. | FS1</a></p>
    ${extra}
    <h2>Week 7 schedule</h2><p>Saturday, Oct. 10</p><p><a href="/game/126">Nebraska at Iowa | 8 p.m. | NBC</a></p>`;

  it('reads the week\'s games of the team in Eastern time, without ranking prefixes, under the first week heading', () => {
    expect(articleGames(article(), 'https://college.example/story', iowa)).toEqual([{
      title: 'Iowa at Northwestern', startMs: Date.parse('2026-10-03T19:30:00Z'),
      listings: [{ source: 'College Site · BTN (TV listing)', listingUrl: 'https://college.example/game/123' }],
    }]);
  });

  it('reads nothing without the Eastern note or the publication time', () => {
    expect(articleGames(article().replace('All times Eastern.', ''), 'https://college.example/story', iowa)).toEqual([]);
    expect(articleGames(article().replace('datePublished', 'dateCreated'), 'https://college.example/story', iowa)).toEqual([]);
  });

  it('converts Eastern wall-clock times in summer and winter', () => {
    expect(easternTime(2026, 6, 4, 20, 0)).toBe(Date.parse('2026-07-05T00:00:00Z'));
    expect(easternTime(2026, 11, 25, 12, 30)).toBe(Date.parse('2026-12-25T17:30:00Z'));
  });
});

describe('the saved guide\'s programmes for the finder', () => {
  const programme = (change: Record<string, unknown>) => ({
    title: 'Bears at Packers', startMs: 1_000, stopMs: 2_000, categories: [{ text: 'Football' }], appChannelId: 'c1', catalogSourceId: 'tv', ...change,
  });
  const channels: Record<string, { category: string }> = { 'tv/c1': { category: 'Sports' }, 'tv/c2': { category: 'XXX Sports' }, 'tv/c3': { category: 'Adult' } };
  const channel = (sourceId: string, id: string) => channels[`${sourceId}/${id}`];

  it('keeps the programmes of saved channels that are not adult and have a stop', () => {
    const page = { programs: [
      programme({}),
      programme({ appChannelId: 'c2' }),
      programme({ appChannelId: 'c3' }),
      programme({ appChannelId: 'gone' }),
      programme({ stopMs: null }),
      programme({ title: 7 }),
    ] };
    expect(savedGuideProgrammes(page, channel)).toEqual([programme({})]);
    expect(savedGuideProgrammes({}, channel)).toEqual([]);
  });

  it('asks the core without the adult flag, which it accepts only with a history scope', () => {
    expect(guideQuery({ name: 'Chicago Bears' }, 10_000_000)).not.toHaveProperty('hideAdult');
  });
});
