import { describe, expect, it } from 'vitest';
import type { CatalogChannel, CatalogSource } from '../records/catalog_document';
import { defaultPreferences } from '../records/preferences';
import { handleTransferRequest, previewText, type BackupRecord, type PreparedTransfer, type TransferReply } from './backup_transfer';

const fileSource: CatalogSource = { id: 'old db/1', name: 'Old app', location: 'old.json', kind: 'file', allowHttp: false };
const tv: CatalogSource = { id: 'tv', name: 'TV', location: 'https://lists.example/tv.m3u', kind: 'url' };
const tvChannel: CatalogChannel = { id: 'c1', sourceId: 'tv', name: 'Kept', category: '', urls: ['https://media.example/kept'] };
const baseRecord = (channels: CatalogChannel[] = [tvChannel], sources: CatalogSource[] = [tv]): BackupRecord => ({
  format: 'zorv-tv-backup', schemaVersion: 1,
  catalog: { schemaVersion: 1, sources, channels },
  preferences: { ...defaultPreferences(), sources, favorites: ['c1'] },
});

const alpha = { name: 'Alpha', url: 'https://media.example/alpha', group: 'News' };
const bravo = { name: 'Bravo', url: 'https://media.example/bravo', lang: 'de' };

async function run(file: unknown, options: Record<string, unknown> = {}): Promise<TransferReply> {
  const text = typeof file === 'string' ? file : JSON.stringify(file);
  return handleTransferRequest({ kind: 'legacy', text, options: { base: baseRecord(), source: fileSource, ...options } });
}

async function prepared(file: unknown, options: Record<string, unknown> = {}): Promise<PreparedTransfer> {
  const reply = await run(file, options);
  if (!reply.ok) throw new Error(`refused: ${reply.error}`);
  return reply.result;
}

const imported = (result: PreparedTransfer) => result.record.catalog.channels.filter((c) => c.sourceId === fileSource.id);
const sha = async (text: string) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)))]
  .map((byte) => byte.toString(16).padStart(2, '0')).join('');
const refKey = async (reference: string) => `legacy-ref:old%20db%2F1:${await sha(reference)}`;
const NEW_ID = /^legacy:old%20db%2F1:([0-9a-f]{64}):(\d+)$/;
const long = 'x'.repeat(16_385);

