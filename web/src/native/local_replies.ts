// The replies of the local station commands: the stations found around an area
// (`local_streams_scan`), the saved local favourites (`local_favorites_read` and
// `local_favorites_save`) and the station page's status (`web_page`). Each is checked member by
// member and answered without the members the core writes as null.
import { exactRecord } from './reply_checks';

export interface TvStation {
  name: string;
  callSign?: string;
  website: string;
  place: string;
  distanceKm: number;
}

export interface RadioStation {
  id: string;
  name: string;
  stream: string;
  codec: string;
  bitrate: number;
  homepage?: string;
  area?: string;
}

export interface LocalPlace {
  name: string;
}

export interface LocalScan {
  schemaVersion: 1;
  areaCode: string;
  places: LocalPlace[];
  tv: TvStation[];
  radio: RadioStation[];
  tvUnavailable?: boolean;
  radioUnavailable?: boolean;
}

export type FavoriteStation = { area: string; tv: TvStation; radio?: undefined } | { area: string; radio: RadioStation; tv?: undefined };

export interface LocalFavorites {
  schemaVersion: 1;
  stations: FavoriteStation[];
  areas: Array<{ area: string; label: string }>;
  sites: Array<{ url: string; title: string }>;
}

export interface WebPageStatus {
  url: string;
  title: string;
  open: boolean;
}

export const LOCAL_SCAN_INVALID = 'Local streams could not be read. Retry the scan.';
export const LOCAL_FAVORITES_INVALID = 'Your Local favorites could not be read.';
export const WEB_PAGE_INVALID = 'The station page answered unexpectedly.';

const MAX_PLACES = 4;
const MAX_TV = 60;
const MAX_RADIO = 120;
const MAX_FAVORITE_STATIONS = 200;
const MAX_FAVORITE_AREAS = 50;
const MAX_FAVORITE_SITES = 100;

class Refused extends Error {}
const refuse = (): never => {
  throw new Refused();
};

/** An area code (three digits, the first 2 to 9) or a ZIP code (five digits). */
export const isArea = (value: unknown): value is string => typeof value === 'string' && /^(?:[2-9]\d{2}|\d{5})$/.test(value);

/** A text of `min` to `max` characters (code points). */
function chars(value: unknown, max: number, min = 1): string {
  if (typeof value !== 'string') return refuse();
  const length = [...value].length;
  if (length < min || length > max) refuse();
  return value;
}

const wholeNumber = (value: unknown): number => (Number.isSafeInteger(value) && (value as number) >= 0 ? (value as number) : refuse());

/** A station address: the scheme asked for, at most 2,048 characters, with a host and no credentials. */
export function isStationAddress(value: unknown, schemes: readonly string[]): value is string {
  if (typeof value !== 'string' || value.length > 2_048) return false;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  return schemes.includes(url.protocol) && url.hostname !== '' && url.username === '' && url.password === '';
}

const address = (value: unknown, schemes: readonly string[]): string => (isStationAddress(value, schemes) ? value : refuse());
const optional = <T>(value: unknown, read: (value: unknown) => T): T | undefined => (value === undefined || value === null ? undefined : read(value));
const list = <T>(value: unknown, max: number, read: (value: unknown) => T): T[] =>
  (Array.isArray(value) && value.length <= max ? value.map(read) : refuse());
const record = (value: unknown, required: string[], optionals: string[] = []) => (exactRecord(value, required, optionals) ? value : refuse());

function readTv(value: unknown): TvStation {
  const tv = record(value, ['name', 'website', 'place', 'distanceKm'], ['callSign']);
  const callSign = optional(tv['callSign'], (v) => chars(v, 120));
  return {
    name: chars(tv['name'], 120), ...(callSign !== undefined ? { callSign } : {}), website: address(tv['website'], ['https:']),
    place: chars(tv['place'], 120), distanceKm: wholeNumber(tv['distanceKm']),
  };
}

function readRadio(value: unknown): RadioStation {
  const radio = record(value, ['id', 'name', 'stream', 'codec', 'bitrate'], ['homepage', 'area']);
  const homepage = optional(radio['homepage'], (v) => (typeof v === 'string' ? v : refuse()));
  const area = optional(radio['area'], (v) => (typeof v === 'string' ? v : refuse()));
  return {
    id: chars(radio['id'], 64), name: chars(radio['name'], 120), stream: address(radio['stream'], ['http:', 'https:']),
    codec: chars(radio['codec'], 64, 0), bitrate: wholeNumber(radio['bitrate']),
    ...(homepage !== undefined ? { homepage } : {}), ...(area !== undefined ? { area } : {}),
  };
}

const flag = (value: unknown): boolean | undefined => optional(value, (v) => (typeof v === 'boolean' ? v : refuse()));

