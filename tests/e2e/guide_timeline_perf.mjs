// Measures the guide timeline over a large saved guide: by default 100,000 catalog channels, each
// matched to a guide channel with 5 programmes (500,000 programmes stored, over 5 guide sources
// served on loopback). Reports the time from the Guide button to a first screen whose rows all
// show their listings (and to the complete list with its count), and the number of elements of the guide page while scrolling from top to
// bottom, each against its limit as a ratio. Fails (exit 1) when the element count leaves its
// bound, which does not depend on the number of channels.
// Run with the same environment as the end-to-end tests:
//   ZORVEX_BIN=build/src/zorvex node tests/e2e/guide_timeline_perf.mjs [--channels N] [--steps N]
// With --commands, every command the page sends until the first screen is listed with the times
// its request left and its reply came back (from the click), to see where that time goes.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { freshHome, launchBrowser, shellInvoke, startBridge, bins } from './support.mjs';
import { xmltvTime } from './guide_server.mjs';

const { values } = parseArgs({
  options: {
    channels: { type: 'string', default: '100000' },
    'per-channel': { type: 'string', default: '5' },
    sources: { type: 'string', default: '5' },
    steps: { type: 'string', default: '60' },
    commands: { type: 'boolean', default: false },
  },
});
const COUNT = Number(values.channels);
const PER_CHANNEL = Number(values['per-channel']);
const SOURCES = Math.min(Number(values.sources), COUNT);
const STEPS = Number(values.steps);
// Limits: the first screen within 3 s; at most 32 rows of one page (50 listings) each and the
// page's fixed controls, whatever the channel count.
const FIRST_SCREEN_LIMIT_MS = 3_000;
const ELEMENT_LIMIT = 32 * (50 + 8) + 200;
const HOUR = 3_600_000;

const pad = (i) => String(i).padStart(6, '0');
const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
const channels = Array.from({ length: COUNT }, (_, i) => ({
  id: `c-${pad(i)}`, sourceId: 's', name: `Channel ${pad(i)}`, category: i % 3 ? 'News' : 'Sports',
  urls: [`https://example.test/${i}.m3u8`], providerId: `g${pad(i)}.x`,
}));
const preferences = { schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: false, sources: [source] };

/** One guide document of the channels from `first` to `end`, each with PER_CHANNEL hour-long programmes. */
function guideOf(first, end, fromMs) {
  const parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<tv>\n'];
  for (let i = first; i < end; i += 1) parts.push(`<channel id="g${pad(i)}.x"><display-name>Channel ${pad(i)}</display-name></channel>\n`);
  for (let i = first; i < end; i += 1) {
    for (let n = 0; n < PER_CHANNEL; n += 1) {
      const start = fromMs + n * HOUR;
      parts.push(`<programme start="${xmltvTime(start)}" stop="${xmltvTime(start + HOUR)}" channel="g${pad(i)}.x"><title>P${n} ${i}</title></programme>\n`);
    }
  }
  parts.push('</tv>\n');
  return Buffer.from(parts.join(''));
}

/**
 * The page's commands over its bridge socket, as the browser reports its frames: each request's
 * command and the times (ms from start(), taken when the report arrives) it left and its reply
 * came back.
 */
async function followCommands(page) {
  const client = await page.context().newCDPSession(page);
  await client.send('Network.enable');
  const calls = new Map();
  let origin = null;
  const frame = (payload) => {
    try {
      return origin === null ? null : JSON.parse(payload);
    } catch {
      return null;  // a binary frame
    }
  };
  client.on('Network.webSocketFrameSent', ({ response }) => {
    const message = frame(response.payloadData);
    if (message?.kind === 'invoke') calls.set(message.id, { cmd: message.cmd, sent: Date.now() - origin, bytes: 0 });
  });
  client.on('Network.webSocketFrameReceived', ({ response }) => {
    const message = frame(response.payloadData);
    const call = message?.kind === 'reply' ? calls.get(message.id) : undefined;
    if (call !== undefined) Object.assign(call, { replied: Date.now() - origin, bytes: response.payloadData.length });
  });
  return {
    start: () => void (origin = Date.now()),
    report(untilMs) {
      for (const call of calls.values()) {
        if (call.sent > untilMs) continue;
        console.log(`  ${String(call.sent).padStart(6)} → ${String(call.replied ?? '-').padStart(6)} ms  ${call.cmd} (${call.bytes} bytes)`);
      }
    },
  };
}

