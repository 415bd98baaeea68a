// An Internet Archive item with more files than one page, and titles' artwork, in Chromium through
// the real core, against the loopback HTTPS stand-in of archive_support.mjs. The library's online
// search finds a long item whose whole document is over the service's answer limit: its first
// file page comes in with the search and its next page with "Load more" in the explore list, each
// asked for at its position; the title's details then list every one of its files. A tile shows
// the picture the archive serves for its title (fetched through `archive_title_artwork`), and a
// title whose served picture is not what its listing says shows its monogram.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { ARCHIVE_NODE, findOnline, itemDocument, makeArchiveScratch, onReplies, reachSite, startArchiveSite, tileEntry } from './archive_support.mjs';
import { bins, freshHome, launchBrowser, startBridge } from './support.mjs';

const LONG = 'long_reel_1950';
const FILES = 70;
const reelName = (i) => `reel-${String(i).padStart(4, '0')}.mp4`;

/** The long item: FILES H.264 files titled "Reel N", listed whole only in an oversize document. */
function longItem(media) {
  const files = Array.from({ length: FILES }, (_, i) => ({ name: reelName(i), format: 'h.264', size: String(media.length), length: '40.0', title: `Reel ${i + 1}` }));
  return {
    d1: ARCHIVE_NODE, files_count: FILES, files,
    metadata: { identifier: LONG, mediatype: 'movies', title: 'Long Reel', year: '1950', type: 'movie' },
  };
}

/** `document` with the tile picture `name` listed for `bytes`. */
const withTile = (document, name, bytes) => ({ ...document, files_count: document.files.length + 1, files: [...document.files, tileEntry(name, bytes)] });

