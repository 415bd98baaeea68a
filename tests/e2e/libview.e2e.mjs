// The location and sort panel and the channel logos end to end: real zorvex --serve, a catalog
// of channels from several countries written through the core, and the page's own list in
// headless Chromium. The rows must come in the order the core gives for each sort and filter.
// The core serves logos from its data directory's logo cache, which this test fills beforehand:
// one good picture and one that passes the core's structure check but cannot be decoded.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { png, seedLogos } from './logo_fixture.mjs';
import { chooseCategory, expectRows, invokeValue, openLibrary as openLibraryPage, startCatalogBridge, useBrowser } from './support.mjs';

const shared = useBrowser();
const shots = process.env.ZORVEX_LIBVIEW_SHOTS;
if (shots) mkdirSync(shots, { recursive: true });

const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
const PLACES = [
  ['Zulu Sports', 'Sports', { country: 'US', region: 'WEST', state: 'US-CA' }, 'Good.us'],
  ['Alpha News', 'News', { country: 'FR' }, 'Broken.fr'],
  ['Metro Movies', 'Movies', { country: 'US', region: 'SOUTH', state: 'US-TX' }],
  ['Bravo Kids', 'Kids', { country: 'UK' }],
  ['Delta Music', 'Music', { country: 'BR' }],
  ['Echo Radio', 'Music', undefined],
  ['Charlie News', 'News', { country: 'US', region: 'WEST', state: 'US-CA' }],
  ['Foxtrot Food', 'Food', { country: 'FR' }],
  ['Golf Nature', 'Nature', { country: 'CA' }],
];
const channels = PLACES.map(([name, category, geography, providerId], i) => ({
  id: `c-${i}`,
  sourceId: 's',
  name,
  category,
  urls: [`https://example.test/${i}.m3u8`],
  ...(providerId ? { providerId } : {}),
  ...(geography ? { geography } : {}),
}));
const preferences = {
  schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: false, sources: [source],
};

const seedLogoCache = (dataDirectory) => seedLogos(dataDirectory,
  [['Good.us', 'https://img.example/good.png', png(64, 32)], ['Broken.fr', 'https://img.example/broken.png', png(64, 32, true)]]);

const openLibrary = (address, viewport) => openLibraryPage(shared.browser, address, viewport);

/** Waits until the list holds `count` loaded rows and says as many (used where the count changes). */
async function showsCount(page, count) {
  await page.waitForFunction((expected) => {
    const rows = [...document.querySelectorAll('#channel-rows > .channel-row')];
    return rows.length === expected && document.getElementById('channel-count').textContent.startsWith(`${expected} `);
  }, count, { timeout: 30_000 });
}

/** The names the core itself gives for a query. */
async function coreNames(page, extra) {
  const value = await invokeValue(page, 'query_catalog_page', {
    query: { schemaVersion: 1, requestId: `libview-${Math.random()}`, query: '', filter: 'all', pageSize: 50, hideAdult: true, ...extra },
  });
  return value.rows.map((row) => row.name);
}

