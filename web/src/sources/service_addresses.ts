// Where the outside services that the scan and the region settings ask live. Each is a setting
// kept in the page's local storage; when the setting is absent its built-in default below is
// used. A set value always wins: one that is empty, or not plain HTTPS without credentials,
// turns the feature that needs the service off.
import { pageSettings } from '../records/settings_store';

/** The public channel database's origin: its API under "/api/", its playlists under "/iptv/". */
export const CHANNEL_DATABASE_SETTING = 'zorvex.channelDatabaseOrigin';
/** The postal-code lookup: a query is this address + "/" + country + "/" + postal code. */
export const POSTAL_LOOKUP_SETTING = 'zorvex.postalLookupAddress';
/** The IP geolocation service, answering one JSON object for the caller's address. */
export const IP_LOCATION_SETTING = 'zorvex.ipLocationAddress';
/** The code-hosting service's REST API origin ("https://host", no port) that source directories are read from. */
export const DIRECTORY_API_SETTING = 'zorvex.sourceDirectoryApiOrigin';
/** The service's web origin: repository pages and the owners' published "/raw/" links. */
export const DIRECTORY_WEB_SETTING = 'zorvex.sourceDirectoryWebOrigin';
/** The service's raw-content origin that serves a repository's files. */
export const DIRECTORY_RAW_SETTING = 'zorvex.sourceDirectoryRawOrigin';
/** The identifiers of the repositories searched, in their order, separated by commas. */
export const DIRECTORY_LIST_SETTING = 'zorvex.sourceDirectories';
/** A plain-HTML web search page, asked with the text as its `q` parameter (game finder, typed website searches). */
export const WEB_SEARCH_SETTING = 'zorvex.webSearchPage';
/** The state high-school association's conference directory page (followed teams' school look-up). */
export const SCHOOL_DIRECTORY_SETTING = 'zorvex.schoolDirectoryPage';
/** The weekly college-football TV schedule article the game finder reads for college teams. */
export const COLLEGE_FOOTBALL_ARTICLE_SETTING = 'zorvex.collegeFootballSchedulePage';
/** The NFL's public game-centre site, whose game pages date the replayed games of account guides. */
export const NFL_GAME_CENTER_SETTING = 'zorvex.nflGameCenterOrigin';

/**
 * The built-in addresses, used while a setting is absent. No repository identifiers are built in:
 * online source discovery asks nothing until the list is set.
 */
export const SERVICE_DEFAULTS: Readonly<Record<string, string>> = {
  [CHANNEL_DATABASE_SETTING]: 'https://iptv-org.github.io',
  [DIRECTORY_API_SETTING]: 'https://api.github.com',
  [DIRECTORY_WEB_SETTING]: 'https://github.com',
  [DIRECTORY_RAW_SETTING]: 'https://raw.githubusercontent.com',
  [DIRECTORY_LIST_SETTING]: '',
  [POSTAL_LOOKUP_SETTING]: 'https://api.zippopotam.us',
  [IP_LOCATION_SETTING]: 'https://ipapi.co/json/',
  // No web search, school directory or schedule article is built in: none could be stated with certainty.
  [WEB_SEARCH_SETTING]: '',
  [SCHOOL_DIRECTORY_SETTING]: '',
  [COLLEGE_FOOTBALL_ARTICLE_SETTING]: '',
  [NFL_GAME_CENTER_SETTING]: 'https://www.nfl.com',
};

export type SettingsStorage = Pick<Storage, 'getItem'> | undefined;

const pageStorage = (): SettingsStorage => pageSettings.ifAvailable();

/** The setting's text: the stored value, else its default; undefined when storage cannot be read. */
function settingText(key: string, storage: SettingsStorage): string | undefined {
  let value: string | null | undefined;
  try {
    value = storage?.getItem(key);
  } catch {
    return undefined;
  }
  return value ?? SERVICE_DEFAULTS[key];
}

/** The HTTPS address of the setting `key` (its default when absent), or undefined when there is none or it is unusable. */
export function configuredAddress(key: string, storage: SettingsStorage = pageStorage()): URL | undefined {
  const value = settingText(key, storage);
  if (!value) return undefined;
  try {
    const url = new URL(value);
    return url.protocol === 'https:' && url.username === '' && url.password === '' ? url : undefined;
  } catch {
    return undefined;
  }
}

export interface RegionServices {
  postalLookup?: string;
  ipLocation?: string;
}

/** The region lookup services that are configured. */
export function regionServices(storage: SettingsStorage = pageStorage()): RegionServices {
  const postal = configuredAddress(POSTAL_LOOKUP_SETTING, storage);
  const ip = configuredAddress(IP_LOCATION_SETTING, storage);
  return { ...(postal ? { postalLookup: postal.href } : {}), ...(ip ? { ipLocation: ip.href } : {}) };
}


export const MAX_DIRECTORIES = 20;

export interface DirectorySettings {
  apiOrigin: string;
  webOrigin: string;
  rawOrigin: string;
  /** 1 to 20 unique positive identifiers, in the order they are searched. */
  directoryIds: number[];
}

/** The identifiers of "12, 34,56": unique positive safe integers, at most 20; else undefined. */
export function directoryIdList(text: string | null | undefined): number[] | undefined {
  if (typeof text !== 'string') return undefined;
  const parts = text.split(',').map((part) => part.trim());
  if (parts.length > MAX_DIRECTORIES || !parts.every((part) => /^[1-9][0-9]{0,15}$/.test(part))) return undefined;
  const ids = parts.map(Number);
  if (!ids.every(Number.isSafeInteger) || new Set(ids).size !== ids.length) return undefined;
  return ids;
}

// Directory requests refuse ports, so an origin with one could never be asked.
function portlessOrigin(key: string, storage: SettingsStorage): string | undefined {
  const url = configuredAddress(key, storage);
  return url && url.port === '' ? url.origin : undefined;
}

/** The source directories' settings, or undefined when any of them is missing or unusable. */
export function directorySettings(storage: SettingsStorage = pageStorage()): DirectorySettings | undefined {
  const apiOrigin = portlessOrigin(DIRECTORY_API_SETTING, storage);
  const webOrigin = portlessOrigin(DIRECTORY_WEB_SETTING, storage);
  const rawOrigin = portlessOrigin(DIRECTORY_RAW_SETTING, storage);
  const directoryIds = directoryIdList(settingText(DIRECTORY_LIST_SETTING, storage));
  if (!apiOrigin || !webOrigin || !rawOrigin || !directoryIds) return undefined;
  return { apiOrigin, webOrigin, rawOrigin, directoryIds };
}
