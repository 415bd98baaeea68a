// Starts one parser worker per parse, so a 20 MiB playlist never blocks the page, and settles
// on its first reply. The worker is always ended and the abort listener removed on settle.
import type { ParseResult } from './playlist';
import { callWorker, type OneShotWorker } from '../native/worker_call';

export type ParserWorker = OneShotWorker;

export type ParserWorkerFactory = () => ParserWorker;

export const startParserWorker: ParserWorkerFactory = () =>
  new Worker(new URL('../workers/parser-worker.ts', import.meta.url), { type: 'module', name: 'parser-worker' });

const canceled = () => new DOMException('Import canceled.', 'AbortError');

// The reply after its slices (see replyMessages in the worker): it counts them and holds no
// channels of its own. A reply without a count holds all its channels.
function checkedReply(data: unknown, slices: readonly unknown[][]): ParseResult {
  const reply = data as { ok?: unknown; result?: unknown; message?: unknown; slices?: unknown } | null;
  if (reply?.ok === true && typeof reply.result === 'object' && reply.result !== null) {
    const { channels, warnings } = reply.result as Partial<ParseResult>;
    const sliced = reply.slices !== undefined;
    const counted = sliced ? reply.slices === slices.length && channels?.length === 0 : slices.length === 0;
    if (Array.isArray(channels) && Array.isArray(warnings) && counted) {
      return { channels: sliced ? (slices.flat() as ParseResult['channels']) : channels, warnings };
    }
  }
  if (reply?.ok === false && typeof reply.message === 'string') throw new Error(reply.message);
  throw new Error('Playlist worker failed.');
}

/** Parses `text` (or a file, read by the worker) as the playlist of `sourceId` in a fresh worker. */
export function parsePlaylistInWorker(
  text: string | Blob,
  sourceId: string,
  signal?: AbortSignal,
  factory: ParserWorkerFactory = startParserWorker,
): Promise<ParseResult> {
  const slices: unknown[][] = [];
  return callWorker(factory, { text, sourceId }, {
    partial: (data) => {
      const part = data as { ok?: unknown; slice?: unknown } | null;
      if (part?.ok !== true || !Array.isArray(part.slice)) return false;
      slices.push(part.slice);
      return true;
    },
    check: (data) => checkedReply(data, slices),
    signal,
    canceled,
    failed: () => new Error('Playlist worker failed.'),
  });
}
