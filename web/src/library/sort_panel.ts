// The location and sort panel above the channel list: country choices with counts, a region and
// a state selector for a single country, and the sort order (one for favourites only, one for
// the rest). The state is kept apart from the DOM so it can be checked without a page.

import type { GeographyFilter, Sort } from './catalog_query';
import { countryName, geographyLabel, registryOrEmpty, type Geography, type GeographyChannel, type GeographyRegistry } from './geography_registry';
import { POPULATION, SUBDIVISIONS } from './geography_tables';

export const MAX_COUNTRIES = 64;
export const UNKNOWN = '?';
const FIRST_GROUP = ['US', 'CA', 'UK', 'AU', 'NZ', 'IE'];
const ENGLISH_SPEAKING = new Set(
  ('IN PK NG PH ZA KE UG GH CM ZW ZM MW SL LR SS RW BW NA LS SZ GM SD JM TT BS BB BZ GY AG DM GD KN LC VC SG MT FJ PG SB ' +
   'VU WS TO KI TV NR PW MH FM MU SC PR GU VI AS MP BM KY VG AI MS TC GI IM JE GG FK SH CK NU NF CX CC PN UM IO').split(' '),
);
export const SORT_LABELS: ReadonlyArray<readonly [Sort, string]> = [
  ['source', 'Source order'], ['geography', 'Country, region, state'], ['name', 'Channel name'],
];

const fold = (text: string): string => text.normalize('NFKC').toLowerCase();

/** The built-in label of a subdivision code; the code itself when there is none. */
export function subdivisionName(code: string): string {
  return SUBDIVISIONS[code] ?? code;
}

/** Whether a channel passes a geography filter: null asks for the field to be missing. */
export function matchesGeography(geography: Geography | undefined, filter: GeographyFilter): boolean {
  const own = geography ?? {};
  if (filter.countries) return own.country !== undefined && filter.countries.includes(own.country);
  for (const field of ['country', 'region', 'state'] as const) {
    const wanted = filter[field];
    if (wanted === undefined) continue;
    if (wanted === null ? own[field] !== undefined : own[field] !== wanted) return false;
  }
  return true;
}

function orderGroup(code: string, preferred: string | null): number {
  if (code === preferred) return 0;
  const first = FIRST_GROUP.indexOf(code);
  if (first >= 0) return 1 + first / 10;
  return ENGLISH_SPEAKING.has(code) ? 2 : 3;
}

/**
 * Country order: the preferred country, the fixed first group, then English-speaking ones and
 * then the rest, each by population (largest first, a known figure before none), then by name.
 */
export function compareCountries(a: string, b: string, preferred: string | null = null): number {
  const group = orderGroup(a, preferred) - orderGroup(b, preferred);
  if (group !== 0) return group;
  const people = (POPULATION[b] ?? -1) - (POPULATION[a] ?? -1);
  if (people !== 0) return people;
  const byName = fold(countryName(a)).localeCompare(fold(countryName(b)));
  return byName !== 0 ? byName : a < b ? -1 : a > b ? 1 : 0;
}

export function englishSpeaking(code: string, preferred: string | null = null): boolean {
  return orderGroup(code, preferred) < 3;
}

export interface CountryChoice {
  code: string;
  label: string;
  count: number;
  checked: boolean;
}

export interface PanelView {
  total: number;
  english: CountryChoice[];
  other: CountryChoice[];
  unknown: CountryChoice | null;
  /** Region and state selectors show only with exactly one known country chosen. */
  regions: Array<{ value: string; label: string; count: number }> | null;
  states: Array<{ value: string; label: string; count: number }> | null;
  region: string;
  state: string;
  sort: Sort;
  sortLabel: string;
  /** The places of the channels shown, which name every choice above. */
  registry: GeographyRegistry;
}

/** An account's channels per country (null: without one), and how many there are in all. */
export interface CountrySummary {
  total: number;
  countries: ReadonlyArray<{ code: string | null; count: number }>;
}

export class SortPanelState {
  private chosen: string[] = [];
  private region = '';
  private state = '';
  private sortAll: Sort = 'source';
  private sortFavorites: Sort = 'source';
  favoritesOnly = false;

  /** `preferred` reads the saved preferred country at use time. */
  constructor(private readonly preferred: () => string | null = () => null) {}

