import { readFileSync } from 'node:fs';
import { REPLY_CHECKS } from '../native/commands';
import { describe, expect, it } from 'vitest';
import { CatalogQueryError, checkReply, checkRequest, type PageRequest } from './catalog_query';
import {
  checkScope, emptyFacts, factsOf, INVALID_SCOPE, isPpvRow, isPpvText, LEAGUES, matchesQuery, matchUp, planOf,
  programmeFacts, programmeMatchTexts, SPORTS, sportsScope, sportsTokens, TEAMS, VOCABULARY_VERSION, type Facet,
} from './sports_vocabulary';

// A page as the library receives it: checked by the command map, then against its request.
const checkedReply = (request: Parameters<typeof checkReply>[0], page: unknown) =>
  checkReply(request, REPLY_CHECKS.query_catalog_page(page, { query: request }));

// The core compiles the same vocabulary from this document.
const core = JSON.parse(readFileSync(new URL('../../../src/catalog/vocabulary/sports_vocabulary.json', import.meta.url).pathname, 'utf8'));

describe('sports vocabulary', () => {
  it('is the core document, entry for entry', () => {
    expect(VOCABULARY_VERSION).toBe(core.vocabularyVersion);
    const pick = (entry: Record<string, unknown>, keys: string[]) =>
      Object.fromEntries(keys.map((key) => [key, entry[key] ?? []]));
    const sportKeys = ['id', 'evidenceAliases', 'queryAliases', 'literalExpansionAliases'];
    const leagueKeys = ['id', 'sportId', 'evidenceAliases', 'queryAliases', 'programmeContextAliases', 'programmeRequiredAliases'];
    const teamKeys = ['id', 'leagueId', 'evidenceAliases', 'queryAliases', 'contextualAliases'];
    expect(SPORTS.map((s) => pick({ ...s }, sportKeys))).toEqual(core.sports.map((s: Record<string, unknown>) => pick(s, sportKeys)));
    expect(LEAGUES.map((l) => pick({ ...l }, leagueKeys))).toEqual(core.leagues.map((l: Record<string, unknown>) => pick(l, leagueKeys)));
    expect(TEAMS.map((t) => pick({ ...t }, teamKeys))).toEqual(core.teams.map((t: Record<string, unknown>) => pick(t, teamKeys)));
    expect(TEAMS.map((t) => t.label)).toEqual(core.teams.map((t: { label: string }) => t.label));
  });

  it.each([
    ["Women's National-Basketball", ['women', 's', 'national', 'basketball']],
    ['ＮＢＡ TV', ['nba', 'tv']],
    ['  ', []],
  ])('tokenises %j', (text, tokens) => {
    expect(sportsTokens(text)).toEqual(tokens);
  });

  it.each([
    ['a league brings its sport', ['NBA TV'], ['basketball'], ['nba'], []],
    ['a club brings league and sport', ['Dallas Cowboys Preview'], ['american-football'], ['nfl'], ['nfl-dallas-cowboys']],
    ['a nickname alone names no club', ['Bears Weekly'], [], [], []],
    ['a nickname names its club beside its league', ['NFL Bears'], ['american-football'], ['nfl'], ['nfl-chicago-bears']],
    ['an alias never spans two texts', ['english', 'premier league'], [], [], []],
  ])('facts: %s', (_name, texts, sports, leagues, teams) => {
    const facts = factsOf(texts);
    expect([...facts.sports].sort()).toEqual(sports);
    expect([...facts.leagues].sort()).toEqual(leagues);
    expect([...facts.teams].sort()).toEqual(teams);
  });

  it('finds the programme words of a league', () => {
    const facts = factsOf(['ACC Digital Network', 'Football tonight']);
    expect([...facts.programmeContexts]).toEqual(['college-football']);
    expect([...facts.programmeEvidence]).toEqual(['college-football']);
    expect(facts.leagues.size).toBe(0);
  });
});

