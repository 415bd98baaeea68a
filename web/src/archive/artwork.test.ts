import { describe, expect, it } from 'vitest';
import { ARTWORK_QUEUE, ArtworkLoader } from './artwork';
import type { Artwork } from './catalog_client';

/** A core whose artwork replies wait until the test answers them. */
function heldReads() {
  const pending = new Map<string, { answer: (artwork: Artwork | null) => void; signal: AbortSignal }>();
  const read = (titleRef: string, _revision: string, signal: AbortSignal) =>
    new Promise<Artwork | null>((resolve) => pending.set(titleRef, { answer: resolve, signal }));
  const artwork = (titleRef: string, bytes = 1_000): Artwork => ({
    schemaVersion: 1, titleRef, revision: '3', artworkRef: 'a'.repeat(64), mimeType: 'image/png', width: 1, height: 1, byteLength: bytes,
    dataUrl: `data:image/png;base64,${titleRef}`,
  });
  const settle = async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  };
  /** Answers every running read with an artwork of that title. */
  const answerAll = async (bytes?: number) => {
    while (pending.size > 0) {
      for (const [title, read] of [...pending]) {
        pending.delete(title);
        read.answer(artwork(title, bytes));
      }
      await settle();
    }
  };
  return { pending, read, answerAll, settle };
}

const key = (titleRef: string, scope = 'archive-storage-1') => ({ scope, revision: '3', titleRef });

describe('title artwork', () => {
  it('keeps eight images, evicting the least recently used one but never the open title\'s hero', async () => {
    const core = heldReads();
    const loader = new ArtworkLoader(core.read);
    const shown = new Map<string, string | null>();
    const tiles = Array.from({ length: 9 }, (_, i) => ({ id: `t${i}` }));
    loader.want({ hero: true }, key('t0'), (url) => void shown.set('hero', url), true);
    for (const tile of tiles.slice(0, 8)) loader.want(tile, key(tile.id), (url) => void shown.set(tile.id, url));
    await core.answerAll();
    expect(loader.snapshot()).toMatchObject({ entries: 8, hero: 't0' });
    expect(shown.get('hero')).toBe('data:image/png;base64,t0');
    // t1 is seen again: it is now more recent than t2.
    loader.want(tiles[1]!, key('t1'), (url) => void shown.set('t1 again', url));
    expect(shown.get('t1 again')).toBe('data:image/png;base64,t1');
    loader.want(tiles[8]!, key('t8'), (url) => void shown.set('t8', url));
    await core.answerAll();
    expect(loader.snapshot().titles).toEqual(['t0', 't3', 't4', 't5', 't6', 't7', 't1', 't8']);
  });

  it('stays within the byte budget, counting each read in flight as the largest artwork', async () => {
    const core = heldReads();
    const loader = new ArtworkLoader(core.read);
    for (const title of ['a', 'b', 'c', 'd', 'e']) loader.want({}, key(title), () => undefined);
    const answer = async (title: string) => {
      const read = core.pending.get(title)!;
      core.pending.delete(title);
      read.answer({ schemaVersion: 1, titleRef: title, revision: '3', artworkRef: 'a'.repeat(64), mimeType: 'image/png', width: 1, height: 1, byteLength: 1_048_576, dataUrl: title });
      await core.settle();
    };
    for (const title of ['a', 'b', 'c']) await answer(title);
    expect(loader.snapshot().titles).toEqual(['a', 'b', 'c']);
    // 3 MiB held, d's 1 MiB and e's read in flight (512 KiB) exceed 4 MiB: a goes.
    await answer('d');
    expect(loader.snapshot()).toMatchObject({ titles: ['b', 'c', 'd'], running: 1 });
    await answer('e');
    expect(loader.snapshot()).toMatchObject({ titles: ['b', 'c', 'd', 'e'], bytes: 4_194_304 });
  });

  it('runs two reads at a time, queues at most 24, and cancels a read no tile needs any more', async () => {
    const core = heldReads();
    const loader = new ArtworkLoader(core.read);
    const tiles = Array.from({ length: 30 }, (_, i) => ({ id: `t${i}` }));
    for (const tile of tiles) loader.want(tile, key(tile.id), () => undefined);
    expect(loader.snapshot()).toMatchObject({ running: 2, queued: ARTWORK_QUEUE });
    expect([...core.pending.keys()]).toEqual(['t0', 't1']);
    const shared = { id: 'also t0' };
    loader.want(shared, key('t0'), () => undefined);
    loader.release(tiles[0]!);
    expect(core.pending.get('t0')!.signal.aborted).toBe(false);
    loader.release(tiles[1]!);
    expect(core.pending.get('t1')!.signal.aborted).toBe(true);
    // The freed slot goes to the next queued title.
    expect([...core.pending.keys()]).toContain('t2');
  });

  it('drops a reply that arrives after the scope changed, and tells a tile without artwork so', async () => {
    const core = heldReads();
    const loader = new ArtworkLoader(core.read);
    const shown: Array<string | null> = [];
    loader.want({}, key('old'), (url) => void shown.push(url));
    const stale = core.pending.get('old')!;
    loader.want({}, key('new', 'archive-storage-2'), (url) => void shown.push(url));
    expect(stale.signal.aborted).toBe(true);
    stale.answer({ schemaVersion: 1, titleRef: 'old', revision: '3', artworkRef: 'a'.repeat(64), mimeType: 'image/png', width: 1, height: 1, byteLength: 1, dataUrl: 'x' });
    core.pending.get('new')!.answer(null);
    await core.settle();
    expect(shown).toEqual([null]);
    expect(loader.snapshot()).toMatchObject({ entries: 0, running: 0 });
  });
});
