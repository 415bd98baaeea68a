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
    await settled(page, () => document.querySelectorAll('.paid-guide .zv-timeline-row').length >= 3);
    const all = await rows(page);
    // Every fifth channel has no guide id; the others have listings, ordinary shows among them.
    assert.ok(all.length >= 4, JSON.stringify(all));
    assert.ok(all.some((row) => row.cells.some((cell) => cell.startsWith('Show '))), JSON.stringify(all));
  });

  it('lists under Sports with Soccer chosen only the channel of the matches, and on it the matches alone', async () => {
    const { page } = running;
    await page.click('.paid-guide .zv-timeline-filter[aria-label="Sports"]');
    await page.locator('.paid-guide #zv-timeline-sports-sport').selectOption('soccer');
    await settled(page, () => {
      const names = [...document.querySelectorAll('.paid-guide .zv-timeline-row .zv-card-name')].map((n) => n.textContent);
      return names.length === 1 && names[0] === 'Channel 3' && document.querySelectorAll('.paid-guide .zv-timeline-cell').length > 0;
    }).catch(async (error) => {
      throw new Error(`${error.message}\nrows: ${JSON.stringify(await rows(page))}\nstatus: ${await page.textContent('.paid-guide .zv-timeline-status')}`);
    });
    const [row] = await rows(page);
    assert.ok(row.cells.length >= 1);
    for (const cell of row.cells) assert.ok(cell.includes(MATCH) && !cell.includes('Show 3.'), cell);
    await page.screenshot({ path: join(outputDir, 'paid-guide-sports-1280x800.png') });
    await page.click('.paid-guide .zv-timeline-filter[aria-label="All channels"]');
    await settled(page, () => document.querySelectorAll('.paid-guide .zv-timeline-row').length >= 4);
  });
});
