// The search box's game search: Enter on a typed match-up ("packers at bears") or on the name of
// a followed or known team looks for the games in the official listings and shows up to eight
// above the channel list, with a button that opens the game's page.
import { normalName, TEAM_DIRECTORY, type FollowedTeam } from './followed_teams';
import {
  GAME_TEXTS,
  gameQuery,
  HOCKEY_TEAMS,
  isTypedMatchUp,
  mergeGames,
  searchBoxGames,
  searchBoxStatus,
  type Game,
  type GameSearch,
} from './game_finder';
import { browseArea, button, make } from './elements';

export interface GameSearchHost {
  element(id: string): HTMLElement;
  followed(): FollowedTeam[];
  find(team: FollowedTeam, signal: AbortSignal): Promise<GameSearch>;
  open(url: string, title: string): void;
  now(): number;
}

/** The known teams a typed side names: its whole name, or the last words of it. */
export function teamsOfMatchUp(key: string, teams: readonly FollowedTeam[]): FollowedTeam[] {
  const found: FollowedTeam[] = [];
  for (const side of key.split('|')) {
    const team = teams.find((candidate) => ` ${normalName(candidate.name)}`.endsWith(` ${side}`));
    if (team && !found.some((other) => other.id === team.id)) found.push(team);
  }
  return found;
}

const YOUTUBE = /(?:^|\.)youtube\.com$/;

/** The one button a game's result gets: its YouTube page, its watch page or its listing. */
export function gameAction(game: Game): { label: string; url: string; source: string } | undefined {
  const watch = game.listings.find((listing) => listing.watchUrl !== undefined);
  if (watch) return { label: YOUTUBE.test(new URL(watch.watchUrl!).hostname) ? 'Watch on YouTube' : 'Watch', url: watch.watchUrl!, source: watch.source };
  const listing = game.listings.find((entry) => entry.listingUrl !== undefined);
  return listing ? { label: 'View listing', url: listing.listingUrl!, source: listing.source } : undefined;
}

const dateText = (ms: number) => new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(ms);

export function mountGameSearch(host: GameSearchHost) {
  const search = host.element('search') as HTMLInputElement;
  const { area, head, status, list } = browseArea('game-search-results', 'Game search results', host.element('search-controls'));
  const close = button('×', 'Close game search results');
  head.append(make('h3', 'Game search results', 'game-search-heading'), close);
  let running: AbortController | undefined;

  function draw(games: readonly Game[]) {
    const now = host.now();
    list.replaceChildren(...games.map((game) => {
      const row = make('div', undefined, 'game-search-row');
      const action = gameAction(game);
      const airing = game.listings.some((l) => l.broadcast && l.broadcast.startMs <= now && now < l.broadcast.endMs);
      const text = make('span', game.title, 'game-search-title');
      text.append(make('span', `${airing ? 'Scheduled to air now · ' : ''}${dateText(game.startMs)} · ${action?.source ?? game.listings[0]?.source ?? ''}`, 'game-search-detail'));
      row.append(text);
      if (action) {
        const open = button(action.label, `${action.label}: ${game.title}`);
        open.addEventListener('click', () => host.open(action.url, game.title));
        row.append(open);
      }
      return row;
    }));
  }

  async function start(text: string): Promise<boolean> {
    const followed = host.followed();
    const query = gameQuery(text, [...followed, ...TEAM_DIRECTORY]);
    if (query === undefined) return false;
    running?.abort();
    const controller = new AbortController();
    running = controller;
    area.hidden = false;
    status.textContent = GAME_TEXTS.checking;
    list.replaceChildren();
    // A match-up may also name the ice hockey league's clubs, whose game in progress the finder reads.
    const teams = query.kind === 'team' ? [query.team] : teamsOfMatchUp(query.key, [...followed, ...TEAM_DIRECTORY, ...HOCKEY_TEAMS]);
    const outcomes = await Promise.allSettled(teams.map((team) => host.find(team, controller.signal)));
    if (running !== controller) return true;
    running = undefined;
    const found = outcomes.flatMap((outcome) => (outcome.status === 'fulfilled' ? outcome.value.games : []));
    const games = searchBoxGames(mergeGames(found, host.now()).filter((game) => query.kind === 'team' || isTypedMatchUp(game, query.key)), host.now());
    const failed = teams.length > 0 && outcomes.every((outcome) => outcome.status === 'rejected');
    status.textContent = searchBoxStatus(games, failed);
    draw(games);
    return true;
  }

  const onKey = (event: KeyboardEvent) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    void start(search.value);
  };
  search.addEventListener('keydown', onKey);
  const hide = () => {
    running?.abort();
    running = undefined;
    area.hidden = true;
  };
  close.addEventListener('click', hide);

  return {
    start,
    close: hide,
    dispose() {
      hide();
      search.removeEventListener('keydown', onKey);
      area.remove();
    },
  };
}
