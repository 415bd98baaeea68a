import { describe, expect, it } from 'vitest';
import { FAVORITES_REPLY_INVALID, readFavoritesList, readFavoritesPeers, readFavoritesStatus } from './favorites_replies';

describe('favourites replies', () => {
  it.each([
    [{ phase: 'waiting' }, { phase: 'waiting' }],
    [{ phase: 'pairing', code: '00000042' }, { phase: 'pairing', code: '00000042' }],
    [{ phase: 'failed', reason: 'favorites-disconnected' }, { phase: 'failed', reason: 'favorites-disconnected' }],
  ])('reads the status %o', (reply, status) => {
    expect(readFavoritesStatus(reply)).toEqual(status);
  });

  it.each([
    [{ phase: 'pairing', code: '1234567' }],
    [{ phase: 'pairing', code: '1234567x' }],
    [{ phase: 'pairing' }],
    [{ phase: 'waiting', code: '12345678' }],
    [{ phase: 'failed', reason: '' }],
    [{ phase: 'done' }],
    [null],
  ])('refuses the status %o', (reply) => {
    expect(() => readFavoritesStatus(reply)).toThrow(FAVORITES_REPLY_INVALID);
  });

  it('reads receivers and refuses an address that is not IPv4 and a port', () => {
    expect(readFavoritesPeers([{ name: 'Zorv Linux 1f8fad5b', address: '10.0.0.7:41000' }]))
      .toEqual([{ name: 'Zorv Linux 1f8fad5b', address: '10.0.0.7:41000' }]);
    for (const address of ['receiver.local:41000', '10.0.0.7', '10.0.0.7:0', '[fe80::1]:41000']) {
      expect(() => readFavoritesPeers([{ name: 'x', address }])).toThrow(FAVORITES_REPLY_INVALID);
    }
    expect(() => readFavoritesPeers(Array.from({ length: 33 }, () => ({ name: 'x', address: '10.0.0.7:1' })))).toThrow();
  });

  it('reads the taken list or its absence', () => {
    expect(readFavoritesList(null)).toBeNull();
    expect(readFavoritesList('{"a":1}')).toBe('{"a":1}');
    expect(() => readFavoritesList('')).toThrow(FAVORITES_REPLY_INVALID);
    expect(() => readFavoritesList(42)).toThrow(FAVORITES_REPLY_INVALID);
  });
});
