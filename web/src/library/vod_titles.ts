// What the on-demand gallery shows of the provider's titles: which categories the viewing
// settings hide, the cards of a row, the lines of the banner, an episode's shown title and the
// choice handed to the account player.
import type { VodEpisode, VodItem, VodSection } from '../native/vod_replies';

export const ROW_CARDS = 40;
export const GRID_PAGE = 60;

const ADULT = /adult|xxx|18\+|🔞|porn/iu;

/** The categories shown with the hide-adult setting, and whether any were hidden. */
export function visibleCategories<T extends { name: string }>(categories: readonly T[], hideAdult: boolean): { shown: T[]; hidden: boolean } {
  const shown = hideAdult ? categories.filter((category) => !ADULT.test(category.name)) : [...categories];
  return { shown, hidden: shown.length < categories.length };
}

const sectionWord = (section: VodSection) => (section === 'movies' ? 'movies' : 'TV series');

/** The sentence of a section without any category to show. */
export function emptySectionText(section: VodSection, hidden: boolean): string {
  return `No ${sectionWord(section)} ${hidden ? 'match your viewing settings.' : 'are available right now.'}`;
}

/** A row's cards and, when it holds more, the count its "See all" button names. */
export function rowCards(items: readonly VodItem[]): { cards: VodItem[]; seeAll: number | undefined } {
  return { cards: items.slice(0, ROW_CARDS), seeAll: items.length > ROW_CARDS ? items.length : undefined };
}

/** A rating to one decimal ("7.5" → "7.5", "8" → "8.0"); the provider's text when it is not a number. */
export function ratingText(rating: string): string {
  const value = Number(rating);
  return Number.isFinite(rating.trim() === '' ? NaN : value) ? value.toFixed(1) : rating;
}

/** The small line of a card: year and "★" rating joined with " · ". */
export function cardLine(item: Pick<VodItem, 'year' | 'rating'>): string {
  return [item.year, item.rating === undefined ? undefined : `★${ratingText(item.rating)}`].filter(Boolean).join(' · ');
}

/** A duration as "1h 30min", or "45min" under an hour. */
export function durationText(seconds: number): string {
  const minutes = Math.round(seconds / 60);
  const hours = Math.floor(minutes / 60);
  return hours > 0 ? `${hours}h ${minutes % 60}min` : `${minutes}min`;
}

/** The banner's line of year, rating, genre and duration. */
export function bannerLine(item: Pick<VodItem, 'year' | 'rating'>, details: { year?: string; genre?: string; durationSeconds?: number } = {}): string {
  const year = details.year ?? item.year;
  return [year, item.rating === undefined ? undefined : `★ ${ratingText(item.rating)}`, details.genre,
    details.durationSeconds === undefined ? undefined : durationText(details.durationSeconds)].filter(Boolean).join(' · ');
}

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const SEPARATORS = '[\\s\\-–—:|.·]*';

/** An episode as its card reads it: "2. Pilot", without the series name and the "S01E02" marker. */
export function episodeLabel(episode: Pick<VodEpisode, 'episode' | 'title'>, seriesName: string): string {
  let title = episode.title.trim();
  const name = seriesName.trim();
  if (name !== '') title = title.replace(new RegExp(`^${escape(name)}${SEPARATORS}`, 'iu'), '');
  title = title.replace(new RegExp(`^S\\d{1,3}\\s*E\\d{1,4}${SEPARATORS}`, 'iu'), '').trim();
  return title === '' ? `Episode ${episode.episode}` : `${episode.episode}. ${title}`;
}

/** What the account player is handed for a film or an episode. */
export interface PlayChoice {
  kind: 'movie' | 'episode';
  itemId: string;
  extension: string;
  name: string;
}

export function movieChoice(item: VodItem): PlayChoice {
  return { kind: 'movie', itemId: item.id, extension: item.extension ?? '', name: item.name.trim() };
}

export function episodeChoice(episode: VodEpisode, seriesName: string): PlayChoice {
  return {
    kind: 'episode', itemId: episode.id, extension: episode.extension ?? '',
    name: `${seriesName} S${episode.season} E${episode.episode}`.trim(),
  };
}
