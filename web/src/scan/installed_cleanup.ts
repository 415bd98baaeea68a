// The installed application's side of a refresh's cleanup round: when it may take the result
// in, and how the result reaches the catalog, the preferences and the views.
import type { AreaContext } from '../records/area_context';
import { createCleanupCoordinator, type CleanupCoordinator, type CleanupReceipt, type CleanupTransport } from './source_cleanup';

export interface PlaybackWatch {
  /** Nothing plays, is about to play or is kept playing in the background. */
  idle(): boolean;
  observe(onChange: () => void): () => void;
}

/** Drops the channels of expired listings from the in-memory catalog and redraws what shows saved channels. */
export function adoptCleanup(context: AreaContext, receipt: CleanupReceipt): void {
  const expired = new Set(receipt.expiredEventIds);
  const kept = context.catalog.document.channels.filter((channel) => !expired.has(channel.id));
  if (kept.length !== context.catalog.document.channels.length) {
    context.catalog.adopt({ ...context.catalog.document, channels: kept });
  }
  if (receipt.archivedCount === 0 && expired.size === 0) return;
  context.catalog.moveBrowseView();
  // Redraws the settings and the channel list, which reads its page again.
  context.applySettings();
}

export function createInstalledCleanup(
  context: AreaContext,
  transport: CleanupTransport,
  playback: PlaybackWatch,
  expectedCatalogRevision: string,
  current: () => boolean,
): CleanupCoordinator {
  const catalog = context.catalog.document;
  const generation = context.viewing.get().foregroundGeneration;
  return createCleanupCoordinator({
    transport,
    expectedCatalogRevision,
    current,
    playbackIdle: playback.idle,
    observePlayback: playback.observe,
    admitted: () => current() && context.catalog.document === catalog && context.viewing.get().foregroundGeneration === generation &&
      context.viewing.get().nativeForeground && document.visibilityState === 'visible' &&
      context.library.get().contentLibrary === 'live' && playback.idle(),
    writeChain: (work) => context.mutateCatalog(work),
    preferencesMutation: (work) => context.preferences.mutateExternally(work),
    recordRevision: (revision) => {
      context.catalog.confirm(revision);
    },
    adopt: (receipt) => adoptCleanup(context, receipt),
  });
}
