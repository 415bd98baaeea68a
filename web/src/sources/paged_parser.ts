// Drives one paged parser worker from the page: opens the source, checks every reply, and
// hands the channels out as an asynchronous sequence of frozen pages that can be consumed
// once. The first failure ends the handle and is the error of every later call.
import type { CatalogSource } from '../records/catalog_document';
import { admit, deepFreeze } from '../records/json_admission';
import type { ParserWorker } from './parse_launcher';
import {
  PAGE_BYTE_LIMIT,
  PAGE_ENTRY_LIMIT,
  PAGED_SCHEMA_VERSION,
  REPLY_BYTE_LIMIT,
  SUMMARY_BYTE_LIMIT,
  SUMMARY_WARNING_LIMIT,
  admitStagedChannel,
  entryId,
  type OpenInput,
  type PageEntry,
} from './paged_source';
import { PLAYLIST_ENTRY_LIMIT } from './playlist';

export type PagedParserWorkerFactory = () => ParserWorker;

export const startPagedParserWorker: PagedParserWorkerFactory = () =>
  new Worker(new URL('../workers/paged-parser-worker.ts', import.meta.url), { type: 'module', name: 'paged-parser-worker' });

export interface SourcePage {
  startIndex: number;
  entries: readonly PageEntry[];
  exhausted: boolean;
}

export interface PagedParserHandle {
  readonly entryCount: number;
  readonly warningCount: number;
  readonly warnings: readonly string[];
  readonly pages: AsyncIterable<SourcePage>;
  dispose(): void;
}

export const REQUEST_DEADLINE_MS = 20_000;
const NOT_ADMITTED = 'The source parser response could not be admitted.';
const STOPPED = 'The source parser stopped unexpectedly. Saved channels were retained.';

const ERROR_TEXTS: Record<string, string> = {
  size: 'Source input or parsed metadata exceeds the 20 MiB capture limit. Saved channels were retained.',
  entries: 'Source exceeds the 100,000 channel limit. Saved channels were retained.',
  header: 'This source is not an extended M3U playlist. Saved channels were retained.',
  empty: 'This source has no supported channels. Saved channels were retained.',
};
const INVALID_SOURCE = 'The source contains invalid or unsupported playlist metadata. Saved channels were retained.';

type Reply = Record<string, unknown>;

const isCount = (value: unknown, min: number, max: number): value is number =>
  Number.isSafeInteger(value) && (value as number) >= min && (value as number) <= max;

function checkSummary(summary: unknown) {
  const { entryCount, warningCount, warnings } = (summary ?? {}) as Reply;
  const valid =
    isCount(entryCount, 1, PLAYLIST_ENTRY_LIMIT) &&
    isCount(warningCount, 0, Number.MAX_SAFE_INTEGER) &&
    Array.isArray(warnings) &&
    warnings.length <= SUMMARY_WARNING_LIMIT &&
    warnings.length <= warningCount &&
    warnings.every((w) => typeof w === 'string') &&
    fits(warnings, SUMMARY_BYTE_LIMIT);
  if (!valid) throw new Error(NOT_ADMITTED);
  return { entryCount, warningCount, warnings: Object.freeze([...(warnings as string[])]) };
}

function fits(value: unknown, limit: number): boolean {
  try {
    admit(value, limit);
    return true;
  } catch {
    return false;
  }
}

