// The region settings end to end: the real page on zorvex --serve in headless Chromium. A
// country saved without a postal code needs no lookup, so nothing here leaves this machine;
// a saved manual region keeps an IP suggestion from being looked up at all.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { bins, freshHome, outputDir, shellInvoke, startBridge, useBrowser } from './support.mjs';

const { openPage } = useBrowser();

const text = (page, selector) => page.locator(selector).innerText();
// A fresh home has no preferences document until the first setting is saved.
const savedRegion = async (page) => (JSON.parse((await shellInvoke(page, 'read_record_pair')).value.preferences) ?? {}).preferredRegion;
const status = (page, wanted) => page.waitForFunction((line) => document.getElementById('region-status').textContent === line, wanted);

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

  const openAdvanced = async (page) => {
    await page.click('#settings-button');
    await page.click('#settings-section');
    await page.click('[data-settings-section="advanced"]');
  };

  it('saves a country, keeps it over an IP suggestion and clears it', async () => {
    const { page } = running;
    await openAdvanced(page);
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
    await openAdvanced(page);
    assert.equal(await page.locator('#region-country').inputValue(), 'CA');
    assert.equal(await text(page, '#region-status'), 'CA first. Other channels remain available.');

    await page.click('#clear-region');
    await status(page, 'No region selected.');
    assert.equal(await savedRegion(page), undefined);
    assert.equal(await page.locator('#region-country').inputValue(), '');
    await page.keyboard.press('Escape');
  });
});
