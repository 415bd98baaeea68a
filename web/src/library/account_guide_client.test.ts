import { describe, expect, it } from 'vitest';
import type { NativeBridge } from '../native/bridge';
import { ACCOUNT_GUIDE_INVALID, AccountGuideClient, AccountGuideError, ACCOUNT_GUIDE_NOT_INSTALLED, WATCHED_SCOPE_INVALID } from './account_guide_client';

const ACCOUNT = { id: 'd'.repeat(32), revision: '2' };
const CHANNEL = `account-${ACCOUNT.id}-${'e'.repeat(64)}`;
const OTHER = `account-${ACCOUNT.id}-${'f'.repeat(64)}`;

function clientOf(reply: unknown) {
  const sent: Array<[string, Record<string, unknown>]> = [];
  const bridge: NativeBridge = {
    idFactory: () => 'guide-1',
    invoke: async (command, args) => {
      sent.push([command, args]);
      if (typeof reply === 'string') throw reply;
      return reply;
    },
  };
  return { client: new AccountGuideClient(bridge), sent };
}

const status = { revision: 1, fetchedMs: 1_000, programs: 4, channels: 2, skipped: 0 };
const program = (over: Record<string, unknown> = {}) => ({
  epgId: 'news.example', startMs: 10_000, stopMs: 20_000, ordinal: 0, title: 'News', description: null, categories: [], ...over,
});
const WINDOW = { fromMs: 0, toMs: 100_000 };

describe('account guide replies', () => {
  it.each<[string, () => Promise<unknown>, unknown, unknown]>([
    ['a status', () => clientOf(status).client.status(ACCOUNT), status, undefined],
    ['no guide yet', () => clientOf(null).client.status(ACCOUNT), null, undefined],
    ['a status at revision 0', () => clientOf({ ...status, revision: 0 }).client.status(ACCOUNT), undefined, ACCOUNT_GUIDE_INVALID],
    ['a status with an extra key', () => clientOf({ ...status, more: 1 }).client.status(ACCOUNT), undefined, ACCOUNT_GUIDE_INVALID],
    ['a refresh answering no status', () => clientOf(null).client.refresh(ACCOUNT), undefined, ACCOUNT_GUIDE_INVALID],
    ['listed channels without a scope', () => clientOf({ revision: 1, epgIds: ['news.example'] }).client.listed(ACCOUNT, { ...WINDOW, search: '' }),
      { revision: 1, epgIds: ['news.example'] }, undefined],
    ['a PPV listing without channel ids', () => clientOf({ revision: 1, epgIds: [] }).client.listed(ACCOUNT, { ...WINDOW, search: '', ppv: true }),
      undefined, ACCOUNT_GUIDE_INVALID],
    ['a first start after the window', () => clientOf({ revision: 1, epgIds: [], channelIds: [CHANNEL], ppvChannelIds: [], firstStartsMs: [100_000] })
      .client.listed(ACCOUNT, { ...WINDOW, search: '', ppv: true }), undefined, ACCOUNT_GUIDE_INVALID],
    ['a watched listing naming a channel outside the history', () => clientOf({ revision: 1, epgIds: [], channelIds: [OTHER], ppvChannelIds: [] })
      .client.listed(ACCOUNT, { ...WINDOW, search: '', watched: { ids: [CHANNEL], hideAdult: true } }), undefined, ACCOUNT_GUIDE_INVALID],
    ['programmes of another channel', () => clientOf({ revision: 1, programs: [program({ epgId: 'other.example' })] })
      .client.programs(ACCOUNT, { epgId: 'news.example', ...WINDOW, limit: 3 }), undefined, ACCOUNT_GUIDE_INVALID],
    ['more programmes than the limit', () => clientOf({ revision: 1, programs: [program(), program({ ordinal: 1 })] })
      .client.programs(ACCOUNT, { epgId: 'news.example', ...WINDOW, limit: 1 }), undefined, ACCOUNT_GUIDE_INVALID],
    ['a replay date after the start', () => clientOf({ revision: 1, programs: [program({ replay: { originalAirDate: '2999-01-01', previousAirDate: null } })] })
      .client.programs(ACCOUNT, { epgId: 'news.example', ...WINDOW, limit: 3 }), undefined, ACCOUNT_GUIDE_INVALID],
    ['a blank category', () => clientOf({ revision: 1, programs: [program({ categories: [{ text: ' ' }] })] })
      .client.programs(ACCOUNT, { epgId: 'news.example', ...WINDOW, limit: 3 }), undefined, 'Invalid program categories.'],
    ['a PPV programme read without its channel', () => clientOf({ revision: 1, programs: [] })
      .client.programs(ACCOUNT, { epgId: 'news.example', ...WINDOW, limit: 3, ppv: true }), undefined, WATCHED_SCOPE_INVALID],
  ])('%s', async (_name, call, value, error) => {
    if (error === undefined) await expect(call()).resolves.toEqual(value);
    else await expect(call()).rejects.toThrow(error as string);
  });

  it('sends an automatic refresh under the account revision, durable, and keeps the failure code', async () => {
    const { client, sent } = clientOf('account-guide-busy');
    const failure = await client.refresh(ACCOUNT, undefined, { automatic: true }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(AccountGuideError);
    expect((failure as AccountGuideError).code).toBe('account-guide-busy');
    expect(sent).toEqual([['refresh_iptv_account_guide', {
      request: { schemaVersion: 1, accountId: ACCOUNT.id, expectedRevision: '2', automatic: true }, requestId: 'guide-1',
    }]]);
  });

  it('sends a paged programme read with its cursor and channel', async () => {
    const { client, sent } = clientOf({ revision: 1, programs: [program()] });
    await client.programs(ACCOUNT, { epgId: 'news.example', ...WINDOW, limit: 3, channelId: CHANNEL, after: { startMs: 5, ordinal: 1 } });
    expect(sent[0]![1]['request']).toEqual({
      schemaVersion: 1, accountId: ACCOUNT.id, epgId: 'news.example', ...WINDOW, limit: 3, channelId: CHANNEL, afterStartMs: 5, afterOrdinal: 1,
    });
  });

  it('refuses outside the installed application', async () => {
    await expect(new AccountGuideClient(undefined).status(ACCOUNT)).rejects.toThrow(ACCOUNT_GUIDE_NOT_INSTALLED);
  });
});