/** Opens `input` in a fresh worker; resolves once the worker has parsed and admitted it. */
export async function openPagedParser(
  input: OpenInput,
  signal?: AbortSignal,
  factory: PagedParserWorkerFactory = startPagedParserWorker,
  deadlineMs = REQUEST_DEADLINE_MS,
): Promise<PagedParserHandle> {
  const source: CatalogSource = input.source;
  let worker: ParserWorker;
  try {
    if (signal?.aborted) throw signal.reason;
    worker = factory();
  } catch {
    throw signal?.aborted
      ? new DOMException('Source collection canceled.', 'AbortError')
      : new Error('The source parser could not start. Saved channels were retained.');
  }

  let failure: Error | undefined;
  let requestId = 0;
  let outstanding: { id: number; kind: string; resolve: (reply: Reply) => void; reject: (e: Error) => void; timer: ReturnType<typeof setTimeout> } | undefined;

  const detach = () => {
    worker.removeEventListener('message', onMessage);
    worker.removeEventListener('messageerror', onMessageError);
    worker.removeEventListener('error', onError);
    signal?.removeEventListener('abort', onAbort);
  };
  // Ends the handle: the first failure wins; an outstanding request is abandoned, else the
  // worker is asked to close first (its reply is not awaited by anyone who failed).
  const end = (error: Error) => {
    if (failure) return;
    failure = error;
    const pending = outstanding;
    outstanding = undefined;
    if (pending) {
      clearTimeout(pending.timer);
      pending.reject(error);
    }
    detach();
    worker.terminate();
  };

  const request = (kind: string, members: Reply = {}, reply: string): Promise<Reply> => {
    if (failure) return Promise.reject(failure);
    if (outstanding) return Promise.reject(new Error(NOT_ADMITTED));
    requestId += 1;
    const id = requestId;
    return new Promise<Reply>((resolve, reject) => {
      const timer = setTimeout(
        () => end(new Error('Source parsing reached its deadline. Saved channels were retained.')),
        deadlineMs,
      );
      outstanding = { id, kind: reply, resolve, reject, timer };
      try {
        worker.postMessage({ schemaVersion: PAGED_SCHEMA_VERSION, requestId: id, kind, ...members });
      } catch {
        end(new Error(STOPPED));
      }
    });
  };

  function onMessage(event: Event) {
    const data = (event as MessageEvent).data as Reply;
    const pending = outstanding;
    if (!pending || !fits(data, REPLY_BYTE_LIMIT) || typeof data !== 'object' || data === null) {
      return end(new Error(NOT_ADMITTED));
    }
    if (data['schemaVersion'] !== PAGED_SCHEMA_VERSION || data['requestId'] !== pending.id) {
      return end(new Error(NOT_ADMITTED));
    }
    if (data['kind'] === 'error') {
      return end(new Error(ERROR_TEXTS[String(data['code'])] ?? INVALID_SOURCE));
    }
    if (data['kind'] !== pending.kind) return end(new Error(NOT_ADMITTED));
    outstanding = undefined;
    clearTimeout(pending.timer);
    pending.resolve(data);
  }
  const onMessageError = () => end(new Error(NOT_ADMITTED));
  const onError = () => end(new Error(STOPPED));
  const onAbort = () => end(new DOMException('Source collection canceled.', 'AbortError') as unknown as Error);
  worker.addEventListener('message', onMessage);
  worker.addEventListener('messageerror', onMessageError);
  worker.addEventListener('error', onError);
  signal?.addEventListener('abort', onAbort, { once: true });

  // The text is handed over and not kept here: the handle may live for the whole activation.
  const ready = await request('open', { input }, 'ready');
  let summary: ReturnType<typeof checkSummary>;
  try {
    summary = checkSummary(ready['summary']);
  } catch (error) {
    end(error as Error);
    throw error;
  }

  let closing = false;
  const close = () => {
    if (failure || closing) return;
    closing = true;
    if (outstanding) return end(new Error('Source pages were abandoned.'));
    // Whatever the worker answers, the handle is over once the close is settled.
    void request('close', {}, 'closed').then(
      () => end(new Error('Source parser is closed.')),
      () => undefined,
    );
  };

  async function* pages(): AsyncGenerator<SourcePage> {
    let index = 0;
    try {
      while (index < summary.entryCount) {
        const reply = await request('next', { expectedIndex: index }, 'page');
        const page = checkPage(reply, index, summary.entryCount, source);
        index += page.entries.length;
        yield page;
      }
    } catch (error) {
      end(error as Error);
      throw error;
    } finally {
      close();
    }
  }

  let consumed = false;
  return Object.freeze({
    entryCount: summary.entryCount,
    warningCount: summary.warningCount,
    warnings: summary.warnings,
    pages: {
      [Symbol.asyncIterator]() {
        if (failure) throw failure;
        if (consumed) throw new Error('Source pages can be consumed only once.');
        consumed = true;
        return pages();
      },
    },
    dispose: close,
  });
}

function checkPage(reply: Reply, index: number, entryCount: number, source: CatalogSource): SourcePage {
  const { startIndex, entries, exhausted } = reply;
  const valid =
    startIndex === index &&
    Array.isArray(entries) &&
    entries.length >= 1 &&
    entries.length <= PAGE_ENTRY_LIMIT &&
    index + entries.length <= entryCount &&
    exhausted === (index + entries.length === entryCount) &&
    fits(entries, PAGE_BYTE_LIMIT);
  if (!valid) throw new Error(NOT_ADMITTED);
  const admitted = (entries as unknown[]).map((entry, offset) => {
    const record = (entry ?? {}) as Reply;
    if (record['entryId'] !== entryId(index + offset)) throw new Error(NOT_ADMITTED);
    try {
      return { entryId: record['entryId'], channel: admitStagedChannel(record['channel'], source) };
    } catch {
      throw new Error(NOT_ADMITTED);
    }
  });
  return deepFreeze({ startIndex: index, entries: admitted, exhausted: exhausted as boolean });
}
