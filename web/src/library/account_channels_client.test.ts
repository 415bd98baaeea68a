import { describe, expect, it } from 'vitest';
import type { NativeBridge } from '../native/bridge';
import { CatalogQueryError } from '../native/catalog_page';
import {
  ACCOUNT_PAGE_INVALID, PREFERENCES_INVALID, type AccountChannel, type AccountChannelQuery, type AccountPreferenceWrite,
} from '../native/account_channel_replies';
import { AccountChannelsClient, AccountQueryError, BROWSING_NOT_INSTALLED, NOT_IMPORTED_TEXT } from './account_channels_client';

const ACCOUNT = 'e'.repeat(32);
const channelId = (n: number) => `account-${ACCOUNT}-${n.toString(16).padStart(64, '0')}`;
const channel = (n: number, over: Partial<AccountChannel> = {}): AccountChannel => ({
  id: channelId(n), name: `Channel ${n}`, category: 'News', providerId: String(n), epgId: null,
  streamReference: n.toString(16).padStart(32, '0'), favorite: false, originalCategory: 'News', ...over,
});

const query = (over: Partial<AccountChannelQuery> = {}): AccountChannelQuery => ({
  schemaVersion: 1, accountId: ACCOUNT, expectedAccountRevision: '2', expectedMediaRevision: '5', expectedPreferencesRevision: '0',
  query: '', category: null, filter: 'all', sort: 'source', startIndex: 0, pageSize: 3, ...over,
});

const page = (over: Record<string, unknown> = {}) => ({
  schemaVersion: 1, accountId: ACCOUNT, accountRevision: '2', mediaRevision: '5', preferencesRevision: '0',
  queryVersion: 'account-sqlite-ascii-v4-sports', startIndex: 0, anchorIndex: null, total: 3, items: [channel(1), channel(2), channel(3)], ...over,
});

function clientOf(reply: unknown, sent: unknown[] = []) {
  const bridge: NativeBridge = {
    idFactory: () => 'q-1',
    invoke: async (command, args) => {
      sent.push([command, args]);
      if (reply instanceof Error) throw reply.message;
      return reply;
    },
  };
  return new AccountChannelsClient(bridge);
}

describe('account channel pages', () => {
  it.each<[string, Partial<AccountChannelQuery>, Record<string, unknown>]>([
    ['a plain page', {}, {}],
    ['a first page that names the revisions it found', { expectedMediaRevision: null, expectedPreferencesRevision: null }, { mediaRevision: '9', preferencesRevision: '4' }],
    ['an anchored page one before its anchor', { anchorId: channelId(3), startIndex: 0 }, { startIndex: 1, anchorIndex: 2, items: [channel(2), channel(3)] }],
    ['favourites only', { filter: 'favorites' }, { total: 1, items: [channel(1, { favorite: true })] }],
    ['watched in history order', { filter: 'watched', historyIds: [channelId(2), channelId(1)] }, { total: 2, items: [channel(2), channel(1)] }],
    ['a sports page with its guide revision', { sports: {}, expectedGuideRevision: '8' }, { guideRevision: '8' }],
    ['the empty end of a list', { startIndex: 3 }, { startIndex: 3, items: [] }],
  ])('accepts %s', async (_, asked, reply) => {
    await expect(clientOf(page(reply)).query(query(asked))).resolves.toEqual(page(reply));
  });

  it.each<[string, Partial<AccountChannelQuery>, Record<string, unknown>]>([
    ['another media revision than expected', {}, { mediaRevision: '6' }],
    ['a later page without its media revision', { startIndex: 3 }, { startIndex: 3, items: [], mediaRevision: undefined }],
    ['another account revision', {}, { accountRevision: '3' }],
    ['a guide revision without sports', {}, { guideRevision: '1' }],
    ['an anchored item that is not the anchor', { anchorId: channelId(9) }, { startIndex: 1, anchorIndex: 2, items: [channel(2), channel(3)] }],
    ['an anchor index without an anchor', {}, { anchorIndex: 1 }],
    ['more items than the page size', { pageSize: 2 }, {}],
    ['no items before the end', {}, { items: [] }],
    ['a repeated stream reference', {}, { items: [channel(1), channel(2, { streamReference: channel(1).streamReference }), channel(3)] }],
    ['an item of another account', {}, { items: [channel(1), channel(2, { id: `account-${'f'.repeat(32)}-${'0'.repeat(64)}` }), channel(3)] }],
    ['a name holding an address', {}, { items: [channel(1, { name: 'see http://x' }), channel(2), channel(3)] }],
    ['a stream address instead of its reference', {}, { items: [channel(1, { streamReference: 'https://x/1.ts' }), channel(2), channel(3)] }],
    ['a non-favourite under favourites', { filter: 'favorites' }, { total: 1, items: [channel(1)] }],
    ['watched out of history order', { filter: 'watched', historyIds: [channelId(1), channelId(2)] }, { total: 2, items: [channel(2), channel(1)] }],
    ['another query version', {}, { queryVersion: 'account-sqlite-ascii-v3' }],
  ])('refuses %s', async (_, asked, reply) => {
    const shaped = Object.fromEntries(Object.entries(page(reply)).filter(([, value]) => value !== undefined));
    await expect(clientOf(shaped).query(query(asked))).rejects.toThrow(ACCOUNT_PAGE_INVALID);
  });

  it('turns the core\'s failures into what the list acts on', async () => {
    const stale = await clientOf(new Error('account-guide-revision-conflict')).query(query()).catch((error: unknown) => error);
    expect(stale).toBeInstanceOf(CatalogQueryError);
    expect((stale as CatalogQueryError).code).toBe('view-stale');
    const missing = await clientOf(new Error('account-media-not-collected')).query(query()).catch((error: unknown) => error);
    expect([(missing as AccountQueryError).code, (missing as Error).message]).toEqual(['account-not-imported', NOT_IMPORTED_TEXT]);
    await expect(new AccountChannelsClient(undefined).query(query())).rejects.toThrow(BROWSING_NOT_INSTALLED);
  });
});

