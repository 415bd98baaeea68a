// The addresses of outside services that the front end reads, kept as local storage entries so a
// deployment (or a test) names them without a new build. A missing or unusable entry means the
// service is not configured, and the feature that needs it stays off.

/** The local storage entry that names the public channel database's origin. */
export const CHANNEL_DATABASE_SETTING = 'zorvex.channelDatabaseOrigin';
/** The code-hosting service's REST API origin ("https://host", no port, no path). */
export const DIRECTORY_API_SETTING = 'zorvex.sourceDirectoryApiOrigin';
/** The service's web origin: repository pages and the owners' published "/raw/" links. */
export const DIRECTORY_WEB_SETTING = 'zorvex.sourceDirectoryWebOrigin';
/** The service's raw-content origin that serves a repository's files. */
export const DIRECTORY_RAW_SETTING = 'zorvex.sourceDirectoryRawOrigin';
/** The built-in repository identifiers in their order, separated by commas. */
export const DIRECTORY_LIST_SETTING = 'zorvex.sourceDirectories';

export type SettingStorage = Pick<Storage, 'getItem'> | undefined;

const defaultStorage = (): SettingStorage => (typeof localStorage === 'undefined' ? undefined : localStorage);

function read(storage: SettingStorage, key: string): string | undefined {
  try {
    return storage?.getItem(key) ?? undefined;
  } catch {
    return undefined;
  }
}

/** An HTTPS origin ("https://host[:port]") without credentials, or undefined. */
export function httpsOriginSetting(key: string, storage: SettingStorage = defaultStorage(),
  options: { portAllowed?: boolean } = {}): string | undefined {
  const value = read(storage, key);
  if (!value) return undefined;
  try {
    const url = new URL(value);
    if (url.protocol !== 'https:' || url.username !== '' || url.password !== '') return undefined;
    if (options.portAllowed === false && url.port !== '') return undefined;
    return url.origin;
  } catch {
    return undefined;
  }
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
export function directoryIdList(text: string | undefined): number[] | undefined {
  if (text === undefined) return undefined;
  const parts = text.split(',').map((part) => part.trim());
  if (parts.length === 0 || parts.length > MAX_DIRECTORIES || !parts.every((part) => /^[1-9][0-9]{0,15}$/.test(part))) return undefined;
  const ids = parts.map(Number);
  if (!ids.every(Number.isSafeInteger) || new Set(ids).size !== ids.length) return undefined;
  return ids;
}

/** The source directories' settings, or undefined when any of them is missing or unusable. */
export function directorySettings(storage: SettingStorage = defaultStorage()): DirectorySettings | undefined {
  // The request check refuses ports on the API, so an origin with one could never be asked.
  const apiOrigin = httpsOriginSetting(DIRECTORY_API_SETTING, storage, { portAllowed: false });
  const webOrigin = httpsOriginSetting(DIRECTORY_WEB_SETTING, storage, { portAllowed: false });
  const rawOrigin = httpsOriginSetting(DIRECTORY_RAW_SETTING, storage, { portAllowed: false });
  const directoryIds = directoryIdList(read(storage, DIRECTORY_LIST_SETTING));
  if (!apiOrigin || !webOrigin || !rawOrigin || !directoryIds) return undefined;
  return { apiOrigin, webOrigin, rawOrigin, directoryIds };
}
