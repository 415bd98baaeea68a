// Refreshes saved playlist sources one source at a time: each refresh downloads (or takes) the
// playlist text, parses it, and replaces every channel of that source in the catalog with the
// reconciled set. Downloads and parses of different sources overlap; commits go one at a time in
// arrival order, each reading the source's channels only after the previous commit. A refresh
// that fails changes nothing, so the source keeps the channels it had.
import { normalizeSource, type CatalogChannel, type CatalogDocument, type CatalogSource } from '../records/catalog_document';
import { reconcileIdentities } from './identity';
import { singleEntryPlaylist, type ParseResult } from './playlist';
import type { SourceInspection } from './source_collector';
import { collectSources, type CollectionOutcome } from './collect_sources';

export const SOURCE_CHANGED = 'Import source changed. Try again.';
const UNSUPPORTED = 'This source format is not supported. Choose a channel catalog or supported media source.';

export type RefreshOutcome =
  | { status: 'completed'; channels: CatalogChannel[]; warnings: string[] }
  | { status: 'canceled' };

export type RefreshStage = 'downloading' | 'parsing' | 'saving';

export interface RefreshQueueDeps {
  /** The catalog's saved channels of one source. */
  read(sourceId: string): readonly CatalogChannel[];
  /** Applies `change` to the current catalog and stores the result through the catalog write queue. */
  commit(change: (catalog: CatalogDocument) => CatalogDocument, signal: AbortSignal): Promise<void>;
  download(source: CatalogSource, signal: AbortSignal): Promise<SourceInspection>;
  parse(text: string, sourceId: string, signal: AbortSignal): Promise<ParseResult>;
}

export interface RefreshQueue {
  refresh(source: CatalogSource, text?: string, progress?: (stage: RefreshStage) => void): Promise<RefreshOutcome>;
  /** Like `refresh`, and an abort of `signal` cancels this source's refresh. */
  refreshSource(source: CatalogSource, text: string | undefined, signal: AbortSignal): Promise<RefreshOutcome>;
  cancel(sourceId: string): void;
  cancelAll(): Promise<void>;
  dispose(): void;
}

const sameOrigin = (a: CatalogSource, b: CatalogSource) =>
  a.id === b.id && a.location === b.location && a.kind === b.kind && (a.allowHttp === true) === (b.allowHttp === true);

/**
 * `catalog` with `source` moved to the end of the source list and all its channels replaced by
 * `channels`, appended at the end. A stored source of that identity that now points elsewhere
 * (the user edited it meanwhile) refuses the change.
 */
export function replaceSourceChannels(catalog: CatalogDocument, source: CatalogSource, channels: readonly CatalogChannel[]): CatalogDocument {
  const stored = catalog.sources.find((entry) => entry.id === source.id);
  if (stored && !sameOrigin(stored, source)) throw new Error(SOURCE_CHANGED);
  const kept: CatalogSource = { ...(stored ?? source) };
  if (source.contentKind !== undefined) kept.contentKind = source.contentKind;
  if (source.mediaMime !== undefined) kept.mediaMime = source.mediaMime;
  else delete kept.mediaMime;
  return {
    schemaVersion: 1,
    sources: [...catalog.sources.filter((entry) => entry.id !== source.id), kept],
    channels: [...catalog.channels.filter((channel) => channel.sourceId !== source.id), ...channels],
  };
}

/**
 * The source with its inspected content kind and media type, and its playlist text: a channel
 * catalog's own text, else the one-entry playlist of the stream or media file it addresses.
 */
export function inspectedPlaylist(source: CatalogSource, inspection: SourceInspection): { source: CatalogSource; text: string | undefined } {
  if (inspection.kind === 'unsupported') throw new Error(UNSUPPORTED);
  const inspected: CatalogSource = { ...source, contentKind: inspection.kind };
  if (inspection.mime !== undefined) inspected.mediaMime = inspection.mime;
  else delete inspected.mediaMime;
  return { source: inspected, text: inspection.kind === 'catalog' ? inspection.text : singleEntryPlaylist(source.name, source.location) };
}

