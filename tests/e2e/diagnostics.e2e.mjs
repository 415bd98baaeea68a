// The diagnostics views end to end: the real zorvex --serve page in headless Chromium. A playback
// that fails shows up in the Event history dialog read from the core's store, and the top bar's
// VPN indicator says what the core's vpn_status answers.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { deadAddress, makeMedia, openPlayerPage, startMediaServer } from './player_media.mjs';
import { bins, shellInvoke, startBridge, useBrowser } from './support.mjs';

const shots = process.env.ZORVEX_DIAGNOSTICS_SHOTS;

// The page sends its records to the core one after another: a record made just before a state
// change may still be on its way when the state shows. Reads until `done` holds (or ten seconds
// pass) and answers the last value read.
async function eventually(read, done) {
  const end = Date.now() + 10_000;
  for (;;) {
    const value = await read();
    if (done(value) || Date.now() > end) return value;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// One browser for every part of this file: each page has a fresh context of its own.
const shared = useBrowser();

describe('the diagnostics views through the browser bridge', () => {
  let bridge;
  let page;

  before(async () => {
    bridge = await startBridge(bins.zorvex);
    page = await openPlayerPage(shared.browser, bridge);
  });
  after(async () => {
    await page?.context().close();
    await bridge?.stop();
  });

  const shoot = async (name, sizes = [[1280, 800], [360, 480]]) => {
    if (!shots) return;
    mkdirSync(shots, { recursive: true });
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.waitForTimeout(300);
      await page.screenshot({ path: `${shots}/${name}-${width}x${height}.png` });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  };

  it('shows in the top bar what vpn_status answers', async () => {
    const reply = await shellInvoke(page, 'vpn_status');
    const label = !reply.ok
      ? 'VPN status could not be checked'
      : reply.value.connected
        ? `VPN connected${reply.value.name ? ` · ${reply.value.name}` : ''}`
        : 'No VPN connected';
    await page.waitForFunction(() => document.getElementById('vpn-status')?.hasAttribute('aria-label'));
    assert.equal(await page.getAttribute('#vpn-status', 'aria-label'), label);
    assert.equal(await page.getAttribute('#vpn-status', 'role'), 'img');
    assert.equal(await page.isVisible('#vpn-status'), true);
    // It sits over the right end of the word mark, clear of the first top-bar button.
    const [icon, mark, button] = await page.evaluate(() =>
      ['#vpn-status', '.word-mark', '#live-tv-button'].map((selector) => {
        const { left, right, top, bottom } = document.querySelector(selector).getBoundingClientRect();
        return { left, right, top, bottom };
      }),
    );
    assert.ok(icon.left > mark.left + (mark.right - mark.left) / 2, JSON.stringify({ icon, mark }));
    assert.ok(icon.right < button.left, JSON.stringify({ icon, button }));
    assert.ok(icon.top >= mark.top && icon.top < mark.bottom, JSON.stringify({ icon, mark }));
  });

  it('lists the events of a failed playback in the Event history', async () => {
    assert.deepEqual(await shellInvoke(page, 'clear_diagnostic_events'), { ok: true, value: { cleared: true } });
    const url = await deadAddress();
    await page.evaluate(
      (address) => window.__ZORV_PLAYER_TEST__.play({ id: 'dead', name: 'Dead channel', url: address }, { allowHttp: true }),
      url,
    );
    await page.waitForFunction(() => window.__ZORV_PLAYER__.state === 'failed', undefined, { timeout: 40_000 });
    await shoot('player-failed');
    await page.click('#settings-button');
    await page.click('#settings-section');
    await page.click('[data-settings-section="advanced"]');
    await page.click('#event-history-button');
    await page.waitForFunction(() => /recent events/i.test(document.getElementById('event-history-status').textContent));
    const entries = await page.$$eval('#event-history-list li', (items) =>
      items.map((item) => ({ level: item.dataset.level, text: item.querySelector('p').textContent, code: item.querySelector('small').textContent })),
    );
    assert.deepEqual(entries[0], {
      level: 'error',
      text: 'Playback could not continue. Retry this channel or choose another.',
      code: 'playback-failed',
    });
    // Reconnects before the failure are listed as recoveries, older ones below.
    assert.ok(entries.slice(1).every((entry) => entry.code === 'playback-recovering'), JSON.stringify(entries));
    assert.equal(await page.textContent('#event-history-status'), `${entries.length} recent events. Latest 300 retained.`);
    // Nothing of the stream's address reached the store.
    const stored = await shellInvoke(page, 'read_diagnostic_events');
    assert.equal(JSON.stringify(stored.value).includes('127.0.0.1'), false);
    await shoot('event-history');
    await page.click('#event-history-clear');
    await page.waitForFunction(() => document.getElementById('event-history-status').textContent === 'No recent events.');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('event-history-dialog').open);
  });

  it('records a playback trace capture and summarises it', async () => {
    await page.click('#playback-diagnostics-button');
    await page.waitForFunction(() => document.getElementById('playback-diagnostics-dialog').open);
    await page.click('#playback-diagnostics-start');
    await page.waitForFunction(() => /^Recording\./.test(document.getElementById('playback-diagnostics-status').textContent));
    await page.evaluate(() =>
      window.__ZORV_PLAYER_TEST__.play({ id: 'dead-2', name: 'Dead again', url: 'http://127.0.0.1:9/live.m3u8' }, { allowHttp: true }),
    );
    await page.waitForFunction(() => window.__ZORV_PLAYER__.state === 'failed', undefined, { timeout: 40_000 });
    const recorded = (report) => report.value.records.map((entry) => entry.record.event);
    const report = await eventually(() => shellInvoke(page, 'playback_trace', { request: { action: 'read' } }),
      (read) => read.ok && recorded(read).includes('error'));
    assert.equal(report.value.active, true);
    const events = recorded(report);
    assert.ok(events.includes('error'), JSON.stringify(events));
    assert.equal(JSON.stringify(report.value).includes('127.0.0.1'), false);
    // The summary shown before the refresh already names a count: the refreshed one counts the error.
    await page.click('#playback-diagnostics-refresh');
    await page.waitForFunction(() => /(^|\D)[1-9]\d* error\/recovery observations/
      .test(document.getElementById('playback-diagnostics-summary').textContent));
    await shoot('playback-diagnostics');
    await page.click('#playback-diagnostics-stop');
    await page.waitForFunction(() => document.getElementById('playback-diagnostics-status').textContent.startsWith('Recording stopped.'));
    await page.click('#playback-diagnostics-close');
  });
});

/** Every file under `dir` whose name is `name`. */
function findFiles(dir, name) {
  return readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile() && entry.name === name)
    .map((entry) => join(entry.parentPath, entry.name));
}

