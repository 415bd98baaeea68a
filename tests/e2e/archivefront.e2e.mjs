// The Zorvtra library in the served page over a stand-in for the archive commands (the page's own
// fake core, bundled for the page and set before the page starts): the titles page as the list
// scrolls with a bounded number of rows in the document, a changed continuation stops loading,
// title artwork arrives for the tiles in view, a title's details, a video's full details, an
// online search with show suggestions and a download with its own controls are drawn; the keys
// move through the titles and videos; a title plays through the archive player from a loopback
// media server and seeks; clearing the library from Settings empties it. Screenshots of the
// library, a title's details, the search, the downloads and the player at a desktop and a phone
// size go to the output.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { rolldown } from 'rolldown';
import { launchBrowser, outputDir, serveDist, waitForAsync } from './support.mjs';

const shots = join(outputDir, 'archivefront');
const TITLES = 120;

async function fakeCoreScript(mediaPort) {
  const bundle = await rolldown({ input: join(process.cwd(), 'web/src/archive/fake_archive_core.ts'), logLevel: 'silent' });
  const { output } = await bundle.generate({ format: 'iife', name: 'ZorvFakeArchive' });
  await bundle.close();
  return `${output[0].code}
    (() => {
      const core = ZorvFakeArchive.fakeArchiveCore({ titles: ${TITLES}, pending: 12, port: ${mediaPort} });
      Object.defineProperty(window, '__ZORV_FAKE_ARCHIVE__', { value: core });
      window.__ZORV_ARCHIVE_CORE__ = { bridge: { invoke: (command, args) => core.invoke(command, args) }, listen: (event, handler) => core.listen(event, handler) };
    })();`;
}

const statusReads = (page, text) => page.waitForFunction(
  (wanted) => document.getElementById('zorvtra-status')?.textContent === wanted, text, { timeout: 30_000 })
  .catch(async () => assert.equal(await page.textContent('#zorvtra-status'), text));
/** Waits until the browser preview's saved preferences name `library`. */
const savedLibrary = (page, library) => waitForAsync(page, (wanted) => new Promise((resolve) => {
  const request = indexedDB.open('vyt-tv');
  request.onsuccess = () => {
    const read = request.result.transaction('records', 'readonly').objectStore('records').get('preferences');
    read.onsuccess = () => {
      const text = typeof read.result === 'string' ? read.result : JSON.stringify(read.result ?? null);
      request.result.close();
      resolve(text.includes(`"contentLibrary":"${wanted}"`));
    };
    read.onerror = () => resolve(false);
  };
  request.onerror = () => resolve(false);
}), library);
const counts = (page) => page.evaluate(() => ({ ...window.__ZORV_ARCHIVE_LIBRARY__ }));
const queries = (page) => page.evaluate(() => window.__ZORV_FAKE_ARCHIVE__.calls.filter((call) => call.command === 'archive_query_catalog').length);