  get sort(): Sort {
    return this.favoritesOnly ? this.sortFavorites : this.sortAll;
  }

  setSort(sort: Sort): void {
    if (this.favoritesOnly) this.sortFavorites = sort;
    else this.sortAll = sort;
  }

  get countries(): readonly string[] {
    return this.chosen;
  }

  /** Toggles a country; "Unknown" replaces any choice and is replaced by any known country. */
  toggle(code: string): boolean {
    const at = this.chosen.indexOf(code);
    if (at >= 0) this.chosen.splice(at, 1);
    else if (code === UNKNOWN) this.chosen = [UNKNOWN];
    else {
      const known = this.chosen.filter((chosen) => chosen !== UNKNOWN);
      if (known.length >= MAX_COUNTRIES) return false;
      this.chosen = [...known, code];
    }
    this.region = '';
    this.state = '';
    return true;
  }

  clearCountries(): void {
    this.chosen = [];
    this.region = '';
    this.state = '';
  }

  setRegion(value: string): void {
    this.region = value;
    this.state = '';
  }

  setState(value: string): void {
    this.state = value;
  }

  /** Both sorts: of all channels, and of favourites only. */
  get sorts(): { sort: Sort; favoritesSort: Sort } {
    return { sort: this.sortAll, favoritesSort: this.sortFavorites };
  }

  /** The location and both sorts of a saved browse state. */
  restoreBrowse(filter: GeographyFilter, sort: Sort, favoritesSort: Sort, favoritesOnly: boolean): void {
    this.favoritesOnly = favoritesOnly;
    this.restore(filter, sort);
    this.sortAll = sort;
    this.sortFavorites = favoritesSort;
  }

  restore(filter: GeographyFilter, sort: Sort): void {
    this.chosen = filter.countries ? [...filter.countries] : filter.country === undefined ? [] : [filter.country ?? UNKNOWN];
    this.region = filter.region === undefined ? '' : filter.region ?? UNKNOWN;
    this.state = filter.state === undefined ? '' : filter.state ?? UNKNOWN;
    this.setSort(sort);
  }

  /** The filter the list applies. */
  filter(): GeographyFilter {
    if (this.chosen.length === 0) return {};
    if (this.chosen.length > 1) return { countries: [...this.chosen] };
    const only = this.chosen[0] as string;
    const result: GeographyFilter = { country: only === UNKNOWN ? null : only };
    if (only === UNKNOWN) return result;
    if (this.region !== '') result.region = this.region === UNKNOWN ? null : this.region;
    if (this.state !== '') result.state = this.state === UNKNOWN ? null : this.state;
    return result;
  }

  /**
   * What the panel shows for these channels, or for an account's country summary (which names
   * countries only: no region or state is offered); a chosen region or state no longer present
   * is dropped.
   */
  view(channels: readonly GeographyChannel[], summary?: CountrySummary): PanelView {
    const counts = new Map<string, number>();
    if (summary) for (const { code, count } of summary.countries) counts.set(code ?? UNKNOWN, count);
    else {
      for (const channel of channels) {
        const code = channel.geography?.country ?? UNKNOWN;
        counts.set(code, (counts.get(code) ?? 0) + 1);
      }
    }
    for (const code of this.chosen) if (!counts.has(code)) counts.set(code, 0);
    const registry = registryOrEmpty(summary
      ? summary.countries.flatMap(({ code }) => (code === null ? [] : [{ geography: { country: code } }]))
      : channels);
    const choice = (code: string): CountryChoice => ({
      code, label: geographyLabel('country', code === UNKNOWN ? null : code, registry), count: counts.get(code) ?? 0,
      checked: this.chosen.includes(code),
    });
    const preferred = this.preferred();
    const known = [...counts.keys()].filter((code) => code !== UNKNOWN).sort((a, b) => compareCountries(a, b, preferred));
    const single = this.chosen.length === 1 && this.chosen[0] !== UNKNOWN ? this.chosen[0] as string : null;
    let regions: PanelView['regions'] = null;
    let states: PanelView['states'] = null;
    if (single && !summary) {
      const inCountry = channels.filter((channel) => channel.geography?.country === single);
      regions = values(inCountry, 'region', registry);
      if (this.region !== '' && !regions.some((option) => option.value === this.region)) this.setRegion('');
      const inRegion = this.region === '' ? inCountry
        : inCountry.filter((channel) => (channel.geography?.region ?? UNKNOWN) === this.region);
      states = values(inRegion, 'state', registry);
      if (this.state !== '' && !states.some((option) => option.value === this.state)) this.state = '';
    } else {
      this.region = '';
      this.state = '';
    }
    return {
      total: summary?.total ?? channels.length,
      english: known.filter((code) => englishSpeaking(code, preferred)).map(choice),
      other: known.filter((code) => !englishSpeaking(code, preferred)).map(choice),
      unknown: counts.has(UNKNOWN) ? choice(UNKNOWN) : null,
      regions, states, region: this.region, state: this.state,
      sort: this.sort, sortLabel: this.favoritesOnly ? 'Sort favorites' : 'Sort', registry,
    };
  }
}

