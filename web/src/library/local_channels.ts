// The channel list without a core (the browser preview): the saved catalog is filtered, searched
// and sorted in memory and answered as pages of the same shape the core's query gives, so the
// channel window and the row drawing stay the same in both builds.

import type { CatalogPage, ChannelRow, PageRequest } from './catalog_query';
import { countryName, type Geography } from './geography_registry';
import { matchesGeography, subdivisionName } from './sort_panel';
import type { KnownProgramme } from './guide_rows';
import {
  facetMatches, factsOf, fold, isPpvRow, isPpvText, planOf, matchesQuery, programmeFacts, programmeMatchTexts, type Facet, type Facts,
  type Plan, type SportsScope,
} from './sports_vocabulary';

export interface LocalChannel {
  id: string;
  sourceId: string;
  name: string;
  category: string;
  originalCategory?: string;
  providerId?: string;
  geography?: Geography;
}

export interface LocalMarks {
  favorite(id: string): boolean;
  notResponding(id: string): boolean;
  slow(id: string): boolean;
}

type Request = Omit<PageRequest, 'requestId'>;

const NOT_FOOTBALL = ['series', 'entertainment', 'movie', 'movies', 'cinema', 'kids', 'children', 'cartoons'];
const ALIASES = [['kids', 'children', "children's", 'childrens'], ['animation', 'cartoon', 'cartoons']];

/** The other words of every synonym group that one of the category's words belongs to. */
export function categorySynonyms(category: string): string[] {
  const own = new Set(words(category));
  return ALIASES.filter((names) => names.some((name) => own.has(name))).flat().filter((name) => !own.has(name));
}
const NETWORK = /^(fox|nbc|cbs|abc)\.us(?:@[A-Za-z0-9][A-Za-z0-9._-]{0,255})?$/i;