/** A 40-second H.264 video, and a loopback server that plays it (with ranges) at every archive address. */
async function mediaServer() {
  const dir = mkdtempSync(join(tmpdir(), 'zorvex-archive-media-'));
  const file = join(dir, 'title.mp4');
  await promisify(execFile)('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=40',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-g', '25', '-movflags', '+faststart', file]);
  const body = readFileSync(file);
  const size = statSync(file).size;
  const server = createServer((request, response) => {
    const headers = { 'content-type': 'video/mp4', 'accept-ranges': 'bytes', 'access-control-allow-origin': '*' };
    if (!request.url.startsWith('/archive/')) return void response.writeHead(404).end();
    const range = /bytes=(\d+)-(\d*)/.exec(request.headers.range ?? '');
    if (!range) return void response.writeHead(200, { ...headers, 'content-length': size }).end(body);
    const start = Number(range[1]);
    const end = range[2] ? Math.min(Number(range[2]), size - 1) : size - 1;
    response.writeHead(206, { ...headers, 'content-range': `bytes ${start}-${end}/${size}`, 'content-length': end - start + 1 }).end(body.subarray(start, end + 1));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, close: () => { server.close(); rmSync(dir, { recursive: true, force: true }); } };
}

describe('the Zorvtra library over a stand-in core', () => {
  let server;
  let browser;
  let script;
  let media;
  before(async () => {
    mkdirSync(shots, { recursive: true });
    media = await mediaServer();
    script = await fakeCoreScript(media.server.address().port);
    server = await serveDist();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    server?.close();
    media?.close();
  });

  async function openArchive(viewport, query = '') {
    const context = await browser.newContext({ viewport });
    await context.addInitScript(script);
    const page = await context.newPage();
    const failures = [];
    page.on('pageerror', (error) => failures.push(error.message));
    await page.goto(`http://127.0.0.1:${server.address().port}/${query}`);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await page.click('#zorvtra-button');
    await statusReads(page, `${TITLES} saved titles. Select one for episodes or files.`);
    return { page, failures };
  }

  it('loads more titles as the list scrolls, with a bounded number of rows in the document', async () => {
    const { page, failures } = await openArchive({ width: 1280, height: 800 });
    assert.equal(await page.getAttribute('#app', 'data-content-library'), 'zorvtra');
    assert.equal(await page.getAttribute('#search', 'aria-label'), 'Search saved Zorvtra shows and movies');
    let seen = await counts(page);
    assert.equal(seen.loaded, 50);
    const peak = [seen.inDocument];
    for (const wanted of [100, 120]) {
      await page.$eval('#zorvtra-results', (list) => { list.scrollTop = list.scrollHeight; list.dispatchEvent(new Event('scroll')); });
      await page.waitForFunction((n) => window.__ZORV_ARCHIVE_LIBRARY__.loaded === n, wanted, { timeout: 30_000 });
      seen = await counts(page);
      peak.push(seen.inDocument);
    }
    assert.equal(await page.textContent('#zorvtra-loaded'), '120 of 120 loaded');
    // The list is 120 rows tall, yet only the rows near the visible part are elements.
    assert.ok(Math.max(...peak) <= 30, `rows in the document: ${peak.join(', ')}`);
    const sent = await queries(page);
    await page.$eval('#zorvtra-results', (list) => list.dispatchEvent(new Event('scroll')));
    await page.waitForTimeout(200);
    assert.equal(await queries(page), sent, 'no page is asked for past the total');
    assert.deepEqual(failures, []);
    await page.context().close();
  });

  it('reads the titles again when the core finds a chosen file gone', async () => {
    const { page } = await openArchive({ width: 1280, height: 800 });
    await page.locator('.zv-archive-title-button').nth(1).click();
    await statusReads(page, 'Choose a video to play.');
    await page.evaluate(() => {
      const core = window.__ZORV_FAKE_ARCHIVE__;
      core.revision = '8';
      core.replies.set('start_archive_playback', { kind: 'confirmedDead', schemaVersion: 1, committed: true, revision: '8', confirmedDead: 1, titleCount: 119 });
    });
    await page.locator('#archive-details .zv-archive-play:not([disabled])').first().click();
    await statusReads(page, 'This file was confirmed unavailable and removed from playable results.');
    const reads = await page.evaluate(() => window.__ZORV_FAKE_ARCHIVE__.calls.filter((call) => call.command === 'archive_query_catalog').at(-1).args.request);
    assert.equal(reads.offset, 0);
    assert.equal(await page.textContent('#notice'), 'The selected Archive file is no longer available and was removed from playable results.');
    await page.context().close();
  });

  it('names the revision its last commit answered in later writes and starts, when the titles could not be read again', async () => {
    const { page } = await openArchive({ width: 1280, height: 800 });
    const core = (script) => page.evaluate(script);
    const [[first, firstFavorite], [second, secondFavorite]] = await core(() => window.__ZORV_FAKE_ARCHIVE__.titles.slice(0, 2).map((title) => [title.titleRef, title.favorite]));
    const favorited = (before) => `Title ${before ? 'removed from' : 'saved to'} Zorvtra favorites.`;
    const row = (ref) => page.locator(`.zv-archive-result-row[data-title-ref="${ref}"]`);
    await row(second).locator('.zv-archive-title-button').click();
    await statusReads(page, 'Choose a video to play.');
    // The favourite commits revision 8; the titles' re-read after it fails, so the page shown stays at 7.
    await core(() => window.__ZORV_FAKE_ARCHIVE__.failures.set('archive_query_catalog', ['archive-database-failed']));
    await row(first).locator('.zv-archive-star').click();
    await page.waitForFunction(() => window.__ZORV_FAKE_ARCHIVE__.failures.get('archive_query_catalog').length === 0, null, { timeout: 20_000 });
    await statusReads(page, favorited(firstFavorite));
    assert.equal(await core(() => window.__ZORV_FAKE_ARCHIVE__.revision), '8');
    const favorites = () => core(() => window.__ZORV_FAKE_ARCHIVE__.calls.filter((call) => call.command === 'archive_set_favorite').map((call) => call.args.request.expectedRevision));
    // The next write names 8 and is taken.
    await row(second).locator('.zv-archive-star').click();
    await statusReads(page, favorited(secondFavorite));
    assert.deepEqual(await favorites(), ['7', '8']);
    assert.equal(await core(() => window.__ZORV_FAKE_ARCHIVE__.revision), '9');

    // Videos read before a commit are read again before one plays; the start names the revision after it.
    await core(() => window.__ZORV_FAKE_ARCHIVE__.failures.set('archive_query_catalog', ['archive-database-failed']));
    await row(first).locator('.zv-archive-star').click();
    await page.waitForFunction(() => window.__ZORV_FAKE_ARCHIVE__.failures.get('archive_query_catalog').length === 0, null, { timeout: 20_000 });
    await statusReads(page, favorited(!firstFavorite));
    await page.locator('#archive-details .zv-archive-play:not([disabled])').first().click();
    await statusReads(page, 'Your Zorvtra library or selected file changed. Reload this title’s files and select again.');
    assert.equal(await core(() => window.__ZORV_FAKE_ARCHIVE__.calls.filter((call) => call.command === 'start_archive_playback').length), 0);
    await page.locator('#archive-details .zv-archive-play:not([disabled])').first().click();
    await statusReads(page, 'File selected. Keep browsing or search for another title.');
    const started = await core(() => window.__ZORV_FAKE_ARCHIVE__.calls.filter((call) => call.command === 'start_archive_playback').map((call) => call.args.request.expectedRevision));
    assert.deepEqual(started, ['10']);
    await page.context().close();
  });

  it('stops loading more when the continuation repeats a title, until the search changes', async () => {
    const { page } = await openArchive({ width: 1280, height: 800 });
    await page.evaluate(() => {
      const core = window.__ZORV_FAKE_ARCHIVE__;
      const invoke = core.invoke;
      core.invoke = async (command, args) => {
        const reply = await invoke(command, args);
        if (command === 'archive_query_catalog' && args.request.offset > 0) reply.items[0] = core.titles[0];
        return reply;
      };
    });
    await page.$eval('#zorvtra-results', (list) => { list.scrollTop = list.scrollHeight; list.dispatchEvent(new Event('scroll')); });
    await statusReads(page, 'Saved Archive title continuation changed.');
    const sent = await queries(page);
    await page.$eval('#zorvtra-results', (list) => { list.scrollTop = list.scrollHeight - 1; list.dispatchEvent(new Event('scroll')); });
    await page.waitForTimeout(200);
    assert.equal(await queries(page), sent);
    assert.equal((await counts(page)).loaded, 50);
    await page.fill('#search', 'Harbor');
    await statusReads(page, '6 saved titles. Select one for episodes or files.');
    await page.context().close();
  });

  for (const viewport of [{ width: 1280, height: 800 }, { width: 360, height: 480 }]) {
    const size = `${viewport.width}x${viewport.height}`;
    it(`draws the library, a title's details, the search and the downloads (${size})`, async () => {
      const { page, failures } = await openArchive(viewport);
      await page.screenshot({ path: join(shots, `library-${size}.png`) });

      const first = page.locator('.zv-archive-title-button').first();
      const name = await first.locator('.zv-archive-title-name').textContent();
      await first.click();
      await statusReads(page, 'Choose a video to play.');
      await page.waitForSelector('#archive-details:not([hidden])');
      assert.equal(await page.textContent('#archive-details h2'), name);
      assert.ok(await page.locator('#archive-details .zv-archive-file-row').count() >= 1);
      await page.screenshot({ path: join(shots, `details-${size}.png`) });

      // The tiles in view show their artwork (every third title has none); the cache stays small.
      await page.waitForFunction(() => document.querySelectorAll('.zv-archive-tile img').length >= 2, null, { timeout: 30_000 });
      const artwork = await page.evaluate(() => window.__ZORV_ARCHIVE_ARTWORK__);
      assert.ok(artwork.entries <= 8 && artwork.bytes <= 4_194_304, JSON.stringify(artwork));
      assert.equal(await page.locator('#archive-details .zv-archive-hero img').getAttribute('alt'), `Provider artwork for ${name}`);

      // A video's full details, with its download and removal controls.
      await page.locator('#archive-details .zv-archive-file-toggle').first().click();
      const facts = await page.locator('#archive-details .zv-archive-file-facts').first().textContent();
      assert.match(facts, /Listed format: H\.264/);
      assert.match(facts, /Listed size: 143\.1 MiB \(150,000,000 bytes\)/);
      assert.match(facts, /Source item: Internet Archive · item-0/);
      await page.screenshot({ path: join(shots, `file-details-${size}.png`) });
      await page.locator('#archive-details .zv-archive-file-details button', { hasText: 'Download' }).first().click();
      await page.waitForFunction(() => window.__ZORV_ARCHIVE_LIBRARY__.downloads.state === 'saved', null, { timeout: 30_000 });
      assert.equal(await page.locator('#archive-details .zv-archive-file-download-state').first().textContent(), 'Saved on this device');
      assert.deepEqual(await page.locator('#archive-details .zv-archive-file-download button').allTextContents(), ['Play saved', 'Remove download']);
      // The saved copy plays; removing the download stops it first.
      await page.locator('#archive-details .zv-archive-file-download button', { hasText: 'Play saved' }).click();
      await statusReads(page, 'File selected. Keep browsing or search for another title.');
      assert.ok(await page.evaluate(() => window.__ZORV_FAKE_ARCHIVE__.calls.some((call) => call.command === 'start_archive_download_playback')));
      assert.equal(await page.evaluate(() => window.__ZORV_FAKE_ARCHIVE__.sessions.size), 1);
      await page.locator('#archive-details .zv-archive-file-download button', { hasText: 'Remove download' }).click();
      await page.waitForFunction(() => window.__ZORV_ARCHIVE_LIBRARY__.downloads.entries.length === 0, null, { timeout: 20_000 });
      assert.equal(await page.evaluate(() => window.__ZORV_FAKE_ARCHIVE__.sessions.size), 0);
      assert.equal(await page.textContent('.zv-archive-download-line'), 'Download removed.');
      await page.locator('#archive-details .zv-archive-file-details button', { hasText: 'Download' }).click();
      await page.waitForFunction(() => window.__ZORV_ARCHIVE_LIBRARY__.downloads.state === 'saved', null, { timeout: 30_000 });

      // The phone layout shows the details on the watch view; its row leads back to the list.
      if (await page.isVisible('#phone-browse-button')) await page.click('#phone-browse-button');
      await page.click('#zorvtra-downloads summary');
      assert.equal(await page.textContent('#zorvtra-downloads-summary'), 'Saved on this device · 1');
      assert.equal(await page.textContent('.zv-archive-download-line'), 'Saved on this device.');
      await page.screenshot({ path: join(shots, `downloads-${size}.png`) });
      await page.click('#zorvtra-downloads summary');

      await page.fill('#search', 'Moonrise');
      await statusReads(page, 'No saved Archive matches. Use the magnifier to search online.');
      await page.click('#zorvtra-online-search');
      await statusReads(page, 'Choose a title to see its videos.');
      assert.match(await page.locator('.zv-archive-title-name').first().textContent(), /^Moonrise \(\d{4}\)$/);
      // Show suggestions leave out the searched name itself.
      await page.waitForSelector('#zorvtra-series:not([hidden])');
      assert.deepEqual(await page.locator('.zv-archive-series-chip').allTextContents(), ['Moonrise Hour (1961–1964)', 'The Moonrise Mysteries (1975)']);
      assert.equal(await page.getAttribute('.zv-archive-series-chip >> nth=0', 'title'), 'Moonrise Hour · Channel Nine');
      await page.screenshot({ path: join(shots, `search-${size}.png`) });
      assert.deepEqual(failures, []);
      await page.context().close();
    });
  }

  it('moves through titles, videos and the footer with the keys, and pages the suggestions by five', async () => {
    const { page } = await openArchive({ width: 1280, height: 800 });
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);
    const titles = await page.locator('.zv-archive-title-name').allTextContents();
    await page.locator('.zv-archive-title-button').first().focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), `Show videos for ${titles[1]}`);
    await page.keyboard.press('ArrowRight');
    assert.match(await focused(), new RegExp(`^(Favorite|Unfavorite) ${titles[1]}$`));
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('Enter');
    await statusReads(page, 'Choose a video to play.');
    await page.locator('.zv-archive-title-button').nth(1).focus();
    await page.keyboard.press('ArrowDown');
    assert.match(await focused(), /^Play /);
    await page.keyboard.press('ArrowRight');
    assert.match(await focused(), /^Video details for /);
    await page.keyboard.press('ArrowDown');
    assert.match(await focused(), /^Video details for /, 'down keeps the details column');
    await page.keyboard.press('Escape');
    assert.equal(await focused(), `Show videos for ${titles[1]}`);
    assert.equal(await page.isHidden('#archive-details'), true);
    // Down past the rows in view scrolls the list; the row stays in the document.
    for (let i = 0; i < 12; i += 1) await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), `Show videos for ${titles[13]}`);

    // More to explore pages by five; one footer disclosure at a time, Escape closes it.
    await page.click('#zorvtra-explore-summary');
    assert.equal(await page.textContent('#zorvtra-explore-summary'), 'More to explore · 12 titles');
    assert.equal(await page.locator('.zv-archive-pending-row').count(), 5);
    await page.click('.zv-archive-pending-paging button:has-text("More")');
    await page.waitForFunction(() => document.querySelector('.zv-archive-pending-paging button')?.disabled === false);
    const second = await page.locator('.zv-archive-pending-row > span:first-child').allTextContents();
    assert.equal(second.length, 5);
    assert.match(second[0], /^Signal Hill \(more episodes\) · \d{4}$/);
    const reads = await page.evaluate(() => window.__ZORV_FAKE_ARCHIVE__.calls.filter((call) => call.command === 'archive_item_files_progress').at(-1).args.request.offset);
    assert.equal(reads, 5);
    await page.click('#zorvtra-downloads-summary');
    await page.waitForFunction(() => !document.getElementById('zorvtra-explore').open, null, { timeout: 5_000 });
    await page.focus('#zorvtra-downloads-summary');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'zorvtra-explore-summary');
    await page.focus('#zorvtra-downloads-summary');
    await page.keyboard.press('Escape');
    assert.equal(await page.getAttribute('#zorvtra-downloads', 'open'), null);
    await page.context().close();
  });

  it('offers to clear the filters when no favourite matches them, keeping Favorites', async () => {
    const { page } = await openArchive({ width: 1280, height: 800 });
    await page.selectOption('#zorvtra-kind-select', 'favorites');
    await page.selectOption('#zorvtra-decade-select', '2010');
    await statusReads(page, 'No favorite titles match the current search and filters.');
    const clear = page.getByRole('button', { name: 'Clear Zorvtra filters and keep Favorites' });
    await clear.click();
    await statusReads(page, '30 saved titles. Select one for episodes or files.');
    assert.equal(await page.inputValue('#zorvtra-kind-select'), 'favorites');
    assert.equal(await page.inputValue('#zorvtra-decade-select'), 'all');
    assert.equal(await page.isHidden('#zorvtra-empty-actions'), true);
    await page.context().close();
  });

  for (const viewport of [{ width: 1280, height: 800 }, { width: 360, height: 480 }]) {
    const size = `${viewport.width}x${viewport.height}`;
    it(`plays a title from its loopback address, seeks, and stops it (${size})`, async () => {
      const { page, failures } = await openArchive(viewport);
      await page.locator('.zv-archive-title-button').nth(1).click();
      await statusReads(page, 'Choose a video to play.');
      await page.locator('#archive-details .zv-archive-play:not([disabled])').first().click();
      await statusReads(page, 'File selected. Keep browsing or search for another title.');
      if (await page.isVisible('#phone-watch-button')) await page.click('#phone-watch-button');
      await page.waitForFunction(() => window.__ZORV_PLAYER__?.state === 'playing' && window.__ZORV_PLAYER__.currentTime > 1, null, { timeout: 30_000 });
      assert.equal(await page.isVisible('#vod-transport'), true);
      assert.equal(await page.isVisible('#remove-channel'), false);
      assert.equal(await page.isVisible('#stream-buffer-footer'), false);
      assert.equal(await page.isVisible('#vod-stop'), true);
      const before = await page.evaluate(() => window.__ZORV_PLAYER__.currentTime);
      await page.click('#vod-forward');
      await page.waitForFunction((from) => window.__ZORV_PLAYER__.currentTime >= from + 9, before, { timeout: 20_000 });
      await page.waitForFunction(() => /^0:[1-3]\d$/.test(document.getElementById('vod-position')?.textContent ?? ''), null, { timeout: 20_000 });
      await page.screenshot({ path: join(shots, `player-${size}.png`) });
      const sessions = await page.evaluate(() => window.__ZORV_FAKE_ARCHIVE__.sessions.size);
      assert.equal(sessions, 1);
      // In the background the session stops and its position is kept; Resume opens the file again
      // and offers the saved position.
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('native-app-background')));
      await page.waitForFunction(() => window.__ZORV_FAKE_ARCHIVE__.sessions.size === 0, null, { timeout: 20_000 });
      await page.waitForFunction(() => document.getElementById('overlay-title')?.textContent === 'Playback paused', null, { timeout: 20_000 });
      assert.equal(await page.textContent('#overlay-message'), 'Playback stopped in the background. Resume opens this file from the beginning.');
      assert.equal(await page.textContent('#watch-title'), 'The Quiet Orchard');
      assert.equal(await page.textContent('#pause-button'), 'Resume');
      await page.screenshot({ path: join(shots, `player-background-${size}.png`) });
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('native-app-foreground')));
      await page.click('#pause-button');
      const dialog = page.locator('dialog.archive-resume-dialog[open]');
      await dialog.waitFor({ timeout: 20_000 });
      assert.match(await dialog.locator('[data-resume-choice="resume"]').textContent(), /^Resume from 0:1\d$/);
      await dialog.locator('[data-resume-choice="resume"]').click();
      await page.waitForFunction(() => window.__ZORV_PLAYER__?.state === 'playing' && window.__ZORV_PLAYER__.currentTime >= 10, null, { timeout: 30_000 });

      // Stop (the phone's own copy of it where shown) gives the focus back to the button that played the file.
      const played = await page.locator('#archive-details .zv-archive-play').first().getAttribute('aria-label');
      await page.focus((await page.isVisible('#phone-stop-button')) ? '#phone-stop-button' : '#vod-stop');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.__ZORV_FAKE_ARCHIVE__.sessions.size === 0, null, { timeout: 20_000 });
      await page.waitForFunction((label) => document.activeElement?.getAttribute('aria-label') === label, played, { timeout: 20_000 })
        .catch(async () => assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.id), played));
      assert.equal(await page.isHidden('#vod-transport'), true);
      await page.screenshot({ path: join(shots, `player-stopped-${size}.png`) });
      assert.deepEqual(failures, []);
      await page.context().close();
    });
  }

  it('steps back from the expanded player through the filters and the open videos, one layer a Back', async () => {
    const { page, failures } = await openArchive({ width: 1280, height: 800 });
    const back = () => page.evaluate(() => window.dispatchEvent(new CustomEvent('native-back-requested', { detail: { requestId: 'back-1' }, cancelable: true })));
    const layers = () => page.evaluate(() => ({
      expanded: document.getElementById('app').classList.contains('expanded'),
      filters: document.getElementById('zorvtra-filter-details').open,
      videos: !document.getElementById('archive-details').hidden,
    }));
    const reaches = (want) => page.waitForFunction((wanted) => {
      const now = { expanded: document.getElementById('app').classList.contains('expanded'),
        filters: document.getElementById('zorvtra-filter-details').open, videos: !document.getElementById('archive-details').hidden };
      return JSON.stringify(now) === JSON.stringify(wanted);
    }, want, { timeout: 10_000 }).catch(async () => assert.deepEqual(await layers(), want));
    const title = await page.locator('.zv-archive-title-name').nth(1).textContent();
    await page.click('#zorvtra-filter-details summary');
    await page.locator('.zv-archive-title-button').nth(1).click();
    await statusReads(page, 'Choose a video to play.');
    await page.locator('#archive-details .zv-archive-play:not([disabled])').first().click();
    await page.waitForFunction(() => window.__ZORV_PLAYER__?.state === 'playing', null, { timeout: 30_000 });
    await page.click('#expand-button');
    await page.locator('#archive-details .zv-archive-play').first().focus();
    await reaches({ expanded: true, filters: true, videos: true });
    await page.screenshot({ path: join(shots, 'player-expanded-1280x800.png') });

    // In full screen the first Back leaves it, the player still expanded.
    const fullscreen = () => page.evaluate(() => document.getElementById('app').classList.contains('viewing-fullscreen'));
    await page.click('#fullscreen-button');
    await page.waitForFunction(() => document.getElementById('app').classList.contains('viewing-fullscreen'), null, { timeout: 10_000 });
    await back();
    await page.waitForFunction(() => !document.getElementById('app').classList.contains('viewing-fullscreen'), null, { timeout: 10_000 });
    await reaches({ expanded: true, filters: true, videos: true });
    assert.equal(await fullscreen(), false);

    // Escape in the videos of the expanded player is the page's Back: the player collapses first.
    await page.locator('#archive-details .zv-archive-play').first().focus();
    await page.keyboard.press('Escape');
    await reaches({ expanded: false, filters: true, videos: true });
    await back();
    await reaches({ expanded: false, filters: false, videos: true });
    // Full screen ends before the open videos close.
    await page.click('#fullscreen-button');
    await page.waitForFunction(() => document.getElementById('app').classList.contains('viewing-fullscreen'), null, { timeout: 10_000 });
    await page.locator('#archive-details .zv-archive-play').first().focus();
    await back();
    await page.waitForFunction(() => !document.getElementById('app').classList.contains('viewing-fullscreen'), null, { timeout: 10_000 });
    await reaches({ expanded: false, filters: false, videos: true });
    await back();
    await reaches({ expanded: false, filters: false, videos: false });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), `Show videos for ${title}`);
    // Nothing of the library is left to close; the title still plays.
    await back();
    await page.waitForTimeout(200);
    assert.deepEqual(await layers(), { expanded: false, filters: false, videos: false });
    assert.equal(await page.evaluate(() => window.__ZORV_PLAYER__.state), 'playing');
    // The remote's Stop key is Stop: the expanded player collapses and the session goes.
    await page.click('#expand-button');
    // (The browser's keyboard has no such key; the page hears it as the shell passes it on.)
    await page.evaluate(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'MediaStop', bubbles: true, cancelable: true })));
    await page.waitForFunction(() => window.__ZORV_FAKE_ARCHIVE__.sessions.size === 0, null, { timeout: 20_000 });
    assert.equal(await page.evaluate(() => document.getElementById('app').classList.contains('expanded')), false);
    assert.deepEqual(failures, []);
    await page.context().close();
  });

  it('collapses the expanded player before the phone leaves the watch view (360x480)', async () => {
    const { page, failures } = await openArchive({ width: 360, height: 480 });
    const back = () => page.evaluate(() => window.dispatchEvent(new CustomEvent('native-back-requested', { detail: { requestId: 'back-2' }, cancelable: true })));
    await page.locator('.zv-archive-title-button').nth(1).click();
    await statusReads(page, 'Choose a video to play.');
    if (await page.isVisible('#phone-watch-button')) await page.click('#phone-watch-button');
    await page.locator('#archive-details .zv-archive-play:not([disabled])').first().click();
    await page.waitForFunction(() => window.__ZORV_PLAYER__?.state === 'playing', null, { timeout: 30_000 });
    await page.click('#expand-button');
    await page.locator('#archive-details .zv-archive-play').first().focus();
    await page.screenshot({ path: join(shots, 'player-expanded-360x480.png') });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('app').classList.contains('expanded'), null, { timeout: 10_000 });
    assert.equal(await page.isHidden('#archive-details'), false, 'the videos stay open');
    assert.equal(await page.getAttribute('#app', 'data-phone-view'), 'watch');
    await page.screenshot({ path: join(shots, 'player-collapsed-360x480.png') });
    await back();
    await page.waitForFunction(() => document.getElementById('app').dataset.phoneView === 'browse', null, { timeout: 10_000 });
    assert.equal(await page.evaluate(() => window.__ZORV_PLAYER__.state), 'playing');
    assert.deepEqual(failures, []);
    await page.context().close();
  });

  it('lets go of the archive session before a channel plays, and stops the channel before a title plays', async () => {
    const { page, failures } = await openArchive({ width: 1280, height: 800 }, '?zorv-player-test');
    const channelUrl = `http://127.0.0.1:${media.server.address().port}/archive/channel/live.mp4`;
    const playChannel = () => page.evaluate((url) => window.__ZORV_PLAYER_TEST__.play({ id: 'test-channel', name: 'Test channel', url }, { allowHttp: true }), channelUrl);
    await page.locator('.zv-archive-title-button').nth(1).click();
    await statusReads(page, 'Choose a video to play.');
    await page.locator('#archive-details .zv-archive-play:not([disabled])').first().click();
    await page.waitForFunction(() => window.__ZORV_PLAYER__?.state === 'playing', null, { timeout: 30_000 });
    assert.equal(await page.evaluate(() => window.__ZORV_FAKE_ARCHIVE__.sessions.size), 1);
    // While the core has not confirmed the archive stop, the channel waits.
    await page.evaluate(() => window.__ZORV_FAKE_ARCHIVE__.held.add('stop_archive_playback'));
    const playing = playChannel().catch(() => undefined);
    await page.waitForFunction(() => window.__ZORV_FAKE_ARCHIVE__.calls.at(-1)?.command === 'stop_archive_playback', null, { timeout: 20_000 });
    await page.waitForTimeout(300);
    assert.notEqual(await page.evaluate(() => window.__ZORV_PLAYER__?.selection?.id), 'test-channel');
    await page.evaluate(() => {
      window.__ZORV_FAKE_ARCHIVE__.held.delete('stop_archive_playback');
      window.__ZORV_FAKE_ARCHIVE__.release('stop_archive_playback');
    });
    await playing;
    assert.equal(await page.evaluate(() => window.__ZORV_FAKE_ARCHIVE__.sessions.size), 0);
    const released = await page.evaluate(() => window.__ZORV_ARCHIVE_RELEASE__.completed.map((entry) => entry.phase));
    assert.ok(released.includes('archive-native-stop'), released.join(', '));
    await page.waitForFunction(() => window.__ZORV_PLAYER__?.selection?.id === 'test-channel', null, { timeout: 30_000 });
    assert.equal(await page.isVisible('#vod-transport'), false);

    // The position kept at the hand-over is offered: starting over saves 0 first.
    await page.locator('#archive-details .zv-archive-play:not([disabled])').first().click();
    await page.locator('dialog.archive-resume-dialog[open] [data-resume-choice="restart"]').click({ timeout: 20_000 });
    await page.waitForFunction(() => window.__ZORV_PLAYER__?.selection?.id.startsWith('archive-') && window.__ZORV_PLAYER__.state === 'playing', null, { timeout: 30_000 });
    assert.equal(await page.evaluate(() => window.__ZORV_FAKE_ARCHIVE__.sessions.size), 1);
    assert.deepEqual(failures, []);
    await page.context().close();
  });

  it('opens the saved library choice at start-up', async () => {
    const { page } = await openArchive({ width: 1280, height: 800 });
    await savedLibrary(page, 'zorvtra');
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await statusReads(page, `${TITLES} saved titles. Select one for episodes or files.`);
    assert.equal(await page.getAttribute('#app', 'data-content-library'), 'zorvtra');
    assert.equal(await page.isVisible('#zorvtra-panel'), true);
    await page.click('#live-tv-button');
    await page.waitForFunction(() => document.getElementById('app')?.dataset.contentLibrary === 'live');
    await savedLibrary(page, 'live');
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    assert.equal(await page.getAttribute('#app', 'data-content-library'), 'live');
    assert.equal(await page.isHidden('#zorvtra-panel'), true);
    await page.context().close();
  });

  it('clears the library from Settings', async () => {
    const { page } = await openArchive({ width: 1280, height: 800 });
    await page.click('#settings-button');
    const group = page.getByRole('group', { name: 'Zorvtra library' });
    await group.getByRole('button', { name: 'Clear Zorvtra library' }).click();
    assert.equal(await group.locator('p').nth(1).textContent(), 'Clear your Zorvtra library?');
    await group.getByRole('button', { name: 'Clear Zorvtra' }).click();
    await page.waitForFunction(() => document.querySelector('.zv-archive-management-status')?.textContent === 'Zorvtra library cleared.', null, { timeout: 20_000 });
    const cleared = await page.evaluate(() => window.__ZORV_FAKE_ARCHIVE__.calls.filter((call) => call.command === 'archive_clear_library').map((call) => call.args.request));
    assert.equal(cleared.length, 1);
    assert.equal(cleared[0].explicitAction, true);
    await page.keyboard.press('Escape');
    await statusReads(page, 'Zorvtra library cleared.');
    assert.equal((await counts(page)).loaded, 0);
    await page.context().close();
  });
});
