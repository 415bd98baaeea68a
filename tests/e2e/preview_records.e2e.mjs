// The browser preview end to end: the built page served from dist/ by a loopback server, with
// no core behind it, so its records live in the page's indexed database. Channels restored
// from a backup file are written through the record-transaction worker and are still there
// after a reload, and the channel list shows, searches and selects them from memory. The user's
// favourites, removals and own categories are kept in the saved settings and survive a reload
// too. (Scanning a playlist in the preview is preview_scan.e2e.mjs.)
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chooseCategory, launchBrowser, outputDir, serveDist, storedRecords } from './support.mjs';

const source = { id: 'tv', name: 'my channels', location: 'http://lists.example/tv.m3u', kind: 'url', allowHttp: true };
// The channels' addresses are on the loopback page server, so selecting one never leaves this machine.
const catalogAt = (port) => ({
  schemaVersion: 1,
  sources: [source],
  channels: [
    { id: 'c1', sourceId: 'tv', name: 'Delta Local', category: 'Local', urls: [`http://127.0.0.1:${port}/media/delta.m3u8`] },
    { id: 'c2', sourceId: 'tv', name: 'Echo Music', category: 'Music', urls: [`http://127.0.0.1:${port}/media/echo.m3u8`], providerId: 'echo.uk' },
  ],
});
const preferences = { schemaVersion: 1, favorites: ['c2'], removedChannels: [], volume: 0.5, panelWidth: 300, muted: false, sources: [source] };

// The channel names the list draws, top to bottom.
const listedNames = (page) => page.$$eval('#channel-rows .channel-row .media-result-title', (titles) => titles.map((t) => t.textContent));
const waitForListed = (page, names) => page.waitForFunction(
  (wanted) => JSON.stringify([...document.querySelectorAll('#channel-rows .channel-row .media-result-title')].map((t) => t.textContent)) === wanted,
  JSON.stringify(names), { timeout: 30_000 }).catch(async () => assert.deepEqual(await listedNames(page), names));

// On a phone the search field sits in the filters dialog, which covers the list while open.
async function searchFor(page, text) {
  const phone = await page.isVisible('#phone-filter-button');
  if (phone) await page.click('#phone-filter-button');
  await page.fill('#search', text);
  if (phone) await page.click('#phone-filter-close');
}

// The favourite comes first, then the rest in the order of the source.
async function checkList(page, shot) {
  await waitForListed(page, ['Echo Music', 'Delta Local']);
  assert.equal(await page.textContent('#channel-count'), '2 channels');
  assert.equal(await page.getAttribute('#channel-list', 'data-catalog-state'), 'ready');
  await page.screenshot({ path: shot });
  await searchFor(page, 'DELTA');
  await waitForListed(page, ['Delta Local']);
  assert.equal(await page.textContent('#channel-count'), '1 channel');
  await searchFor(page, 'no such channel');
  await waitForListed(page, []);
  assert.equal(await page.isVisible('#list-empty'), true);
  await searchFor(page, '');
  await waitForListed(page, ['Echo Music', 'Delta Local']);
  await page.click('#channel-rows button.channel[data-channel="c1"]');
  await page.waitForFunction(() => document.getElementById('watch-title').textContent === 'Delta Local', null, { timeout: 30_000 });
  // On a busy machine the row may be marked current a moment after the title changes; on a phone
  // the player has taken the screen and the row waits behind it.
  await page.waitForSelector('#channel-rows button.channel[data-channel="c1"][aria-current="true"]', { state: 'attached', timeout: 10_000 });
  assert.equal(await page.getAttribute('#channel-rows button.channel[data-channel="c1"]', 'aria-current'), 'true');
  await page.screenshot({ path: shot.replace(/\.png$/, '-selected.png') });
}

const statusStarts = (page, id, start) => page.waitForFunction(
  ([element, text]) => document.getElementById(element).textContent.startsWith(text), [id, start], { timeout: 30_000 });

const ready = async (page) => {
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
};

