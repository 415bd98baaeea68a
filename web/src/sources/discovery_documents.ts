// Reads the public channel database's channels document and blocklist for the discovery
// metadata. The database's origin is a setting with a built-in default (service_addresses.ts); set
// to nothing, nothing is read. Documents come through the core in the installed application and
// through a plain fetch in the browser.
import {
  browserInformationFetch,
  INFORMATION_TOO_LARGE,
  nativeInformationFetch,
  type FetchText,
} from './information_fetch';
import { CHANNEL_DATABASE_SETTING, configuredAddress, type SettingsStorage } from './service_addresses';

export { INFORMATION_BYTES, INFORMATION_TOO_LARGE, INFORMATION_UNAVAILABLE, type FetchText } from './information_fetch';

export const CHANNELS_DOCUMENT_BYTES = 20_971_520;
export const BLOCKLIST_DOCUMENT_BYTES = 1_048_576;

export interface DiscoveryDocuments {
  channels: string;
  /** Absent when it could not be read: the channels are then demoted only for their own marks. */
  blocklist?: string;
}

const encoder = new TextEncoder();
const within = (text: string, limit: number) => text.length <= limit && encoder.encode(text).length <= limit;

/** The database origin ("https://host[:port]"): the setting's, else the default; undefined when set to nothing usable. */
export function channelDatabaseOrigin(storage: SettingsStorage = typeof localStorage === 'undefined' ? undefined : localStorage): string | undefined {
  return configuredAddress(CHANNEL_DATABASE_SETTING, storage)?.origin;
}

/** A document through the core's playlist download, under its address policy (HTTPS only). */
export const nativeFetchText = nativeInformationFetch;

/** A document through the browser's fetch, read as strict UTF-8 and never past its limit. */
export const browserFetchText: FetchText = browserInformationFetch();

/**
 * The channels document (taken as given when the geography documents already hold it) and the
 * blocklist. The channels document must be read; a blocklist that cannot be read is left out.
 */
export async function readDiscoveryDocuments(
  fetchText: FetchText,
  origin: string,
  signal?: AbortSignal,
  channels?: string,
): Promise<DiscoveryDocuments> {
  const text = channels ?? await fetchText(`${origin}/api/channels.json`, signal, CHANNELS_DOCUMENT_BYTES);
  if (!within(text, CHANNELS_DOCUMENT_BYTES)) throw new Error(INFORMATION_TOO_LARGE);
  let blocklist: string | undefined;
  try {
    blocklist = await fetchText(`${origin}/api/blocklist.json`, signal, BLOCKLIST_DOCUMENT_BYTES);
  } catch (error) {
    if (signal?.aborted) throw error;
  }
  return blocklist === undefined ? { channels: text } : { channels: text, blocklist };
}
