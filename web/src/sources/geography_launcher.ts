// Starts one provider geography worker per source and settles on its first reply, within a
// deadline.
import type { ChannelCandidate } from './playlist';
import type { GeographyRequest } from './provider_geography_worker';
import { callWorkerWithin, type OneShotWorker } from '../native/worker_call';

export const GEOGRAPHY_DEADLINE_MS = 10_000;

export type GeographyWorkerFactory = () => OneShotWorker;

export const startGeographyWorker: GeographyWorkerFactory = () =>
  new Worker(new URL('../workers/provider-geography-worker.ts', import.meta.url), { type: 'module', name: 'provider-geography.worker' });

const failed = () => new Error('Channel geography preparation failed.');

function checkedReply(count: number) {
  return (data: unknown): ChannelCandidate[] => {
    const reply = data as { channels?: unknown; error?: unknown } | null;
    if (reply?.error === true) throw failed();
    if (!Array.isArray(reply?.channels) || reply.channels.length !== count) throw new Error('Channel geography metadata is unavailable.');
    return reply.channels as ChannelCandidate[];
  };
}

/** The channels of one source with the database's geography added, in their order. */
export function prepareGeographyInWorker(
  request: GeographyRequest,
  signal?: AbortSignal,
  factory: GeographyWorkerFactory = startGeographyWorker,
  deadlineMs = GEOGRAPHY_DEADLINE_MS,
): Promise<ChannelCandidate[]> {
  return callWorkerWithin(factory, request, deadlineMs, {
    check: checkedReply(request.channels.length),
    signal,
    canceled: () => new DOMException('Geography preparation canceled.', 'AbortError'),
    timedOut: () => new Error('Channel geography preparation timed out.'),
    failed,
    unstarted: failed,
  });
}
