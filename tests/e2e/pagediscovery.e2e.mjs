// "Find sources" end to end: real zorvex --serve and its page in headless Chromium. A loopback
// server serves a web page that links a loopback playlist; the page is read through the core's
// page inspection, its references listed, and the chosen playlist reviewed as a draft source in
// the scan dialog. Nothing is saved on the way.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { bins, freshHome, invokeValue, openLibrary, outputDir, startBridge, useBrowser } from './support.mjs';
import { deadAddress } from './player_media.mjs';

// One browser for every part of this file: each page has a fresh context of its own.
const shared = useBrowser();

describe('finding sources on a web page through the bridge', () => {
  let bridge;
  let site;
  let base;
  const requests = [];

  before(async () => {
    // The playlist's streams never answer.
    const dead = new URL(await deadAddress()).port;
    const pages = {
      '/channels.html': ['text/html; charset=utf-8', `<!doctype html><html><head><title>TV links</title>
        <link rel="stylesheet" href="/style.css"></head><body>
        <noscript><a href="/hidden.m3u">Hidden</a></noscript>
        <p><a href="/list.m3u?set=1&amp;kind=tv">Loopback playlist</a> and again <a href="/list.m3u?set=1&amp;kind=tv">Loopback playlist</a></p>
        <a href="/about&copy;.html">About</a>
        <video src="/live/stream.m3u8" type="application/vnd.apple.mpegurl"></video>
        </body></html>`],
      '/list.m3u': ['audio/x-mpegurl', '#EXTM3U\n' +
        `#EXTINF:-1 group-title="News",Page News\nhttp://127.0.0.1:${dead}/news.m3u8\n` +
        `#EXTINF:-1 group-title="Sports",Page Sports\nhttp://127.0.0.1:${dead}/sports.m3u8\n`],
    };
    site = createServer((request, response) => {
      requests.push(request.url);
      // Never answers: the scan is cancelled from the dialog.
      if (request.url === '/slow.html') return;
      const found = pages[new URL(request.url, 'http://x').pathname];
      response.writeHead(found ? 200 : 404, { 'Content-Type': found ? found[0] : 'text/plain' });
      response.end(found ? found[1] : 'missing');
    });
    site.listen(0, '127.0.0.1');
    await once(site, 'listening');
    base = `http://127.0.0.1:${site.address().port}`;
    const session = freshHome();
    session.env.VYT_DATA_DIR = join(session.home, 'data');
    bridge = await startBridge(bins.zorvex, [], session);
  });
  after(async () => {
    await bridge?.stop();
    site?.close();
  });

  const openApp = (viewport) => openLibrary(shared.browser, bridge.address, viewport);

  /** Add channels, then Find sources; on a phone "Add channels" sits in the search and filter dialog. */
  async function openFinder(page) {
    if (await page.isVisible('#phone-filter-button')) await page.click('#phone-filter-button');
    await page.click('#import-button');
    await page.waitForSelector('#scan-dialog[open]');
    await page.click('#scan-find-sources');
    await page.waitForSelector('#website-discovery-dialog[open]');
  }

  async function scanWebsite(page) {
    await page.fill('#website-url', `${base}/channels.html#top`);
    await page.check('#website-allow-http');
    await page.click('#website-scan');
    await page.waitForFunction(() => document.getElementById('website-discovery-dialog').dataset.websiteState === 'list',
      null, { timeout: 30_000 });
  }

  const text = (page, selector) => page.textContent(selector);
  const rows = (page) => page.$$eval('#website-candidates li', (items) => items.map((item) =>
    [...item.querySelectorAll('span')].map((span) => span.textContent)));

  it('lists the references of one page and reviews the chosen playlist as a draft source', async () => {
    const page = await openApp({ width: 1280, height: 800 });
    if (await page.isVisible('#phone-filter-button')) await page.click('#phone-filter-button');
    await page.click('#import-button');
    await page.waitForSelector('#scan-dialog[open]');
    await page.screenshot({ path: join(outputDir, 'pagediscovery-import-1280x800.png') });
    await page.click('#scan-find-sources');
    await page.waitForSelector('#website-discovery-dialog[open]');
    assert.equal(await page.isVisible('#scan-dialog'), false);
    assert.equal(await text(page, '#website-status'), 'Scan this page to find possible sources.');
    assert.equal(await text(page, '#website-count'), 'No sources found yet');
    await page.screenshot({ path: join(outputDir, 'pagediscovery-setup-1280x800.png') });

    // An http page needs the explicit permission before anything is read.
    await page.fill('#website-url', `${base}/channels.html`);
    await page.click('#website-scan');
    await page.waitForSelector('#website-alert:not([hidden])');
    assert.equal(await text(page, '#website-status'), 'Scan failed.');
    assert.equal(await text(page, '#website-alert'), 'Allow unencrypted HTTP explicitly for this website first.');
    assert.deepEqual(requests, []);

    const workers = [];
    page.on('worker', (worker) => workers.push(worker.url()));
    await scanWebsite(page);
    assert.deepEqual(requests, ['/channels.html']);
    assert.ok(workers.some((url) => /\/page-worker-[^/]+\.js$/.test(url)), workers.join('\n'));
    assert.equal(await text(page, '#website-status'), '3 possible sources found. Choose one to review.');
    assert.equal(await text(page, '#website-count'), '3 possible sources · Page 1 of 1');
    assert.deepEqual(await rows(page), [
      ['127.0.0.1:' + site.address().port, `127.0.0.1:${site.address().port} · Link`],
      ['Loopback playlist', `127.0.0.1:${site.address().port} · Link`],
      ['127.0.0.1:' + site.address().port, `127.0.0.1:${site.address().port} · Media reference`],
    ]);
    assert.equal(await page.isDisabled('#website-review'), true);
    await page.screenshot({ path: join(outputDir, 'pagediscovery-list-1280x800.png') });

    await page.check('[aria-label="Select source Loopback playlist"]');
    await page.click('#website-review');
    await page.waitForSelector('#scan-dialog[open]');
    assert.equal(await page.isVisible('#website-discovery-dialog'), false);
    await page.waitForFunction(
      () => !window.__ZORV_SCAN__.busy && document.getElementById('scan-dialog').dataset.scanState === 'results',
      null, { timeout: 120_000 },
    );
    assert.equal(await page.inputValue('#scan-address'), `${base}/list.m3u?set=1&kind=tv`);
    assert.equal(await page.isChecked('#allow-http'), true);
    assert.match(await text(page, '#scan-source-outcomes'), /^Loopback playlist: completed · 2 matches/);
    await page.check('#scan-show-all');
    const channels = await page.$$eval('#scan-results li', (items) => items.map((item) => item.textContent.split(' · ')[0]));
    assert.deepEqual(channels, ['Page News', 'Page Sports']);
    await page.screenshot({ path: join(outputDir, 'pagediscovery-review-1280x800.png') });

    // Reviewing is not saving: the library keeps no source.
    const stored = await invokeValue(page, 'read_record_pair');
    assert.equal(stored.catalog === null ? 0 : JSON.parse(stored.catalog).sources.length, 0);
    await page.context().close();
  });

  it('fits a phone screen and pages its actions through the action selector', async () => {
    const page = await openApp({ width: 360, height: 480 });
    await openFinder(page);
    await page.screenshot({ path: join(outputDir, 'pagediscovery-setup-360x480.png') });
    await scanWebsite(page);
    assert.equal(await text(page, '#website-count'), '3 possible sources · Page 1 of 1');
    await page.screenshot({ path: join(outputDir, 'pagediscovery-list-360x480.png') });
    const overflow = await page.$eval('#website-discovery-dialog', (dialog) => dialog.scrollWidth - dialog.clientWidth);
    assert.ok(overflow <= 0, `dialog overflows by ${overflow}px`);

    await page.selectOption('#website-action', 'change');
    await page.click('#website-action-run');
    assert.equal(await text(page, '#website-count'), 'No sources found yet');
    assert.equal(await text(page, '#website-status'), 'Scan this page to find possible sources.');

    // A page that never answers is cancelled through the core by the action selector.
    await page.fill('#website-url', `${base}/slow.html`);
    await page.click('#website-scan');
    await page.waitForFunction(() => document.getElementById('website-status').textContent === 'Reading this page…');
    for (let waited = 0; !requests.includes('/slow.html'); waited += 50) {
      assert.ok(waited < 10_000, 'the core never asked for the slow page');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await page.selectOption('#website-action', 'cancel');
    await page.click('#website-action-run');
    await page.waitForFunction(() => document.getElementById('website-discovery-dialog').dataset.websiteState === 'setup');
    assert.equal(await text(page, '#website-status'), 'Scan canceled.');
    assert.equal(await page.isEnabled('#website-scan'), true);

    // Going to the background stops a running read with its own sentence.
    await page.click('#website-scan');
    await page.waitForFunction(() => document.getElementById('website-status').textContent === 'Reading this page…');
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('native-app-background',
      { detail: { schemaVersion: 1, sequence: 1, foreground: false } })));
    assert.equal(await text(page, '#website-status'),
      'Website operation canceled while the app was in the background. Reviewed sources retained; retry when ready.');
    assert.equal(await page.getAttribute('#website-discovery-dialog', 'data-website-state'), 'setup');
    await page.selectOption('#website-action', 'close');
    await page.click('#website-action-run');
    await page.waitForSelector('#website-discovery-dialog:not([open])', { state: 'attached' });
    await page.context().close();
  });
});

