// Followed sports teams: the record the settings document keeps in `favoriteTeams`, its limits,
// the built-in team directory and its search, the state high-school association's directory
// page, and the list changes (follow, edit, reorder, remove) the settings and My Teams apply.
import { utf8Length } from '../native/reply_checks';
import { TEAMS } from './sports_vocabulary';

export const MAX_TEAMS = 128;
export const MAX_SEARCH_RESULTS = 24;
const MAX_TEXT_BYTES = 160;
const MAX_ADDRESS_BYTES = 2_048;

export interface FollowedTeam {
  id: string;
  name: string;
  sport: string;
  location: string;
  level?: string;
  league?: string;
  scheduleUrl?: string;
  broadcasterUrl?: string;
}

export const TEAM_TEXTS = {
  tooMany: 'Save up to 128 favorite teams.',
  id: 'Invalid or duplicate team ID.',
  details: 'Check the team details.',
  linkInvalid: 'Enter a valid HTTPS schedule link.',
  linkPrivate: 'Enter a public HTTPS schedule link without sign-in details.',
  duplicate: 'You already follow this team.',
} as const;

const TEXT_KEYS = ['name', 'sport', 'location', 'level', 'league'] as const;
const ADDRESS_KEYS = ['scheduleUrl', 'broadcasterUrl'] as const;
const TEAM_KEYS: readonly string[] = ['id', ...TEXT_KEYS, ...ADDRESS_KEYS];
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

const fail = (message: string): never => {
  throw new Error(message);
};

