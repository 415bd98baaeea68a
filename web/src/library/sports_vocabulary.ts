// The sports vocabulary on the page's side: the same sports, leagues and clubs as the core's
// document, the facts a text names, how a search reads against them, the sports scope a catalog
// query carries, the pay-per-view word rule and the formatting of a match-up of two clubs.
// Aliases compare as whole token runs after one normalisation (NFKC, lower case, runs of letters
// and digits); nothing is fuzzy beyond the prefix rule for leftover query words.

export const VOCABULARY_VERSION = '2026-11-07.1';
export const SCOPE_WINDOW_MS = 604_800_000;
const SCOPE_STEP_MS = 1_800_000;
const MAX_SCOPE_TIME = 8.64e15;
export const INVALID_SCOPE = 'Invalid sports scope.';

export interface Sport { id: string; label: string; evidenceAliases: string[]; queryAliases: string[]; literalExpansionAliases: string[] }
export interface League {
  id: string; sportId: string; label: string; evidenceAliases: string[]; queryAliases: string[];
  programmeContextAliases: string[]; programmeRequiredAliases: string[];
}
export interface Team { id: string; leagueId: string; label: string; evidenceAliases: string[]; queryAliases: string[]; contextualAliases: string[] }

const same = (aliases: string[]): { evidenceAliases: string[]; queryAliases: string[] } =>
  ({ evidenceAliases: aliases, queryAliases: aliases });

export const SPORTS: readonly Sport[] = [
  { id: 'american-football', label: 'American Football', ...same(['american football', 'gridiron']), literalExpansionAliases: ['football'] },
  { id: 'baseball', label: 'Baseball', ...same(['baseball']), literalExpansionAliases: [] },
  { id: 'basketball', label: 'Basketball', ...same(['basketball']), literalExpansionAliases: [] },
  { id: 'soccer', label: 'Soccer', ...same(['soccer', 'association football']), literalExpansionAliases: [] },
  { id: 'hockey', label: 'Hockey', ...same(['hockey', 'ice hockey']), literalExpansionAliases: [] },
];

const league = (id: string, sportId: string, label: string, query: string[], extraEvidence: string[] = [],
  programmeContextAliases: string[] = [], programmeRequiredAliases: string[] = []): League =>
  ({ id, sportId, label, evidenceAliases: [...query, ...extraEvidence], queryAliases: query, programmeContextAliases, programmeRequiredAliases });

export const LEAGUES: readonly League[] = [
  league('nfl', 'american-football', 'NFL', ['nfl', 'national football league'], ['nflnetwork', 'nflredzone']),
  league('college-football', 'american-football', 'College Football',
    ['college football', 'ncaa football', 'naia football', 'ncaaf', 'ncaa fb'], [],
    ['acc digital network', 'atlantic coast conference'], ['football']),
  league('mlb', 'baseball', 'MLB', ['mlb', 'major league baseball']),
  league('nba', 'basketball', 'NBA', ['nba', 'national basketball association']),
  league('wnba', 'basketball', 'WNBA', ['wnba', 'women s national basketball association', 'womens national basketball association']),
  league('college-basketball', 'basketball', 'College Basketball',
    ['college basketball', 'ncaa basketball', 'naia basketball', 'ncaab', 'ncaa bb']),
  league('nhl', 'hockey', 'NHL', ['nhl', 'national hockey league']),
  league('mls', 'soccer', 'MLS', ['mls', 'major league soccer']),
  league('premier-league', 'soccer', 'English Premier League', ['epl', 'english premier league']),
  league('uefa-champions-league', 'soccer', 'UEFA Champions League', ['uefa champions league']),
];

