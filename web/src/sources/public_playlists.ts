// The public playlist collection: an index playlist with a best-of and an online playlist
// beside it, whose channels it already lists. Its base address is the core's own setting (the
// build reads it from the core's cleanup round), so the scan and the core's source cleanup
// always name the same three playlists.
declare const __ZORVEX_PUBLIC_PLAYLIST_BASE__: string;

/** The collection's base address, an HTTPS address ending in "/". */
export const PUBLIC_PLAYLIST_BASE: string = __ZORVEX_PUBLIC_PLAYLIST_BASE__;

/** The playlists that repeat part of the index playlist, in URL serialization. */
export const PUBLIC_PLAYLIST_ALIASES: ReadonlySet<string> = new Set(['best.m3u', 'online.m3u'].map((file) => PUBLIC_PLAYLIST_BASE + file));
/** The index playlist, in URL serialization. */
export const PUBLIC_PLAYLIST_INDEX = `${PUBLIC_PLAYLIST_BASE}index.m3u`;
