import { describe, expect, it } from 'vitest';
import {
  ILLINOIS_TEXTS,
  MAX_TEAMS,
  TEAM_DIRECTORY,
  TEAM_TEXTS,
  checkTeam,
  checkTeams,
  editTeam,
  followTeam,
  illinoisDirectory,
  moveTeam,
  normalName,
  readIllinoisDirectory,
  searchDirectory,
  searchSummary,
  teamsOfFacet,
  type FollowedTeam,
} from './followed_teams';

const team = (id: string, extra: Partial<FollowedTeam> = {}): FollowedTeam =>
  ({ id, name: `Team ${id}`, sport: 'Soccer', location: 'Peoria, IL', ...extra });

describe('followed team records', () => {
  it('trims the texts and keeps the optional members', () => {
    expect(checkTeam({ id: 'manual-1', name: '  Peoria  City ', sport: 'Soccer', location: 'Peoria', league: 'USL', scheduleUrl: 'https://club.example/schedule?x=%20' }))
      .toEqual({ id: 'manual-1', name: 'Peoria  City', sport: 'Soccer', location: 'Peoria', league: 'USL', scheduleUrl: 'https://club.example/schedule?x=%20' });
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['an upper-case id', { id: 'Manual-1' }, TEAM_TEXTS.id],
    ['a blank name', { name: '   ' }, TEAM_TEXTS.details],
    ['a control character', { sport: 'Soc\u0007cer' }, TEAM_TEXTS.details],
    ['a name over 160 bytes', { name: 'é'.repeat(81) }, TEAM_TEXTS.details],
    ['an unknown member', { colour: 'red' }, TEAM_TEXTS.details],
    ['a schedule address that does not parse', { scheduleUrl: 'not an address' }, TEAM_TEXTS.linkInvalid],
    ['a schedule address with a fragment', { scheduleUrl: 'https://club.example/schedule#june' }, TEAM_TEXTS.linkPrivate],
    ['a stray percent', { scheduleUrl: 'https://club.example/50%off' }, TEAM_TEXTS.linkPrivate],
    ['sign-in details', { broadcasterUrl: 'https://me:secret@club.example/tv' }, TEAM_TEXTS.linkPrivate],
    ['plain HTTP', { broadcasterUrl: 'http://club.example/tv' }, TEAM_TEXTS.linkPrivate],
  ])('refuses %s', (_name, change, message) => {
    expect(() => checkTeam({ ...team('manual-1'), ...change })).toThrow(message);
  });

  it('follows at most 128 teams and never the same team twice, whatever its case or accents', () => {
    const full = Array.from({ length: MAX_TEAMS }, (_, i) => team(`t${i}`));
    expect(() => followTeam(full, team('one-more'))).toThrow(TEAM_TEXTS.tooMany);
    expect(() => checkTeams([...full, team('one-more')])).toThrow(TEAM_TEXTS.tooMany);
    const followed = [team('a', { name: 'Canton Little Giants', level: 'High school', league: 'Mid-Illini' })];
    expect(() => followTeam(followed, team('b', { name: 'CANTON  little-giants', level: 'high school', league: 'Mid-Illiní', location: 'peoria il' })))
      .toThrow(TEAM_TEXTS.duplicate);
    expect(followTeam(followed, team('c', { name: 'Canton Little Giants', level: 'High school' }))).toHaveLength(2);
    expect(() => checkTeams([team('a'), team('a', { name: 'Other' })])).toThrow(TEAM_TEXTS.id);
  });

  it('lets a directory team change only its addresses, and reorders', () => {
    const teams = [team('a'), team('b', { name: 'Bees' })];
    const edited = editTeam(teams, 'a', { name: 'Renamed', scheduleUrl: 'https://a.example/s' }, true);
    expect(edited[0]).toEqual({ ...team('a'), scheduleUrl: 'https://a.example/s' });
    expect(editTeam(edited, 'a', { name: 'Renamed', sport: 'Soccer', location: 'Peoria, IL' }, false)[0]).toEqual({ ...team('a'), name: 'Renamed' });
    expect(() => editTeam(teams, 'a', { name: 'bees', sport: 'soccer', location: 'Peoria IL' }, false)).toThrow(TEAM_TEXTS.duplicate);
    expect(moveTeam(teams, 'b', -1).map((t) => t.id)).toEqual(['b', 'a']);
    expect(moveTeam(teams, 'b', 1).map((t) => t.id)).toEqual(['a', 'b']);
  });

  it('reads names in one normal form', () => {
    expect(normalName("  Women’s  Basketball—Peoria's Ñandú ")).toBe('womens basketball peorias nandu');
  });
});

describe('teams of a sport and league', () => {
  it('keeps the teams of the chosen sport and league, any of them when none is chosen', () => {
    const teams = [
      team('a', { sport: 'American Football', league: 'NFL' }), team('b', { sport: 'Girls Basketball', league: 'Mid-Illini Conference' }),
      team('c', { sport: 'Basketball', league: 'NBA' }), team('d', { sport: 'Soccer' }),
    ];
    expect(teamsOfFacet(teams, undefined, undefined).map((t) => t.id)).toEqual(['a', 'b', 'c', 'd']);
    expect(teamsOfFacet(teams, 'Basketball', undefined).map((t) => t.id)).toEqual(['b', 'c']);
    expect(teamsOfFacet(teams, 'Basketball', 'NBA').map((t) => t.id)).toEqual(['c']);
    expect(teamsOfFacet(teams, 'American Football', 'NFL').map((t) => t.id)).toEqual(['a']);
  });
});

