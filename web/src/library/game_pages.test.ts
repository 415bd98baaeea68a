// The game finder's page readers for the high-school streaming network (school page, the state
// association's tournament page and event pages), a college athletics coverage table, the
// conference network's schedule, the ice hockey league's game in progress with its video, and
// the second read of same-origin watch pages.
import { describe, expect, it } from 'vitest';
import { TEAM_DIRECTORY, type FollowedTeam } from './followed_teams';
import {
  conferenceGames, conferencePages, confirmWatchPages, coverageGames, findGames, HOCKEY_LEAGUE, HOCKEY_TEAMS, networkPages, networkSport,
  scoreboardGame, schoolPageGames, type FinderHost, type Game,
} from './game_finder';
import { gameAction, teamsOfMatchUp } from './game_search';

const NOW = Date.parse('2026-10-04T15:00:00Z');
const NETWORK = 'https://nfhs-network.example';

/** A directory team as the settings keep it: without its aliases and network page. */
function followed(id: string): FollowedTeam {
  const { aliases: _aliases, networkSlug: _slug, ...team } = TEAM_DIRECTORY.find((entry) => entry.id === id)!;
  return team;
}

function pages(served: Record<string, string>): FinderHost & { read: string[] } {
  const read: string[] = [];
  return {
    read,
    installed: () => true,
    now: () => NOW,
    readPage: async (address) => {
      read.push(address);
      const html = served[address];
      if (html === undefined) throw new Error('offline');
      return { pageUrl: address, html };
    },
  };
}

const card = (label: string, sport: string, start: string, href: string) =>
  `<a class="event-card upcoming" href="${href}" aria-label="${label}"><span>${sport}</span><time datetime="${start}">Sat</time></a>`;

function eventPage(address: string, away: string, home: string, start: string, watchable: boolean): string {
  const graph: unknown[] = [{ '@type': 'SportsEvent', awayTeam: { name: away }, homeTeam: { name: home }, startDate: start, url: address }];
  if (watchable) {
    graph.push({
      '@type': 'VideoObject', publication: { '@type': 'BroadcastEvent', isLiveBroadcast: true, startDate: start },
      potentialAction: { '@type': 'WatchAction', target: { '@type': 'EntryPoint', urlTemplate: address } },
    });
  }
  return `<html><script type="application/ld+json" id="ld-event-detail">${JSON.stringify({ '@graph': graph })}</script></html>`;
}