const NFL_CLUBS = [
  'Arizona Cardinals', 'Atlanta Falcons', 'Baltimore Ravens', 'Buffalo Bills', 'Carolina Panthers', 'Chicago Bears',
  'Cincinnati Bengals', 'Cleveland Browns', 'Dallas Cowboys', 'Denver Broncos', 'Detroit Lions', 'Green Bay Packers',
  'Houston Texans', 'Indianapolis Colts', 'Jacksonville Jaguars', 'Kansas City Chiefs', 'Las Vegas Raiders',
  'Los Angeles Chargers', 'Los Angeles Rams', 'Miami Dolphins', 'Minnesota Vikings', 'New England Patriots',
  'New Orleans Saints', 'New York Giants', 'New York Jets', 'Philadelphia Eagles', 'Pittsburgh Steelers',
  'San Francisco 49ers', 'Seattle Seahawks', 'Tampa Bay Buccaneers', 'Tennessee Titans', 'Washington Commanders',
];
const MLB_CLUBS = [
  'Arizona Diamondbacks', 'Athletics', 'Atlanta Braves', 'Baltimore Orioles', 'Boston Red Sox', 'Chicago Cubs',
  'Chicago White Sox', 'Cincinnati Reds', 'Cleveland Guardians', 'Colorado Rockies', 'Detroit Tigers', 'Houston Astros',
  'Kansas City Royals', 'Los Angeles Angels', 'Los Angeles Dodgers', 'Miami Marlins', 'Milwaukee Brewers',
  'Minnesota Twins', 'New York Mets', 'New York Yankees', 'Philadelphia Phillies', 'Pittsburgh Pirates',
  'San Diego Padres', 'San Francisco Giants', 'Seattle Mariners', 'St. Louis Cardinals', 'Tampa Bay Rays',
  'Texas Rangers', 'Toronto Blue Jays', 'Washington Nationals',
];
// Nicknames of two words; every other club's nickname is the last word of its label.
const TWO_WORD_NICKNAMES = new Set(['Red Sox', 'White Sox', 'Blue Jays']);
const ALIASES_OF: Readonly<Record<string, string[]>> = {
  Athletics: ['Oakland Athletics'],
  'Los Angeles Angels': ['Los Angeles Angels', 'Los Angeles Angels of Anaheim'],
};

function club(leagueId: string, label: string): Team {
  const words = label.split(' ');
  const lastTwo = words.slice(-2).join(' ');
  const aliases = ALIASES_OF[label] ?? [label];
  return {
    id: `${leagueId}-${label.toLowerCase().replaceAll('.', '').replaceAll(' ', '-')}`,
    leagueId,
    label,
    ...same(aliases),
    contextualAliases: [TWO_WORD_NICKNAMES.has(lastTwo) ? lastTwo : words[words.length - 1]!],
  };
}

export const TEAMS: readonly Team[] = [...NFL_CLUBS.map((l) => club('nfl', l)), ...MLB_CLUBS.map((l) => club('mlb', l))];

// --- tokens and indexes ----------------------------------------------------------------------

export function fold(text: string): string {
  return text.normalize('NFKC').toLowerCase();
}

export function sportsTokens(text: string): string[] {
  return fold(text).match(/[\p{L}\p{N}]+/gu) ?? [];
}

type Kind = 'sport' | 'league' | 'team' | 'literal-expansion';
interface Entry { words: string[]; kind: Kind; id: string }
type Index = Map<string, Entry[]>;

function indexOf(entries: Entry[]): Index {
  const index: Index = new Map();
  for (const entry of entries) {
    if (entry.words.length === 0) continue;
    const list = index.get(entry.words[0]!) ?? [];
    list.push(entry);
    index.set(entry.words[0]!, list);
  }
  // Longest first; equal lengths keep their order.
  for (const list of index.values()) list.sort((a, b) => b.words.length - a.words.length);
  return index;
}

const entries = (kind: Kind, id: string, aliases: string[]): Entry[] =>
  aliases.map((alias) => ({ words: sportsTokens(alias), kind, id }));

