// Paid TV end to end: a panel account and a playlist-link account of the same provider and login
// are both added through Settings before anything plays, against the loopback test provider,
// whose live channels play media ffmpeg made for this run (the panel's as a progressive
// transport stream, the playlist's through HLS with transport stream segments). The channel list
// shows the chosen account's channels under Paid TV (also after a round trip through Free TV),
// searches them, and plays one of each account through the core's account proxy, each start
// naming the shown account and answering its own container: the picture moves, every playlist
// the page receives names proxy addresses only, and no provider address or sign-in reaches the
// page. Removing an account takes it out of the picker.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { accountStatus, addAccountInSettings, filesUnder, PROXY_ADDRESS, pictureMoves, startPaidPage, stopPaidPage } from './account_support.mjs';
import { chooseCategory, outputDir, useBrowser } from './support.mjs';

const USER = 'paid-user-Qv3';
const PASSWORD = 'paid-pass-Zr7';
const STREAMS = 12;

describe('Paid TV channels and account playback in the page', () => {
  const shared = useBrowser();
  const running = {};
  // Everything the page receives from the program and everything it sends.
  const received = [];
  const sent = [];

  before(() => startPaidPage(shared.browser, running, {
    user: USER, password: PASSWORD, streams: STREAMS,
    watch: (page) => {
      page.on('request', (request) => sent.push(`${request.url()} ${request.postData() ?? ''}`));
      page.on('response', async (response) => {
        // The page's own bundle holds the sign-in form's example addresses.
        if (new URL(response.url()).pathname.startsWith('/assets/')) return;
        received.push(response.url());
        try { received.push((await response.body()).toString('latin1')); } catch { /* a redirect or an aborted body */ }
      });
      page.on('websocket', (socket) => {
        socket.on('framereceived', ({ payload }) => received.push(typeof payload === 'string' ? payload : payload.toString('latin1')));
        socket.on('framesent', ({ payload }) => sent.push(typeof payload === 'string' ? payload : payload.toString('latin1')));
      });
    },
  }));
  after(() => stopPaidPage(running));

  const status = accountStatus;
  const accountButton = (page, account, name) =>
    page.locator('#account-list .account-item', { hasText: account }).locator('button', { hasText: name });

  const addAccount = (page, account) => addAccountInSettings(page, { ...account, user: USER, password: PASSWORD });

  const rowNames = (page) => page.$$eval('#channel-rows .channel-row .media-result-title', (titles) => titles.map((title) => title.textContent));
  const waitRows = async (page, predicate, arg) => {
    try {
      await page.waitForFunction(predicate, arg, { timeout: 60_000, polling: 100 });
    } catch (error) {
      const shown = await page.evaluate(() => [document.querySelector('#channel-count')?.textContent, document.querySelector('#list-empty')?.textContent,
        document.querySelector('#notice')?.textContent]);
      throw new Error(`the list shows ${JSON.stringify(shown)}: ${error.message}`);
    }
  };

  /** Every playlist text the page received names only proxy addresses. */
  function playlistsHoldProxyAddresses() {
    const playlists = received.filter((text) => text.includes('#EXTM3U'));
    const addresses = playlists.flatMap((text) => text.slice(text.indexOf('#EXTM3U')).split(/\r?\n/)
      .filter((line) => line !== '' && !line.startsWith('#') && /^[\x20-\x7e]+$/.test(line)));
    return { playlists: playlists.length, addresses };
  }

  // Both accounts are in place before anything plays, as a user adding them would have them.
  const shownAccount = (page) => page.$eval('#account-picker', (select) => select.selectedOptions[0]?.textContent);
  /** Waits until at least `minimum` rows show and every row is the shown account's own. */
  const rowsOfShownAccount = (page, minimum) => waitRows(page, (least) => {
    const id = document.getElementById('account-picker').value;
    const rows = [...document.querySelectorAll('#channel-rows button.channel')];
    return rows.length >= least && rows.every((row) => row.dataset.channel.startsWith(`account-${id}-`));
  }, minimum);

  it('adds a panel account and a playlist-link account of the same provider and login in Settings', async () => {
    const { page } = running;
    await page.click('#settings-button');
    await addAccount(page, { name: 'Panel TV', kind: 'xtream', address: running.provider.serverUrl });
    await addAccount(page, { name: 'Link TV', kind: 'playlist', address: running.provider.playlistUrl });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('paid-tv-button').hidden, null, { timeout: 30_000 });
  });

  it('shows the panel account\'s channels under Paid TV and searches them', async () => {
    const { page } = running;
    assert.equal(await page.locator('#account-scope').isVisible(), false, 'the free library shows no picker');
    await page.click('#paid-tv-button');
    await waitRows(page, () => document.querySelectorAll('#channel-rows .channel-row').length >= 5);
    // The picker lists the accounts by name and shows the first; the user picks the panel.
    assert.deepEqual(await page.$$eval('#account-picker option', (options) => options.map((option) => option.textContent)), ['Link TV', 'Panel TV']);
    assert.equal(await shownAccount(page), 'Link TV');
    await page.selectOption('#account-picker', { label: 'Panel TV' });
    await rowsOfShownAccount(page, 5);
    assert.equal(await page.locator('#account-picker').inputValue() !== '', true);
    assert.equal(await page.locator('#channel-count').textContent(), `${STREAMS} channels`);
    assert.equal(await page.getAttribute('#paid-tv-button', 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute('#live-tv-button', 'aria-pressed'), 'false');
    assert.deepEqual([await page.getAttribute('#guide-button', 'aria-label'), await page.getAttribute('#guide-button', 'data-library')],
      ['Paid TV guide', 'paid']);
    assert.equal(await page.locator('.row-filter[data-filter="not-responding"]').isVisible(), false, 'no "Not responding" for accounts');

    mkdirSync(outputDir, { recursive: true });
    await page.screenshot({ path: join(outputDir, 'paid-channels-1280.png') });

    await page.fill('#search', 'Channel 1');
    await waitRows(page, () => document.querySelector('#channel-count')?.textContent === '4 channels');
    assert.deepEqual((await rowNames(page)).sort(), ['Channel 1', 'Channel 10', 'Channel 11', 'Channel 12']);
    // The free library keeps its own, empty search; coming back to Paid TV brings this one back.
    await page.click('#live-tv-button');
    await page.waitForFunction(() => document.getElementById('account-scope').hidden);
    assert.equal(await page.inputValue('#search'), '');
    await page.click('#paid-tv-button');
    await waitRows(page, () => document.querySelector('#channel-count')?.textContent === '4 channels');
    assert.equal(await page.inputValue('#search'), 'Channel 1');
  });

  const rowButton = (page, name) => page.locator(`#channel-rows button.channel[title^="${name} ·"]`);

  it('keeps a favourite of an account channel and filters by it', async () => {
    const { page } = running;
    const star = page.locator('#channel-rows [data-channel-action="favorite"][aria-label="Favorite Channel 12"]');
    await star.click();
    await page.waitForFunction(() => [...document.querySelectorAll('#channel-rows [data-channel-action="favorite"]')]
      .some((button) => button.getAttribute('aria-pressed') === 'true' && !button.hasAttribute('aria-busy')), null, { timeout: 30_000 });
    await chooseCategory(page, 'favorites');
    await waitRows(page, () => document.querySelector('#channel-count')?.textContent === '1 channel');
    assert.deepEqual(await rowNames(page), ['Channel 12']);
    await chooseCategory(page, 'favorites');
    await waitRows(page, () => document.querySelector('#channel-count')?.textContent === '4 channels');
  });

  /** The account and media hint of the latest playback start the page asked for and received. */
  const lastStart = () => {
    const asked = sent.filter((text) => text.includes('"start_iptv_playback"')).at(-1) ?? '';
    const answered = received.filter((text) => text.includes('"sessionGeneration"') && text.includes('"mediaUrl"')).at(-1) ?? '';
    return { accountId: /"accountId":"([0-9a-f]+)"/.exec(asked)?.[1], mediaHint: /"mediaHint":"([a-z]+)"/.exec(answered)?.[1] };
  };

  it('plays a panel channel (progressive transport stream) through the account proxy', async () => {
    const { page } = running;
    // The round trip through Free TV came back to the panel, not to the first account listed.
    assert.equal(await shownAccount(page), 'Panel TV');
    await rowsOfShownAccount(page, 4);
    const panel = await page.locator('#account-picker').inputValue();
    await rowButton(page, 'Channel 11').click();
    await pictureMoves(page);
    const player = await page.evaluate(() => window.__ZORV_PLAYER__);
    assert.equal(player.selection.name, 'Channel 11');
    assert.equal(player.selection.mediaMime, 'video/mp2t', JSON.stringify(player.selection));
    assert.deepEqual(lastStart(), { accountId: panel, mediaHint: 'mpegts' });
    assert.match(player.selection.url, PROXY_ADDRESS);
  });

  it('plays a playlist-link channel (HLS with transport stream segments), its playlists naming proxy addresses only', async () => {
    const { page } = running;
    await page.selectOption('#account-picker', { label: 'Link TV' });
    await page.fill('#search', '');
    await waitRows(page, (count) => document.querySelector('#channel-count')?.textContent === `${count} channels`, STREAMS);
    await rowsOfShownAccount(page, 5);
    const link = await page.locator('#account-picker').inputValue();
    await rowButton(page, 'Channel 2').click();
    await pictureMoves(page);
    const player = await page.evaluate(() => window.__ZORV_PLAYER__);
    assert.equal(player.selection.name, 'Channel 2');
    assert.equal(player.selection.mediaKind, 'hls', JSON.stringify(player.selection));
    assert.deepEqual(lastStart(), { accountId: link, mediaHint: 'hls' });
    assert.match(player.selection.url, PROXY_ADDRESS);
    const { playlists, addresses } = playlistsHoldProxyAddresses();
    assert.ok(playlists > 0, 'the page received the HLS playlist');
    assert.ok(addresses.length > 0, 'the playlist names segments');
    for (const address of addresses) assert.match(address, PROXY_ADDRESS);
  });

  it('looks right at a phone size', async () => {
    const { page } = running;
    await page.setViewportSize({ width: 360, height: 480 });
    const compact = page.locator('#compact-view');
    if (await compact.isVisible()) await compact.selectOption('channels');
    await page.screenshot({ path: join(outputDir, 'paid-channels-360.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('marks an account whose sign-in is gone from this device, lets go of it and never shows it', async () => {
    const { page } = running;
    const options = () => page.$$eval('#account-picker option', (all) => all.map((option) => [option.textContent, option.disabled]));
    const reloadAccounts = async () => {
      await page.click('#settings-button');
      await page.click('#account-reload');
      await status(page, 'Saved sign-ins are stored on this device. Refresh channels when you are ready.');
      await page.keyboard.press('Escape');
    };
    // One sign-in file goes: its account needs a sign-in on this device.
    const secrets = filesUnder(running.home).filter((path) => path.endsWith('.zvav'));
    assert.equal(secrets.length, 2);
    rmSync(secrets[0]);
    await reloadAccounts();
    await page.waitForFunction(() => [...document.querySelectorAll('#account-picker option')].some((option) => option.disabled),
      null, { timeout: 30_000 });
    const listed = await options();
    const [gone] = listed.find(([, disabled]) => disabled);
    assert.match(gone, / · Sign in again$/);
    assert.deepEqual(listed.filter(([, disabled]) => !disabled).length, 1);
    // Paid TV shows the other one, with the picker naming both.
    if (await page.getAttribute('#paid-tv-button', 'aria-pressed') !== 'true') await page.click('#paid-tv-button');
    await page.waitForFunction(() => document.getElementById('paid-tv-button').getAttribute('aria-pressed') === 'true'
      && !document.getElementById('account-scope').hidden, null, { timeout: 30_000 });
    assert.equal(`${await shownAccount(page)} · Sign in again` !== gone, true, 'the shown account has its sign-in');
    await page.screenshot({ path: join(outputDir, 'paid-channels-sign-in-again-1280.png') });

    // The other goes too: the shown account is let go, and Paid TV opens the accounts in Settings.
    rmSync(secrets[1]);
    await reloadAccounts();
    await page.waitForFunction(() => document.getElementById('live-tv-button').getAttribute('aria-pressed') === 'true'
      && document.getElementById('account-scope').hidden, null, { timeout: 30_000 });
    assert.deepEqual((await options()).map(([, disabled]) => disabled), [true, true]);
    await page.click('#paid-tv-button');
    await page.waitForFunction(() => document.getElementById('settings-dialog')?.open === true, null, { timeout: 30_000 });
    await page.screenshot({ path: join(outputDir, 'paid-settings-sign-in-needed-1280.png') });
    await page.keyboard.press('Escape');
  });

  it('takes a removed account out of the picker, and Paid TV without accounts opens the accounts in Settings', async () => {
    const { page } = running;
    await page.click('#settings-button');
    for (const name of ['Link TV', 'Panel TV']) {
      await accountButton(page, name, 'Remove').click();
      await accountButton(page, name, 'Remove sign-in').click();
      await status(page, 'Sign-in removed. Existing channels remain in your library.');
    }
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('account-scope').hidden
      && document.getElementById('live-tv-button').getAttribute('aria-pressed') === 'true', null, { timeout: 30_000 });
    assert.equal(await page.locator('#paid-tv-button').isVisible(), true, 'Paid TV stays offered');
    assert.equal(await page.getAttribute('#guide-button', 'data-library'), 'free');
    await page.click('#paid-tv-button');
    await page.waitForFunction(() => document.getElementById('settings-dialog')?.open === true
      && !document.getElementById('account-settings').closest('[hidden]'), null, { timeout: 30_000 });
    await page.keyboard.press('Escape');
  });

  it('never lets a provider address or the sign-in reach the page', () => {
    // The accounts' public metadata names the provider's origin; nothing else may.
    const ORIGIN = /"serverOrigin":"http:\/\/provider\.example"/g;
    for (const text of received) {
      assert.ok(!text.replace(ORIGIN, '').includes('provider.example'), `no provider address in ${text.slice(0, 200)}`);
      assert.ok(!text.includes(USER) && !text.includes(PASSWORD), 'no reply carries the sign-in');
    }
    // The page sends the typed address and sign-in only in their own save.
    for (const text of sent.filter((frame) => !frame.includes('save_iptv_account'))) {
      assert.ok(!text.includes('provider.example') && !text.includes(USER) && !text.includes(PASSWORD), `nothing of the sign-in in ${text.slice(0, 200)}`);
    }
  });
});