describe('the high-school streaming network', () => {
  const team = followed('pekin-high-school-boys-basketball');
  const school = `${NETWORK}/schools/pekin-community-high-school-pekin-il`;
  const tournament = `${NETWORK}/tournaments/ihsa/boys-basketball`;
  const event = (id: string) => `${NETWORK}/events/${id}`;

  it('files each sport with its gender, and names a directory team\'s school and tournament pages', () => {
    expect([
      networkSport({ sport: 'American Football' }), networkSport({ sport: 'Softball' }), networkSport({ sport: 'Girls Volleyball' }),
      networkSport({ sport: 'Flag Football' }), networkSport({ sport: 'Wrestling' }),
    ]).toEqual([
      { gender: 'boys', sport: 'football' }, { gender: 'girls', sport: 'softball' }, { gender: 'girls', sport: 'volleyball' },
      { gender: 'girls', sport: 'flag-football' }, undefined,
    ]);
    expect(networkPages(team, NETWORK)).toEqual({ school, tournament });
    // A team entered by hand has no network page.
    expect(networkPages({ ...team, id: 'manual-1' }, NETWORK)).toEqual({});
  });

  it('keeps the school page\'s cards of the team\'s sport and gender, watchable once their event pages confirm it', async () => {
    const served = {
      [school]: `<meta property="og:title" content="Pekin Community High School">` +
        card('Dunlap at Pekin Community', 'Boys Varsity Basketball', '2026-10-06T23:30:00Z', '/events/gam1') +
        card('Pekin Community vs Morton', 'Girls Varsity Basketball', '2026-10-07T23:30:00Z', '/events/gam9') +
        card('Canton at Limestone', 'Boys Varsity Basketball', '2026-10-07T23:30:00Z', '/events/gam8') +
        card('Pekin Community vs Metamora', 'Boys Varsity Basketball', '2026-10-08T23:30:00Z', '/events/gam2') +
        card('Pekin Community at Canton', 'Boys Varsity Basketball', '2026-10-09T23:30:00Z', 'https://elsewhere.example/events/gam7'),
      [event('gam1')]: eventPage(event('gam1'), 'Dunlap', 'Pekin Community', '2026-10-06T23:30:00Z', true),
      // Listed, but the event page offers no live video for itself.
      [event('gam2')]: eventPage(event('gam2'), 'Metamora', 'Pekin Community', '2026-10-08T23:30:00Z', false),
      [tournament]: `<a href="/events/gam3">Pekin Community vs Washington</a><a href="/events/gam4">Highlights: Pekin Community vs Dunlap</a>` +
        `<a href="/events/gam5">Morton vs Canton</a>`,
      [event('gam3')]: eventPage(event('gam3'), 'Washington', 'Pekin Community', '2026-10-10T23:00:00Z', true),
    };
    const host = { ...pages(served), streamingNetwork: () => NETWORK, webSearchPage: () => undefined };
    const found = await findGames(team, new AbortController().signal, false, host);
    expect(found.games.map((game) => [game.title, game.listings.map((listing) => [listing.source, listing.watchUrl ?? null])])).toEqual([
      ['Dunlap at Pekin Community', [['NFHS Network', event('gam1')]]],
      ['Pekin Community vs Metamora', [['NFHS Network', null]]],
      ['Washington at Pekin Community', [['NFHS Network', event('gam3')]]],
    ]);
    expect(host.read).not.toContain(event('gam4'));
    expect(host.read).not.toContain(event('gam5'));
    expect(found.unavailable).toBe(0);
  });

  it('does not count flag football as football', () => {
    const football = followed('morton-high-school-football');
    const html = card('Morton vs Pekin', 'Varsity Flag Football', '2026-10-06T23:30:00Z', '/events/f1') +
      card('Morton at Dunlap', 'Varsity Football', '2026-10-07T23:30:00Z', '/events/f2');
    expect(schoolPageGames(html, `${NETWORK}/schools/morton`, football).map((game) => game.title)).toEqual(['Morton at Dunlap']);
  });
});

describe('a college athletics coverage table', () => {
  const team = followed('bradley-braves-mens-basketball');
  const page = 'https://bradleybraves.example/sports/mens-basketball/schedule';
  const row = (time: string, place: string, opponent: string, coverage: string) =>
    `<tr><td>${time}</td><td>${place}</td><td>${opponent}</td><td>${coverage}</td></tr>`;
  const html = `<table class="sidearm-coverage"><tr><th>11/14/2026</th></tr>` +
    row('7:00 PM', 'vs', 'Illinois State', '<a href="https://www.espn.example/watch/player/_/id/abc123">ESPN+</a>') +
    row('1:00 PM', 'Home', 'Drake', '') +
    `<tr><th>11/18/2026</th></tr>` +
    row('6:30 p.m.', 'at', 'Drake', '<a href="https://tickets.example/drake">Tickets</a>') +
    row('8:00 PM', 'at', 'x'.repeat(91), '') +
    `</table>`;

  it('reads dated rows in Central time, with a watch address only for a watch-player link', () => {
    expect(coverageGames(html, page, team)).toEqual([
      {
        title: 'Bradley Braves vs Illinois State', startMs: Date.parse('2026-11-15T01:00:00Z'),
        listings: [{ source: 'Bradley Athletics', listingUrl: page, watchUrl: 'https://www.espn.example/watch/player/_/id/abc123' }],
      },
      { title: 'Bradley Braves at Drake', startMs: Date.parse('2026-11-19T00:30:00Z'), listings: [{ source: 'Bradley Athletics', listingUrl: page }] },
    ]);
  });

  it('is read on the built-in pages of the team', async () => {
    const host = { ...pages({ [page]: html }), now: () => Date.parse('2026-11-10T12:00:00Z'), webSearchPage: () => undefined };
    const found = await findGames(team, new AbortController().signal, false, host);
    expect(found.games.map((game) => game.listings[0]?.watchUrl ?? null)).toEqual(['https://www.espn.example/watch/player/_/id/abc123', null]);
    expect(found.webSearch).toBeUndefined();
  });
});

