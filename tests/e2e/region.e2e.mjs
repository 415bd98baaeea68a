// The region settings end to end. In the installed page (zorvex --serve in headless Chromium) a
// country saved without a postal code needs no lookup, and a saved manual region keeps an IP
// suggestion from being looked up at all. In the browser preview (dist/ from a loopback server)
// the page's own fetch asks the lookup services named in its settings; the browser answers those
// requests itself and refuses every other address off this machine.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { bins, freshHome, launchBrowser, outputDir, serveDist, shellInvoke, startBridge, useBrowser } from './support.mjs';

const { openPage } = useBrowser();

const text = (page, selector) => page.locator(selector).innerText();
// A fresh home has no preferences document until the first setting is saved.
const savedRegion = async (page) => (JSON.parse((await shellInvoke(page, 'read_record_pair')).value.preferences) ?? {}).preferredRegion;
const status = (page, wanted) => page.waitForFunction((line) => document.getElementById('region-status').textContent === line, wanted);
const previewReady = (page) => page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });

async function saveRegion(page, country, postal, wanted) {
  await page.selectOption('#region-country', country);
  await page.fill('#region-postal', postal);
  await page.click('#save-region');
  await status(page, wanted);
}

async function openSources(page) {
  await page.click('#settings-button');
  await page.click('#settings-section');
  await page.click('[data-settings-section="sources"]');
}

describe('region settings', () => {
  const running = {};
  before(async () => {
    running.bridge = await startBridge(bins.zorvex, [], freshHome());
    running.page = await openPage(running.bridge.address);
    await running.page.waitForSelector('#app[data-ready="true"]', { timeout: 15000 });
  });
  after(async () => {
    await running.page?.context().close();
    await running.bridge?.stop();
  });

  it('saves a country, keeps it over an IP suggestion and clears it', async () => {
    const { page } = running;
    await openSources(page);
    assert.equal(await text(page, '#region-status'), 'No region selected.');
    assert.equal(await page.getByRole('combobox', { name: 'Region country' }).inputValue(), '');
    const choices = await page.$$eval('#region-country option', (options) => options.map((o) => [o.value, o.textContent]));
    assert.deepEqual(choices[0], ['', 'Choose country']);
    assert.ok(choices.some(([code]) => code === 'UK'), 'the United Kingdom is offered as UK');

    await page.click('#save-region');
    await status(page, 'Location could not be saved. Check the country and postal code, or try again.');
    assert.equal(await savedRegion(page), undefined);

    await page.selectOption('#region-country', 'CA');
    await page.click('#save-region');
    await status(page, 'CA first. Other channels remain available.');
    assert.deepEqual(await savedRegion(page), { country: 'CA', origin: 'manual' });

    await page.click('#suggest-region');
    await status(page, 'Your saved region takes priority. Clear it to use an IP suggestion.');
    assert.deepEqual(await savedRegion(page), { country: 'CA', origin: 'manual' });

    const block = page.locator('.region-settings');
    await block.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(outputDir, 'region-1280x800.png') });
    await page.setViewportSize({ width: 360, height: 480 });
    await block.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(outputDir, 'region-360x480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });

    // The dialog shows the saved region again when it is opened anew.
    await page.keyboard.press('Escape');
    await openSources(page);
    assert.equal(await page.locator('#region-country').inputValue(), 'CA');
    assert.equal(await text(page, '#region-status'), 'CA first. Other channels remain available.');

    await page.click('#clear-region');
    await status(page, 'No region selected.');
    assert.equal(await savedRegion(page), undefined);
    assert.equal(await page.locator('#region-country').inputValue(), '');
    await page.keyboard.press('Escape');
  });
});

