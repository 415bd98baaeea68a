// The watch history end to end: the served page with a saved catalog plays a loopback stream
// (made by ffmpeg) of one of its channels, and the channel then reads under History, also after
// a reload, until Clear History empties it. A stream of an id outside the catalog stays out of
// the history.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { join } from 'node:path';
import { chooseCategory, expectRows, outputDir, startCatalogBridge, useBrowser } from './support.mjs';
import { makeMedia, startMediaServer } from './player_media.mjs';

const shared = useBrowser();
const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
const channels = ['Alpha', 'Bravo', 'Charlie'].map((name, i) => ({
  id: `c-${i}`, sourceId: 's', name, category: 'News', urls: [`https://example.test/${i}.m3u8`],
}));
const preferences = {
  schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: true, sources: [source],
};

describe('watch history from the player', () => {
  const running = {};
  before(async () => {
    running.media = await makeMedia();
    running.server = await startMediaServer(running.media);
    running.bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [source], channels }, preferences, requestId: 'history-write-1',
    });
  });
  after(async () => {
    await running.bridge?.stop();
    running.server?.close();
    running.media?.remove();
  });

  it('records a played catalog channel once and lists it under History after a reload', async () => {
    const page = await (await shared.browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    const address = new URL(running.bridge.address);
    address.searchParams.set('zorv-player-test', '1');
    await page.goto(address.href);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true' && window.__ZORV_PLAYER_TEST__, null,
      { timeout: 60_000 });
    await page.click('#watch-title');
    const play = (id, token) => page.evaluate(([channel, url]) => window.__ZORV_PLAYER_TEST__.play(
      { id: channel, name: channel, url }, { allowHttp: true }), [id, running.server.stream(token, 'ts/index.m3u8')]);
    const history = () => page.evaluate(() => JSON.parse(localStorage.getItem('zorv.watch-history.v1') ?? 'null'));
    const playing = () => page.waitForFunction(() => window.__ZORV_PLAYER__.state === 'playing', null, { timeout: 30_000 });

    await play('not-a-channel', 'a');
    await playing();
    await play('c-1', 'b');
    await playing();
    await page.waitForFunction(() => localStorage.getItem('zorv.watch-history.v1') !== null, null, { timeout: 10_000 });
    const stored = await history();
    assert.deepEqual(stored.scopes.map((scope) => [scope.scope, scope.entries.map((entry) => entry.id)]), [['free', ['c-1']]]);

    await page.reload();
    await page.waitForFunction(() => document.getElementById('channel-list').dataset.catalogState === 'ready', null, { timeout: 60_000 });
    await chooseCategory(page, 'watched');
    await expectRows(page, ['c-1'], { by: 'id' });

    await page.screenshot({ path: join(outputDir, 'history-clear-1280x800.png') });
    // Clear History empties the list and the stored history, and stays offered only under History.
    await page.click('#clear-watch-history');
    await page.waitForFunction(() => document.getElementById('channel-count').textContent === '0 channels');
    assert.deepEqual(await history(), { schemaVersion: 1, scopes: [] });
    assert.equal(await page.locator('#clear-watch-history').isDisabled(), true);
    await chooseCategory(page, 'all');
    assert.equal(await page.locator('#clear-watch-history').isHidden(), true);
    await page.context().close();
  });
});