/** Options for a region or state selector: "All", the values by label, then "Unknown". */
function values(
  channels: readonly GeographyChannel[], field: 'region' | 'state', registry: GeographyRegistry,
): Array<{ value: string; label: string; count: number }> {
  const counts = new Map<string, number>();
  let unknown = 0;
  for (const channel of channels) {
    const value = channel.geography?.[field];
    if (value === undefined) unknown += 1;
    else counts.set(value, (counts.get(value) ?? 0) + 1);
  }
  const found = [...counts.entries()]
    .map(([value, count]) => ({ value, label: geographyLabel(field, value, registry), count }))
    .sort((a, b) => a.label.toLowerCase().localeCompare(b.label.toLowerCase()) || (a.value < b.value ? -1 : a.value > b.value ? 1 : 0));
  return [
    { value: '', label: 'All', count: channels.length },
    ...found,
    ...(unknown > 0 ? [{ value: UNKNOWN, label: 'Unknown', count: unknown }] : []),
  ];
}

export interface SortPanelOptions {
  channels(): readonly GeographyChannel[];
  /** The shown account's country summary, which replaces the channels while an account is shown. */
  summary?(): CountrySummary | undefined;
  /** The choice, with the registry that names the places the panel offers. */
  apply(filter: GeographyFilter, sort: Sort, registry: GeographyRegistry): void;
}

/** Draws the panel behind the "Loc & Sort" disclosure inside the given container. */
export class SortPanel {
  private readonly panel: HTMLElement;
  private readonly state: SortPanelState;
  private readonly onToggle: () => void;
  private readonly onClick: (event: MouseEvent) => void;
  private readonly onChange: (event: Event) => void;
  private registry: GeographyRegistry = { countries: [], regions: [], states: [] };

  constructor(
    container: HTMLElement,
    private readonly disclosure: HTMLButtonElement,
    private readonly options: SortPanelOptions,
    preferred: () => string | null = () => null,
  ) {
    this.state = new SortPanelState(preferred);
    this.panel = document.createElement('div');
    this.panel.id = 'geography-panel';
    this.panel.className = 'geography-panel';
    this.panel.setAttribute('role', 'group');
    this.panel.setAttribute('aria-label', 'Location and sort');
    this.panel.hidden = true;
    container.append(this.panel);
    disclosure.setAttribute('aria-expanded', 'false');
    disclosure.setAttribute('aria-controls', this.panel.id);
    this.onToggle = () => {
      this.panel.hidden = !this.panel.hidden;
      disclosure.setAttribute('aria-expanded', String(!this.panel.hidden));
      if (!this.panel.hidden) this.update();
    };
    this.onClick = (event) => this.click(event);
    this.onChange = (event) => this.change(event);
    disclosure.addEventListener('click', this.onToggle);
    this.panel.addEventListener('click', this.onClick);
    this.panel.addEventListener('change', this.onChange);
  }

  /** Favourites only keeps its own sort; the selector is relabelled. */
  showSort(favoritesOnly: boolean): void {
    if (this.state.favoritesOnly === favoritesOnly) return;
    this.state.favoritesOnly = favoritesOnly;
    this.update();
    this.report();
  }

  restore(filter: GeographyFilter, sort: Sort): void {
    this.state.restore(filter, sort);
    this.update();
  }

