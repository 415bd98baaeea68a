// When a replayed NFL game was played: a replay's title names the season, the week and the two
// clubs, and the league's public game-centre page of that game tells when it kicked off. The
// rows of the now-playing feed ask here; pages are read through the core's public listing
// inspection, a few per round, and what they said is kept for a while.
import { isReplay, originalAirDate, type ReplayFacts } from './replay_notes';
import { factsOf, nflMatchUpClubs } from './sports_vocabulary';
import type { ReadPage } from './game_finder';
import { decodeReferences } from '../sources/page_references';

export const LOOKUPS_PER_ROUND = 4;
export const LOOKUP_LIMIT_MS = 8_000;
export const FOUND_KEPT_MS = 86_400_000;
export const MISS_KEPT_MS = 600_000;
export const CACHED_KEYS = 64;
const FIRST_SEASON = 2002;

export interface GameFacts extends ReplayFacts {
  categories?: ReadonlyArray<{ text: string }> | undefined;
}

export interface GameKey {
  season: number;
  week: number;
  /** The two club ids, sorted and joined with "|". */
  matchup: string;
  /** The game page's path with either club as the visitor. */
  paths: [string, string];
}

const NOT_REGULAR = /\b(?:pre-?season|post-?season|playoffs?|super\s*bowl|wild[\s-]*card|divisional)\b/i;
const YEAR = /\b20[0-9]{2}\b/g;
const WEEK = /\bweek\s*([0-9]{1,2})\b/gi;

const shortName = (clubId: string) => clubId.slice(clubId.lastIndexOf('-') + 1);
const gamePath = (visitor: string, home: string, season: number, week: number) =>
  `/games/${shortName(visitor)}-at-${shortName(home)}-${season}-reg-${week}`;

/** The regular-season game a replay shows, when its title says which one it is. */
export function gameKey(program: GameFacts): GameKey | undefined {
  if (!isReplay(program) || originalAirDate(program) !== undefined || NOT_REGULAR.test(program.title)) return undefined;
  const leagues = factsOf([program.title, ...(program.categories ?? []).map((category) => category.text)]).leagues;
  if (!leagues.has('nfl') || leagues.size !== 1) return undefined;
  const years = program.title.match(YEAR) ?? [];
  const weeks = [...program.title.matchAll(WEEK)];
  const clubs = nflMatchUpClubs(program.title);
  if (years.length !== 1 || weeks.length !== 1 || clubs === undefined) return undefined;
  const season = Number(years[0]);
  const week = Number(weeks[0]![1]);
  if (season < FIRST_SEASON || season > new Date(program.startMs).getUTCFullYear()) return undefined;
  if (week < 1 || week > (season < 2021 ? 17 : 18)) return undefined;
  const [first, second] = clubs;
  return {
    season, week, matchup: [...clubs].sort().join('|'),
    paths: [gamePath(first, second, season, week), gamePath(second, first, season, week)],
  };
}

// --- the game page -----------------------------------------------------------------------------

const UTC_INSTANT = /^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$/;
const MAX_SCRIPT_CHARS = 256_000;

// One pattern per attribute name, made once: a game page has thousands of tags.
const attributePatterns = new Map<string, RegExp>();
const attribute = (tag: string, name: string): string | undefined => {
  let pattern = attributePatterns.get(name);
  if (pattern === undefined) {
    pattern = new RegExp(`\\s${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s"'>]+))`, 'i');
    attributePatterns.set(name, pattern);
  }
  const found = pattern.exec(tag);
  return found ? decodeEntities(found[1] ?? found[2] ?? found[3]!) : undefined;
};

const decodeEntities = (text: string): string => decodeReferences(text, false) ?? text;

const tags = (html: string, name: string): string[] => html.match(new RegExp(`<${name}\\b[^>]*>`, 'gi')) ?? [];

function canonical(html: string, pageUrl: string): string | undefined {
  const link = tags(html, 'link').find((tag) => (attribute(tag, 'rel') ?? '').toLowerCase().split(/\s+/).includes('canonical'));
  const href = link && attribute(link, 'href');
  try {
    return href === undefined ? undefined : new URL(href, pageUrl).href;
  } catch {
    return undefined;
  }
}

