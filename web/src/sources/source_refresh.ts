// The page's refresh of saved sources through the playlist refresh queue: one source from its
// row in the source list, or every saved address source at once (the browser preview's
// "Refresh" and the automatic refresh's run there). The summary goes to "source-refresh-status";
// a refresh that fails keeps that source's saved channels and says so.
import type { AppContext } from '../app/types';
import { installed, shellBridge } from '../native/bridge';
import { canonicalCatalogText, type CatalogDocument, type CatalogSource } from '../records/catalog_document';
import { browserDownloadSource } from './preview_source_fetch';
import { createRefreshQueue, refreshSavedSources, type RefreshQueue } from './refresh_queue';
import { nativeSourceInspector } from './stream_check';

export interface SourceRefresh {
  /** Refreshes every saved address source; `automatic` keeps the outcome out of the notices. */
  refreshAll(automatic: boolean, signal?: AbortSignal): Promise<void>;
  refreshOne(sourceId: string): Promise<void>;
  readonly queue: RefreshQueue;
  dispose(): Promise<void>;
}

/** `idle` runs whenever a refresh ends, so automatic work held back by it can plan again. */
export function mountSourceRefresh(context: AppContext, busy: () => boolean, idle: () => void = () => undefined): SourceRefresh {
  const inspect = nativeSourceInspector(shellBridge);
  const queue = createRefreshQueue({
    read: (sourceId) => context.catalog.channels.filter((channel) => channel.sourceId === sourceId),
    commit: (change) => context.mutateCatalog(async () => {
      const next: CatalogDocument = change(context.catalog);
      const catalog = canonicalCatalogText(next);
      await context.preferences.replaceAtomically({ ...context.preferences.snapshot(), sources: next.sources }, async (document) => {
        const receipt = await context.records.writeRecordPair({
          catalog, preferences: JSON.stringify(document), expectedCatalogRevision: context.persistedCatalogRevision,
        });
        context.persistedCatalogRevision = receipt.catalogRevision;
        context.catalog = next;
        context.catalogRevision += 1;
      });
      context.renderCatalog();
    }),
    download: (source, signal) =>
      (installed() ? inspect(source.location, source.allowHttp === true, signal) : browserDownloadSource(source, signal)),
    parse: (text, sourceId, signal) => context.parsePlaylist(text, sourceId, signal),
  });
  const status = context.element('source-refresh-status');
  let running: AbortController | undefined;

  async function refresh(sources: readonly CatalogSource[], automatic: boolean, signal?: AbortSignal): Promise<void> {
    if (context.applicationClosing || context.importRunning || context.transferBusy || busy() || running) return;
    // Held as an import job: closing aborts it and waits for it.
    await context.importJobs.track(signal, (linked) => run(sources, automatic, linked));
  }

  async function run(sources: readonly CatalogSource[], automatic: boolean, signal: AbortSignal): Promise<void> {
    const controller = new AbortController();
    const forward = () => controller.abort(signal.reason);
    signal.addEventListener('abort', forward, { once: true });
    running = controller;
    context.importRunning = true;
    context.renderCatalog();
    try {
      const result = await refreshSavedSources(queue, sources, controller.signal, (text) => (status.textContent = text));
      await context.preferences.update((draft) => void (draft.sources = context.catalog.sources));
      status.textContent = result.summary;
      if (!automatic && result.failed === 0 && !result.aborted) context.notice(result.summary);
    } catch (error) {
      if (!automatic) {
        status.textContent = context.friendlyError(error);
        context.notice(status.textContent);
      }
      if (automatic) throw error;
    } finally {
      signal.removeEventListener('abort', forward);
      running = undefined;
      context.importRunning = false;
      context.renderCatalog();
      idle();
    }
  }

  return {
    queue,
    refreshAll: (automatic, signal) => refresh(context.catalog.sources, automatic, signal),
    async refreshOne(sourceId) {
      const source = context.catalog.sources.find((entry) => entry.id === sourceId && entry.kind === 'url');
      if (source) await refresh([source], false);
    },
    async dispose() {
      running?.abort();
      await queue.cancelAll();
      queue.dispose();
    },
  };
}
