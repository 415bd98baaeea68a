// The personal layer where no core keeps it (the browser preview): favourites, removed channels
// and the user's own categories are lists of the saved settings, and each edit is one write of
// the preferences store, which queues it behind every other change of the settings.

import type { Preferences } from '../records/preferences';

export const REMOVAL_REFUSED = 'Channel was not removed.';
export const CATEGORY_REFUSED = 'Category was not saved.';
export const CLEANUP_RETRY = 'Channel removed, but playback cleanup needs attention. Retry stopping playback.';

export interface SettingsWriter {
  update(change: (draft: Preferences) => void): Promise<Preferences>;
}

/** Saves the channel's favourite state; resolves with the state the saved list holds afterwards. */
export async function saveFavorite(settings: SettingsWriter, id: string, favorite: boolean): Promise<boolean> {
  const saved = await settings.update((draft) => {
    // A favourite added again keeps its place in the list.
    if (!favorite) draft.favorites = draft.favorites.filter((other) => other !== id);
    else if (!draft.favorites.includes(id)) draft.favorites.push(id);
  });
  return saved.favorites.includes(id);
}

/** Adds the channels to the saved removed list, which Settings can empty again. */
export async function saveRemoval(settings: SettingsWriter, ids: readonly string[]): Promise<void> {
  await refusedAs(REMOVAL_REFUSED, settings.update((draft) => {
    draft.removedChannels = [...new Set([...draft.removedChannels, ...ids])];
  }));
}

/** Replaces the channel's own category; null goes back to the source's. */
export async function saveCategory(settings: SettingsWriter, id: string, category: string | null): Promise<void> {
  await refusedAs(CATEGORY_REFUSED, settings.update((draft) => {
    const others = (draft.channelCategoryOverrides ?? []).filter((entry) => entry.channelId !== id);
    if (category !== null) others.push({ channelId: id, category });
    if (others.length > 0) draft.channelCategoryOverrides = others;
    else delete draft.channelCategoryOverrides;
  }));
}

async function refusedAs(message: string, write: Promise<unknown>): Promise<void> {
  try {
    await write;
  } catch (failure) {
    throw new Error(message, { cause: failure });
  }
}