const pageTitle = (html: string): string | undefined => {
  const title = /<title\b[^>]*>([\s\S]*?)<\/title>/i.exec(html)?.[1];
  return title === undefined ? undefined : decodeEntities(title).replace(/\s+/g, ' ').trim();
};

type Node = Record<string, unknown>;
const isNode = (value: unknown): value is Node => typeof value === 'object' && value !== null;
const keyName = (key: string) => key.toLowerCase().replace(/[_-]/g, '');

// Whether an object, somewhere within, says the game state `FINAL` and the subsection `gamecenter`.
function finalGameCentre(root: unknown): boolean {
  let state = false;
  let subsection = false;
  const stack = [root];
  for (let seen = 0; stack.length > 0 && seen < 2_000; seen += 1) {
    const node = stack.pop();
    if (!isNode(node)) continue;
    for (const [key, value] of Object.entries(node)) {
      if (keyName(key) === 'gamestate' && value === 'FINAL') state = true;
      if (keyName(key) === 'subsection' && value === 'gamecenter') subsection = true;
      if (isNode(value)) stack.push(value);
    }
  }
  return state && subsection;
}

// The page's analytics data: an inline script assigning a JSON object to a name of analytics
// data ("….analytics = {…}", "dataLayer = {…}").
const ANALYTICS_ASSIGNMENT = /(?:^|[\s;])(?:[\w$]+\.)*[\w$]*(?:analytics|datalayer)[\w$]*\s*=\s*(\{[\s\S]*\})\s*;?\s*$/i;

function analyticsSayFinal(html: string): boolean {
  for (const script of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (attribute(`<script${script[1]!}>`, 'src') !== undefined || script[2]!.length > MAX_SCRIPT_CHARS) continue;
    for (const statement of script[2]!.split(/;\s*\n/)) {
      const assigned = ANALYTICS_ASSIGNMENT.exec(statement.trim())?.[1];
      if (assigned === undefined) continue;
      try {
        if (finalGameCentre(JSON.parse(assigned))) return true;
      } catch {
        // not plain JSON: not the analytics data this reads
      }
    }
  }
  return false;
}

// The parts of the page inside an element with a class naming the match-up banner.
function bannerParts(html: string): string[] {
  const parts: string[] = [];
  const opening = /<([a-z][a-z0-9-]*)\b[^>]*>/gi;
  for (let match = opening.exec(html); match; match = opening.exec(html)) {
    const classes = (attribute(match[0], 'class') ?? '').toLowerCase().split(/\s+/);
    if (!classes.some((name) => /matchup-?banner/.test(name))) continue;
    const name = match[1]!.toLowerCase();
    const nested = new RegExp(`<(/?)${name}\\b[^>]*>`, 'gi');
    nested.lastIndex = opening.lastIndex;
    let depth = 1;
    let end = html.length;
    for (let inner = nested.exec(html); inner; inner = nested.exec(html)) {
      depth += inner[1] === '/' ? -1 : 1;
      if (depth === 0) {
        end = inner.index;
        break;
      }
    }
    parts.push(html.slice(opening.lastIndex, end));
    opening.lastIndex = end;
  }
  return parts;
}

/** The date (year-month-day) in the league's Eastern time of an instant. */
export function easternDate(ms: number): string {
  return new Intl.DateTimeFormat('en-CA', { timeZone: 'America/New_York', year: 'numeric', month: '2-digit', day: '2-digit' }).format(ms);
}

export interface PlayedGame {
  startMs: number;
  /** The game day, year-month-day in Eastern time. */
  date: string;
}

/** When the game of `key` was played, as its game-centre page at `address` tells; none when the page does not count. */
export function playedGame(html: string, pageUrl: string, address: string, key: GameKey): PlayedGame | undefined {
  if (canonical(html, pageUrl) !== address) return undefined;
  const title = pageTitle(html);
  const ending = ` ${key.season} REG ${key.week} - Game Center`;
  if (title === undefined || !title.endsWith(ending)) return undefined;
  const clubs = nflMatchUpClubs(title.slice(0, -ending.length));
  if (clubs === undefined || [...clubs].sort().join('|') !== key.matchup || !analyticsSayFinal(html)) return undefined;
  const instants = bannerParts(html).flatMap((part) => tags(part, 'time').map((tag) => attribute(tag, 'datetime') ?? ''))
    .filter((value) => UTC_INSTANT.test(value));
  if (instants.length !== 1) return undefined;
  const startMs = Date.parse(instants[0]!);
  if (!Number.isFinite(startMs)) return undefined;
  const date = easternDate(startMs);
  return date >= `${key.season}-09-01` && date <= `${key.season + 1}-01-31` ? { startMs, date } : undefined;
}

