// Show suggestions for a named online search: shows named like the search (and, when it names a
// person, that person's shows) as chips that search for the show. A new lookup aborts the one
// before; a failed or refused lookup shows nothing.
import { requestNative, type NativeBridge } from '../native/bridge';
import type { SeriesShow, SeriesSuggestions } from '../native/series_replies';

export type { SeriesShow, SeriesSuggestions };

/** Folds a name for comparison: compatibility forms, lower case, letters, digits and single spaces. */
export function foldName(text: string): string {
  return text.normalize('NFKC').toLowerCase().replace(/[^\p{L}\p{N}\s]/gu, '').replace(/\s+/g, ' ').trim();
}

export interface SuggestionRow {
  label: string;
  shows: SeriesShow[];
}

/** The rows to show: the person's shows, then the shows; the searched name itself and empty rows are left out. */
export function suggestionRows(suggestions: SeriesSuggestions, query: string): SuggestionRow[] {
  const searched = foldName(query);
  const other = (shows: SeriesShow[]) => shows.filter((show) => foldName(show.name) !== searched);
  const rows: SuggestionRow[] = [];
  if (suggestions.person) rows.push({ label: `Shows with ${suggestions.person.name}:`, shows: other(suggestions.person.shows) });
  rows.push({ label: 'Search for:', shows: other(suggestions.shows) });
  return rows.filter((row) => row.shows.length > 0);
}

/** "Name (1990)", "Name (1990–1995)", or the name alone. */
export function chipText(show: SeriesShow): string {
  if (show.premieredYear === undefined) return show.name;
  const ended = show.endedYear !== undefined && show.endedYear !== show.premieredYear ? `–${show.endedYear}` : '';
  return `${show.name} (${show.premieredYear}${ended})`;
}

export const chipTitle = (show: SeriesShow) => (show.network ? `${show.name} · ${show.network}` : show.name);

/** Asks the core for suggestions; null when the query is too short to ask about. */
export async function lookupSeries(bridge: NativeBridge, query: string, signal: AbortSignal): Promise<SeriesSuggestions | null> {
  const text = query.trim();
  if ([...text].length < 2) return null;
  return requestNative({ invoke: bridge.invoke, idFactory: () => `series-${crypto.randomUUID()}` }, 'series_identity_lookup', { query: text }, { signal });
}

/** The "Show suggestions" group under the search; `choose` searches online for the chosen name. */
export class SeriesPanel {
  #abort: AbortController | undefined;

  constructor(
    private readonly host: HTMLElement,
    private readonly lookup: ((query: string, signal: AbortSignal) => Promise<SeriesSuggestions | null>) | undefined,
    private readonly choose: (name: string) => void,
  ) {
    host.hidden = true;
  }

  /** Shows the suggestions for `query` (an empty query clears them). */
  async show(query: string): Promise<void> {
    this.#abort?.abort(new DOMException('A newer lookup started.', 'AbortError'));
    this.clear();
    if (!this.lookup || query.trim() === '') return;
    const abort = new AbortController();
    this.#abort = abort;
    let suggestions: SeriesSuggestions | null;
    try {
      suggestions = await this.lookup(query, abort.signal);
    } catch {
      return;
    }
    if (abort.signal.aborted || !suggestions) return;
    const rows = suggestionRows(suggestions, query);
    if (rows.length === 0) return;
    const make = <K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text = '') => {
      const node = document.createElement(tag);
      node.className = className;
      node.textContent = text;
      return node;
    };
    const heading = make('p', 'zv-archive-series-heading', 'Show suggestions');
    const lines = rows.map((row) => {
      const line = make('div', 'zv-archive-series-row');
      line.append(make('span', 'zv-archive-series-label', row.label));
      for (const show of row.shows) {
        const chip = make('button', 'zv-archive-series-chip', chipText(show));
        chip.type = 'button';
        chip.title = chipTitle(show);
        chip.addEventListener('click', () => this.choose(show.name));
        line.append(chip);
      }
      return line;
    });
    this.host.replaceChildren(heading, ...lines, make('p', 'zv-archive-series-attribution', suggestions.attribution));
    this.host.hidden = false;
  }

  clear(): void {
    this.host.replaceChildren();
    this.host.hidden = true;
  }

  dispose(): void {
    this.#abort?.abort(new DOMException('Closed.', 'AbortError'));
    this.clear();
  }
}
