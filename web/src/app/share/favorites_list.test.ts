import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import type { CatalogChannel } from '../../records/catalog_document';
import {
  FavoritesListError,
  LIST_TEXTS,
  appliedSummary,
  buildFavoritesList,
  captureFavorites,
  favoritesDigest,
  indexCatalog,
  isPayPerView,
  matchFavorites,
  parseFavoritesList,
  previewSummary,
  type FavoriteEntry,
} from './favorites_list';

const channel = (id: string, name: string, urls: string[], extra: Partial<CatalogChannel> = {}): CatalogChannel => ({
  id, sourceId: 'src', name, category: 'News', urls, ...extra,
});
const sha = (text: string) => createHash('sha256').update(text, 'utf8').digest('hex');

describe('favourites digests', () => {
  it('are the SHA-256 of the kind-prefixed value, the same on every installation', async () => {
    const address = 'https://cdn.example.com/live/news.m3u8';
    expect(await favoritesDigest('endpoint', address)).toBe(sha(`zorv-favorites:endpoint:${address}`));
    expect(await favoritesDigest('provider', '["p1","café"]')).toBe(sha('zorv-favorites:provider:["p1","café"]'));
  });
});

describe('pay-per-view test', () => {
  it.each([
    ['PPV 1', true], ['Boxing ppv12', true], ['PayPerView Events', true], ['Pay Per View', true], ['P.P.V. Main', true],
    ['ＰＰＶ wide letters', true], ['Happy View', false], ['ppvx', false], ['Pay view', false], ['Sports One', false],
  ])('%s → %s', (name, expected) => {
    expect(isPayPerView({ name, category: '' })).toBe(expected);
  });
  it('reads the category and the flag too', () => {
    expect(isPayPerView({ name: 'Ring', category: 'pay-per-view' })).toBe(true);
    expect(isPayPerView({ name: 'Ring', category: 'Sports', ppv: true })).toBe(true);
  });
});

describe('capture', () => {
  it('keeps one entry per shareable address and counts what it skips', async () => {
    const channels = [
      channel('a', 'News One', ['https://cdn.example.com/a.m3u8']),
      channel('b', 'With Query', ['https://cdn.example.com/b.m3u8?token=1']),
      channel('c', 'Same Address', ['https://cdn.example.com/a.m3u8#frag']),
      channel('d', 'PPV Fight', ['https://cdn.example.com/d.m3u8']),
      channel('e', 'Removed', ['https://cdn.example.com/e.m3u8']),
      channel('f', 'Private', ['http://192.168.1.5/f.m3u8', 'https://cdn.example.com/f.m3u8'], { providerId: 'prov' }),
    ];
    const { items, skipped } = await captureFavorites(channels, ['a', 'b', 'c', 'd', 'e', 'f', 'gone'], ['e']);
    expect(items.map((item) => item.name)).toEqual(['News One', 'Private']);
    expect(skipped).toBe(5);
    expect(items[0]).toEqual({ name: 'News One', category: 'News', endpoint: sha('zorv-favorites:endpoint:https://cdn.example.com/a.m3u8') });
    // The second address is the first that a link may carry; the provider digest names the channel.
    expect(items[1].endpoint).toBe(sha('zorv-favorites:endpoint:https://cdn.example.com/f.m3u8'));
    expect(items[1].provider).toBe(sha('zorv-favorites:provider:["prov","private"]'));
  });
});

