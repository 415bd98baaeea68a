// Reads one saved address source for a snapshot refresh: inspects it through the core,
// prepares its playlist text and opens a paged parser handle on it. One collection starts at
// a time; the handles it opened stay owned here until they are disposed or cancelled.
import { normalizeSource, type CatalogSource } from '../records/catalog_document';
import { REGIONAL_METADATA_WARNING, type GeographyReader } from './geography_documents';
import { openPagedParser, type PagedParserHandle, type SourcePage } from './paged_parser';
import type { OpenInput } from './paged_source';
import { exceedsPlaylistSize, singleEntryPlaylist } from './playlist';
import { belongsToChannelDatabase } from './provider_geography';
import type { DiscoveryHints } from './discovery_metadata';
import type { ScanDiscovery } from './scan_discovery';

export interface SourceInspection {
  kind: 'catalog' | 'hls' | 'media' | 'unsupported';
  text?: string;
  mime?: string;
}

export type InspectSource = (location: string, allowHttp: boolean, signal?: AbortSignal) => Promise<SourceInspection>;

export interface SourceCollection extends PagedParserHandle {
  /** The source with the inspected content kind and media type filled in. */
  readonly source: CatalogSource;
}

export interface SourceCollector {
  collect(source: CatalogSource, signal?: AbortSignal): Promise<SourceCollection>;
  cancel(): void;
  dispose(): void;
  /** The discovery hints for `query` of what this collector read (none without discovery metadata). */
  discoveryHints?(query: string, signal: AbortSignal): Promise<DiscoveryHints>;
}

export const NO_SUPPORTED_CONTENT = 'This source has no supported channel catalog or media. Saved channels were retained.';
export const PLAYLIST_EMPTY_OR_LARGE = 'Source playlist is empty or exceeds the 20 MiB limit. Saved channels were retained.';

/** Where the channel database lives and how its geography documents are read. */
export interface CollectorGeography {
  reader: GeographyReader;
  /** Undefined while no database is configured. */
  origin: () => string | undefined;
}

export function createSourceCollector(
  inspect: InspectSource,
  open: (input: OpenInput, signal?: AbortSignal) => Promise<PagedParserHandle> = openPagedParser,
  discovery?: ScanDiscovery,
  geography?: CollectorGeography,
): SourceCollector {
  interface Collection {
    controller: AbortController;
    handle?: PagedParserHandle;
    release: () => void; // stops forwarding the caller's abort
  }
  const collections = new Set<Collection>();
  const end = (entry: Collection) => {
    entry.controller.abort();
    entry.handle?.dispose();
    entry.release();
    collections.delete(entry);
  };
  let collecting = false;
  let closed = false;

  async function collect(record: CatalogSource, signal?: AbortSignal): Promise<SourceCollection> {
    if (closed || collecting) throw new Error('Source collection is busy or closed.');
    const source = normalizeSource(record);
    if (source.kind !== 'url') throw new Error('Choose the local playlist file again to collect it.');
    collecting = true;
    const controller = new AbortController();
    const forward = () => controller.abort(signal?.reason);
    const entry: Collection = { controller, release: () => signal?.removeEventListener('abort', forward) };
    signal?.addEventListener('abort', forward, { once: true });
    if (signal?.aborted) forward();
    collections.add(entry);
    try {
      let inspection: SourceInspection;
      try {
        inspection = await inspect(source.location, source.allowHttp === true, entry.controller.signal);
      } catch (cause) {
        // The cause keeps the core's failure code, which tells a source that is gone from one offline.
        throw new Error('This source could not be read. Check its connection and access permission; saved channels were retained.', { cause });
      }
      const { kind, text, mime } = inspection;
      if (kind !== 'catalog' && kind !== 'hls' && kind !== 'media') {
        throw new Error(NO_SUPPORTED_CONTENT);
      }
      const inspected: CatalogSource = { ...source, contentKind: kind };
      if (mime !== undefined) inspected.mediaMime = mime;
      const playlist = kind === 'catalog' ? text : singleEntryPlaylist(source.name, source.location);
      if (typeof playlist !== 'string' || playlist === '' || exceedsPlaylistSize(playlist)) {
        throw new Error(PLAYLIST_EMPTY_OR_LARGE);
      }
      const input: OpenInput = { text: playlist, source: normalizeSource(inspected) };
      if (geography && belongsToChannelDatabase(source.location, geography.origin())) {
        try {
          input.geography = await geography.reader.read(entry.controller.signal);
        } catch (error) {
          if (entry.controller.signal.aborted) throw error;
          input.warnings = [REGIONAL_METADATA_WARNING];
        }
      }
      const handle = await open(input, entry.controller.signal);
      entry.handle = handle;
      const dispose = () => end(entry);
      return Object.freeze({
        entryCount: handle.entryCount,
        warningCount: handle.warningCount,
        warnings: handle.warnings,
        pages: discovery ? notedPages(handle.pages, discovery) : handle.pages,
        source: inspected,
        dispose,
      });
    } catch (error) {
      end(entry);
      throw error;
    } finally {
      collecting = false;
    }
  }

  const cancel = () => {
    for (const entry of [...collections]) end(entry);
  };

  return {
    collect,
    cancel,
    ...(discovery ? { discoveryHints: (query: string, signal: AbortSignal) => discovery.discoveryHints(query, signal) } : {}),
    dispose() {
      closed = true;
      cancel();
    },
  };
}

/** The pages as read, telling discovery about the channels they carry on the way. */
async function* notedPages(pages: AsyncIterable<SourcePage>, discovery: ScanDiscovery): AsyncGenerator<SourcePage> {
  for await (const page of pages) {
    discovery.noteChannels(page.entries.map((entry) => entry.channel));
    yield page;
  }
}
