import { REPLY_CHECKS } from '../native/commands';
import { describe, expect, it } from 'vitest';
import type { CommandName } from '../native/bridge';
import { CatalogQueryError, checkReply, checkRequest, createCatalogQueryClient, utf8Length, type PageRequest } from './catalog_query';
import { channelRows, fakeCatalogCore } from './fake_catalog_core';
import { VOCABULARY_VERSION } from './sports_vocabulary';

// A page as the library receives it: checked by the command map, then against its request.
const checkedReply = (request: Parameters<typeof checkReply>[0], page: unknown) =>
  checkReply(request, REPLY_CHECKS.query_catalog_page(page, { query: request }));

const HEX = 'a'.repeat(64);
const base = (): PageRequest & { requestId: string } => ({
  schemaVersion: 1, requestId: 'r-1', query: '', filter: 'all', sort: 'source', pageSize: 50,
});
const cursor = { schemaVersion: 1 as const, queryKey: HEX, catalogRevision: '3', viewRevision: '1', sortKey: '0a', id: 'x' };

describe('page request checks', () => {
  it.each<[string, Record<string, unknown>]>([
    ['a page size of 0', { pageSize: 0 }],
    ['a page size above 50', { pageSize: 51 }],
    ['an unknown member', { extra: 1 }],
    ['an unknown filter', { filter: 'cartoons' }],
    ['an unknown sort', { sort: 'random' }],
    ['a revision with a leading zero', { expectedCatalogRevision: '01' }],
    ['a revision above the largest signed 64-bit value', { expectedCatalogRevision: '9223372036854775808' }],
    ['history ids without the watched filter', { historyIds: ['a'] }],
    ['the watched filter without history ids', { filter: 'watched' }],
    ['history ids holding an address', { filter: 'watched', historyIds: ['http://x'] }],
    ['a start index together with a cursor', { startIndex: 50, after: cursor, expectedCatalogRevision: '3', expectedViewRevision: '1' }],
    ['a cursor from another revision', { after: cursor, expectedCatalogRevision: '4', expectedViewRevision: '1' }],
    ['an anchor together with a start index', { anchorId: 'x', startIndex: 0 }],
    ['a single country list', { geography: { countries: ['US'] } }],
    ['a lower-case country code', { geography: { country: 'us' } }],
    ['a request id with a control character', { requestId: 'a\u0001' }],
  ])('refuses %s', (_name, change) => {
    expect(() => checkRequest({ ...base(), ...change })).toThrow(expect.objectContaining({ code: 'invalid-query' }));
  });

  it.each<[string, Record<string, unknown>]>([
    ['the plain first page', {}],
    ['a cursor at its revisions', { after: cursor, expectedCatalogRevision: '3', expectedViewRevision: '1' }],
    ['watched with unique history ids', { filter: 'watched', historyIds: ['a', 'b'] }],
    ['channels without a country', { geography: { country: null } }],
    ['the largest revision', { expectedCatalogRevision: '9223372036854775807' }],
  ])('accepts %s', (_name, change) => {
    expect(() => checkRequest({ ...base(), ...change })).not.toThrow();
  });

  it('counts UTF-8 bytes over UTF-16 units and refuses lone surrogates', () => {
    expect(['a', 'é', '€', '😀', '\ud800'].map(utf8Length)).toEqual([1, 2, 3, 4, -1]);
  });
});

