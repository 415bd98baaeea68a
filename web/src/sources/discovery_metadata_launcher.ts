// Builds the discovery metadata in a fresh worker with a deadline. The reply is checked under
// the worker's own limits before the page indexes it.
import { checkDiscoveryMetadata, type DiscoveryMetadata } from './discovery_metadata';
import { callWorkerWithin, type OneShotWorker } from '../native/worker_call';

export const METADATA_DEADLINE_MS = 20_000;
export const METADATA_TIMED_OUT = 'Channel discovery metadata timed out.';
export const METADATA_CANCELED = 'Discovery metadata canceled.';
export const METADATA_UNAVAILABLE = 'Channel discovery metadata is unavailable.';
export const METADATA_WORKER_FAILED = 'Channel discovery metadata failed.';
export const METADATA_FAILED = 'Metadata failed.';

export type DiscoveryWorkerFactory = () => OneShotWorker;

export const startDiscoveryMetadataWorker: DiscoveryWorkerFactory = () =>
  new Worker(new URL('../workers/discovery-metadata-worker.ts', import.meta.url), { type: 'module', name: 'discovery-metadata-worker' });

function checkedReply(data: unknown): DiscoveryMetadata {
  const reply = data as { metadata?: unknown } | null;
  if (typeof reply !== 'object' || reply === null || reply.metadata === undefined) throw new Error(METADATA_UNAVAILABLE);
  return checkDiscoveryMetadata(reply.metadata);
}

/** The metadata of the channels document (and blocklist, when read), or the failure to report. */
export function prepareDiscoveryMetadata(
  documents: { channels: string; blocklist?: string },
  signal?: AbortSignal,
  factory: DiscoveryWorkerFactory = startDiscoveryMetadataWorker,
  deadlineMs = METADATA_DEADLINE_MS,
): Promise<DiscoveryMetadata> {
  const message = documents.blocklist === undefined ? { channels: documents.channels } : documents;
  return callWorkerWithin(factory, message, deadlineMs, {
    check: checkedReply,
    signal,
    canceled: () => new DOMException(METADATA_CANCELED, 'AbortError'),
    timedOut: () => new Error(METADATA_TIMED_OUT),
    failed: () => new Error(METADATA_WORKER_FAILED),
    unstarted: () => new Error(METADATA_FAILED),
  });
}
