// The teams dialog: My Teams (find where the followed teams' games can be watched) and Favorite
// Teams (search the directory, follow, add by hand, reorder, edit and remove). The followed
// teams live in the preferences' `favoriteTeams`; every change is one preferences update.
import {
  ILLINOIS_DELAY_MS,
  ILLINOIS_MIN_QUERY,
  ILLINOIS_TEXTS,
  TEAM_DIRECTORY,
  TEAM_TEXTS,
  checkTeams,
  editTeam,
  followTeam,
  moveTeam,
  normalName,
  removeTeam,
  searchDirectory,
  searchSummary,
  type DirectoryTeam,
  type FollowedTeam,
} from './followed_teams';
import { button, make } from './elements';
import { myTeamsStatus, type Game, type GameSearch } from './game_finder';

const CONCURRENT_TEAMS = 3;

export interface TeamsHost {
  element(id: string): HTMLElement;
  read(): unknown;
  /** Applies a change to the followed teams and saves it; answers whether it was saved. */
  update(change: (teams: FollowedTeam[]) => FollowedTeam[]): Promise<boolean>;
  /** The saved region's state or country, for a team entered by hand. */
  location(): string;
  lookupIllinois?(query: string, signal: AbortSignal): Promise<DirectoryTeam[]>;
  discover(team: FollowedTeam, signal: AbortSignal, wide: boolean): Promise<GameSearch>;
  watch(url: string, title: string): void;
  tune?(channelId: string): Promise<void>;
  showDialog(dialog: HTMLDialogElement): void;
  now(): number;
}

const details = (team: Pick<FollowedTeam, 'sport' | 'location' | 'level' | 'league'>) =>
  [team.sport, team.location, team.level, team.league].filter((part) => part !== undefined && part !== '').join(' · ');
const dateText = (ms: number) => new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(ms);

const directoryIds = new Set(TEAM_DIRECTORY.map((team) => team.id));
const isDirectoryTeam = (team: FollowedTeam) => directoryIds.has(team.id) || team.id.startsWith('high-school-ihsa-');

/** The saved teams, or none when the saved list breaks the rules. */
export function readableTeams(saved: unknown): FollowedTeam[] {
  try {
    return checkTeams(saved);
  } catch {
    return [];
  }
}

