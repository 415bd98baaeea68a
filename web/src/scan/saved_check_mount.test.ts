import { describe, expect, it } from 'vitest';
import { CatalogStore } from '../records/catalog_store';
import type { PlayerSnapshot } from '../player/controller';
import { savedChannels, startTimeTracker } from './saved_check_mount';

type Step = [PlayerSnapshot['state'], string | null, number];

describe('channel start times', () => {
  it.each<[string, Step[], Array<[string, number]>]>([
    ['a start', [['connecting', 'a', 0], ['buffering', 'a', 400], ['playing', 'a', 1_500]], [['a', 1_500]]],
    ['a start of exactly two minutes', [['connecting', 'a', 0], ['playing', 'a', 120_000]], [['a', 120_000]]],
    ['a start past two minutes', [['connecting', 'a', 0], ['playing', 'a', 120_001]], []],
    ['a reconnection after playing', [['connecting', 'a', 0], ['playing', 'a', 10], ['reconnecting', 'a', 20], ['playing', 'a', 90]], [['a', 10]]],
    ['a switch while connecting', [['connecting', 'a', 0], ['connecting', 'b', 50], ['playing', 'b', 80]], [['b', 30]]],
    ['a failed attempt, then a new one', [['connecting', 'a', 0], ['failed', 'a', 10], ['connecting', 'a', 100], ['playing', 'a', 160]], [['a', 60]]],
    ['playing without connecting', [['playing', 'a', 10]], []],
  ])('reports %s once', (_, steps, expected) => {
    const reported: Array<[string, number]> = [];
    let clock = 0;
    const track = startTimeTracker((id, ms) => reported.push([id, ms]), () => clock);
    for (const [state, id, at] of steps) {
      clock = at;
      track({ state, selection: id === null ? null : { id, name: id, url: `https://tv.test/${id}` } });
    }
    expect(reported).toEqual(expected);
  });
});

describe('saved channels to check', () => {
  it('leaves out removed channels and channels without an address, with each source grant', () => {
    const context = {
      catalog: new CatalogStore({ document: {
        schemaVersion: 1 as const,
        sources: [{ id: 's1', name: 'S1', location: 'https://a.test/l.m3u', kind: 'url' as const, allowHttp: true }, { id: 's2', name: 'S2', location: 'import:x', kind: 'file' as const }],
        channels: [
          { id: 'a', sourceId: 's1', name: 'A', category: '', urls: ['http://a.test/1'] },
          { id: 'b', sourceId: 's2', name: 'B', category: '', urls: ['https://b.test/1'] },
          { id: 'gone', sourceId: 's2', name: 'Gone', category: '', urls: ['https://g.test/1'] },
          { id: 'empty', sourceId: 's2', name: 'Empty', category: '', urls: [] },
        ],
      } }),
      preferences: { snapshot: () => ({ removedChannels: ['gone'] }) },
    } as unknown as Parameters<typeof savedChannels>[0];
    expect(savedChannels(context)).toEqual([
      { id: 'a', urls: ['http://a.test/1'], allowHttp: true },
      { id: 'b', urls: ['https://b.test/1'], allowHttp: false },
    ]);
  });
});