describe('team directory search', () => {
  it('has every NFL club, the fixed teams and one team per school sport, each id once', () => {
    expect(TEAM_DIRECTORY.filter((t) => t.league === 'NFL')).toHaveLength(32);
    expect(TEAM_DIRECTORY.find((t) => t.name === 'Green Bay Packers')).toMatchObject({ sport: 'American Football', location: 'Green Bay', level: 'Pro' });
    expect(TEAM_DIRECTORY.filter((t) => t.name === 'Pekin Dragons')).toHaveLength(9);
    expect(TEAM_DIRECTORY.find((t) => t.id === 'illinois-state-redbirds-football')?.league).toBe('Missouri Valley Football Conference');
    expect(new Set(TEAM_DIRECTORY.map((t) => t.id)).size).toBe(TEAM_DIRECTORY.length);
    for (const { aliases: _aliases, networkSlug: _slug, ...entry } of TEAM_DIRECTORY) expect(checkTeam(entry)).toEqual(entry);
  });

  it.each<[string, string[], number]>([
    ['bears', ['Chicago Bears'], 1],
    ['chicago b', ['Chicago Bears', 'Chicago Cubs', 'Chicago White Sox', 'Chicago Bulls', 'Chicago Blackhawks'], 5],
    ['pekin girls bask', ['Pekin Dragons'], 1],
    ['fighting ihsa', [], 0],
    ['potters wrestling ihsa', ['Morton Potters'], 1],
    ['chicago illinois', ['Chicago Cubs', 'Chicago White Sox', 'Chicago Bulls', 'Chicago Blackhawks', 'Chicago House AC'], 5],
  ])('%s', (query, names, total) => {
    const result = searchDirectory(query);
    expect(result.teams.map((t) => t.name)).toEqual(names);
    expect(result.total).toBe(total);
  });

  it('puts teams whose name starts with the query first and lists at most 24', () => {
    const result = searchDirectory('illinois');
    expect(result.total).toBeGreaterThan(24);
    expect(result.teams).toHaveLength(24);
    expect(result.teams[0]?.name).toBe('Illinois Fighting Illini');
    expect(searchSummary('illinois', result.total)).toBe('Showing 24 matches. Add a school name or sport to narrow your search.');
    expect([searchSummary('', 0), searchSummary('x', 0), searchSummary('x', 1), searchSummary('x', 2)]).toEqual([
      'Search by name, sport, league or place.', 'No directory matches. You can add the team manually.', '1 match', '2 matches',
    ]);
  });
});

const DIRECTORY_PAGE = 'https://association.example/data/school/conferences.htm';
const directoryHtml = `
  <h1>Conferences</h1>
  <h2>Heart of Illinois</h2><p><b>Member Schools</b></p>
  <ul><li><a href="/data/school/schools/1234.htm">El Paso (El Paso-Gridley)</a></li>
      <li><a href="https://association.example/data/school/schools/0456.htm">Eureka</a></li>
      <li><a href="/data/school/schools/12345.htm">Too Many Digits</a></li></ul>
  <h2>No Members Here</h2><p>News</p><a href="/data/school/schools/9999.htm">Ignored</a>
  <h2>Sangamo &amp; River</h2><p><strong>Member Schools</strong></p><a href='/data/school/schools/0777.htm'>Athens</a>`;

describe('Illinois high school directory', () => {
  it('reads member schools under their conference headings', () => {
    expect(readIllinoisDirectory(directoryHtml, DIRECTORY_PAGE)).toEqual([
      { number: '1234', label: 'El Paso (El Paso-Gridley)', city: 'El Paso', conference: 'Heart of Illinois' },
      { number: '0456', label: 'Eureka', city: 'Eureka', conference: 'Heart of Illinois' },
      { number: '0777', label: 'Athens', city: 'Athens', conference: 'Sangamo & River' },
    ]);
  });

  it('reads the page once, never for a two-letter query, and refuses a page from elsewhere', async () => {
    let reads = 0;
    const lookup = illinoisDirectory(DIRECTORY_PAGE, async (address) => {
      reads += 1;
      return { pageUrl: address, html: directoryHtml };
    });
    const signal = new AbortController().signal;
    expect(await lookup('el', signal)).toEqual([]);
    expect(reads).toBe(0);
    const teams = await lookup('el paso girls', signal);
    expect(teams.map((t) => t.id)).toEqual(['high-school-ihsa-1234-girls-basketball', 'high-school-ihsa-1234-girls-volleyball', 'high-school-ihsa-1234-girls-soccer']);
    expect(teams[0]).toMatchObject({ name: 'El Paso (El Paso-Gridley)', location: 'El Paso, IL', level: 'High school', league: 'Heart of Illinois' });
    expect((await lookup('eureka', signal)).length).toBe(9);
    expect(reads).toBe(1);

    const moved = illinoisDirectory(DIRECTORY_PAGE, async (address) => ({ pageUrl: address, responseUrl: 'https://other.example/', html: directoryHtml }));
    await expect(moved('eureka', signal)).rejects.toThrow(ILLINOIS_TEXTS.unexpected);
    const empty = illinoisDirectory(DIRECTORY_PAGE, async (address) => ({ pageUrl: address, html: '<h2>x</h2>' }));
    await expect(empty('eureka', signal)).rejects.toThrow(ILLINOIS_TEXTS.unavailable);
  });
});
