import { describe, expect, it } from 'vitest';
import type { NativeBridge } from '../native/bridge';
import type { AccountChannel } from '../native/account_channel_replies';
import { AccountBrowser } from './account_browser';
import { AccountChannelsClient } from './account_channels_client';
import { AccountPreferenceWriter } from './account_preference_writer';
import {
  ACCOUNT_CHANNEL_REMOVED, ACCOUNT_REMOVAL_CLEANUP, ACCOUNT_RESTORED, NOTHING_TO_RESTORE, RELOAD_ACCOUNT_LIST,
  accountChannelActions, restoreOffered,
} from './account_edits';

const ACCOUNT = { schemaVersion: 1 as const, id: 'c'.repeat(32), name: 'Provider', kind: 'xtream' as const, serverOrigin: 'https://tv.test', allowHttp: false, revision: '4', requiresSignIn: false };
const channelId = (n: number) => `account-${ACCOUNT.id}-${n.toString(16).padStart(64, '0')}`;
const item = (n: number, over: Partial<AccountChannel> = {}): AccountChannel => ({
  id: channelId(n), name: `Channel ${n}`, category: 'News', providerId: String(n), epgId: `epg.${n}`,
  streamReference: n.toString(16).padStart(32, '0'), favorite: false, originalCategory: 'News', ...over,
});

/** The browser, writer and actions over a fake core that answers one page and every write. */
async function setup(over: { changed?: boolean; cleanupPending?: boolean; playing?: string | null; stopFails?: boolean } = {}) {
  const writes: unknown[] = [];
  const played: unknown[] = [];
  const notices: string[] = [];
  let stops = 0;
  let preferences = 7;
  const bridge: NativeBridge = {
    idFactory: () => crypto.randomUUID(),
    invoke: async (command, args) => {
      const request = (args as { request: Record<string, unknown> }).request;
      if (command === 'write_iptv_account_preferences') {
        writes.push(request['mutation']);
        preferences += 1;
        return {
          schemaVersion: 1, committed: true, accountId: ACCOUNT.id, accountRevision: ACCOUNT.revision, mediaRevision: '9',
          preferencesRevision: String(preferences), changed: over.changed ?? true, cleanupPending: over.cleanupPending ?? false,
        };
      }
      return {
        schemaVersion: 1, accountId: ACCOUNT.id, accountRevision: ACCOUNT.revision, mediaRevision: '9', preferencesRevision: String(preferences),
        queryVersion: 'account-sqlite-ascii-v4-sports', startIndex: 0, anchorIndex: null, total: 2,
        items: [item(1), item(2, { category: 'Cooking', originalCategory: 'Lifestyle' })],
      };
    },
  };
  const client = new AccountChannelsClient(bridge);
  const browser = new AccountBrowser(client);
  await browser.select(ACCOUNT);
  const read = () => browser.query({ schemaVersion: 1, query: '', filter: 'all', sort: 'source', pageSize: 10 }, new AbortController().signal);
  await read();
  const writer = new AccountPreferenceWriter({
    write: (request, signal) => client.writePreference(request, signal), browser, open: () => true, changed: () => undefined, notice: (t) => notices.push(t),
  });
  const actions = accountChannelActions({
    selectionFor: (id) => browser.selectionFor(id),
    write: (mutation) => writer.writeAccountPreference(mutation),
    playing: () => over.playing ?? null,
    stop: async () => {
      stops += 1;
      if (over.stopFails) throw new Error('stop failed');
    },
    playExactly: async (channel, fence) => void played.push([channel.id, fence]),
    notice: (text) => notices.push(text),
  });
  return { actions, writes, played, notices, stops: () => stops, read };
}

describe('account channel actions', () => {
  it('offers the source category back and takes the user\'s own as current', async () => {
    const { actions } = await setup();
    expect(actions.category(channelId(1))).toEqual({ name: 'Channel 1', sourceCategory: 'News', current: null });
    expect(actions.category(channelId(2))).toEqual({ name: 'Channel 2', sourceCategory: 'Lifestyle', current: 'Cooking' });
    expect(actions.category(channelId(3))).toBeUndefined();
    expect(actions.owns(channelId(3))).toBe(true);
    expect(actions.owns('free-channel')).toBe(false);
  });

  it('writes a category, and one cleared back to the source\'s, on the page\'s fence', async () => {
    const run = await setup();
    await run.actions.saveCategory(channelId(1), 'Kids');
    await run.read();
    await run.actions.saveCategory(channelId(2), null);
    expect(run.writes).toEqual([
      { kind: 'category', channelId: channelId(1), category: 'Kids' },
      { kind: 'category', channelId: channelId(2), category: null },
    ]);
  });

  it.each<[string, Parameters<typeof setup>[0], number, string]>([
    ['a channel not playing', {}, 0, ACCOUNT_CHANNEL_REMOVED],
    ['the playing channel, stopped', { playing: channelId(1) }, 1, ACCOUNT_CHANNEL_REMOVED],
    ['the playing channel whose stop failed', { playing: channelId(1), stopFails: true }, 1, ACCOUNT_REMOVAL_CLEANUP],
    ['a removal whose cleanup is pending', { cleanupPending: true }, 0, ACCOUNT_REMOVAL_CLEANUP],
  ])('removes %s', async (_name, over, stops, notice) => {
    const run = await setup(over);
    await run.actions.removeChannel(channelId(1));
    expect(run.writes).toEqual([{ kind: 'remove', channelId: channelId(1) }]);
    expect(run.stops()).toBe(stops);
    expect(run.notices.at(-1)).toBe(notice);
  });

  it('refuses a channel outside the pages read, writing nothing', async () => {
    const run = await setup();
    await expect(run.actions.removeChannel(channelId(5))).rejects.toThrow(RELOAD_ACCOUNT_LIST);
    await expect(run.actions.saveCategory(channelId(5), 'Kids')).rejects.toThrow(RELOAD_ACCOUNT_LIST);
    await expect(run.actions.tryStream(channelId(5))).rejects.toThrow(RELOAD_ACCOUNT_LIST);
    expect(run.writes).toEqual([]);
    expect(run.played).toEqual([]);
  });

  it('retests a channel exactly, under the fence its page was read in', async () => {
    const run = await setup();
    await run.actions.tryStream(channelId(2));
    expect(run.played).toEqual([[channelId(2), { accountId: ACCOUNT.id, accountRevision: '4', mediaRevision: '9' }]]);
  });

  it.each([[true, ACCOUNT_RESTORED], [false, NOTHING_TO_RESTORE]])('restores every removed channel (changed: %s)', async (changed, text) => {
    const run = await setup({ changed });
    await expect(run.actions.restoreAll()).resolves.toBe(text);
    expect(run.writes).toEqual([{ kind: 'restoreAll' }]);
  });
});

describe('Settings\' restore button', () => {
  const restore = async () => ACCOUNT_RESTORED;
  it.each<[string, Parameters<typeof restoreOffered>[0], number, boolean]>([
    ['free library with removals', { account: false, ready: false, restore: null }, 2, true],
    ['free library without removals', { account: false, ready: false, restore: null }, 0, false],
    ['an account read and idle', { account: true, ready: true, restore }, 0, true],
    ['an account not yet read, or writing', { account: true, ready: false, restore }, 5, false],
  ])('%s', (_name, link, removed, offered) => {
    expect(restoreOffered(link, removed)).toBe(offered);
  });
});

