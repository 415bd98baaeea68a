// Reads several sources with at most four at a time. Each source ends completed, failed or
// canceled on its own, so one unreadable source never costs the others; the outcomes come back
// in input order whatever order the sources finished in. A failed source keeps why it failed.

import { sourceFailure, type SourceFailure } from './source_failure';

export const COLLECT_CONCURRENCY = 4;
export const SOURCE_NOT_COLLECTED = 'This source could not be collected. Its previous catalog was retained. Retry it later.';

export type CollectionOutcome<T> =
  | { sourceId: string; index: number; status: 'completed'; value: T }
  | { sourceId: string; index: number; status: 'failed'; error: string; reason: SourceFailure }
  | { sourceId: string; index: number; status: 'canceled' };

export interface CollectionProgress {
  sourceId: string;
  index: number;
  status: CollectionOutcome<unknown>['status'];
  settled: number;
  total: number;
}

/** What one source's work reports; `published` marks a result kept even when aborted later. */
export interface SourceWork<T> {
  value: T;
  published?: boolean;
}

export async function collectSources<S extends { id: string }, T>(
  sources: readonly S[],
  work: (source: S, index: number, signal: AbortSignal) => Promise<SourceWork<T>>,
  signal?: AbortSignal,
  progress?: (progress: CollectionProgress) => void,
): Promise<Array<CollectionOutcome<T>>> {
  const collection = new AbortController();
  const forward = () => collection.abort(signal?.reason);
  signal?.addEventListener('abort', forward, { once: true });
  if (signal?.aborted) forward();
  const outcomes: Array<CollectionOutcome<T>> = sources.map((source, index) => ({ sourceId: source.id, index, status: 'canceled' }));
  let next = 0;
  let settled = 0;
  let progressFailure: Error | undefined;

  const worker = async () => {
    while (!collection.signal.aborted && next < sources.length) {
      const index = next;
      next += 1;
      const source = sources[index]!;
      try {
        const result = await work(source, index, collection.signal);
        if (!collection.signal.aborted || result.published === true) {
          outcomes[index] = { sourceId: source.id, index, status: 'completed', value: result.value };
        }
      } catch (error) {
        if (!collection.signal.aborted) {
          outcomes[index] = { sourceId: source.id, index, status: 'failed', error: SOURCE_NOT_COLLECTED, reason: sourceFailure(error) };
        }
      }
      settled += 1;
      if (collection.signal.aborted) continue;
      try {
        progress?.({ sourceId: source.id, index, status: outcomes[index]!.status, settled, total: sources.length });
      } catch {
        progressFailure = new Error('Collection progress handler failed.');
        collection.abort(progressFailure);
      }
    }
  };

  try {
    const ended = await Promise.allSettled(Array.from({ length: Math.min(COLLECT_CONCURRENCY, sources.length) }, worker));
    if (ended.some((result) => result.status === 'rejected')) throw new Error('Collection progress handler failed after resource cleanup.');
    if (progressFailure) throw progressFailure;
    return outcomes;
  } finally {
    signal?.removeEventListener('abort', forward);
  }
}
