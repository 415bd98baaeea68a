// The watch card's dock and the list's category menu end to end: real zorvex --serve, a small
// catalog written through the core, and the page's own controls in headless Chromium. The
// channels' addresses name a closed loopback port, so choosing one selects it and fails to play
// without any traffic leaving the machine.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { closedPort, openLibrary, startCatalogBridge, useBrowser } from './support.mjs';

const shared = useBrowser();
const shots = process.env.ZORVEX_DOCK_SHOTS;
if (shots) mkdirSync(shots, { recursive: true });

describe('the dock and the category menu', () => {
  const running = {};
  before(async () => {
    const port = await closedPort();
    const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url', allowHttp: true };
    const channel = (id, name, category) =>
      ({ id, sourceId: 's', name, category, urls: [`http://127.0.0.1:${port}/${id}.m3u8`] });
    const channels = [channel('arena', 'Arena Sports', 'Sports'), channel('daily', 'Daily News', 'News'), channel('tunes', 'Tunes Radio', 'Music')];
    const preferences = {
      schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: false, sources: [source],
    };
    running.bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [source], channels }, preferences, requestId: 'records-write-1',
    });
  });
  after(async () => {
    await running.bridge?.stop();
  });

  const open = async (viewport) => {
    const page = await openLibrary(shared.browser, running.bridge.address, viewport);
    await page.waitForSelector('#channel-rows button.channel');
    return page;
  };
  const dock = (page) => page.evaluate(() => {
    const read = (id) => {
      const button = document.getElementById(id);
      return { text: button.textContent, disabled: button.disabled, pressed: button.getAttribute('aria-pressed') };
    };
    return { favorite: read('favorite-button'), remove: read('remove-channel') };
  });

  it('offers the playing channel\'s star and removal in the dock', async () => {
    const page = await open();
    assert.deepEqual(await dock(page), {
      favorite: { text: '☆ Favorite', disabled: true, pressed: 'false' },
      remove: { text: 'Remove channel', disabled: true, pressed: null },
    });
    await page.click('#channel-rows button.channel[data-channel="daily"]');
    await page.waitForFunction(() => !document.getElementById('favorite-button').disabled);
    await page.click('#favorite-button');
    // The dock's star and the row's star show the same saved state.
    await page.waitForFunction(() => document.getElementById('favorite-button').textContent === '★ Favorite' &&
      !document.getElementById('favorite-button').hasAttribute('aria-busy'));
    await page.waitForFunction(() => document.querySelector(
      '#channel-rows [data-channel-action="favorite"][data-channel-id="daily"]')?.getAttribute('aria-pressed') === 'true');
    if (shots) await page.screenshot({ path: join(shots, 'dock-favorite-1280x800.png') });

    await page.click('#remove-channel');
    await page.waitForFunction(() => document.getElementById('notice').textContent.startsWith('Channel removed.'));
    await page.waitForFunction(() => !document.querySelector('#channel-rows button.channel[data-channel="daily"]'));
    assert.equal((await dock(page)).remove.disabled, true);
    assert.equal((await dock(page)).favorite.disabled, true);
    await page.context().close();
  });

  it('folds the category chips into a menu that names the category and its count', async () => {
    const page = await open();
    await page.waitForFunction(() => document.getElementById('category-button')?.getAttribute('aria-label') ===
      'Channel category: All, 2');
    assert.equal(await page.isVisible('#filter-bar'), false);
    await page.click('#category-button');
    assert.equal(await page.isVisible('#filter-bar [data-filter="sports"]'), true);
    if (shots) await page.screenshot({ path: join(shots, 'category-menu-1280x800.png') });
    await page.click('#filter-bar [data-filter="sports"]');
    await page.waitForFunction(() => document.getElementById('category-button').getAttribute('aria-label') ===
      'Channel category: Sports, 1');
    assert.equal(await page.isVisible('#filter-bar'), false);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'category-button');
    // Escape closes an open menu and leaves the choice as it was.
    await page.click('#category-button');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#filter-bar'), false);
    await page.context().close();
  });

  it('hides the dock after three quiet seconds in full screen and shows it on the first arrow key', async () => {
    const page = await open();
    await page.click('#channel-rows button.channel[data-channel="arena"]');
    await page.click('#fullscreen-button');
    await page.waitForFunction(() => document.getElementById('app').classList.contains('viewing-fullscreen'));
    const started = Date.now();
    await page.waitForFunction(() => document.getElementById('app').classList.contains('fullscreen-dock-hidden'),
      null, { timeout: 10_000, polling: 50 });
    assert.ok(Date.now() - started >= 2_500, 'not before the quiet time');
    assert.equal(await page.evaluate(() => document.getElementById('player-dock').inert), true);
    if (shots) await page.screenshot({ path: join(shots, 'fullscreen-dock-hidden-1280x800.png') });
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.getElementById('app').classList.contains('fullscreen-dock-hidden')), false);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'fullscreen-button');
    // Still full screen: the key only brought the dock back.
    assert.equal(await page.evaluate(() => document.getElementById('app').classList.contains('viewing-fullscreen')), true);
    await page.context().close();
  });

  it('toggles full screen with a double tap on the chosen channel\'s picture', async () => {
    const context = await shared.browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: true });
    const page = await context.newPage();
    await page.goto(running.bridge.address);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await page.waitForSelector('#channel-rows button.channel');
    const box = await page.locator('#screen').boundingBox();
    const doubleTap = async () => {
      await page.touchscreen.tap(box.x + 40, box.y + 40);
      await page.touchscreen.tap(box.x + 44, box.y + 42);
    };
    const fullscreen = () => page.evaluate(() => document.getElementById('app').classList.contains('viewing-fullscreen'));
    // Two taps are a double tap only within 320 ms of each other; on a loaded machine the two taps'
    // round trips can take longer, and then they were two single taps: tap twice again.
    const doubleTapUntil = async (wanted, at) => {
      for (let attempt = 0; attempt < 4 && (await fullscreen()) !== wanted; attempt += 1) {
        await page.touchscreen.tap(at.x + 40, at.y + 40);
        await page.touchscreen.tap(at.x + 44, at.y + 42);
        await page.waitForFunction((on) => document.getElementById('app').classList.contains('viewing-fullscreen') === on,
          wanted, { timeout: 2_000 }).catch(() => undefined);
      }
      assert.equal(await fullscreen(), wanted);
    };
    // Nothing chosen: the welcome card is no picture to enlarge.
    await doubleTap();
    await page.waitForTimeout(500);
    assert.equal(await fullscreen(), false);
    await page.tap('#channel-rows button.channel[data-channel="arena"]');
    await doubleTapUntil(true, box);
    await doubleTapUntil(false, await page.locator('#screen').boundingBox());
    await context.close();
  });

  it('gives the phone layout its Clear, Pause and Stop', async () => {
    const page = await open({ width: 360, height: 480 });
    assert.equal(await page.isVisible('#phone-clear-filters'), true);
    assert.equal(await page.getAttribute('#phone-clear-filters', 'aria-label'), 'Clear filters');
    await page.click('#phone-filter-button');
    await page.click('#category-button');
    await page.click('#filter-bar [data-filter="news"]');
    await page.click('#phone-filter-close');
    await page.waitForFunction(() => document.getElementById('phone-filter-summary').textContent === 'News');
    await page.click('#phone-clear-filters');
    await page.waitForFunction(() => document.getElementById('phone-filter-summary').textContent === 'All');
    await page.click('#phone-watch-button');
    const mirrored = await page.evaluate(() => ['pause', 'stop'].map((kind) => {
      const copy = document.getElementById(`phone-${kind}-button`);
      const original = document.getElementById(kind === 'pause' ? 'pause-button' : 'vod-stop');
      return [copy.textContent === original.textContent, copy.disabled === original.disabled, copy.hidden === original.hidden];
    }));
    assert.deepEqual(mirrored, [[true, true, true], [true, true, true]]);
    if (shots) await page.screenshot({ path: join(shots, 'phone-watch-360x480.png') });
    await page.context().close();
  });

  it('brings the player forward on a phone when a channel is chosen', async () => {
    const page = await open({ width: 360, height: 480 });
    assert.equal(await page.evaluate(() => document.getElementById('app').dataset.phoneView), 'browse');
    await page.click('#channel-rows button.channel[data-channel="arena"]');
    await page.waitForFunction(() => document.getElementById('app').dataset.phoneView === 'watch', null, { timeout: 30_000 });
    // The watch view comes first, then the start: the selection follows.
    await page.waitForFunction(() => window.__ZORV_PLAYER__?.selection?.name === 'Arena Sports', null, { timeout: 30_000 });
    if (shots) await page.screenshot({ path: join(shots, 'phone-chosen-360x480.png') });
    await page.context().close();
  });
});
