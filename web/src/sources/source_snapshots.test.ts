import { describe, expect, it } from 'vitest';
import { callNative, type NativeBridge } from '../native/bridge';
import type { CatalogSource } from '../records/catalog_document';
import type { SourcePage } from './paged_parser';
import {
  checkListing, checkSnapshotStatus, createSnapshotClient, SNAPSHOT_NOT_ADMITTED, type CheckListingRequest, SNAPSHOT_UNAVAILABLE, stageSource, type StageInput,
} from './source_snapshots';

const source: CatalogSource = { id: 's', name: 'List', location: 'https://lists.test/a.m3u', kind: 'url' };
const entry = (i: number) => ({ entryId: `e${i}`, channel: { sourceId: 's', name: `Channel ${i}`, category: 'News', urls: [`https://media.test/${i}`] } });

/** A stand-in core keeping one source's snapshot; `tamper` may rewrite any reply. */
function fakeCore(tamper: (command: string, reply: Record<string, unknown>) => Record<string, unknown> = (_c, r) => r) {
  const state = { revision: 0, staged: [] as unknown[], count: 0, calls: [] as string[] };
  const bridge: NativeBridge = {
    async invoke(command, args) {
      state.calls.push(command);
      const request = args['request'] as Record<string, unknown>;
      const receipt = () => ({
        schemaVersion: 1, snapshotId: 'a'.repeat(64), sourceId: 's', sourceRevision: String(state.revision),
        nextIndex: state.staged.length, entryCount: state.count,
      });
      switch (command) {
        case 'begin_source_snapshot':
          state.count = request['entryCount'] as number;
          state.staged = [];
          return tamper(command, receipt());
        case 'append_source_snapshot':
          state.staged.push(...(request['entries'] as unknown[]));
          return tamper(command, receipt());
        case 'promote_source_snapshot':
          state.revision += 1;
          return tamper(command, {
            schemaVersion: 1, committed: true, sourceId: 's', sourceRevision: String(state.revision),
            added: state.count, changed: 0, unchanged: 0, removed: 0, duplicates: 0, total: state.count,
          });
        default:
          throw new Error(`unexpected ${command}`);
      }
    },
  };
  return { state, bridge };
}

async function* pagesOf(sizes: number[], startAt: (index: number, start: number) => number = (_i, start) => start): AsyncIterable<SourcePage> {
  let start = 0;
  for (const [index, size] of sizes.entries()) {
    yield { startIndex: startAt(index, start), entries: Array.from({ length: size }, (_, i) => entry(start + i)), exhausted: index === sizes.length - 1 };
    start += size;
  }
}
const input = (sizes: number[], extra: Partial<StageInput> = {}): StageInput => ({
  source, sourceRevision: '0', entryCount: sizes.reduce((a, b) => a + b, 0), pages: pagesOf(sizes),
  platform: 'linux', observerProfile: 'profile', ...extra,
});