// On a phone the filter chips sit in the filters dialog too, and a narrow bar offers a menu instead.
async function chooseFilter(page, filter) {
  const phone = await page.isVisible('#phone-filter-button');
  if (phone) await page.click('#phone-filter-button');
  if (await page.isVisible('#compact-filter')) await page.selectOption('#compact-filter', filter);
  else await chooseCategory(page, filter);
  if (phone) await page.click('#phone-filter-close');
}

const rowAction = (page, action, id) => page.locator(`#channel-rows [data-channel-action="${action}"][data-channel-id="${id}"]`);

// Waits until the row's star is settled in the given state (no save pending).
const starSettles = (page, id, pressed) => page.waitForFunction(([channel, state]) => {
  const star = document.querySelector(`#channel-rows [data-channel-action="favorite"][data-channel-id="${channel}"]`);
  return star !== null && star.getAttribute('aria-pressed') === state && !star.hasAttribute('aria-busy');
}, [id, String(pressed)], { timeout: 30_000 });

const noticeReads = (page, text) => page.waitForFunction(
  (wanted) => document.getElementById('notice').textContent === wanted, text, { timeout: 30_000 });

async function manage(page, id, choice, shot) {
  await rowAction(page, 'manage', id).click();
  await page.waitForSelector('#channel-actions-dialog[open]');
  if (shot) await page.screenshot({ path: shot });
  await page.click(`#channel-actions-dialog button:text-is("${choice}")`);
  await page.waitForSelector('#channel-actions-dialog', { state: 'hidden' });
}

const subtitleOf = (page, id) =>
  page.textContent(`#channel-rows button.channel[data-channel="${id}"] .media-result-subtitle`);


