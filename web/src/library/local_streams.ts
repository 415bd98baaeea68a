// Local television and radio: the scan of the stations around a United States area or ZIP code,
// the favourites the core keeps for them (stations, saved areas, saved websites), the remembered
// last scan, what the user types as a website, and the texts the panel shows for all of it.
import { callNative, installed as shellInstalled, type NativeBridge } from '../native/bridge';
import {
  isArea,
  readLocalScan,
  stationKey,
  type FavoriteStation,
  type LocalFavorites,
  type LocalScan,
  type RadioStation,
  type TvStation,
} from '../native/local_replies';
import type { KeyValueStorage } from '../records/settings_store';
import { hostName } from './elements';

export { isArea, stationKey };
export type { FavoriteStation, LocalFavorites, LocalScan, RadioStation, TvStation };

export const LOCAL_TEXTS = {
  area: 'Enter a 3-digit area code or a 5-digit ZIP code.',
  needsApp: 'Local streams need the Zorv app.',
  unreadable: 'Local streams could not be read. Retry the scan.',
  unknownArea: 'No places were found for that area code or ZIP code.',
  failed: 'The local scan could not finish. Check the connection and retry.',
  scanning: 'Finding local TV and radio… this can take up to half a minute.',
  chooseStation: 'Choose a station on the left.',
  favoritesNeedApp: 'Local favorites need the Zorv app.',
  favoritesUnreadable: 'Your Local favorites could not be read.',
  favoritesReplaced: 'Your Local favorites file could not be read; saving a favorite keeps a copy of it.',
  favoritesNotSaved: 'Your Local favorites could not be saved. Try again.',
  favoritesEmpty: 'Press ☆ next to a station, or Save area after a scan, to keep it here.',
  noSearch: 'Web search is not set up here. Type a website address instead.',
} as const;

export const REMEMBERED_SCAN_KEY = 'zorv-local-streams-v1';

export const emptyFavorites = (): LocalFavorites => ({ schemaVersion: 1, stations: [], areas: [], sites: [] });

/** The area typed, or the message that says what an area is. */
export function checkArea(text: string): string {
  const area = text.trim();
  if (!isArea(area)) throw new Error(LOCAL_TEXTS.area);
  return area;
}

const failureCode = (failure: unknown): string | undefined =>
  typeof failure === 'string' ? failure : typeof (failure as { code?: unknown })?.code === 'string' ? (failure as { code: string }).code : undefined;

export interface LocalStreamsCore {
  installed(): boolean;
  bridge: Pick<NativeBridge, 'invoke'>;
}

const shellCore = (bridge: Pick<NativeBridge, 'invoke'>): LocalStreamsCore => ({ installed: shellInstalled, bridge });

/**
 * Scans one area at a time: a newer scan makes the older one's answer count for nothing (the
 * core's scan cannot be called back, so its late answer is dropped).
 */
export class LocalScanner {
  #ticket = 0;
  readonly #core: LocalStreamsCore;

  constructor(core: LocalStreamsCore | Pick<NativeBridge, 'invoke'>) {
    this.#core = 'installed' in core ? core : shellCore(core);
  }

