// Reads the public channel database's channels document and blocklist for the discovery
// metadata. The database's origin is a setting; without one nothing is read. Documents come
// through the core in the installed application and through a plain fetch in the browser.
import { requestNative, type NativeBridge } from '../native/bridge';
import { CHANNEL_DATABASE_SETTING, httpsOriginSetting, type SettingStorage } from './endpoint_settings';

export const CHANNELS_DOCUMENT_BYTES = 20_971_520;
export const BLOCKLIST_DOCUMENT_BYTES = 1_048_576;
export const INFORMATION_BYTES = 32_768;
export const INFORMATION_UNAVAILABLE = 'Information unavailable.';
export const INFORMATION_TOO_LARGE = 'Information exceeds its size limit.';

export type FetchText = (address: string, signal?: AbortSignal, limit?: number) => Promise<string>;

export interface DiscoveryDocuments {
  channels: string;
  /** Absent when it could not be read: the channels are then demoted only for their own marks. */
  blocklist?: string;
}

const encoder = new TextEncoder();
const within = (text: string, limit: number) => text.length <= limit && encoder.encode(text).length <= limit;

/** The configured database origin ("https://host[:port]"), or undefined when none is set or it is unusable. */
export function channelDatabaseOrigin(storage: SettingStorage =
  typeof localStorage === 'undefined' ? undefined : localStorage): string | undefined {
  return httpsOriginSetting(CHANNEL_DATABASE_SETTING, storage);
}

/** A document through the core's playlist download, under its address policy (HTTPS only). */
export function nativeFetchText(bridge: NativeBridge): FetchText {
  return async (address, signal, limit = INFORMATION_BYTES) => {
    const call: NativeBridge = { invoke: (command, args) => bridge.invoke(command, args), idFactory: () => `metadata-${crypto.randomUUID()}` };
    return requestNative(call, 'fetch_playlist', { url: address, allowHttp: false }, {
      ...(signal ? { signal } : {}),
      validate: (value) => {
        if (typeof value !== 'string') throw new Error(INFORMATION_UNAVAILABLE);
        if (!within(value, limit)) throw new Error(INFORMATION_TOO_LARGE);
        return value;
      },
      failure: () => {
        throw new Error(INFORMATION_UNAVAILABLE);
      },
    });
  };
}

/** A document through the browser's fetch, read as strict UTF-8 and never past `limit` bytes. */
export const browserFetchText: FetchText = async (address, signal, limit = INFORMATION_BYTES) => {
  const response = await fetch(address, signal ? { signal } : {});
  if (!response.ok || !response.body) throw new Error(INFORMATION_UNAVAILABLE);
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > limit) {
      await reader.cancel().catch(() => undefined);
      throw new Error(INFORMATION_TOO_LARGE);
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) (bytes.set(chunk, at), (at += chunk.byteLength));
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    throw new Error(INFORMATION_UNAVAILABLE);
  }
};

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
