// From a scan to a connected guide, end to end: real zorvex --serve and its page in headless
// Chromium. A playlist on a loopback server announces its guide in its header; the scan saves
// its channels, after which the automatic guide build captures them, reads the playlist's guide
// link and leaves it alone (it needs the user's HTTP permission). The guide page's Find runs the
// build again and, in setup, lists the link; the user chooses it, allows HTTP, previews and saves,
// and the timeline shows the channels' programmes.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { bins, freshHome, outputDir, startBridge, useBrowser } from './support.mjs';
import { makeMedia, startMediaServer } from './player_media.mjs';
import { makeGuide, useGuideServer } from './guide_server.mjs';
import { chooseDropdown } from './guide_page_support.mjs';

const shared = useBrowser();
const guides = useGuideServer();

const GUIDE_CHANNELS = [
  { id: 'alpha.scan', names: ['Alpha News'] },
  { id: 'bravo.scan', names: ['Bravo Sports'] },
];
const GUIDE = makeGuide({ channels: GUIDE_CHANNELS, hoursAfter: 12 });
const entry = (id, name, group, address) => `#EXTINF:-1 tvg-id="${id}" group-title="${group}",${name}\n${address}\n`;
const SIZES = [{ name: 'desktop', width: 1280, height: 800 }, { name: 'phone', width: 360, height: 480 }];

const guideState = (page) => page.evaluate(() => JSON.stringify({
  refresh: document.getElementById('source-refresh-status')?.textContent,
  status: document.getElementById('guide-status')?.textContent,
  feedback: document.getElementById('guide-feedback')?.textContent,
  error: document.getElementById('guide-feedback')?.dataset.error ?? null,
  candidates: [...document.querySelectorAll('#guide-candidates button')].map((b) => b.textContent),
  notes: [...document.querySelectorAll('.zv-timeline-note')].map((n) => n.textContent),
}));

async function waitFor(page, predicate, arg, timeout = 60_000) {
  try {
    await page.waitForFunction(predicate, arg, { timeout });
  } catch (error) {
    throw new Error(`${error.message}\nguide: ${await guideState(page).catch(() => 'unreadable')}`);
  }
}

describe('a scanned playlist\'s guide reference', () => {
  let media;
  let server;
  let bridge;
  let page;
  before(async () => {
    media = await makeMedia();
    const pages = {};
    server = await startMediaServer(media, pages);
    guides.serve('/scan-guide.xml', GUIDE.xml);
    pages['/guided.m3u'] = {
      type: 'audio/x-mpegurl',
      body: `#EXTM3U x-tvg-url="${guides.base}/scan-guide.xml"\n` +
        entry('alpha.scan', 'Alpha News', 'News', server.stream('a', 'ts/index.m3u8')) +
        entry('bravo.scan', 'Bravo Sports', 'Sports', server.stream('b', 'ts/index.m3u8')),
    };
    const session = freshHome();
    session.env.VYT_DATA_DIR = join(session.home, 'data');
    bridge = await startBridge(bins.zorvex, [], session);
    page = await (await shared.browser.newContext({ viewport: SIZES[0] })).newPage();
    page.on('pageerror', (error) => console.error('page error:', error.message));
    await page.goto(bridge.address);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
  });
  after(async () => {
    await page?.context().close();
    await bridge?.stop();
    server?.close();
    media?.remove();
  });

  it('saves the scanned channels, after which the automatic build reads the link and waits for HTTP permission', async () => {
    await page.click('#import-button');
    await page.waitForSelector('#scan-dialog[open]');
    await page.fill('#scan-address', `${server.base}/guided.m3u`);
    await page.check('#allow-http');
    await page.click('#scan-run');
    await page.waitForFunction(() => !window.__ZORV_SCAN__.busy && document.getElementById('scan-dialog').dataset.scanState === 'results',
      null, { timeout: 120_000 });
    await page.click('#scan-save');
    await page.waitForFunction(() => document.getElementById('scan-status').textContent.startsWith('Selected channels saved.'),
      null, { timeout: 60_000 });
    // The build waits for the open dialog; closing it lets the build run.
    await page.click('#scan-close');
    await waitFor(page, () => /^Program guides: \d+ of \d+ sources checked · \d+ unavailable$/
      .test(document.getElementById('source-refresh-status').textContent), null);
    // The playlist was read for its guide link, the guide itself not fetched without permission.
    assert.equal(guides.requests.filter((r) => r.path === '/scan-guide.xml').length, 0);
  });

  it('runs the build from the page\'s Find, and in setup lists the playlist\'s guide link', async () => {
    await page.click('#guide-button');
    await page.waitForSelector('#guide-dialog[open]');
    await waitFor(page, () => document.getElementById('guide-status').textContent === '0 channels with listings');
    await page.click('#guide-find');
    await waitFor(page, () => /^Guide check finished.* · \d+ skipped\. Previous schedules retained; try Find again\.$/
      .test(document.getElementById('guide-feedback').textContent), null);
    await chooseDropdown(page, 'guide-view', 'sources');
    await page.click('#guide-find');
    await waitFor(page, () => document.querySelectorAll('#guide-candidates button').length > 0, null);
    const shown = await page.$$eval('#guide-candidates button', (buttons) => buttons.map((b) => b.textContent));
    const playlistName = shown.find((t) => t.endsWith(' program guide · ' + t.split(' program guide · ')[1]));
    assert.ok(playlistName, JSON.stringify(shown));
    assert.match(await page.textContent('#guide-feedback'), /^\d+ possible program guides found\. Choose one to preview\.$/);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.screenshot({ path: join(outputDir, `guidescan-found-${size.name}.png`) });
    }
    await page.setViewportSize(SIZES[0]);
    await page.click(`#guide-candidates button:text-is("${playlistName}")`);
    await waitFor(page, () => document.getElementById('guide-feedback').textContent ===
      'Guide link selected. This link requires your explicit HTTP permission before preview.');
    assert.equal(await page.inputValue('#guide-source-url'), `${guides.base}/scan-guide.xml`);
    assert.equal(await page.isChecked('#guide-source-http'), false);
  });

  it('previews and saves the link with HTTP allowed, which connects both channels', async () => {
    await page.check('#guide-source-http');
    await page.click('#guide-source-preview');
    await waitFor(page, (count) => document.getElementById('guide-preview-summary').textContent
      .startsWith(`2 guide channels · ${count} programs. `), GUIDE.programmes.length);
    await page.click('#guide-preview-save');
    await waitFor(page, () => document.getElementById('guide-feedback').textContent ===
      'Programs saved. 2 channels connected; 0 still need a guide.');
    await chooseDropdown(page, 'guide-view', 'channel');
    await waitFor(page, () => document.getElementById('guide-status').textContent ===
      '2 channels with listings');
    await waitFor(page, () => document.querySelectorAll('.zv-timeline-current').length === 2, null);
    // The build now finds the saved schedule usable rather than fetching it again.
    const fetched = guides.requests.filter((r) => r.path === '/scan-guide.xml').length;
    await page.click('#guide-find');
    await waitFor(page, () => document.getElementById('guide-feedback').textContent.startsWith('Guide check finished'), null);
    assert.equal(guides.requests.filter((r) => r.path === '/scan-guide.xml').length, fetched);
    await waitFor(page, () => document.querySelectorAll('.zv-timeline-current').length === 2, null);
  });
});
