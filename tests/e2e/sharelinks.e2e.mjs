// Share links end to end: the share card of a playing channel shows its link and a QR code that
// Debian's zbar reads back; the link typed into the page's search box, and the link handed to a
// second start of the program (the link inbox), open that channel or add it to the favourites.
// An archive title's link (its title found by the library's online search of a loopback archive
// stand-in) plays the title or makes it a favourite; a title not saved here runs the library's
// search; the playing title shares a link of its own. CTest starts this under `unshare -n`: the
// channels' public-looking addresses resolve nowhere, nothing leaves the machine.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { findOnline, itemDocument, libraryCalls, makeArchiveScratch, reachSite, startArchiveSite } from './archive_support.mjs';
import { bins, freshHome, outputDir, startBridge, startCatalogBridge, useBrowser } from './support.mjs';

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

  it('adds a saved channel to the favorites from its card', async () => {
    const { page } = running;
    // The refusal's card is still open: a modal card keeps the search box from the keyboard.
    await page.click('#share-card-actions button:has-text("Close")');
    const star = '#channel-rows [data-channel-action="favorite"][data-channel-id="c-0"]';
    assert.equal(await page.getAttribute(star, 'aria-pressed'), 'false');
    await page.fill('#search', running.link);
    await page.press('#search', 'Enter');
    await page.waitForFunction(() => document.getElementById('share-card').open);
    assert.deepEqual(await page.locator('#share-card-actions button').allTextContents(), ['Play', 'Add to favorites', 'Close']);
    await page.click('#share-card-actions button:has-text("Add to favorites")');
    await page.waitForFunction(() => !document.getElementById('share-card').open);
    // The star reads the core's saved state once the write is in.
    await page.waitForSelector(`${star}[aria-pressed="true"]:not([aria-busy])`, { timeout: 20_000 });
  });
});

