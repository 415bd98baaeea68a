// The Zorvtra library in the served page over a stand-in for the archive commands (the page's own
// fake core, bundled for the page and set before the page starts): the titles page as the list
// scrolls with a bounded number of rows in the document, a changed continuation stops loading,
// and a title's details, an online search and a download are drawn. Screenshots of the library,
// a title's details, the search and the downloads at a desktop and a phone size go to the output.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { rolldown } from 'rolldown';
import { launchBrowser, outputDir, serveDist } from './support.mjs';

const shots = join(outputDir, 'archivefront');
const TITLES = 120;

async function fakeCoreScript() {
  const bundle = await rolldown({ input: join(process.cwd(), 'web/src/archive/fake_archive_core.ts'), logLevel: 'silent' });
  const { output } = await bundle.generate({ format: 'iife', name: 'ZorvFakeArchive' });
  await bundle.close();
  return `${output[0].code}
    (() => {
      const core = ZorvFakeArchive.fakeArchiveCore({ titles: ${TITLES} });
      Object.defineProperty(window, '__ZORV_FAKE_ARCHIVE__', { value: core });
      window.__ZORV_ARCHIVE_CORE__ = { bridge: { invoke: (command, args) => core.invoke(command, args) }, listen: (event, handler) => core.listen(event, handler) };
    })();`;
}

const statusReads = (page, text) => page.waitForFunction(
  (wanted) => document.getElementById('zorvtra-status')?.textContent === wanted, text, { timeout: 30_000 })
  .catch(async () => assert.equal(await page.textContent('#zorvtra-status'), text));
const counts = (page) => page.evaluate(() => ({ ...window.__ZORV_ARCHIVE_LIBRARY__ }));
const queries = (page) => page.evaluate(() => window.__ZORV_FAKE_ARCHIVE__.calls.filter((call) => call.command === 'archive_query_catalog').length);

describe('the Zorvtra library over a stand-in core', () => {
  let server;
  let browser;
  let script;
  before(async () => {
    mkdirSync(shots, { recursive: true });
    script = await fakeCoreScript();
    server = await serveDist();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    server?.close();
  });

  async function openArchive(viewport) {
    const context = await browser.newContext({ viewport });
    await context.addInitScript(script);
    const page = await context.newPage();
    const failures = [];
    page.on('pageerror', (error) => failures.push(error.message));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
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

      await page.locator('#archive-details .zv-archive-file-row button', { hasText: 'Download' }).first().click();
      await page.waitForFunction(() => window.__ZORV_ARCHIVE_LIBRARY__.downloads.state === 'saved', null, { timeout: 30_000 });
      assert.equal(await page.locator('#archive-details .zv-archive-file-download').first().textContent(), 'Saved on this device');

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
      await page.screenshot({ path: join(shots, `search-${size}.png`) });
      assert.deepEqual(failures, []);
      await page.context().close();
    });
  }
});