describe('query matching', () => {
  const none: Facet = {};
  it.each([
    // "football" alone is no specific question.
    ['football', ['EPL Football'], false, true],
    ['football', ['NFL Network'], false, true],
    ['football', ['Football Kitchen'], false, false],
    // Club names are asked in full; a nickname finds by substring only.
    ['packers', ['Packers Weekly'], false, true],
    ['packers', ['Chicago Bears'], false, false],
    // A specific question needs its leftover words as starts of words.
    ['nba lakers', ['NBA: Lakers at Celtics'], true, true],
    ['nba lakers', ['NBA TV'], true, false],
    ['nba lak', ['NBA: Lakers at Celtics'], true, true],
    ['', ['Anything'], false, true],
    ['sky sp', ['Sky Sports'], false, true],
  ])('%j against %j', (query, texts, specific, matches) => {
    const plan = planOf(query);
    expect(plan.specific).toBe(specific);
    expect(matchesQuery(plan, texts, factsOf(texts), false, none)).toBe(matches);
  });

  it('reads the longest alias first and keeps what is left', () => {
    const plan = planOf('  National Football League  tonight ');
    expect(plan.literal).toBe('national football league  tonight');
    expect(plan.semantic).toEqual([{ kind: 'league', id: 'nfl' }]);
    expect(plan.remaining).toEqual(['tonight']);
    expect(planOf('Football').bareFootball).toBe(true);
  });

  it('asks only for a semantic match while no facet is chosen', () => {
    const plan = planOf('sky');
    expect(matchesQuery(plan, ['Sky Sports'], emptyFacts(), true, none)).toBe(false);
    expect(matchesQuery(plan, ['Sky Sports'], emptyFacts(), true, { sport: 'soccer' })).toBe(true);
  });
});

describe('sports scope', () => {
  const now = 1_700_000_123_456;
  const start = 1_699_999_200_000;  // the half hour before
  it('starts at the half hour, runs a week and includes pay-per-view only for a specific question', () => {
    expect(sportsScope('  ', {}, now)).toBeUndefined();
    expect(sportsScope('news', {}, now)).toEqual({
      includePpv: false, windowStartMs: start, windowEndMs: start + 604_800_000, vocabularyVersion: VOCABULARY_VERSION,
    });
    expect(sportsScope('', { league: 'nba' }, now)).toMatchObject({ league: 'nba', includePpv: true });
    expect(sportsScope('dallas cowboys', {}, now)?.includePpv).toBe(true);
    expect(sportsScope('football', {}, now)?.includePpv).toBe(false);
  });

  const valid = { sport: 'basketball', league: 'nba', includePpv: true, windowStartMs: 0, windowEndMs: 604_800_000, vocabularyVersion: VOCABULARY_VERSION };
  it.each([
    ['an unknown key', { ...valid, team: 'x' }, ''],
    ['an unknown sport', { ...valid, sport: 'curling', league: null }, ''],
    ['a league of another sport', { ...valid, sport: 'soccer' }, ''],
    ['an unknown league', { ...valid, league: 'xfl' }, ''],
    ['a text for includePpv', { ...valid, includePpv: 'yes' }, ''],
    ['an empty window', { ...valid, windowEndMs: 0 }, ''],
    ['a window of a week and 1 ms', { ...valid, windowEndMs: 604_800_001 }, ''],
    ['an unsafe time', { ...valid, windowStartMs: 1.5 }, ''],
    ['a time past the range', { ...valid, windowStartMs: 8.64e15 - 1, windowEndMs: 8.64e15 + 1 }, ''],
    ['another vocabulary', { ...valid, vocabularyVersion: '2020-01-01.1' }, ''],
    ['pay-per-view for a plain search', { ...valid, sport: null, league: null }, 'news'],
    ['an array', [], ''],
  ])('refuses %s', (_name, scope, query) => {
    expect(() => checkScope(scope, query)).toThrow(INVALID_SCOPE);
  });

  it('normalises what it accepts', () => {
    expect(checkScope({ ...valid, sport: null }, '')).toEqual({
      league: 'nba', includePpv: true, windowStartMs: 0, windowEndMs: 604_800_000, vocabularyVersion: VOCABULARY_VERSION,
    });
    expect(checkScope({ includePpv: true, windowStartMs: -5, windowEndMs: 5, vocabularyVersion: VOCABULARY_VERSION }, 'nfl'))
      .toMatchObject({ includePpv: true, windowStartMs: -5 });
  });
});

describe('pay-per-view words and match-ups', () => {
  it.each([
    ['P.P.V. Fight Night', true],
    ['UFC PPV2', true],
    ['Pay-Per-View', true],
    ['payperview events', true],
    ['Happy view', false],
    ['PPVX', false],
    ['pay per', false],
  ])('%j is pay-per-view: %s', (text, ppv) => {
    expect(isPpvText(text)).toBe(ppv);
  });

  it('marks a row by its flag or any of its texts', () => {
    expect(isPpvRow({ name: 'Arena', category: 'Sports', ppv: true })).toBe(true);
    expect(isPpvRow({ name: 'Arena', category: 'Sports', originalCategory: 'PPV Events' })).toBe(true);
    expect(isPpvRow({ name: 'Arena', category: 'Sports' })).toBe(false);
  });

  const nfl = factsOf(['NFL']);
  it.each([
    ['packers @ bears tonight', nfl, 'Green Bay Packers @ Chicago Bears tonight'],
    ['Live: Dallas Cowboys vs. Giants', nfl, 'Live: Dallas Cowboys vs. New York Giants'],
    ['Chiefs vs Chiefs', nfl, undefined],
    ['Bills v Jets v Rams', nfl, undefined],
    ['Bills and Jets', nfl, undefined],
    ['packers @ bears tonight', emptyFacts(), undefined],
  ])('match-up of %j', (text, facts, shown) => {
    expect(matchUp(text, facts)).toBe(shown);
  });
});

