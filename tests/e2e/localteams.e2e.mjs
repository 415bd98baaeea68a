// Local TV and radio and the followed teams end to end, on the served page over a real core: a
// remembered area scan is drawn in the panel that takes the channel list's place, a starred
// station is saved in the core's local favourites and still starred after a reload, a bad area
// is refused, and a team followed from the directory is saved in the preferences and listed in
// My Teams after a reload. Screenshots of both at a desktop and a phone size go to the output.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { join } from 'node:path';
import { chooseCategory, invokeValue, outputDir, startCatalogBridge, useBrowser } from './support.mjs';

const shared = useBrowser();
const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
const channels = ['Alpha News', 'Bravo Sports'].map((name, i) => ({
  id: `c-${i}`, sourceId: 's', name, category: i === 1 ? 'Sports' : 'News', urls: [`https://example.test/${i}.m3u8`],
}));
const preferences = {
  schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: true, sources: [source],
};
const remembered = {
  area: '309',
  found: {
    schemaVersion: 1, areaCode: '309', places: [{ name: 'Peoria' }, { name: 'Pekin' }],
    tv: [{ name: 'WEEK-TV', callSign: 'WEEK', website: 'https://www.week.example/', place: 'Peoria', distanceKm: 4 }],
    radio: [{ id: 'r-1', name: 'Peoria Public Radio', stream: 'https://radio.example/live.mp3', codec: 'MP3', bitrate: 128, area: '309' }],
  },
};
const shots = join(outputDir, 'localteams');

async function ready(page) {
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
  await page.waitForFunction(() => document.getElementById('channel-list')?.dataset.catalogState === 'ready', null, { timeout: 60_000 });
}

