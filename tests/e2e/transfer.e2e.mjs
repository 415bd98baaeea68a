// Channel transfers end to end: real zorvex --serve and its page in headless Chromium. The
// saved channels are exported as a playlist file and a backup file (both written where the
// shell's save dialog puts them, then read back), and the backup is restored into a second,
// empty installation. A broken backup file is refused and changes nothing. A database from an
// earlier app is imported through the same dialog and survives a reload.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { invokeValue, launchBrowser, openLibrary, startCatalogBridge } from './support.mjs';

const shots = process.env.ZORVEX_SCAN_SHOTS;
if (shots) mkdirSync(shots, { recursive: true });

const source = { id: 'tv', name: 'TV list', location: 'http://lists.example/tv.m3u', kind: 'url', allowHttp: true };
const catalog = {
  schemaVersion: 1,
  sources: [source],
  channels: [
    { id: 'c1', sourceId: 'tv', name: 'Alpha News', category: 'News', urls: ['http://media.example/alpha.m3u8', 'https://backup.example/alpha'], providerId: 'alpha.us', geography: { country: 'US' } },
    { id: 'c2', sourceId: 'tv', name: 'Bravo Sports', category: 'Sports', urls: ['https://media.example/bravo.m3u8'] },
    { id: 'c3', sourceId: 'tv', name: 'Charlie Removed', category: 'News', urls: ['https://media.example/charlie.m3u8'] },
  ],
};
const preferences = {
  schemaVersion: 1, favorites: ['c2'], removedChannels: ['c3'], volume: 0.5, panelWidth: 300, muted: false, sources: [source],
};