describe('region settings in the browser preview', () => {
  const answers = new Map();
  const asked = [];
  let server;
  let browser;
  let page;
  before(async () => {
    server = await serveDist();
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.addInitScript(() => {
      localStorage.setItem('zorvex.postalLookupAddress', 'https://postal.test/lookup');
      localStorage.setItem('zorvex.ipLocationAddress', 'https://ip.test/json/');
    });
    await page.route(() => true, (route) => {
      const url = new URL(route.request().url());
      if (url.hostname === '127.0.0.1') return route.continue();
      const answer = answers.get(`${url.origin}${url.pathname}`);
      if (answer === undefined) return route.abort('addressunreachable');
      asked.push(url.href);
      return route.fulfill({ status: 200, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: answer });
    });
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await previewReady(page);
  });
  after(async () => {
    await browser?.close();
    server?.closeAllConnections();
    server?.close();
  });

  it('matches a postal code, suggests from the IP address and keeps the choice after a reload', async () => {
    // A postal code whose places lie in two states gives the country alone.
    answers.set('https://postal.test/lookup/us/10001', JSON.stringify({
      'country abbreviation': 'US', places: [{ 'state abbreviation': 'NY' }, { 'state abbreviation': 'NJ' }],
    }));
    answers.set('https://postal.test/lookup/gb/SW1A%201AA', JSON.stringify({
      'country abbreviation': 'GB', places: [{ 'state abbreviation': 'ENG' }],
    }));
    answers.set('https://ip.test/json/', JSON.stringify({ country_code: 'us', region_code: 'ny', city: 'Albany' }));
    await openSources(page);

    await saveRegion(page, 'US', '10001', 'US first. Other channels remain available.');

    await saveRegion(page, 'UK', 'SW1A 1AA', 'UK · UK-ENG first. Other channels remain available.');

    await page.click('#suggest-region');
    await status(page, 'Your saved region takes priority. Clear it to use an IP suggestion.');
    await page.click('#clear-region');
    await status(page, 'No region selected.');
    await page.click('#suggest-region');
    await status(page, 'US · US-NY first (approximate IP location). Other channels remain available.');
    assert.deepEqual(asked, ['https://postal.test/lookup/us/10001', 'https://postal.test/lookup/gb/SW1A%201AA', 'https://ip.test/json/']);

    await page.reload();
    await previewReady(page);
    await openSources(page);
    assert.equal(await text(page, '#region-status'), 'US · US-NY first (approximate IP location). Other channels remain available.');
    assert.equal(await page.locator('#region-country').inputValue(), 'US');
  });

  it('says when an answer is too large or cannot be matched', async () => {
    answers.set('https://postal.test/lookup/us/99999', JSON.stringify({ 'country abbreviation': 'US', places: [], pad: 'x'.repeat(40_000) }));
    answers.set('https://postal.test/lookup/us/00000', JSON.stringify({ 'country abbreviation': 'CA', places: [{ 'state abbreviation': 'ON' }] }));
    await saveRegion(page, 'US', '99999', 'Location response is too large.');
    await page.fill('#region-postal', '00000');
    await page.click('#save-region');
    await status(page, 'Location could not be saved. Check the country and postal code, or try again.');
    await page.screenshot({ path: join(outputDir, 'region-preview-1280x800.png') });
  });

  it('asks the built-in lookup services when no address is set', async () => {
    const builtIn = new Map([
      ['https://api.zippopotam.us/fr/75001', { 'country abbreviation': 'FR', places: [{ 'state abbreviation': 'IDF' }] }],
      ['https://ipapi.co/json/', { country_code: 'de', region_code: 'be' }],
    ]);
    const defaults = [];
    const fresh = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    // As on a new installation: nothing set, whatever the test helpers put there.
    await fresh.addInitScript(() => {
      localStorage.removeItem('zorvex.postalLookupAddress');
      localStorage.removeItem('zorvex.ipLocationAddress');
    });
    // The browser answers the services itself; nothing leaves this machine.
    await fresh.route(() => true, (route) => {
      const url = new URL(route.request().url());
      if (url.hostname === '127.0.0.1') return route.continue();
      const answer = builtIn.get(url.href);
      if (answer === undefined) return route.abort('addressunreachable');
      defaults.push(url.href);
      return route.fulfill({ status: 200, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: JSON.stringify(answer) });
    });
    await fresh.goto(`http://127.0.0.1:${server.address().port}/`);
    await previewReady(fresh);
    await openSources(fresh);
    await fresh.click('#suggest-region');
    await status(fresh, 'DE · DE-BE first (approximate IP location). Other channels remain available.');
    await saveRegion(fresh, 'FR', '75001', 'FR · FR-IDF first. Other channels remain available.');
    assert.deepEqual(defaults, ['https://ipapi.co/json/', 'https://api.zippopotam.us/fr/75001']);
    await fresh.context().close();
  });
});