describe('location and sort panel, channel logos', () => {
  const running = {};
  before(async () => {
    running.bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [source], channels }, preferences, requestId: 'libview-write-1', prepare: seedLogoCache,
    });
  });
  after(async () => {
    await running.bridge?.stop();
  });

  it('sorts and narrows the list exactly as the core does', async () => {
    const page = await openLibrary(running.bridge.address);
    const all = channels.length;
    await expectRows(page, await coreNames(page, { sort: 'source' }));

    await page.click('#location-sort-button');
    assert.equal(await page.getAttribute('#location-sort-button', 'aria-expanded'), 'true');
    const buttons = await page.$$eval('.geography-country', (list) => list.map((b) => b.textContent));
    assert.deepEqual(buttons, [
      `All countries (${all})`, 'United States (3)', 'Canada (1)', 'United Kingdom (1)', 'Brazil (1)', 'France (2)', 'Unknown (1)',
    ]);

    const cases = [
      ['name', 'Channel name'],
      ['geography', 'Country, region, state'],
      ['source', 'Source order'],
    ];
    for (const [sort, label] of cases) {
      await page.selectOption('#channel-sort', { label });
      const core = await coreNames(page, { sort });
      await page.waitForFunction((first) => document.querySelector('#channel-rows .media-result-title')?.textContent === first, core[0]);
      await expectRows(page, core, { message: sort });
    }
    await page.selectOption('#channel-sort', { label: 'Channel name' });

    // One country narrows the list and offers its regions; a second country joins it.
    await page.click('.geography-country[data-code="US"]');
    await expectRows(page, await coreNames(page, { sort: 'name', geography: { country: 'US' } }));
    assert.deepEqual(await page.$$eval('#geography-region option', (o) => o.map((x) => x.textContent)), ['All (3)', 'SOUTH (1)', 'WEST (2)']);
    await page.selectOption('#geography-region', 'WEST');
    await expectRows(page, ['Charlie News', 'Zulu Sports']);
    assert.deepEqual(await page.$$eval('#geography-state option', (o) => o.map((x) => x.textContent)), ['All (2)', 'California (2)']);
    await page.click('.geography-country[data-code="FR"]');
    assert.equal(await page.$('#geography-region'), null);
    await expectRows(page, await coreNames(page, { sort: 'name', geography: { countries: ['US', 'FR'] } }));
    await page.click('.geography-country[data-code="?"]');
    await expectRows(page, ['Echo Radio']);
    await page.click('.geography-country[data-code=""]');
    assert.equal(await page.getAttribute('.geography-country[data-code=""]', 'aria-checked'), 'true');
    await expectRows(page, await coreNames(page, { sort: 'name' }));
    await page.context().close();
  });


  it('opens the location panel inside the phone filters dialog, not past its edge', async () => {
    const page = await openLibrary(running.bridge.address, { width: 360, height: 480 });
    await page.click('#phone-filter-button');
    await page.click('#location-sort-button');
    await page.waitForSelector('.geography-panel:not([hidden])');
    const [panel, dialog] = await Promise.all(['.geography-panel', '#phone-filter-dialog'].map((selector) =>
      page.$eval(selector, (element) => { const box = element.getBoundingClientRect(); return { left: box.left, right: box.right }; })));
    assert.ok(panel.left >= dialog.left && panel.right <= dialog.right,
      `panel ${JSON.stringify(panel)} lies within the dialog ${JSON.stringify(dialog)}`);
    await page.context().close();
  });

  it('shows logos the core verified and falls back to the monogram for one that cannot be drawn', async () => {
    const page = await openLibrary(running.bridge.address);
    await page.waitForSelector('.channel-row [data-channel="c-0"] .monogram[data-artwork="logo"] img.channel-logo-image', { timeout: 30_000 });
    const good = await page.$eval('[data-channel="c-0"] img.channel-logo-image', (img) => img.complete && img.naturalWidth);
    assert.equal(good, 64);
    // The core accepts the broken picture's structure; the page cannot decode it and shows letters.
    const { catalogRevision } = await invokeValue(page, 'query_catalog_page', {
      query: { schemaVersion: 1, requestId: 'libview-revision', query: '', filter: 'all', sort: 'source', pageSize: 1 },
    });
    const served = await invokeValue(page, 'channel_logos', {
      requestId: 'libview-logos', request: { schemaVersion: 1, channelIds: ['c-1'], expectedRevision: catalogRevision },
    });
    assert.deepEqual(served.images.map((image) => image.channelId), ['c-1']);
    await page.waitForFunction(() => {
      const art = document.querySelector('[data-channel="c-1"] .monogram');
      return art && art.dataset.artwork === undefined && art.textContent === 'AN';
    }, null, { timeout: 30_000 });
    const monograms = await page.$$eval('.channel-row .monogram:not([data-artwork])', (list) => list.map((art) => art.textContent));
    assert.equal(monograms.length, channels.length - 1);
    if (shots) {
      await page.click('#location-sort-button');
      await page.screenshot({ path: join(shots, 'libview-1280x800.png') });
      const small = await (await shared.browser.newContext({ viewport: { width: 360, height: 480 } })).newPage();
      await small.goto(running.bridge.address);
      await small.waitForSelector('[data-channel="c-0"] img.channel-logo-image', { timeout: 60_000 });
      await small.screenshot({ path: join(shots, 'libview-rows-360x480.png') });
      await small.click('#location-sort-button');
      await small.screenshot({ path: join(shots, 'libview-panel-360x480.png') });
      await small.context().close();
    }
    await page.context().close();
  });

  it('marks a channel the core found slow to start with the Slow badge', async () => {
    const page = await openLibrary(running.bridge.address);
    assert.deepEqual(await invokeValue(page, 'record_channel_start', { channelId: 'c-2', startMs: 7000, requestId: 'libview-slow' }),
      { schemaVersion: 1, slow: true });
    await page.reload();
    await page.waitForFunction(() => document.querySelector('.channel-row[data-slow="true"] .channel-slow-mark'), null, { timeout: 30_000 });
    const marked = await page.$$eval('.channel-row[data-slow="true"]', (rows) => rows.map((row) => ({
      id: row.querySelector('button.channel').dataset.channel,
      title: row.querySelector('button.channel').title,
      subtitle: row.querySelector('.media-result-subtitle').textContent,
    })));
    assert.deepEqual(marked, [{ id: 'c-2', title: 'Metro Movies · Movies · Slow to start', subtitle: 'Slow · Movies' }]);
    assert.equal(await page.locator('.channel-row[data-not-responding="true"]').count(), 0);
    // With no channel marked as not responding, that filter is not offered.
    assert.equal(await page.$eval('#filter-bar [data-filter="not-responding"]', (chip) => chip.hidden), true);
    assert.equal(await page.getAttribute('#filter-bar [data-filter="not-responding"]', 'data-count'), '0');
    if (shots) {
      await page.$eval('.channel-row[data-slow="true"]', (row) => row.scrollIntoView());
      await page.screenshot({ path: join(shots, 'libview-slow-1280x800.png') });
    }
    await page.context().close();
  });
});

