// Provider accounts through the bridge, from the page: one account of each kind (a player_api
// panel and a playlist) is saved, listed, inspected, refreshed and removed against the loopback
// test provider (reached through the test-only reroute), a wrong password answers its code, and
// the planted user name and password appear in no file of the data directory, no reply and no
// output of the program.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { filesHolding, filesUnder, startAccountSession } from './account_support.mjs';
import { invokeValue, shellInvoke, useBrowser } from './support.mjs';

const USER = 'planted-user-Qx7';
const PASSWORD = 'planted-pass-Zr9';
const STREAMS = 300;

const vaultFiles = (root) => filesUnder(root).filter((path) => /\.(zvav|zvam)$/.test(path));

const reference = (accountId, expectedRevision = '1') => ({ schemaVersion: 1, accountId, expectedRevision });

describe('provider accounts from the page', () => {
  const shared = useBrowser();
  const running = {};
  const replies = [];

  before(async () => {
    await startAccountSession(running, USER, PASSWORD, STREAMS);
    running.page = await (await shared.browser.newContext()).newPage();
    // Only the test's calls: the page's own bundle is not started.
    await running.page.route('**/assets/*.js', (route) => route.abort());
    await running.page.goto(running.bridge.address);
    // Work under a request id is admitted once the app's first read of its library is done.
    await invokeValue(running.page, 'read_record_pair');
  });
  after(async () => {
    await running.page?.context().close();
    await running.bridge?.stop();
    running.provider?.stop();
  });

  /** A command under a request id; every reply is kept for the secret scan. */
  async function call(command, request) {
    const reply = await shellInvoke(running.page, command, { requestId: `e2e-${command}-${replies.length}`, ...(request ? { request } : {}) });
    replies.push(JSON.stringify(reply));
    return reply;
  }
  async function value(command, request) {
    const reply = await call(command, request);
    assert.equal(reply.ok, true, `${command}: ${reply.error}`);
    return reply.value;
  }

  const accounts = () => ({
    panel: { schemaVersion: 1, name: 'Panel', kind: 'xtream', allowHttp: true, serverUrl: running.provider.serverUrl, username: USER, password: PASSWORD },
    playlist: { schemaVersion: 1, name: 'List', kind: 'playlist', allowHttp: true, playlistUrl: running.provider.playlistUrl },
  });

  for (const kind of ['panel', 'playlist']) {
    it(`saves, lists, inspects, refreshes and removes a ${kind} account`, async () => {
      const saved = await value('save_iptv_account', accounts()[kind]);
      const id = saved.metadata.id;
      assert.match(id, /^[0-9a-f]{32}$/);
      const listed = await value('list_iptv_accounts');
      assert.deepEqual(listed.map((account) => account.id ?? account.metadata?.id), [id]);

      const inspected = await value('inspect_iptv_account', reference(id));
      assert.equal(inspected.channels, STREAMS);
      assert.equal(inspected.maxConnections, kind === 'panel' ? 2 : null);

      const refreshed = await value('refresh_iptv_account', reference(id));
      assert.deepEqual([refreshed.committed, refreshed.channels, refreshed.mediaRevision], [true, STREAMS, '1']);
      assert.ok(vaultFiles(running.home).some((path) => path.endsWith('.zvam')), 'the refresh stored media pages');
      const again = await value('refresh_iptv_account', reference(id));
      assert.equal(again.mediaRevision, '2');

      await value('remove_iptv_account', reference(id));
      assert.deepEqual(await value('list_iptv_accounts'), []);
      assert.deepEqual(vaultFiles(running.home), [], 'no secret file or media page is left');
    });
  }

  it('browses a refreshed account through the bridge: channels, preferences, guide, films, series and a film through the proxy', async () => {
    const id = (await value('save_iptv_account', accounts().panel)).metadata.id;
    await value('refresh_iptv_account', reference(id));
    const account = { schemaVersion: 1, accountId: id };
    const listed = await value('list_iptv_account_channels', { ...account, expectedAccountRevision: '1', expectedMediaRevision: null, afterId: '', limit: 64 });
    assert.equal(listed.channels.length, 64);
    const page = await value('query_iptv_account_channels', { ...account, expectedAccountRevision: '1', query: '', sort: 'name', startIndex: 0, pageSize: 10 });
    assert.equal(page.items.length, 10);
    await value('list_iptv_account_countries', { ...account, expectedAccountRevision: '1', hideAdult: false });
    const favourite = { kind: 'favorite', channelId: listed.channels[0].id, favorite: true };
    const preference = { ...account, expectedAccountRevision: '1', expectedMediaRevision: '1', expectedPreferencesRevision: '0', mutation: favourite };
    await value('write_iptv_account_preferences', preference);
    const stale = await call('write_iptv_account_preferences', preference);
    assert.equal(stale.ok, false, 'a write under a stale preferences revision is refused');

    await value('refresh_iptv_account_guide', { ...account, expectedRevision: '1' });
    assert.notEqual(await value('read_iptv_account_guide_status', account), null);
    await value('read_iptv_account_guide_channels', account);
    const now = Date.now();
    const window = { fromMs: now - 3_600_000, toMs: now + 6 * 3_600_000 };
    const programs = await value('read_iptv_account_guide_programs', { ...account, ...window, epgId: 'channel-1.example', limit: 3 });
    assert.ok(programs.programs.length > 0, 'the guide channel has programmes in the window');
    await value('read_iptv_account_guide_listed', { ...account, ...window, search: 'show 1.' });

    const head = { ...account, expectedRevision: '1' };
    assert.ok((await value('account_vod_list', { ...head, section: 'movies', categoryId: null })).categories.length > 0);
    assert.ok((await value('account_vod_list', { ...head, section: 'series', categoryId: null })).categories.length > 0);
    await value('account_vod_details', { ...head, section: 'movies', itemId: '1' });
    await value('account_series_info', { ...head, seriesId: '1' });
    const film = await value('start_iptv_vod_playback', { ...head, kind: 'movie', itemId: '1', extension: 'mp4' });
    assert.match(film.mediaUrl, /^http:\/\/127\.0\.0\.1:[0-9]+\/account\//);
    assert.equal(JSON.stringify(film).includes('provider.example'), false, 'no provider address reaches the page');
    const stopped = await shellInvoke(running.page, 'stop_iptv_playback', { sessionGeneration: film.sessionGeneration });
    assert.equal(stopped.ok, true, `stop_iptv_playback: ${stopped.error}`);
    await value('remove_iptv_account', reference(id));
  });

  it('answers a wrong password with its code and keeps nothing', async () => {
    const wrong = { ...accounts().panel, password: 'not-the-password' };
    const saved = await value('save_iptv_account', wrong);
    const refused = await call('refresh_iptv_account', reference(saved.metadata.id));
    assert.deepEqual([refused.ok, refused.error], [false, 'account-authentication-refused']);
    await value('remove_iptv_account', reference(saved.metadata.id));
  });

  it('leaves the login in clear nowhere', async () => {
    for (const planted of [USER, PASSWORD]) {
      assert.deepEqual(filesHolding(running.home, planted), [], `${planted} in a file of the program's home`);
      assert.equal(replies.filter((reply) => reply.includes(planted)).length, 0, `${planted} in a reply`);
      assert.equal(running.bridge.stderr().includes(planted), false, `${planted} in the program's output`);
    }
  });
});