describe('page reply checks', () => {
  const scope = (includePpv: boolean) =>
    ({ sport: 'american-football', includePpv, windowStartMs: 0, windowEndMs: 604_800_000, vocabularyVersion: VOCABULARY_VERSION });
  const row = (id: string, extra: Record<string, unknown> = {}) => ({ id, sourceId: 's', name: `N ${id}`, category: '', favorite: false, ...extra });
  const reply = (change: Record<string, unknown> = {}) => ({
    schemaVersion: 1, requestId: 'r-1', catalogRevision: '3', viewRevision: '1', queryVersion: `v1-${HEX}`,
    totalCount: 2, startIndex: 0, anchorIndex: null, rows: [row('a'), row('b')], after: null, ...change,
  });

  it.each<[string, Partial<PageRequest>, Record<string, unknown>, string]>([
    ['another request id', {}, { requestId: 'r-2' }, 'invalid-page'],
    ['an unknown member', {}, { extra: true }, 'invalid-page'],
    ['a bad query version', {}, { queryVersion: 'v2-x' }, 'invalid-page'],
    ['repeated ids', {}, { rows: [row('a'), row('a')] }, 'invalid-page'],
    ['rows past the total', {}, { totalCount: 1 }, 'invalid-page'],
    ['a start other than asked', { startIndex: 50 }, {}, 'invalid-page'],
    ['a missing cursor before the end', {}, { totalCount: 5 }, 'invalid-page'],
    ['a PPV row outside the PPV filter', {}, { rows: [row('a', { ppv: true }), row('b')] }, 'invalid-page'],
    ['a row with a blank name', {}, { rows: [row('a', { name: ' ' }), row('b')] }, 'invalid-page'],
    ['another catalog revision', { expectedCatalogRevision: '2' }, {}, 'catalog-stale'],
    ['another view revision', { expectedViewRevision: '2' }, {}, 'view-stale'],
    ['a PPV row under a scope without PPV', { sports: scope(false) }, { guideRevision: '0', rows: [row('a', { ppv: true })], totalCount: 1 }, 'invalid-page'],
    ['a sports page without its guide revision', { sports: scope(false) }, {}, 'invalid-page'],
    ['a guide revision on a page without scope', {}, { guideRevision: '4' }, 'invalid-page'],
    ['another guide revision', { sports: scope(false), expectedGuideRevision: '4' }, { guideRevision: '5' }, 'view-stale'],
  ])('refuses %s', (_name, request, change, code) => {
    expect(() => checkedReply({ ...base(), ...request }, reply(change))).toThrow(expect.objectContaining({ code }));
  });

  it('keeps PPV rows that a sports scope asked for', () => {
    const page = checkedReply({ ...base(), query: 'nfl', sports: scope(true) },
      reply({ guideRevision: '4', rows: [row('a', { ppv: true })], totalCount: 1 }));
    expect(page.rows.map((r) => r.ppv)).toEqual([true]);
  });

  it('accepts a page whose cursor names its last row', () => {
    const after = { ...cursor, id: 'b' };
    expect(checkedReply(base(), reply({ totalCount: 3, after })).after).toEqual(after);
    expect(() => checkedReply(base(), reply({ totalCount: 3, after: { ...after, id: 'a' } }))).toThrow(CatalogQueryError);
  });
});

describe('catalog query client', () => {
  it.each([
    ['catalog-revision-stale', 'catalog-stale', 'Saved channels changed. Refresh the channel list.'],
    ['catalog-view-revision-stale', 'view-stale', 'Saved channels changed. Refresh the channel list.'],
    ['catalog-query-cursor-stale', 'cursor-stale', 'Saved channels changed. Refresh the channel list.'],
    ['catalog-query-count-limit', 'unavailable', 'The channel list could not be read. Retry when ready.'],
  ])('maps the core failure %s to %s', async (coreCode, code, message) => {
    const core = fakeCatalogCore(channelRows(5));
    core.failures.push(coreCode);
    const client = createCatalogQueryClient((command, args) => core.invoke(command, args));
    await expect(client.queryPage({ schemaVersion: 1, query: '', filter: 'all', sort: 'source', pageSize: 50 })).rejects.toMatchObject({ code, message });
  });

  it('is unavailable outside the installed application without calling the core', async () => {
    const core = fakeCatalogCore(channelRows(5));
    const client = createCatalogQueryClient((command, args) => core.invoke(command, args), { available: () => false });
    await expect(client.queryPage({ schemaVersion: 1, query: '', filter: 'all', sort: 'source', pageSize: 50 })).rejects.toMatchObject({ code: 'unavailable' });
    expect(core.calls).toHaveLength(0);
  });

  it('reports an abort, and an unconfirmed cancellation in place of any other outcome', async () => {
    const request = { schemaVersion: 1 as const, query: '', filter: 'all' as const, sort: 'source' as const, pageSize: 50 };
    for (const cancelFails of [false, true]) {
      const core = fakeCatalogCore(channelRows(5));
      core.hold = true;
      const invoke = (command: CommandName, args: Record<string, unknown>) =>
        command === 'cancel_catalog_query' && cancelFails ? Promise.reject('cancel-failed') : core.invoke(command, args);
      const client = createCatalogQueryClient(invoke);
      const controller = new AbortController();
      const read = client.queryPage(request, controller.signal);
      await Promise.resolve();
      controller.abort();
      core.release();
      const error = await read.catch((failure: unknown) => failure);
      if (cancelFails) expect(error).toMatchObject({ code: 'cancel-unconfirmed', message: 'Channel query cancellation could not be confirmed.' });
      else expect(error).toMatchObject({ name: 'AbortError', message: 'Channel query canceled.' });
    }
  });
});
