// Reads the public channel database's geography documents once and keeps them until released:
// countries, channels, subdivisions and feeds in that order within one 20 MiB budget, then the
// cities within 8 MiB (a failure there only leaves them out). Concurrent readers share one read.
import { INFORMATION_UNAVAILABLE, type FetchText } from './information_fetch';
import { GEOGRAPHY_CITIES_BYTES, GEOGRAPHY_DOCUMENTS_BYTES, type GeographyDocuments } from './provider_geography';

export const DATABASE_DOCUMENT_PATHS = {
  countries: '/api/countries.json',
  channels: '/api/channels.json',
  subdivisions: '/api/subdivisions.json',
  feeds: '/api/feeds.json',
  cities: '/api/cities.json',
  blocklist: '/api/blocklist.json',
} as const;

/** What a collection says when the documents or the geography worker failed. */
export const REGIONAL_METADATA_WARNING =
  'Regional metadata is unavailable. Existing channel geography is retained; channels without metadata remain Unknown.';

export interface GeographyReader {
  /** The documents, read on first use; a caller's abort ends only its own wait. */
  read(signal?: AbortSignal): Promise<GeographyDocuments>;
  /** The documents when a read already finished, without reading. */
  current(): GeographyDocuments | undefined;
  /** Forgets the documents and abandons a read in progress. */
  release(): void;
}

const byteLength = (text: string) => new TextEncoder().encode(text).length;

async function readDocuments(fetchText: FetchText, origin: string | undefined, signal: AbortSignal): Promise<GeographyDocuments> {
  if (origin === undefined) throw new Error(INFORMATION_UNAVAILABLE);
  const address = (path: string) => new URL(path, origin).href;
  let left = GEOGRAPHY_DOCUMENTS_BYTES;
  const next = async (path: string) => {
    const text = await fetchText(address(path), signal, left);
    left -= byteLength(text);
    return text;
  };
  const countries = await next(DATABASE_DOCUMENT_PATHS.countries);
  const channels = await next(DATABASE_DOCUMENT_PATHS.channels);
  const subdivisions = await next(DATABASE_DOCUMENT_PATHS.subdivisions);
  const feeds = await next(DATABASE_DOCUMENT_PATHS.feeds);
  const documents = { countries, channels, subdivisions, feeds };
  try {
    return { documents, rawCities: await fetchText(address(DATABASE_DOCUMENT_PATHS.cities), signal, GEOGRAPHY_CITIES_BYTES) };
  } catch (error) {
    if (signal.aborted) throw error;
    return { documents };
  }
}

/** Waits for `work` unless `signal` aborts first. */
export function untilAborted<T>(work: Promise<T>, signal: AbortSignal | undefined): Promise<T> {
  if (!signal) return work;
  if (signal.aborted) return Promise.reject(signal.reason);
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(signal.reason);
    signal.addEventListener('abort', onAbort, { once: true });
    work.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

interface Reading {
  controller: AbortController;
  documents: Promise<GeographyDocuments>;
  done?: GeographyDocuments;
}

/** `origin` is the database's configured origin, undefined while none is set. */
export function createGeographyReader(fetchText: FetchText, origin: () => string | undefined): GeographyReader {
  let reading: Reading | undefined;
  return {
    read(signal) {
      if (!reading) {
        const controller = new AbortController();
        const entry: Reading = { controller, documents: readDocuments(fetchText, origin(), controller.signal) };
        entry.documents.then((documents) => (entry.done = documents), () => undefined);
        reading = entry;
      }
      return untilAborted(reading.documents, signal);
    },
    current: () => reading?.done,
    release() {
      reading?.controller.abort(new DOMException('Geography documents released.', 'AbortError'));
      reading = undefined;
    },
  };
}