describe('the conference network\'s schedule', () => {
  const team = followed('college-iowa-hawkeyes-football');
  const schedule = 'https://btn-schedule.example/schedule';
  const [today, tomorrow] = conferencePages(team, NOW, schedule);
  const item = (title: string, start: string, live: boolean) =>
    `<li class="schedule-item" data-live="${live}"><time datetime="${start}">12:00 PM</time><span class="title">${title}</span></li>`;
  const fields = (date: string, tz = 'Eastern Standard Time') =>
    `<form><input type="hidden" name="date" value="${date}"><input type="hidden" name="tz" value="${tz}"></form>`;

  it('asks today and tomorrow in Eastern time, only for the conference\'s schools', () => {
    expect([today, tomorrow]).toEqual([
      `${schedule}?date=2026-10-04&tz=Eastern+Standard+Time`, `${schedule}?date=2026-10-05&tz=Eastern+Standard+Time`,
    ]);
    expect(conferencePages(followed('bradley-braves-mens-basketball'), NOW, schedule)).toEqual([]);
  });

  it('keeps the live items of the team\'s school and sport, on a page of the date and zone asked', () => {
    const html = fields('2026-10-04') +
      `<ul>${item('B1G Football: Iowa at Illinois', '2026-10-04T16:00:00Z', true)}` +
      item('B1G Football: Iowa at Illinois', '2026-10-04T23:00:00Z', false) +
      item('B1G Volleyball: Iowa vs Purdue', '2026-10-04T18:00:00Z', true) +
      item('B1G Football: Ohio State vs Michigan', '2026-10-04T19:30:00Z', true) + '</ul>';
    expect(conferenceGames(html, today!, team)).toEqual([{
      title: 'Iowa at Illinois', startMs: Date.parse('2026-10-04T16:00:00Z'),
      listings: [{ source: 'Big Ten Network · TV listing', listingUrl: today }],
    }]);
    expect(conferenceGames(fields('2026-10-04', 'Central Standard Time') + item('B1G Football: Iowa at Illinois', '2026-10-04T16:00:00Z', true),
      today!, team)).toEqual([]);
    expect(conferenceGames(html, tomorrow!, team)).toEqual([]);
  });
});

describe('watch pages on the listing\'s origin', () => {
  const team: FollowedTeam = { id: 'nfl-chicago-bears', name: 'Chicago Bears', sport: 'American Football', location: 'Chicago' };
  const listing = 'https://www.team.example/schedule';
  const live = (address: string) => `<script type="application/ld+json">${JSON.stringify({
    '@type': 'SportsEvent', name: 'Green Bay Packers at Chicago Bears', startDate: '2026-10-05T17:00:00Z', sport: 'American Football',
    homeTeam: { name: 'Chicago Bears' }, url: address,
    video: { '@type': 'VideoObject', publication: { '@type': 'BroadcastEvent', isLiveBroadcast: true, startDate: '2026-10-05T17:00:00Z' } },
  })}</script>`;
  const game = (watchUrl: string): Game => ({ title: 'Packers at Bears', startMs: NOW, listings: [{ source: 's', listingUrl: listing, watchUrl }] });

  it('are read again, at most two, and keep their address only when they confirm it', async () => {
    const watch = (n: number) => `https://www.team.example/games/${n}`;
    const host = pages({ [watch(1)]: live(watch(1)), [watch(2)]: live(watch(9)), [watch(3)]: live(watch(3)) });
    const games = [game(watch(1)), game(watch(2)), game(watch(3)), game(listing), game('https://video.example/live/1')];
    const kept = await confirmWatchPages(games, listing, team, host.readPage, new AbortController().signal);
    expect(kept.map((g) => g.listings[0]?.watchUrl ?? null)).toEqual([watch(1), null, null, listing, 'https://video.example/live/1']);
    expect(host.read).toEqual([watch(1), watch(2)]);
  });
});

