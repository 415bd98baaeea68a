// Share links end to end: the share card of a playing channel shows its link and a QR code that
// Debian's zbar reads back; the link typed into the page's search box, and the link handed to a
// second start of the program (the link inbox), open that channel. CTest starts this under
// `unshare -n`: the channels' public-looking addresses resolve nowhere, nothing leaves the machine.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { bins, freshHome, outputDir, startCatalogBridge, useBrowser } from './support.mjs';

const run = promisify(execFile);
const shared = useBrowser();
const source = { id: 's', name: 'Source', location: 'https://lists.zorvex-e2e.net/list.m3u', kind: 'url' };
const channels = ['Alpha', 'Bravo'].map((name, i) => ({
  id: `c-${i}`, sourceId: 's', name, category: 'News', urls: [`https://tv.zorvex-e2e.net/${name.toLowerCase()}/index.m3u8`],
}));
const preferences = {
  schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: true, sources: [source],
};

describe('share links of a playing channel', { timeout: 180_000 }, () => {
  const running = {};
  before(async () => {
    execFileSync('ip', ['link', 'set', 'lo', 'up']);
    running.session = freshHome();
    running.bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [source], channels }, preferences, requestId: 'share-links-write-1', session: running.session,
    });
    const page = running.page = await (await shared.browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    const address = new URL(running.bridge.address);
    address.searchParams.set('zorv-player-test', '1');
    await page.goto(address.href);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true' && window.__ZORV_PLAYER_TEST__, null,
      { timeout: 60_000 });
  });
  after(async () => {
    await running.page?.context().close();
    await running.bridge?.stop();
  });

  const play = (index) => running.page.evaluate((channel) => window.__ZORV_PLAYER_TEST__.play(
    { id: channel.id, name: channel.name, url: channel.urls[0] }).catch(() => undefined), channels[index]);
  const selected = () => running.page.evaluate(() => window.__ZORV_PLAYER__.selection?.id ?? null);
  const cardTitle = () => running.page.textContent('#share-card-title');
  const openedChannel = async (id) => {
    await running.page.waitForFunction((wanted) => window.__ZORV_PLAYER__.selection?.id === wanted, id, { timeout: 20_000 });
  };

  it('shows the link and its QR code on the share card', async () => {
    const { page } = running;
    await play(0);
    await page.waitForFunction(() => !document.getElementById('share-channel').disabled);
    await page.click('#share-channel');
    await page.locator('#share-card').waitFor();
    assert.equal(await cardTitle(), 'Share Alpha');
    running.link = await page.inputValue('#share-card-link');
    assert.match(running.link, /^https:\/\/[^/]+\/Zorvex\/watch\/#v=1&c=ch&n=Alpha&s=https%3A%2F%2Ftv\.zorvex-e2e\.net%2Falpha%2Findex\.m3u8$/);
    for (const [size, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 360, height: 480 }]]) {
      await page.setViewportSize(viewport);
      await page.screenshot({ path: join(outputDir, `share-card-${size}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    const { stdout } = await run('zbarimg', ['-q', '--raw', join(outputDir, 'share-card-desktop.png')]);
    assert.equal(stdout.trim(), running.link);
    await page.click('#share-card-actions button:has-text("Close")');
  });

  it('opens the channel from a link typed into the page', async () => {
    const { page } = running;
    await play(1);
    await openedChannel('c-1');
    await page.fill('#search', running.link);
    await page.press('#search', 'Enter');
    await page.waitForFunction(() => document.getElementById('share-card').open);
    assert.equal(await cardTitle(), 'Alpha was shared with you');
    assert.equal(await page.textContent('#share-card-message'), 'This channel is saved on this device.');
    await page.click('#share-card-actions button:has-text("Play")');
    await openedChannel('c-0');
    assert.equal(await page.evaluate(() => document.getElementById('share-card').open), false);
  });

  it('opens the channel from a link handed to a second start, and refuses a private address', async () => {
    const { page } = running;
    await play(1);
    await openedChannel('c-1');
    const second = await run(bins.zorvex, ['--serve', '--port', '0', running.link], { env: running.session.env, timeout: 20_000 });
    assert.equal(second.stdout, '', 'the second start opened nothing of its own');
    await page.waitForFunction(() => document.getElementById('share-card').open, null, { timeout: 20_000 });
    assert.equal(await cardTitle(), 'Alpha was shared with you');
    await page.click('#share-card-actions button:has-text("Play")');
    await openedChannel('c-0');

    const privateLink = running.link.replace('tv.zorvex-e2e.net', '10.0.0.5');
    await page.fill('#search', privateLink);
    await page.press('#search', 'Enter');
    await page.waitForFunction(() => document.getElementById('share-card').open);
    assert.equal(await cardTitle(), 'This link cannot be opened');
    assert.equal(await page.textContent('#share-card-message'),
      'This link points to a private or local network address, so Zorvex will not open it.');
    assert.equal(await selected(), 'c-0');
  });
});
