// The game finder: where a followed team's next games can be watched. It looks in the saved
// programme guide, in the Free TV channels and in the team's official schedule and broadcaster
// pages (read through the core's page inspection), merges what they say by start time and
// match-up, and, when the next game still has no watch address, asks a plain web search for
// more official pages. The search box starts it for a typed match-up or a known team's name.
import { normalName, TEAM_DIRECTORY, type FollowedTeam } from './followed_teams';

export const GAME_TEXTS = {
  needsApp: 'Game lookup requires the installed app.',
  redirected: 'The listing redirected to another publisher.',
  searchUnavailable: 'Web search is temporarily unavailable.',
  searchInvalid: 'Invalid search page.',
  checking: 'Checking official game listings…',
  matching: 'Matching games',
  failed: 'Game listings could not be checked right now.',
  none: 'No matching game was found in the listings checked.',
} as const;

export const BEFORE_NOW_MS = 14_400_000;
export const AFTER_NOW_MS = 14 * 86_400_000;
const GUIDE_SPAN_MS = 7 * 86_400_000;
export const FIND_LIMIT_MS = 12_000;
export const WEB_SEARCH_LIMIT_MS = 10_000;
const MAX_GAMES = 30;
const MAX_TITLE = 256;

export interface GameListing {
  source: string;
  watchUrl?: string;
  listingUrl?: string;
  broadcast?: { startMs: number; endMs: number };
  guideChannel?: { id: string; sourceId: string; stopMs: number };
  sportEvidence?: string[];
}

export interface Game {
  title: string;
  startMs: number;
  listings: GameListing[];
}

export interface ChannelMatch {
  id: string;
  name: string;
}

export interface GameSearch {
  games: Game[];
  channels: ChannelMatch[];
  unavailable: number;
  webSearch?: 'checked' | 'unavailable';
}

// --- titles and match-ups ----------------------------------------------------------------------

const NOT_A_GAME = /\b(?:pre game|pregame|post game|postgame|highlights?|preview|recap|replay)\b/;

/** True for titles about a game rather than of it: pre-game, post-game, highlights and the like. */
export const isAboutGame = (title: string): boolean => NOT_A_GAME.test(normalName(title));

/** The two sides of a match-up title, sorted and joined with "|"; none for anything else. */
export function matchUpKey(title: string): string | undefined {
  if (isAboutGame(title)) return undefined;
  const sides = title.split(/ (?:at|vs\.?|versus|@) /i);
  if (sides.length !== 2) return undefined;
  const names = sides.map((side) => normalName(side.slice(side.lastIndexOf(': ') + 1)));
  if (names.some((name) => name.length < 2 || !/\p{L}/u.test(name)) || names[0] === names[1]) return undefined;
  return names.sort().join('|');
}

/** Whether `text` names `name` as whole words, in the name normal form. */
export const namesTeam = (text: string, name: string): boolean => ` ${normalName(text)} `.includes(` ${normalName(name)} `);

// The words that name a sport, and the league names that imply one.
const SPORT_WORDS: ReadonlyMap<string, string> = new Map([
  ['football', 'football'], ['nfl', 'football'], ['basketball', 'basketball'], ['nba', 'basketball'], ['wnba', 'basketball'],
  ['baseball', 'baseball'], ['mlb', 'baseball'], ['softball', 'softball'], ['soccer', 'soccer'], ['mls', 'soccer'],
  ['hockey', 'hockey'], ['nhl', 'hockey'], ['volleyball', 'volleyball'], ['wrestling', 'wrestling'],
]);

const sportsNamed = (text: string): Set<string> =>
  new Set(normalName(text).split(' ').flatMap((word) => (SPORT_WORDS.has(word) ? [SPORT_WORDS.get(word)!] : [])));

/** The one sport a team plays, as the sport words read it. */
export const teamSport = (team: Pick<FollowedTeam, 'sport'>): string | undefined => [...sportsNamed(team.sport)][0];

/** The texts name the team's sport and no other one. */
export function fitsSport(texts: readonly string[], team: Pick<FollowedTeam, 'sport'>): boolean {
  const sport = teamSport(team);
  const named = sportsNamed(texts.join(' '));
  if (sport === undefined) return true;
  return named.has(sport) && named.size === 1;
}

export const inWindow = (startMs: number, nowMs: number): boolean => startMs >= nowMs - BEFORE_NOW_MS && startMs <= nowMs + AFTER_NOW_MS;

// --- the saved guide ---------------------------------------------------------------------------

export interface GuideProgramme {
  title: string;
  startMs: number;
  stopMs: number;
  categories: ReadonlyArray<{ text: string }>;
  appChannelId: string;
  catalogSourceId: string;
}

/**
 * The guide programme query the finder asks: every guide, the team's name, 50 rows. The core hides
 * adult channels only within a history scope (it refuses the flag without one), so the finder
 * drops them from the answer itself (`savedGuideProgrammes`).
 */
export function guideQuery(team: Pick<FollowedTeam, 'name'>, nowMs: number) {
  const windowStartMs = nowMs - BEFORE_NOW_MS;
  return {
    guideSourceId: '', appChannelIds: [] as string[], windowStartMs, windowEndMs: windowStartMs + GUIDE_SPAN_MS,
    search: team.name, pageSize: 50, cursor: null,
  };
}

const ADULT = /xxx|adult/;

/**
 * The programmes of a guide page the finder can use: those of a saved channel that is not adult
 * (by its category, as the catalog's own test reads it) and that have a stop.
 */
export function savedGuideProgrammes(
  page: Readonly<Record<string, unknown>>,
  channel: (sourceId: string, channelId: string) => { category: string } | undefined,
): GuideProgramme[] {
  const programmes = Array.isArray(page['programs']) ? (page['programs'] as Array<Record<string, unknown>>) : [];
  return programmes.flatMap((p) => {
    const { title, startMs, stopMs, categories, appChannelId, catalogSourceId } = p;
    if (typeof title !== 'string' || !Number.isSafeInteger(startMs) || !Number.isSafeInteger(stopMs) ||
      typeof appChannelId !== 'string' || typeof catalogSourceId !== 'string' || !Array.isArray(categories)) return [];
    const saved = channel(catalogSourceId, appChannelId);
    if (saved === undefined || ADULT.test(saved.category.normalize('NFKC').toLowerCase())) return [];
    return [{ title, startMs: startMs as number, stopMs: stopMs as number, categories: categories as GuideProgramme['categories'], appChannelId, catalogSourceId }];
  });
}

/** The programmes that are one of the team's games, each a game with its guide listing. */
export function guideGames(programmes: readonly GuideProgramme[], team: FollowedTeam): Game[] {
  return programmes
    .filter((programme) => [...programme.title].length <= MAX_TITLE && namesTeam(programme.title, team.name) && !isAboutGame(programme.title) &&
      fitsSport([programme.title, ...programme.categories.map((category) => category.text)], team))
    .map((programme) => ({
      title: programme.title,
      startMs: programme.startMs,
      listings: [{
        source: 'Saved Guide',
        broadcast: { startMs: programme.startMs, endMs: programme.stopMs },
        guideChannel: { id: programme.appChannelId, sourceId: programme.catalogSourceId, stopMs: programme.stopMs },
      }],
    }));
}