  /** The scan's result, or undefined when a newer scan (or `cancel`) replaced it. */
  async scan(text: string): Promise<LocalScan | undefined> {
    const areaCode = checkArea(text);
    if (!this.#core.installed()) throw new Error(LOCAL_TEXTS.needsApp);
    this.#ticket += 1;
    const ticket = this.#ticket;
    let result: LocalScan;
    try {
      result = await callNative(this.#core.bridge, 'local_streams_scan', { areaCode });
    } catch (failure) {
      if (ticket !== this.#ticket) return undefined;
      if (failure instanceof Error && failure.message === LOCAL_TEXTS.unreadable) throw failure;
      throw new Error(failureCode(failure) === 'local-streams-area-code-unknown' ? LOCAL_TEXTS.unknownArea : LOCAL_TEXTS.failed);
    }
    if (ticket !== this.#ticket) return undefined;
    if (result.areaCode !== areaCode) throw new Error(LOCAL_TEXTS.unreadable);
    return result;
  }

  cancel(): void {
    this.#ticket += 1;
  }
}

/** The line under the scan: what was found where, and which look-ups did not answer. */
export function scanStatus(scan: LocalScan): { text: string; error: boolean } {
  const count = scan.tv.length + scan.radio.length;
  let text = `${count} found near ${scan.places.map((place) => place.name).join(', ')}.`;
  const failed = [scan.tvUnavailable ? 'TV stations' : undefined, scan.radioUnavailable ? 'radio' : undefined].filter((part) => part !== undefined);
  if (failed.length > 0) text += ` The ${failed.join(' and ')} lookup didn't answer; Scan again later.`;
  return { text, error: failed.length > 0 };
}

export const tvRow = (station: TvStation) => ({
  title: station.callSign ?? station.name,
  detail: `${station.place} · ${station.distanceKm} km · ${hostName(station.website)}`,
});

export const radioRow = (station: RadioStation) => ({
  title: station.name,
  detail: [station.area, station.codec, `${station.bitrate} kbps`].filter((part) => part !== undefined && part !== '').join(' · '),
});

export function favoritesStatus(favorites: LocalFavorites): string {
  const stations = favorites.stations.length;
  const areas = favorites.areas.length;
  if (stations === 0 && areas === 0) return LOCAL_TEXTS.favoritesEmpty;
  return `${stations} favorite station${stations === 1 ? '' : 's'} · ${areas} saved area${areas === 1 ? '' : 's'}`;
}

export const starLabel = (name: string, saved: boolean) => `${saved ? 'Remove' : 'Add'} ${name} ${saved ? 'from' : 'to'} favorites`;

// --- what the user types as a website ----------------------------------------------------------

/**
 * The page a typed text opens: an HTTPS address when it reads as one, else a web search for it
 * on `searchPage` (the text as its `q` parameter); undefined when there is no search page.
 */
export function websiteTarget(input: string, searchPage: string | undefined): { kind: 'page' | 'search'; url: string } | undefined {
  const text = input.trim();
  let candidate: string | undefined;
  if (/^https?:\/\//i.test(text)) candidate = text.replace(/^https?:/i, 'https:');
  else if (/^[\p{L}\p{N}-]+(?:\.[\p{L}\p{N}-]+)+(?::\d+)?(?:\/\S*)?$/u.test(text)) candidate = `https://${text}`;
  if (candidate !== undefined) {
    try {
      const url = new URL(candidate);
      if (url.protocol === 'https:' && url.hostname.includes('.') && url.username === '' && url.password === '') return { kind: 'page', url: url.href };
    } catch {
      // Not an address after all: searched below.
    }
  }
  if (searchPage === undefined) return undefined;
  const search = new URL(searchPage);
  search.searchParams.set('q', text);
  return { kind: 'search', url: search.href };
}

// --- the remembered scan -----------------------------------------------------------------------

export interface RememberedScan {
  area: string;
  found: LocalScan | null;
}

export function readRememberedScan(storage: KeyValueStorage | undefined): RememberedScan | undefined {
  try {
    const value = JSON.parse(storage?.getItem(REMEMBERED_SCAN_KEY) ?? 'null') as unknown;
    if (typeof value !== 'object' || value === null) return undefined;
    const { area, found } = value as Record<string, unknown>;
    if (typeof area !== 'string' || area.length > 5) return undefined;
    return { area, found: found === null || found === undefined ? null : readLocalScan(found) };
  } catch {
    return undefined;
  }
}

export function rememberScan(storage: KeyValueStorage | undefined, remembered: RememberedScan): void {
  try {
    storage?.setItem(REMEMBERED_SCAN_KEY, JSON.stringify(remembered));
  } catch {
    // A full or refused storage only forgets the last scan.
  }
}

// --- favourites --------------------------------------------------------------------------------

/** The favourites as read: the document, and the message to show when the stored file was replaced. */
export interface FavoritesRead {
  favorites: LocalFavorites;
  message?: string;
}

export async function readFavorites(core: LocalStreamsCore): Promise<FavoritesRead> {
  if (!core.installed()) throw new Error(LOCAL_TEXTS.favoritesNeedApp);
  try {
    return { favorites: await callNative(core.bridge, 'local_favorites_read') };
  } catch (failure) {
    if (failureCode(failure) === 'local-favorites-file-invalid') return { favorites: emptyFavorites(), message: LOCAL_TEXTS.favoritesReplaced };
    throw new Error(LOCAL_TEXTS.favoritesUnreadable);
  }
}

/** The document with the station added, or removed when it is there already; newest first. */
export function toggleStation(favorites: LocalFavorites, station: FavoriteStation): LocalFavorites {
  const key = stationKey(station);
  const kept = favorites.stations.filter((entry) => stationKey(entry) !== key);
  return { ...favorites, stations: kept.length < favorites.stations.length ? kept : [station, ...kept] };
}

export function toggleArea(favorites: LocalFavorites, area: string, label: string): LocalFavorites {
  const kept = favorites.areas.filter((entry) => entry.area !== area);
  return { ...favorites, areas: kept.length < favorites.areas.length ? kept : [{ area, label: [...label].slice(0, 160).join('') }, ...kept] };
}

/** Only HTTPS pages are saved; their title is cut to 160 characters. */
export function toggleSite(favorites: LocalFavorites, url: string, title: string): LocalFavorites {
  if (!url.startsWith('https://')) return favorites;
  const kept = favorites.sites.filter((site) => site.url !== url);
  const name = [...(title.trim() || new URL(url).hostname)].slice(0, 160).join('');
  return { ...favorites, sites: kept.length < favorites.sites.length ? kept : [{ url, title: name }, ...kept] };
}

/**
 * Applies each change at once and saves the changes in order. A failed save puts back the
 * document from before that change, drops the changes made on top of it and reports the failure.
 */
export class FavoritesOwner {
  #current: LocalFavorites;
  #chain: Promise<void> = Promise.resolve();
  #disposed = false;
  // Grows with every failed save: changes made before it are no longer the ones to save.
  #epoch = 0;

  constructor(
    private readonly core: LocalStreamsCore,
    initial: LocalFavorites,
    private readonly changed: (favorites: LocalFavorites, failure?: string) => void,
  ) {
    this.#current = initial;
  }

  get current(): LocalFavorites {
    return this.#current;
  }

  apply(change: (favorites: LocalFavorites) => LocalFavorites): Promise<void> {
    const before = this.#current;
    const next = change(before);
    if (next === before || this.#disposed) return this.#chain;
    this.#current = next;
    this.changed(next);
    const epoch = this.#epoch;
    this.#chain = this.#chain.then(async () => {
      if (epoch !== this.#epoch) return;
      try {
        const saved = await callNative(this.core.bridge, 'local_favorites_save', { favorites: next });
        if (this.#current === next && !this.#disposed) this.#current = saved;
      } catch {
        if (this.#disposed) return;
        this.#epoch += 1;
        this.#current = before;
        this.changed(before, LOCAL_TEXTS.favoritesNotSaved);
      }
    });
    return this.#chain;
  }

  /** Waits for the saves already asked for; nothing more is saved afterwards. */
  dispose(): Promise<void> {
    const pending = this.#chain;
    this.#disposed = true;
    return pending;
  }
}