const words = (text: string): string[] => fold(text).split(/[^\p{L}\p{N}']+/u).filter(Boolean);

function locationText(geography: Geography | undefined): string {
  if (!geography) return '';
  const parts: string[] = [];
  if (geography.country) parts.push(geography.country, countryName(geography.country));
  if (geography.state) parts.push(geography.state, subdivisionName(geography.state));
  if (geography.region) parts.push(geography.region);
  return fold(parts.join(' '));
}

function aliasMatch(query: string, categories: readonly string[]): boolean {
  const group = ALIASES.find((names) => names.includes(query));
  return group !== undefined && categories.some((category) => words(category).some((word) => group.includes(word)));
}

const isAdult = (channel: LocalChannel): boolean =>
  [channel.category, channel.originalCategory ?? ''].some((text) => /xxx|adult/.test(fold(text)));

const byName = (a: LocalChannel, b: LocalChannel): number => {
  const x = a.name.normalize('NFC').toLowerCase();
  const y = b.name.normalize('NFC').toLowerCase();
  return x < y ? -1 : x > y ? 1 : a.name < b.name ? -1 : a.name > b.name ? 1 :
    a.sourceId < b.sourceId ? -1 : a.sourceId > b.sourceId ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
};

// Country, region, state by label (a missing field last), then the name.
function byGeography(a: LocalChannel, b: LocalChannel): number {
  const label = (field: keyof Geography, code: string): string =>
    (field === 'country' ? countryName(code) : field === 'state' ? subdivisionName(code) : code).normalize('NFC').toLowerCase();
  for (const field of ['country', 'region', 'state'] as const) {
    const x = a.geography?.[field];
    const y = b.geography?.[field];
    if (x === y) continue;
    if (x === undefined) return 1;
    if (y === undefined) return -1;
    const order = label(field, x).localeCompare(label(field, y)) || (x < y ? -1 : 1);
    if (order !== 0) return order;
  }
  return byName(a, b);
}

/** The programmes known of a channel (its guide's current and next, what plays on it now). */
export type ChannelProgrammes = (channel: LocalChannel) => readonly KnownProgramme[];

/**
 * The channel's first known programme within the sports window that passes the sports rules of
 * the query and facet; under the pay-per-view filter only programmes that read as pay-per-view.
 */
function programmeMatch(programmes: readonly KnownProgramme[], scope: SportsScope, channel: { texts: string[]; facts: Facts },
  plan: Plan, facet: Facet, ppvOnly: boolean): KnownProgramme | undefined {
  return programmes.find((programme) => {
    const end = programme.stopMs ?? programme.startMs + 1;
    if (end <= scope.windowStartMs || programme.startMs >= scope.windowEndMs) return false;
    if (ppvOnly && !isPpvText(programme.title)) return false;
    const facts = programmeFacts(programme, channel.facts, facet, plan);
    return facetMatches(facts, facet) &&
      matchesQuery(plan, programmeMatchTexts(programme, channel.texts, channel.facts, facet, plan), facts, false, facet);
  });
}

/** The channels a request shows, in the order it shows them. */
export function filterChannels(channels: readonly LocalChannel[], request: Request, marks: LocalMarks,
  programmes?: ChannelProgrammes): LocalChannel[] {
  const query = fold(request.query).trim();
  const facet: Facet = { ...(request.sports?.sport ? { sport: request.sports.sport } : {}), ...(request.sports?.league ? { league: request.sports.league } : {}) };
  const plan = planOf(query);
  const bareFootball = plan.bareFootball && request.filter === 'all';
  const history = request.filter === 'watched' ? request.historyIds ?? [] : null;
  const semanticSports = plan.semantic.length > 0 || Boolean(facet.sport || facet.league);
  // Pay-per-view stays out of ordinary results unless the filter, search or facet asks for it.
  // The history lists what was watched, pay-per-view or not.
  const includePpv = request.filter === 'ppv' || request.filter === 'watched' || request.sports?.includePpv === true;
  // Direct matches first, then programme matches, then channels only named like sports (bare football).
  const kept: Array<{ channel: LocalChannel; tier: 0 | 1 | 2 }> = [];
  for (const channel of channels) {
    const categories = [channel.category, channel.originalCategory ?? ''];
    if (bareFootball && categories.some((category) => words(category).some((word) => NOT_FOOTBALL.includes(word)))) continue;
    const network = NETWORK.exec(channel.providerId ?? '')?.[1]?.toLowerCase();
    const texts = [channel.name, ...categories, locationText(channel.geography), ...(network ? [network] : [])];
    const facts = factsOf(texts);
    const direct = (query === '' || channel.providerId === query || aliasMatch(query, categories) ||
      matchesQuery(plan, texts, facts, false, facet)) && facetMatches(facts, facet);
    const byProgramme = !direct && request.sports && programmes
      ? programmeMatch(programmes(channel), request.sports, { texts, facts }, plan, facet, request.filter === 'ppv') !== undefined
      : false;
    const sportsName = bareFootball && facetMatches(facts, facet) && facts.sports.size === 0 && words(channel.name).some((word) => word === 'sports' || word === 'sport');
    if (!direct && !byProgramme && !sportsName) continue;
    if (!includePpv && isPpvRow(channel)) continue;
    // A channel kept for its programmes passes the pay-per-view filter by them (only such programmes counted).
    const ppvByProgramme = byProgramme && request.filter === 'ppv';
    if (!ppvByProgramme && !keepsFilter(request, channel, facts.sports.size > 0 || facts.leagues.size > 0, semanticSports, marks, history)) continue;
    if (request.favoritesOnly && !marks.favorite(channel.id)) continue;
    if (request.hideAdult && isAdult(channel)) continue;
    if (request.geography && !matchesGeography(channel.geography, request.geography)) continue;
    kept.push({ channel, tier: direct ? 0 : byProgramme ? 1 : 2 });
  }
  let ordered = kept.map(({ channel }) => channel);
  if (history) {
    const at = new Map(history.map((id, index) => [id, index]));
    return ordered.sort((a, b) => at.get(a.id)! - at.get(b.id)!);
  }
  if (bareFootball) ordered = ([0, 1, 2] as const).flatMap((tier) => kept.filter((k) => k.tier === tier).map(({ channel }) => channel));
  else if (request.sort === 'name') ordered.sort(byName);
  else if (request.sort === 'geography') ordered.sort(byGeography);
  // Favourites first, then within each part the channels that start quickly (a stable sort).
  const rank = (channel: LocalChannel): number =>
    ((request.favoritesFirst ?? true) && !marks.favorite(channel.id) ? 2 : 0) + (marks.slow(channel.id) ? 1 : 0);
  return ordered.sort((a, b) => rank(a) - rank(b));
}

function keepsFilter(request: Request, channel: LocalChannel, sportsFacts: boolean, semanticSports: boolean, marks: LocalMarks,
  history: readonly string[] | null): boolean {
  switch (request.filter) {
    case 'all': return true;
    case 'ppv': return isPpvRow(channel);
    case 'watched': return history!.includes(channel.id);
    case 'favorites': return marks.favorite(channel.id);
    case 'unresponsive': return marks.notResponding(channel.id);
    case 'sports': return semanticSports || fold(channel.category).includes('sports') || sportsFacts;
    // "Movie" categories count as films, as in the core.
    case 'movies': return fold(channel.category).includes('movie');
    default: return fold(channel.category).includes(request.filter);
  }
}

/** One page of the in-memory result, shaped like the core's reply. */
export function localPage(channels: readonly LocalChannel[], request: Request, marks: LocalMarks, revision: string,
  programmes?: ChannelProgrammes): CatalogPage {
  return pageOf(filterChannels(channels, request, marks, programmes), request, marks, revision);
}

/**
 * Where a page of `matching` starts: one row before the anchor's channel (its index is the
 * anchor index), at the top when the anchor is gone, else at the asked index.
 */
export function pagePlacement(matching: ReadonlyArray<{ id: string }>, request: { anchorId?: string | null; startIndex?: number }): {
  start: number; anchorIndex: number | null;
} {
  if (request.anchorId == null) return { start: request.startIndex ?? 0, anchorIndex: null };
  const at = matching.findIndex((row) => row.id === request.anchorId);
  return at < 0 ? { start: 0, anchorIndex: null } : { start: Math.max(0, at - 1), anchorIndex: at };
}

/** One page of a result already filtered and ordered for `request`. */
export function pageOf(matching: readonly LocalChannel[], request: Request, marks: LocalMarks, revision: string): CatalogPage {
  const { start, anchorIndex } = pagePlacement(matching, request);
  const rows: ChannelRow[] = matching.slice(start, start + request.pageSize).map((channel) => ({
    id: channel.id, sourceId: channel.sourceId, name: channel.name, category: channel.category,
    ...(channel.providerId !== undefined ? { providerId: channel.providerId } : {}),
    ...(channel.originalCategory !== undefined ? { originalCategory: channel.originalCategory } : {}),
    ...(channel.geography !== undefined ? { geography: { ...channel.geography } } : {}),
    ...(isPpvRow(channel) ? { ppv: true } : {}),
    favorite: marks.favorite(channel.id),
  }));
  return {
    schemaVersion: 1, requestId: 'local', catalogRevision: revision, viewRevision: revision,
    ...(request.sports ? { guideRevision: '0' } : {}),
    queryVersion: 'local', totalCount: matching.length, startIndex: start, anchorIndex, rows, after: null,
  };
}

/** The saved settings' personal layer over the catalog, as the preview keeps it. */
export interface PersonalLayer {
  favorites: readonly string[];
  removedChannels: readonly string[];
  channelCategoryOverrides?: ReadonlyArray<{ channelId: string; category: string }>;
}

/**
 * The catalog's channels as the list shows them: the removed ones left out, each with the user's
 * category, and the source's category kept as the original one where the user changed it.
 */
export function personalChannels(channels: readonly LocalChannel[], layer: PersonalLayer): LocalChannel[] {
  const removed = new Set(layer.removedChannels);
  const own = new Map((layer.channelCategoryOverrides ?? []).map((entry) => [entry.channelId, entry.category]));
  const shown: LocalChannel[] = [];
  for (const channel of channels) {
    if (removed.has(channel.id)) continue;
    const category = own.get(channel.id);
    shown.push(category === undefined || category === channel.category ? channel : { ...channel, category, originalCategory: channel.category });
  }
  return shown;
}

export interface LocalLibrary {
  channels: readonly LocalChannel[];
  layer: PersonalLayer;
  notResponding(id: string): boolean;
  slow(id: string): boolean;
  /** Changes whenever the two marks above answer differently. */
  marksKey: unknown;
  revision: string;
  /** The programmes known per channel, and a value that changes whenever they do. */
  programmes?: ChannelProgrammes;
  programmesKey?: unknown;
}

/**
 * Answers the preview's pages. Scrolling reads page after page of one result, so it is filtered
 * and ordered once, and again only when the request, the catalog, the personal layer or the
 * marks change.
 */
export function localPager(): (library: LocalLibrary, request: Request) => CatalogPage {
  let last: { key: string; channels: readonly LocalChannel[]; marksKey: unknown; programmesKey: unknown; matching: LocalChannel[] } | undefined;
  return (library, request) => {
    const { layer } = library;
    const favorite = new Set(layer.favorites);
    const marks: LocalMarks = { favorite: (id) => favorite.has(id), notResponding: library.notResponding, slow: library.slow };
    const key = JSON.stringify([{ ...request, startIndex: undefined, pageSize: undefined }, library.revision, layer.favorites,
      layer.removedChannels, layer.channelCategoryOverrides ?? []]);
    if (last?.key !== key || last.channels !== library.channels || last.marksKey !== library.marksKey ||
      last.programmesKey !== library.programmesKey) {
      last = { key, channels: library.channels, marksKey: library.marksKey, programmesKey: library.programmesKey,
        matching: filterChannels(personalChannels(library.channels, layer), request, marks, library.programmes) };
    }
    return pageOf(last.matching, request, marks, library.revision);
  };
}
