// Paid TV end to end with a playlist account whose stream addresses carry a token in their query
// ("?token=…", as many providers sign them; the loopback test provider refuses its live media and
// HLS segments without it): the account is added through Settings, its channels listed under Paid
// TV, and one plays through the core's account proxy (HLS with transport stream segments made by
// ffmpeg for this run): the picture moves, and the token never reaches the page.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { addAccountInSettings, PROXY_ADDRESS, pictureMoves, startPaidPage, stopPaidPage } from './account_support.mjs';
import { useBrowser } from './support.mjs';

const USER = 'token-user-Hx4';
const PASSWORD = 'token-pass-Lm2';
const TOKEN = 'sig-7f3a9c1e';
const STREAMS = 6;

describe('a playlist account with tokenised stream addresses', () => {
  const shared = useBrowser();
  const running = {};
  const received = [];

  before(() => startPaidPage(shared.browser, running, {
    user: USER, password: PASSWORD, streams: STREAMS, streamToken: TOKEN,
    watch: (page) => {
      page.on('response', async (response) => {
        if (new URL(response.url()).pathname.startsWith('/assets/')) return;
        received.push(response.url());
        try { received.push((await response.body()).toString('latin1')); } catch { /* a redirect or an aborted body */ }
      });
      page.on('websocket', (socket) => {
        socket.on('framereceived', ({ payload }) => received.push(typeof payload === 'string' ? payload : payload.toString('latin1')));
      });
    },
  }));
  after(() => stopPaidPage(running));

  it('lists the channels and plays one through the account proxy', async () => {
    const { page } = running;
    await page.click('#settings-button');
    await addAccountInSettings(page, { name: 'Token TV', kind: 'playlist', address: running.provider.playlistUrl });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('paid-tv-button').hidden, null, { timeout: 30_000 });

    await page.click('#paid-tv-button');
    await page.waitForFunction((count) => document.querySelector('#channel-count')?.textContent === `${count} channels`, STREAMS,
      { timeout: 60_000, polling: 100 });
    await page.locator('#channel-rows button.channel[title^="Channel 3 ·"]').click();
    await pictureMoves(page);
    const player = await page.evaluate(() => window.__ZORV_PLAYER__);
    assert.equal(player.selection.name, 'Channel 3');
    assert.equal(player.selection.mediaKind, 'hls', JSON.stringify(player.selection));
    assert.match(player.selection.url, PROXY_ADDRESS);
    for (const text of received) assert.ok(!text.includes(TOKEN), `no stream token in ${text.slice(0, 200)}`);
  });
});
