import { describe, expect, it } from 'vitest';
import type { NativeBridge } from '../native/bridge';
import { ACCOUNT_CATALOG_INVALID, ACCOUNT_INVALID, type AccountMetadata } from '../native/account_replies';
import { saveRequest } from './account_form';
import { AccountRequestError, AccountsClient, SIGN_IN_NOT_INSTALLED, type AccountSaveRequest } from './accounts_client';

const ID = 'a'.repeat(32);
const OTHER = 'b'.repeat(32);

const metadata = (over: Partial<AccountMetadata> = {}): AccountMetadata => ({
  schemaVersion: 1, id: ID, name: 'Home', kind: 'xtream', serverOrigin: 'http://panel.example:8080', allowHttp: true,
  revision: '1', requiresSignIn: false, ...over,
});

/** A bridge answering each command with `answer`; records what was sent. */
function bridgeOf(answer: (command: string, args: Record<string, unknown>) => unknown) {
  const sent: Array<[string, Record<string, unknown>]> = [];
  const bridge: NativeBridge = {
    idFactory: () => 'request-1',
    invoke: async (command, args) => {
      sent.push([command, args]);
      if (command === 'cancel_playlist') return null;
      const reply = answer(command, args);
      if (reply instanceof Error) throw reply.message;
      return reply;
    },
  };
  return { bridge, sent };
}

const xtream = (over: Partial<AccountSaveRequest> = {}): AccountSaveRequest => ({
  schemaVersion: 1, name: 'Home', kind: 'xtream', allowHttp: true, serverUrl: 'http://panel.example:8080/',
  username: 'user', password: 'pass word', ...over,
} as AccountSaveRequest);

describe('account list replies', () => {
  const list = (reply: unknown) => new AccountsClient(bridgeOf(() => reply).bridge).list();

  it('accepts up to 64 accounts and refuses a 65th', async () => {
    const many = (count: number) => Array.from({ length: count }, (_, i) => metadata({ id: i.toString(16).padStart(32, '0') }));
    await expect(list(many(64))).resolves.toHaveLength(64);
    await expect(list(many(65))).rejects.toThrow(ACCOUNT_INVALID);
  });

  it.each<[string, unknown]>([
    ['a repeated id', [metadata(), metadata()]],
    ['a credential member', [{ ...metadata(), password: 'x' }]],
    ['an origin with a path', [metadata({ serverOrigin: 'http://panel.example:8080/' })]],
    ['an http origin without the flag', [metadata({ allowHttp: false })]],
    ['revision 0', [metadata({ revision: '0' })]],
    ['a name with a trailing space', [metadata({ name: 'Home ' })]],
    ['an upper-case id', [metadata({ id: 'A'.repeat(32) })]],
    ['not a list', { accounts: [] }],
  ])('refuses %s', async (_, reply) => {
    await expect(list(reply)).rejects.toThrow(ACCOUNT_INVALID);
  });
});

