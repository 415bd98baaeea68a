// Starts one parser worker per parse, so a 20 MiB playlist never blocks the page, and settles
// on its first reply. The worker is always ended and the abort listener removed on settle.
import type { ParseResult } from './playlist';

export interface ParserWorker {
  postMessage(message: unknown): void;
  terminate(): void;
  addEventListener(type: 'message' | 'error' | 'messageerror', listener: (event: Event) => void): void;
  removeEventListener(type: 'message' | 'error' | 'messageerror', listener: (event: Event) => void): void;
}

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
  if (signal?.aborted) return Promise.reject(canceled());
  return new Promise<ParseResult>((resolve, reject) => {
    const worker = factory();
    const settle = (outcome: () => ParseResult) => {
      worker.removeEventListener('message', onMessage);
      worker.removeEventListener('error', onError);
      worker.removeEventListener('messageerror', onError);
      signal?.removeEventListener('abort', onAbort);
      worker.terminate();
      try {
        resolve(outcome());
      } catch (error) {
        reject(error);
      }
    };
    const onMessage = (event: Event) => settle(() => checkedReply((event as MessageEvent).data));
    const onError = () =>
      settle(() => {
        throw new Error('Playlist worker failed.');
      });
    const onAbort = () =>
      settle(() => {
        throw canceled();
      });
    worker.addEventListener('message', onMessage);
    worker.addEventListener('error', onError);
    worker.addEventListener('messageerror', onError);
    signal?.addEventListener('abort', onAbort, { once: true });
    worker.postMessage({ text, sourceId });
  });
}
