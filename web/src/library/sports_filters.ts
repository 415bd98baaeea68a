// The sport and league selectors of the library's sports filter, and the status line that says
// pay-per-view entries are part of the result. The choice itself lives in SportsSelectorState so
// that it can be checked without a document; mountSportsFilters draws it into the shell.

import { LEAGUES, SPORTS, type Facet, type SportsScope } from './sports_vocabulary';

export const ALL_SPORTS = 'All Sports';
export const ALL_LEAGUES = 'All Leagues';
export const PPV_STATUS_TEXT = 'Matching PPV included · saved schedules, next 7 days';
export const PPV_STATUS_TITLE =
  'Only matching PPV entries are included. Saved schedules may be incomplete or stale; a match does not establish that an event is live.';

export interface SelectorOption { value: string; label: string }

export interface SelectorView {
  sports: SelectorOption[];
  leagues: SelectorOption[];
  sport: string;
  league: string;
  /** The selectors show only while the sports filter is active. */
  selectorsShown: boolean;
  /** No league to choose for the sport (or none chosen). */
  leagueHidden: boolean;
  statusShown: boolean;
  /** Neither the selectors nor the status line shows. */
  containerHidden: boolean;
}

const SPORT_OPTIONS: readonly SelectorOption[] = [
  { value: '', label: ALL_SPORTS }, ...SPORTS.map((s) => ({ value: s.id, label: s.label })),
];

export class SportsSelectorState {
  private sport = '';
  private league = '';
  private active = false;
  private includesPpv = false;

  get facet(): Facet {
    return { ...(this.sport ? { sport: this.sport } : {}), ...(this.league ? { league: this.league } : {}) };
  }

  /** A new sport starts with all of its leagues; unknown ids choose nothing. */
  chooseSport(id: string): void {
    this.sport = SPORTS.some((s) => s.id === id) ? id : '';
    this.league = '';
  }

  chooseLeague(id: string): void {
    const known = this.leaguesOf(this.sport).some((l) => l.id === id);
    this.league = known ? id : '';
  }

  /** A league given alone brings its sport; a league of another sport than the one given is dropped. */
  setFacet(facet: Facet): void {
    const league = LEAGUES.find((l) => l.id === facet.league);
    this.chooseSport(facet.sport ?? league?.sportId ?? '');
    if (league) this.chooseLeague(league.id);
  }

  setActive(active: boolean): void {
    this.active = active;
  }

  presentScope(scope: SportsScope | undefined): void {
    this.includesPpv = scope?.includePpv === true;
  }

  view(): SelectorView {
    const leagues = this.leaguesOf(this.sport);
    return {
      sports: [...SPORT_OPTIONS],
      leagues: [{ value: '', label: ALL_LEAGUES }, ...leagues.map((l) => ({ value: l.id, label: l.label }))],
      sport: this.sport,
      league: this.league,
      selectorsShown: this.active,
      leagueHidden: leagues.length === 0,
      statusShown: this.includesPpv,
      containerHidden: !this.active && !this.includesPpv,
    };
  }

  private leaguesOf(sport: string) {
    return sport === '' ? [] : LEAGUES.filter((l) => l.sportId === sport);
  }
}

export interface SportsFilters {
  readonly value: Facet;
  setFacet(facet: Facet): void;
  setActive(active: boolean): void;
  presentScope(scope: SportsScope | undefined): void;
  dispose(): void;
}

function labelled(text: string, select: HTMLSelectElement): HTMLLabelElement {
  const label = document.createElement('label');
  label.className = 'sports-filter';
  const caption = document.createElement('span');
  caption.textContent = text;
  label.append(caption, select);
  return label;
}

function fill(select: HTMLSelectElement, options: readonly SelectorOption[], value: string): void {
  select.replaceChildren(...options.map((option) => new Option(option.label, option.value)));
  select.value = value;
}

/** Draws the selectors into the container; `changed` hears every facet the user chooses. */
export function mountSportsFilters(container: HTMLElement, changed: (facet: Facet) => void, idPrefix = 'sports-filter'): SportsFilters {
  const state = new SportsSelectorState();
  container.classList.add('sports-filters');
  const controls = document.createElement('div');
  controls.className = 'sports-filter-controls';
  const sport = document.createElement('select');
  sport.id = `${idPrefix}-sport`;
  const league = document.createElement('select');
  league.id = `${idPrefix}-league`;
  const leagueLabel = labelled('League', league);
  controls.append(labelled('Sport', sport), leagueLabel);
  const status = document.createElement('p');
  status.className = 'sports-inclusion-status';
  status.setAttribute('role', 'status');
  status.title = PPV_STATUS_TITLE;
  status.textContent = PPV_STATUS_TEXT;
  container.replaceChildren(controls, status);

  const draw = (): void => {
    const view = state.view();
    fill(sport, view.sports, view.sport);
    fill(league, view.leagues, view.league);
    leagueLabel.hidden = view.leagueHidden;
    controls.hidden = !view.selectorsShown;
    status.hidden = !view.statusShown;
    container.hidden = view.containerHidden;
  };
  const onSport = (): void => {
    state.chooseSport(sport.value);
    draw();
    changed(state.facet);
  };
  const onLeague = (): void => {
    state.chooseLeague(league.value);
    draw();
    changed(state.facet);
  };
  sport.addEventListener('change', onSport);
  league.addEventListener('change', onLeague);
  draw();
  return {
    get value() { return state.facet; },
    setFacet(facet) { state.setFacet(facet); draw(); },
    setActive(active) { state.setActive(active); draw(); },
    presentScope(scope) { state.presentScope(scope); draw(); },
    dispose() {
      sport.removeEventListener('change', onSport);
      league.removeEventListener('change', onLeague);
      container.replaceChildren();
      container.hidden = true;
    },
  };
}