describe('saving a sign-in', () => {
  const receipt = (over: Partial<AccountMetadata> = {}, cleanupPending = false) =>
    ({ schemaVersion: 1, committed: true, metadata: metadata(over), cleanupPending });

  it('sends the name as typed and accepts the trimmed name back', async () => {
    const { bridge, sent } = bridgeOf(() => receipt());
    const saved = await new AccountsClient(bridge).save(xtream({ name: 'Home ' }));
    expect(saved.metadata.name).toBe('Home');
    expect(sent[0]![0]).toBe('save_iptv_account');
    expect((sent[0]![1]['request'] as AccountSaveRequest).name).toBe('Home ');
  });

  it.each<[string, AccountSaveRequest]>([
    ['an http address without the box', xtream({ allowHttp: false })],
    ['an address with a user name', xtream({ serverUrl: 'https://me@panel.example/' })],
    ['an address with a fragment', xtream({ serverUrl: 'https://panel.example/#x' })],
    ['an address with surrounding spaces', xtream({ serverUrl: ' https://panel.example/' })],
    ['an address of another scheme', xtream({ serverUrl: 'ftp://panel.example/' })],
    ['an empty password', xtream({ password: '' })],
    ['a password with a line break', xtream({ password: 'a\nb' })],
    ['the highest revision', xtream({ accountId: ID, expectedRevision: '9223372036854775807' })],
    ['a revision without its account', xtream({ expectedRevision: '3' })],
    ['a blank name', xtream({ name: '   ' })],
    ['a playlist request with a password', { ...saveRequest({ name: 'L', kind: 'playlist', address: 'https://x.example/playlist', username: '', password: '', allowHttp: false }, undefined), password: 'p' } as AccountSaveRequest],
  ])('refuses %s before sending', async (_, request) => {
    const { bridge, sent } = bridgeOf(() => receipt());
    await expect(new AccountsClient(bridge).save(request)).rejects.toThrow(ACCOUNT_INVALID);
    expect(sent).toEqual([]);
  });

  it.each<[string, AccountSaveRequest, Partial<AccountMetadata>]>([
    ['another kind', xtream(), { kind: 'playlist' }],
    ['another origin', xtream(), { serverOrigin: 'http://other.example:8080' }],
    ['a sign-in still needed', xtream(), { requiresSignIn: true }],
    ['revision 2 for a new account', xtream(), { revision: '2' }],
    ['an update that changed the id', xtream({ accountId: ID, expectedRevision: '4' }), { id: OTHER, revision: '5' }],
    ['an update without the next revision', xtream({ accountId: ID, expectedRevision: '4' }), { revision: '4' }],
  ])('refuses a receipt with %s', async (_, request, saved) => {
    const { bridge } = bridgeOf(() => receipt(saved));
    await expect(new AccountsClient(bridge).save(request)).rejects.toThrow(ACCOUNT_INVALID);
  });

  it('accepts an update answered with the next revision', async () => {
    const { bridge } = bridgeOf(() => receipt({ revision: '5' }, true));
    const saved = await new AccountsClient(bridge).save(xtream({ accountId: ID, expectedRevision: '4' }));
    expect([saved.metadata.revision, saved.cleanupPending]).toEqual(['5', true]);
  });

  it('carries the core\'s failure code and says when the application is missing', async () => {
    const { bridge } = bridgeOf(() => new Error('account-revision-conflict'));
    const failure = await new AccountsClient(bridge).save(xtream()).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(AccountRequestError);
    expect((failure as AccountRequestError).code).toBe('account-revision-conflict');
    await expect(new AccountsClient(undefined).save(xtream())).rejects.toThrow(SIGN_IN_NOT_INSTALLED);
  });
});

describe('removing and refreshing', () => {
  it('sends exactly the account and its revision for a removal', async () => {
    const { bridge, sent } = bridgeOf(() => ({ schemaVersion: 1, committed: true, cleanupPending: false }));
    await new AccountsClient(bridge).remove({ accountId: ID, expectedRevision: '3' });
    expect(sent[0]).toEqual(['remove_iptv_account', { request: { schemaVersion: 1, accountId: ID, expectedRevision: '3' }, requestId: 'request-1' }]);
  });

  const refreshed = (over: Record<string, unknown> = {}) => ({
    schemaVersion: 1, committed: true, accountId: ID, accountRevision: '1', mediaRevision: '2', channels: 300, cleanupPending: false, ...over,
  });

  it.each<[string, unknown, boolean]>([
    ['a plain receipt', refreshed(), true],
    ['a receipt with skipped entries', refreshed({ skipped: 1 }), true],
    ['another account revision', refreshed({ accountRevision: '2' }), false],
    ['another account', refreshed({ accountId: OTHER }), false],
    ['too many channels', refreshed({ channels: 100_001 }), false],
    ['a media revision as a number', refreshed({ mediaRevision: 2 }), false],
    ['committed false', refreshed({ committed: false }), false],
  ])('checks a refresh receipt: %s', async (_, reply, ok) => {
    const result = new AccountsClient(bridgeOf(() => reply).bridge).refresh(metadata());
    if (ok) await expect(result).resolves.toEqual(reply);
    else await expect(result).rejects.toThrow(ACCOUNT_CATALOG_INVALID);
  });
});