describe('staging a source snapshot', () => {
  it('appends pages in runs of at most 64 and promotes the next revision', async () => {
    const { state, bridge } = fakeCore();
    const staged: number[] = [];
    const promoted = await stageSource(createSnapshotClient(bridge, () => true), input([100, 30]), undefined, (n) => staged.push(n));
    expect(staged).toEqual([64, 100, 130]);
    expect([promoted.sourceRevision, promoted.added, state.staged.length]).toEqual(['1', 130, 130]);
    expect(state.calls.filter((c) => c === 'append_source_snapshot')).toHaveLength(3);
  });

  const tampered: Array<[string, string, (reply: Record<string, unknown>) => Record<string, unknown>]> = [
    ['a promotion two revisions ahead', 'promote_source_snapshot', (r) => ({ ...r, sourceRevision: '2' })],
    ['a promotion that loses an entry', 'promote_source_snapshot', (r) => ({ ...r, added: 9, total: 9 })],
    ['a promotion whose counts do not add up', 'promote_source_snapshot', (r) => ({ ...r, changed: 1 })],
    ['a begin that already has entries', 'begin_source_snapshot', (r) => ({ ...r, nextIndex: 1 })],
    ['a begin of another revision', 'begin_source_snapshot', (r) => ({ ...r, sourceRevision: '3' })],
    ['an append that did not advance', 'append_source_snapshot', (r) => ({ ...r, nextIndex: 0 })],
    ['an append for another source', 'append_source_snapshot', (r) => ({ ...r, sourceId: 'other' })],
    ['a receipt with an extra member', 'append_source_snapshot', (r) => ({ ...r, extra: true })],
    ['a snapshot id with a control character', 'begin_source_snapshot', (r) => ({ ...r, snapshotId: 'a\u0001' })],
  ];
  it.each(tampered)('refuses %s', async (_case, command, change) => {
    const { state, bridge } = fakeCore((c, reply) => (c === command ? change(reply) : reply));
    await expect(stageSource(createSnapshotClient(bridge, () => true), input([10]))).rejects.toThrow(SNAPSHOT_NOT_ADMITTED);
    if (command !== 'promote_source_snapshot') expect(state.calls).not.toContain('promote_source_snapshot');
  });

  it('refuses a page out of order, a capture over the entry limit and a platform without snapshots', async () => {
    const client = createSnapshotClient(fakeCore().bridge, () => true);
    const skipped = input([10, 10], { pages: pagesOf([10, 10], (index, start) => (index === 1 ? start + 1 : start)) });
    await expect(stageSource(client, skipped)).rejects.toThrow('Source refresh scope or staged entries could not be admitted.');
    await expect(stageSource(client, input([1], { entryCount: 100_001 }))).rejects.toThrow('100,000-entry capture limit');
    const core = fakeCore();
    await expect(stageSource(createSnapshotClient(core.bridge, () => false), input([1]))).rejects.toThrow(SNAPSHOT_UNAVAILABLE);
    expect(core.state.calls).toEqual([]);
  });
});

describe('the snapshot status', () => {
  const staging = { schemaVersion: 1, snapshotId: 'b'.repeat(64), sourceId: 's', sourceRevision: '4', nextIndex: 2, entryCount: 5 };
  const status = { schemaVersion: 1, sourceId: 's', sourceRevision: '4', total: 7, missing: 1, staging };
  const cases: Array<[string, unknown, boolean]> = [
    ['with a stage of its revision', status, true],
    ['with no stage', { ...status, staging: null }, true],
    ['with more missing than total', { ...status, missing: 8 }, false],
    ['with a stage of another revision', { ...status, staging: { ...staging, sourceRevision: '3' } }, false],
    ['with a stage past its count', { ...status, staging: { ...staging, nextIndex: 6 } }, false],
    ['with a revision of leading zeros', { ...status, sourceRevision: '04', staging: null }, false],
  ];
  it.each(cases)('%s', (_case, reply, admitted) => {
    if (admitted) expect(checkSnapshotStatus(reply)).toEqual(reply);
    else expect(() => checkSnapshotStatus(reply)).toThrow(SNAPSHOT_NOT_ADMITTED);
  });
});