describe('the sports scope of a catalog page', () => {
  const scope = { sport: 'basketball', includePpv: false, windowStartMs: 0, windowEndMs: 3_600_000, vocabularyVersion: VOCABULARY_VERSION };
  const request = (change: Record<string, unknown>): PageRequest & { requestId: string } =>
    ({ schemaVersion: 1, requestId: 'r-1', query: '', filter: 'all', sort: 'name', pageSize: 50, ...change }) as PageRequest & { requestId: string };
  it.each<[string, Record<string, unknown>, boolean]>([
    ['a scope', { sports: scope }, true],
    ['a scope at a guide revision', { sports: scope, expectedGuideRevision: '0' }, true],
    ['no scope', { sports: null }, true],
    ['a guide revision without a scope', { expectedGuideRevision: '3' }, false],
    ['a malformed guide revision', { sports: scope, expectedGuideRevision: '03' }, false],
    ['a scope of another vocabulary', { sports: { ...scope, vocabularyVersion: 'x' } }, false],
    ['pay-per-view for a plain search', { sports: { ...scope, sport: null, includePpv: true }, query: 'news' }, false],
  ])('request with %s', (_name, change, accepted) => {
    const check = () => checkRequest(request(change));
    if (accepted) expect(check).not.toThrow(); else expect(check).toThrow(CatalogQueryError);
  });

  const reply = (change: Record<string, unknown>) => ({
    schemaVersion: 1, requestId: 'r-1', catalogRevision: '3', viewRevision: '1', queryVersion: `v1-${'a'.repeat(64)}`,
    totalCount: 0, startIndex: 0, anchorIndex: null, rows: [], after: null, ...change,
  });
  it('takes a guide revision exactly from a sports page', () => {
    expect(checkedReply(request({ sports: scope }), reply({ guideRevision: '7' })).guideRevision).toBe('7');
    expect(() => checkedReply(request({ sports: scope }), reply({}))).toThrow(CatalogQueryError);
    expect(() => checkedReply(request({}), reply({ guideRevision: '7' }))).toThrow(CatalogQueryError);
  });
});

describe('programmes in their channel', () => {
  const plan = planOf('');
  it.each<[string, { title: string; categories: string[] }, string[], Facet, string[], string[]]>([
    // The league's programme word on its network's channel makes it that league's programme.
    ['a league programme by its network', { title: 'Football tonight', categories: [] }, ['ACC Digital Network'], {},
      ['american-football'], ['college-football']],
    ['another sport named keeps the channel league out', { title: 'Ice Hockey Live', categories: [] }, ['NBA TV'], {},
      ['hockey'], []],
    ['a programme naming nothing takes the channel facts', { title: 'Game 3', categories: [] }, ['NBA TV'], {},
      ['basketball'], ['nba']],
    ['with a chosen sport, categories of another sport are dropped',
      { title: 'NBA Finals', categories: ['Soccer'] }, ['Sports'], { sport: 'basketball' }, ['basketball'], ['nba']],
  ])('%s', (_name, programme, channelTexts, facet, sports, leagues) => {
    const facts = programmeFacts(programme, factsOf(channelTexts), facet, plan);
    expect([...facts.sports].sort()).toEqual(sports);
    expect([...facts.leagues].sort()).toEqual(leagues);
  });

  it('matches a programme alone when it names another league than its channel', () => {
    const channel = factsOf(['NBA TV']);
    expect(programmeMatchTexts({ title: 'WNBA Tonight', categories: [] }, ['NBA TV'], channel, {}, plan))
      .toEqual(['WNBA Tonight', '']);
    expect(programmeMatchTexts({ title: 'Game 3', description: 'Lakers', categories: ['Sports'] }, ['NBA TV'], channel, {}, plan))
      .toEqual(['Game 3', 'Lakers', 'Sports', 'NBA TV']);
  });
});
