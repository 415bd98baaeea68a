// The scan's reading of one source beyond parsing it: channels of the public channel database
// get their provider's geography, and every source's channels come back ordered by the user's
// preferred region. Geography is optional: its failure only adds the regional warning. Once a
// catalog names providers, the discovery metadata is loaded (once per scan) so that a query
// also finds a channel by its provider's other names; without it a query reads channel names.
// Each result is owned data: deeply frozen, de-duplicated, its count before that kept beside it.
import { ownCollection } from '../records/json_admission';
import type { PreferredRegion } from '../records/preferences';
import { dedupeCandidates } from '../sources/dedupe';
import { REGIONAL_METADATA_WARNING, type GeographyReader } from '../sources/geography_documents';
import type { ChannelCandidate } from '../sources/playlist';
import type { GeographyRequest } from '../sources/provider_geography_worker';
import type { ScanDiscovery } from '../sources/scan_discovery';
import { belongsToChannelDatabase, type GeographyDocuments } from '../sources/provider_geography';
import { orderByRegion } from '../sources/region_order';
import type { CollectedSource } from './scan_host';

export interface ScanCollectorDeps {
  /** Inspects and parses one source. */
  read: (source: CollectedSource['source'], signal: AbortSignal) => Promise<CollectedSource>;
  geography: GeographyReader;
  /** Runs the geography worker over one source's channels. */
  enrich: (request: GeographyRequest, signal: AbortSignal) => Promise<ChannelCandidate[]>;
  /** Undefined while no database is configured. */
  databaseOrigin: () => string | undefined;
  preferredRegion: () => PreferredRegion | undefined;
  /** The provider names a query matches; without it channels are matched by their own texts. */
  discovery?: ScanDiscovery;
}

export interface ScanCollector {
  collect(source: CollectedSource['source'], signal: AbortSignal): Promise<CollectedSource>;
  readGeography(signal?: AbortSignal): Promise<GeographyDocuments>;
  /** The documents when this scan already read them (their channels text serves other metadata too). */
  currentGeography(): GeographyDocuments | undefined;
  /** A provider's names from the discovery metadata this scan loaded; none without it. */
  aliases(providerId: string): readonly string[];
  /** Forgets the geography documents. */
  release(): void;
  /** Forgets everything read for the previous scan, the discovery metadata too. */
  reset(): void;
}

export function createScanCollector(deps: ScanCollectorDeps): ScanCollector {
  async function withGeography(collected: CollectedSource, signal: AbortSignal): Promise<CollectedSource> {
    if (!belongsToChannelDatabase(collected.source.location, deps.databaseOrigin())) return collected;
    try {
      const documents = await deps.geography.read(signal);
      const channels = await deps.enrich({ ...documents, source: collected.source, channels: collected.channels }, signal);
      return { ...collected, channels };
    } catch (error) {
      if (signal.aborted) throw error;
      return { ...collected, warnings: [REGIONAL_METADATA_WARNING, ...collected.warnings] };
    }
  }

  return {
    // Handed over frozen and de-duplicated, so the scan keeps the channels without copying them.
    async collect(source, signal) {
      const collected = await withGeography(await deps.read(source, signal), signal);
      deps.discovery?.noteChannels(collected.channels);
      await deps.discovery?.ready(signal);
      const channels = orderByRegion(collected.channels, deps.preferredRegion(), (channel) => channel.geography);
      return ownCollection({ ...collected, channels }, signal, dedupeCandidates);
    },
    readGeography: (signal) => deps.geography.read(signal),
    currentGeography: () => deps.geography.current(),
    aliases: (providerId) => deps.discovery?.aliases(providerId) ?? [],
    release: () => deps.geography.release(),
    reset: () => {
      deps.geography.release();
      deps.discovery?.reset();
    },
  };
}