export function createRefreshQueue(deps: RefreshQueueDeps): RefreshQueue {
  const active = new Map<string, { source: CatalogSource; controller: AbortController; settled: Promise<unknown> }>();
  let commits: Promise<unknown> = Promise.resolve();
  let closed = false;

  async function playlistText(source: CatalogSource, signal: AbortSignal): Promise<{ text: string; source: CatalogSource }> {
    const inspected = inspectedPlaylist(source, await deps.download(source, signal));
    if (typeof inspected.text !== 'string') throw new Error(UNSUPPORTED);
    return { text: inspected.text, source: inspected.source };
  }

  async function run(
    entry: { source: CatalogSource; controller: AbortController },
    text: string | undefined,
    progress?: (stage: RefreshStage) => void,
  ): Promise<RefreshOutcome> {
    const { signal } = entry.controller;
    progress?.('downloading');
    const fetched = text === undefined ? await playlistText(entry.source, signal) : { text, source: entry.source };
    signal.throwIfAborted();
    progress?.('parsing');
    const parsed = await deps.parse(fetched.text, fetched.source.id, signal);
    signal.throwIfAborted();
    // Commits are serialised over all sources; a failed one does not hold up the next.
    const commit = commits.then(async () => {
      signal.throwIfAborted();
      progress?.('saving');
      const channels = reconcileIdentities(parsed.channels, deps.read(fetched.source.id));
      await deps.commit((catalog) => {
        if (active.get(fetched.source.id) !== entry) throw new Error(SOURCE_CHANGED);
        return replaceSourceChannels(catalog, fetched.source, channels);
      }, signal);
      return channels;
    });
    commits = commit.catch(() => undefined);
    const channels = await commit;
    return { status: 'completed', channels, warnings: parsed.warnings };
  }

  async function refresh(record: CatalogSource, text?: string, progress?: (stage: RefreshStage) => void): Promise<RefreshOutcome> {
    if (closed) throw new Error('Playlist refresh is closed.');
    const source = normalizeSource(record);
    active.get(source.id)?.controller.abort();
    const entry = { source, controller: new AbortController(), settled: Promise.resolve() as Promise<unknown> };
    active.set(source.id, entry);
    const work = run(entry, text, progress);
    entry.settled = work.catch(() => undefined);
    try {
      return await work;
    } catch (error) {
      if (entry.controller.signal.aborted) return { status: 'canceled' };
      throw error;
    } finally {
      if (active.get(source.id) === entry) active.delete(source.id);
    }
  }

  const cancel = (sourceId: string) => active.get(sourceId)?.controller.abort();

  return {
    refresh,
    async refreshSource(source, text, signal) {
      if (signal.aborted) return { status: 'canceled' };
      const forward = () => cancel(source.id);
      signal.addEventListener('abort', forward, { once: true });
      try {
        return await refresh(source, text);
      } finally {
        signal.removeEventListener('abort', forward);
      }
    },
    cancel,
    async cancelAll() {
      const running = [...active.values()];
      for (const entry of running) entry.controller.abort();
      await Promise.all(running.map((entry) => entry.settled));
    },
    dispose() {
      closed = true;
      for (const entry of active.values()) entry.controller.abort();
    },
  };
}

export interface SavedRefreshResult {
  outcomes: Array<CollectionOutcome<RefreshOutcome>>;
  summary: string;
  failed: number;
  aborted: boolean;
}

export const collectedText = (settled: number, total: number) => `Collected ${settled} of ${total} sources…`;

/** What a refresh of several sources says when it ends; `warnings` follow the sentence. */
export function refreshSummary(completed: number, failed: number, aborted: boolean, warnings: readonly string[]): string {
  let text = `${completed} sources refreshed`;
  if (failed > 0) text += `; ${failed} failed and retained their saved channels`;
  if (aborted) text += '; remaining collection canceled';
  return [`${text}.`, ...warnings].join(' ');
}

/** Refreshes every saved address source, four at a time, through `queue`. */
export async function refreshSavedSources(
  queue: RefreshQueue,
  sources: readonly CatalogSource[],
  signal: AbortSignal,
  onProgress?: (text: string) => void,
): Promise<SavedRefreshResult> {
  const addresses = sources.filter((source) => source.kind === 'url');
  const outcomes = await collectSources(
    addresses,
    async (source, _index, sourceSignal) => {
      const outcome = await queue.refreshSource(source, undefined, sourceSignal);
      if (outcome.status === 'canceled') throw new DOMException('The refresh was canceled.', 'AbortError');
      return { value: outcome, published: true };
    },
    signal,
    ({ settled, total }) => onProgress?.(collectedText(settled, total)),
  );
  const completed = outcomes.filter((outcome) => outcome.status === 'completed');
  const failed = outcomes.filter((outcome) => outcome.status === 'failed').length;
  const warnings = completed.flatMap((outcome) => (outcome.value.status === 'completed' ? outcome.value.warnings : []));
  return { outcomes, summary: refreshSummary(completed.length, failed, signal.aborted, warnings), failed, aborted: signal.aborted };
}
