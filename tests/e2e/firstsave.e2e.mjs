// A new user's first saves end to end: real zorvex --serve on a fresh profile, its page in headless
// Chromium, a real playlist file of ../shared/data (https and plain http entries) with a stream
// on loopback added, and an address scan of loopback streams. A file's plain HTTP entries are
// saved once the user allows HTTP for the file, and named when they are left out; a favourite and
// an own category made between two saves survive the second save and a reload; on a phone the
// first screen offers Add channels and a chosen channel comes into view as it plays.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { bins, freshHome, invokeValue, launchBrowser, startBridge } from './support.mjs';
import { makeMedia, startMediaServer } from './player_media.mjs';

const shots = process.env.ZORVEX_FIRSTSAVE_SHOTS;
if (shots) mkdirSync(shots, { recursive: true });
const shoot = (page, name) => (shots ? page.screenshot({ path: join(shots, name) }) : undefined);

const REAL_LIST = join(process.cwd(), '..', 'shared', 'data', 'playlists', 'fr.m3u');
const entry = (name, group, address) => `#EXTINF:-1 group-title="${group}",${name}\n${address}\n`;

/** The real playlist's entries as [EXTINF line, address] pairs. */
function realEntries() {
  const lines = readFileSync(REAL_LIST, 'utf8').split('\n');
  const pairs = [];
  lines.forEach((line, i) => {
    if (line.startsWith('#EXTINF') && /^https?:\/\//.test(lines[i + 1] ?? '')) pairs.push([line, lines[i + 1]]);
  });
  return pairs;
}

const stored = async (page) => {
  const pair = await invokeValue(page, 'read_record_pair');
  return { catalog: JSON.parse(pair.catalog), preferences: JSON.parse(pair.preferences) };
};
const status = (page) => page.textContent('#scan-status');

describe('a new user saves playlists', () => {
  let browser;
  let media;
  let server;
  let files;
  const bridges = [];
  // The media server's extra pages, read per request: filled in once its address is known.
  const pages = {};

  before(async () => {
    media = await makeMedia();
    server = await startMediaServer(media, pages);
    browser = await launchBrowser();
    files = mkdtempSync(join(tmpdir(), 'zorvex-firstsave-'));
  });
  after(async () => {
    await browser?.close();
    for (const bridge of bridges) await bridge.stop();
    server?.close();
    media?.remove();
    if (files) rmSync(files, { recursive: true, force: true });
  });

  async function freshApp() {
    const session = freshHome();
    session.env.VYT_DATA_DIR = join(session.home, 'data');
    const bridge = await startBridge(bins.zorvex, [], session);
    bridges.push(bridge);
    return bridge;
  }

  async function open(bridge, viewport) {
    const page = await (await browser.newContext({ viewport })).newPage();
    page.on('pageerror', (error) => console.error('page error:', error.message));
    await page.goto(bridge.address);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    return page;
  }

  const settled = (page) => page.waitForFunction(
    () => !window.__ZORV_SCAN__.busy && document.getElementById('scan-dialog').dataset.scanState === 'results',
    null, { timeout: 120_000 });

  async function openScanDialog(page) {
    if (await page.isVisible('#phone-filter-button') && !(await page.isVisible('#import-button'))) await page.click('#phone-filter-button');
    await page.click('#import-button');
    await page.waitForSelector('#scan-dialog[open]');
  }

  async function chooseFile(page, path) {
    await openScanDialog(page);
    await page.setInputFiles('#playlist-file', path);
    await settled(page);
  }

  async function save(page) {
    await page.click('#scan-save');
    await page.waitForFunction(() => {
      const text = document.getElementById('scan-status').textContent;
      return !window.__ZORV_SCAN__.busy && (text.startsWith('Selected channels saved.') || text === 'Review retained.');
    }, null, { timeout: 120_000 });
  }

  it('saves a real playlist with plain HTTP entries on a fresh profile once HTTP is allowed for the file', async () => {
    const real = realEntries().slice(0, 60);
    const plain = real.filter(([, address]) => address.startsWith('http://'));
    assert.ok(plain.length > 0 && plain.length < real.length, `${plain.length} of ${real.length} entries use http`);
    const path = join(files, 'france.m3u');
    writeFileSync(path, '#EXTM3U\n' + entry('Loopback News', 'News', server.stream('phone', 'ts/index.m3u8')) +
      `${real.map((pair) => pair.join('\n')).join('\n')}\n`);
    const bridge = await freshApp();
    const page = await open(bridge, { width: 360, height: 480 });

    // The first screen of an empty library offers Add channels, in sight.
    const add = await page.$('#import-button');
    assert.ok(await add.isVisible(), 'Add channels is shown on the first screen');
    const box = await add.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 480, `Add channels at ${JSON.stringify(box)}`);
    await shoot(page, 'first-360x480.png');

    await chooseFile(page, path);
    assert.equal(await status(page), `${real.length + 1} channels ready for review. Streams have not been checked. Save to add the selected channels.`);
    const refused = plain.length + 1;
    assert.equal(await page.textContent('#scan-alert'), `${refused} channels of this playlist use HTTP streams. HTTP requires explicit ` +
      'source permission. Choose Allow HTTP for this file to include them; otherwise Save leaves them out.');
    await shoot(page, 'review-file-360x480.png');

    await page.click('#scan-allow-http-file');
    await settled(page);
    assert.equal(await page.isHidden('#scan-alert'), true);
    assert.equal(await page.isHidden('#scan-allow-http-file'), true);
    await save(page);
    assert.match(await status(page), new RegExp(`^Selected channels saved\\. ${real.length + 1} channels added or updated\\.`));
    const { catalog, preferences } = await stored(page);
    assert.equal(catalog.sources.length, 1);
    assert.deepEqual([catalog.sources[0].kind, catalog.sources[0].allowHttp, catalog.sources[0].name], ['file', true, 'france.m3u']);
    assert.equal(catalog.channels.length, real.length + 1);
    assert.equal(catalog.channels.filter((channel) => channel.urls[0].startsWith('http://')).length, refused);
    assert.deepEqual(preferences.sources, catalog.sources);

    // Reopened after a file review, the dialog scans again.
    await page.click('#scan-close');
    await openScanDialog(page);
    assert.equal(await page.isDisabled('#scan-run'), false);
    assert.equal(await page.textContent('#scan-run'), 'Scan');
    await page.click('#scan-close');
    // With a playlist saved, Add channels lives in Search & Filters again.
    await page.click('#phone-filter-close');

    // On a phone, a chosen channel takes the screen as it plays.
    await page.waitForSelector('#channel-rows button.channel:has-text("Loopback News")', { timeout: 30_000 });
    await page.click('#channel-rows button.channel:has-text("Loopback News")');
    await page.waitForFunction(() => document.getElementById('app').dataset.phoneView === 'watch', null, { timeout: 10_000 });
    await page.waitForFunction(() => window.__ZORV_PLAYER__?.state === 'playing', null, { timeout: 60_000 });
    assert.equal(await page.isVisible('#view'), true);
    await shoot(page, 'watch-360x480.png');
    await page.context().close();
  });

  it('names the plain HTTP channels a save leaves out when HTTP is not allowed', async () => {
    const path = join(files, 'mixed.m3u');
    writeFileSync(path, '#EXTM3U\n' + entry('Secure One', 'News', 'https://secure.example/one.m3u8') +
      entry('Plain Two', 'News', `${server.base}/s/two/ts/index.m3u8`) + entry('Secure Three', 'Music', 'https://secure.example/three.m3u8'));
    const bridge = await freshApp();
    const page = await open(bridge, { width: 1280, height: 800 });
    await shoot(page, 'first-1280x800.png');
    await chooseFile(page, path);
    await shoot(page, 'review-file-1280x800.png');
    await save(page);
    assert.equal(await status(page), 'Selected channels saved. 2 channels added or updated. ' +
      '1 selected channel was left out: HTTP requires explicit source permission (Plain Two).');
    const { catalog } = await stored(page);
    assert.deepEqual(catalog.channels.map((channel) => channel.name), ['Secure One', 'Secure Three']);
    assert.notEqual(catalog.sources[0].allowHttp, true);
    await page.context().close();
  });

  it('keeps a favourite and a category made between an address scan and a file save, also after a reload', async () => {
    const alive = ['Alpha News', 'Bravo Sports', 'Charlie Movies'];
    // Alpha's stream listed twice, and a stream that answers 404.
    const list = '#EXTM3U\n' + entry(alive[0], 'News', server.stream('a', 'ts/index.m3u8')) +
      entry(alive[1], 'Sports', server.stream('b', 'ts/index.m3u8')) + entry(alive[2], 'Movies', server.stream('c', 'ts/index.m3u8')) +
      entry('Alpha News Again', 'News', server.stream('a', 'ts/index.m3u8')) + entry('Echo Gone', 'News', `${server.base}/s/e/none/index.m3u8`);
    pages['/first.m3u'] = { type: 'audio/x-mpegurl', body: list };

    const bridge = await freshApp();
    const page = await open(bridge, { width: 1280, height: 800 });
    await openScanDialog(page);
    await page.fill('#scan-address', `${server.base}/first.m3u`);
    await page.check('#allow-http');
    await page.click('#scan-run');
    await settled(page);
    assert.equal(await status(page), '4 channels responded. 1 could not be verified. Save to add the responding channels.');
    // The one that did not answer, ticked by hand: the save says it left it out, and that two
    // channels of one stream are listed as one row.
    await page.check('#scan-show-all');
    await page.check('#scan-results input[aria-label="Select Echo Gone"]');
    assert.match(await page.textContent('#scan-results li:has(input[aria-label="Select Echo Gone"])'),
      /· Temporarily unavailable.*HTTP 404\. Response received; playback was not tested\.$/);
    await save(page);
    assert.equal(await status(page), 'Selected channels saved. 4 channels added or updated. 1 of them plays the same stream as another ' +
      'channel and shares its row in the list. 1 selected channel could not be verified and was not saved.');
    await page.click('#scan-close');
    await page.waitForFunction(() => document.getElementById('channel-count').textContent === '3 channels', null, { timeout: 30_000 });

    const ids = Object.fromEntries((await stored(page)).catalog.channels.map((channel) => [channel.name, channel.id]));
    const action = (kind, name) => `#channel-rows [data-channel-action="${kind}"][data-channel-id="${ids[name]}"]`;
    await page.click(action('favorite', 'Charlie Movies'));
    await page.waitForSelector(`${action('favorite', 'Charlie Movies')}[aria-pressed="true"]:not([aria-busy])`);
    await page.click(action('manage', 'Alpha News'));
    await page.waitForSelector('#channel-actions-dialog[open]');
    await page.click('#channel-actions-dialog button:text-is("Documentary")');
    await page.waitForSelector('#channel-actions-dialog', { state: 'hidden' });

    // The second save: a playlist file added in the same page session.
    const path = join(files, 'second.m3u');
    writeFileSync(path, '#EXTM3U\n' + entry('Delta Weather', 'Weather', 'https://secure.example/delta.m3u8'));
    await chooseFile(page, path);
    await save(page);
    assert.equal(await status(page), 'Selected channels saved. 1 channel added or updated.');
    await page.click('#scan-close');

    const check = async (target, when) => {
      await target.waitForFunction(() => document.getElementById('channel-count').textContent === '4 channels', null, { timeout: 30_000 });
      const { preferences } = await stored(target);
      assert.deepEqual(preferences.favorites, [ids['Charlie Movies']], `favourites ${when}`);
      // The edit covers the row: both channels of Alpha's stream.
      assert.deepEqual(preferences.channelCategoryOverrides.map((override) => [override.channelId, override.category]).sort(),
        [[ids['Alpha News'], 'Documentary'], [ids['Alpha News Again'], 'Documentary']].sort(), `category ${when}`);
      await target.waitForSelector(`${action('favorite', 'Charlie Movies')}[aria-pressed="true"]`, { timeout: 30_000 });
      const subtitle = await target.textContent(`#channel-rows .channel-row:has(button.channel[data-channel="${ids['Alpha News']}"]) .media-result-subtitle`);
      assert.equal(subtitle, 'Documentary', `shown category ${when}`);
    };
    await check(page, 'after the second save');
    await page.context().close();
    const again = await open(bridge, { width: 1280, height: 800 });
    await check(again, 'after a reload');
    await again.context().close();
  });
});