// The browser preview reads the page itself: the built page and the website share one loopback
// origin, a second origin without cross-origin headers stands for an ordinary foreign site.
describe('finding sources in the browser preview', () => {
  const dist = join(process.cwd(), 'dist');
  const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  let preview;
  let foreign;
  let origin;
  let foreignOrigin;

  const listen = async (server) => {
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    return `http://127.0.0.1:${server.address().port}`;
  };

  before(async () => {
    preview = createServer((request, response) => {
      const path = new URL(request.url, 'http://x').pathname;
      if (path === '/site/channels.html') {
        return void response.writeHead(200, { 'Content-Type': 'text/html' })
          .end('<!doctype html><a href="list.m3u">Preview playlist</a><audio src="/radio.aac"></audio>');
      }
      if (path === '/site/many.html') {
        const links = Array.from({ length: 120 }, (_, i) => `<a href="/list${i}.m3u">List ${i + 1}</a>`).join('');
        return void response.writeHead(200, { 'Content-Type': 'text/html' }).end(`<!doctype html>${links}`);
      }
      if (path === '/site/old') return void response.writeHead(302, { Location: '/site/channels.html' }).end();
      const file = normalize(join(dist, path === '/' ? 'index.html' : path));
      if (!file.startsWith(dist)) return void response.writeHead(403).end();
      let body;
      try {
        body = readFileSync(file);
      } catch {
        return void response.writeHead(404).end();
      }
      response.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
    });
    foreign = createServer((request, response) => response.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><a href="/x">X</a>'));
    origin = await listen(preview);
    foreignOrigin = await listen(foreign);
  });
  after(async () => {
    preview?.close();
    foreign?.close();
  });

  it('reads a page of its own origin and names what a browser cannot read', async () => {
    const page = await (await shared.browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    page.on('pageerror', (error) => console.error('page error:', error.message));
    await page.goto(origin);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await page.click('#import-button');
    await page.waitForSelector('#scan-dialog[open]');
    await page.fill('#scan-address', `${origin}/site/channels.html`);
    await page.click('#scan-find-sources');
    await page.waitForSelector('#website-discovery-dialog[open]');
    assert.equal(await page.inputValue('#website-url'), `${origin}/site/channels.html`);
    await page.check('#website-allow-http');

    const scan = async (address) => {
      await page.fill('#website-url', address);
      await page.click('#website-scan');
      await page.waitForFunction(() => document.getElementById('website-discovery-dialog').dataset.websiteState !== 'scanning',
        null, { timeout: 30_000 });
      return [await page.textContent('#website-status'), await page.textContent('#website-alert')];
    };
    assert.deepEqual(await scan(`${origin}/site/channels.html`), ['2 possible sources found. Choose one to review.', '']);
    assert.deepEqual(await page.$$eval('#website-candidates li', (items) => items.map((item) => item.textContent)), [
      `Preview playlist${origin.slice(7)} · Link`, `${origin.slice(7)}${origin.slice(7)} · Media reference`,
    ]);
    // 120 candidates in pages of 50, paged through the action selector.
    const run = async (action) => {
      await page.selectOption('#website-action', action);
      await page.click('#website-action-run');
    };
    await run('change');
    assert.deepEqual(await scan(`${origin}/site/many.html`), ['120 possible sources found. Choose one to review.', '']);
    const shown = async () => [await page.textContent('#website-count'),
      await page.$$eval('#website-candidates .website-candidate-title', (titles) => [titles.length, titles[0].textContent, titles.at(-1).textContent])];
    assert.deepEqual(await shown(), ['120 possible sources · Page 1 of 3', [50, 'List 1', 'List 50']]);
    assert.equal(await page.$eval('#website-action option[value="previous"]', (option) => option.disabled), true);
    await run('next');
    await run('next');
    assert.deepEqual(await shown(), ['120 possible sources · Page 3 of 3', [20, 'List 101', 'List 120']]);
    assert.equal(await page.$eval('#website-action option[value="next"]', (option) => option.disabled), true);
    await run('previous');
    assert.deepEqual(await shown(), ['120 possible sources · Page 2 of 3', [50, 'List 51', 'List 100']]);
    await page.check('[aria-label="Select source List 77"]');
    assert.equal(await page.isEnabled('#website-review'), true);

    await run('change');
    assert.deepEqual(await scan(`${origin}/site/old`),
      ['Scan failed.', 'This browser cannot inspect the redirect safely. Enter the final website URL or use the native app.']);
    assert.deepEqual(await scan(`${foreignOrigin}/`),
      ['Scan failed.', 'The website could not be read. Check browser cross-origin access or use the native app.']);
    await page.context().close();
  });
});
