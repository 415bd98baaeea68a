// The Paid TV guide's filters as a user meets them: an account of the loopback test provider
// whose third channel shows a football match every other hour among ordinary shows. Under
// Sports with the sport Soccer chosen, the guide lists that channel alone and, on its row, the
// matches alone; back under All every channel with listings returns.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startPaidPage, stopPaidPage } from './account_support.mjs';
import { outputDir, useBrowser } from './support.mjs';

const USER = 'filters-user-P3';
const PASSWORD = 'filters-pass-Q8';
const STREAMS = 6;
const MATCH = 'English Premier League: Arsenal v Chelsea';

describe('the Paid TV guide\'s Sports filter', () => {
  const shared = useBrowser();
  const running = {};

  before(async () => {
    await startPaidPage(shared.browser, running, { user: USER, password: PASSWORD, streams: STREAMS, sportsTitle: MATCH });
    mkdirSync(outputDir, { recursive: true });
  });
  after(() => stopPaidPage(running));

  // The rows of the Paid TV timeline: each channel's name and the titles of its drawn listings.
  const rows = (page) => page.$$eval('.paid-guide .zv-timeline-row', (nodes) => nodes.map((row) => ({
    name: row.querySelector('.zv-card-name')?.textContent,
    cells: [...row.querySelectorAll('.zv-timeline-cell')].map((cell) => cell.getAttribute('aria-label') ?? cell.textContent),
  })));
  const settled = (page, test) => page.waitForFunction(test, null, { timeout: 60_000 });

  it('opens the account\'s guide with every channel that has listings', async () => {
    const { page } = running;
    await page.click('#settings-button');
    await page.click('#account-add');
    const form = page.locator('#account-settings form');
    await form.locator('[name="account-kind"]').selectOption('xtream');
    await form.locator('[name="account-name"]').fill('Match TV');
    await form.locator('[name="account-address"]').fill(running.provider.serverUrl);
    await form.locator('[name="account-allow-http"]').check();
    await form.locator('[name="account-username"]').fill(USER);
    await form.locator('[name="account-password"]').fill(PASSWORD);
    await form.locator('button[type="submit"]').click();
    await settled(page, () => document.querySelector('#account-settings .account-status')?.textContent ===
      'Sign-in saved. Refresh channels when you are ready. No channels were imported by this save.');
    await page.locator('#account-list .account-item', { hasText: 'Match TV' }).locator('button', { hasText: 'Refresh channels' }).click();
    await settled(page, () => document.querySelector('#account-settings .account-status')?.textContent ===
      'Channel refresh finished. Review its results in your channel library.');
    await page.keyboard.press('Escape');
    await settled(page, () => !document.getElementById('paid-tv-button').hidden);
    await page.click('#paid-tv-button');
    await page.click('#guide-button');
    await settled(page, () => /^Guide from /.test(document.querySelector('.paid-guide-status')?.textContent ?? ''));
    // Every fifth channel has no guide id; the other five have listings, ordinary shows among them.
    // The rows are read in the same moment as the wait ends: the guide's next pass draws them anew.
    const names = await (await page.waitForFunction(() => {
      const drawn = [...document.querySelectorAll('.paid-guide .zv-timeline-row')];
      const shows = drawn.some((row) => [...row.querySelectorAll('.zv-timeline-cell')].some((cell) => cell.getAttribute('aria-label')?.startsWith('Show ')));
      return drawn.length === 5 && shows && drawn.map((row) => row.querySelector('.zv-card-name')?.textContent);
    }, null, { timeout: 60_000 })).jsonValue();
    assert.deepEqual(names, ['Channel 1', 'Channel 2', 'Channel 3', 'Channel 4', 'Channel 6']);
  });

  it('lists under Sports with Soccer chosen only the channel of the matches, and on it the matches alone', async () => {
    const { page } = running;
    await page.click('.paid-guide .zv-timeline-filter[aria-label="Sports"]');
    await page.locator('.paid-guide #zv-timeline-sports-sport').selectOption('soccer');
    const shown = await page.waitForFunction(() => {
      const drawn = [...document.querySelectorAll('.paid-guide .zv-timeline-row')];
      const first = drawn[0];
      if (drawn.length !== 1 || first.querySelector('.zv-card-name')?.textContent !== 'Channel 3') return false;
      const cells = [...first.querySelectorAll('.zv-timeline-cell')].map((cell) => cell.getAttribute('aria-label') ?? cell.textContent);
      return cells.length > 0 && cells;
    }, null, { timeout: 60_000 }).catch(async (error) => {
      throw new Error(`${error.message}\nrows: ${JSON.stringify(await rows(page))}\nstatus: ${await page.textContent('.paid-guide .zv-timeline-status')}`);
    });
    const row = { cells: await shown.jsonValue() };
    for (const cell of row.cells) assert.ok(cell.includes(MATCH) && !cell.includes('Show 3.'), cell);
    await page.screenshot({ path: join(outputDir, 'paid-guide-sports-1280x800.png') });
    await page.click('.paid-guide .zv-timeline-filter[aria-label="All channels"]');
    await settled(page, () => document.querySelectorAll('.paid-guide .zv-timeline-row').length === 5);
  });
});