describe('the list document', () => {
  const entry: FavoriteEntry = { name: 'News', category: '', endpoint: 'a'.repeat(64) };
  const list = (channels: unknown[], extra: Record<string, unknown> = {}) =>
    JSON.stringify({ format: 'zorv-free-tv-favorites', version: 1, channels, ...extra });

  it('round-trips and keeps the first of duplicate endpoints', () => {
    const text = buildFavoritesList([entry, { ...entry, name: 'Other', provider: 'b'.repeat(64) }]);
    expect(parseFavoritesList(text)).toEqual([entry]);
  });

  it.each([
    ['empty text', '', LIST_TEXTS.emptyOrLarge],
    ['over 1 MiB', ' '.repeat(1_048_577), LIST_TEXTS.emptyOrLarge],
    ['not JSON', '{"format":', LIST_TEXTS.notJson],
    ['version 2', list([], { version: 2 }), LIST_TEXTS.shape],
    ['another format', list([], { format: 'other' }), LIST_TEXTS.shape],
    ['1,001 channels', list(Array.from({ length: 1001 }, () => entry)), LIST_TEXTS.shape],
    ['a blank name', list([{ ...entry, name: '  ' }]), LIST_TEXTS.invalidEntry],
    ['a bidirectional control', list([{ ...entry, name: 'News\u202e' }]), LIST_TEXTS.invalidEntry],
    ['a short digest', list([{ ...entry, endpoint: 'abc' }]), LIST_TEXTS.invalidEntry],
    ['an upper-case digest', list([{ ...entry, endpoint: 'A'.repeat(64) }]), LIST_TEXTS.invalidEntry],
    ['a pay-per-view entry', list([{ ...entry, name: 'PPV Main Event' }]), LIST_TEXTS.invalidEntry],
  ])('refuses %s', (_, text, message) => {
    expect(() => parseFavoritesList(text)).toThrow(new FavoritesListError(message));
  });

  it('refuses to build an empty or oversized list', () => {
    expect(() => buildFavoritesList([])).toThrow(LIST_TEXTS.tooLarge);
    expect(() => buildFavoritesList(Array.from({ length: 1001 }, () => entry))).toThrow(LIST_TEXTS.tooLarge);
    // Quotes double when written as JSON: 1,000 such names pass every entry rule but not 1 MiB.
    expect(() => buildFavoritesList(Array.from({ length: 1000 }, (_, i) => ({ ...entry, name: '"'.repeat(500) + i })))).toThrow(LIST_TEXTS.tooLarge);
  });
});

describe('matching a received list', () => {
  const local = [
    channel('x1', 'News', ['https://cdn.example.com/news.m3u8']),
    channel('x2', 'News HD', ['https://cdn.example.com/news.m3u8']),
    channel('y', 'Movies', ['https://cdn.example.com/movies.m3u8']),
    channel('z', 'Kids', ['https://cdn.example.com/kids.m3u8']),
    channel('p', 'Provided', ['https://other.example.com/p.m3u8'], { providerId: 'prov' }),
  ];
  const incoming = async (address: string, name = 'Any', providerText?: string): Promise<FavoriteEntry> => ({
    name, category: '', endpoint: await favoritesDigest('endpoint', address),
    ...(providerText ? { provider: await favoritesDigest('provider', providerText) } : {}),
  });

  it('prefers a candidate already saved, counts repeats as saved, removed ones as kept hidden', async () => {
    const entries = [
      await incoming('https://cdn.example.com/news.m3u8'),
      await incoming('https://cdn.example.com/news.m3u8#again'.split('#')[0]),
      await incoming('https://cdn.example.com/movies.m3u8'),
      await incoming('https://cdn.example.com/kids.m3u8'),
      await incoming('https://nowhere.example.com/none.m3u8'),
      await incoming('https://nowhere.example.com/changed.m3u8', 'provided', '["prov","provided"]'),
    ];
    const index = await indexCatalog(local, entries);
    const match = matchFavorites(entries, index, ['x2'], ['z']);
    // News: x2 is already a favourite, so it is chosen and counted saved; the repeat too.
    expect(match).toEqual({ matched: ['y', 'p'], alreadySaved: 2, unmatched: 1, previouslyRemoved: 1 });
    expect(previewSummary(match)).toBe(
      '2 to add to favorites · 2 already saved · 1 missing from this device’s channel list · 1 previously removed and kept hidden.');
  });

  it('matches two entries of one channel once', async () => {
    const entries = [await incoming('https://cdn.example.com/movies.m3u8'), await incoming('https://cdn.example.com/movies.m3u8')];
    const match = matchFavorites(entries, await indexCatalog(local, entries), [], []);
    expect(match).toMatchObject({ matched: ['y'], alreadySaved: 1 });
    expect(previewSummary(match)).toBe('1 to add to favorites · 1 already saved.');
  });

  it('writes the outcome', () => {
    expect(appliedSummary(3, 0, 0)).toBe('Added 3 favorite(s).');
    expect(appliedSummary(1, 2, 1)).toBe(
      'Added 1 favorite(s). Skipped 2 channels missing from this device’s channel list. Kept 1 previously removed channels hidden.');
  });
});