export function mountTeamsDialog(host: TeamsHost) {
  const el = host.element;
  const dialog = el('teams-dialog') as HTMLDialogElement;
  const searchInput = el('teams-search') as HTMLInputElement;
  const manual = el('teams-manual') as HTMLFormElement;
  let searchTicket = 0;
  let searchTimer: ReturnType<typeof setTimeout> | undefined;
  let lookup: AbortController | undefined;
  let finding: AbortController | undefined;
  let editing: string | undefined;

  const teams = (): FollowedTeam[] => readableTeams(host.read());
  const setStatus = (id: string, text: string, error = false) => {
    el(id).textContent = text;
    el(id).toggleAttribute('data-error', error);
  };

  // --- My Teams --------------------------------------------------------------------------------

  function drawMine() {
    const list = teams();
    el('teams-empty').hidden = list.length > 0;
    el('teams-mine').replaceChildren(...list.map((team) => {
      const row = make('div', undefined, 'teams-row');
      const name = make('span', team.name, 'teams-row-name');
      name.append(make('span', details(team), 'teams-row-detail'));
      const find = button('Find games', `Find games for ${team.name}`);
      find.addEventListener('click', () => void findGames([team], find));
      row.append(name, find);
      return row;
    }));
    (el('teams-find-all') as HTMLButtonElement).disabled = list.length === 0;
  }

  function gameCard(game: Game): HTMLElement {
    const card = make('div', undefined, 'teams-game');
    card.append(make('p', game.title), make('p', dateText(game.startMs), 'teams-row-detail'));
    const now = host.now();
    for (const listing of game.listings) {
      const line = make('p', listing.guideChannel ? `${listing.source} (Free TV)` : listing.source, 'teams-row-detail');
      card.append(line);
      const airing = listing.broadcast && listing.broadcast.startMs <= now && now < listing.broadcast.endMs;
      if (listing.guideChannel && airing && host.tune) {
        const tune = button(`Tune ${listing.guideChannel.id}`);
        tune.addEventListener('click', () => void host.tune?.(listing.guideChannel!.id));
        card.append(tune);
      }
      if (listing.watchUrl) {
        const open = button('Open game in Web Viewer', `Open ${game.title} in Web Viewer via ${listing.source}`);
        open.addEventListener('click', () => {
          dialog.close();
          host.watch(listing.watchUrl!, game.title);
        });
        card.append(open);
      }
    }
    return card;
  }

  /** Where one search shows its progress and its games: the dialog's, or the browse area's. */
  interface Target { status: HTMLElement; games: HTMLElement }
  const dialogTarget = (): Target => ({ status: el('teams-find-status'), games: el('teams-games') });

  async function findGames(list: FollowedTeam[], pressed: HTMLButtonElement, target: Target = dialogTarget()) {
    if (finding) {
      finding.abort();
      return;
    }
    const controller = new AbortController();
    finding = controller;
    const label = pressed.textContent;
    pressed.textContent = 'Stop search';
    const found: Game[] = [];
    const channels = new Set<string>();
    let checked = 0;
    let unavailable = 0;
    let webUnavailable = false;
    const status = (running: boolean) => (target.status.textContent = myTeamsStatus({
      checked, total: list.length, games: found.length, channels: channels.size, unavailable, webUnavailable, running,
      ...(list.length === 1 ? { single: list[0]!.name } : {}),
    }));
    status(true);
    target.games.replaceChildren();
    const queue = [...list];
    const worker = async () => {
      for (let team = queue.shift(); team !== undefined && !controller.signal.aborted; team = queue.shift()) {
        try {
          const result = await host.discover(team, controller.signal, true);
          found.push(...result.games);
          for (const channel of result.channels) channels.add(channel.id);
          unavailable += result.unavailable;
          webUnavailable ||= result.webSearch === 'unavailable';
        } catch {
          if (controller.signal.aborted) return;
          unavailable += 1;
        }
        checked += 1;
        status(true);
      }
    };
    try {
      await Promise.all(Array.from({ length: Math.min(CONCURRENT_TEAMS, list.length) }, worker));
    } finally {
      finding = undefined;
      pressed.textContent = label;
    }
    if (controller.signal.aborted) {
      target.status.textContent = 'Search stopped.';
      return;
    }
    found.sort((a, b) => a.startMs - b.startMs);
    target.games.replaceChildren(...found.map(gameCard));
    status(false);
  }

  // --- Favorite Teams ----------------------------------------------------------------------------

  async function save(change: (list: FollowedTeam[]) => FollowedTeam[], statusId: string, done: string, failed: string): Promise<boolean> {
    let saved: boolean;
    try {
      saved = await host.update(change);
    } catch (error) {
      // A refused team says why; any other failure is the save's.
      const refusal = error instanceof Error && (Object.values(TEAM_TEXTS) as string[]).includes(error.message);
      setStatus(statusId, refusal ? (error as Error).message : failed, true);
      return false;
    }
    setStatus(statusId, saved ? done : failed, !saved);
    drawFollowed();
    drawMine();
    return saved;
  }

  function resultRow(team: DirectoryTeam): HTMLElement {
    const row = make('div', undefined, 'teams-row');
    const name = make('span', team.name, 'teams-row-name');
    name.append(make('span', details(team), 'teams-row-detail'));
    const following = teams().some((other) => other.id === team.id);
    const follow = button(following ? 'Following' : 'Follow', `Follow ${team.name} · ${details(team)}`);
    follow.disabled = following;
    follow.addEventListener('click', () => {
      follow.textContent = 'Following…';
      follow.disabled = true;
      // The saved record keeps only a team's own keys; the game finder finds a directory team's
      // aliases and network page again by its id.
      const { aliases: _aliases, networkSlug: _slug, ...record } = team;
      void save((list) => followTeam(list, record), 'teams-search-status', `Following ${team.name}.`, `${team.name} could not be saved. Try again.`)
        .then((saved) => {
          follow.textContent = saved ? 'Following' : 'Follow';
          follow.disabled = saved;
        });
    });
    row.append(name, follow);
    return row;
  }

  function search() {
    searchTicket += 1;
    const ticket = searchTicket;
    clearTimeout(searchTimer);
    lookup?.abort();
    const query = searchInput.value;
    const result = searchDirectory(query);
    el('teams-search-results').replaceChildren(...result.teams.map(resultRow));
    setStatus('teams-search-status', searchSummary(query, result.total));
    if (result.total > 0 || normalName(query).length < ILLINOIS_MIN_QUERY || !host.lookupIllinois) return;
    searchTimer = setTimeout(() => {
      const controller = new AbortController();
      lookup = controller;
      setStatus('teams-search-status', ILLINOIS_TEXTS.checking);
      host.lookupIllinois!(query, controller.signal).then((schools) => {
        if (ticket !== searchTicket) return;
        el('teams-search-results').replaceChildren(...schools.map(resultRow));
        setStatus('teams-search-status', schools.length > 0 ? searchSummary(query, schools.length) : ILLINOIS_TEXTS.noMatch);
      }, () => {
        if (ticket === searchTicket) setStatus('teams-search-status', ILLINOIS_TEXTS.failed, true);
      });
    }, ILLINOIS_DELAY_MS);
  }

  const field = (name: string) => el(`teams-field-${name}`) as HTMLInputElement;
  const FIELDS = { name: 'name', sport: 'sport', location: 'location', level: 'level', league: 'league', scheduleUrl: 'schedule', broadcasterUrl: 'broadcaster' } as const;

  function openManual(team?: FollowedTeam) {
    editing = team?.id;
    manual.hidden = false;
    for (const [key, name] of Object.entries(FIELDS)) field(name).value = team ? (team[key as keyof FollowedTeam] ?? '') : '';
    if (!team) field('location').value = host.location();
    const locked = team !== undefined && isDirectoryTeam(team);
    for (const name of ['name', 'sport', 'location', 'level', 'league']) field(name).disabled = locked;
    setStatus('teams-manual-status', '');
    field(locked ? 'schedule' : 'name').focus();
  }

  function manualRecord(): Omit<FollowedTeam, 'id'> {
    const record: Record<string, string> = {};
    for (const [key, name] of Object.entries(FIELDS)) {
      const value = field(name).value.trim();
      if (value !== '') record[key] = value;
    }
    return record as unknown as Omit<FollowedTeam, 'id'>;
  }

  manual.addEventListener('submit', (event) => {
    event.preventDefault();
    const record = manualRecord();
    const id = editing;
    setStatus('teams-manual-status', 'Saving…');
    const current = id === undefined ? undefined : teams().find((team) => team.id === id);
    const change = current
      ? (list: FollowedTeam[]) => editTeam(list, current.id, record, isDirectoryTeam(current))
      : (list: FollowedTeam[]) => followTeam(list, { id: `manual-${crypto.randomUUID()}`, ...record });
    void save(change, 'teams-manual-status', current ? 'Team updated.' : `Following ${record.name ?? ''}.`, 'Teams could not be saved. Try again.')
      .then((saved) => {
        if (saved) manual.hidden = true;
      });
  });
  el('teams-manual-cancel').addEventListener('click', () => {
    manual.hidden = true;
  });
  el('teams-add-manual').addEventListener('click', () => openManual());

  function drawFollowed() {
    const list = teams();
    el('teams-followed').replaceChildren(...list.map((team, index) => {
      const row = make('div', undefined, 'teams-row');
      const name = make('span', team.name, 'teams-row-name');
      name.append(make('span', details(team), 'teams-row-detail'));
      const up = button('Move up', `Move ${team.name} up`);
      up.disabled = index === 0;
      up.addEventListener('click', () => void save((l) => moveTeam(l, team.id, -1), 'teams-followed-status', 'Team order saved.', 'Teams could not be saved. Try again.'));
      const down = button('Move down', `Move ${team.name} down`);
      down.disabled = index === list.length - 1;
      down.addEventListener('click', () => void save((l) => moveTeam(l, team.id, 1), 'teams-followed-status', 'Team order saved.', 'Teams could not be saved. Try again.'));
      const edit = button('Edit', `Edit ${team.name}`);
      edit.addEventListener('click', () => openManual(team));
      const remove = button('Remove', `Remove ${team.name}`);
      remove.addEventListener('click', () =>
        void save((l) => removeTeam(l, team.id), 'teams-followed-status', `Stopped following ${team.name}.`, 'Teams could not be saved. Try again.'));
      row.append(name, up, down, edit, remove);
      return row;
    }));
  }

  searchInput.addEventListener('input', search);
  el('teams-find-all').addEventListener('click', (event) => void findGames(teams(), event.currentTarget as HTMLButtonElement));
  el('teams-manage').addEventListener('click', () => {
    const favorites = el('teams-favorites');
    favorites.hidden = !favorites.hidden;
    if (!favorites.hidden) searchInput.focus();
  });

  return {
    /** Runs the search for `list` into another area (the browse area above the channel list). */
    find: (list: FollowedTeam[], pressed: HTMLButtonElement, target: Target) => findGames(list, pressed, target),
    stop() {
      finding?.abort();
    },
    teams,
    open(manage = false) {
      drawMine();
      drawFollowed();
      el('teams-favorites').hidden = !manage;
      host.showDialog(dialog);
    },
    dispose() {
      clearTimeout(searchTimer);
      lookup?.abort();
      finding?.abort();
    },
  };
}
