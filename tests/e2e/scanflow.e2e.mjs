// Adding channels end to end: real zorvex --serve and its page in headless Chromium. A playlist
// on a loopback server lists streams made by ffmpeg that answer and addresses that do not; the
// page reads it through the core, checks every stream through the core, and saves the ones
// that answered. A second import whose commit the core refuses keeps the first catalog.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { bins, closedPort, freshHome, invokeValue, launchBrowser, startBridge } from './support.mjs';
import { makeMedia, startMediaServer } from './player_media.mjs';

const shots = process.env.ZORVEX_SCAN_SHOTS;
if (shots) mkdirSync(shots, { recursive: true });

const entry = (name, group, address) => `#EXTINF:-1 group-title="${group}",${name}\n${address}\n`;

describe('adding channels from a playlist through the bridge', () => {
  let browser;
  let bridge;
  let media;
  let server;
  let page;
  const alive = ['Alpha News', 'Bravo Sports', 'Charlie Movies'];

  before(async () => {
    media = await makeMedia();
    const dead = await closedPort();
    // Filled in once the server's own address is known.
    const pages = {};
    server = await startMediaServer(media, pages);
    const stream = (token, path) => server.stream(token, path);
    pages['/first.m3u'] = {
      type: 'audio/x-mpegurl',
      body: '#EXTM3U\n' +
        entry(alive[0], 'News', stream('a', 'ts/index.m3u8')) +
        entry('Delta Gone', 'News', `${server.base}/s/d/none/index.m3u8`) +
        entry(alive[1], 'Sports', stream('b', 'fmp4/master.m3u8')) +
        entry('Echo Refused', 'Music', `http://127.0.0.1:${dead}/live.m3u8`) +
        entry(alive[2], 'Movies', stream('c', 'ts/index.m3u8')),
    };
    // Past the 20 MiB bound of a playlist read by address.
    pages['/huge.m3u'] = {
      type: 'audio/x-mpegurl',
      body: '#EXTM3U\n' + entry('Huge', 'News', `${server.base}/none.m3u8`).repeat(Math.ceil((21 << 20) / 60)),
    };
    pages['/second.m3u'] = {
      type: 'audio/x-mpegurl',
      body: '#EXTM3U\n' + entry('Foxtrot Weather', 'Weather', stream('f', 'ts/index.m3u8')),
    };
    browser = await launchBrowser();
    const session = freshHome();
    session.env.VYT_DATA_DIR = join(session.home, 'data');
    bridge = await startBridge(bins.zorvex, [], session);
    page = await openApp({ width: 1280, height: 800 });
  });
  after(async () => {
    await browser?.close();
    await bridge?.stop();
    server?.close();
    media?.remove();
  });

  async function openApp(viewport) {
    const opened = await (await browser.newContext({ viewport })).newPage();
    opened.on('pageerror', (error) => console.error('page error:', error.message));
    await opened.goto(bridge.address);
    await opened.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    return opened;
  }

  const text = (target, selector) => target.textContent(selector);
  const shoot = (target, name) => (shots ? target.screenshot({ path: join(shots, name) }) : undefined);

  /** Opens the dialog; on a phone "Add channels" sits in the search and filter dialog. */
  async function openScanDialog(target) {
    if (await target.isVisible('#phone-filter-button')) await target.click('#phone-filter-button');
    await target.click('#import-button');
    await target.waitForSelector('#scan-dialog[open]');
  }

  /** Opens the dialog and scans one playlist; resolves when the review is shown. */
  async function scanPlaylist(target, path) {
    await openScanDialog(target);
    await target.fill('#scan-address', `${server.base}${path}`);
    await target.check('#allow-http');
    await target.click('#scan-run');
    await target.waitForFunction(
      () => !window.__ZORV_SCAN__.busy && document.getElementById('scan-dialog').dataset.scanState === 'results',
      null, { timeout: 120_000 },
    );
  }

  // A candidate's line, without its folded check details.
  const shownRows = (target) => target.$$eval('#scan-results li', (items) => items.map((item) => item.querySelector('span').textContent));

  it('scans a playlist, lists the channels that answered and saves them to the library', async () => {
    await openScanDialog(page);
    await shoot(page, 'dialog-start-1280x800.png');
    await page.click('#scan-close');

    await scanPlaylist(page, '/first.m3u');
    assert.equal(await text(page, '#scan-status'),
      '3 channels responded. 2 could not be verified. Save to add the responding channels.');
    assert.equal(await text(page, '#scan-count'), '3 responded. 3 selected. Showing 1–3.');
    const rows = await shownRows(page);
    assert.deepEqual(rows.map((row) => row.split(' · ')[0]), alive);
    assert.ok(rows.every((row) => row.endsWith(' · Responded')), rows.join('\n'));
    const details = await page.$$eval('#scan-results .check-details', (items) => items.map((item) => item.textContent));
    assert.equal(details.length, 3);
    assert.ok(details.every((line) => line.startsWith('Check details') &&
      line.endsWith(' · HTTP 200. Recognized response content; playback was not tested.')), details.join('\n'));
    const receipts = await page.evaluate(() => window.__ZORV_MEDIA_PREFLIGHT_DIAGNOSTICS__.receipts);
    assert.ok(receipts >= 3, `${receipts} media receipts counted`);

    // With every collected channel shown, the two dead ones carry their failed verdicts.
    await page.check('#scan-show-all');
    const all = await shownRows(page);
    assert.equal(all.length, 5);
    const verdicts = Object.fromEntries(all.map((row) => [row.split(' · ')[0], row.split(' · ').at(-1)]));
    assert.notEqual(verdicts['Delta Gone'], 'Responded');
    assert.notEqual(verdicts['Echo Refused'], 'Responded');
    await shoot(page, 'dialog-results-1280x800.png');
    await page.uncheck('#scan-show-all');

    // A save this small is prepared off the page, in a selection worker of its own.
    const started = [];
    const onWorker = (worker) => started.push(worker.url());
    page.on('worker', onWorker);
    await page.click('#scan-save');
    await page.waitForFunction(() => document.getElementById('scan-status').textContent.startsWith('Selected channels saved.'),
      null, { timeout: 30_000 });
    page.off('worker', onWorker);
    assert.equal(await text(page, '#scan-status'), 'Selected channels saved. 3 channels added or updated.');
    assert.ok(started.some((url) => /\/selection-worker-[^/]+\.js$/.test(url)), started.join('\n'));
    await page.click('#scan-close');

    await page.waitForFunction(() => document.getElementById('channel-count').textContent === '3 channels', null,
      { timeout: 30_000 });
    const listed = await page.$$eval('#channel-rows button.channel', (buttons) => buttons.map((b) => b.textContent));
    for (const name of alive) assert.ok(listed.some((row) => row.includes(name)), `${name} missing from ${listed}`);
    await shoot(page, 'library-after-save-1280x800.png');

    const stored = await invokeValue(page, 'read_record_pair');
    const catalog = JSON.parse(stored.catalog);
    assert.deepEqual(catalog.channels.map((c) => c.name), alive);
    assert.equal(catalog.sources.length, 1);
    assert.equal(catalog.sources[0].location, `${server.base}/first.m3u`);
    const health = JSON.parse(stored.health).records;
    assert.deepEqual(health.map((r) => r.verdict), ['Reachable', 'Reachable', 'Reachable']);
    assert.deepEqual(JSON.parse(stored.preferences).sources, catalog.sources);
  });

  it('lists the saved checks newest first, read in a worker, and returns to the review', async () => {
    await openScanDialog(page);
    const started = [];
    const onWorker = (worker) => started.push(worker.url());
    page.on('worker', onWorker);
    await page.click('#scan-saved-checks');
    await page.waitForFunction(() => document.getElementById('scan-count').textContent.includes('saved checks'), null, { timeout: 30_000 });
    page.off('worker', onWorker);
    assert.ok(started.some((url) => /\/health-history-worker-[^/]+\.js$/.test(url)), started.join('\n'));
    assert.equal(await text(page, '#scan-title'), 'Saved checks');
    assert.equal(await text(page, '#scan-count'), '3 saved checks. Showing 1–3.');
    assert.equal(await page.getAttribute('#scan-results', 'aria-label'), 'Saved checks');
    const rows = await page.$$eval('#scan-results li', (items) => items.map((item) =>
      [...item.querySelectorAll('div > strong, div > span')].map((part) => part.textContent)));
    assert.deepEqual(rows.map(([name]) => name).sort(), [...alive].sort());
    for (const [, summary, when] of rows) {
      assert.equal(summary, 'Stream responded · Recent check');
      assert.ok(when.endsWith(' · Linux'), when);
    }
    await shoot(page, 'saved-checks-1280x800.png');

    await page.fill('#scan-search', 'bravo sports');
    await page.waitForFunction(() => document.getElementById('scan-count').textContent === '1 saved checks. Showing 1–1.', null, { timeout: 30_000 });
    await page.click('#scan-saved-checks');
    assert.equal(await page.textContent('#scan-saved-checks'), 'Saved checks');
    assert.equal(await page.getAttribute('#scan-results', 'aria-label'), 'Candidate channels');
    await page.click('#scan-close');
  });

  it('keeps a played-here check of the saved address that played', async () => {
    const before = await invokeValue(page, 'read_record_pair');
    await page.click('#channel-rows button.channel:has-text("Bravo Sports")');
    await page.waitForFunction(() => window.__ZORV_PLAYER__.state === 'playing', null, { timeout: 60_000 });
    const played = async () => JSON.parse((await invokeValue(page, 'read_record_pair')).health).records
      .filter((record) => record.verdict === 'PlayedHere');
    let records = [];
    for (let tries = 0; tries < 60 && records.length === 0; tries += 1) {
      records = await played();
      if (records.length === 0) await page.waitForTimeout(500);
    }
    // Paused, the player lets the next scan check at full pace.
    await page.click('#pause-button');
    await page.waitForFunction(() => window.__ZORV_PLAYER__.state === 'paused', null, { timeout: 10_000 });
    const catalog = JSON.parse(before.catalog);
    const bravo = catalog.channels.find((channel) => channel.name === 'Bravo Sports');
    assert.equal(records.length, 1, 'one played-here record');
    const [record] = records;
    assert.deepEqual([record.channelId, record.checkedUrlOrdinal, record.platform, record.observerProfile, record.origin, record.evidence.kind],
      [bravo.id, 0, 'linux', 'decoder-v1/html-video-quality-presented-v1', 'local', 'decoded']);
    assert.ok(record.evidence.after.decodedFrames > record.evidence.before.decodedFrames, JSON.stringify(record.evidence));
    const after = await invokeValue(page, 'read_record_pair');
    assert.equal(after.catalogRevision, before.catalogRevision);
    // The three scan checks are kept beside it.
    assert.equal(JSON.parse(after.health).records.length, 4);
  });

  it('keeps the saved catalog and says so when the core refuses the next commit', async () => {
    const before = await invokeValue(page, 'read_record_pair');
    await scanPlaylist(page, '/second.m3u');
    assert.equal(await text(page, '#scan-status'),
      '1 channels responded. 0 could not be verified. Save to add the responding channels.');

    // Saved health moves on behind the review's back (a later check of a saved channel), so
    // the core refuses the review's commit.
    const health = JSON.parse(before.health);
    health.records[0].observedAt += 1;
    const written = await invokeValue(page, 'write_health', {
      health: JSON.stringify(health), expectedCatalogRevision: before.catalogRevision,
      expectedHealthRevision: before.healthRevision, requestId: 'behind-the-review',
    });
    assert.equal(written.catalogRevision, before.catalogRevision);
    assert.notEqual(written.healthRevision, before.healthRevision);
    await page.click('#scan-save');
    await page.waitForFunction(() => !window.__ZORV_SCAN__.busy && !document.getElementById('scan-alert').hidden,
      null, { timeout: 30_000 });
    assert.equal(await text(page, '#scan-status'), 'Review retained.');
    assert.equal(await text(page, '#scan-alert'),
      'Selection was not saved. The catalog may have changed; scan again or retry. Review remains available. Your saved channels are retained.');
    await shoot(page, 'dialog-refused-1280x800.png');
    await page.click('#scan-close');

    const after = await invokeValue(page, 'read_record_pair');
    assert.equal(after.catalog, before.catalog);
    assert.equal(after.catalogRevision, before.catalogRevision);
    assert.equal(await text(page, '#channel-count'), '3 channels');
  });

  it('says why a playlist address could not be read, keeps the saved channels and notes the failed scan', async () => {
    const before = await invokeValue(page, 'read_record_pair');
    await scanPlaylist(page, '/huge.m3u');
    const host = new URL(server.base).host;
    assert.equal(await text(page, '#scan-source-outcomes'),
      `${host}: failed · 0 matches · Playlist exceeds the 20 MiB limit. Previous channels retained.`);
    await shoot(page, 'dialog-too-large-1280x800.png');
    await page.click('#scan-close');
    const { events } = await invokeValue(page, 'read_diagnostic_events', {});
    assert.deepEqual(events.filter((event) => event.code === 'scan-failed').map(({ level, reason }) => [level, reason]),
      [['warning', 'playlist-too-large']]);
    assert.equal((await invokeValue(page, 'read_record_pair')).catalog, before.catalog);
  });

  it('lays the dialog out on a small screen', { skip: !shots }, async () => {
    const small = await openApp({ width: 360, height: 480 });
    await openScanDialog(small);
    await shoot(small, 'dialog-start-360x480.png');
    await small.click('#scan-close');
    await small.keyboard.press('Escape');
    await scanPlaylist(small, '/first.m3u');
    await small.check('#scan-show-all');
    await shoot(small, 'dialog-results-360x480.png');
    await small.click('#scan-saved-checks');
    await small.waitForFunction(() => document.getElementById('scan-count').textContent.includes('saved checks'), null, { timeout: 30_000 });
    await small.click('#scan-results li details summary');
    await shoot(small, 'saved-checks-360x480.png');
    await small.context().close();
  });
});
