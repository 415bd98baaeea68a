// Measures the channel list over 100,000 saved channels: the time from a scroll request to the
// rendered rows, while scrolling top to bottom, and the page's JS heap after the full scroll.
// Run with the same environment as the end-to-end tests:
//   ZORVEX_BIN=build/src/lib/zorvex node tests/e2e/library_scroll_perf.mjs
// COUNT and STEPS choose the list's size and the number of jumps (CTest runs it once, small).
import { join } from 'node:path';
import { freshHome, launchBrowser, shellInvoke, startBridge, bins } from './support.mjs';

const COUNT = Number(process.env.COUNT ?? 100_000);
const STEPS = Number(process.env.STEPS ?? 400);
const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
const channels = Array.from({ length: COUNT }, (_, i) => ({
  id: `c-${String(i).padStart(6, '0')}`, sourceId: 's', name: `Channel ${String(i).padStart(6, '0')}`,
  category: 'News', urls: [`https://example.test/${i}.m3u8`],
}));
const preferences = { schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: false, sources: [source] };

const session = freshHome();
session.env.VYT_DATA_DIR = join(session.home, 'data');
const bridge = await startBridge(bins.zorvex, [], session);
const browser = await launchBrowser();
try {
  const writer = await (await browser.newContext()).newPage();
  await writer.route('**/assets/*.js', (route) => route.abort());
  await writer.goto(bridge.address);
  const written = await shellInvoke(writer, 'write_record_pair', {
    catalog: JSON.stringify({ schemaVersion: 1, sources: [source], channels }), preferences: JSON.stringify(preferences), requestId: 'perf-1',
  });
  if (!written.ok) throw new Error(String(written.error));
  await writer.context().close();

  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  await page.goto(bridge.address);
  await page.waitForFunction(() => document.getElementById('channel-list').dataset.catalogState === 'ready', null, { timeout: 60_000 });
  const times = await page.evaluate(async ({ total, steps }) => {
    const list = document.getElementById('channel-list');
    const rows = document.getElementById('channel-rows');
    const height = parseFloat(getComputedStyle(list).getPropertyValue('--channel-row-height'));
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    const result = [];
    for (let step = 1; step <= steps; step += 1) {
      const target = Math.floor(((total - 1) * step) / steps);
      const started = performance.now();
      list.scrollTop = target * height;
      for (;;) {
        await frame();
        const visible = [...rows.children].filter((row) => Number(row.dataset.index) >= target).slice(0, 8);
        if (visible.length > 0 && visible.every((row) => row.querySelector('button.channel'))) break;
      }
      result.push(performance.now() - started);
    }
    return result;
  }, { total: COUNT, steps: STEPS });
  const client = await page.context().newCDPSession(page);
  await client.send('HeapProfiler.collectGarbage');
  await client.send('Performance.enable');
  const { metrics } = await client.send('Performance.getMetrics');
  const heap = metrics.find((m) => m.name === 'JSHeapUsedSize').value;
  const nodes = await page.evaluate(() => document.getElementById('channel-rows').children.length);
  times.sort((a, b) => a - b);
  const pick = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1);
  console.log(`scroll request to rendered rows over ${STEPS} jumps: median ${pick(0.5)} ms, p95 ${pick(0.95)} ms, max ${pick(1)} ms`);
  console.log(`JS heap after the full scroll: ${(heap / 1048576).toFixed(1)} MiB; rows in the document: ${nodes}`);
} finally {
  await browser.close();
  await bridge.stop();
}
