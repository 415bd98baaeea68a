// The LAN sharing panel in the page on the bridge (this build's platform "linux"): start-up builds
// it into the settings; until the core's share server answers, a start ends with the panel's
// start failure text and the panel can be started again. Screenshots at desktop size and 360 x 480.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { bins, freshHome, openLibrary, outputDir, startBridge, useBrowser } from './support.mjs';

describe('the LAN sharing panel in the page', () => {
  const shared = useBrowser();
  const running = {};
  before(async () => {
    running.bridge = await startBridge(bins.zorvex, [], freshHome());
    running.page = await openLibrary(shared.browser, running.bridge.address);
  });
  after(async () => {
    await running.page?.context().close();
    await running.bridge?.stop();
  });

  it('is built into the settings and says a start the core cannot carry out', async () => {
    const { page } = running;
    await page.click('#settings-button');
    await page.click('#settings-section');
    await page.click('[data-settings-section="sharing"]');
    const panel = page.locator('#sharing-settings .lan-sharing');
    await panel.waitFor();
    assert.equal(await panel.getAttribute('aria-label'), 'Encrypted LAN sharing');
    assert.equal(await page.textContent('.lan-sharing-status'), 'Sharing is off');
    assert.equal(await page.isDisabled('[data-sharing="stop"]'), true);
    await page.fill('[name="bindAddress"]', '127.0.0.1');
    await page.fill('[name="port"]', '8443');
    await page.fill('[name="certPath"]', '/tmp/zorvex-lan.crt');
    await page.fill('[name="keyPath"]', '/tmp/zorvex-lan.key');
    await page.click('[data-sharing="start"]');
    await page.waitForFunction(() => document.querySelector('.lan-sharing-status').textContent === 'Sharing: failed');
    assert.equal(await page.textContent('.lan-sharing-alert'), 'Sharing could not start. Check the selected interface, port, certificate and client trust.');
    assert.equal(await page.isEnabled('[data-sharing="start"]'), true);
    mkdirSync(outputDir, { recursive: true });
    for (const [size, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 360, height: 480 }]]) {
      await page.setViewportSize(viewport);
      await page.locator('.lan-sharing-alert').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(outputDir, `lansharing-settings-${size}.png`) });
    }
  });
});