describe('the listing of entries that need a check', () => {
  const hash = (c: string) => c.repeat(64);
  const row = (ordinal: number, extra: Record<string, unknown> = {}) => ({
    entryId: `e${ordinal}`, ordinal, contentHash: hash('a'), addressHash: hash('b'), permissionFingerprint: hash('c'),
    channel: { id: `e${ordinal}`, sourceId: 's', name: `Channel ${ordinal}`, category: 'News', urls: [`https://media.test/${ordinal}`] },
    ...extra,
  });
  const ask: CheckListingRequest = {
    sourceId: 's', expectedSourceRevision: '3', afterOrdinal: 4, limit: 3, nowMs: 1_000, positiveTtlMs: 604_800_000,
    retryAfterMs: 86_400_000, platform: 'windows', observerProfile: 'profile',
  };
  const listing = (rows: unknown[], extra: Record<string, unknown> = {}) => ({
    schemaVersion: 1, sourceRevision: '3', rows, afterOrdinal: (rows.at(-1) as { ordinal?: number } | undefined)?.ordinal ?? null,
    exhausted: false, ...extra,
  });
  const big = 'x'.repeat(16_000);
  const cases: Array<[string, unknown, boolean]> = [
    ['a page of rows after the cursor', listing([row(5), row(9), row(99_999)]), true],
    ['the last, empty page', listing([], { exhausted: true }), true],
    ['an empty page that is not the last', listing([], { exhausted: false }), false],
    ['an empty page with a cursor', listing([], { afterOrdinal: 4, exhausted: true }), false],
    ['a cursor other than the last row', listing([row(5), row(6)], { afterOrdinal: 5 }), false],
    ['another revision', listing([row(5)], { sourceRevision: '4' }), false],
    ['more rows than asked for', listing([row(5), row(6), row(7), row(8)]), false],
    ['a row at the request cursor', listing([row(4), row(5)]), false],
    ['repeated ordinals', listing([row(5), row(5)]), false],
    ['falling ordinals', listing([row(7), row(6)]), false],
    ['an ordinal past the snapshot limit', listing([row(100_000)]), false],
    ['an upper-case hash', listing([row(5, { addressHash: 'B'.repeat(64) })]), false],
    ['a short fingerprint', listing([row(5, { permissionFingerprint: hash('c').slice(1) })]), false],
    ['a row with an extra member', listing([row(5, { checked: true })]), false],
    ['a reply with an extra member', listing([row(5)], { total: 1 }), false],
    ['a channel whose id is not the entry', listing([row(5, { entryId: 'other' })]), false],
    ['a channel of another source', listing([row(5, { channel: { ...row(5).channel, sourceId: 't' } })]), false],
    ['a channel over plain HTTP from an HTTPS-only source', listing([row(5, { channel: { ...row(5).channel, urls: ['http://media.test/5'] } })]), false],
    ['a revision given as a number', listing([row(5)], { sourceRevision: 3 }), false],
    ['an entry id with a control character', listing([row(5, { entryId: 'e\u00075', channel: { ...row(5).channel, id: 'e\u00075' } })]), false],
  ];
  // The command map checks the page's members; the client compares it with the request and its source.
  const listed = async (reply: unknown, request: CheckListingRequest) =>
    checkListing(await callNative({ invoke: async () => reply }, 'list_source_snapshot_checks', { request: {} }), request, source);
  it.each(cases)('%s', async (_case, reply, admitted) => {
    if (admitted) await expect(listed(reply, ask)).resolves.toEqual(reply);
    else await expect(listed(reply, ask)).rejects.toThrow(SNAPSHOT_NOT_ADMITTED);
  });

  it('the first page follows no cursor', async () => {
    expect((await listed(listing([row(0)]), { ...ask, afterOrdinal: null })).rows).toHaveLength(1);
  });

  function listingCore(reply: unknown) {
    const sent: unknown[] = [];
    const bridge: NativeBridge = {
      async invoke(command, args) {
        sent.push([command, args['request']]);
        return reply;
      },
    };
    return { sent, client: createSnapshotClient(bridge, () => true) };
  }

  it('sends the request as given and refuses a reply over 1 MiB', async () => {
    const fits = listingCore(listing([row(5)]));
    await fits.client.listChecks(ask, source);
    expect(fits.sent).toEqual([['list_source_snapshot_checks', ask]]);
    const rows = Array.from({ length: 64 }, (_, i) => row(i, { channel: { ...row(i).channel, name: big, category: big } }));
    const large = listingCore(listing(rows));
    await expect(large.client.listChecks({ ...ask, afterOrdinal: null, limit: 64 }, source)).rejects.toThrow(SNAPSHOT_NOT_ADMITTED);
    // The same rows within the bound are admitted, so the size alone refused them.
    const half = listingCore(listing(rows.slice(0, 16)));
    await expect(half.client.listChecks({ ...ask, afterOrdinal: null, limit: 64 }, source)).resolves.toMatchObject({ afterOrdinal: 15 });
  });

  it.each([
    ['a limit of 0', { limit: 0 }],
    ['a limit of 65', { limit: 65 }],
    ['a cursor past the snapshot limit', { afterOrdinal: 100_000 }],
    ['a positive lifetime over 7 days', { positiveTtlMs: 604_800_001 }],
    ['a retry delay over a day', { retryAfterMs: 86_400_001 }],
    ['a negative clock', { nowMs: -1 }],
    ['another source', { sourceId: 't' }],
    ['an empty platform', { platform: '' }],
  ])('sends nothing for %s', async (_case, change) => {
    const core = listingCore(listing([]));
    await expect(core.client.listChecks({ ...ask, ...change }, source)).rejects.toThrow('could not be admitted');
    expect(core.sent).toEqual([]);
  });
});