describe('an item read in file pages, and title artwork, through the core in Chromium', () => {
  const running = {};

  /** The page requests the stand-in saw for the long item, as "start/count". */
  const pageRequests = () => running.site.asked.filter((target) => target.startsWith(`archive.org/metadata/${LONG}/files?`))
    .map((target) => {
      const query = new URL(`https://${target}`).searchParams;
      return `${query.get('start')}/${query.get('count')}`;
    });

  before(async () => {
    running.scratch = await makeArchiveScratch();
    const media = readFileSync(join(running.scratch, 'media.mp4'));
    const picture = join(running.scratch, 'tile.jpg');
    await promisify(execFile)('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=96x64',
      '-frames:v', '1', '-f', 'mjpeg', picture]);
    running.jpeg = readFileSync(picture);
    const tiled = withTile(itemDocument({ id: 'tile_film_1951', title: 'Tile Film', year: 1951, fileName: 'tile_film.mp4', fileTitle: 'Tile Film', media }),
      '__ia_thumb.jpg', running.jpeg);
    // Listed as a PNG, served as the JPEG's bytes: the picture checks refuse it.
    const mislabelled = withTile(itemDocument({ id: 'broken_tile_1952', title: 'Broken Tile', year: 1952, fileName: 'broken_tile.mp4', fileTitle: 'Broken Tile', media }),
      '__ia_thumb.png', running.jpeg);
    running.site = await startArchiveSite(running.scratch, {
      media,
      items: [
        { document: longItem(media), media, oversize: true },
        { document: tiled, media, pictures: { '__ia_thumb.jpg': { body: running.jpeg, type: 'image/jpeg' } } },
        { document: mislabelled, media, pictures: { '__ia_thumb.png': { body: running.jpeg, type: 'image/png' } } },
      ],
    });
    running.browser = await launchBrowser();
    running.session = freshHome();
    running.session.env.VYT_DATA_DIR = join(running.session.home, 'data');
    reachSite(running.session, running.site);
    running.bridge = await startBridge(bins.zorvex, [], running.session);
    running.page = await (await running.browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    // The artwork replies the page receives, with the title each answers, and the file steps' replies.
    running.artwork = [];
    onReplies(running.page, 'archive_title_artwork', (request, reply) => running.artwork.push({ ...reply, titleRef: request.titleRef }));
    running.steps = [];
    onReplies(running.page, 'archive_item_files_step', (request, reply) => running.steps.push(reply));
    await running.page.goto(running.bridge.address);
    await running.page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
  });
  after(async () => {
    await running.page?.context().close().catch(() => undefined);
    if (running.bridge && running.bridge.child.exitCode === null) await running.bridge.stop();
    await running.browser?.close();
    running.site?.close();
    if (running.session) rmSync(running.session.home, { recursive: true, force: true });
    if (running.scratch) rmSync(running.scratch, { recursive: true, force: true });
  });

  it('reads a long item page by page at its positions, and its details list every file', async () => {
    const { page } = running;
    const title = await findOnline(page, 'reel', 'Long Reel');
    // The whole document was asked for and refused as too large; the first page came instead.
    assert.ok(running.site.asked.includes(`archive.org/metadata/${LONG}?extended_err=1`), running.site.asked.join(' '));
    assert.deepEqual(pageRequests(), ['0/64']);

    // The explore list holds the title with files left; "Load more" reads the rest from 64.
    await page.click('#zorvtra-explore-summary');
    const pending = page.locator('.zv-archive-pending-row', { hasText: 'Long Reel' });
    await pending.waitFor({ timeout: 30_000 });
    assert.match(await pending.locator('.zv-archive-pending-state').textContent(), /64\/70 listed files checked/);
    await pending.locator('button', { hasText: 'Load more' }).click();
    for (const deadline = Date.now() + 30_000; running.steps.length === 0 && Date.now() < deadline;) await page.waitForTimeout(100);
    assert.deepEqual(running.steps.map((reply) => reply.ok), [true], JSON.stringify(running.steps));
    // With every file read the title leaves the explore list.
    await pending.waitFor({ state: 'detached', timeout: 30_000 });
    assert.deepEqual(pageRequests(), ['0/64', '64/6']);
    // The page's header was read before and after it, each time in its four parts.
    const parts = running.site.asked.filter((target) => target === `archive.org/metadata/${LONG}/workable_servers?extended_err=1`);
    assert.equal(parts.length, 4, 'two header reads for each of the two pages');

    // The details list the title's files 50 at a time: every one of the item's files is there.
    await title.click();
    const names = [];
    for (;;) {
      await page.waitForFunction(() => document.querySelectorAll('#archive-details .zv-archive-file-row').length > 0, null, { timeout: 30_000 });
      const shown = await page.locator('#archive-details .zv-archive-file-name').allTextContents();
      assert.ok(!names.includes(shown[0]), `a new page of files: ${shown[0]}`);
      names.push(...shown);
      const more = page.locator('#archive-details .zv-archive-file-paging button', { hasText: 'More files' });
      if ((await more.count()) === 0) break;
      await more.click();
      await page.waitForFunction((first) => document.querySelector('#archive-details .zv-archive-file-name')?.textContent !== first, shown[0], { timeout: 30_000 });
    }
    assert.deepEqual(names, Array.from({ length: FILES }, (_, i) => `Reel ${i + 1}`));
  });

  it('shows the served picture on a title\'s tile, and the monogram for a picture the checks refuse', async () => {
    const { page } = running;
    await findOnline(page, 'tile', 'Tile Film');
    const tileOf = (name) => page.locator('.zv-archive-title-button', { has: page.locator('.zv-archive-title-name', { hasText: new RegExp(`^${name}`) }) })
      .locator('.zv-archive-tile');
    await page.waitForFunction(() => [...document.querySelectorAll('.zv-archive-tile img')].some((image) => image.complete && image.naturalWidth > 0), null, { timeout: 30_000 })
      .catch(() => assert.fail(`no tile picture; artwork replies: ${JSON.stringify(running.artwork)}`));
    const shown = tileOf('Tile Film').locator('img');
    assert.deepEqual(await shown.evaluate((image) => [image.naturalWidth, image.naturalHeight]), [96, 64]);
    const src = await shown.getAttribute('src');
    assert.ok(src.startsWith('data:image/jpeg;base64,'), src.slice(0, 40));
    assert.ok(Buffer.from(src.slice(src.indexOf(',') + 1), 'base64').equals(running.jpeg), 'the tile shows the bytes the archive served');

    // The refused picture was fetched and answered with a refusal: its tile keeps the monogram.
    const refusedTile = tileOf('Broken Tile');
    const titleRef = await refusedTile.getAttribute('data-title-ref');
    for (const deadline = Date.now() + 30_000; !running.artwork.some((reply) => reply.titleRef === titleRef) && Date.now() < deadline;) {
      await page.waitForTimeout(100);
    }
    const refused = running.artwork.find((reply) => reply.titleRef === titleRef);
    assert.ok(refused, `an artwork reply for the refused title: ${JSON.stringify(running.artwork.map(({ titleRef: ref, ok }) => [ref, ok]))}`);
    assert.equal(refused.ok, false);
    assert.ok(running.site.seen.includes('archive.org/download/broken_tile_1952/__ia_thumb.png')
      || running.site.seen.includes(`${ARCHIVE_NODE}/download/broken_tile_1952/__ia_thumb.png`), 'the picture was fetched');
    assert.equal(await refusedTile.locator('img').count(), 0);
    assert.equal(await refusedTile.textContent(), 'BR', 'the monogram of Broken Tile');
  });
});
