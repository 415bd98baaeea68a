// What the share card's buttons do, apart from the card itself: which payload the share button
// shares, and the actions of an incoming link's card (a shared archive title's "Play" and "Add to
// favorites", a saved channel's "Add to favorites"). Each action goes through the library that
// owns the thing: the archive library's control, or the channel library's favourite toggle.
import { CONFIRMED_DEAD } from '../../archive/archive_player';
import { ARCHIVE_NOT_INSTALLED } from '../../archive/catalog_client';
import type { Selection } from '../../player/snapshot';
import type { ArchiveLibraryControl, ChannelFavorites, PlayingArchiveTitle } from '../../records/area_context';
import type { SharePayload } from './share_links';

export const CHANNEL_GONE = 'This channel is no longer saved on this device.';

const ACCOUNT_SELECTION = /^account-[0-9a-f]{32}-[0-9a-f]{64}$/;
const ARCHIVE_SELECTION = /^archive-[0-9a-f]{64}$/;

/** A saved channel as the share button reads it. */
export interface SavedChannel {
  readonly id: string;
  readonly name: string;
  readonly urls: readonly string[];
}

/** Account playback (a channel or an on-demand title of an account) is never shared: the button hides. */
export function shareButtonHidden(selection: Selection | null | undefined): boolean {
  if (!selection) return false;
  return ACCOUNT_SELECTION.test(selection.id) || (selection.playMode === 'on-demand' && !ARCHIVE_SELECTION.test(selection.id));
}

/**
 * What the share button shares: an on-demand file's archive title while the archive player holds
 * that file; a live channel still saved, at the address it plays when that is one of its own,
 * else at its first, without a logo; otherwise nothing.
 */
export function sharePayloadFor(selection: Selection | null | undefined, saved: readonly SavedChannel[],
  archive: PlayingArchiveTitle | undefined): SharePayload | undefined {
  if (!selection || shareButtonHidden(selection)) return undefined;
  if (selection.playMode === 'on-demand') {
    return archive && archive.selectionId === selection.id ? { kind: 'title', name: archive.name, titleRef: archive.titleRef } : undefined;
  }
  const channel = saved.find((candidate) => candidate.id === selection.id);
  if (!channel || channel.urls.length === 0) return undefined;
  return { kind: 'channel', name: channel.name, stream: channel.urls.includes(selection.url) ? selection.url : channel.urls[0]! };
}

/** The card of one incoming link as its actions see it. */
export interface CardSteps {
  /** Whether this link is still the newest handled: an older one's later steps do nothing. */
  current(): boolean;
  say(text: string): void;
  close(): void;
}

export interface SharedTitleHost {
  /** The archive library's control, once mounted (installed application only). */
  archive(): ArchiveLibraryControl | undefined;
  /** Shows the archive library (with its own search text); false when another switch took over. */
  openLibrary(): Promise<boolean>;
  notice(text: string): void;
  friendly(failure: unknown): string;
}

const isAbort = (failure: unknown) => failure instanceof DOMException && failure.name === 'AbortError';

/**
 * A shared archive title's "Play" or "Add to favorites": the archive library opens and looks for
 * the title's first playable file; without one the library searches for the title's name instead.
 */
export async function sharedTitleAction(action: 'play' | 'favorite', title: { name: string; titleRef: string },
  card: CardSteps, host: SharedTitleHost): Promise<void> {
  const { name, titleRef } = title;
  if (!host.archive()) return card.say(ARCHIVE_NOT_INSTALLED);
  card.say(`Looking for ${name} in Zorvtra…`);
  let shown: boolean;
  try {
    shown = await host.openLibrary();
  } catch (failure) {
    if (card.current()) card.say(host.friendly(failure));
    return;
  }
  const archive = host.archive();
  if (!shown || !card.current() || !archive) return;
  // A title the library cannot read (not saved here) is one the search may find.
  const file = await archive.playableFile(titleRef, name).catch(() => undefined);
  if (!card.current()) return;
  if (!file) {
    archive.search(name);
    card.close();
    host.notice(`${name} is not in your Zorvtra library yet. Showing what a search finds; search online to look further.`);
    return;
  }
  if (action === 'play') {
    card.close();
    // A file the core found gone says so through the archive player's own notice.
    await archive.play(file).catch((failure: unknown) => {
      if (isAbort(failure) || (failure instanceof Error && failure.message === CONFIRMED_DEAD)) return;
      host.notice(failure instanceof Error ? failure.message : host.friendly(failure));
    });
    return;
  }
  try {
    await archive.addFavorite(titleRef);
    if (card.current()) card.say(`${name} is in your Zorvtra favorites.`);
  } catch {
    if (card.current()) card.say(`${name} could not be added to favorites. Try again.`);
  }
}

/** A saved channel's "Add to favorites": adds it unless it is one already or its toggle is being saved. */
export function addSavedChannelFavorite(id: string, stillSaved: boolean, favorites: ChannelFavorites | undefined, card: CardSteps): void {
  if (!stillSaved) return card.say(CHANNEL_GONE);
  if (favorites && !favorites.pending(id) && !favorites.favorite(id)) void favorites.toggle(id);
  card.close();
}
