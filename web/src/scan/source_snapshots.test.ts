import { describe, expect, it } from 'vitest';
import type { NativeBridge } from '../native/bridge';
import type { CatalogSource } from '../records/catalog_document';
import type { SourcePage } from './paged_parser';
import {
  checkSnapshotStatus, createSnapshotClient, SNAPSHOT_NOT_ADMITTED, SNAPSHOT_UNAVAILABLE, stageSource, type StageInput,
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
