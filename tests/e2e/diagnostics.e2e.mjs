// The diagnostics views end to end: the real zorvex --serve page in headless Chromium. A playback
// that fails shows up in the Event history dialog read from the core's store, and the top bar's
// VPN indicator says what the core's vpn_status answers.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { deadAddress, openPlayerPage } from './player_media.mjs';
import { bins, launchBrowser, shellInvoke, startBridge } from './support.mjs';

const shots = process.env.ZORVEX_DIAGNOSTICS_SHOTS;

describe('the diagnostics views through the browser bridge', () => {
  let browser;
  let bridge;
  let page;

  before(async () => {
    browser = await launchBrowser();
    bridge = await startBridge(bins.zorvex);
    page = await openPlayerPage(browser, bridge);
  });
  after(async () => {
    await browser?.close();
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
    await page.click('#playback-diagnostics-refresh');
    await page.waitForFunction(() => /error\/recovery observations/.test(document.getElementById('playback-diagnostics-summary').textContent));
    const report = await shellInvoke(page, 'playback_trace', { request: { action: 'read' } });
    assert.equal(report.value.active, true);
    const events = report.value.records.map((entry) => entry.record.event);
    assert.ok(events.includes('error'), JSON.stringify(events));
    assert.equal(JSON.stringify(report.value).includes('127.0.0.1'), false);
    await shoot('playback-diagnostics');
    await page.click('#playback-diagnostics-stop');
    await page.waitForFunction(() => document.getElementById('playback-diagnostics-status').textContent.startsWith('Recording stopped.'));
    await page.click('#playback-diagnostics-close');
  });
});
