// What the page remembers of recent source indexing, so a refresh repeated soon after does not
// read every playlist again: per source (its identity, kind, address and HTTP permission) the
// last promoted revision with when and for which search, and the last failure. Both tables keep
// the 100 most recently written sources. Nothing here is stored: a restart forgets it all.
import type { CatalogSource } from '../records/catalog_document';
import type { RefreshScope } from './incremental_refresh';

export const FRESHNESS_SOURCE_LIMIT = 100;
export const REUSE_WINDOW_MS = 21_600_000;
export const FAILURE_WINDOW_MS = 1_800_000;

/** The form in which two searches count as the same one. */
export const normalizeSearchQuery = (query: string) => query.normalize('NFKC').trim().replace(/\s+/g, ' ').toLowerCase();

type Scope = Pick<RefreshScope, 'query' | 'intent'>;

export interface SearchIndexFreshness {
  record(source: CatalogSource, revision: string, query: string): void;
  recordFailure(source: CatalogSource): void;
  recentlyFailed(source: CatalogSource, scope: Scope): boolean;
  reusable(source: CatalogSource, revision: string, scope: Scope): boolean;
  clear(): void;
}

const keyOf = (source: CatalogSource) => JSON.stringify([source.id, source.kind, source.location, source.allowHttp === true]);

// Writes move a source to the newest end; past the limit the oldest goes.
function put<T>(table: Map<string, T>, key: string, value: T): void {
  table.delete(key);
  table.set(key, value);
  if (table.size > FRESHNESS_SOURCE_LIMIT) table.delete(table.keys().next().value!);
}

export function createSearchIndexFreshness(now: () => number = Date.now): SearchIndexFreshness {
  const indexed = new Map<string, { revision: string; at: number; query: string }>();
  const failed = new Map<string, number>();
  // A clock that went backwards makes nothing recent.
  const within = (at: number, window: number) => {
    const age = now() - at;
    return age >= 0 && age < window;
  };
  return {
    record(source, revision, query) {
      const key = keyOf(source);
      failed.delete(key);
      put(indexed, key, { revision, at: now(), query: normalizeSearchQuery(query) });
    },
    recordFailure(source) {
      put(failed, keyOf(source), now());
    },
    recentlyFailed(source, scope) {
      if (scope.intent !== 'refresh' || normalizeSearchQuery(scope.query) === '') return false;
      const at = failed.get(keyOf(source));
      return at !== undefined && within(at, FAILURE_WINDOW_MS);
    },
    reusable(source, revision, scope) {
      const query = normalizeSearchQuery(scope.query);
      if (query === '') return false;
      const last = indexed.get(keyOf(source));
      if (!last || last.revision !== revision || !within(last.at, REUSE_WINDOW_MS)) return false;
      // A full recheck of the same search is asked for precisely to read the sources again.
      return !(scope.intent === 'full-recheck' && last.query === query);
    },
    clear() {
      indexed.clear();
      failed.clear();
    },
  };
}