describe('legacy database import', () => {
  it.each([
    ['text that is not JSON', '{', 'Import is not valid JSON.'],
    ['a root that is a list', [], 'Unsupported legacy JSON schema. A master_db array is required.'],
    ['no channel list', { favorites: [] }, 'Unsupported legacy JSON schema. A master_db array is required.'],
    ['a channel list that is an object', { master_db: {} }, 'Unsupported legacy JSON schema. A master_db array is required.'],
    ['another schema version', { master_db: [], schemaVersion: 2 }, 'Unsupported legacy JSON schema. A master_db array is required.'],
    ['too many channels', { master_db: new Array(100_001).fill(0) }, 'Legacy master_db is invalid or exceeds its limit.'],
    ['favourites that are not a list', { master_db: [], favorites: 'a' }, 'Legacy favorites is invalid or exceeds its limit.'],
    ['too many favourites', { master_db: [], favorites: new Array(100_001).fill('a') }, 'Legacy favorites is invalid or exceeds its limit.'],
    ['too many blacklist entries', { master_db: [], blacklist: new Array(100_001).fill('a') }, 'Legacy blacklist is invalid or exceeds its limit.'],
    ['too many custom sources', { master_db: [], custom_sources: new Array(101).fill('https://a.example') },
      'Legacy custom_sources is invalid or exceeds its limit.'],
    ['user lists that are not a list', { master_db: [], user_m3u_lists: 3 }, 'Legacy user_m3u_lists is invalid or exceeds its limit.'],
    ['a channel that is not an object', { master_db: ['Alpha'] }, 'Legacy channel is invalid.'],
    ['a blank channel name', { master_db: [{ ...alpha, name: '  ' }] }, 'Legacy channel name is invalid.'],
    ['an overlong channel name', { master_db: [{ ...alpha, name: long }] }, 'Legacy channel name is invalid.'],
    ['a missing channel address', { master_db: [{ name: 'Alpha' }] }, 'Legacy channel URL is invalid.'],
    ['a blank channel address', { master_db: [{ ...alpha, url: '' }] }, 'Legacy channel URL is invalid.'],
    ['a group that is not text', { master_db: [{ ...alpha, group: 4 }] }, 'Legacy channel group is invalid.'],
    ['an overlong language', { master_db: [{ ...alpha, lang: long }] }, 'Legacy channel language is invalid.'],
    ['a provider id that is not text', { master_db: [{ ...alpha, providerId: 1 }] }, 'Legacy channel provider id is invalid.'],
    ['a blank source address', { master_db: [], custom_sources: [' '] }, 'Legacy source is invalid.'],
    ['a source object without an address', { master_db: [], user_m3u_lists: [{ name: 'x' }] }, 'Legacy source is invalid.'],
    ['a favourite that is not text', { master_db: [], favorites: [7] }, 'Legacy favorite reference is invalid.'],
    ['a blank blacklist entry', { master_db: [], blacklist: [''] }, 'Legacy blacklist reference is invalid.'],
    ['conflicting provider ids', { master_db: [{ ...alpha, providerId: 'a', 'tvg-id': 'b' }] },
      'Legacy channel has conflicting provider identities.'],
    ['metadata nested too deeply', { master_db: [{ ...alpha, extra: JSON.parse('['.repeat(100) + ']'.repeat(100)) }] },
      'Legacy channel metadata is too deeply nested.'],
    ['a channel address HTTP is not allowed for', { master_db: [{ ...alpha, url: 'http://media.example/a' }] },
      'HTTP requires explicit source permission.'],
  ])('refuses %s', async (_name, file, error) => {
    expect(await run(file)).toEqual({ ok: false, error });
  });

  it('refuses a file over 20 MiB before reading it', async () => {
    const text = JSON.stringify({ master_db: [], pad: 'x'.repeat(20_971_520) });
    expect(await run(text)).toEqual({ ok: false, error: 'File exceeds the 20 MiB limit.' });
  });

  const entries = { master_db: [alpha], custom_sources: ['https://lists.example/a.m3u', { url: 'https://lists.example/b.m3u' }] };
  const bound = (index: number, id = 'new', location = 'https://lists.example/a.m3u') =>
    ({ list: 'custom_sources', index, source: { id, name: 'A', location, kind: 'url' } });
  it.each([
    ['more than 100 bindings', new Array(101).fill(bound(0)), 'Migration exceeds the source binding limit.'],
    ['bindings that are not a list', {}, 'Invalid legacy source binding.'],
    ['an unknown list', [{ ...bound(0), list: 'favorites' }], 'Invalid legacy source binding.'],
    ['a fractional index', [bound(0.5)], 'Invalid legacy source binding.'],
    ['an index past the list', [bound(2)], 'Invalid or duplicate legacy source binding.'],
    ['the same entry twice', [bound(0, 'x'), bound(0, 'y')], 'Invalid or duplicate legacy source binding.'],
    ['a location other than the entry', [bound(1)], 'Chosen source metadata does not match the selected legacy source entry.'],
    ['a source that is not an address source', [{ ...bound(0), source: { ...bound(0).source, kind: 'file' } }],
      'Chosen source metadata does not match the selected legacy source entry.'],
    ['an invalid source', [{ ...bound(0), source: { id: 'x' } }], 'Chosen source metadata does not match the selected legacy source entry.'],
    ['an existing source id', [bound(0, 'tv')], 'Legacy source binding reuses an existing source identity.'],
    ['the file source id', [bound(0, fileSource.id)], 'Legacy source binding reuses an existing source identity.'],
    ['one id for two entries', [bound(0, 'same'), { ...bound(1, 'same', 'https://lists.example/b.m3u') }],
      'Legacy source binding reuses an existing source identity.'],
  ])('refuses source bindings with %s', async (_name, sourceBindings, error) => {
    expect(await run(entries, { sourceBindings })).toEqual({ ok: false, error });
  });

  it('adds bound old sources as address sources of catalog and preferences alike', async () => {
    const result = await prepared(entries, { sourceBindings: [{ ...bound(1, 'b', 'https://lists.example/b.m3u'), list: 'custom_sources' }] });
    expect(result.record.catalog.sources.map((s) => s.id)).toEqual(['tv', fileSource.id, 'b']);
    expect(result.record.preferences.sources).toEqual(result.record.catalog.sources);
    expect(result.legacyPreview).toMatchObject({ offeredSourceEntries: 2, selectedSourceEntries: 1, unselectedSourceEntries: 1 });
  });

  it('files the channels under the file source beside the kept library, ordered by their sorted members', async () => {
    const result = await prepared({
      master_db: [alpha, bravo, { name: 'Charlie', url: 'https://media.example/c', group: '', lang: '', 'tvg-id': 'charlie.tv' }],
    });
    expect(result.record.catalog.channels[0]).toEqual(tvChannel);
    expect(imported(result).map((c) => [c.name, c.category, c.urls, c.providerId])).toEqual([
      ['Charlie', '', ['https://media.example/c'], 'charlie.tv'],
      ['Alpha', 'News', ['https://media.example/alpha'], undefined],
      ['Bravo', 'de', ['https://media.example/bravo'], undefined],
    ]);
    expect(result.record.preferences.favorites).toEqual(['c1']);
    expect(JSON.parse(result.catalogText)).toEqual(result.record.catalog);
  });

  it('collapses entries with the same members into one channel and counts the duplicate', async () => {
    const result = await prepared({ master_db: [alpha, bravo, { group: 'News', url: alpha.url, name: 'Alpha' }] });
    expect(imported(result).map((c) => c.name)).toEqual(['Alpha', 'Bravo']);
    expect(result.legacyPreview).toMatchObject({ importedChannels: 2, exactDuplicatesRemoved: 1 });
  });

  it('keeps entries apart that differ only in members it does not import, and counts those members', async () => {
    const result = await prepared({ master_db: [alpha, { ...alpha, logo: 'a.png', extra: 1 }], note: 'x', history: [1, 2, 3] });
    expect(result.legacyPreview).toMatchObject({
      importedChannels: 2, exactDuplicatesRemoved: 0, unsupportedChannelFields: 2, unsupportedRootFields: 2, unsupportedRootItems: 4,
    });
  });

  it('gives new channels ids from the file digest and a counter, whatever the entry order', async () => {
    const first = imported(await prepared({ master_db: [alpha, bravo] })).map((c) => c.id);
    const again = imported(await prepared({ master_db: [bravo, alpha] })).map((c) => c.id);
    expect(again).toEqual(first);
    const parts = first.map((id) => NEW_ID.exec(id));
    expect(parts.map((p) => p?.[2])).toEqual(['1', '2']);
    expect(parts[0]?.[1]).toBe(parts[1]?.[1]);
    const other = imported(await prepared({ master_db: [alpha] })).map((c) => NEW_ID.exec(c.id)?.[1]);
    expect(other[0]).not.toBe(parts[0]?.[1]);
  });

  it('skips counter values whose ids are already in use', async () => {
    const [firstId] = imported(await prepared({ master_db: [alpha, bravo] })).map((c) => c.id);
    const taken = { ...tvChannel, id: firstId as string };
    const result = await prepared({ master_db: [alpha, bravo] }, { base: baseRecord([taken]) });
    expect(imported(result).map((c) => NEW_ID.exec(c.id)?.[2])).toEqual(['2', '3']);
  });

  it('keeps the identities of the channels a previous import of the same file made', async () => {
    const previous = [
      { id: 'old-alpha', sourceId: fileSource.id, name: 'Alpha', category: 'News', urls: [alpha.url] },
      { id: 'gone', sourceId: fileSource.id, name: 'Gone', category: '', urls: ['https://media.example/gone'] },
    ];
    const result = await prepared({ master_db: [alpha, bravo] }, { base: baseRecord([tvChannel, ...previous], [tv, fileSource]) });
    const ids = imported(result).map((c) => c.id);
    expect(ids[0]).toBe('old-alpha');
    expect(ids[1]).toMatch(NEW_ID);
    expect(result.record.catalog.channels.some((c) => c.id === 'gone')).toBe(false);
    expect(result.record.catalog.sources.filter((s) => s.id === fileSource.id)).toHaveLength(1);
  });

  it('turns references into channel ids when one channel has the address, else into reference keys', async () => {
    const twin = { name: 'Alpha HD', url: alpha.url };
    const result = await prepared({
      master_db: [alpha, twin, bravo],
      favorites: [bravo.url, alpha.url, 'https://media.example/none', bravo.url],
      blacklist: [bravo.url, 'https://media.example/none'],
    });
    const bravoId = imported(result).find((c) => c.name === 'Bravo')?.id;
    const [alphaKey, noneKey] = [await refKey(alpha.url), await refKey('https://media.example/none')];
    expect(result.record.preferences.favorites).toEqual(['c1', bravoId, alphaKey, noneKey]);
    expect(result.record.preferences.removedChannels).toEqual([bravoId, noneKey]);
    expect(result.legacyPreview).toMatchObject({
      matchedFavorites: 1, ambiguousFavorites: 1, unmatchedFavorites: 1,
      matchedRemovedChannels: 1, ambiguousRemovedChannels: 0, unmatchedRemovedChannels: 1,
      unresolvedPreferenceIdentities: 3,
    });
    expect(result.preview).toMatchObject({ favorites: 4, missingFavoriteIdentities: 2, removedChannels: 2, missingRemovedIdentities: 1 });
  });

  it('keys more references than one digest batch holds', async () => {
    const favorites = Array.from({ length: 70 }, (_, i) => `https://media.example/${i}`);
    const result = await prepared({ master_db: [alpha], favorites });
    expect(result.record.preferences.favorites.slice(1)).toEqual(await Promise.all(favorites.map(refKey)));
  });

  it('refuses, before anything is saved, references that would overfill the kept favourites', async () => {
    const base = baseRecord();
    base.preferences.favorites = Array.from({ length: 99_999 }, (_, i) => `kept-${i}`);
    const file = { master_db: [alpha], favorites: [alpha.url, 'https://media.example/none'] };
    expect(await run(file, { base })).toEqual({ ok: false, error: 'Invalid favorites.' });
    expect((await run({ ...file, favorites: [alpha.url] }, { base })).ok).toBe(true);
  });

  it('starts from an empty library with default preferences when there is none', async () => {
    const result = await prepared({ master_db: [alpha] }, { base: undefined });
    expect(result.record.catalog.sources).toEqual([fileSource]);
    expect(result.record.preferences).toEqual({ ...defaultPreferences(), sources: [fileSource] });
  });

  it('previews what it adds and what it leaves behind', async () => {
    const result = await prepared(
      { master_db: [alpha, alpha, bravo], favorites: ['https://media.example/none'], custom_sources: ['https://a.example/x.m3u'] },
      { source: { ...fileSource, allowHttp: true } },
    );
    expect(previewText(result.preview, result.legacyPreview)).toBe(
      '2 sources · 3 channels · 2 favorites · 0 removed channels. 1 sources permit HTTP. ' +
      '1 unresolved preferences remain recoverable. 1 old source entries were not added.');
  });
});