describe('exporting, backing up and restoring channels', () => {
  let browser;
  let home;
  let bridge;
  let page;
  let empty;
  let emptyPage;
  const downloads = () => process.env.XDG_DOWNLOAD_DIR || join(home, 'Downloads');

  before(async () => {
    browser = await launchBrowser();
    bridge = await startCatalogBridge(browser, {
      catalog, preferences, requestId: 'seed', prepare: (data) => void (home = dirname(data)),
    });
    page = await openLibrary(browser, bridge.address);
  });
  after(async () => {
    await browser?.close();
    await bridge?.stop();
    await empty?.stop();
  });

  const shoot = (target, name) => (shots ? target.screenshot({ path: join(shots, name) }) : undefined);
  const statusIs = (target, id, prefix) => target.waitForFunction(
    ([element, text]) => document.getElementById(element).textContent.startsWith(text), [id, prefix], { timeout: 30_000 });

  it('exports the channels that were not removed as a playlist file', async () => {
    await page.click('#export-channels-button');
    await statusIs(page, 'channel-transfer-status', '2 channels exported to ');
    assert.equal(await page.textContent('#channel-transfer-status'), '2 channels exported to zorv-channels.m3u.');
    const written = readFileSync(join(downloads(), 'zorv-channels.m3u'), 'utf8');
    const alpha = '#EXTINF:-1 tvg-id="alpha.us" group-title="News" tvg-country="US",Alpha News';
    assert.equal(written, ['#EXTM3U', alpha, 'http://media.example/alpha.m3u8', alpha, 'https://backup.example/alpha',
      '#EXTINF:-1 group-title="Sports",Bravo Sports', 'https://media.example/bravo.m3u8', ''].join('\n'));
    await shoot(page, 'export-done-1280x800.png');
  });

  it('saves a backup file that holds the saved library', async () => {
    await page.click('#transfer-button');
    await page.waitForSelector('#transfer-dialog[open]');
    await shoot(page, 'transfer-dialog-1280x800.png');
    await page.click('#backup-export');
    await statusIs(page, 'transfer-status', 'Backup saved');
    assert.equal(await page.textContent('#transfer-status'), 'Backup saved to zorvex-backup.json.');
    const backup = JSON.parse(readFileSync(join(downloads(), 'zorvex-backup.json'), 'utf8'));
    const stored = await invokeValue(page, 'read_record_pair');
    assert.equal(backup.format, 'zorv-tv-backup');
    assert.deepEqual(backup.catalog, JSON.parse(stored.catalog));
    assert.deepEqual(backup.preferences.favorites, ['c2']);
    assert.deepEqual(backup.preferences.removedChannels, ['c3']);
    await page.click('#transfer-cancel');
  });

  it('restores the backup into an empty installation, and refuses a broken one without changing anything', async () => {
    empty = await startCatalogBridge(browser, {
      catalog: { schemaVersion: 1, sources: [], channels: [] },
      preferences: { ...preferences, favorites: [], removedChannels: [], sources: [] },
      requestId: 'empty',
    });
    emptyPage = await openLibrary(browser, empty.address);
    await emptyPage.click('#transfer-button');
    await emptyPage.waitForSelector('#transfer-dialog[open]');

    const broken = join(home, 'broken-backup.json');
    const backupPath = join(downloads(), 'zorvex-backup.json');
    writeFileSync(broken, JSON.stringify({ ...JSON.parse(readFileSync(backupPath, 'utf8')), extra: true }));
    await emptyPage.setInputFiles('#backup-file', broken);
    await statusIs(emptyPage, 'transfer-status', 'Backup contains');
    assert.equal(await emptyPage.textContent('#transfer-status'), 'Backup contains unsupported root fields.');
    assert.equal(await emptyPage.isDisabled('#transfer-apply'), true);
    await shoot(emptyPage, 'transfer-refused-1280x800.png');

    await emptyPage.setInputFiles('#backup-file', backupPath);
    await statusIs(emptyPage, 'transfer-status', '1 sources');
    assert.equal(await emptyPage.textContent('#transfer-status'),
      '1 sources · 3 channels · 1 favorites · 1 removed channels. 1 sources permit HTTP.');
    await emptyPage.click('#transfer-apply');
    await statusIs(emptyPage, 'transfer-status', 'Channels and preferences imported.');
    await shoot(emptyPage, 'transfer-applied-1280x800.png');
    const stored = await invokeValue(emptyPage, 'read_record_pair');
    assert.deepEqual(JSON.parse(stored.catalog), catalog);
    const restored = JSON.parse(stored.preferences);
    assert.deepEqual([restored.favorites, restored.removedChannels], [['c2'], ['c3']]);
    await emptyPage.click('#transfer-cancel');
    await emptyPage.waitForFunction(() => document.getElementById('channel-count').textContent === '2 channels', null,
      { timeout: 30_000 });
  });

  it('adds a playlist from a file', async () => {
    const playlist = join(home, 'my channels.m3u');
    writeFileSync(playlist, '#EXTM3U\n#EXTINF:-1 group-title="Local",Delta Local\nhttps://media.example/delta.m3u8\n' +
      '#EXTINF:-1 tvg-id="echo.uk" group-title="Music",Echo Music\nhttps://media.example/echo.m3u8\n');
    if (await emptyPage.isVisible('#phone-filter-button')) await emptyPage.click('#phone-filter-button');
    await emptyPage.click('#import-button');
    await emptyPage.waitForSelector('#scan-dialog[open]');
    await emptyPage.setInputFiles('#playlist-file', playlist);
    await statusIs(emptyPage, 'scan-status', '2 channels ready');
    assert.equal(await emptyPage.textContent('#scan-status'),
      '2 channels ready for review. Streams have not been checked. Save to add the selected channels.');
    await shoot(emptyPage, 'file-review-1280x800.png');
    await emptyPage.click('#scan-save');
    await statusIs(emptyPage, 'scan-status', 'Selected channels saved.');
    const stored = JSON.parse((await invokeValue(emptyPage, 'read_record_pair')).catalog);
    const added = stored.sources.find((s) => s.kind === 'file');
    assert.equal(added.name, 'my channels.m3u');
    assert.match(added.location, /^import:/);
    assert.deepEqual(stored.channels.filter((c) => c.sourceId === added.id).map((c) => [c.name, c.category, c.providerId]),
      [['Delta Local', 'Local', undefined], ['Echo Music', 'Music', 'echo.uk']]);
    assert.equal(stored.channels.length, 5);
    await emptyPage.click('#scan-close');
  });

  it('imports a database from an earlier app, and the channels and favourites are there after a reload', async () => {
    const legacy = join(home, 'old-app-db.json');
    const delta = { name: 'Delta', url: 'http://old.example/delta', group: 'Old', 'tvg-id': 'delta.tv' };
    writeFileSync(legacy, JSON.stringify({
      master_db: [delta, { name: 'Echo', url: 'https://old.example/echo', lang: 'en' }, { ...delta }],
      favorites: ['https://old.example/echo', 'https://old.example/gone'],
      custom_sources: ['https://old.example/list.m3u'],
      history: [1, 2],
    }));
    const expected = '2 sources · 5 channels · 3 favorites · 1 removed channels. 2 sources permit HTTP. ' +
      '1 unresolved preferences remain recoverable. 1 old source entries were not added.';
    const preview = async (target) => {
      if (await target.isVisible('#phone-filter-button')) await target.click('#phone-filter-button');
      await target.click('#transfer-button');
      await target.waitForSelector('#transfer-dialog[open]');
      await target.fill('#legacy-source-name', '  Old favourites ');
      await target.check('#legacy-allow-http');
      await target.setInputFiles('#legacy-file', legacy);
      await statusIs(target, 'transfer-status', '2 sources');
      assert.equal(await target.textContent('#transfer-status'), expected);
    };

    if (shots) {
      const small = await openLibrary(browser, bridge.address, { width: 360, height: 480 });
      await preview(small);
      await shoot(small, 'legacy-preview-360x480.png');
      await small.context().close();
    }
    await preview(page);
    await shoot(page, 'legacy-preview-1280x800.png');
    await page.click('#transfer-apply');
    await statusIs(page, 'transfer-status', 'Channels and preferences imported.');
    await page.click('#transfer-cancel');

    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await page.waitForFunction(() => document.getElementById('channel-count').textContent === '4 channels', null, { timeout: 30_000 });
    const stored = await invokeValue(page, 'read_record_pair');
    const saved = JSON.parse(stored.catalog);
    const added = saved.sources.find((s) => s.kind === 'file');
    assert.deepEqual([added.name, added.location, added.allowHttp], ['Old favourites', 'old-app-db.json', true]);
    const channels = saved.channels.filter((c) => c.sourceId === added.id);
    assert.deepEqual(channels.map((c) => [c.name, c.category, c.urls, c.providerId]), [
      ['Delta', 'Old', ['http://old.example/delta'], 'delta.tv'],
      ['Echo', 'en', ['https://old.example/echo'], undefined],
    ]);
    assert.deepEqual(saved.channels.filter((c) => c.sourceId === 'tv').map((c) => c.id), ['c1', 'c2', 'c3']);
    const { favorites, removedChannels } = JSON.parse(stored.preferences);
    const echo = channels.find((c) => c.name === 'Echo');
    assert.deepEqual(favorites.slice(0, 2), ['c2', echo.id]);
    assert.match(favorites[2], new RegExp(`^legacy-ref:${encodeURIComponent(added.id)}:[0-9a-f]{64}$`));
    assert.deepEqual(removedChannels, ['c3']);
  });

  it('lays the dialog out on a small screen', { skip: !shots }, async () => {
    const small = await openLibrary(browser, bridge.address, { width: 360, height: 480 });
    if (await small.isVisible('#phone-filter-button')) await small.click('#phone-filter-button');
    await shoot(small, 'library-actions-360x480.png');
    await small.click('#transfer-button');
    await small.waitForSelector('#transfer-dialog[open]');
    await shoot(small, 'transfer-dialog-360x480.png');
    await small.click('#transfer-cancel');
    await small.click('#import-button');
    await small.waitForSelector('#scan-dialog[open]');
    await shoot(small, 'scan-dialog-file-360x480.png');
    await small.context().close();
  });
});