describe('the ice hockey league\'s game in progress', () => {
  // Sunday 4 October 2026, 15:30 in Perth.
  const now = Date.parse('2026-10-04T07:30:00Z');
  const game = (home: string, away: string, start: string, status: string) =>
    `<div class="scoreboard-game" data-status="${status}"><span class="team home">${home}</span>` +
    `<span class="team away">${away}</span><span class="start">${start}</span></div>`;
  const board = game('Perth Inferno', 'Sydney Sirens', 'Sun 2:00 PM', 'IN PROGRESS') + game('Melbourne Ice', 'Adelaide Rush', 'Sat 4:00 PM', 'FINAL');
  const watch = 'https://www.youtube.com/watch?v=abcDEF12345';
  const video = (url: string, title: string, start: string, live = true) =>
    `<a href="${url}" title="${title}" data-live="${live}" data-start="${start}">${title}</a>`;
  const embed = (url: string) => `${HOCKEY_LEAGUE.embed}?url=${encodeURIComponent(url)}&format=json`;
  const title = 'AWIHL: Sydney Sirens vs Perth Inferno';
  const info = (change: Record<string, unknown> = {}) => JSON.stringify({ title, author_url: HOCKEY_LEAGUE.channel, ...change });

  it('is the one game in progress, its start found from its local start text within five hours', () => {
    expect(scoreboardGame(board, now)).toEqual({ away: 'Sydney Sirens', home: 'Perth Inferno', startMs: Date.parse('2026-10-04T06:00:00Z') });
    expect(scoreboardGame(board + game('Brisbane Lightning', 'Melbourne Ice', 'Sun 3:00 PM', 'IN PROGRESS'), now)).toBeUndefined();
    expect(scoreboardGame(game('Perth Inferno', 'Sydney Sirens', 'Sun 9:00 AM', 'IN PROGRESS'), now)).toBeUndefined();
    expect(scoreboardGame(game('Perth Inferno', 'Chicago Bears', 'Sun 2:00 PM', 'IN PROGRESS'), now)).toBeUndefined();
  });

  it.each<[string, string, string, boolean]>([
    ['the one live video its embed information vouches for', video(watch, title, '2026-10-04T06:05:00Z'), info(), true],
    ['a video of another channel', video(watch, title, '2026-10-04T06:05:00Z'), info({ author_url: 'https://www.youtube.com/@someone' }), false],
    ['a video whose embed title differs', video(watch, title, '2026-10-04T06:05:00Z'), info({ title: 'Another stream' }), false],
    ['two live videos of the game', video(watch, title, '2026-10-04T06:05:00Z') + video('https://www.youtube.com/watch?v=zzzzzz99', title, '2026-10-04T06:10:00Z'), info(), false],
    ['a video started 40 minutes off', video(watch, title, '2026-10-04T06:40:00Z'), info(), false],
  ])('gets a YouTube address for %s', async (_name, streams, embedInfo, watched) => {
    const [perth] = teamsOfMatchUp('perth inferno|sydney sirens', HOCKEY_TEAMS);
    const host = { ...pages({ [HOCKEY_LEAGUE.scoreboard]: board, [HOCKEY_LEAGUE.streams]: streams, [embed(watch)]: embedInfo }), now: () => now, webSearchPage: () => undefined };
    const found = await findGames(perth!, new AbortController().signal, false, host);
    expect(found.games.map((g) => [g.title, g.startMs, g.listings[0]?.source])).toEqual([
      ['Sydney Sirens at Perth Inferno', Date.parse('2026-10-04T06:00:00Z'), 'Ice Hockey Australia · AWIHL (In progress)'],
    ]);
    expect(gameAction(found.games[0]!)?.label).toBe(watched ? 'Watch on YouTube' : 'View listing');
  });
});
