// The on-demand gallery's bookkeeping, free of the document: the bounded caches, the row loader
// that keeps two rows loading at a time, the grid's filtered pages, the seasons of a series and
// the arrow-key moves through a grid of cards.
import type { VodEpisode, VodItem, VodSection } from '../../native/vod_replies';
import { GRID_PAGE } from '../vod_titles';

export const ROW_CACHE = 60;
export const DETAILS_CACHE = 301;
export const ROW_LOADS = 2;

/** A map that drops its oldest entry past `limit`; reading an entry makes it the newest. */
export class BoundedCache<V> {
  readonly #entries = new Map<string, V>();
  constructor(readonly limit: number) {}

  get(key: string): V | undefined {
    const value = this.#entries.get(key);
    if (value !== undefined) {
      this.#entries.delete(key);
      this.#entries.set(key, value);
    }
    return value;
  }

  set(key: string, value: V): void {
    this.#entries.delete(key);
    this.#entries.set(key, value);
    while (this.#entries.size > this.limit) this.#entries.delete(this.#entries.keys().next().value!);
  }

  has(key: string): boolean {
    return this.#entries.has(key);
  }

  clear(): void {
    this.#entries.clear();
  }

  get size(): number {
    return this.#entries.size;
  }
}

export const rowKey = (accountId: string, revision: string, section: VodSection, categoryId: string) =>
  JSON.stringify([accountId, revision, section, categoryId]);

/**
 * Loads rows at most `limit` at a time in the order asked; a row asked again while it waits or
 * loads is not asked twice. `clear` forgets the queue (a new section or account).
 */
export class RowLoader {
  readonly #waiting: string[] = [];
  readonly #active = new Set<string>();
  #generation = 0;

  constructor(private readonly load: (key: string) => Promise<void>, readonly limit = ROW_LOADS) {}

  request(key: string): void {
    if (this.#active.has(key) || this.#waiting.includes(key)) return;
    this.#waiting.push(key);
    this.#pump();
  }

  /** Moves a waiting row to the front: the row the focus is going to. */
  hurry(key: string): void {
    const at = this.#waiting.indexOf(key);
    if (at > 0) this.#waiting.unshift(...this.#waiting.splice(at, 1));
    else if (at < 0) this.request(key);
  }

  get active(): readonly string[] {
    return [...this.#active];
  }

  get waiting(): readonly string[] {
    return [...this.#waiting];
  }

  clear(): void {
    this.#generation += 1;
    this.#waiting.length = 0;
    this.#active.clear();
  }

  #pump(): void {
    while (this.#active.size < this.limit && this.#waiting.length > 0) {
      const key = this.#waiting.shift()!;
      const generation = this.#generation;
      this.#active.add(key);
      void this.load(key).catch(() => undefined).finally(() => {
        if (generation !== this.#generation) return;
        this.#active.delete(key);
        this.#pump();
      });
    }
  }
}

const sectionNoun = (section: VodSection) => (section === 'movies' ? 'movies' : 'series');

/** A row's or grid's count line: "41 movies", "1 series". */
export const countText = (count: number, section: VodSection) => `${count} ${sectionNoun(section)}`;

export interface GridPage {
  /** The cards drawn: the first `shown` of the filtered titles. */
  cards: VodItem[];
  matching: number;
  /** The "Show more (N left)" text, or undefined when everything is drawn. */
  more: string | undefined;
  head: string;
}

/** The grid of one category: titles whose name holds the filter (any case), `shown` of them drawn. */
export function gridPage(items: readonly VodItem[], filter: string, shown: number, section: VodSection): GridPage {
  const needle = filter.trim().toLocaleLowerCase();
  const matching = needle === '' ? items : items.filter((item) => item.name.toLocaleLowerCase().includes(needle));
  const drawn = Math.min(matching.length, Math.max(GRID_PAGE, shown));
  const left = matching.length - drawn;
  const head = matching.length > 0 ? countText(matching.length, section) : items.length > 0 ? 'No titles match this filter.' : 'This category is empty.';
  return { cards: matching.slice(0, drawn), matching: matching.length, more: left > 0 ? `Show more (${left} left)` : undefined, head };
}

/** The next count of grid cards to draw: one page more, up to what matches. */
export const nextShown = (page: GridPage) => Math.min(page.matching, page.cards.length + GRID_PAGE);

/** The seasons of a series in order, and the episodes of one in episode order. */
export function seasonsOf(episodes: readonly VodEpisode[]): number[] {
  return [...new Set(episodes.map((episode) => episode.season))].sort((a, b) => a - b);
}

export function episodesOf(episodes: readonly VodEpisode[], season: number): VodEpisode[] {
  return episodes.filter((episode) => episode.season === season).sort((a, b) => a.episode - b.episode);
}

export type GridMove = { to: number } | { leave: 'rail' | 'up' } | { more: true } | { stay: true };

/** An arrow key in a grid of `count` cards, `columns` to a line. */
export function gridMove(index: number, key: string, columns: number, count: number): GridMove {
  const column = index % columns;
  switch (key) {
    case 'ArrowLeft': return column === 0 ? { leave: 'rail' } : { to: index - 1 };
    case 'ArrowRight': return index + 1 < count ? { to: index + 1 } : { stay: true };
    case 'ArrowUp': return index < columns ? { leave: 'up' } : { to: index - columns };
    case 'ArrowDown': {
      if (index + columns < count) return { to: index + columns };
      // A last line shorter than this column still takes the focus; past the last line, load more.
      const lastLine = Math.floor((count - 1) / columns);
      return Math.floor(index / columns) < lastLine ? { to: count - 1 } : { more: true };
    }
    default: return { stay: true };
  }
}

/** The nearest row above or below `from` that is not known to be empty, or undefined. */
export function nearestRow(rows: ReadonlyArray<{ empty: boolean }>, from: number, step: 1 | -1): number | undefined {
  for (let at = from + step; at >= 0 && at < rows.length; at += step) if (!rows[at]!.empty) return at;
  return undefined;
}
