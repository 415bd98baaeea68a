import { describe, expect, it } from 'vitest';
import type { AccountMetadata, AccountRefreshReceipt, AccountsClient } from './accounts_client';
import { AccountRequestError } from './accounts_client';
import { accountSummary, AccountSection, SECTION_TEXT, skippedText, type FocusTarget, type SectionNeeds, type SectionSnapshot } from './account_section';
import { FORM_TEXT, addressMessage, looksLikePlaylistLink, type FormValues } from './account_form';
import type { BufferProfile } from '../native/commands';

const account = (id: string, over: Partial<AccountMetadata> = {}): AccountMetadata => ({
  schemaVersion: 1, id: id.repeat(32), name: `Account ${id}`, kind: 'xtream', serverOrigin: 'https://panel.example',
  allowHttp: false, revision: '1', requiresSignIn: false, ...over,
});

/** A promise with its settle functions, for requests the test holds open. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function setUp(vault: Partial<AccountsClient>, over: Partial<SectionNeeds> = {}) {
  const draws: SectionSnapshot[] = [];
  const focused: FocusTarget[] = [];
  const notices: string[] = [];
  const buffers: Record<string, BufferProfile> = {};
  let open = true;
  const needs: SectionNeeds = {
    vault: vault as AccountsClient,
    available: () => true,
    changed: async () => undefined,
    notice: (text) => notices.push(text),
    refresh: (target, signal) => vault.refresh!(target, signal),
    settingsOpen: () => open,
    buffer: { get: (id) => buffers[id] ?? 'balanced', set: async (id, value) => void (buffers[id] = value) },
    ...over,
  };
  const section = new AccountSection(needs, { draw: (snapshot) => draws.push(snapshot), focus: (target) => focused.push(target) });
  return { section, draws, focused, notices, last: () => draws.at(-1)!, close: () => void (open = false) };
}

const values: FormValues = { name: 'New ', kind: 'xtream', address: 'https://panel.example/', username: 'u', password: 'p', allowHttp: false };

describe('account section requests', () => {
  it('loads the list, shows its sentences and an empty list', async () => {
    const { section, draws, last } = setUp({ list: async () => [] });
    await section.update();
    expect(draws[0]!.status).toBe(SECTION_TEXT.loading);
    expect(draws[0]!.busy).toBe('load');
    expect(last()).toMatchObject({ status: SECTION_TEXT.loaded, busy: undefined, loaded: true, accounts: [] });
  });

  it('keeps the list but says so when the channel picker could not reload', async () => {
    const { section, last } = setUp({ list: async () => [account('a')] }, { changed: async () => Promise.reject(new Error('x')) });
    await section.update();
    expect(last()).toMatchObject({ status: SECTION_TEXT.pickerStale });
    expect(last().accounts).toHaveLength(1);
  });

  it('runs one request at a time', async () => {
    const held = deferred<AccountMetadata[]>();
    let calls = 0;
    const { section } = setUp({ list: () => (calls += 1, held.promise) });
    const first = section.update();
    await section.update();
    held.resolve([]);
    await first;
    expect(calls).toBe(1);
  });

  it('adds a saved account, focuses its refresh button and shows the cleanup sentence', async () => {
    const saved = account('c', { name: 'New' });
    const sent: unknown[] = [];
    const { section, last, focused } = setUp({
      list: async () => [account('a')],
      save: async (request) => (sent.push(request), { schemaVersion: 1, committed: true, metadata: saved, cleanupPending: true }),
    });
    await section.update();
    await section.save(values, undefined);
    expect(last().accounts.map((known) => known.id)).toEqual([account('a').id, saved.id]);
    expect(last().status).toBe(FORM_TEXT.savedCleanup);
    expect(focused.at(-1)).toEqual({ account: saved.id, control: 'refresh' });
    expect(sent).toEqual([{ schemaVersion: 1, name: 'New ', kind: 'xtream', allowHttp: false, serverUrl: 'https://panel.example/', username: 'u', password: 'p' }]);
  });

  it.each<[string, unknown, string]>([
    ['a failure code', new AccountRequestError('account-vault-locked'), FORM_TEXT.failed],
    ['a refused reply', new Error('The account request or response is invalid.'), 'The account request or response is invalid.'],
  ])('shows the save failure for %s', async (_, error, text) => {
    const { section, last } = setUp({ save: async () => Promise.reject(error) });
    await section.save(values, undefined);
    expect(last().status).toBe(text);
  });

  it('removes an account with its revision and hands focus to "Add account"', async () => {
    const target = account('a', { revision: '7' });
    const asked: unknown[] = [];
    const { section, last, focused } = setUp({
      list: async () => [target],
      remove: async (request) => (asked.push(request), { schemaVersion: 1, committed: true, cleanupPending: false }),
    });
    await section.update();
    await section.remove(target);
    expect(asked).toEqual([{ accountId: target.id, expectedRevision: '7' }]);
    expect(last()).toMatchObject({ accounts: [], status: SECTION_TEXT.removed });
    expect(focused.at(-1)).toBe('add');
  });

  const receipt = (skipped?: number): AccountRefreshReceipt => ({
    schemaVersion: 1, committed: true, accountId: account('a').id, accountRevision: '1', mediaRevision: '1', channels: 10,
    ...(skipped === undefined ? {} : { skipped }), cleanupPending: false,
  });

  it('reports a refresh with skipped entries in the singular and plural', async () => {
    const { section, last } = setUp({ refresh: async () => receipt(1) });
    await section.refresh(account('a'));
    expect(last().status).toBe('Channel refresh finished. Review its results in your channel library. 1 unusable entry was left out.');
    expect(skippedText(1234, 'en-US')).toBe(' 1,234 unusable entries were left out.');
    expect(skippedText(0)).toBe('');
  });

  it('keeps a refresh going when Settings closes and reports it as a notice', async () => {
    const held = deferred<AccountRefreshReceipt>();
    const { section, notices, close, last } = setUp({ refresh: () => held.promise });
    const running = section.refresh(account('a'));
    close();
    section.suspend();
    held.resolve(receipt(2));
    await running;
    expect(notices).toEqual(['Account a: channels imported. 2 unusable entries were left out.']);
    expect(last().busy).toBeUndefined();
  });

  it('reports a failed refresh as a notice once Settings is closed', async () => {
    const { section, notices, close, last } = setUp({ refresh: async () => { close(); throw new AccountRequestError('account-authentication-refused'); } });
    await section.refresh(account('a'));
    expect(notices).toEqual(['Account a: channels could not be imported. Try Refresh again.']);
    expect(last().status).toBe(SECTION_TEXT.refreshFailed);
  });

  it('says when the address policy refused the provider, and the general text for other failures', async () => {
    const cases: Array<[unknown, string]> = [
      [new AccountRequestError('account-destination-refused'), SECTION_TEXT.refreshDestinationRefused],
      [new AccountRequestError('account-dns-failed'), SECTION_TEXT.refreshFailed],
      [new Error('The account catalog request or response is invalid.'), SECTION_TEXT.refreshFailed],
    ];
    for (const [error, status] of cases) {
      const { section, last } = setUp({ refresh: async () => { throw error; } });
      await section.refresh(account('a'));
      expect(last().status).toBe(status);
    }
  });

  it('abandons a save when Settings closes and ignores its late result', async () => {
    const held = deferred<never>();
    let aborted = false;
    const { section, last, focused } = setUp({
      save: (_, signal) => (signal!.addEventListener('abort', () => void (aborted = true)), held.promise),
    });
    const running = section.save(values, undefined);
    section.suspend();
    held.reject(new AccountRequestError('canceled'));
    await running;
    expect(aborted).toBe(true);
    expect(last()).toMatchObject({ status: SECTION_TEXT.closed, busy: undefined });
    expect(focused).toEqual([]);
  });

  it('puts the old live buffer back when it cannot be saved', async () => {
    const { section, last } = setUp({ list: async () => [account('a')] }, {
      buffer: { get: () => 'fast', set: async () => Promise.reject(new Error('')) },
    });
    await section.update();
    await section.setBuffer(account('a'), 'smooth');
    expect(last().buffers[account('a').id]).toEqual({ value: 'fast', status: SECTION_TEXT.bufferFailed, saving: false });
  });

  it('says what is needed outside the installed application', async () => {
    const { section, last } = setUp({}, { available: () => false });
    await section.refresh(account('a'));
    expect(last().status).toBe('Account channels require the installed application.');
  });
});

describe('account texts and form rules', () => {
  it.each<[Partial<AccountMetadata>, string]>([
    [{}, 'Xtream login · Sign-in saved on this device'],
    [{ kind: 'playlist', requiresSignIn: true, allowHttp: true, serverOrigin: 'http://x.example' }, 'Private playlist · Sign-in needed on this device · Unencrypted HTTP'],
  ])('summarises an account', (over, text) => {
    expect(accountSummary(account('a', over))).toBe(text);
  });

  it('asks for the HTTP box only for an unticked http address', () => {
    expect(addressMessage('http://panel.example:8080', false)).toBe(FORM_TEXT.httpUnticked);
    expect(addressMessage('http://panel.example:8080', true)).toBe('');
    expect(addressMessage('https://panel.example', false)).toBe('');
  });

  it.each<[FormValues['kind'], string, boolean]>([
    ['xtream', 'http://p.example/get.php?username=a&password=b', true],
    ['xtream', 'http://p.example/get.php?type=m3u', false],
    ['xtream', 'http://p.example/get.php/username=a', false],
    ['playlist', 'http://p.example/get.php?username=a', false],
  ])('hints at a playlist link (%s %s)', (kind, address, hint) => {
    expect(looksLikePlaylistLink(kind, address)).toBe(hint);
  });
});
