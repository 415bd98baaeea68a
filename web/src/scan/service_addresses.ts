// Where the outside services that the scan and the region settings ask live. Each is a setting
// kept in the page's local storage; without it (or with an address that is not plain HTTPS
// without credentials) the feature that needs the service has nothing to ask.

/** The postal-code lookup: a query is this address + "/" + country + "/" + postal code. */
export const POSTAL_LOOKUP_SETTING = 'zorvex.postalLookupAddress';
/** The IP geolocation service, answering one JSON object for the caller's address. */
export const IP_LOCATION_SETTING = 'zorvex.ipLocationAddress';

export type SettingsStorage = Pick<Storage, 'getItem'> | undefined;

const pageStorage = (): SettingsStorage => (typeof localStorage === 'undefined' ? undefined : localStorage);

/** The HTTPS address stored under `key`, or undefined when none is set or it is unusable. */
export function configuredAddress(key: string, storage: SettingsStorage = pageStorage()): URL | undefined {
  let value: string | null | undefined;
  try {
    value = storage?.getItem(key);
  } catch {
    return undefined;
  }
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