function checked<T>(read: () => T, message: string): T {
  try {
    return read();
  } catch (error) {
    if (error instanceof Refused) throw new Error(message);
    throw error;
  }
}

/** The stations found around an area, as the local scan answers them. */
export function readLocalScan(value: unknown): LocalScan {
  return checked(() => {
    const scan = record(value, ['schemaVersion', 'areaCode', 'places', 'tv', 'radio'], ['tvUnavailable', 'radioUnavailable']);
    if (scan['schemaVersion'] !== 1 || !isArea(scan['areaCode'])) refuse();
    const tvUnavailable = flag(scan['tvUnavailable']);
    const radioUnavailable = flag(scan['radioUnavailable']);
    return {
      schemaVersion: 1 as const,
      areaCode: scan['areaCode'] as string,
      places: list(scan['places'], MAX_PLACES, (place) => {
        if (typeof place !== 'object' || place === null) return refuse();
        return { name: chars((place as Record<string, unknown>)['name'], 120) };
      }),
      tv: list(scan['tv'], MAX_TV, readTv),
      radio: list(scan['radio'], MAX_RADIO, readRadio),
      ...(tvUnavailable !== undefined ? { tvUnavailable } : {}),
      ...(radioUnavailable !== undefined ? { radioUnavailable } : {}),
    };
  }, LOCAL_SCAN_INVALID);
}

function readStation(value: unknown): FavoriteStation {
  const station = record(value, ['area'], ['tv', 'radio']);
  const area = isArea(station['area']) ? station['area'] : refuse();
  const tv = optional(station['tv'], readTv);
  const radio = optional(station['radio'], readRadio);
  if ((tv === undefined) === (radio === undefined)) refuse();
  return tv !== undefined ? { area, tv } : { area, radio: radio! };
}

/** A station's key: its website for television, its id for radio. */
export const stationKey = (station: FavoriteStation): string => (station.tv ? `tv:${station.tv.website}` : `radio:${station.radio!.id}`);

/** The local favourites document; the same rules the core keeps it by. */
export function readLocalFavorites(value: unknown): LocalFavorites {
  return checked(() => {
    const document = record(value, ['schemaVersion', 'stations', 'areas'], ['sites']);
    if (document['schemaVersion'] !== 1) refuse();
    const favorites: LocalFavorites = {
      schemaVersion: 1,
      stations: list(document['stations'], MAX_FAVORITE_STATIONS, readStation),
      areas: list(document['areas'], MAX_FAVORITE_AREAS, (entry) => {
        const area = record(entry, ['area', 'label']);
        return { area: isArea(area['area']) ? area['area'] : refuse(), label: chars(area['label'], 160) };
      }),
      sites: list(document['sites'] ?? [], MAX_FAVORITE_SITES, (entry) => {
        const site = record(entry, ['url', 'title']);
        return { url: address(site['url'], ['https:']), title: chars(site['title'], 160) };
      }),
    };
    const unique = (keys: string[]) => new Set(keys).size === keys.length || refuse();
    unique(favorites.stations.map(stationKey));
    unique(favorites.areas.map((entry) => entry.area));
    unique(favorites.sites.map((site) => site.url));
    return favorites;
  }, LOCAL_FAVORITES_INVALID);
}

// The boolean member each action answers besides `schemaVersion`.
const WEB_PAGE_MEMBERS: Readonly<Record<string, string>> = {
  open: 'opened', place: 'placed', enter: 'entered', back: 'moved', forward: 'moved', show: 'shown', hide: 'shown',
  video: 'videoOnly', page: 'videoOnly', play: 'sent', mute: 'sent', close: 'closed',
};

/**
 * The station page's answer: its status for "status" ({open false} without a page, else its
 * address and title), nothing for every other action, whose reply holds its one boolean member.
 */
export function readWebPageReply(value: unknown, action: string): WebPageStatus | null {
  if (action !== 'status') {
    const member = WEB_PAGE_MEMBERS[action];
    if (member === undefined || !exactRecord(value, ['schemaVersion', member]) || value['schemaVersion'] !== 1 ||
      typeof value[member] !== 'boolean') {
      throw new Error(WEB_PAGE_INVALID);
    }
    return null;
  }
  if (exactRecord(value, ['schemaVersion', 'open']) && value['schemaVersion'] === 1 && value['open'] === false) {
    return { url: '', title: '', open: false };
  }
  if (!exactRecord(value, ['schemaVersion', 'open', 'url', 'title']) || value['schemaVersion'] !== 1 || value['open'] !== true ||
    typeof value['url'] !== 'string' || typeof value['title'] !== 'string') {
    throw new Error(WEB_PAGE_INVALID);
  }
  return { url: value['url'], title: value['title'], open: true };
}
