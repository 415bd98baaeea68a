// The LAN sharing panel in Chromium with a stand-in core: a core without the share server fails
// the start with the panel's start text; one that answers shows the address, the invitation, the
// phone scope and the connected devices. Screenshots at desktop size and 360 x 480.
import { strict as assert } from 'node:assert';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { build, preview } from 'vite';
import { launchBrowser } from './support.mjs';

const root = join(process.cwd(), 'tests', 'e2e', 'lanpanel');
const output = process.env.ZORVEX_E2E_OUTPUT ?? join(process.cwd(), 'build', 'tests', 'e2e', 'output');
let outDir;
let server;
let browser;

before(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'zorvex-lanpanel-'));
  const config = { root, configFile: false, logLevel: 'error', build: { outDir, emptyOutDir: true }, preview: { host: '127.0.0.1', port: 0 } };
  await build(config);
  server = await preview(config);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

const address = () => server.resolvedUrls.local[0];

async function shoot(page, name) {
  mkdirSync(output, { recursive: true });
  for (const [size, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 360, height: 480 }]]) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: join(output, `lanpanel-${name}-${size}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

test('a core without the share server fails the start with the panel\'s text', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`${address()}?core=refusing`);
  await page.waitForFunction(() => document.querySelector('[name="certPath"]').value !== '');
  assert.equal(await page.textContent('.lan-sharing-status'), 'Sharing is off');
  await page.click('[data-sharing="start"]');
  await page.waitForFunction(() => document.querySelector('.lan-sharing-status').textContent === 'Sharing: failed');
  assert.equal(await page.textContent('.lan-sharing-alert'), 'Sharing could not start. Check the selected interface, port, certificate and client trust.');
  assert.equal(await page.isEnabled('[data-sharing="start"]'), true);
  assert.equal(await page.isVisible('.lan-sharing-live'), false);
  await shoot(page, 'failed');
  // A refused address never reaches the core.
  await page.fill('[name="bindAddress"]', '192.169.1.2');
  await page.click('[data-sharing="start"]');
  await page.waitForFunction(() => document.querySelector('.lan-sharing-alert').textContent === 'Choose a private IPv4 interface address.');
  assert.equal(await page.evaluate(() => window.sharingCalls.filter(([command]) => command === 'start_server').length), 1);
  await page.close();
});

test('a started session shows its address, invitations, phone scope and devices', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(address());
  await page.waitForFunction(() => document.querySelector('[name="certPath"]').value !== '');
  await page.click('[data-sharing="start"]');
  await page.waitForFunction(() => document.querySelector('.lan-sharing-status').textContent === 'Sharing is on');
  assert.equal(await page.textContent('.lan-sharing-address'), 'Open https://192.168.1.20:8443 on your device');
  assert.match(await page.textContent('.lan-sharing-invitation'), /^View-only invitation: (3f){32} \(single use; expires in two minutes\)$/);
  assert.equal(await page.evaluate(() => document.querySelector('.lan-sharing-setup').open), false);
  await page.evaluate(() => { window.sharingReads.channels = 0; });
  await page.fill('[name="scopeSearch"]', 'news');
  assert.equal(await page.locator('[name="scope"] option').count(), 50);
  // One search of the channel list for the edit.
  assert.equal(await page.evaluate(() => window.sharingReads.channels), 1);
  await page.selectOption('[name="scope"]', ['ch-1', 'ch-2']);
  assert.equal(await page.textContent('.lan-sharing-scope-status'), '53 matches; showing up to 50. 2 channels selected.');
  await page.click('[data-sharing="invite-controller"]');
  await page.waitForFunction(() => document.querySelector('.lan-sharing-invitation').textContent.startsWith('Phone controller invitation: '));
  const invite = await page.evaluate(() => window.sharingCalls.find(([command]) => command === 'sharing_invite')[1]);
  assert.deepEqual(invite, { controller: true, channelIds: ['ch-1', 'ch-2'], channelLabels: [{ id: 'ch-1', name: 'News channel 1' }, { id: 'ch-2', name: 'News channel 2' }] });
  await page.click('[data-sharing="refresh"]');
  await page.waitForFunction(() => document.querySelectorAll('.lan-sharing-viewers li').length === 2);
  await shoot(page, 'sharing');
  await page.click('[data-sharing="stop"]');
  await page.waitForFunction(() => document.querySelector('.lan-sharing-status').textContent === 'Sharing is off');
  assert.equal(await page.isVisible('.lan-sharing-live'), false);
  await page.close();
});
