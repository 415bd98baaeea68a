// A loopback stand-in for the core's page query over an in-memory catalog, for unit tests.
// It answers like the core: a page of rows in catalog order after search and filter, with
// revisions and a cursor, and records every command it received.

import type { CommandName } from '../native/bridge';
import type { ChannelRow, PageRequest } from './catalog_query';
import { pagePlacement } from './local_channels';

export interface FakeCatalogCore {
  invoke(command: CommandName, args: Record<string, unknown>): Promise<unknown>;
  calls: Array<{ command: CommandName; args: Record<string, unknown> }>;
  catalogRevision: string;
  /** The guide revision sports pages are read at. */
  guideRevision: string;
  /** Holds every page reply until `release` is called. */
  hold: boolean;
  release(): void;
  /** Codes the next page reads fail with, one per read. */
  failures: string[];
}

export function channelRows(count: number): ChannelRow[] {
  const categories = ['News', 'Sports', 'Movies', 'Kids', ''];
  return Array.from({ length: count }, (_, i) => ({
    id: `ch-${String(i).padStart(6, '0')}`,
    sourceId: 'source-1',
    name: `Channel ${i}`,
    category: categories[i % categories.length]!,
    favorite: i % 7 === 0,
  }));
}

const HEX = '0'.repeat(64);

export function fakeCatalogCore(rows: ChannelRow[]): FakeCatalogCore {
  const held: Array<() => void> = [];
  const core: FakeCatalogCore = {
    calls: [],
    catalogRevision: '3',
    guideRevision: '0',
    hold: false,
    failures: [],
    release() {
      for (const resume of held.splice(0)) resume();
    },
    async invoke(command, args) {
      core.calls.push({ command, args });
      if (command === 'cancel_catalog_query') return null;
      if (command !== 'query_catalog_page') throw 'not-implemented';
      if (core.hold) await new Promise<void>((resume) => held.push(resume));
      const failure = core.failures.shift();
      if (failure !== undefined) throw failure;
      const request = args['query'] as PageRequest & { requestId: string };
      if (request.expectedCatalogRevision != null && request.expectedCatalogRevision !== core.catalogRevision) {
        throw 'catalog-revision-stale';
      }
      if (request.expectedGuideRevision != null && request.expectedGuideRevision !== core.guideRevision) {
        throw 'catalog-view-revision-stale';
      }
      const matching = rows.filter((row) => {
        if (request.query !== '' && !`${row.name} ${row.category}`.toLowerCase().includes(request.query)) return false;
        if (request.favoritesOnly && !row.favorite) return false;
        if (request.filter === 'favorites') return row.favorite;
        if (['news', 'sports', 'movies'].includes(request.filter)) return row.category.toLowerCase() === request.filter;
        if (request.filter === 'watched') return false;
        return true;
      });
      if (request.sort === 'name') matching.sort((a, b) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id));
      const { start, anchorIndex } = pagePlacement(matching, request);
      const page = matching.slice(start, start + request.pageSize);
      const end = start + page.length;
      const last = page[page.length - 1];
      return {
        schemaVersion: 1, requestId: request.requestId, catalogRevision: core.catalogRevision, viewRevision: '1',
        ...(request.sports ? { guideRevision: core.guideRevision } : {}),
        queryVersion: `v1-${HEX}`, totalCount: matching.length, startIndex: start, anchorIndex, rows: page,
        after: last && end < matching.length
          ? { schemaVersion: 1, queryKey: HEX, catalogRevision: core.catalogRevision, viewRevision: '1', sortKey: '', id: last.id }
          : null,
      };
    },
  };
  return core;
}