const fromMs = Math.floor((Date.now() - HOUR / 2) / (HOUR / 2)) * (HOUR / 2);
const documents = new Map();
const per = Math.ceil(COUNT / SOURCES);
for (let s = 0; s < SOURCES; s += 1) documents.set(`/g${s}.xml`, guideOf(s * per, Math.min(COUNT, (s + 1) * per), fromMs));
const server = createServer((request, response) => {
  const body = documents.get(new URL(request.url, 'http://localhost').pathname);
  if (!body) return response.writeHead(404).end();
  response.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': body.length }).end(body);
});
server.listen(0, '127.0.0.1');
await once(server, 'listening');
const base = `http://127.0.0.1:${server.address().port}`;

const session = freshHome();
session.env.VYT_DATA_DIR = join(session.home, 'data');
const bridge = await startBridge(bins.zorvex, [], session);
const browser = await launchBrowser();
let failed = false;
try {
  const writer = await (await browser.newContext()).newPage();
  await writer.route('**/assets/*.js', (route) => route.abort());
  await writer.goto(bridge.address);
  const call = async (command, args) => {
    const reply = await shellInvoke(writer, command, args);
    if (!reply.ok) throw new Error(`${command}: ${reply.error}`);
    return reply.value;
  };
  for (let tries = 0; ; tries += 1) {
    const written = await shellInvoke(writer, 'write_record_pair', {
      catalog: JSON.stringify({ schemaVersion: 1, sources: [source], channels }), preferences: JSON.stringify(preferences), requestId: 'perf-1',
    });
    if (written.ok) break;
    if (written.error !== 'storage-initializing' || tries > 600) throw new Error(String(written.error));
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await call('read_record_pair', {});
  let stored = 0;
  for (let s = 0; s < SOURCES; s += 1) {
    const saved = await call('guide_save_source', {
      source: { id: `g${s}`, name: `Guide ${s}`, location: `${base}/g${s}.xml`, kind: 'url', allowHttp: true, revision: 0, updatedMs: null },
      expectedRevision: 0,
    });
    const preview = await call('guide_preview', { sourceId: saved.id, requestId: `perf-preview-${s}` });
    const committed = await call('guide_commit_and_match', { ticket: preview.ticket, expectedRevision: saved.revision, allowEmpty: false });
    stored += preview.programs;
    if (committed.unmatched !== 0) console.log(`guide ${s}: ${committed.unmatched} channels unmatched`);
  }
  await writer.context().close();
  console.log(`stored: ${COUNT} channels, ${stored} programmes over ${SOURCES} guide sources`);

  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  await page.goto(bridge.address);
  await page.waitForFunction(() => document.getElementById('channel-list').dataset.catalogState === 'ready', null, { timeout: 120_000 });
  // Every drawn row shows its listings (its track no longer says it is loading) and the status says the window's start.
  const settled = () => page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('.zv-timeline-row')];
    const status = document.querySelector('.zv-timeline-status')?.textContent ?? '';
    return rows.length > 0 && !status.startsWith('Loading') && rows.every((row) => row.querySelector('.zv-timeline-cell, .zv-timeline-note') &&
      !row.textContent.includes('Loading listings'));
  }, null, { timeout: 120_000, polling: 'raf' });
  const commands = values.commands ? await followCommands(page) : null;
  const started = Date.now();
  commands?.start();
  await page.click('#guide-button');
  await settled().catch(async (error) => {
    const state = await page.evaluate(() => ({
      status: document.getElementById('guide-status')?.textContent,
      timeline: document.querySelector('.zv-timeline-status')?.textContent,
      error: document.querySelector('.zv-timeline-error')?.textContent,
    })).catch(() => null);
    throw new Error(`${error.message}\nguide page: ${JSON.stringify(state)}`);
  });
  const firstScreen = Date.now() - started;
  commands?.report(firstScreen);

  // The first screen may come before the whole inventory: the scroll runs over the complete list,
  // once the guide's status has its count.
  await page.waitForFunction(() => !document.getElementById('guide-status').textContent.startsWith('Checking'), null, { timeout: 120_000 });
  const complete = Date.now() - started;
  const counts = [];
  const viewport = page.locator('.zv-timeline-viewport');
  const total = await page.evaluate(() => document.querySelector('.zv-timeline-sizer').offsetHeight);
  for (let step = 1; step <= STEPS; step += 1) {
    await viewport.evaluate((node, top) => { node.scrollTop = top; }, Math.floor((total * step) / STEPS));
    // The rows are drawn for the new position on the scroll event's frame: wait until they reach
    // the bottom of the viewport, so the rows of the step before are not taken for this step's.
    await page.waitForFunction(({ count }) => {
      const node = document.querySelector('.zv-timeline-viewport');
      const rows = [...document.querySelectorAll('.zv-timeline-row')];
      // Rows stand at their index times the row height inside the sizer.
      const placed = rows.find((row) => Number(row.dataset.row) > 0);
      const height = placed ? placed.offsetTop / Number(placed.dataset.row) : 64;
      const bottom = Math.min(count - 1, Math.floor((node.scrollTop + node.clientHeight - 1) / height));
      return rows.some((row) => Number(row.dataset.row) >= bottom);
    }, { count: COUNT }, { timeout: 120_000, polling: 'raf' });
    await settled();
    counts.push(await page.evaluate(() => ({
      elements: document.querySelectorAll('#guide-dialog *').length,
      rows: document.querySelectorAll('.zv-timeline-row').length,
      cells: document.querySelectorAll('.zv-timeline-cell').length,
      last: Math.max(...[...document.querySelectorAll('.zv-timeline-row')].map((row) => Number(row.dataset.row))),
    })));
  }
  const most = (key) => Math.max(...counts.map((c) => c[key]));
  const reached = most('last');
  console.log(`first screen: ${firstScreen} ms (limit ${FIRST_SCREEN_LIMIT_MS} ms, ratio ${(firstScreen / FIRST_SCREEN_LIMIT_MS).toFixed(2)}); ` +
    `complete list with its count: ${complete} ms`);
  console.log(`while scrolling ${STEPS} steps to row ${reached} of ${COUNT}: at most ${most('elements')} elements ` +
    `(limit ${ELEMENT_LIMIT}, ratio ${(most('elements') / ELEMENT_LIMIT).toFixed(2)}), ${most('rows')} rows, ${most('cells')} cells`);
  // Peak memory: the core's resident set at its highest (the whole run: storing, then the page's
  // reads) and the page's JavaScript heap after the scroll.
  const status = readFileSync(`/proc/${bridge.child.pid}/status`, 'utf8');
  const coreKib = Number(/VmHWM:\s+(\d+)/.exec(status)?.[1] ?? 0);
  const client = await page.context().newCDPSession(page);
  await client.send('Performance.enable');
  const { metrics } = await client.send('Performance.getMetrics').catch(() => ({ metrics: [] }));
  const heap = metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? 0;
  console.log(`peak memory: core ${(coreKib / 1024).toFixed(0)} MiB resident, page ${(heap / 1048576).toFixed(0)} MiB JavaScript heap`);
  if (most('elements') > ELEMENT_LIMIT || most('rows') > 32) {
    console.log('the guide page holds more elements than its bound');
    failed = true;
  }
  if (reached !== COUNT - 1) {
    console.log(`the scroll did not reach the last row (${reached})`);
    failed = true;
  }
} finally {
  await browser.close();
  await bridge.stop();
  server.close();
}
process.exit(failed ? 1 : 0);
