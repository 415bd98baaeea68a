// "Finish scan" of a saved packed scan through the core's bounded resume, end to end: real
// zorvex --serve and its page in headless Chromium, streams on loopback servers. The saved scan
// is a sealed candidate list whose first two candidates were already checked and committed
// (one responding, not yet published) before the page was reloaded; the continue checks only the rest, commits as it goes, and the
// library ends with exactly the channels that responded. A commit the core refuses keeps every
// saved channel and says so.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { invokeValue as value, launchBrowser, openLibrary, startCatalogBridge } from './support.mjs';
import { checkpoint, preferences } from './scan_checkpoint.mjs';

const shots = process.env.ZORVEX_SCAN_SHOTS;
if (shots) mkdirSync(shots, { recursive: true });

// MPEG transport stream packets: what the probe recognises as media.
const tsPackets = (count) => Buffer.concat(Array.from({ length: count }, () => {
  const packet = Buffer.alloc(188, 0xff);
  packet[0] = 0x47;
  packet[1] = 0x40;
  return packet;
}));

let counter = 0;
const request = (record) => ({ request: record, requestId: `bounded-${counter += 1}` });

describe('a saved scan continued through bounded resume', () => {
  let browser;
  let bridge;
  let page;
  const hits = new Map();
  const held = [];
  // One server (one origin) per channel: /live/ answers media, /gone/ 404, /stall/ never answers.
  const servers = new Map();
  const at = (kind, name) => `http://127.0.0.1:${servers.get(name).address().port}/${kind}/${name}.ts`;
  const source = { id: 's', name: 'Loopback list', location: 'http://127.0.0.1:9/list.m3u', kind: 'url', allowHttp: true };

  before(async () => {
    const handler = (req, res) => {
      const [, kind, file] = req.url.split('/');
      const name = file.replace(/[.]ts$/, '');
      hits.set(name, (hits.get(name) ?? 0) + 1);
      if (kind === 'live') {
        res.writeHead(200, { 'Content-Type': 'video/mp2t' });
        res.end(tsPackets(16));
      } else if (kind === 'stall') {
        held.push(res);
      } else {
        res.writeHead(404);
        res.end();
      }
    };
    for (const name of 'abcdefghi') {
      const server = createServer(handler);
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      servers.set(name, server);
    }
    browser = await launchBrowser();
    bridge = await startCatalogBridge(browser, {
      catalog: { schemaVersion: 1, sources: [source], channels: [] },
      preferences: { ...preferences, sources: [source] },
      requestId: 'seed',
    });
    page = await openLibrary(browser, bridge.address);
  });
  after(async () => {
    for (const res of held) res.destroy();
    await browser?.close();
    await bridge?.stop();
    for (const server of servers.values()) server.close();
  });

  const shoot = (target, name) => (shots ? target.screenshot({ path: join(shots, name) }) : undefined);
  const summary = () => value(page, 'read_scan_checkpoint_summary', { requestId: crypto.randomUUID() });
  const storedNames = async () => JSON.parse((await value(page, 'read_record_pair')).catalog).channels.map((c) => c.name).sort();

  // Saves a sealed candidate list of `list` as the scan of `jobId`; answers the revisions it is bound to.
  async function saveScan(jobId, list) {
    const pair = await value(page, 'read_record_pair');
    const revisions = { expectedCatalogRevision: pair.catalogRevision, expectedCheckpointRevision: (await summary()).checkpointRevision };
    // A new job replaces the saved scan of an earlier one.
    const stored = await value(page, 'read_scan_checkpoint', {});
    if (stored.checkpointStatus === 'valid') {
      const receipt = await value(page, 'discard_scan_checkpoint',
        { jobId: stored.jobId, ...revisions, requestId: `discard-${jobId}` });
      revisions.expectedCheckpointRevision = receipt.checkpointRevision;
    }
    const saved = JSON.parse(checkpoint(jobId, {
      candidates: list, source,
      header: { budgetMs: 20000, platform: 'linux', observerProfile: 'reachability-v3/native-media-resources-v1/max-20000/sequential' },
    }));
    saved.catalogRevision = pair.catalogRevision;
    const { manifestId } = await value(page, 'begin_scan_candidate_manifest',
      request({ schemaVersion: 1, checkpoint: JSON.stringify(saved), ...revisions }));
    const appended = await value(page, 'append_scan_candidate_manifest_page', request({
      manifestId, expectedManifestRevision: '0', ...revisions, entries: list.map((c, i) => ({ candidateIndex: i, urls: c.urls })),
    }));
    const sealed = await value(page, 'seal_scan_candidate_manifest',
      request({ manifestId, expectedManifestRevision: appended.manifestRevision, ...revisions }));
    return { expectedCatalogRevision: sealed.catalogRevision, expectedCheckpointRevision: sealed.checkpointRevision };
  }

  it('checks only what the saved scan had not checked and saves exactly the responding channels', async () => {
    const list = [
      { name: 'Alpha', urls: [at('live', 'a')] },
      { name: 'Bravo', urls: [at('gone', 'b')] },
      { name: 'Charlie', urls: [at('live', 'c')] },
      { name: 'Delta', urls: [at('gone', 'd')] },
      { name: 'Echo', urls: [at('live', 'e')] },
    ];
    const bound = await saveScan('job-first', list);
    // The scan's first session: Alpha and Bravo checked (Alpha responded but was not yet
    // published), then the page went away. The core hands Alpha back with its observation.
    const plan = await value(page, 'open_scan_resume_plan', { request: { schemaVersion: 1, ...bound }, requestId: 'first-open' });
    const taken = await value(page, 'take_scan_resume_candidates', request({ schemaVersion: 1, planId: plan.planId, limit: 2, blockedOrigins: [] }));
    const observations = [];
    for (const row of taken.rows) {
      observations.push({ candidateIndex: row.candidateIndex, observation: await value(page, 'probe_scan_resume_candidate',
        request({ schemaVersion: 1, planId: plan.planId, candidateKey: row.candidate.key })) });
    }
    assert.deepEqual(observations.map((o) => [o.candidateIndex, o.observation.verdict]), [[0, 'Reachable'], [1, 'TemporaryUnavailable']]);
    await value(page, 'commit_scan_resume_candidates', request({
      schemaVersion: 1, planId: plan.planId, expectedRevisions: plan.revisions, observations, publicationIndices: [],
    }));
    await value(page, 'close_scan_resume_plan', request({ schemaVersion: 1, planId: plan.planId }));
    const checkedBefore = { a: hits.get('a'), b: hits.get('b') };
    assert.ok(checkedBefore.a > 0 && checkedBefore.b > 0);

    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await page.waitForSelector('#inline-scan-continue:not([hidden])');
    assert.equal(await page.textContent('#inline-scan-status'),
      'Saved scan | 2 of 5 checked | 0 saved. Finish scan checks whether this progress can safely resume.');
    await shoot(page, 'bounded-saved-1280x800.png');

    await page.click('#inline-scan-continue');
    await page.waitForFunction(() => !window.__ZORV_SCAN__.busy && window.__ZORV_SCAN__.phase !== 'idle', null, { timeout: 120_000 });
    const scan = await page.evaluate(() => window.__ZORV_SCAN__);
    const diagnostics = await page.evaluate(() => window.__ZORV_BOUNDED_SCAN__);
    assert.equal(scan.phase, 'completed', JSON.stringify({ scan, diagnostics }));
    assert.deepEqual([scan.total, scan.checked, scan.responded, scan.published], [5, 5, 3, 3]);
    assert.equal(diagnostics.generation, 1);
    assert.equal(diagnostics.root.stage, 'native-acknowledged');
    assert.equal(diagnostics.serviceFailure, null);
    // The full recovery did not run: it would have read the saved document in the page.
    assert.equal((await page.evaluate(() => window.__ZORV_SCAN_RECOVERY__)).stage, 'idle');
    assert.equal(await page.textContent('#inline-scan-status'), '3 channels saved.');
    assert.deepEqual({ a: hits.get('a'), b: hits.get('b') }, checkedBefore, 'a stream checked before the reload was checked again');
    for (const name of ['c', 'd', 'e']) assert.ok(hits.get(name) > 0, `${name} was not checked`);
    assert.deepEqual(await storedNames(), ['Alpha', 'Charlie', 'Echo']);
    const done = await summary();
    assert.deepEqual([done.checked, done.responded, done.published, done.unfinished], [5, 3, 3, false]);
    // The page adopted each commit from the core's projection, without a reload.
    await page.waitForFunction(() => document.getElementById('channel-count').textContent === '3 channels', null, { timeout: 30_000 });
    await shoot(page, 'bounded-done-1280x800.png');
    const small = await openLibrary(browser, bridge.address, { width: 360, height: 480 });
    await shoot(small, 'bounded-done-360x480.png');
    await small.context().close();
  });

  it('keeps every saved channel and says so when the core refuses a commit', async () => {
    const list = [
      { name: 'Foxtrot', urls: [at('live', 'f')] },
      { name: 'Golf', urls: [at('stall', 'g')] },
    ];
    await saveScan('job-second', list);
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await page.waitForSelector('#inline-scan-continue:not([hidden])');
    await page.click('#inline-scan-continue');
    // Foxtrot responds at once; Golf holds the commit until its check times out.
    await page.waitForFunction(() => window.__ZORV_SCAN__.busy && window.__ZORV_SCAN__.phase === 'checking', null, { timeout: 60_000 });
    for (const deadline = Date.now() + 60_000; !(hits.get('f') > 0 && held.length > 0); await page.waitForTimeout(100)) {
      assert.ok(Date.now() < deadline, 'the streams were not checked');
    }
    // The plan reported its normalisation: with Foxtrot checked and Golf still out, the line
    // shows the share checked and the distinct streams.
    const checking = 'Checking channels | 50% | 2 unique streams · 0 overlaps combined | 0 saved.';
    await page.waitForFunction((text) => window.__ZORV_SCAN__.status === text, checking, { timeout: 10_000 })
      .catch(async (error) => assert.fail(`${error.message}: ${JSON.stringify(await page.evaluate(() => window.__ZORV_SCAN__))}`));
    const saved = await storedNames();
    assert.deepEqual(saved, ['Alpha', 'Charlie', 'Echo']);
    // A saved channel is edited behind the scan's back while Golf is being checked:
    // the core refuses to go on with a plan whose catalog moved.
    const pair = await value(page, 'read_record_pair');
    const edited = JSON.parse(pair.catalog);
    edited.channels[0].category = 'Edited elsewhere';
    await value(page, 'write_record_pair', { catalog: JSON.stringify(edited), preferences: pair.preferences, requestId: 'behind-the-scan' });
    await page.waitForFunction(() => !window.__ZORV_SCAN__.busy, null, { timeout: 120_000 });
    const scan = await page.evaluate(() => window.__ZORV_SCAN__);
    assert.equal(scan.phase, 'failed');
    assert.equal(await page.textContent('#inline-scan-status'), 'Scan stopped. Added channels retained.');
    assert.equal(await page.textContent('#inline-scan-error'), 'Scan could not resume. Rescan to check the current sources.');
    assert.equal(await page.isHidden('#inline-scan-continue'), true);
    const diagnostics = await page.evaluate(() => window.__ZORV_BOUNDED_SCAN__);
    assert.equal(diagnostics.generation, 1);  // the reload started the page's count again
    assert.equal(diagnostics.transportFailure?.stage, 'native-refusal', JSON.stringify(diagnostics));
    assert.deepEqual(await storedNames(), saved);
    assert.equal(await page.textContent('#channel-count'), '3 channels');
    await shoot(page, 'bounded-refused-1280x800.png');
  });

  it('continues a saved scan whose earlier session already published a channel', async () => {
    const list = [
      { name: 'Hotel', urls: [at('live', 'h')] },
      { name: 'India', urls: [at('live', 'i')] },
    ];
    // The refused scan before is no longer current (its catalog moved): it is discarded first.
    const pair = await value(page, 'read_record_pair');
    await value(page, 'discard_scan_checkpoint', { jobId: 'job-second', expectedCatalogRevision: pair.catalogRevision,
      expectedCheckpointRevision: (await summary()).checkpointRevision, requestId: 'discard-second' });
    const bound = await saveScan('job-third', list);
    // The first session checks and publishes Hotel; its commit advances the saved scan.
    const plan = await value(page, 'open_scan_resume_plan', { request: { schemaVersion: 1, ...bound }, requestId: 'third-open' });
    const taken = await value(page, 'take_scan_resume_candidates', request({ schemaVersion: 1, planId: plan.planId, limit: 1, blockedOrigins: [] }));
    assert.deepEqual(taken.rows.map((row) => row.candidateIndex), [0]);
    const observation = await value(page, 'probe_scan_resume_candidate',
      request({ schemaVersion: 1, planId: plan.planId, candidateKey: taken.rows[0].candidate.key }));
    assert.equal(observation.verdict, 'Reachable');
    await value(page, 'commit_scan_resume_candidates', request({
      schemaVersion: 1, planId: plan.planId, expectedRevisions: plan.revisions,
      observations: [{ candidateIndex: 0, observation }], publicationIndices: [0],
    }));
    await value(page, 'close_scan_resume_plan', request({ schemaVersion: 1, planId: plan.planId }));
    const hotelChecks = hits.get('h');

    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await page.waitForSelector('#inline-scan-continue:not([hidden])');
    assert.equal(await page.textContent('#inline-scan-status'),
      'Saved scan | 1 of 2 checked | 1 saved. Finish scan checks whether this progress can safely resume.');
    await page.click('#inline-scan-continue');
    await page.waitForFunction(() => !window.__ZORV_SCAN__.busy && window.__ZORV_SCAN__.phase !== 'idle', null, { timeout: 120_000 });
    const scan = await page.evaluate(() => window.__ZORV_SCAN__);
    const diagnostics = await page.evaluate(() => window.__ZORV_BOUNDED_SCAN__);
    assert.equal(scan.phase, 'completed', JSON.stringify({ scan, diagnostics }));
    assert.deepEqual([scan.total, scan.checked, scan.responded, scan.published], [2, 2, 2, 2]);
    assert.equal(diagnostics.root.stage, 'native-acknowledged', JSON.stringify(diagnostics));
    // The core opened the saved scan itself: the page's full recovery did not take it over.
    assert.equal((await page.evaluate(() => window.__ZORV_SCAN_RECOVERY__)).stage, 'idle');
    assert.equal(hits.get('h'), hotelChecks, 'the published channel was checked again');
    assert.ok(hits.get('i') > 0, 'India was not checked');
    assert.deepEqual(await storedNames(), ['Alpha', 'Charlie', 'Echo', 'Hotel', 'India']);
    await shoot(page, 'bounded-published-done-1280x800.png');
  });
});