// The sports filter through the real core: the facet travels as the page's sports scope and the
// core narrows the rows by what each channel's name and category say.
const SPORTS_CHANNELS = [
  ['NBA TV', 'Sports'],
  ['NHL Network', 'Sports'],
  ['EPL Football Live', 'Sports'],
  ['packers @ bears tonight', 'NFL'],
  ['Gridiron Weekly', 'Sports'],
  ['Zulu Sports', 'Sports'],
  ['World News', 'News'],
].map(([name, category], i) => ({ id: `s-${i}`, sourceId: 's', name, category, urls: [`https://example.test/s${i}.m3u8`] }));

describe('sport and league selectors', () => {
  const running = {};
  before(async () => {
    running.bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [source], channels: SPORTS_CHANNELS }, preferences, requestId: 'libview-sports-write',
    });
  });
  after(async () => {
    await running.bridge?.stop();
  });

  const options = (page, id) => page.$$eval(`#${id} option`, (list) => list.map((o) => o.textContent));
  const shown = (page, selector) => page.isVisible(selector);

  it('narrows the list to the chosen sport and league, and lets go of them outside the sports filter', async () => {
    const page = await openLibrary(running.bridge.address);
    await showsCount(page, SPORTS_CHANNELS.length);
    assert.equal(await shown(page, '#sports-filters'), false);

    await chooseCategory(page, 'sports');
    await showsCount(page, 6);
    assert.equal(await shown(page, '#sports-filter-sport'), true);
    assert.equal(await shown(page, '#sports-filter-league'), false);
    assert.equal(await shown(page, '.sports-inclusion-status'), false);
    assert.deepEqual(await options(page, 'sports-filter-sport'),
      ['All Sports', 'American Football', 'Baseball', 'Basketball', 'Soccer', 'Hockey']);
    // Reached from the category menu's button with the keyboard alone.
    await page.focus('#category-button');
    let reached = false;
    for (let step = 0; step < 8 && !reached; step += 1) {
      await page.keyboard.press('Shift+Tab');
      reached = await page.evaluate(() => document.activeElement?.id === 'sports-filter-sport');
    }
    assert.equal(reached, true, 'the sport selector is reachable by Tab');

    await page.selectOption('#sports-filter-sport', 'basketball');
    await expectRows(page, ['NBA TV']);
    assert.deepEqual(await options(page, 'sports-filter-league'), ['All Leagues', 'NBA', 'WNBA', 'College Basketball']);
    assert.equal(await page.textContent('.sports-inclusion-status'), 'Matching PPV included · saved schedules, next 7 days');
    assert.equal(await shown(page, '.sports-inclusion-status'), true);

    await page.selectOption('#sports-filter-sport', 'american-football');
    await expectRows(page, ['Green Bay Packers @ Chicago Bears tonight', 'Gridiron Weekly']);
    const fixture = await page.$eval('[data-channel="s-3"]', (button) => ({
      title: button.title,
      event: button.querySelector('.media-result-title').classList.contains('channel-event-title'),
      provider: button.querySelector('.channel-provider-label').textContent,
    }));
    assert.deepEqual(fixture, {
      title: 'packers @ bears tonight · NFL · Green Bay Packers @ Chicago Bears tonight',
      event: true,
      provider: 'packers @ bears tonight',
    });
    await page.selectOption('#sports-filter-league', 'nfl');
    await expectRows(page, ['Green Bay Packers @ Chicago Bears tonight']);
    if (shots) await page.screenshot({ path: join(shots, 'libview-sports-1280x800.png') });

    await chooseCategory(page, 'news');
    await expectRows(page, ['World News']);
    assert.equal(await shown(page, '#sports-filters'), false);
    await chooseCategory(page, 'sports');
    await showsCount(page, 6);
    assert.equal(await page.inputValue('#sports-filter-sport'), '');
    await page.context().close();
  });

  it('brings the sport, league and search back after a reload, and keeps them let go once another filter is chosen', async () => {
    const page = await openLibrary(running.bridge.address);
    await showsCount(page, SPORTS_CHANNELS.length);
    await chooseCategory(page, 'sports');
    await showsCount(page, 6);
    await page.selectOption('#sports-filter-sport', 'american-football');
    await page.selectOption('#sports-filter-league', 'nfl');
    await page.fill('#search', 'packers');
    const chosen = ['Green Bay Packers @ Chicago Bears tonight'];
    await expectRows(page, chosen);
    const controls = () => page.evaluate(() => ({
      sport: document.getElementById('sports-filter-sport').value,
      league: document.getElementById('sports-filter-league').value,
      search: document.getElementById('search').value,
      pressed: [...document.querySelectorAll('#filter-bar .row-filter[aria-pressed="true"]')].map((chip) => chip.dataset.filter),
    }));

    await page.reload();
    await expectRows(page, chosen);
    assert.deepEqual(await controls(), { sport: 'american-football', league: 'nfl', search: 'packers', pressed: ['sports'] });
    assert.equal(await shown(page, '#sports-filter-league'), true);
    assert.equal(await shown(page, '#clear-search'), true);
    if (shots) {
      await page.screenshot({ path: join(shots, 'libview-sports-restored-1280x800.png') });
      await page.setViewportSize({ width: 360, height: 480 });
      await page.reload();
      await page.waitForFunction(() => document.getElementById('channel-count').textContent.startsWith('1 '), null, { timeout: 30_000 });
      if (await page.isVisible('#phone-filter-button')) await page.click('#phone-filter-button');
      await page.screenshot({ path: join(shots, 'libview-sports-restored-360x480.png') });
      await page.setViewportSize({ width: 1280, height: 800 });
    }

    await page.fill('#search', '');
    await chooseCategory(page, 'news');
    await expectRows(page, ['World News']);
    await page.reload();
    await expectRows(page, ['World News']);
    assert.deepEqual(await controls(), { sport: '', league: '', search: '', pressed: ['news'] });
    await chooseCategory(page, 'sports');
    await showsCount(page, 6);
    await page.context().close();
  });

  it('draws the selectors in the narrow layout', { skip: !shots }, async () => {
    const page = await openLibrary(running.bridge.address, { width: 360, height: 480 });
    if (await page.isVisible('#phone-filter-button')) await page.click('#phone-filter-button');
    await chooseCategory(page, 'sports');
    await page.selectOption('#sports-filter-sport', 'soccer');
    await page.waitForFunction(() => document.getElementById('channel-count').textContent.startsWith('1 '), null, { timeout: 30_000 });
    await page.screenshot({ path: join(shots, 'libview-sports-360x480.png') });
    await page.context().close();
  });
});
