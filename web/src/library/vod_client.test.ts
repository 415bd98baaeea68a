import { describe, expect, it } from 'vitest';
import type { NativeBridge } from '../native/bridge';
import { VOD_FAILED, VOD_INVALID, VOD_NOT_INSTALLED, VodClient } from './vod_client';

const ACCOUNT = { id: 'c'.repeat(32), revision: '3' };

function bridgeOf(reply: unknown) {
  const sent: Array<[string, Record<string, unknown>]> = [];
  const bridge: NativeBridge = {
    idFactory: () => 'vod-1',
    invoke: async (command, args) => {
      sent.push([command, args]);
      if (reply instanceof Error) throw reply.message;
      return reply;
    },
  };
  return { client: new VodClient(bridge), sent };
}

const list = (over: Record<string, unknown> = {}) => ({
  schemaVersion: 1, accountId: ACCOUNT.id, revision: '3', categories: [{ id: '7', name: 'Drama' }],
  items: [{ id: '11', name: 'A Film', year: '1999', rating: '7.5', poster: 'https://img.example/a.jpg', extension: 'mkv' }],
  skipped: 0, ...over,
});

describe('on-demand replies', () => {
  it('sends the fenced request and accepts a whole list', async () => {
    const { client, sent } = bridgeOf(list());
    await expect(client.list(ACCOUNT, 'movies', null)).resolves.toEqual(list());
    expect(sent).toEqual([['account_vod_list', {
      request: { schemaVersion: 1, accountId: ACCOUNT.id, expectedRevision: '3', section: 'movies', categoryId: null }, requestId: 'vod-1',
    }]]);
  });

  const item = (over: Record<string, unknown>) => list({ items: [{ id: '11', name: 'A Film', ...over }] });
  it.each<[string, unknown]>([
    ['a poster over http', item({ poster: 'http://img.example/a.jpg' })],
    ['a poster with credentials', item({ poster: 'https://u:p@img.example/a.jpg' })],
    ['a poster not in its normal form', item({ poster: 'https://IMG.example/a b.jpg' })],
    ['an unknown extension', item({ extension: 'exe' })],
    ['a blank name', item({ name: '  ' })],
    ['an id with a slash', item({ id: 'a/b' })],
    ['another revision', list({ revision: '4' })],
    ['another account', list({ accountId: 'd'.repeat(32) })],
    ['a missing skipped count', (({ skipped: _, ...rest }) => rest)(list())],
    ['an extra member', list({ more: true })],
  ])('refuses a list with %s', async (_, reply) => {
    await expect(bridgeOf(reply).client.list(ACCOUNT, 'movies', null)).rejects.toThrow(VOD_INVALID);
  });

  it.each<[string, Record<string, unknown>, boolean]>([
    ['full details', { plot: 'p', genre: 'g', director: 'd', cast: 'c', year: '2001', durationSeconds: 5400, backdrop: 'https://img.example/b.jpg' }, true],
    ['no details', {}, true],
    ['a duration over a day', { durationSeconds: 86_401 }, false],
    ['a two-digit year', { year: '01' }, false],
    ['a blank genre', { genre: ' ' }, false],
  ])('checks details: %s', async (_, details, ok) => {
    const reply = { schemaVersion: 1, accountId: ACCOUNT.id, revision: '3', itemId: '11', details };
    const result = bridgeOf(reply).client.details(ACCOUNT, 'movies', '11');
    if (ok) await expect(result).resolves.toEqual(reply);
    else await expect(result).rejects.toThrow(VOD_INVALID);
  });

  it('refuses details of another title and episodes out of shape', async () => {
    const details = { schemaVersion: 1, accountId: ACCOUNT.id, revision: '3', itemId: '12', details: {} };
    await expect(bridgeOf(details).client.details(ACCOUNT, 'movies', '11')).rejects.toThrow(VOD_INVALID);
    const episodes = (episode: Record<string, unknown>) =>
      ({ schemaVersion: 1, accountId: ACCOUNT.id, revision: '3', episodes: [{ id: 'e1', season: 1, episode: 2, title: 'Pilot', ...episode }], skipped: 0 });
    await expect(bridgeOf(episodes({})).client.episodes(ACCOUNT, '5')).resolves.toMatchObject({ episodes: [{ title: 'Pilot' }] });
    await expect(bridgeOf(episodes({ season: -1 })).client.episodes(ACCOUNT, '5')).rejects.toThrow(VOD_INVALID);
    await expect(bridgeOf(episodes({ episode: 1.5 })).client.episodes(ACCOUNT, '5')).rejects.toThrow(VOD_INVALID);
  });

  it('refuses bad arguments before sending, and names the failure and the missing application', async () => {
    const { client, sent } = bridgeOf(list());
    await expect(client.list(ACCOUNT, 'movies', '../x')).rejects.toThrow(VOD_INVALID);
    await expect(client.list({ id: ACCOUNT.id, revision: '0' }, 'movies', null)).rejects.toThrow(VOD_INVALID);
    expect(sent).toEqual([]);
    await expect(bridgeOf(new Error('account-rate-limited')).client.list(ACCOUNT, 'series', null)).rejects.toThrow(VOD_FAILED);
    await expect(new VodClient(undefined).episodes(ACCOUNT, '5')).rejects.toThrow(VOD_NOT_INSTALLED);
  });
});