describe('account channel queries', () => {
  it.each<[string, Partial<AccountChannelQuery> & Record<string, unknown>]>([
    ['a later page without its media revision', { startIndex: 3, expectedMediaRevision: null }],
    ['a later page without its preferences revision', { startIndex: 3, expectedPreferencesRevision: null }],
    ['the unresponsive filter', { filter: 'unresponsive' as AccountChannelQuery['filter'] }],
    ['a later sports page without its guide revision', { startIndex: 3, sports: {} }],
    ['a guide revision without sports', { expectedGuideRevision: '1' }],
    ['history without the watched filter', { historyIds: [channelId(1)] }],
    ['watched without history', { filter: 'watched' }],
    ['a page of 65', { pageSize: 65 }],
    ['a lower-case country', { country: 'fr' }],
    ['an address in the search', { query: 'http://x' }],
    ['an unknown member', { cursor: 'x' }],
  ])('refuses %s before sending', async (_, over) => {
    const sent: unknown[] = [];
    await expect(clientOf(page(), sent).query({ ...query(), ...over } as AccountChannelQuery)).rejects.toThrow(ACCOUNT_PAGE_INVALID);
    expect(sent).toEqual([]);
  });

  it('lets a first page leave the media and preferences revisions unknown', async () => {
    const first = query({ expectedMediaRevision: null, expectedPreferencesRevision: null, country: 'FR,DE' });
    await expect(clientOf(page()).query(first)).resolves.toEqual(page());
  });
});

describe('account countries', () => {
  const summary = (countries: unknown[], total: number) => ({ schemaVersion: 1, accountId: ACCOUNT, accountRevision: '2', total, countries });
  it.each<[string, unknown, boolean]>([
    ['counts adding up', summary([{ code: 'FR', count: 2 }, { code: null, count: 1 }], 3), true],
    ['counts not adding up', summary([{ code: 'FR', count: 2 }], 3), false],
    ['a repeated code', summary([{ code: 'FR', count: 1 }, { code: 'FR', count: 1 }], 2), false],
    ['a lower-case code', summary([{ code: 'fr', count: 1 }], 1), false],
    ['another account revision', { ...summary([], 0), accountRevision: '1' }, false],
  ])('checks %s', async (_, reply, ok) => {
    const result = clientOf(reply).countries({ id: ACCOUNT, revision: '2' }, true);
    if (ok) await expect(result).resolves.toEqual(reply);
    else await expect(result).rejects.toThrow(ACCOUNT_PAGE_INVALID);
  });
});

describe('account preference writes', () => {
  const write = (mutation: unknown, over: Partial<AccountPreferenceWrite> = {}) => ({
    schemaVersion: 1, accountId: ACCOUNT, expectedAccountRevision: '2', expectedMediaRevision: '5', expectedPreferencesRevision: '0',
    mutation, ...over,
  }) as AccountPreferenceWrite;
  const receipt = (over: Record<string, unknown> = {}) => ({
    schemaVersion: 1, committed: true, accountId: ACCOUNT, accountRevision: '2', mediaRevision: '5', preferencesRevision: '1',
    changed: true, cleanupPending: false, ...over,
  });

  it.each<[string, unknown]>([
    ['a favourite', { kind: 'favorite', channelId: channelId(1), favorite: true }],
    ['a category cleared', { kind: 'category', channelId: channelId(1), category: null }],
    ['every channel restored', { kind: 'restoreAll' }],
  ])('sends %s and reads its receipt', async (_, mutation) => {
    const sent: unknown[] = [];
    await expect(clientOf(receipt(), sent).writePreference(write(mutation))).resolves.toEqual(receipt());
    expect(sent).toEqual([['write_iptv_account_preferences', { request: write(mutation), requestId: 'q-1' }]]);
  });

  it.each<[string, AccountPreferenceWrite]>([
    ['a channel of another account', write({ kind: 'remove', channelId: `account-${'f'.repeat(32)}-${'0'.repeat(64)}` })],
    ['a favourite without its flag', write({ kind: 'favorite', channelId: channelId(1) })],
    ['restoring all with a channel', write({ kind: 'restoreAll', channelId: channelId(1) })],
    ['an unknown kind', write({ kind: 'hide', channelId: channelId(1) })],
    ['a category holding an address', write({ kind: 'category', channelId: channelId(1), category: 'https://x' })],
    ['account revision 0', write({ kind: 'restoreAll' }, { expectedAccountRevision: '0' })],
  ])('refuses %s before sending', async (_, request) => {
    const sent: unknown[] = [];
    await expect(clientOf(receipt(), sent).writePreference(request)).rejects.toThrow(PREFERENCES_INVALID);
    expect(sent).toEqual([]);
  });

  it('refuses a receipt for another media revision', async () => {
    await expect(clientOf(receipt({ mediaRevision: '6' })).writePreference(write({ kind: 'restoreAll' }))).rejects.toThrow(PREFERENCES_INVALID);
  });
});
