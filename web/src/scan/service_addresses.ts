// Where the outside services that the scan and the region settings read live. They are
// settings: the application may replace them (a test points them at a loopback server).

export interface ServiceAddresses {
  /** Origin of the public channel database: its JSON documents and published playlists. */
  channelDatabaseOrigin: string;
  /** Postal-code lookup; a query is this base + "/" + country + "/" + postal code. */
  postalLookup: string;
  /** IP geolocation answering one JSON object for the caller's address. */
  ipLocation: string;
}

export const DEFAULT_SERVICE_ADDRESSES: Readonly<ServiceAddresses> = Object.freeze({
  channelDatabaseOrigin: 'https://iptv-org.github.io',
  postalLookup: 'https://api.zippopotam.us',
  ipLocation: 'https://ipapi.co/json/',
});

let current: Readonly<ServiceAddresses> = DEFAULT_SERVICE_ADDRESSES;

export function serviceAddresses(): Readonly<ServiceAddresses> {
  return current;
}

/** Replaces some of the addresses; each must be an absolute http or https address. */
export function configureServiceAddresses(change: Partial<ServiceAddresses>): void {
  for (const value of Object.values(change)) {
    const protocol = typeof value === 'string' && URL.canParse(value) ? new URL(value).protocol : '';
    if (protocol !== 'https:' && protocol !== 'http:') throw new Error('Service address is invalid.');
  }
  current = Object.freeze({ ...current, ...change });
}
