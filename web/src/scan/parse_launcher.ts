// Starts one parser worker per parse, so a 20 MiB playlist never blocks the page, and settles
// on its first reply. The worker is always ended and the abort listener removed on settle.
import type { ParseResult } from './playlist';
import { callWorker, type OneShotWorker } from './worker_call';

export type ParserWorker = OneShotWorker;

export type ParserWorkerFactory = () => ParserWorker;

export const startParserWorker: ParserWorkerFactory = () =>
  new Worker(new URL('./parser-worker.ts', import.meta.url), { type: 'module', name: 'parser-worker' });

const canceled = () => new DOMException('Import canceled.', 'AbortError');

function checkedReply(data: unknown): ParseResult {
  const reply = data as { ok?: unknown; result?: unknown; message?: unknown } | null;
  if (reply?.ok === true && typeof reply.result === 'object' && reply.result !== null) {
    const { channels, warnings } = reply.result as Partial<ParseResult>;
    if (Array.isArray(channels) && Array.isArray(warnings)) return { channels, warnings };
  }
  if (reply?.ok === false && typeof reply.message === 'string') throw new Error(reply.message);
  throw new Error('Playlist worker failed.');
}

/** Parses `text` as the playlist of `sourceId` in a fresh worker. */
export function parsePlaylistInWorker(
  text: string,
  sourceId: string,
  signal?: AbortSignal,
  factory: ParserWorkerFactory = startParserWorker,
): Promise<ParseResult> {
  return callWorker(factory, { text, sourceId }, {
    check: checkedReply,
    signal,
    canceled,
    failed: () => new Error('Playlist worker failed.'),
  });
}