  /** Shows a saved browse state; the list takes the same state itself, so nothing is reported. */
  restoreBrowse(filter: GeographyFilter, sort: Sort, favoritesSort: Sort, favoritesOnly: boolean): void {
    this.state.restoreBrowse(filter, sort, favoritesSort, favoritesOnly);
    this.update();
  }

  get sorts(): { sort: Sort; favoritesSort: Sort } {
    return this.state.sorts;
  }

  reset(): void {
    this.state.clearCountries();
    this.state.setSort('source');
    this.update();
    this.report();
  }

  get current(): { filter: GeographyFilter; sort: Sort } {
    return { filter: this.state.filter(), sort: this.state.sort };
  }

  update(): void {
    const summary = this.options.summary?.();
    const view = this.state.view(summary ? [] : this.options.channels(), summary);
    this.registry = view.registry;
    const parts: HTMLElement[] = [];
    const sortLabel = document.createElement('label');
    sortLabel.className = 'geography-sort';
    sortLabel.append(view.sortLabel, ' ');
    const sort = document.createElement('select');
    sort.id = 'channel-sort';
    sort.setAttribute('aria-label', 'Channel sort');
    for (const [value, label] of SORT_LABELS) sort.append(new Option(label, value, false, value === view.sort));
    sortLabel.append(sort);
    parts.push(sortLabel);
    const heading = document.createElement('p');
    heading.className = 'geography-heading';
    heading.textContent = 'Countries · choose one or more';
    const all = this.countryButton('', `All countries (${view.total})`, this.state.countries.length === 0);
    parts.push(heading, all);
    const group = (title: string, choices: CountryChoice[]): void => {
      if (choices.length === 0) return;
      const box = document.createElement('div');
      box.className = 'geography-group';
      box.setAttribute('role', 'group');
      box.setAttribute('aria-label', title);
      const head = document.createElement('h3');
      head.textContent = title;
      box.append(head, ...choices.map((c) => this.countryButton(c.code, `${c.label} (${c.count})`, c.checked)));
      parts.push(box);
    };
    group('English-speaking', view.english);
    group(view.english.length === 0 ? 'Countries' : 'Other countries', view.other);
    if (view.unknown) parts.push(this.countryButton(UNKNOWN, `Unknown (${view.unknown.count})`, view.unknown.checked));
    if (view.regions) parts.push(this.selector('geography-region', 'Region', view.regions, view.region));
    if (view.states) parts.push(this.selector('geography-state', 'State / subdivision', view.states, view.state));
    this.panel.replaceChildren(...parts);
  }

  private countryButton(code: string, text: string, checked: boolean): HTMLButtonElement {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'geography-country';
    button.setAttribute('role', 'checkbox');
    button.dataset['code'] = code;
    button.setAttribute('aria-checked', String(checked));
    button.textContent = text;
    return button;
  }

  private selector(id: string, label: string, options: NonNullable<PanelView['regions']>, value: string): HTMLElement {
    const wrap = document.createElement('label');
    wrap.className = 'geography-select';
    wrap.append(label, ' ');
    const select = document.createElement('select');
    select.id = id;
    for (const option of options) select.append(new Option(`${option.label} (${option.count})`, option.value, false, option.value === value));
    wrap.append(select);
    return wrap;
  }

  private click(event: MouseEvent): void {
    const button = (event.target as HTMLElement).closest<HTMLButtonElement>('button.geography-country');
    if (!button) return;
    const code = button.dataset['code'] ?? '';
    if (code === '') this.state.clearCountries();
    else if (!this.state.toggle(code)) return;
    this.update();
    this.report();
    this.panel.querySelector<HTMLElement>(`button.geography-country[data-code="${CSS.escape(code)}"]`)?.focus();
  }

  private change(event: Event): void {
    const select = event.target as HTMLSelectElement;
    if (select.id === 'channel-sort') this.state.setSort(select.value as Sort);
    else if (select.id === 'geography-region') this.state.setRegion(select.value);
    else if (select.id === 'geography-state') this.state.setState(select.value);
    else return;
    this.update();
    this.report();
  }

  private report(): void {
    this.options.apply(this.state.filter(), this.state.sort, this.registry);
  }

  dispose(): void {
    this.disclosure.removeEventListener('click', this.onToggle);
    this.panel.removeEventListener('click', this.onClick);
    this.panel.removeEventListener('change', this.onChange);
    this.panel.remove();
  }
}
