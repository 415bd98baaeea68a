// Films, series and the Paid TV guide of an account, as a user reaches them: an account of the
// loopback test provider is saved and refreshed, Paid TV shows it, the "VOD" button opens the
// gallery with its category rows, a row's "See all" opens the paged grid, a series opens its
// episodes, a film and an episode go to the account player, and the guide button opens the account's own guide, downloaded on first open, with
// what airs now marked. Nothing the page receives names the account's server (besides its public
// origin in the account's metadata) or holds the sign-in. Screenshots at a desktop and a phone size go to
// the output directory.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeAccountMedia, pictureMoves, startAccountSession } from './account_support.mjs';
import { invokeValue, outputDir, useBrowser } from './support.mjs';

const USER = 'vod-user';
const PASSWORD = 'vod-pass';
const STREAMS = 30;
const SIZES = [{ name: 'desktop', width: 1280, height: 800 }, { name: 'phone', width: 360, height: 480 }];

describe('films, series and the Paid TV guide of an account', () => {
  const shared = useBrowser();
  const running = {};
  // Every response body and WebSocket frame the page receives from the program.
  const received = [];
  const shots = join(outputDir, 'account-vod');

  before(async () => {
    mkdirSync(shots, { recursive: true });
    running.media = await makeAccountMedia();
    await startAccountSession(running, USER, PASSWORD, STREAMS, running.media);
    running.page = await (await shared.browser.newContext({ viewport: SIZES[0] })).newPage();
    running.page.on('response', async (response) => {
      // The page's own bundle holds the sign-in form's example addresses.
      if (new URL(response.url()).pathname.startsWith('/assets/')) return;
      received.push(response.url());
      try { received.push((await response.body()).toString('latin1')); } catch { /* a redirect or an aborted body */ }
    });
    running.page.on('websocket', (socket) => {
      socket.on('framereceived', ({ payload }) => received.push(typeof payload === 'string' ? payload : payload.toString('latin1')));
    });
    await running.page.goto(running.bridge.address);
    await running.page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    const account = { schemaVersion: 1, name: 'Home panel', kind: 'xtream', allowHttp: true, serverUrl: running.provider.serverUrl, username: USER, password: PASSWORD };
    const saved = await invokeValue(running.page, 'save_iptv_account', { requestId: 'e2e-save', request: account });
    running.accountId = saved.metadata.id;
    await invokeValue(running.page, 'refresh_iptv_account', {
      requestId: 'e2e-refresh', request: { schemaVersion: 1, accountId: running.accountId, expectedRevision: '1' },
    });
  });
  after(async () => {
    await running.page?.context().close();
    await running.bridge?.stop();
    running.provider?.stop();
    if (running.media) rmSync(running.media, { recursive: true, force: true });
  });

  /** The player took the title through the core's account proxy (a loopback address of one session). */
  const handedToPlayer = async (page, id) => {
    await page.waitForFunction((wanted) => window.__ZORV_PLAYER__?.selection?.id === wanted, id, { timeout: 30_000 });
    const selection = await page.evaluate(() => window.__ZORV_PLAYER__.selection);
    assert.match(selection.url, /^http:\/\/127\.0\.0\.1:[0-9]+\/account\/[0-9a-f]{64}\/media\/[0-9a-f]{64}$/);
    assert.equal(selection.playMode, 'on-demand');
  };

  const shoot = async (name) => {
    for (const size of SIZES) {
      await running.page.setViewportSize(size);
      await running.page.waitForTimeout(300);
      await running.page.screenshot({ path: join(shots, `${name}-${size.width}x${size.height}.png`) });
    }
    await running.page.setViewportSize(SIZES[0]);
  };

  it('shows the account in Paid TV with its VOD button', async () => {
    const { page } = running;
    // Settings' "Watch channels" shows the account's channels in Paid TV.
    await page.click('#settings-button');
    await page.click('#account-settings [data-control="watch"]', { timeout: 30_000 });
    await page.waitForSelector('#paid-tv-button[aria-pressed="true"]', { timeout: 30_000 });
    await page.waitForSelector('#vod-button:not([hidden])', { timeout: 30_000 });
    assert.equal(await page.getAttribute('#vod-button', 'aria-label'), 'Video On Demand');
  });

  it('opens the films: category rows of cards, the banner with details, and a paged grid', async () => {
    const { page } = running;
    await page.click('#vod-button');
    assert.equal(await page.evaluate(() => document.getElementById('app').dataset.vod), 'open');
    assert.equal(await page.isVisible('#channel-list'), false, 'the gallery takes the channel list\'s place');
    await page.waitForSelector('.vod-row .vod-title', { timeout: 30_000 });
    const rows = await page.locator('.vod-row').count();
    assert.ok(rows > 0, 'one row per category');
    assert.equal(await page.locator('.vod-categories .vod-category').count(), rows);
    assert.match(await page.locator('.vod-row .vod-count').first().textContent(), /^[0-9]+ movies$/);
    // The focused first card features its film; its details arrive after the delay.
    const first = page.locator('.vod-row .vod-title').first();
    await first.focus();
    const name = (await first.locator('.vod-name').textContent()).trim();
    await page.waitForFunction((wanted) => document.querySelector('.vod-banner-name')?.textContent === wanted, name);
    await page.waitForFunction(() => (document.querySelector('.vod-banner-plot')?.textContent ?? '') !== '', null, { timeout: 10_000 });
    assert.equal(await page.textContent('.vod-play'), 'Play');
    await shoot('films');

    // Choosing a film hands it to the account player: the gallery steps aside for the picture.
    const film = page.locator('.vod-row .vod-title').filter({ has: page.locator('.vod-name', { hasText: /^Film [0-9]*[13579]$/ }) }).first();
    const filmId = await film.getAttribute('data-item-id');
    await film.click();
    await page.waitForSelector('.vod-back-to-titles:not([hidden])');
    assert.equal(await page.isVisible('.vod-gallery'), false);
    await handedToPlayer(page, `vod:movie:${filmId}`);
    await pictureMoves(page);
    await page.click('.vod-back-to-titles');
    await page.waitForSelector('.vod-gallery:not([hidden])');

    // A category's grid, and the search box narrowing it.
    await page.locator('.vod-categories .vod-category').first().click();
    await page.waitForSelector('.vod-grid .vod-title');
    const gridCount = await page.locator('.vod-grid .vod-title').count();
    assert.ok(gridCount > 0 && gridCount <= 60);
    assert.match(await page.textContent('.vod-grid-view .vod-count'), /^[0-9]+ movies$/);
    await page.fill('.vod-search', 'zzz-no-such-title');
    await page.waitForFunction(() => document.querySelector('.vod-grid-view .vod-count')?.textContent === 'No titles match this filter.');
    await page.fill('.vod-search', '');
    await page.click('.vod-grid-back');
    assert.equal(await page.isVisible('.vod-rows'), true);
  });

  it('opens a series with its seasons and episodes, and the back action returns to its card', async () => {
    const { page } = running;
    await page.click('.vod-section:has-text("TV Series")');
    await page.waitForSelector('.vod-row .vod-title', { timeout: 30_000 });
    assert.match(await page.locator('.vod-row .vod-count').first().textContent(), /^[0-9]+ series$/);
    const series = page.locator('.vod-row .vod-title').first();
    const seriesId = await series.getAttribute('data-item-id');
    await series.click();
    await page.waitForSelector('.vod-episode', { timeout: 30_000 });
    assert.match(await page.textContent('.vod-episodes-view .vod-count'), /^[0-9]+ episodes$/);
    // An episode reads its number and title without the series name or the SxxEyy marker.
    const label = (await page.locator('.vod-episode .vod-name').first().textContent()).trim();
    assert.match(label, /^[0-9]+\. |^Episode [0-9]+$/);
    assert.doesNotMatch(label, /S[0-9]+E[0-9]+/i);
    await shoot('series');
    // An episode plays through the account proxy too.
    const episode = page.locator('.vod-episode').first();
    const episodeId = await episode.getAttribute('data-item-id');
    await episode.click();
    await handedToPlayer(page, `vod:episode:${episodeId}`);
    await pictureMoves(page);
    await page.click('.vod-back-to-titles');
    await page.waitForSelector('.vod-episodes-view:not([hidden])');
    // The back action closes the series first, focusing its card, then the browser.
    const back = () => page.evaluate(() => window.dispatchEvent(new Event('native-back-requested')));
    await back();
    await page.waitForSelector('.vod-episodes-view', { state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-item-id')), seriesId);
    await back();
    await page.waitForSelector('.vod-gallery', { state: 'hidden' });
    await back();
    await page.waitForFunction(() => document.getElementById('app').dataset.vod === undefined);
    assert.equal(await page.isVisible('#channel-list'), true);
    await page.click('#vod-button');
    await page.waitForSelector('.vod-row .vod-title');
  });

  it('opens the Paid TV guide: downloaded on first open, channels with listings, what airs now marked', async () => {
    const { page } = running;
    await page.click('#vod-button');
    assert.equal(await page.evaluate(() => document.getElementById('app').dataset.vod), undefined);
    await page.click('#guide-button');
    await page.waitForSelector('section.paid-guide:not([hidden])', { timeout: 30_000 });
    assert.equal(await page.getAttribute('section.paid-guide', 'aria-label'), 'Paid TV guide');
    assert.equal(await page.textContent('.paid-guide-title'), 'Paid TV guide · Home panel');
    await page.waitForFunction(() => /^Guide from .+ · [0-9]+ channels? with listings/.test(document.querySelector('.paid-guide-status')?.textContent ?? ''),
      null, { timeout: 60_000 });
    const status = await invokeValue(page, 'read_iptv_account_guide_status', {
      requestId: 'e2e-guide-status', request: { schemaVersion: 1, accountId: running.accountId },
    });
    assert.ok(status !== null && status.channels > 0, 'opening the guide downloaded the provider\'s guide');
    await page.waitForSelector('.paid-guide .zv-timeline-current', { timeout: 30_000 });
    await shoot('paid-guide');
    await page.click('.paid-guide-close');
    await page.waitForSelector('section.paid-guide', { state: 'hidden' });
  });

  // Stream addresses live on the account's server; the catalog's artwork (another host of the
  // provider, public images) is the catalog's to show.
  it('never lets a stream address or the sign-in reach the page', () => {
    const ORIGIN = /"serverOrigin":"http:\/\/provider\.example"/g;
    const SERVER = /(^|[^.\w])provider\.example/;
    // The film and the episode were started: their replies are among what the page received.
    assert.ok(received.filter((text) => text.includes('"mediaHint":"file"')).length >= 2);
    for (const text of received) {
      const rest = text.replace(ORIGIN, '');
      const at = rest.search(SERVER);
      assert.ok(at < 0, `no stream address in ${rest.slice(Math.max(0, at - 150), at + 80)}`);
      assert.ok(!text.includes(USER) && !text.includes(PASSWORD), `no reply carries the sign-in: ${text.slice(0, 200)}`);
    }
  });
});