describe('the playback trace of a playing stream', () => {
  let bridge;
  let media;
  let server;
  let page;

  before(async () => {
    media = await makeMedia();
    server = await startMediaServer(media);
    bridge = await startBridge(bins.zorvex);
    page = await openPlayerPage(shared.browser, bridge);
    await page.click('#watch-title');
  });
  after(async () => {
    await page?.context().close();
    await bridge?.stop();
    server?.close();
    media?.remove();
  });

  const readTrace = async () => (await shellInvoke(page, 'playback_trace', { request: { action: 'read' } })).value;

  it('keeps the states, samples and source choice of an HLS channel, and exports them', async () => {
    await page.click('#settings-button');
    await page.click('#settings-section');
    await page.click('[data-settings-section="advanced"]');
    await page.click('#playback-diagnostics-button');
    await page.waitForFunction(() => document.getElementById('playback-diagnostics-dialog').open);
    await page.click('#playback-diagnostics-start');
    await page.waitForFunction(() => /^Recording\./.test(document.getElementById('playback-diagnostics-status').textContent));
    await page.evaluate(
      (address) => window.__ZORV_PLAYER_TEST__.play({ id: 'traced', name: 'Traced channel', url: address }, { allowHttp: true }),
      server.stream('trace', 'ts/index.m3u8'),
    );
    await page.waitForFunction(() => window.__ZORV_PLAYER__.state === 'playing', undefined, { timeout: 30_000 });
    // A resize moves the picture: the next frame samples it.
    await page.setViewportSize({ width: 360, height: 480 });
    let trace;
    const deadline = Date.now() + 20_000;
    const playingSample = (entry) => entry.record.event === 'sample' && entry.record.values.state === 'playing';
    do {
      await page.waitForTimeout(250);
      trace = await readTrace();
    } while (!trace.records.some(playingSample) && Date.now() < deadline);
    await page.setViewportSize({ width: 1280, height: 800 });
    const records = trace.records.map((entry) => entry.record);
    assert.equal(trace.active, true);
    assert.ok(records.every((record) => record.values.frontendDroppedEvents === 0), JSON.stringify(records));
    assert.ok(records.every((record) => record.mode === 'free'), JSON.stringify(records));
    const states = records.filter((record) => record.event === 'state').map((record) => record.values);
    assert.deepEqual(states.find((values) => values.state === 'playing'), { state: 'playing', channelSequence: 1, frontendDroppedEvents: 0 });
    // The test channel is not in the saved catalog: no equivalent channels to choose from.
    const choices = records.filter((record) => record.event === 'source-choice').map((record) => record.values);
    assert.deepEqual(choices, [{ candidateCount: 0, sourceChanged: false, detail: 'equivalence-unavailable', frontendDroppedEvents: 0 }]);
    const sample = records.find((record) => record.event === 'sample' && record.values.state === 'playing').values;
    assert.equal(sample.engine, 'webview');
    assert.equal(sample.pixelPositionVerified, false);
    assert.equal(sample.expectedCss.length, 4);
    assert.equal(sample.actualCss.length, 4);
    assert.ok(sample.videoWidth > 0 && sample.videoHeight > 0, JSON.stringify(sample));
    assert.ok(sample.bufferTargetSeconds >= 1 && sample.bufferTargetSeconds <= 20, JSON.stringify(sample));
    assert.equal(sample.manualBuffer, false);
    assert.equal(JSON.stringify(trace).includes('127.0.0.1'), false);

    await page.click('#playback-diagnostics-export');
    await page.waitForFunction(() => document.getElementById('playback-diagnostics-status').textContent.startsWith('Playback diagnostic report saved'));
    const [file] = findFiles(bridge.home, 'Zorv-playback-diagnostics.json');
    assert.ok(file, 'the report was written under the home folder');
    // The bridge chooses the place without a dialog, so the status names the file it wrote.
    assert.equal(await page.textContent('#playback-diagnostics-status'), `Playback diagnostic report saved: ${file}`);
    const exported = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(exported.schemaVersion, trace.schemaVersion);
    assert.deepEqual(exported.records.slice(0, trace.records.length), trace.records);
    await page.click('#playback-diagnostics-stop');
    await page.waitForFunction(() => document.getElementById('playback-diagnostics-status').textContent.startsWith('Recording stopped.'));
    assert.equal((await readTrace()).active, false);
  });

  it("records the HLS library's recovery of a missing live segment, and its error once segments stay gone", async () => {
    await page.click('#playback-diagnostics-start');
    await page.waitForFunction(() => /^Recording\./.test(document.getElementById('playback-diagnostics-status').textContent));
    const play = (id, address) =>
      page.evaluate(([channel, url]) => window.__ZORV_PLAYER_TEST__.play({ id: channel, name: channel, url }, { allowHttp: true }), [id, address]);
    const engineRecords = async () =>
      (await readTrace()).records.map((entry) => entry.record).filter((record) => 'liveWindowRecoveries' in record.values || 'transport' in record.values);
    await play('blip', server.stream('trace-blip', 'blip/index.m3u8'));
    await page.waitForFunction(() => window.__ZORV_PLAYER__.state === 'playing', undefined, { timeout: 30_000 });
    assert.deepEqual(await eventually(engineRecords, (records) => records.length > 0), [
      { mode: 'free', event: 'recovery', values: { liveWindowRecoveries: 1, evidence: 'http', frontendDroppedEvents: 0 } },
    ]);

    await play('gone', server.stream('trace-gone', 'gone/index.m3u8'));
    await page.waitForFunction(() => window.__ZORV_PLAYER__.state === 'failed', undefined, { timeout: 60_000 });
    const errors = (await eventually(engineRecords, (records) => records.some((record) => record.event === 'error')))
      .filter((record) => record.event === 'error');
    assert.ok(errors.length >= 1, JSON.stringify(errors));
    for (const record of errors) {
      assert.deepEqual(record, {
        mode: 'free',
        event: 'error',
        values: { transport: 'hls', detail: 'segment-error', code: 'network', httpStatus: 404, frontendDroppedEvents: 0 },
      });
    }
    // The failure's own record; a layout sample taken after it carries the state too.
    const failedRecords = async () => (await readTrace()).records.map((entry) => entry.record)
      .filter((record) => record.event !== 'sample' && record.values.state === 'failed');
    const failed = await eventually(failedRecords, (records) => records.length > 0);
    assert.equal(failed.length, 1, JSON.stringify(failed));
    assert.equal(failed[0].values.channelSequence, 3);
    await page.click('#playback-diagnostics-stop');
    await page.waitForFunction(() => document.getElementById('playback-diagnostics-status').textContent.startsWith('Recording stopped.'));
  });
});
