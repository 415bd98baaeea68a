// An automatic scan end to end: real zorvex --serve and its page in headless Chromium. A saved
// playlist on a loopback server lists ffmpeg streams that answer, addresses that do not and
// one whose segments never answer. "Refresh" stages it and the core checks it; "Rescan" then
// scans it inline, publishing the responding channels in batches with the scan checkpoint
// advanced in the same commit; its first save stages the candidates' addresses in the core as a
// sealed manifest. The page is reloaded mid-scan; "Finish scan" resumes from the checkpoint and
// that manifest without reading the playlist again or checking again what was already checked.
// A refused publication keeps every saved channel and says how many.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { invokeValue, launchBrowser, openLibrary, openSourceLibrary } from './support.mjs';
import { deadAddress, makeMedia, startMediaServer } from './player_media.mjs';

const shots = process.env.ZORVEX_SCAN_SHOTS;
if (shots) mkdirSync(shots, { recursive: true });

const entry = (name, group, address) => `#EXTINF:-1 group-title="${group}",${name}\n${address}\n`;

describe('an automatic scan that survives a reload', () => {
  let browser;
  let bridge;
  let media;
  let server;
  let page;
  let listFetches = 0;
  // One origin, so the checks go one at a time in this order; "Echo Stall" holds the scan for
  // its whole check time, long enough to reload the page while it runs.
  const channels = [
    ['Alpha News', 'News', 'a', 'ts/index.m3u8'],
    ['Bravo Sports', 'Sports', 'b', 'fmp4/master.m3u8'],
    ['Charlie Gone', 'News', 'c', 'none/index.m3u8'],
    ['Delta Movies', 'Movies', 'd', 'ts/index.m3u8'],
    ['Echo Stall', 'Music', 'e', 'stall/index.m3u8'],
    ['Foxtrot Weather', 'Weather', 'f', 'ts/index.m3u8'],
    ['Golf Kids', 'Kids', 'g', 'fmp4/master.m3u8'],
  ];
  const alive = ['Alpha News', 'Bravo Sports', 'Delta Movies', 'Foxtrot Weather', 'Golf Kids'];

  before(async () => {
    media = await makeMedia();
    const pages = {};
    server = await startMediaServer(media, pages);
    const list = '#EXTM3U\n' + channels.map(([name, group, token, path]) => entry(name, group, server.stream(token, path))).join('') +
      entry('Hotel Refused', 'News', await deadAddress());
    pages['/auto.m3u'] = {
      type: 'audio/x-mpegurl',
      // Counted, so a continue that reads the playlist again shows.
      get body() {
        listFetches += 1;
        return list;
      },
    };
    const source = { id: 'auto', name: 'Auto list', location: `${server.base}/auto.m3u`, kind: 'url', allowHttp: true };
    browser = await launchBrowser();
    ({ bridge, page } = await openSourceLibrary(browser, source));
  });
  after(async () => {
    await browser?.close();
    await bridge?.stop();
    server?.close();
    media?.remove();
  });

  const shoot = (target, name) => (shots ? target.screenshot({ path: join(shots, name) }) : undefined);
  const summary = (target) => invokeValue(target, 'read_scan_checkpoint_summary', { requestId: crypto.randomUUID() });
  // A rescan's first batch is saved while "Echo Stall" is still being checked.
  const batchPublished = async (target) => {
    for (const deadline = Date.now() + 60_000; ; await target.waitForTimeout(250)) {
      const saved = await summary(target);
      if (saved.checkpointStatus === 'valid' && saved.published >= 3 && saved.checked < 8) return;
      assert.ok(Date.now() < deadline, `no batch published: ${JSON.stringify(saved)}`);
    }
  };
  const storedNames = async (target) => JSON.parse((await invokeValue(target, 'read_record_pair')).catalog).channels.map((c) => c.name);

  it('publishes in batches while it checks and resumes from its checkpoint after a reload', async () => {
    // Refresh stages the playlist and the core checks it; then a rescan runs the page's own scan.
    await page.click('#refresh-button');
    await page.waitForSelector('#inline-source-scan:not([hidden])');
    await page.waitForFunction(() => document.getElementById('inline-scan-status').textContent === '5 channels saved.', null,
      { timeout: 120_000 });
    assert.deepEqual((await storedNames(page)).sort(), [...alive].sort());
    await page.click('#inline-scan-rescan');
    await page.waitForFunction(() => window.__ZORV_SCAN__.phase === 'checking', null, { timeout: 60_000 });
    await batchPublished(page);
    const during = await page.evaluate(() => window.__ZORV_SCAN__);
    assert.equal(during.busy, true);
    assert.equal(during.phase, 'checking');
    assert.match(await page.textContent('#inline-scan-status'), /^Rescan · \d of 8 checked · \d saved \(\d+%\) · measuring pace…$/);
    await shoot(page, 'inline-running-1280x800.png');
    const before = await summary(page);
    // A rescan keeps what is saved while it checks again.
    assert.deepEqual((await storedNames(page)).sort(), [...alive].sort());
    // The core offers windows, so the episode's worker prepared each publication as one.
    const episodes = await page.evaluate(() => window.__ZORV_SCAN_EPISODES__);
    assert.equal(episodes.opened, 1);
    assert.equal(episodes.open, true);
    assert.equal(episodes.preparedBatches, 0);
    assert.ok(episodes.preparedWindows >= 1, JSON.stringify(episodes));
    assert.equal(episodes.acknowledged, episodes.preparedWindows);
    assert.equal(episodes.broken, 0);

    // The first save staged every candidate's addresses and sealed them with the checkpoint.
    const stored = await invokeValue(page, 'read_scan_checkpoint');
    const { jobId, reviewDigest } = JSON.parse(stored.checkpoint);
    const found = await invokeValue(page, 'find_scan_candidate_manifest', { request: {
      jobId, reviewDigest, expectedCatalogRevision: stored.catalogRevision, expectedCheckpointRevision: stored.checkpointRevision,
    }, requestId: crypto.randomUUID() });
    assert.equal(found.status, 'sealed', JSON.stringify(found));
    assert.equal(found.candidateCount, 8);
    assert.equal(found.nextIndex, 8);

    // A reload stops the page mid-scan; the saved scan is offered again.
    const fetchedBefore = listFetches;
    const counted = Object.fromEntries(['a', 'b', 'c', 'd'].map((token) => [token, server.requests(token)]));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await page.waitForSelector('#inline-scan-continue:not([hidden])');
    assert.equal(await page.textContent('#inline-scan-status'),
      `Saved scan | ${before.checked} of 8 checked | ${before.published} saved. Finish scan checks whether this progress can safely resume.`);
    await shoot(page, 'inline-saved-1280x800.png');

    await page.click('#inline-scan-continue');
    await page.waitForFunction(() => !window.__ZORV_SCAN__.busy && window.__ZORV_SCAN__.phase === 'completed', null,
      { timeout: 120_000 });
    // The core holds the candidates' addresses, so the saved scan went on there: no recovery in
    // the page, and the playlist was not read again.
    assert.equal((await page.evaluate(() => window.__ZORV_SCAN_RECOVERY__)).stage, 'idle');
    assert.equal(listFetches, fetchedBefore, 'the playlist was read again');
    // Its commits were acknowledged by the core.
    const scan = await page.evaluate(() => window.__ZORV_SCAN__);
    const bounded = await page.evaluate(() => window.__ZORV_BOUNDED_SCAN__);
    assert.deepEqual([scan.total, scan.checked, scan.published], [8, 8, 5], JSON.stringify({ scan, bounded }));
    assert.equal(bounded.root.stage, 'native-acknowledged', JSON.stringify(bounded));
    assert.equal(bounded.serviceFailure, null);
    assert.equal(await page.textContent('#inline-scan-status'), '5 channels saved.');
    // What was checked before the reload was not asked for again; the rest was.
    for (const [token, count] of Object.entries(counted)) assert.equal(server.requests(token), count, `channel ${token} checked again`);
    assert.ok(server.requests('f') > 0 && server.requests('g') > 0);
    assert.deepEqual((await storedNames(page)).sort(), [...alive].sort());
    const done = await summary(page);
    assert.equal(done.checked, 8);
    assert.equal(done.published, 5);
    assert.equal(done.unfinished, false);
    await page.waitForFunction(() => document.getElementById('channel-count').textContent === '5 channels', null, { timeout: 30_000 });
    await shoot(page, 'inline-done-1280x800.png');
  });

  it('publishes a rescan through its selection episode and keeps every saved identity', async () => {
    const stored = async () => JSON.parse((await invokeValue(page, 'read_record_pair')).catalog).channels;
    const before = new Map((await stored()).map((channel) => [channel.name, channel.id]));
    const episodes = await page.evaluate(() => window.__ZORV_SCAN_EPISODES__);
    await page.click('#inline-scan-rescan');
    await page.waitForFunction(() => window.__ZORV_SCAN__.busy, null, { timeout: 60_000 });
    await page.waitForFunction(() => !window.__ZORV_SCAN__.busy, null, { timeout: 120_000 });
    assert.equal((await page.evaluate(() => window.__ZORV_SCAN__)).phase, 'completed', await page.textContent('#inline-scan-error'));
    const after = await page.evaluate(() => window.__ZORV_SCAN_EPISODES__);
    assert.equal(after.opened, episodes.opened + 1);
    assert.equal(after.open, false, 'the episode ends with its scan');
    assert.ok(after.preparedWindows > episodes.preparedWindows, JSON.stringify(after));
    assert.equal(after.acknowledged - episodes.acknowledged, after.preparedWindows - episodes.preparedWindows);
    assert.equal(after.broken, episodes.broken);
    const channels = await stored();
    assert.deepEqual(channels.map((channel) => channel.name).sort(), [...alive].sort());
    assert.deepEqual(new Map(channels.map((channel) => [channel.name, channel.id])), before);
    assert.equal(await page.textContent('#channel-count'), '5 channels');
  });

  it('keeps every saved channel and says how many when a publication is refused', async () => {
    const before = await invokeValue(page, 'read_record_pair');
    await page.click('#inline-scan-rescan');
    await page.waitForFunction(() => window.__ZORV_SCAN__.busy && window.__ZORV_SCAN__.phase === 'checking', null, { timeout: 60_000 });
    // Saved health moves on behind the scan's back, so the core refuses its next publication.
    const health = JSON.parse(before.health);
    health.records[0].observedAt += 1;
    await invokeValue(page, 'write_health', {
      health: JSON.stringify(health), expectedCatalogRevision: before.catalogRevision,
      expectedHealthRevision: before.healthRevision, requestId: 'behind-the-scan',
    });
    await page.waitForFunction(() => !window.__ZORV_SCAN__.busy, null, { timeout: 120_000 });
    const snapshot = await page.evaluate(() => window.__ZORV_SCAN__);
    assert.equal(snapshot.phase, 'failed');
    assert.equal(await page.textContent('#inline-scan-status'),
      `Scan stopped. ${snapshot.published} channels added; saved channels retained.`);
    assert.equal(await page.isHidden('#inline-scan-continue'), true);
    assert.notEqual(await page.textContent('#inline-scan-error'), '');
    await shoot(page, 'inline-refused-1280x800.png');
    assert.deepEqual((await storedNames(page)).sort(), [...alive].sort());
    assert.equal(await page.textContent('#channel-count'), '5 channels');
    // The refused commit left the episode's worker behind the catalog; it is not used again.
    assert.equal((await page.evaluate(() => window.__ZORV_SCAN_EPISODES__)).broken, 1);
  });

  it('restores a saved scan from its sealed manifest when the core cannot continue it itself', async () => {
    // This page's core answers that it cannot continue a saved scan; every command is recorded,
    // and each manifest page read with the recovery stage it was read in.
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript(() => {
      const define = Object.defineProperty;
      window.__commands = [];
      window.__pageReads = [];
      Object.defineProperty = function (target, key, descriptor) {
        if (target === window && key === '__ZORVEX_SHELL__') {
          const shell = descriptor.value;
          const invoke = (command, args) => {
            window.__commands.push(command);
            if (command === 'scan_resume_capabilities') return Promise.resolve({ schemaVersion: 1, boundedResume: 0 });
            if (command === 'read_scan_candidate_manifest_page') window.__pageReads.push(window.__ZORV_SCAN_RECOVERY__?.stage);
            return shell.invoke(command, args);
          };
          return define(target, key, { value: Object.freeze({ ...shell, invoke }) });
        }
        return define(target, key, descriptor);
      };
    });
    const own = await context.newPage();
    await own.goto(bridge.address);
    await own.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await own.waitForSelector('#inline-scan-rescan:not([hidden])');
    await own.click('#inline-scan-rescan');
    await own.waitForFunction(() => window.__ZORV_SCAN__.phase === 'checking', null, { timeout: 60_000 });
    await batchPublished(own);
    assert.ok((await own.evaluate(() => window.__commands)).includes('seal_scan_candidate_manifest'));

    const fetchedBefore = listFetches;
    await own.reload();
    await own.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await own.waitForSelector('#inline-scan-continue:not([hidden])');
    await own.click('#inline-scan-continue');
    await own.waitForFunction(() => !window.__ZORV_SCAN__.busy && window.__ZORV_SCAN__.phase !== 'idle', null, { timeout: 120_000 });
    const scan = await own.evaluate(() => window.__ZORV_SCAN__);
    assert.equal(scan.phase, 'completed', await own.textContent('#inline-scan-error'));
    const { stage, reason, storedVersion, reconstructionFailure } = await own.evaluate(() => window.__ZORV_SCAN_RECOVERY__);
    assert.deepEqual({ stage, reason, storedVersion, reconstructionFailure },
      { stage: 'accepted', reason: 'none', storedVersion: 3, reconstructionFailure: null });
    const reads = await own.evaluate(() => window.__pageReads);
    assert.ok(reads.length >= 1 && reads.every((at) => at === 'candidate-restore'), JSON.stringify(reads));
    // A sealed manifest spares collecting the sources again.
    assert.equal(listFetches, fetchedBefore, 'the playlist was read again');
    assert.equal((await own.evaluate(() => window.__commands)).includes('inspect_source'), false);
    assert.equal(await own.textContent('#inline-scan-status'), '5 channels saved.');
    assert.deepEqual((await storedNames(own)).sort(), [...alive].sort());
    await shoot(own, 'inline-restored-1280x800.png');
    await context.close();
  });

  it('lays the panel out on a small screen', { skip: !shots }, async () => {
    const small = await openLibrary(browser, bridge.address, { width: 360, height: 480 });
    await small.waitForSelector('#inline-source-scan:not([hidden])');
    await shoot(small, 'inline-saved-360x480.png');
    await small.context().close();
  });
});