describe('saving channels in the browser preview', () => {
  let server;
  let browser;
  let home;
  before(async () => {
    server = await serveDist();
    browser = await launchBrowser();
    home = mkdtempSync(join(tmpdir(), 'zorvex-preview-'));
  });
  after(async () => {
    await browser?.close();
    server?.close();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  // A fresh page (its own indexed database) with the backup's channels and preferences imported.
  async function importedPage(viewport) {
    const page = await (await browser.newContext({ viewport })).newPage();
    const workers = [];
    page.on('worker', (worker) => workers.push(worker.url()));
    const failures = [];
    page.on('pageerror', (error) => failures.push(error.message));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await ready(page);
    assert.equal(await page.evaluate(() => window.__ZORVEX_INSTALLED__ === true), false);

    const backup = join(home, 'zorvex-backup.json');
    const catalog = catalogAt(server.address().port);
    writeFileSync(backup, JSON.stringify({ format: 'zorv-tv-backup', schemaVersion: 1, catalog, preferences }));
    if (await page.isVisible('#phone-filter-button')) await page.click('#phone-filter-button');
    await page.click('#transfer-button');
    await page.waitForSelector('#transfer-dialog[open]');
    await page.setInputFiles('#backup-file', backup);
    await statusStarts(page, 'transfer-status', '1 sources');
    await page.click('#transfer-apply');
    await statusStarts(page, 'transfer-status', 'Channels and preferences imported.');
    return { page, workers, failures };
  }

  const closeTransfer = async (page) => {
    await page.click('#transfer-cancel');
    // On a phone the filters cover the list until they are put away.
    if (await page.isVisible('#phone-filter-close')) await page.click('#phone-filter-close');
  };

  for (const viewport of [{ width: 1280, height: 800 }, { width: 360, height: 480 }]) {
    const size = `${viewport.width}x${viewport.height}`;
    it(`restores channels from a backup file, saves them and finds them again after a reload at ${size}`, async () => {
      const { page, workers, failures } = await importedPage(viewport);
      mkdirSync(outputDir, { recursive: true });
      await page.screenshot({ path: join(outputDir, `preview-saved-${size}.png`) });
      assert.ok(workers.some((url) => /record_transaction/.test(url)), `no record-transaction worker among ${workers.join(', ')}`);

      // Stored as the core stores it: the canonical catalog, with every HTTP permission a boolean.
      const stored = await storedRecords(page);
      const saved = JSON.parse(stored.catalog);
      assert.deepEqual(saved.channels.map((c) => [c.id, c.name]), [['c1', 'Delta Local'], ['c2', 'Echo Music']]);
      assert.equal(saved.sources[0].allowHttp, true);
      assert.equal(stored.catalogRevision, '1');

      await closeTransfer(page);
      await checkList(page, join(outputDir, `preview-list-${size}.png`));
      await page.reload();
      await ready(page);
      // The reloaded page reads its library back from the indexed database.
      await page.waitForFunction(() => document.getElementById('channel-count').textContent === '2 channels', null, { timeout: 30_000 });
      await page.screenshot({ path: join(outputDir, `preview-reloaded-${size}.png`) });
      assert.equal(await page.textContent('#source-status'), '1 playlist saved');
      assert.deepEqual(JSON.parse((await storedRecords(page)).catalog), saved);
      await checkList(page, join(outputDir, `preview-list-reloaded-${size}.png`));
      assert.deepEqual(failures, []);
      await page.context().close();
    });

    it(`favourites, recategorises and removes channels and keeps the edits after a reload at ${size}`, async () => {
      const { page, failures } = await importedPage(viewport);
      await closeTransfer(page);
      await waitForListed(page, ['Echo Music', 'Delta Local']);
      const catalogBefore = (await storedRecords(page)).catalog;

      // Delta Local becomes a favourite; the favourites come first in the order of the source.
      await rowAction(page, 'favorite', 'c1').click();
      await starSettles(page, 'c1', true);
      await waitForListed(page, ['Delta Local', 'Echo Music']);
      await manage(page, 'c1', 'News', join(outputDir, `preview-manage-${size}.png`));
      await page.waitForFunction(() => document.querySelector('#channel-rows button.channel[data-channel="c1"] .media-result-subtitle')
        ?.textContent === 'News', null, { timeout: 30_000 });
      await manage(page, 'c2', 'Remove channel');
      await noticeReads(page, 'Channel removed. You can restore removed channels in Settings.');
      await waitForListed(page, ['Delta Local']);
      assert.equal(await page.textContent('#channel-count'), '1 channel');
      await page.screenshot({ path: join(outputDir, `preview-edited-${size}.png`) });

      // The edits are the saved settings' lists; the saved channels stay as imported.
      const saved = JSON.parse((await storedRecords(page)).preferences);
      assert.deepEqual(saved.favorites, ['c2', 'c1']);
      assert.deepEqual(saved.removedChannels, ['c2']);
      assert.deepEqual(saved.channelCategoryOverrides, [{ channelId: 'c1', category: 'News' }]);
      assert.equal((await storedRecords(page)).catalog, catalogBefore);

      await page.reload();
      await ready(page);
      await waitForListed(page, ['Delta Local']);
      assert.equal(await page.textContent('#channel-count'), '1 channel');
      assert.equal(await subtitleOf(page, 'c1'), 'News');
      await starSettles(page, 'c1', true);
      await chooseFilter(page, 'news');
      await waitForListed(page, ['Delta Local']);
      await chooseFilter(page, 'favorites');
      await waitForListed(page, ['Delta Local']);
      await page.screenshot({ path: join(outputDir, `preview-favorites-${size}.png`) });

      // Unfavourited under the Favourites filter, it leaves that view, and stays out after a reload.
      await rowAction(page, 'favorite', 'c1').click();
      await waitForListed(page, []);
      assert.deepEqual(JSON.parse((await storedRecords(page)).preferences).favorites, ['c2']);
      await page.reload();
      await ready(page);
      await waitForListed(page, []);
      // The chip lets go of favourites only; the phone's menu leaves them on choosing "all".
      await chooseFilter(page, 'favorites');
      await chooseFilter(page, 'all');
      await waitForListed(page, ['Delta Local']);
      await starSettles(page, 'c1', false);

      // Settings give the removed channel back, still a favourite.
      await page.click('#settings-button');
      await page.click('#restore-channels-button');
      await noticeReads(page, 'Removed channels restored.');
      await page.click('#settings-dialog .dialog-close');
      await waitForListed(page, ['Echo Music', 'Delta Local']);
      assert.deepEqual(JSON.parse((await storedRecords(page)).preferences).removedChannels, []);
      assert.deepEqual(failures, []);
      await page.context().close();
    });
  }
});