describe('local TV and radio, and followed teams', () => {
  const running = {};
  before(async () => {
    mkdirSync(shots, { recursive: true });
    running.bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [source], channels }, preferences, requestId: 'localteams-seed',
    });
  });
  after(async () => {
    await running.bridge?.stop();
  });

  async function openPanel(viewport) {
    const page = await (await shared.browser.newContext({ viewport })).newPage();
    await page.goto(running.bridge.address);
    await ready(page);
    await page.evaluate((value) => localStorage.setItem('zorv-local-streams-v1', JSON.stringify(value)), remembered);
    await page.reload();
    await ready(page);
    await page.click('#local-button');
    await page.waitForSelector('#local-streams:not([hidden])');
    await page.waitForSelector('#local-save-area:not([hidden])');
    return page;
  }

  for (const viewport of [{ width: 1280, height: 800 }, { width: 360, height: 480 }]) {
    it(`shows the remembered scan in the channel list's place (${viewport.width}x${viewport.height})`, async () => {
      const page = await openPanel(viewport);
      assert.equal(await page.isVisible('#channel-list'), false);
      assert.equal(await page.textContent('#local-status'), '2 found near Peoria, Pekin.');
      assert.deepEqual(await page.locator('#local-results h3').allTextContents(), ['Local TV · 1', 'Local radio · 1']);
      assert.equal(await page.textContent('#local-results .local-row-detail'), 'Peoria · 4 km · week.example');
      await page.screenshot({ path: join(shots, `local-${viewport.width}x${viewport.height}.png`) });
      await page.click('#live-tv-button');
      await page.waitForSelector('#local-streams', { state: 'hidden' });
      assert.equal(await page.isVisible('#channel-list'), true);
      await page.context().close();
    });
  }

  it("keeps a starred station in the core's favourites and refuses a bad area", async () => {
    const page = await openPanel({ width: 1280, height: 800 });
    const star = page.locator('#local-results .local-row').first().locator('.local-star');
    assert.equal(await star.getAttribute('aria-label'), 'Add WEEK-TV to favorites');
    await star.click();
    await page.waitForFunction(() => document.getElementById('local-tab-favorites').textContent === '★ Favorites · 1');
    let saved = await invokeValue(page, 'local_favorites_read');
    for (let tries = 0; tries < 50 && saved.stations.length === 0; tries += 1) {
      await page.waitForTimeout(100);
      saved = await invokeValue(page, 'local_favorites_read');
    }
    assert.deepEqual(saved.stations.map((station) => [station.area, station.tv?.website]), [['309', 'https://www.week.example/']]);

    await page.reload();
    await ready(page);
    await page.click('#local-button');
    await page.waitForFunction(() => document.getElementById('local-tab-favorites').textContent === '★ Favorites · 1');
    assert.equal(await page.locator('#local-results .local-star').first().getAttribute('aria-label'), 'Remove WEEK-TV from favorites');

    // Remote keys: from the end of the area box to Scan and the save toggle, then down into the tabs.
    const focused = () => page.evaluate(() => document.activeElement?.id);
    await page.focus('#local-area');
    await page.evaluate(() => { const input = document.getElementById('local-area'); input.setSelectionRange(3, 3); });
    await page.keyboard.press('ArrowRight');
    assert.equal(await focused(), 'local-scan');
    await page.keyboard.press('ArrowRight');
    assert.equal(await focused(), 'local-save-area');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'local-tab-results');

    await page.fill('#local-area', '1234');
    await page.click('#local-scan');
    await page.waitForFunction(() => document.getElementById('local-status').textContent === 'Enter a 3-digit area code or a 5-digit ZIP code.');
    assert.equal(await page.getAttribute('#local-status', 'data-error'), '');
    await page.context().close();
  });

  it('follows a team from the directory, lists it in My Teams after a reload and looks for its games', async () => {
    const page = await (await shared.browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    await page.goto(running.bridge.address);
    await ready(page);
    await chooseCategory(page, 'sports');
    await page.waitForSelector('#teams-open:not([hidden])');
    await page.click('#teams-open');
    await page.waitForFunction(() => document.querySelector('#my-teams-results > .game-search-status')?.textContent ===
      'Follow teams in Settings, or choose a sport that includes a followed team.');
    await page.click('#my-teams-results button[aria-label="Open My Teams"]');
    await page.waitForSelector('#teams-dialog[open]');
    assert.equal(await page.isVisible('#teams-empty'), true);
    await page.click('#teams-manage');
    await page.fill('#teams-search', 'chicago bears');
    await page.waitForFunction(() => document.getElementById('teams-search-status').textContent === '1 match');
    await page.click('#teams-search-results button:has-text("Follow")');
    await page.waitForFunction(() => document.getElementById('teams-search-status').textContent === 'Following Chicago Bears.');
    await page.screenshot({ path: join(shots, 'teams-1280x800.png') });

    await page.reload();
    await ready(page);
    await chooseCategory(page, 'sports');
    // No guide, schedule page or web search is set up here: the search says what it could not check.
    await page.click('#teams-open');
    await page.waitForFunction(() => document.querySelector('#my-teams-results > .game-search-status')?.textContent ===
      'No matching channels or games found in the sources checked. Web search was unavailable for some teams.', null, { timeout: 20_000 });
    await page.screenshot({ path: join(shots, 'my-teams-1280x800.png') });
    await page.click('#my-teams-results button:has-text("Back to channels")');
    await page.waitForSelector('#my-teams-results', { state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'teams-open');
    // Escape closes the results area the same way.
    await page.click('#teams-open');
    await page.waitForSelector('#my-teams-results', { state: 'visible' });
    await page.keyboard.press('Escape');
    await page.waitForSelector('#my-teams-results', { state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'teams-open');

    await page.click('#teams-open');
    await page.click('#my-teams-results button[aria-label="Open My Teams"]');
    await page.waitForSelector('#teams-dialog[open]');
    assert.deepEqual(await page.locator('#teams-mine .teams-row-name').evaluateAll((rows) => rows.map((row) => row.firstChild.textContent)), ['Chicago Bears']);
    await page.click('#teams-manage');
    await page.click('#teams-followed button:has-text("Remove")');
    await page.waitForFunction(() => document.getElementById('teams-followed-status').textContent === 'Stopped following Chicago Bears.');
    await page.context().close();
  });
});