// --- schema.org events on a page ---------------------------------------------------------------

const MAX_SCRIPTS = 24;
const MAX_SCRIPT_CHARS = 256_000;
const MAX_NODES = 500;
const WALKED = ['@graph', 'itemListElement', 'item', 'mainEntity', 'subEvent'];
const DATE_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2})$/;
const BARE_PATHS = new Set(['live', 'watch', 'stream', 'sports', 'schedule', 'video']);
const LIVE_WINDOW_MS = 90 * 60_000;
const LONGEST_BROADCAST_MS = 12 * 3_600_000;

type Node = Record<string, unknown>;
const isNode = (value: unknown): value is Node => typeof value === 'object' && value !== null && !Array.isArray(value);
const asList = (value: unknown): unknown[] => (Array.isArray(value) ? value : value === undefined ? [] : [value]);
const types = (node: Node) => asList(node['@type']).filter((t): t is string => typeof t === 'string');
const nameOf = (value: unknown): string => (typeof value === 'string' ? value : isNode(value) && typeof value['name'] === 'string' ? value['name'] : '');

/** The JSON-LD nodes of a page, walked through its lists and nested events. */
function jsonLdNodes(html: string): Node[] {
  const nodes: Node[] = [];
  const scripts = [...html.matchAll(/<script\b[^>]*type\s*=\s*["']application\/ld\+json["'][^>]*>([\s\S]*?)<\/script>/gi)].slice(0, MAX_SCRIPTS);
  for (const script of scripts) {
    const text = script[1]!;
    if (text.length > MAX_SCRIPT_CHARS) continue;
    let root: unknown;
    try {
      root = JSON.parse(text);
    } catch {
      continue;
    }
    const stack = asList(root);
    while (stack.length > 0 && nodes.length < MAX_NODES) {
      const node = stack.shift();
      if (Array.isArray(node)) stack.push(...node);
      if (!isNode(node)) continue;
      nodes.push(node);
      for (const key of WALKED) stack.push(...asList(node[key]));
    }
  }
  return nodes;
}

function eventStart(value: unknown): number | undefined {
  if (typeof value !== 'string' || !DATE_TIME.test(value)) return undefined;
  const ms = Date.parse(value);
  return Number.isFinite(ms) ? ms : undefined;
}

/** The event's own address on the page's origin when its video is a live broadcast of it. */
function eventWatchUrl(event: Node, startMs: number, page: URL): string | undefined {
  let url: URL;
  try {
    url = new URL(typeof event['url'] === 'string' ? event['url'] : '', page);
  } catch {
    return undefined;
  }
  const path = url.pathname.replace(/^\/+|\/+$/g, '');
  if (url.origin !== page.origin || path === '' || BARE_PATHS.has(path.toLowerCase())) return undefined;
  const live = asList(event['video']).filter(isNode).some((video) => asList(video['publication']).filter(isNode).some((publication) => {
    const begins = eventStart(publication['startDate']);
    const ends = eventStart(publication['endDate']);
    return publication['isLiveBroadcast'] === true && begins !== undefined && Math.abs(begins - startMs) <= LIVE_WINDOW_MS &&
      (ends === undefined || (ends >= begins && ends - begins <= LONGEST_BROADCAST_MS));
  }));
  return live ? url.href : undefined;
}

/** The team's games a page lists as schema.org sports events. */
export function schemaGames(html: string, pageUrl: string, team: FollowedTeam): Game[] {
  const page = new URL(pageUrl);
  const games: Game[] = [];
  for (const node of jsonLdNodes(html)) {
    if (!types(node).includes('SportsEvent')) continue;
    const title = typeof node['name'] === 'string' ? node['name'].trim() : '';
    const startMs = eventStart(node['startDate']);
    if (title === '' || [...title].length > MAX_TITLE || startMs === undefined) continue;
    if (/(?:Cancelled|Canceled|Postponed)$/.test(nameOf(node['eventStatus']))) continue;
    const sides = ['homeTeam', 'awayTeam', 'competitor'].flatMap((key) => asList(node[key]).map(nameOf));
    if (!sides.some((side) => side !== '' && namesTeam(side, team.name)) && !namesTeam(title, team.name)) continue;
    const evidence = [title, nameOf(node['sport']), typeof node['description'] === 'string' ? node['description'] : ''].filter((t) => t !== '');
    if (teamSport(team) !== undefined && !sportsNamed(evidence.join(' ')).has(teamSport(team)!)) continue;
    const watchUrl = eventWatchUrl(node, startMs, page);
    games.push({ title, startMs, listings: [{ source: page.hostname, listingUrl: page.href, ...(watchUrl ? { watchUrl } : {}), sportEvidence: evidence }] });
  }
  // A page address several events claim watches none of them.
  const claims = new Map<string, number>();
  for (const game of games) for (const listing of game.listings) if (listing.watchUrl) claims.set(listing.watchUrl, (claims.get(listing.watchUrl) ?? 0) + 1);
  for (const game of games) for (const listing of game.listings) if (listing.watchUrl && (claims.get(listing.watchUrl) ?? 0) > 1) delete listing.watchUrl;
  return games;
}

// --- merging -----------------------------------------------------------------------------------

const gameKey = (game: Game) => `${game.startMs}|${matchUpKey(game.title) ?? normalName(game.title)}`;
const listingKey = (listing: GameListing) => JSON.stringify([listing.source, listing.watchUrl ?? null, listing.listingUrl ?? null, listing.guideChannel?.id ?? null]);

/** The games inside the window, one per start time and match-up, with their distinct listings, by start. */
export function mergeGames(found: readonly Game[], nowMs: number): Game[] {
  const merged = new Map<string, Game>();
  for (const game of found) {
    if (!inWindow(game.startMs, nowMs)) continue;
    const key = gameKey(game);
    const known = merged.get(key);
    if (known === undefined) {
      merged.set(key, { ...game, listings: [...game.listings] });
      continue;
    }
    for (const listing of game.listings) if (!known.listings.some((other) => listingKey(other) === listingKey(listing))) known.listings.push(listing);
  }
  return [...merged.values()].sort((a, b) => a.startMs - b.startMs);
}

/** The first game not yet started, else the last one. */
export const nextGame = (games: readonly Game[], nowMs: number): Game | undefined => games.find((game) => game.startMs > nowMs) ?? games[games.length - 1];

// --- the web search ----------------------------------------------------------------------------

// The official domains whose pages a web search result may lead to (a setting).
export const OFFICIAL_DOMAINS: readonly string[] = [
  'nfl.com', 'mlb.com', 'nba.com', 'wnba.com', 'nhl.com', 'mlssoccer.com', 'uslleaguetwo.com', 'ncaa.com', 'bigten.org',
  'btn.com', 'mvc-sports.com', 'valley-football.org', 'ihsa.org', 'nfhsnetwork.com', 'maxpreps.com', 'espn.com', 'cbssports.com',
  'foxsports.com', 'nbcsports.com', 'peoriacityfc.com',
];
const MAX_RESULT_LINKS = 24;
const LINKS_PER_QUERY = 3;
const LINKS_IN_ALL = 6;

export function webSearchQueries(team: FollowedTeam): string[] {
  const who = [team.name, team.sport, team.location].join(' ');
  const highSchool = normalName(team.level ?? '') === 'high school';
  return [`${who} ${highSchool ? 'NFHS playoffs athletic schedule' : 'athletics official game schedule'}`, `${who} local TV station watch live game`];
}

const hostEndsWith = (host: string, domain: string) => host === domain || host.endsWith(`.${domain}`);

function officialLink(url: URL, teamOrigins: ReadonlySet<string>): boolean {
  if (url.protocol !== 'https:' || url.port !== '' || url.pathname.replace(/\/+$/, '') === '') return false;
  if (/^\/(?:user|users|u|people|profile)\//i.test(url.pathname) || url.pathname.startsWith('/@')) return false;
  const host = url.hostname.toLowerCase();
  return teamOrigins.has(url.origin) || OFFICIAL_DOMAINS.some((domain) => hostEndsWith(host, domain)) ||
    host.endsWith('.edu') || /(?:^|\.)k12\.[a-z]{2}\.us$/.test(host);
}

/** The official result links of one search page, redirect links unwrapped, at most `limit`. */
export function searchResultLinks(html: string, pageUrl: string, searchPage: string, teamOrigins: ReadonlySet<string>, limit = LINKS_PER_QUERY): string[] {
  const page = new URL(pageUrl);
  const asked = new URL(searchPage);
  if (page.origin !== asked.origin || page.pathname !== asked.pathname) throw new Error(GAME_TEXTS.searchInvalid);
  if (/<form\b[^>]*(?:challenge|anomaly)/i.test(html) || /anomaly-modal|challenge-form/i.test(html)) throw new Error(GAME_TEXTS.searchUnavailable);
  const links: string[] = [];
  const hrefs = [...html.matchAll(/<a\b[^>]*class\s*=\s*["'][^"']*result__a[^"']*["'][^>]*href\s*=\s*["']([^"']+)["']|<a\b[^>]*href\s*=\s*["']([^"']+)["'][^>]*class\s*=\s*["'][^"']*result__a/gi)]
    .slice(0, MAX_RESULT_LINKS);
  for (const match of hrefs) {
    let url: URL;
    try {
      url = new URL((match[1] ?? match[2]!).replace(/&amp;/g, '&'), page);
      const target = url.searchParams.get('uddg');
      if (url.origin === page.origin && target !== null) url = new URL(target);
    } catch {
      continue;
    }
    url.hash = '';
    if (officialLink(url, teamOrigins) && !links.includes(url.href)) links.push(url.href);
    if (links.length === limit) break;
  }
  return links;
}

// --- finding a team's games --------------------------------------------------------------------

export interface ReadPage {
  (address: string, signal: AbortSignal): Promise<{ pageUrl: string; html: string }>;
}

export interface FinderHost {
  installed(): boolean;
  now(): number;
  /** A public listing page through the core's page inspection. */
  readPage: ReadPage;
  /** The saved guide's programmes for a query (guideQuery); fails when the guide is unavailable. */
  searchGuide?(query: ReturnType<typeof guideQuery>, signal: AbortSignal): Promise<readonly GuideProgramme[]>;
  /** The Free TV channels of a sports query for the team's name. */
  searchChannels?(team: FollowedTeam, signal: AbortSignal): Promise<readonly ChannelMatch[]>;
  /** Official pages beyond the team's own (the local stations' websites). */
  extraSources?(): readonly string[];
  /** The plain-HTML web search page; without one the web search is unavailable. */
  webSearchPage?(): string | undefined;
  /** The weekly college-football TV schedule article, read for college football teams. */
  collegeFootballArticle?(): string | undefined;
  /** The high-school streaming network's origin; the built-in one without it. */
  streamingNetwork?(): string | undefined;
  /** The conference network's schedule page; the built-in one without it. */
  conferenceSchedule?(): string | undefined;
  /** The ice hockey league's pages; the built-in ones without it. */
  hockeyLeague?(): HockeyLeague;
}

// The built-in schedule and coverage pages of the two teams that carry none of their own (settings).
export const BUILT_IN_SOURCES: Readonly<Record<string, readonly string[]>> = {
  'bradley-braves-mens-basketball': ['https://bradleybraves.example/sports/mens-basketball/schedule'],
  'bradley-braves-womens-basketball': ['https://bradleybraves.example/sports/womens-basketball/schedule'],
};

function teamSources(team: FollowedTeam, host: FinderHost): string[] {
  const own = [team.scheduleUrl, team.broadcasterUrl].filter((url): url is string => url !== undefined);
  const sources = own.length > 0 ? own : [...(BUILT_IN_SOURCES[team.id] ?? [])];
  for (const extra of host.extraSources?.() ?? []) if (!sources.includes(extra)) sources.push(extra);
  return sources;
}

/** One signal for a step that ends at `ms` or when the caller aborts. */
function within(signal: AbortSignal, ms: number): { signal: AbortSignal; done: () => void } {
  const controller = new AbortController();
  const stop = () => controller.abort(signal.reason);
  signal.addEventListener('abort', stop, { once: true });
  const timer = setTimeout(() => controller.abort(new DOMException('Game listings took too long.', 'TimeoutError')), ms);
  return { signal: controller.signal, done: () => { clearTimeout(timer); signal.removeEventListener('abort', stop); } };
}

type PageGames = (html: string, pageUrl: string, team: FollowedTeam) => Game[];

async function readGames(address: string, team: FollowedTeam, host: FinderHost, signal: AbortSignal, read: PageGames = schemaGames): Promise<Game[]> {
  const page = await host.readPage(address, signal);
  return confirmWatchPages(read(page.html, page.pageUrl, team), page.pageUrl, team, host.readPage, signal);
}

/** The built-in pages of a college athletics site carry its coverage table besides their events. */
const builtInPageGames: PageGames = (html, pageUrl, team) => [...schemaGames(html, pageUrl, team), ...coverageGames(html, pageUrl, team)];

/** The games of the event pages a tournament page links for the team. */
async function tournamentGames(address: string, team: FollowedTeam, host: FinderHost, signal: AbortSignal): Promise<Game[]> {
  const page = await host.readPage(address, signal);
  const events = await Promise.allSettled(tournamentEventLinks(page.html, page.pageUrl, team).map(async (link) => {
    const event = await host.readPage(link, signal);
    return networkEventGames(event.html, event.pageUrl, team);
  }));
  return events.flatMap((outcome) => (outcome.status === 'fulfilled' ? outcome.value : []));
}

const playsCollegeFootball = (team: FollowedTeam) => normalName(team.level ?? '') === 'college' && teamSport(team) === 'football';

async function webSearch(team: FollowedTeam, host: FinderHost, origins: ReadonlySet<string>, nowMs: number, signal: AbortSignal): Promise<Game[]> {
  const searchPage = host.webSearchPage?.();
  if (searchPage === undefined) throw new Error(GAME_TEXTS.searchUnavailable);
  const links: string[] = [];
  for (const query of webSearchQueries(team)) {
    const search = new URL(searchPage);
    search.searchParams.set('q', query);
    const page = await host.readPage(search.href, signal);
    for (const link of searchResultLinks(page.html, page.pageUrl, searchPage, origins)) if (!links.includes(link) && links.length < LINKS_IN_ALL) links.push(link);
  }
  const pages = await Promise.allSettled(links.map((link) => readGames(link, team, host, signal)));
  return pages.flatMap((outcome) => (outcome.status === 'fulfilled' ? outcome.value : []))
    .filter((game) => inWindow(game.startMs, nowMs) && matchUpKey(game.title) !== undefined);
}

/** Where the team's games can be watched: up to 30 games by start, channels when wide, what failed. */
export async function findGames(team: FollowedTeam, signal: AbortSignal, wide: boolean, host: FinderHost): Promise<GameSearch> {
  if (!host.installed()) throw new Error(GAME_TEXTS.needsApp);
  const nowMs = host.now();
  const sources = teamSources(team, host);
  const article = host.collegeFootballArticle?.();
  const network = networkPages(team, host.streamingNetwork?.() ?? STREAMING_NETWORK);
  const conference = conferencePages(team, nowMs, host.conferenceSchedule?.() ?? CONFERENCE_SCHEDULE);
  const builtIn = new Set(BUILT_IN_SOURCES[team.id] ?? []);
  const step = within(signal, FIND_LIMIT_MS);
  let settled: Array<PromiseSettledResult<Game[]>>;
  let channels: readonly ChannelMatch[] = [];
  try {
    const channelSearch = wide && host.searchChannels ? host.searchChannels(team, step.signal) : Promise.resolve([]);
    [settled, channels] = await Promise.all([
      Promise.allSettled([
        ...(host.searchGuide ? [host.searchGuide(guideQuery(team, nowMs), step.signal).then((programmes) => guideGames(programmes, team))] : []),
        ...sources.map((address) => readGames(address, team, host, step.signal, builtIn.has(address) ? builtInPageGames : schemaGames)),
        ...(network.school !== undefined ? [readGames(network.school, team, host, step.signal, schoolPageGames)] : []),
        ...(network.tournament !== undefined ? [tournamentGames(network.tournament, team, host, step.signal)] : []),
        ...conference.map((address) => readGames(address, team, host, step.signal, conferenceGames)),
        ...(clubOf(team.name) !== undefined ? [hockeyGames(team, host, nowMs, step.signal)] : []),
        ...(article !== undefined && playsCollegeFootball(team) ? [readGames(article, team, host, step.signal, (html, url, t) => articleGames(html, url, t))] : []),
      ]),
      channelSearch.then((found) => found.filter((channel) => namesTeam(channel.name, team.name)), () => []),
    ]);
  } finally {
    step.done();
  }
  signal.throwIfAborted();
  const unavailable = settled.filter((outcome) => outcome.status === 'rejected').length;
  let games = mergeGames(settled.flatMap((outcome) => (outcome.status === 'fulfilled' ? outcome.value : [])), nowMs);
  let searched: GameSearch['webSearch'];
  const next = nextGame(games, nowMs);
  if (!next?.listings.some((listing) => listing.watchUrl !== undefined)) {
    const origins = new Set(sources.map((address) => new URL(address).origin));
    const search = within(signal, WEB_SEARCH_LIMIT_MS);
    try {
      games = mergeGames([...games, ...(await webSearch(team, host, origins, nowMs, search.signal))], nowMs);
      searched = 'checked';
    } catch {
      signal.throwIfAborted();
      searched = 'unavailable';
    } finally {
      search.done();
    }
  }
  return { games: games.slice(0, MAX_GAMES), channels: [...channels], unavailable, ...(searched ? { webSearch: searched } : {}) };
}

/**
 * Reads a public listing page through the core: `inspect_discovery_page` as a public listing
 * with its own request id (cancelled on abort), refused when it ended on another origin.
 */
export function listingReader(
  request: (address: string, requestId: string, signal: AbortSignal) => Promise<{ pageUrl: string; responseUrl?: string; html: string }>,
): ReadPage {
  return async (address, signal) => {
    const page = await request(address, `team-listing-${crypto.randomUUID()}`, signal);
    const finalUrl = page.responseUrl ?? page.pageUrl;
    if (new URL(finalUrl).origin !== new URL(address).origin) throw new Error(GAME_TEXTS.redirected);
    return { pageUrl: finalUrl, html: page.html };
  };
}

// --- the search box ----------------------------------------------------------------------------

export type GameQuery = { kind: 'match-up'; key: string; text: string } | { kind: 'team'; team: FollowedTeam };

/** What pressing Enter in the search box asks: a match-up, a known team, or nothing for the finder. */
export function gameQuery(text: string, teams: readonly FollowedTeam[]): GameQuery | undefined {
  const typed = text.trim();
  // eslint-disable-next-line no-control-regex
  if (typed === '' || [...typed].length > 160 || typed.includes('://') || /[\u0000-\u001f\u007f]/.test(typed)) return undefined;
  const key = matchUpKey(typed);
  if (key !== undefined) return { kind: 'match-up', key, text: typed };
  const team = teams.find((candidate) => normalName(candidate.name) === normalName(typed));
  return team ? { kind: 'team', team } : undefined;
}

/** Whether a game is the typed match-up: each typed side names one side of the game. */
export function isTypedMatchUp(game: Game, key: string): boolean {
  const sides = matchUpKey(game.title)?.split('|');
  if (sides === undefined) return false;
  const typed = key.split('|');
  const names = (side: string, name: string) => ` ${side} `.includes(` ${name} `);
  return (names(sides[0]!, typed[0]!) && names(sides[1]!, typed[1]!)) || (names(sides[0]!, typed[1]!) && names(sides[1]!, typed[0]!));
}

const onAir = (game: Game, nowMs: number) =>
  game.listings.some((listing) => listing.broadcast !== undefined && listing.broadcast.startMs <= nowMs && nowMs < listing.broadcast.endMs);
const onYouTube = (game: Game) => game.listings.some((listing) => listing.watchUrl !== undefined && /(?:^|\.)youtube\.com$/.test(new URL(listing.watchUrl).hostname));

/** Up to 8 games for the search box: on air or on YouTube first, then upcoming, then past. */
export function searchBoxGames(games: readonly Game[], nowMs: number): Game[] {
  const rank = (game: Game) => (onAir(game, nowMs) || onYouTube(game) ? 0 : game.startMs > nowMs ? 1 : 2);
  return [...games].sort((a, b) => rank(a) - rank(b) || a.startMs - b.startMs).slice(0, 8);
}

export function searchBoxStatus(games: readonly Game[], failed: boolean): string {
  if (games.length > 0) return GAME_TEXTS.matching;
  return failed ? GAME_TEXTS.failed : GAME_TEXTS.none;
}

/** The My Teams status line for a search over `total` teams, as far as it got. */
export function myTeamsStatus(progress: {
  checked: number; total: number; games: number; channels: number; unavailable: number; webUnavailable: boolean; running: boolean; single?: string;
}): string {
  if (progress.total === 0) return 'Follow teams in Settings, or choose a sport that includes a followed team.';
  const parts: string[] = [];
  if (progress.running) parts.push(progress.single !== undefined ? `Checking listings for ${progress.single}…` : `Checking teams… ${progress.checked} of ${progress.total}.`);
  if (progress.games > 0) parts.push(`${progress.games} ${progress.games === 1 ? 'game' : 'games'} found.`);
  else if (!progress.running && progress.channels === 0) parts.push('No matching channels or games found in the sources checked.');
  if (progress.channels > 0) parts.push(`${progress.channels} matching Free TV ${progress.channels === 1 ? 'channel' : 'channels'}.`);
  if (progress.unavailable > 0) parts.push('Some listings could not be checked.');
  if (progress.webUnavailable) parts.push('Web search was unavailable for some teams.');
  return parts.join(' ');
}

// --- the weekly college-football TV schedule article -------------------------------------------

const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];
const DAY_LINE = /^(?:monday|tuesday|wednesday|thursday|friday|saturday|sunday),?\s+([a-z]+)\.?\s+(\d{1,2})\b/i;
const GAME_LINE = /^(.+?) (?:at|vs\.?) (.+?) \| ([^|]+?) \| (.+)$/i;
const CLOCK = /^(\d{1,2})(?::(\d{2}))?\s*([ap])\.?m\.?$/i;

/** The wall clock of an instant in a time zone, as if it were UTC. */
function wallClock(zone: string, ms: number): number {
  const values = Object.fromEntries(new Intl.DateTimeFormat('en-US', {
    timeZone: zone, hourCycle: 'h23', year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric',
  }).formatToParts(ms).map((part) => [part.type, part.value]));
  return Date.UTC(Number(values['year']), Number(values['month']) - 1, Number(values['day']), Number(values['hour']), Number(values['minute']));
}

/** Milliseconds of a wall-clock time in a time zone. */
export function zoneTime(zone: string, year: number, month: number, day: number, hour: number, minute: number): number {
  const wall = Date.UTC(year, month, day, hour, minute);
  // Two corrections settle the offset, also across a change of daylight saving time.
  let guess = wall;
  guess += wall - wallClock(zone, guess);
  guess += wall - wallClock(zone, guess);
  return guess;
}

/** Milliseconds of a wall-clock time in the United States' Eastern time zone. */
export const easternTime = (year: number, month: number, day: number, hour: number, minute: number): number =>
  zoneTime('America/New_York', year, month, day, hour, minute);

const textOf = (html: string) =>
  html.replace(/<[^>]*>/g, ' ').replace(/&nbsp;/g, ' ').replace(/&amp;/g, '&').replace(/&#39;|&apos;|&rsquo;/g, "'").replace(/\s+/g, ' ').trim();
const unranked = (side: string) => side.replace(/^No\. ?\d+ /i, '').trim();
const isTeamSide = (side: string, team: FollowedTeam) => {
  const name = normalName(team.name);
  const asked = normalName(side);
  return asked !== '' && (name === asked || name.startsWith(`${asked} `));
};

/** The team's games a college-football TV schedule article lists under its week's schedule heading. */
export function articleGames(html: string, pageUrl: string, team: FollowedTeam): Game[] {
  if (!/all times (?:are )?(?:eastern|ET)\b/i.test(textOf(html))) return [];
  const published = jsonLdNodes(html).map((node) => eventStart(node['datePublished'])).find((ms) => ms !== undefined);
  if (published === undefined) return [];
  const heading = /<h([1-6])\b[^>]*>((?:(?!<\/h\1>)[\s\S])*)<\/h\1>/gi;
  let section: string | undefined;
  for (let match = heading.exec(html); match; match = heading.exec(html)) {
    if (!/^week\s+\d+\b.*\bschedule\b/i.test(textOf(match[2]!))) continue;
    const rest = html.slice(match.index + match[0].length);
    const next = new RegExp(`<h[1-${match[1]}]\\b`, 'i').exec(rest);
    section = next ? rest.slice(0, next.index) : rest;
    break;
  }
  if (section === undefined) return [];
  const page = new URL(pageUrl);
  const site = /<meta\b[^>]*property=["']og:site_name["'][^>]*content=["']([^"']+)["']/i.exec(html)?.[1] ?? page.hostname;
  const games: Game[] = [];
  let date: { year: number; month: number; day: number } | undefined;
  for (const block of section.split(/<(?:p|li|div|br|tr|h[1-6])\b[^>]*>/i)) {
    const link = /<a\b[^>]*href=["']([^"']*\/game\/\d+[^"']*)["'][^>]*>([\s\S]*?)<\/a>/i.exec(block);
    if (!link) {
      const day = DAY_LINE.exec(textOf(block));
      const month = day ? MONTHS.indexOf(day[1]!.slice(0, 3).toLowerCase()) : -1;
      if (day && month >= 0) {
        // The year whose noon that day lies within eight days of the publication.
        const base = new Date(published).getUTCFullYear();
        const year = [base - 1, base, base + 1].find((y) => Math.abs(Date.UTC(y, month, Number(day[2]), 17) - published) <= 8 * 86_400_000);
        date = year === undefined ? undefined : { year, month, day: Number(day[2]) };
      }
      continue;
    }
    const line = GAME_LINE.exec(textOf(link[2]!));
    const clock = line ? CLOCK.exec(line[3]!.trim()) : null;
    if (!line || !clock || date === undefined) continue;
    const away = unranked(line[1]!);
    const home = unranked(line[2]!);
    if (!isTeamSide(away, team) && !isTeamSide(home, team)) continue;
    const hour = (Number(clock[1]) % 12) + (clock[3]!.toLowerCase() === 'p' ? 12 : 0);
    const startMs = easternTime(date.year, date.month, date.day, hour, Number(clock[2] ?? 0));
    const network = line[4]!.trim();
    games.push({ title: `${away} at ${home}`, startMs, listings: [{ source: `${site} · ${network} (TV listing)`, listingUrl: new URL(link[1]!, page).href }] });
  }
  return games;
}

// --- the high-school streaming network ---------------------------------------------------------

// The streaming network's origin and the state association's path on it (settings of the build).
export const STREAMING_NETWORK = 'https://nfhs-network.example';
const ASSOCIATION_PATH = '/tournaments/ihsa/';
const NETWORK_SOURCE = 'NFHS Network';
const MAX_EVENT_LINKS = 4;
const MAX_DETAIL_CHARS = 128_000;
const MAX_DETAIL_NODES = 16;

const attribute = (tag: string, name: string): string | undefined =>
  new RegExp(`\\b${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)')`, 'i').exec(tag)?.slice(1).find((value) => value !== undefined)?.replace(/&amp;/g, '&');

/** The built-in directory's record of a followed team: its aliases and network page. */
const directoryTeam = (team: FollowedTeam) => TEAM_DIRECTORY.find((known) => known.id === team.id);

/** The names a side of a match-up may give the team: its name, its directory aliases and `extra`, without " high school". */
function teamNames(team: FollowedTeam, extra: readonly string[] = []): string[] {
  const names = [team.name, ...(directoryTeam(team)?.aliases ?? []), ...extra]
    .flatMap((name) => [normalName(name), normalName(name).replace(/ high school$/, '')]);
  return [...new Set(names.filter((name) => name.length >= 2))];
}

/** A side names the team: equal to one of its names, or one of them as whole words of the other. */
function sideIsTeam(side: string, names: readonly string[]): boolean {
  const asked = normalName(side);
  if (asked === '') return false;
  return names.some((name) => name === asked || ` ${asked} `.includes(` ${name} `) || name.startsWith(`${asked} `));
}

/** A match-up title one of whose two sides is the team. */
function involvesTeam(title: string, names: readonly string[]): boolean {
  if (matchUpKey(title) === undefined) return false;
  return title.split(/ (?:at|vs\.?|versus|@) /i).some((side) => sideIsTeam(side.slice(side.lastIndexOf(': ') + 1), names));
}

/** The team's sport as the network files it, with its gender; none for a sport it files otherwise. */
export function networkSport(team: Pick<FollowedTeam, 'sport'>): { gender: 'boys' | 'girls'; sport: string } | undefined {
  const words = ` ${normalName(team.sport)} `;
  const sport = words.includes(' flag football ') ? 'flag-football' : words.includes(' field hockey ') ? 'field-hockey' : teamSport(team);
  if (sport === undefined) return undefined;
  const gender = / (?:boys|mens|men) /.test(words) ? 'boys' : / (?:girls|womens|women) /.test(words) ? 'girls'
    : ['football', 'baseball'].includes(sport) ? 'boys' : ['flag-football', 'softball', 'field-hockey'].includes(sport) ? 'girls' : undefined;
  return gender === undefined ? undefined : { gender, sport };
}

/** A card's sport text is the team's sport and gender (flag football is not football). */
function cardFits(text: string, team: FollowedTeam): boolean {
  const filed = networkSport(team);
  if (filed === undefined) return false;
  const words = ` ${normalName(text)} `;
  const flag = words.includes(' flag football ');
  if (filed.sport === 'football' && flag) return false;
  if (filed.sport === 'flag-football' ? !flag : !fitsSport([text], team)) return false;
  const boys = / (?:boys|mens|men) /.test(words);
  const girls = / (?:girls|womens|women) /.test(words);
  return filed.gender === 'boys' ? !girls : !boys;
}

/** The network's pages of a high-school team: its school page and its sport's tournament page. */
export function networkPages(team: FollowedTeam, network = STREAMING_NETWORK): { school?: string; tournament?: string } {
  const slug = directoryTeam(team)?.networkSlug;
  const filed = networkSport(team);
  if (slug === undefined) return {};
  return {
    school: new URL(`/schools/${encodeURIComponent(slug)}`, network).href,
    ...(filed ? { tournament: new URL(`${ASSOCIATION_PATH}${filed.gender}-${filed.sport}`, network).href } : {}),
  };
}

/** The team's games a school page of the network lists as event cards, each with its event page to watch. */
export function schoolPageGames(html: string, pageUrl: string, team: FollowedTeam): Game[] {
  const page = new URL(pageUrl);
  const organisation = /<meta\b[^>]*property=["']og:title["'][^>]*content=["']([^"']+)["']/i.exec(html)?.[1];
  const names = teamNames(team, organisation ? [organisation] : []);
  const games: Game[] = [];
  for (const card of html.matchAll(/<a\b([^>]*\bclass\s*=\s*["'][^"']*\bevent-card\b[^"']*["'][^>]*)>([\s\S]*?)<\/a>/gi)) {
    const label = (attribute(card[1]!, 'aria-label') ?? '').trim();
    const startMs = eventStart(attribute(/<time\b[^>]*>/i.exec(card[2]!)?.[0] ?? '', 'datetime'));
    const href = attribute(card[1]!, 'href');
    if (label === '' || [...label].length > MAX_TITLE || startMs === undefined || href === undefined) continue;
    if (!involvesTeam(label, names) || !cardFits(textOf(card[2]!), team)) continue;
    let event: URL;
    try {
      event = new URL(href, page);
    } catch {
      continue;
    }
    if (event.origin !== page.origin) continue;
    event.hash = '';
    games.push({ title: label, startMs, listings: [{ source: NETWORK_SOURCE, listingUrl: page.href, watchUrl: event.href }] });
  }
  return games;
}

/** The event pages a tournament page links with a match-up of the team, at most four. */
export function tournamentEventLinks(html: string, pageUrl: string, team: FollowedTeam): string[] {
  const page = new URL(pageUrl);
  const names = teamNames(team);
  const links: string[] = [];
  for (const link of html.matchAll(/<a\b([^>]*)>([\s\S]*?)<\/a>/gi)) {
    const href = attribute(link[1]!, 'href');
    if (href === undefined || !involvesTeam(textOf(link[2]!), names)) continue;
    let url: URL;
    try {
      url = new URL(href, page);
    } catch {
      continue;
    }
    url.hash = '';
    if (url.origin !== page.origin || links.includes(url.href)) continue;
    links.push(url.href);
    if (links.length === MAX_EVENT_LINKS) break;
  }
  return links;
}

/** The address, or a target's URL template, is the page itself (fragments aside). */
function isPageItself(value: unknown, page: URL): boolean {
  const text = typeof value === 'string' ? value : isNode(value) && typeof value['urlTemplate'] === 'string' ? value['urlTemplate'] : undefined;
  if (text === undefined) return false;
  try {
    const url = new URL(text, page);
    const own = new URL(page.href);
    url.hash = '';
    own.hash = '';
    return url.href === own.href;
  } catch {
    return false;
  }
}

/**
 * The game of a network event page, from its event-detail JSON-LD: the away "at" home match-up of
 * the team; watchable only when the page carries the live video with a watch action for itself.
 */
export function networkEventGames(html: string, pageUrl: string, team: FollowedTeam): Game[] {
  const page = new URL(pageUrl);
  const detail = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)].find((script) => attribute(script[1]!, 'id') === 'ld-event-detail')?.[2];
  if (detail === undefined || detail.length > MAX_DETAIL_CHARS) return [];
  let root: unknown;
  try {
    root = JSON.parse(detail);
  } catch {
    return [];
  }
  const nodes: Node[] = [];
  const stack = asList(root);
  while (stack.length > 0 && nodes.length < MAX_DETAIL_NODES) {
    const node = stack.shift();
    if (!isNode(node)) continue;
    nodes.push(node);
    stack.push(...asList(node['@graph']));
  }
  const names = teamNames(team);
  const watchable = nodes.some((video) => types(video).includes('VideoObject') &&
    asList(video['publication']).filter(isNode).some((publication) => publication['isLiveBroadcast'] === true) &&
    asList(video['potentialAction']).filter(isNode).some((action) => types(action).includes('WatchAction') && isPageItself(action['target'], page)));
  const games: Game[] = [];
  for (const node of nodes) {
    if (!types(node).includes('SportsEvent')) continue;
    const title = `${nameOf(node['awayTeam']).trim()} at ${nameOf(node['homeTeam']).trim()}`;
    const startMs = eventStart(node['startDate']);
    if (startMs === undefined || [...title].length > MAX_TITLE || !involvesTeam(title, names)) continue;
    games.push({ title, startMs, listings: [{ source: NETWORK_SOURCE, listingUrl: page.href, ...(watchable ? { watchUrl: page.href } : {}) }] });
  }
  return games;
}

// --- the college athletics coverage table ------------------------------------------------------

const COVERAGE_SOURCE = 'Bradley Athletics';
const MAX_OPPONENT = 90;
const WATCH_PLAYER = /^\/watch\/player\/_\/(?:id|eventCalendarId)\/[A-Za-z0-9_-]+\/?$/;
const DATE_HEADER = /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/;

/** The watch-player link among a row's links, if any. */
function watchPlayerLink(row: string, page: URL): string | undefined {
  for (const link of row.matchAll(/<a\b([^>]*)>/gi)) {
    const href = attribute(link[1]!, 'href');
    try {
      const url = href === undefined ? undefined : new URL(href, page);
      if (url && url.protocol === 'https:' && WATCH_PLAYER.test(url.pathname)) return url.href;
    } catch {
      // not an address
    }
  }
  return undefined;
}

/** The team's games of a college athletics site's coverage table, its times in Central time. */
export function coverageGames(html: string, pageUrl: string, team: FollowedTeam): Game[] {
  const table = /<table\b[^>]*\b(?:class|id)\s*=\s*["'][^"']*coverage[^"']*["'][^>]*>([\s\S]*?)<\/table>/i.exec(html)?.[1];
  if (table === undefined) return [];
  const page = new URL(pageUrl);
  const games: Game[] = [];
  let date: { year: number; month: number; day: number } | undefined;
  for (const row of table.matchAll(/<tr\b[^>]*>([\s\S]*?)<\/tr>/gi)) {
    const cells = [...row[1]!.matchAll(/<t([hd])\b[^>]*>([\s\S]*?)<\/t\1>/gi)];
    const header = cells.length === 1 && cells[0]![1]!.toLowerCase() === 'h' ? DATE_HEADER.exec(textOf(cells[0]![2]!)) : null;
    if (header) {
      date = { year: Number(header[3]), month: Number(header[1]) - 1, day: Number(header[2]) };
      continue;
    }
    if (cells.length < 3 || date === undefined) continue;
    const [time, place, opponent] = cells.map((cell) => textOf(cell[2]!));
    const clock = CLOCK.exec(time ?? '');
    const where = (place ?? '').toLowerCase();
    if (!clock || (where !== 'at' && where !== 'vs') || !opponent || [...opponent].length > MAX_OPPONENT) continue;
    const hour = (Number(clock[1]) % 12) + (clock[3]!.toLowerCase() === 'p' ? 12 : 0);
    const startMs = zoneTime('America/Chicago', date.year, date.month, date.day, hour, Number(clock[2] ?? 0));
    const watch = watchPlayerLink(row[1]!, page);
    games.push({
      title: `${team.name} ${where} ${opponent}`, startMs,
      listings: [{ source: COVERAGE_SOURCE, listingUrl: page.href, ...(watch ? { watchUrl: watch } : {}) }],
    });
  }
  return games;
}

// --- the conference network's schedule -----------------------------------------------------------

// The conference network's schedule page (a setting of the build) and the conference it carries.
export const CONFERENCE_SCHEDULE = 'https://btn-schedule.example/schedule';
const CONFERENCE = 'big ten';
const CONFERENCE_SOURCE = 'Big Ten Network · TV listing';
const EASTERN_NAME = 'Eastern Standard Time';
const CONFERENCE_TITLE = /^B1G (.+?): (.+?) (?:at|vs) (.+)$/;

const easternDate = (ms: number): string => new Date(wallClock('America/New_York', ms)).toISOString().slice(0, 10);

/** The schedule pages of today and tomorrow in Eastern time, for a team of the conference. */
export function conferencePages(team: FollowedTeam, nowMs: number, schedule = CONFERENCE_SCHEDULE): string[] {
  if (normalName(team.league ?? '') !== CONFERENCE) return [];
  return [nowMs, nowMs + 86_400_000].map((ms) => {
    const url = new URL(schedule);
    url.searchParams.set('date', easternDate(ms));
    url.searchParams.set('tz', EASTERN_NAME);
    return url.href;
  });
}

/** The value of the page's form field of that name. */
function fieldValue(html: string, name: string): string | undefined {
  const input = [...html.matchAll(/<input\b[^>]*>/gi)].map((match) => match[0]).find((tag) => attribute(tag, 'name') === name);
  return input === undefined ? undefined : attribute(input, 'value');
}

/** The team's live games of a conference network's schedule page for the date and zone it was asked. */
export function conferenceGames(html: string, pageUrl: string, team: FollowedTeam): Game[] {
  const page = new URL(pageUrl);
  if (fieldValue(html, 'date') !== page.searchParams.get('date') || fieldValue(html, 'tz') !== page.searchParams.get('tz')) return [];
  const names = teamNames(team);
  const games: Game[] = [];
  for (const item of html.matchAll(/<(li|div|article)\b([^>]*\bschedule-item\b[^>]*)>([\s\S]*?)<\/\1>/gi)) {
    const live = attribute(item[2]!, 'data-live') === 'true';
    const title = textOf(/<([a-z0-9]+)\b[^>]*\bclass\s*=\s*["'][^"']*\btitle\b[^"']*["'][^>]*>([\s\S]*?)<\/\1>/i.exec(item[3]!)?.[2] ?? '');
    const parts = CONFERENCE_TITLE.exec(title);
    const startMs = eventStart(attribute(/<time\b[^>]*>/i.exec(item[3]!)?.[0] ?? '', 'datetime'));
    if (!live || !parts || startMs === undefined || [...title].length > MAX_TITLE) continue;
    if (!fitsSport([parts[1]!], team) || (!sideIsTeam(parts[2]!, names) && !sideIsTeam(parts[3]!, names))) continue;
    games.push({ title: `${parts[2]} at ${parts[3]}`, startMs, listings: [{ source: CONFERENCE_SOURCE, listingUrl: page.href }] });
  }
  return games;
}

// --- watch pages -------------------------------------------------------------------------------

const MAX_REREAD = 2;

/**
 * A watch address on the listing's own origin, other than the listing itself, stays only when
 * the watch page, read again (at most two per listing page), shows itself as the game's watch
 * address; the others are dropped.
 */
export async function confirmWatchPages(games: Game[], pageUrl: string, team: FollowedTeam, read: ReadPage, signal: AbortSignal): Promise<Game[]> {
  const page = new URL(pageUrl);
  const sameOrigin = (address: string) => address !== page.href && new URL(address).origin === page.origin;
  const candidates = [...new Set(games.flatMap((game) => game.listings.flatMap((listing) =>
    listing.watchUrl !== undefined && sameOrigin(listing.watchUrl) ? [listing.watchUrl] : [])))];
  const confirmed = new Set<string>();
  await Promise.allSettled(candidates.slice(0, MAX_REREAD).map(async (address) => {
    const watch = await read(address, signal);
    const again = [...schemaGames(watch.html, watch.pageUrl, team), ...networkEventGames(watch.html, watch.pageUrl, team)];
    if (again.some((game) => game.listings.some((listing) => listing.watchUrl === address || listing.watchUrl === watch.pageUrl))) {
      confirmed.add(address);
    }
  }));
  for (const game of games) {
    for (const listing of game.listings) if (listing.watchUrl !== undefined && sameOrigin(listing.watchUrl) && !confirmed.has(listing.watchUrl)) delete listing.watchUrl;
  }
  return games;
}

// --- the women's ice hockey league's live game ------------------------------------------------

/** The league's clubs with their cities' time zones, and its pages (settings of the build). */
export const HOCKEY_CLUBS: ReadonlyArray<{ name: string; zone: string }> = [
  { name: 'Adelaide Rush', zone: 'Australia/Adelaide' }, { name: 'Brisbane Lightning', zone: 'Australia/Brisbane' },
  { name: 'Melbourne Ice', zone: 'Australia/Melbourne' }, { name: 'Perth Inferno', zone: 'Australia/Perth' },
  { name: 'Sydney Sirens', zone: 'Australia/Sydney' }, { name: 'Sydney Wolf Pack', zone: 'Australia/Sydney' },
];
export interface HockeyLeague {
  scoreboard: string;
  /** The league's streaming page, its channel, and the public embed information of a video. */
  streams: string;
  channel: string;
  embed: string;
}
export const HOCKEY_LEAGUE: HockeyLeague = {
  scoreboard: 'https://awihl-scoreboard.example/live',
  streams: 'https://awihl-streams.example/streams',
  channel: 'https://awihl-streams.example/@awihl',
  embed: 'https://www.youtube.com/oembed',
};
const HOCKEY_SOURCE = 'Ice Hockey Australia · AWIHL (In progress)';
const STARTED_WITHIN_MS = 5 * 3_600_000;
const VIDEO_WITHIN_MS = 30 * 60_000;
const YOUTUBE_WATCH = /^https:\/\/www\.youtube\.com\/watch\?v=[A-Za-z0-9_-]{6,64}$/;

/** The clubs as teams the search box can name in a match-up. */
export const HOCKEY_TEAMS: readonly FollowedTeam[] = HOCKEY_CLUBS.map((club) => ({
  id: `awihl-${normalName(club.name).replace(/ /g, '-')}`, name: club.name, sport: 'Ice Hockey', location: club.name.split(' ')[0]!,
  league: 'AWIHL', level: 'Pro',
}));

const clubOf = (name: string) => HOCKEY_CLUBS.find((club) => normalName(club.name) === normalName(name));
const startText = (text: string) => normalName(text.replace(/\./g, ''));

/** The minute of the last five hours whose local weekday and time in `zone` read as `text`. */
export function startFromLocalText(text: string, zone: string, nowMs: number): number | undefined {
  const wanted = startText(text);
  const format = new Intl.DateTimeFormat('en-AU', { timeZone: zone, weekday: 'short', hour: 'numeric', minute: '2-digit', hour12: true });
  const latest = Math.floor(nowMs / 60_000) * 60_000;
  for (let at = latest; at >= nowMs - STARTED_WITHIN_MS; at -= 60_000) if (startText(format.format(at)) === wanted) return at;
  return undefined;
}

/** The scoreboard's one game in progress between two clubs, with its start; none unless exactly one. */
export function scoreboardGame(html: string, nowMs: number): { away: string; home: string; startMs: number } | undefined {
  const running = [...html.matchAll(/<div\b([^>]*\bscoreboard-game\b[^>]*)>([\s\S]*?)<\/div>/gi)]
    .filter((game) => (attribute(game[1]!, 'data-status') ?? '').trim().toUpperCase() === 'IN PROGRESS');
  if (running.length !== 1) return undefined;
  const inner = running[0]![2]!;
  const span = (name: string) => textOf(new RegExp(`<span\\b[^>]*\\bclass\\s*=\\s*["'][^"']*\\b${name}\\b[^"']*["'][^>]*>([\\s\\S]*?)<\\/span>`, 'i').exec(inner)?.[1] ?? '');
  const home = clubOf(span('home'));
  const away = clubOf(span('away'));
  if (!home || !away || home === away) return undefined;
  const startMs = startFromLocalText(span('start'), home.zone, nowMs);
  return startMs === undefined ? undefined : { away: away.name, home: home.name, startMs };
}

/** The one live video of the streaming page within 30 minutes of the start whose title names both clubs. */
export function liveVideoOf(html: string, game: { away: string; home: string; startMs: number }): { url: string; title: string } | undefined {
  const videos = [...html.matchAll(/<a\b([^>]*)>/gi)].flatMap((link) => {
    const tag = link[1]!;
    const url = attribute(tag, 'href') ?? '';
    const title = (attribute(tag, 'title') ?? '').trim();
    const startMs = eventStart(attribute(tag, 'data-start'));
    if (attribute(tag, 'data-live') !== 'true' || !YOUTUBE_WATCH.test(url) || startMs === undefined) return [];
    if (Math.abs(startMs - game.startMs) > VIDEO_WITHIN_MS || !namesTeam(title, game.away) || !namesTeam(title, game.home)) return [];
    return [{ url, title }];
  });
  return videos.length === 1 ? videos[0] : undefined;
}

const sameChannel = (a: unknown, b: string) => typeof a === 'string' && a.replace(/\/+$/, '') === b.replace(/\/+$/, '');

/** The league's game in progress for one of its clubs, with a YouTube address its embed information vouches for. */
async function hockeyGames(team: FollowedTeam, host: FinderHost, nowMs: number, signal: AbortSignal): Promise<Game[]> {
  const league = host.hockeyLeague?.() ?? HOCKEY_LEAGUE;
  const board = await host.readPage(league.scoreboard, signal);
  const game = scoreboardGame(board.html, nowMs);
  if (!game || (normalName(game.away) !== normalName(team.name) && normalName(game.home) !== normalName(team.name))) return [];
  const title = `${game.away} at ${game.home}`;
  let watchUrl: string | undefined;
  try {
    const video = liveVideoOf((await host.readPage(league.streams, signal)).html, game);
    if (video) {
      const embed = new URL(league.embed);
      embed.searchParams.set('url', video.url);
      embed.searchParams.set('format', 'json');
      const info = JSON.parse((await host.readPage(embed.href, signal)).html) as Record<string, unknown>;
      if (info['title'] === video.title && sameChannel(info['author_url'], league.channel)) watchUrl = video.url;
    }
  } catch {
    signal.throwIfAborted();
    // The game is still listed, without a watch address.
  }
  return [{ title, startMs: game.startMs, listings: [{ source: HOCKEY_SOURCE, listingUrl: board.pageUrl, ...(watchUrl ? { watchUrl } : {}) }] }];
}
