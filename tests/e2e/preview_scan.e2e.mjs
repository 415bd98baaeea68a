// Adding channels in the browser preview: the built page served from dist/ with no core behind
// it. A playlist on a loopback server of another origin (which allows the page to read it) lists
// one stream that answers and one whose port is closed; the page reads the playlist and checks
// both streams with its own fetch, saves only the one that answered to its indexed database
// through the record-transaction worker, and finds it there again after a reload.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { closedPort, launchBrowser, outputDir, serveDist, storedRecords, useStreamServer } from './support.mjs';

const CORS = { 'Access-Control-Allow-Origin': '*' };
const lists = {};
const streams = useStreamServer((request, response) => {
  const body = lists[request.url];
  if (body === undefined) return false;
  response.writeHead(200, { ...CORS, 'Content-Type': 'audio/x-mpegurl' });
  response.end(body);
  return true;
}, CORS);

const entry = (name, address) => `#EXTINF:-1 group-title="News",${name}\n${address}\n`;
const listedNames = (page) => page.$$eval('#channel-rows .channel-row .media-result-title', (titles) => titles.map((t) => t.textContent));
const ready = (page) => page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
const statusReads = (page, text) => page.waitForFunction(
  (wanted) => document.getElementById('scan-status').textContent === wanted, text, { timeout: 60_000 })
  .catch(async () => assert.equal(await page.textContent('#scan-status'), text));

describe('scanning a playlist in the browser preview', () => {
  let server;
  let browser;
  before(async () => {
    server = await serveDist();
    browser = await launchBrowser();
    lists['/tv.m3u'] = '#EXTM3U\n' + entry('Alpha Live', `${streams.base}/live/alpha.ts`) +
      entry('Bravo Gone', `http://127.0.0.1:${await closedPort()}/live/bravo.ts`);
  });
  after(async () => {
    await browser?.close();
    server?.close();
  });

  it('saves only the channel whose stream answered and keeps it after a reload', async () => {
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    const failures = [];
    page.on('pageerror', (error) => failures.push(error.message));
    const workers = [];
    page.on('worker', (worker) => workers.push(worker.url()));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await ready(page);
    assert.equal(await page.evaluate(() => window.__ZORVEX_INSTALLED__ === true), false);

    await page.click('#import-button');
    await page.waitForSelector('#scan-dialog[open]');
    await page.fill('#scan-address', `${streams.base}/tv.m3u`);
    await page.check('#allow-http');
    await page.click('#scan-run');
    await page.waitForFunction(
      () => !window.__ZORV_SCAN__.busy && document.getElementById('scan-dialog').dataset.scanState === 'results', null, { timeout: 60_000 });
    assert.equal(await page.textContent('#scan-status'), '1 channels responded. 1 could not be verified. Save to add the responding channels.');
    await page.screenshot({ path: join(outputDir, 'preview-scan-results.png') });

    await page.click('#scan-save');
    await statusReads(page, 'Selected channels saved. 1 channel added or updated.');
    assert.ok(workers.some((url) => /record_transaction/.test(url)), `no record-transaction worker among ${workers.join(', ')}`);
    const stored = await storedRecords(page);
    const catalog = JSON.parse(stored.catalog);
    assert.deepEqual(catalog.channels.map((channel) => [channel.name, channel.urls]), [['Alpha Live', [`${streams.base}/live/alpha.ts`]]]);
    assert.deepEqual(catalog.sources.map((source) => [source.location, source.allowHttp]), [[`${streams.base}/tv.m3u`, true]]);
    assert.deepEqual(JSON.parse(stored.preferences).sources.map((source) => source.location), [`${streams.base}/tv.m3u`]);
    // The check that let the channel in is kept as this browser's own.
    const health = JSON.parse(stored.health).records;
    assert.deepEqual(health.map((record) => [record.channelId, record.platform, record.verdict]),
      [[catalog.channels[0].id, 'browser-local', 'Reachable']]);
    assert.equal(stored.catalogRevision, '1');

    await page.click('#scan-close');
    await page.waitForFunction(() => document.getElementById('channel-count').textContent === '1 channel', null, { timeout: 30_000 });
    assert.deepEqual(await listedNames(page), ['Alpha Live']);

    await page.reload();
    await ready(page);
    await page.waitForFunction(() => document.getElementById('channel-count').textContent === '1 channel', null, { timeout: 30_000 });
    assert.deepEqual(await listedNames(page), ['Alpha Live']);
    await page.screenshot({ path: join(outputDir, 'preview-scan-reloaded.png') });
    assert.deepEqual(await storedRecords(page), stored);
    assert.deepEqual(failures, []);
    await page.context().close();
  });
});
