// Playback cleanup after saved channels change under the player. The LAN sharing bridge serves
// the selected channel to other devices; once an import replaced the library, or a publication
// dropped the selected channel or address, it must stop rather than go on serving a channel the
// library no longer has. Saving never depends on this: a cleanup that fails is only told.
import type { CatalogDocument } from '../records/catalog_document';

/** The part of the LAN sharing bridge that cleanup needs. */
export interface SharingBridge {
  stop(): Promise<void>;
}

export const IMPORT_CLEANUP_NEEDED = 'Import saved. Playback cleanup needs attention before selecting a channel.';
export const PUBLICATION_CLEANUP_NEEDED = 'Channels saved. Playback cleanup needs attention.';

/** True when no bridge runs or it stopped; false when stopping it failed. */
export async function stopSharing(bridge: SharingBridge | undefined): Promise<boolean> {
  if (!bridge) return true;
  try {
    await bridge.stop();
    return true;
  } catch {
    return false;
  }
}

/**
 * Whether the player's selection is a saved channel that the catalog no longer holds with that
 * address. Private selections (account channels, archives, on-demand media) never were saved.
 */
export function selectionDropped(
  catalog: Pick<CatalogDocument, 'channels'>,
  selection: { id: string; url: string } | null | undefined,
  isPrivate: (selection: { id: string }) => boolean,
): boolean {
  if (!selection || isPrivate(selection)) return false;
  return !catalog.channels.some((channel) => channel.id === selection.id && channel.urls.includes(selection.url));
}

/** After a publication: stops sharing a dropped selection; the text to tell when that failed. */
export async function cleanupAfterPublication(
  catalog: Pick<CatalogDocument, 'channels'>,
  selection: { id: string; url: string } | null | undefined,
  isPrivate: (selection: { id: string }) => boolean,
  bridge: SharingBridge | undefined,
): Promise<string | undefined> {
  if (!selectionDropped(catalog, selection, isPrivate)) return undefined;
  return (await stopSharing(bridge)) ? undefined : PUBLICATION_CLEANUP_NEEDED;
}