const INDEXES = {
  evidence: indexOf([
    ...SPORTS.flatMap((s) => entries('sport', s.id, s.evidenceAliases)),
    ...LEAGUES.flatMap((l) => entries('league', l.id, l.evidenceAliases)),
    ...TEAMS.flatMap((t) => entries('team', t.id, t.evidenceAliases)),
  ]),
  contextual: indexOf(TEAMS.flatMap((t) => entries('team', t.id, t.contextualAliases))),
  programmeContext: indexOf(LEAGUES.flatMap((l) => entries('league', l.id, l.programmeContextAliases))),
  programmeRequired: indexOf(LEAGUES.flatMap((l) => entries('league', l.id, l.programmeRequiredAliases))),
  query: indexOf([
    ...SPORTS.flatMap((s) => [...entries('sport', s.id, s.queryAliases), ...entries('literal-expansion', s.id, s.literalExpansionAliases)]),
    ...LEAGUES.flatMap((l) => entries('league', l.id, l.queryAliases)),
    ...TEAMS.flatMap((t) => entries('team', t.id, t.queryAliases)),
  ]),
  nflClubs: indexOf(TEAMS.filter((t) => t.leagueId === 'nfl')
    .flatMap((t) => entries('team', t.id, [...t.evidenceAliases, ...t.contextualAliases]))),
};

function matchesAt(tokens: string[], at: number, entry: Entry): boolean {
  return at + entry.words.length <= tokens.length && entry.words.every((word, i) => tokens[at + i] === word);
}

// Every entry of the index that matches at the position, longest first.
function found(index: Index, tokens: string[], at: number): Entry[] {
  return (index.get(tokens[at]!) ?? []).filter((entry) => matchesAt(tokens, at, entry));
}

// --- facts -----------------------------------------------------------------------------------

export interface Facts {
  sports: Set<string>;
  leagues: Set<string>;
  teams: Set<string>;
  programmeContexts: Set<string>;
  programmeEvidence: Set<string>;
}

export function emptyFacts(): Facts {
  return { sports: new Set(), leagues: new Set(), teams: new Set(), programmeContexts: new Set(), programmeEvidence: new Set() };
}

const LEAGUE_BY_ID = new Map(LEAGUES.map((l) => [l.id, l]));
const TEAM_BY_ID = new Map(TEAMS.map((t) => [t.id, t]));
const SPORT_IDS = new Set(SPORTS.map((s) => s.id));

// A team brings its league, a league its sport.
function addFact(facts: Facts, kind: Kind, id: string): void {
  if (kind === 'team') {
    facts.teams.add(id);
    addFact(facts, 'league', TEAM_BY_ID.get(id)!.leagueId);
  } else if (kind === 'league') {
    facts.leagues.add(id);
    facts.sports.add(LEAGUE_BY_ID.get(id)!.sportId);
  } else {
    facts.sports.add(id);
  }
}

export function factsOf(texts: readonly string[], extra?: Facts): Facts {
  const facts = emptyFacts();
  const tokenised = texts.map(sportsTokens);
  for (const tokens of tokenised) {
    for (let at = 0; at < tokens.length; at += 1) {
      for (const entry of found(INDEXES.evidence, tokens, at)) addFact(facts, entry.kind, entry.id);
      for (const entry of found(INDEXES.programmeContext, tokens, at)) facts.programmeContexts.add(entry.id);
      for (const entry of found(INDEXES.programmeRequired, tokens, at)) facts.programmeEvidence.add(entry.id);
    }
  }
  if (extra) {
    for (const key of Object.keys(facts) as (keyof Facts)[]) for (const id of extra[key]) facts[key].add(id);
  }
  // A nickname names its club only where the club's league is named already.
  for (const tokens of tokenised) {
    for (let at = 0; at < tokens.length; at += 1) {
      for (const entry of found(INDEXES.contextual, tokens, at)) {
        if (facts.leagues.has(TEAM_BY_ID.get(entry.id)!.leagueId)) addFact(facts, 'team', entry.id);
      }
    }
  }
  return facts;
}

