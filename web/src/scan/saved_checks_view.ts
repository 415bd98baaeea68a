// The scan dialog's "Saved checks" view: the stored check records, newest first, fifty to a
// page, searched by channel, category or source. Later pages carry the revision of the first,
// so a list that changed in between is refused instead of shown shifted.
import { evidenceDescription, freshnessLabel, platformLabel, savedVerdictLabel, streamLabel } from './check_texts';
import { SAVED_CHECK_PAGE_SIZE, SAVED_CHECKS_CHANGED, type SavedCheckPage, type SavedCheckQuery, type SavedCheckRow } from './saved_checks';

export type SavedCheckReader = (query: SavedCheckQuery, signal: AbortSignal) => Promise<SavedCheckPage>;

const UNKNOWN_TIME = 'Unknown check time';

/** The texts of one saved check as the view lists it. */
export function savedCheckText(row: SavedCheckRow, format: (at: number) => string = formatCheckTime) {
  const known = Number.isSafeInteger(row.observedAt) && row.observedAt >= 0;
  const imported = row.origin === 'imported';
  return {
    name: row.name,
    summary: [savedVerdictLabel(row.verdict), freshnessLabel(row.freshness), ...(imported ? ['Imported historical check'] : [])].join(' · '),
    when: `${known ? format(row.observedAt) : UNKNOWN_TIME} · ${platformLabel(row.platform)}`,
    evidence: evidenceDescription(row.evidence),
    details: [
      ['Category', row.category || 'Uncategorized'],
      ['Source', row.sourceName],
      ['Stream', streamLabel(row.checkedUrlOrdinal)],
      ['Check settings', row.observerProfile],
      ['Platform', platformLabel(row.platform)],
      ['Origin', imported ? 'Imported historical check' : 'Local check'],
      ['Exact check time', known ? new Date(row.observedAt).toISOString() : UNKNOWN_TIME],
    ] as Array<[string, string]>,
  };
}

function formatCheckTime(at: number): string {
  return new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(at);
}

/** "N saved checks. Showing a–b." for a page read from `offset`. */
export function savedCheckCount(page: SavedCheckPage | undefined, offset: number): string {
  if (!page) return '';
  const first = page.rows.length === 0 ? 0 : offset + 1;
  return `${page.total} saved checks. Showing ${first}–${offset + page.rows.length}.`;
}

export function createSavedChecksView(read: SavedCheckReader, changed: () => void) {
  let offset = 0;
  let page: SavedCheckPage | undefined;
  let error = '';
  let running: AbortController | undefined;

  async function load(query: string, at: number, revision: string | undefined): Promise<void> {
    running?.abort();
    const controller = new AbortController();
    running = controller;
    error = '';
    changed();
    try {
      const next = await read({ offset: at, pageSize: SAVED_CHECK_PAGE_SIZE, query, ...(revision === undefined ? {} : { revision }) }, controller.signal);
      if (running !== controller) return;
      page = next;
      offset = at;
    } catch (failure) {
      if (running !== controller) return;
      error = failure instanceof Error ? failure.message : 'Saved checks could not be read.';
      // The list moved under the reader: the next read starts from the first page.
      if (error === SAVED_CHECKS_CHANGED) page = undefined;
    } finally {
      if (running === controller) {
        running = undefined;
        changed();
      }
    }
  }

  return {
    get loading() {
      return running !== undefined;
    },
    get error() {
      return error;
    },
    count: () => savedCheckCount(page, offset),
    canPrevious: () => !!page && offset > 0,
    canNext: () => !!page && offset + page.rows.length < page.total,
    /** The first page for `query`. */
    search: (query: string) => load(query, 0, undefined),
    move: (query: string, step: 1 | -1) =>
      load(query, page ? Math.max(0, offset + step * SAVED_CHECK_PAGE_SIZE) : 0, page?.revision),
    close() {
      running?.abort();
      running = undefined;
      page = undefined;
      offset = 0;
      error = '';
    },
    rows(): HTMLLIElement[] {
      return (page?.rows ?? []).map((row) => {
        const text = savedCheckText(row);
        const item = document.createElement('li');
        item.className = 'saved-check';
        item.dataset['verdict'] = row.verdict;
        const body = document.createElement('div');
        const name = document.createElement('strong');
        name.textContent = text.name;
        const summary = document.createElement('span');
        summary.textContent = text.summary;
        const when = document.createElement('span');
        when.textContent = text.when;
        const details = document.createElement('details');
        const title = document.createElement('summary');
        title.textContent = 'Check details';
        const evidence = document.createElement('p');
        evidence.textContent = text.evidence;
        const list = document.createElement('dl');
        for (const [label, value] of text.details) {
          const term = document.createElement('dt');
          term.textContent = label;
          const description = document.createElement('dd');
          description.textContent = value;
          list.append(term, description);
        }
        details.append(title, evidence, list);
        body.append(name, summary, when, details);
        item.append(body);
        return item;
      });
    },
  };
}

export type SavedChecksView = ReturnType<typeof createSavedChecksView>;