/** NFKD, lower case, accents and apostrophes removed, other runs of non-letters one space. */
export function normalName(text: string): string {
  return text
    .normalize('NFKD')
    .toLowerCase()
    .replace(/[\p{M}'’]/gu, '')
    .replace(/[^\p{L}\p{N}]+/gu, ' ')
    .trim();
}

function teamText(value: unknown): string {
  if (typeof value !== 'string') return fail(TEAM_TEXTS.details);
  const text = value.trim();
  const bytes = utf8Length(text);
  if (text === '' || bytes === undefined || bytes > MAX_TEXT_BYTES || CONTROL.test(text)) fail(TEAM_TEXTS.details);
  return text;
}

/** A public HTTPS address for a team's listings, as it is kept. */
export function teamAddress(value: unknown): string {
  if (typeof value !== 'string') return fail(TEAM_TEXTS.linkInvalid);
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return fail(TEAM_TEXTS.linkInvalid);
  }
  const bytes = utf8Length(value);
  if (
    bytes === undefined || bytes > MAX_ADDRESS_BYTES || !/^https:\/\//i.test(value) || url.hostname === '' ||
    /[\s\\#]/.test(value) || /%(?![0-9a-fA-F]{2})/.test(value) || url.username !== '' || url.password !== ''
  ) {
    fail(TEAM_TEXTS.linkPrivate);
  }
  return value;
}

/** One team record checked and trimmed; unknown members refuse it. */
export function checkTeam(value: unknown): FollowedTeam {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return fail(TEAM_TEXTS.details);
  const record = value as Record<string, unknown>;
  if (Object.keys(record).some((key) => !TEAM_KEYS.includes(key))) fail(TEAM_TEXTS.details);
  const id = record['id'];
  if (typeof id !== 'string' || !/^[a-z0-9-]{1,128}$/.test(id)) fail(TEAM_TEXTS.id);
  const team: FollowedTeam = { id: id as string, name: teamText(record['name']), sport: teamText(record['sport']), location: teamText(record['location']) };
  for (const key of ['level', 'league'] as const) if (record[key] !== undefined) team[key] = teamText(record[key]);
  for (const key of ADDRESS_KEYS) if (record[key] !== undefined) team[key] = teamAddress(record[key]);
  return team;
}

/** The settings document's list: at most 128 valid teams with unique ids. */
export function checkTeams(value: unknown): FollowedTeam[] {
  if (value === undefined) return [];
  if (!Array.isArray(value)) return fail(TEAM_TEXTS.details);
  if (value.length > MAX_TEAMS) fail(TEAM_TEXTS.tooMany);
  const teams = value.map(checkTeam);
  if (new Set(teams.map((team) => team.id)).size !== teams.length) fail(TEAM_TEXTS.id);
  return teams;
}

/** Two teams are the same when their names, sports, places, levels and leagues read alike. */
export const teamKey = (team: Pick<FollowedTeam, 'name' | 'sport' | 'location' | 'level' | 'league'>): string =>
  JSON.stringify(TEXT_KEYS.map((key) => normalName(team[key] ?? '')));

/** The list with `team` added at its end; refused over the limit or when it is already followed. */
export function followTeam(teams: readonly FollowedTeam[], candidate: unknown): FollowedTeam[] {
  const team = checkTeam(candidate);
  if (teams.length >= MAX_TEAMS) fail(TEAM_TEXTS.tooMany);
  if (teams.some((other) => other.id === team.id)) fail(TEAM_TEXTS.id);
  if (teams.some((other) => teamKey(other) === teamKey(team))) fail(TEAM_TEXTS.duplicate);
  return [...teams, team];
}

/**
 * The list with one team replaced by its edit. A team from the directory keeps its details;
 * only its two addresses change.
 */
export function editTeam(teams: readonly FollowedTeam[], id: string, edit: Partial<Omit<FollowedTeam, 'id'>>, fromDirectory: boolean): FollowedTeam[] {
  const index = teams.findIndex((team) => team.id === id);
  if (index < 0) return fail(TEAM_TEXTS.id);
  const current = teams[index]!;
  const next: Record<string, unknown> = fromDirectory ? { ...current } : { id, name: current.name, sport: current.sport, location: current.location, ...edit };
  if (fromDirectory) for (const key of ADDRESS_KEYS) next[key] = edit[key];
  for (const key of Object.keys(next)) if (next[key] === undefined || next[key] === '') delete next[key];
  const team = checkTeam(next);
  if (teams.some((other, at) => at !== index && teamKey(other) === teamKey(team))) fail(TEAM_TEXTS.duplicate);
  return teams.map((other, at) => (at === index ? team : other));
}

export function moveTeam(teams: readonly FollowedTeam[], id: string, by: -1 | 1): FollowedTeam[] {
  const index = teams.findIndex((team) => team.id === id);
  const target = index + by;
  if (index < 0 || target < 0 || target >= teams.length) return [...teams];
  const moved = [...teams];
  [moved[index], moved[target]] = [moved[target]!, moved[index]!];
  return moved;
}

export const removeTeam = (teams: readonly FollowedTeam[], id: string): FollowedTeam[] => teams.filter((team) => team.id !== id);

// --- the built-in directory ------------------------------------------------------------------

/** A team the search offers, with what else it is known as. */
export interface DirectoryTeam extends FollowedTeam {
  aliases: string[];
  /** The school's page on the high-school streaming network, for high-school teams. */
  networkSlug?: string;
}

const HIGH_SCHOOL_SPORTS: ReadonlyArray<[string, string]> = [
  ['football', 'American Football'], ['boys-basketball', 'Boys Basketball'], ['girls-basketball', 'Girls Basketball'],
  ['girls-volleyball', 'Girls Volleyball'], ['boys-soccer', 'Boys Soccer'], ['girls-soccer', 'Girls Soccer'],
  ['baseball', 'Baseball'], ['softball', 'Softball'], ['wrestling', 'Wrestling'],
];
const COLLEGE_SPORTS: ReadonlyArray<[string, string]> = [
  ['football', 'American Football'], ['mens-basketball', 'Men’s Basketball'], ['womens-basketball', 'Women’s Basketball'],
  ['womens-volleyball', 'Women’s Volleyball'], ['baseball', 'Baseball'], ['softball', 'Softball'],
];
export const HIGH_SCHOOL_CONFERENCE = 'Mid-Illini Conference';

interface School {
  id: string;
  name: string;
  location: string;
  aliases: string[];
  league: string;
  footballLeague?: string;
  networkSlug?: string;
}

const COLLEGES: readonly School[] = [
  { id: 'illinois-fighting-illini', name: 'Illinois Fighting Illini', location: 'Champaign, IL', aliases: ['Illinois', 'Fighting Illini', 'University of Illinois'], league: 'Big Ten' },
  {
    id: 'illinois-state-redbirds', name: 'Illinois State Redbirds', location: 'Normal, IL', aliases: ['Illinois State', 'ISU Redbirds'],
    league: 'Missouri Valley Conference', footballLeague: 'Missouri Valley Football Conference',
  },
];

const highSchool = (key: string, name: string, town: string, schoolName: string): School => ({
  id: `${key}-high-school`, name, location: `${town}, IL`, aliases: [schoolName], league: HIGH_SCHOOL_CONFERENCE,
  networkSlug: `${schoolName.toLowerCase().replace(/[^a-z0-9]+/g, '-')}-${town.toLowerCase().replace(/[^a-z0-9]+/g, '-')}-il`,
});

const HIGH_SCHOOLS: readonly School[] = [
  highSchool('pekin', 'Pekin Dragons', 'Pekin', 'Pekin Community High School'),
  highSchool('dunlap', 'Dunlap Eagles', 'Dunlap', 'Dunlap High School'),
  highSchool('morton', 'Morton Potters', 'Morton', 'Morton High School'),
  highSchool('canton', 'Canton Little Giants', 'Canton', 'Canton High School'),
  highSchool('east-peoria', 'East Peoria Raiders', 'East Peoria', 'East Peoria Community High School'),
  highSchool('limestone', 'Limestone Rockets', 'Bartonville', 'Limestone Community High School'),
  highSchool('metamora', 'Metamora Redbirds', 'Metamora', 'Metamora Township High School'),
  highSchool('washington', 'Washington Panthers', 'Washington', 'Washington Community High School'),
];

const fixed = (id: string, name: string, sport: string, location: string, league: string, level: string): DirectoryTeam =>
  ({ id, name, sport, location, league, level, aliases: [] });

function schoolTeams(school: School, level: 'High school' | 'College', sports: ReadonlyArray<[string, string]>): DirectoryTeam[] {
  return sports.map(([key, sport]) => ({
    id: `${school.id}-${key}`, name: school.name, sport, location: school.location, level,
    league: key === 'football' && school.footballLeague ? school.footballLeague : school.league,
    aliases: school.aliases, ...(school.networkSlug ? { networkSlug: school.networkSlug } : {}),
  }));
}

export const TEAM_DIRECTORY: readonly DirectoryTeam[] = [
  ...TEAMS.filter((team) => team.leagueId === 'nfl').map((team) =>
    fixed(team.id, team.label, 'American Football', team.label.split(' ').slice(0, -1).join(' '), 'NFL', 'Pro')),
  fixed('mlb-chicago-cubs', 'Chicago Cubs', 'Baseball', 'Chicago, IL', 'MLB', 'Pro'),
  fixed('mlb-chicago-white-sox', 'Chicago White Sox', 'Baseball', 'Chicago, IL', 'MLB', 'Pro'),
  fixed('mlb-st-louis-cardinals', 'St. Louis Cardinals', 'Baseball', 'St. Louis, MO', 'MLB', 'Pro'),
  fixed('nba-chicago-bulls', 'Chicago Bulls', 'Basketball', 'Chicago, IL', 'NBA', 'Pro'),
  fixed('nhl-chicago-blackhawks', 'Chicago Blackhawks', 'Hockey', 'Chicago, IL', 'NHL', 'Pro'),
  fixed('college-iowa-hawkeyes-football', 'Iowa Hawkeyes', 'American Football', 'Iowa City, IA', 'Big Ten', 'College'),
  fixed('college-northwestern-wildcats-football', 'Northwestern Wildcats', 'American Football', 'Evanston, IL', 'Big Ten', 'College'),
  fixed('bradley-braves-mens-basketball', 'Bradley Braves', 'Men’s Basketball', 'Peoria, IL', 'Missouri Valley Conference', 'College'),
  fixed('bradley-braves-womens-basketball', 'Bradley Braves', 'Women’s Basketball', 'Peoria, IL', 'Missouri Valley Conference', 'College'),
  fixed('peoria-city-soccer', 'Peoria City', 'Soccer', 'Peoria, IL', 'USL League Two', 'Pre-professional'),
  fixed('chicago-house-ac-mens-soccer', 'Chicago House AC', 'Men’s Soccer', 'Chicago, IL', 'Midwest Premier League', 'Semi-pro'),
  ...COLLEGES.flatMap((school) => schoolTeams(school, 'College', COLLEGE_SPORTS)),
  ...HIGH_SCHOOLS.flatMap((school) => schoolTeams(school, 'High school', HIGH_SCHOOL_SPORTS)),
];

const words = (text: string) => normalName(text).split(' ').filter((word) => word !== '');

/** Every query word starts some word of the text. */
const everyWordStarts = (query: readonly string[], text: readonly string[]) =>
  query.every((word) => text.some((candidate) => candidate.startsWith(word)));

function searchText(team: DirectoryTeam): string[] {
  const location = team.location.endsWith(', IL') ? `${team.location} ${team.location.replace(/, IL$/, ', Illinois')}` : team.location;
  const parts = [team.name, ...team.aliases, team.sport, location, team.league ?? '', team.level ?? ''];
  if (team.level === 'High school') parts.push(HIGH_SCHOOL_CONFERENCE, 'IHSA');
  return words(parts.join(' '));
}

export interface TeamSearch {
  teams: DirectoryTeam[];
  /** Every match, of which at most 24 are listed. */
  total: number;
}

/** The directory's matches for a query, the closest names first, at most 24. */
export function searchDirectory(query: string, directory: readonly DirectoryTeam[] = TEAM_DIRECTORY): TeamSearch {
  const asked = words(query);
  if (asked.length === 0) return { teams: [], total: 0 };
  const phrase = asked.join(' ');
  const close = (team: DirectoryTeam) =>
    [team.name, ...team.aliases].some((name) => { const n = normalName(name); return n === phrase || n.startsWith(`${phrase} `); });
  const matches = directory.filter((team) => everyWordStarts(asked, searchText(team)));
  const ordered = [...matches.filter(close), ...matches.filter((team) => !close(team))];
  return { teams: ordered.slice(0, MAX_SEARCH_RESULTS), total: matches.length };
}

export function searchSummary(query: string, total: number): string {
  if (query.trim() === '') return 'Search by name, sport, league or place.';
  if (total === 0) return 'No directory matches. You can add the team manually.';
  if (total > MAX_SEARCH_RESULTS) return `Showing ${MAX_SEARCH_RESULTS} matches. Add a school name or sport to narrow your search.`;
  return `${total} ${total === 1 ? 'match' : 'matches'}`;
}

// --- the high-school association's directory page --------------------------------------------

export const ILLINOIS_TEXTS = {
  checking: 'Checking the Illinois high school directory…',
  unexpected: 'Unexpected Illinois directory page.',
  unavailable: 'Illinois school directory is unavailable.',
  noMatch: 'No Illinois school matches. Try a school name or city.',
  failed: 'The Illinois school directory is unavailable. Try again or add the team manually.',
} as const;
export const ILLINOIS_MIN_QUERY = 3;
export const ILLINOIS_DELAY_MS = 300;

export interface DirectorySchool {
  number: string;
  label: string;
  city: string;
  conference: string;
}

const decode = (html: string) =>
  html.replace(/<[^>]*>/g, '').replace(/&nbsp;/g, ' ').replace(/&amp;/g, '&').replace(/&#39;|&apos;/g, "'").replace(/&quot;/g, '"')
    .replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/\s+/g, ' ').trim();

const fitsBytes = (text: string, max: number) => (utf8Length(text) ?? Infinity) <= max;

/** The member schools listed under each conference heading of the association's directory page. */
export function readIllinoisDirectory(html: string, pageUrl: string): DirectorySchool[] {
  const schools: DirectorySchool[] = [];
  const sections = html.split(/<h2\b[^>]*>/i).slice(1);
  for (const section of sections) {
    const end = section.search(/<\/h2>/i);
    if (end < 0) continue;
    const conference = decode(section.slice(0, end));
    if (conference === '' || !fitsBytes(conference, 160)) continue;
    const members = /<p\b[^>]*>\s*<(b|strong)\b[^>]*>\s*Member Schools\s*<\/\1>/i.exec(section);
    if (!members) continue;
    for (const link of section.slice(members.index).matchAll(/<a\b[^>]*href\s*=\s*["']([^"']+)["'][^>]*>([\s\S]*?)<\/a>/gi)) {
      let path: string;
      try {
        path = new URL(link[1]!, pageUrl).pathname;
      } catch {
        continue;
      }
      const number = /^\/data\/school\/schools\/(\d{4})\.htm$/.exec(path)?.[1];
      const label = decode(link[2]!);
      if (number === undefined || label === '' || !fitsBytes(label, 150)) continue;
      const open = label.indexOf(' (');
      schools.push({ number, label, city: open < 0 ? label : label.slice(0, open), conference });
    }
  }
  return schools;
}

/** The association's schools that match the query, one team per high-school sport, at most 24. */
export function matchIllinoisSchools(query: string, schools: readonly DirectorySchool[]): DirectoryTeam[] {
  const asked = words(query);
  const teams: DirectoryTeam[] = [];
  for (const school of schools) {
    for (const [key, sport] of HIGH_SCHOOL_SPORTS) {
      if (teams.length === MAX_SEARCH_RESULTS) return teams;
      const text = words(`${school.label} ${school.conference} ${sport} high school conference IHSA Illinois IL`);
      if (!everyWordStarts(asked, text)) continue;
      teams.push({
        id: `high-school-ihsa-${school.number}-${key}`, name: school.label, sport, location: `${school.city}, IL`,
        level: 'High school', league: school.conference, aliases: [],
      });
    }
  }
  return teams;
}

export interface DirectoryPage {
  pageUrl: string;
  responseUrl?: string;
  html: string;
}

/**
 * The association's directory, read once for the life of the page through `read` and kept;
 * a failed read is not kept, so the next search tries again.
 */
export function illinoisDirectory(address: string, read: (address: string, signal: AbortSignal) => Promise<DirectoryPage>) {
  let schools: Promise<DirectorySchool[]> | undefined;
  const load = async (signal: AbortSignal) => {
    const page = await read(address, signal);
    if (page.pageUrl !== address || (page.responseUrl !== undefined && page.responseUrl !== address)) fail(ILLINOIS_TEXTS.unexpected);
    const found = readIllinoisDirectory(page.html, address);
    if (found.length === 0) fail(ILLINOIS_TEXTS.unavailable);
    return found;
  };
  return async (query: string, signal: AbortSignal): Promise<DirectoryTeam[]> => {
    if (words(query).join(' ').length < ILLINOIS_MIN_QUERY) return [];
    schools ??= load(signal).catch((error: unknown) => {
      schools = undefined;
      throw error;
    });
    return matchIllinoisSchools(query, await schools);
  };
}

/** The teams of a chosen sport and league (labels as the sports selectors show them; none: any). */
export function teamsOfFacet(teams: readonly FollowedTeam[], sport: string | undefined, league: string | undefined): FollowedTeam[] {
  const words = (text: string) => normalName(text).split(' ');
  return teams.filter((team) =>
    (sport === undefined || words(team.sport).includes(words(sport).at(-1)!)) &&
    (league === undefined || normalName(team.league ?? '') === normalName(league)));
}