describe('share links of archive titles', { timeout: 240_000 }, () => {
  const running = {};
  const shot = (name) => join(outputDir, `share-title-${name}.png`);
  const { catalogCall, queryLibrary } = libraryCalls(() => running.page, 'share-title');
  const titleLink = (name, ref) => `zorv://watch?${new URLSearchParams({ v: '1', c: 'zv', n: name, t: ref })}`;
  const openLink = async (link) => {
    await running.page.fill('#search', link);
    await running.page.press('#search', 'Enter');
    await running.page.waitForFunction(() => document.getElementById('share-card').open);
  };
  const cardClosed = () => running.page.waitForFunction(() => !document.getElementById('share-card').open, null, { timeout: 20_000 });

  before(async () => {
    execFileSync('ip', ['link', 'set', 'lo', 'up']);
    running.scratch = await makeArchiveScratch();
    const media = readFileSync(join(running.scratch, 'media.mp4'));
    const document = itemDocument({
      id: 'harbor_lights_1957', title: 'Harbor Lights', year: 1957, fileName: 'harbor_lights.mp4', fileTitle: 'Harbor Lights, reel one', media,
    });
    running.site = await startArchiveSite(running.scratch, { items: [{ document, media }], media });
    running.session = freshHome();
    running.session.env.VYT_DATA_DIR = join(running.session.home, 'data');
    reachSite(running.session, running.site);
    running.bridge = await startBridge(bins.zorvex, [], running.session);
    const page = running.page = await (await shared.browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    await page.goto(running.bridge.address);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await findOnline(page, 'harbor', 'Harbor Lights');
    const listed = await queryLibrary();
    const title = listed.items.find((item) => item.title === 'Harbor Lights');
    assert.ok(title, JSON.stringify(listed.items));
    const files = await catalogCall('archive_title_files', { titleRef: title.titleRef, expectedRevision: listed.revision, offset: 0, pageSize: 50 });
    running.titleRef = title.titleRef;
    running.fileRef = files.files[0].fileRef;
    // The page starts in the live library, as a link handed over usually finds it.
    await page.click('#live-tv-button');
    await page.waitForFunction(() => document.getElementById('app').dataset.contentLibrary === 'live');
  });
  after(async () => {
    await running.page?.context().close();
    await running.bridge?.stop();
    running.site?.close();
    if (running.scratch) rmSync(running.scratch, { recursive: true, force: true });
  });

  it('shows a title\'s card for a link handed to a second start, and adds the title to the favorites', async () => {
    const { page } = running;
    const link = titleLink('Harbor Lights', running.titleRef);
    const second = await run(bins.zorvex, ['--serve', '--port', '0', link], { env: running.session.env, timeout: 20_000 });
    assert.equal(second.stdout, '', 'the second start opened nothing of its own');
    await page.waitForFunction(() => document.getElementById('share-card').open, null, { timeout: 20_000 });
    assert.equal(await page.textContent('#share-card-title'), 'Harbor Lights was shared with you');
    assert.equal(await page.textContent('#share-card-message'), 'A public-domain title from Zorvtra.');
    assert.deepEqual(await page.locator('#share-card-actions button').allTextContents(), ['Play', 'Add to favorites', 'Close']);
    for (const [size, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 360, height: 480 }]]) {
      await page.setViewportSize(viewport);
      await page.screenshot({ path: shot(`card-${size}`) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });

    await page.click('#share-card-actions button:has-text("Add to favorites")');
    await page.waitForFunction(() => document.getElementById('share-card-message').textContent === 'Harbor Lights is in your Zorvtra favorites.',
      null, { timeout: 30_000 });
    assert.equal(await page.getAttribute('#app', 'data-content-library'), 'zorvtra');
    const favourites = await queryLibrary({ favoritesOnly: true });
    assert.deepEqual(favourites.items.map((item) => [item.titleRef, item.favorite]), [[running.titleRef, true]]);
    // The library read again: its row shows the star.
    await page.waitForSelector('.zv-archive-result-row button[aria-label="Unfavorite Harbor Lights"]', { timeout: 20_000 });
    await page.click('#share-card-actions button:has-text("Close")');
  });

  it('plays the title\'s file from its card, and the playing title shares a link whose code reads back', async () => {
    const { page } = running;
    await page.click('#live-tv-button');
    await page.waitForFunction(() => document.getElementById('app').dataset.contentLibrary === 'live');
    await openLink(titleLink('Harbor Lights', running.titleRef));
    // On a phone the title plays on the watch view, where it can be seen.
    await page.setViewportSize({ width: 360, height: 480 });
    await page.click('#share-card-actions button:has-text("Play")');
    await page.waitForFunction((id) => window.__ZORV_PLAYER__?.selection?.id === id && window.__ZORV_PLAYER__.state === 'playing',
      `archive-${running.fileRef}`, { timeout: 30_000, polling: 100 });
    assert.equal(await page.evaluate(() => document.getElementById('share-card').open), false);
    assert.equal(await page.getAttribute('#app', 'data-content-library'), 'zorvtra');
    assert.ok(await page.isVisible('#video'), 'the video is in view');
    await page.screenshot({ path: shot('playing-phone') });
    await page.setViewportSize({ width: 1280, height: 800 });

    await page.waitForFunction(() => { const button = document.getElementById('share-channel'); return !button.hidden && !button.disabled; });
    await page.click('#share-channel');
    await page.waitForFunction(() => document.getElementById('share-card').open);
    assert.equal(await page.textContent('#share-card-title'), 'Share Harbor Lights');
    const shared = await page.inputValue('#share-card-link');
    assert.match(shared, new RegExp(`^https://[^/]+/Zorvex/watch/#v=1&c=zv&n=Harbor\\+Lights&t=${running.titleRef}$`));
    await page.screenshot({ path: shot('share-desktop') });
    const { stdout } = await run('zbarimg', ['-q', '--raw', shot('share-desktop')]);
    assert.equal(stdout.trim(), shared);
    await page.click('#share-card-actions button:has-text("Close")');
  });

  it('searches the library for a title not saved here, and says so', async () => {
    const { page } = running;
    await openLink(titleLink('Night Ferry', 'b'.repeat(64)));
    await page.click('#share-card-actions button:has-text("Play")');
    await cardClosed();
    await page.waitForFunction(() => document.getElementById('notice').textContent ===
      'Night Ferry is not in your Zorvtra library yet. Showing what a search finds; search online to look further.', null, { timeout: 20_000 });
    assert.equal(await page.inputValue('#search'), 'Night Ferry');
    await page.waitForFunction(() => document.getElementById('zorvtra-status').textContent === 'No saved Archive matches. Use the magnifier to search online.',
      null, { timeout: 20_000 });
    assert.equal(await page.evaluate(() => window.__ZORV_PLAYER__.selection?.id), `archive-${running.fileRef}`, 'the title playing plays on');
  });
});
