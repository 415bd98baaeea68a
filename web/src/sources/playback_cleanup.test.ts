import { describe, expect, it } from 'vitest';
import { cleanupAfterPublication, PUBLICATION_CLEANUP_NEEDED, selectionDropped, stopSharing } from './playback_cleanup';

const catalog = { channels: [{ id: 'c1', sourceId: 's', name: 'One', category: '', urls: ['https://a.test/1.m3u8', 'https://b.test/1.m3u8'] }] };
const accountOnly = (selection: { id: string }) => selection.id.startsWith('account:');

describe('a selection dropped by a publication', () => {
  it.each<[string, { id: string; url: string } | null, boolean]>([
    ['nothing selected', null, false],
    ['a saved channel on its first address', { id: 'c1', url: 'https://a.test/1.m3u8' }, false],
    ['a saved channel on its second address', { id: 'c1', url: 'https://b.test/1.m3u8' }, false],
    ['a saved channel whose address was dropped', { id: 'c1', url: 'https://old.test/1.m3u8' }, true],
    ['a channel that was removed', { id: 'c2', url: 'https://a.test/1.m3u8' }, true],
    ['a private selection the catalog never held', { id: 'account:7', url: 'https://paid.test/7' }, false],
  ])('%s: %s', (_, selection, dropped) => {
    expect(selectionDropped(catalog, selection, accountOnly)).toBe(dropped);
  });
});

describe('sharing cleanup', () => {
  const bridge = (fails: boolean) => {
    const stops: string[] = [];
    return {
      stops,
      stop: async () => {
        stops.push('stop');
        if (fails) throw new Error('bridge busy');
      },
    };
  };

  it('stops a bridge and says whether it stopped; no bridge is nothing to stop', async () => {
    const working = bridge(false);
    const failing = bridge(true);
    expect([await stopSharing(working), await stopSharing(failing), await stopSharing(undefined)]).toEqual([true, false, true]);
    expect([working.stops, failing.stops]).toEqual([['stop'], ['stop']]);
  });

  it.each<[string, { id: string; url: string }, boolean, string[], string | undefined]>([
    ['a kept selection leaves the bridge alone', { id: 'c1', url: 'https://a.test/1.m3u8' }, true, [], undefined],
    ['a dropped selection stops the bridge', { id: 'c2', url: 'https://a.test/1.m3u8' }, false, ['stop'], undefined],
    ['a bridge that will not stop is told', { id: 'c2', url: 'https://a.test/1.m3u8' }, true, ['stop'], PUBLICATION_CLEANUP_NEEDED],
  ])('%s', async (_, selection, fails, stops, told) => {
    const sharing = bridge(fails);
    expect(await cleanupAfterPublication(catalog, selection, accountOnly, sharing)).toBe(told);
    expect(sharing.stops).toEqual(stops);
  });
});