// --- the look-up -------------------------------------------------------------------------------

export interface GameDateHooks {
  readPage: ReadPage;
  /** The game-centre site's origin; none turns the look-up off. */
  origin(): string | undefined;
  now?(): number;
}

interface Remembered {
  game: PlayedGame | undefined;
  untilMs: number;
}

const cacheKey = (key: GameKey) => `${key.season}|${key.week}|${key.matchup}`;

export class GameDateLookup {
  readonly #hooks: GameDateHooks;
  readonly #cache = new Map<string, Remembered>();

  constructor(hooks: GameDateHooks) {
    this.#hooks = hooks;
  }

  /**
   * The game dates of the rows' replays by channel id: a date only where the game started before
   * the programme and before now.
   */
  async dates<Row extends GameFacts & { appChannelId: string }>(rows: readonly Row[], signal: AbortSignal): Promise<Map<string, string>> {
    const origin = this.#hooks.origin();
    const keyed = rows.flatMap((row) => {
      const key = gameKey(row);
      return key === undefined ? [] : [{ row, key }];
    });
    if (origin !== undefined) await this.#lookUp(origin, keyed.map(({ key }) => key), signal);
    const now = this.#now();
    const dates = new Map<string, string>();
    for (const { row, key } of keyed) {
      const game = this.#fresh(cacheKey(key), now)?.game;
      if (game !== undefined && game.startMs < row.startMs && game.startMs < now) dates.set(row.appChannelId, game.date);
    }
    return dates;
  }

  async #lookUp(origin: string, keys: readonly GameKey[], signal: AbortSignal): Promise<void> {
    const now = this.#now();
    const wanted = new Map<string, GameKey>();
    for (const key of keys) {
      const known = cacheKey(key);
      if (!wanted.has(known) && this.#fresh(known, now) === undefined) wanted.set(known, key);
    }
    const asked = [...wanted.values()].slice(0, LOOKUPS_PER_ROUND);
    if (asked.length === 0) return;
    const round = new AbortController();
    const stop = () => round.abort(signal.reason);
    signal.addEventListener('abort', stop, { once: true });
    const timer = setTimeout(() => round.abort(new DOMException('The game look-up took too long.', 'TimeoutError')), LOOKUP_LIMIT_MS);
    try {
      await Promise.all(asked.map((key) => this.#find(origin, key, round.signal)));
    } finally {
      clearTimeout(timer);
      signal.removeEventListener('abort', stop);
    }
  }

  // Both orders of the clubs are asked in turn; an abandoned look-up leaves nothing behind.
  async #find(origin: string, key: GameKey, signal: AbortSignal): Promise<void> {
    let game: PlayedGame | undefined;
    for (const path of key.paths) {
      const address = new URL(path, origin).href;
      try {
        const page = await this.#hooks.readPage(address, signal);
        game = playedGame(page.html, page.pageUrl, address, key);
      } catch {
        // an unreadable page tells nothing: the other order may
      }
      if (signal.aborted) return;
      if (game !== undefined) break;
    }
    this.#remember(cacheKey(key), { game, untilMs: this.#now() + (game ? FOUND_KEPT_MS : MISS_KEPT_MS) });
  }

  #fresh(key: string, now: number): Remembered | undefined {
    const entry = this.#cache.get(key);
    return entry !== undefined && entry.untilMs > now ? entry : undefined;
  }

  #remember(key: string, entry: Remembered): void {
    this.#cache.delete(key);
    this.#cache.set(key, entry);
    while (this.#cache.size > CACHED_KEYS) this.#cache.delete(this.#cache.keys().next().value!);
  }

  #now(): number {
    return this.#hooks.now?.() ?? Date.now();
  }
}
