// The scan collector's discovery metadata: loaded at most once per collector, and only once a
// collected catalog carried a provider identity; shared by every collection of one scan or
// refresh until reset. Any failure leaves the metadata empty: hints and ordering then fall
// back to the channels' own names, and no collection fails for it.
import type { PreferredRegion } from '../records/preferences';
import { createDiscoveryIndex, discoveryHintsOf, type DiscoveryHints, type DiscoveryIndex, type DiscoveryMetadata } from './discovery_metadata';
import { channelDatabaseOrigin, readDiscoveryDocuments, type DiscoveryDocuments, type FetchText } from './discovery_documents';
import { prepareDiscoveryMetadata, type DiscoveryWorkerFactory } from './discovery_metadata_launcher';
import { PRIORITY_LIMIT, PRIORITY_SCOPE_EXCEEDED, prioritizeCandidates, type PrioritizedCandidate } from './discovery_priority';

export interface ScanDiscoveryDeps {
  /** The channels document and blocklist; undefined when no database is configured. */
  readDocuments(signal: AbortSignal): Promise<DiscoveryDocuments | undefined>;
  prepare(documents: DiscoveryDocuments, signal: AbortSignal): Promise<DiscoveryMetadata>;
}

export interface ScanDiscovery {
  /** Notes a collected catalog; the metadata is wanted once one of its channels names a provider. */
  noteChannels(channels: Iterable<{ providerId?: string }>): void;
  discoveryHints(query: string, signal: AbortSignal): Promise<DiscoveryHints>;
  /** Waits for the metadata once a noted catalog named a provider; a failed load leaves it empty. */
  ready(signal: AbortSignal): Promise<void>;
  /** A provider's names in the metadata that finished loading; none before that or without it. */
  aliases(providerId: string): readonly string[];
  prioritize<T extends PrioritizedCandidate>(candidates: readonly T[], query: string,
    region: Pick<PreferredRegion, 'country' | 'state'> | undefined, signal: AbortSignal): Promise<T[]>;
  /** Forgets the metadata and whether it was wanted (a new scan starts). */
  reset(): void;
}

export function createScanDiscovery(deps: ScanDiscoveryDeps): ScanDiscovery {
  let wanted = false;
  let loading: Promise<DiscoveryIndex | undefined> | undefined;
  let loaded: DiscoveryIndex | undefined;
  let generation = 0;

  // A load belongs to the generation it started in; a reset meanwhile discards its result.
  function load(signal: AbortSignal): Promise<DiscoveryIndex | undefined> {
    if (!wanted) return Promise.resolve(undefined);
    if (!loading) {
      const started = generation;
      loading = (async () => {
        try {
          const documents = await deps.readDocuments(signal);
          const index = documents && createDiscoveryIndex(await deps.prepare(documents, signal));
          if (started === generation) loaded = index;
          return index;
        } catch {
          // An aborted load is tried again by the next caller; any other failure stays empty.
          if (signal.aborted && started === generation) loading = undefined;
          return undefined;
        }
      })();
    }
    return loading.then((index) => {
      signal.throwIfAborted();
      return index;
    });
  }

  return {
    noteChannels(channels) {
      if (wanted) return;
      for (const channel of channels) {
        if (channel.providerId !== undefined) {
          wanted = true;
          return;
        }
      }
    },
    async discoveryHints(query, signal) {
      return discoveryHintsOf(await load(signal), query);
    },
    async ready(signal) {
      await load(signal);
    },
    aliases: (providerId) => loaded?.lookup(providerId)?.names ?? [],
    async prioritize(candidates, query, region, signal) {
      if (candidates.length > PRIORITY_LIMIT) throw new Error(PRIORITY_SCOPE_EXCEEDED);
      return prioritizeCandidates(candidates, query, region, await load(signal));
    },
    reset() {
      generation += 1;
      wanted = false;
      loading = undefined;
      loaded = undefined;
    },
  };
}

/**
 * Discovery over the configured channel database, its documents fetched with `fetchText` (the
 * channels document taken from `channelsRead` when that already holds it) and its metadata
 * built in a worker (`worker`'s, or a module worker). Without a configured database it stays empty.
 */
export function databaseScanDiscovery(
  fetchText: FetchText,
  origin: () => string | undefined = channelDatabaseOrigin,
  channelsRead: () => string | undefined = () => undefined,
  worker?: DiscoveryWorkerFactory,
): ScanDiscovery {
  return createScanDiscovery({
    readDocuments: async (signal) => {
      const configured = origin();
      return configured === undefined ? undefined : readDiscoveryDocuments(fetchText, configured, signal, channelsRead());
    },
    prepare: (documents, signal) => prepareDiscoveryMetadata(documents, signal, worker),
  });
}