// --- query plan and matching -----------------------------------------------------------------

export interface Plan {
  literal: string;
  bareFootball: boolean;
  semantic: { kind: Kind; id: string }[];
  remaining: string[];
  specific: boolean;
}

export interface Facet { sport?: string; league?: string }

export function planOf(query: string): Plan {
  const literal = fold(query.trim()).trim();
  const tokens = sportsTokens(query);
  const semantic: Plan['semantic'] = [];
  const remaining: string[] = [];
  for (let at = 0; at < tokens.length;) {
    const longest = found(INDEXES.query, tokens, at)[0];
    if (longest) {
      semantic.push({ kind: longest.kind, id: longest.id });
      at += longest.words.length;
    } else {
      remaining.push(tokens[at]!);
      at += 1;
    }
  }
  return { literal, bareFootball: literal === 'football', semantic, remaining, specific: semantic.some((e) => e.kind !== 'literal-expansion') };
}

const facetChosen = (facet: Facet): boolean => Boolean(facet.sport || facet.league);

export function facetMatches(facts: Facts, facet: Facet): boolean {
  return (!facet.sport || facts.sports.has(facet.sport)) && (!facet.league || facts.leagues.has(facet.league));
}

export function matchesQuery(plan: Plan, texts: readonly string[], facts: Facts, semanticOnly: boolean, facet: Facet): boolean {
  if (plan.literal === '') return true;
  if (!plan.specific && !(semanticOnly && !facetChosen(facet))) {
    if (plan.bareFootball) {
      if (facts.sports.has('soccer') && texts.some((text) => sportsTokens(text).includes('football'))) return true;
    } else if (texts.some((text) => fold(text).includes(plan.literal))) {
      return true;
    }
  }
  if (plan.semantic.length === 0) return false;
  const named = plan.semantic.every(({ kind, id }) =>
    kind === 'team' ? facts.teams.has(id) : kind === 'league' ? facts.leagues.has(id) : facts.sports.has(id));
  if (!named) return false;
  const words = texts.flatMap(sportsTokens);
  return plan.remaining.every((rest) => words.some((word) => word.startsWith(rest)));
}

export function isSpecific(query: string, facet: Facet): boolean {
  return facetChosen(facet) || planOf(query).specific;
}

// --- programmes ------------------------------------------------------------------------------

export interface Programme { title: string; description?: string | null; categories: readonly string[] }

const subset = (a: Set<string>, b: Set<string>): boolean => [...a].every((id) => b.has(id));

// The texts that speak for a programme: all of them, or, for a chosen sport or league and for
// "football" alone, the title and the categories that add no sport the title lacks.
function programmeTexts(programme: Programme, facet: Facet, plan: Plan): string[] {
  if (!facetChosen(facet) && !plan.bareFootball) {
    return [programme.title, programme.description ?? '', ...programme.categories];
  }
  const titleSports = factsOf([programme.title]).sports;
  const kept = programme.categories.filter((c) => titleSports.size === 0 || subset(factsOf([c]).sports, titleSports));
  return [programme.title, ...kept];
}

/** What a programme is about, read in the light of the channel that shows it. */
export function programmeFacts(programme: Programme, channel: Facts, facet: Facet, plan: Plan): Facts {
  const texts = programmeTexts(programme, facet, plan);
  const own = factsOf(texts);
  const extra = emptyFacts();
  // A league's programme word ("football") on a programme of its context (its network) makes it
  // that league's programme, unless another sport or league is named.
  for (const l of LEAGUES) {
    const context = own.programmeContexts.has(l.id) || channel.programmeContexts.has(l.id);
    if (own.programmeEvidence.has(l.id) && context && subset(own.sports, new Set([l.sportId])) &&
      subset(own.leagues, new Set([l.id]))) {
      addFact(extra, 'league', l.id);
    }
  }
  const named = { sports: new Set([...own.sports, ...extra.sports]), leagues: new Set([...own.leagues, ...extra.leagues]) };
  for (const id of channel.leagues) {
    const sport = LEAGUE_BY_ID.get(id)!.sportId;
    const taken = named.leagues.size > 0 ? named.leagues.has(id) : named.sports.size === 0 || named.sports.has(sport);
    if (taken) addFact(extra, 'league', id);
  }
  for (const id of channel.sports) if (named.sports.size === 0 || named.sports.has(id)) extra.sports.add(id);
  for (const id of channel.teams) if (extra.leagues.has(TEAM_BY_ID.get(id)!.leagueId)) extra.teams.add(id);
  return factsOf(texts, extra);
}

/** The texts a programme is matched on: its own alone when it names another sport or league than
 *  the channel, else together with the channel's. */
export function programmeMatchTexts(programme: Programme, channelTexts: readonly string[], channel: Facts,
  facet: Facet, plan: Plan): string[] {
  const texts = programmeTexts(programme, facet, plan);
  const own = factsOf(texts);
  const conflicting = (own.leagues.size > 0 && !subset(channel.leagues, own.leagues)) ||
    (own.sports.size > 0 && !subset(channel.sports, own.sports));
  return conflicting ? texts : [...texts, ...channelTexts];
}

// --- scope -----------------------------------------------------------------------------------

export interface SportsScope {
  sport?: string;
  league?: string;
  includePpv: boolean;
  windowStartMs: number;
  windowEndMs: number;
  vocabularyVersion: string;
}

const withFacet = (facet: Facet): Facet => ({
  ...(facet.sport ? { sport: facet.sport } : {}),
  ...(facet.league ? { league: facet.league } : {}),
});

/** The scope a query carries; none for a blank query without a chosen sport or league. The
 *  window starts at the half hour, so repeated queries within it share one scope. */
export function sportsScope(query: string, facet: Facet, nowMs: number): SportsScope | undefined {
  if (query.trim() === '' && !facetChosen(facet)) return undefined;
  const start = Math.floor(nowMs / SCOPE_STEP_MS) * SCOPE_STEP_MS;
  return {
    ...withFacet(facet),
    includePpv: isSpecific(query, facet),
    windowStartMs: start,
    windowEndMs: start + SCOPE_WINDOW_MS,
    vocabularyVersion: VOCABULARY_VERSION,
  };
}

/**
 * A sport and league as they may come back from saved state: each absent or a known id, and the
 * league one of the sport's; throws INVALID_SCOPE.
 */
export function checkFacet(sport: unknown, league: unknown): Facet {
  const bad = (): never => { throw new Error(INVALID_SCOPE); };
  const optionalId = (value: unknown): string | undefined => {
    if (value === undefined || value === null) return undefined;
    return typeof value === 'string' ? value : bad();
  };
  const sportId = optionalId(sport);
  const leagueId = optionalId(league);
  if (sportId !== undefined && !SPORT_IDS.has(sportId)) bad();
  if (leagueId !== undefined) {
    const known = LEAGUE_BY_ID.get(leagueId);
    if (!known || (sportId !== undefined && known.sportId !== sportId)) bad();
  }
  return { ...(sportId ? { sport: sportId } : {}), ...(leagueId ? { league: leagueId } : {}) };
}

const SCOPE_KEYS = new Set(['sport', 'league', 'includePpv', 'windowStartMs', 'windowEndMs', 'vocabularyVersion']);
const scopeTime = (value: unknown): value is number =>
  Number.isSafeInteger(value) && Math.abs(value as number) <= MAX_SCOPE_TIME;

/** A scope as it may come back from saved state, checked against the query; throws INVALID_SCOPE. */
export function checkScope(scope: unknown, query: string): SportsScope {
  const bad = (): never => { throw new Error(INVALID_SCOPE); };
  if (typeof scope !== 'object' || scope === null || Object.getPrototypeOf(scope) !== Object.prototype) bad();
  const s = scope as Record<string, unknown>;
  if (!Object.keys(s).every((key) => SCOPE_KEYS.has(key))) bad();
  const { sport, league: leagueId } = checkFacet(s['sport'], s['league']);
  const includePpv = s['includePpv'] ?? false;
  if (typeof includePpv !== 'boolean') bad();
  const start = s['windowStartMs'];
  const end = s['windowEndMs'];
  if (!scopeTime(start) || !scopeTime(end) || end <= start || end - start > SCOPE_WINDOW_MS) bad();
  if (s['vocabularyVersion'] !== VOCABULARY_VERSION) bad();
  const facet = withFacet({ ...(sport ? { sport } : {}), ...(leagueId ? { league: leagueId } : {}) });
  if (includePpv && !isSpecific(query, facet)) bad();
  return { ...facet, includePpv: includePpv as boolean, windowStartMs: start as number, windowEndMs: end as number, vocabularyVersion: VOCABULARY_VERSION };
}

// --- pay-per-view ----------------------------------------------------------------------------

export function isPpvText(text: string): boolean {
  const tokens = sportsTokens(text);
  return tokens.some((token, i) => /^ppv[0-9]*$/.test(token) || token === 'payperview' ||
    (tokens[i + 1] !== undefined && tokens[i + 2] !== undefined &&
      ((token === 'pay' && tokens[i + 1] === 'per' && tokens[i + 2] === 'view') ||
        (token === 'p' && tokens[i + 1] === 'p' && tokens[i + 2] === 'v'))));
}

export function isPpvRow(row: { name: string; category: string; originalCategory?: string; ppv?: boolean }): boolean {
  return row.ppv === true || isPpvText(row.name) || isPpvText(row.category) || isPpvText(row.originalCategory ?? '');
}

// --- match-ups -------------------------------------------------------------------------------

const SEPARATORS = new Set(['v', 'v.', 'vs', 'vs.', 'versus', '@', 'at']);

interface ClubSpan { id: string; start: number; end: number }

// The two different NFL clubs of a text, where exactly two are named and only a match-up
// separator stands between them.
function nflClubSpans(text: string): [ClubSpan, ClubSpan] | undefined {
  const spans = [...text.matchAll(/[\p{L}\p{N}]+/gu)].map((m) => ({ word: fold(m[0]), start: m.index, end: m.index + m[0].length }));
  const tokens = spans.map((s) => s.word);
  const clubs: ClubSpan[] = [];
  for (let at = 0; at < tokens.length;) {
    const longest = found(INDEXES.nflClubs, tokens, at)[0];
    if (!longest) { at += 1; continue; }
    clubs.push({ id: longest.id, start: spans[at]!.start, end: spans[at + longest.words.length - 1]!.end });
    at += longest.words.length;
  }
  if (clubs.length !== 2 || clubs[0]!.id === clubs[1]!.id) return undefined;
  const [first, second] = clubs as [ClubSpan, ClubSpan];
  return SEPARATORS.has(text.slice(first.end, second.start).trim().toLowerCase()) ? [first, second] : undefined;
}

/** The ids of the two NFL clubs of a match-up in the text, in the text's order; none otherwise. */
export function nflMatchUpClubs(text: string): [string, string] | undefined {
  const clubs = nflClubSpans(text);
  return clubs && [clubs[0].id, clubs[1].id];
}

/** "packers @ bears tonight" in an NFL context reads "Green Bay Packers @ Chicago Bears tonight". */
export function matchUp(text: string, facts: Facts): string | undefined {
  if (!facts.leagues.has('nfl')) return undefined;
  const clubs = nflClubSpans(text);
  if (!clubs) return undefined;
  const [first, second] = clubs;
  return text.slice(0, first.start) + TEAM_BY_ID.get(first.id)!.label + text.slice(first.end, second.start) +
    TEAM_BY_ID.get(second.id)!.label + text.slice(second.end);
}
