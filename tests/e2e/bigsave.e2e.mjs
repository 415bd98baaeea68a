// A 100,000-channel playlist chosen as a file, reviewed and saved through the page of a real
// zorvex --serve in headless Chromium, then the saved list scrolled from top to bottom, searched
// and one of its channels played: the road a user takes with a large list. While the review is
// prepared and the channels are saved the page keeps answering clicks; closing the dialog during
// the save closes it at once and says that the save goes on, and the reopened dialog shows the
// save still running. The test prints what it measured: review and save times, the slowest click,
// the scroll steps, the search and the start of playback, the core's and the page's peak memory.
//
// The generator's 100,000 entries come to 22.6 MiB, past the 20 MiB a chosen playlist may have, so
// that file is refused as it is; the same 100,000 entries without their logo attributes (17.8 MiB)
// are the playlist reviewed and saved.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeMedia, startMediaServer } from './player_media.mjs';
import { bins, dataUnderHome, freshHome, invokeValue, launchBrowser, outputDir, startBridge } from './support.mjs';

const generator = process.env.ZORVEX_PLAYLIST_GENERATOR;
const entries = Number(process.env.ZORVEX_BIGSAVE_ENTRIES ?? 100_000);
const FILE_LIMIT = 20_971_520;

// Generous bounds only: the figures themselves are printed, and judged against the targets by a person.
const CLICK_BOUND_MS = 2_000;
const CLOSE_BOUND_MS = 2_000;
const SCROLL_STEPS = 60;
// The one channel of the list that plays: served on loopback, first in the playlist so that it is
// saved however far the save goes.
const PLAYABLE = 'Zorvex Road Test';

/** Resident and peak memory (kB) of a process, from /proc. */
function memoryOf(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? 0);
    return { rss: kb('VmRSS'), peak: kb('VmHWM') };
  } catch {
    return { rss: 0, peak: 0 };
  }
}

/** The renderer processes started under this test process (the page and its workers run in them). */
function renderers() {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const parent = Number(/^PPid:\s+(\d+)/m.exec(readFileSync(`/proc/${name}/status`, 'utf8'))[1]);
      children.set(Number(name), parent);
    } catch {
      // A process that ended meanwhile.
    }
  }
  const mine = new Set([process.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, parent] of children) if (!mine.has(pid) && mine.has(parent)) (mine.add(pid), (grew = true));
  }
  return [...mine].filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer');
    } catch {
      return false;
    }
  });
}

const mib = (kb) => (kb / 1024).toFixed(0);

/**
 * Times each window commit on the page's main thread: from handing the window to its socket to
 * taking up the core's reply (the core's share, and the page's wait for its own thread when it
 * was busy meanwhile), and from that reply to the next window (the page's share between them).
 */
async function windowTimings(page) {
  await page.addInitScript(() => {
    const marks = [];
    Object.defineProperty(window, '__BIGSAVE_WINDOWS__', { value: marks });
    const Native = window.WebSocket;
    const waiting = new Map();
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', (event) => {
          if (typeof event.data !== 'string') return;
          const id = /^\{"kind":"reply","id":(\d+)/.exec(event.data.slice(0, 40))?.[1];
          if (id !== undefined && waiting.has(id)) (marks.push({ sentMs: waiting.get(id), answeredMs: performance.now() }), waiting.delete(id));
        });
      }
      send(data) {
        const id = typeof data === 'string' ? /^\{"kind":"invoke","id":(\d+),"cmd":"commit_scan_window"/.exec(data.slice(0, 80))?.[1] : undefined;
        super.send(data);
        if (id !== undefined) waiting.set(id, performance.now());
      }
    };
  });
  return async () => summary(await page.evaluate(() => window.__BIGSAVE_WINDOWS__));
}

function summary(windows) {
  const ordered = [...windows].sort((a, b) => a.sentMs - b.sentMs);
  const core = ordered.map((w) => w.answeredMs - w.sentMs);
  const between = ordered.slice(1).map((w, at) => Math.max(0, w.sentMs - ordered[at].answeredMs));
  const sum = (list) => (list.reduce((total, ms) => total + ms, 0) / 1000).toFixed(1);
  const median = (list) => (list.length ? [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)].toFixed(0) : '-');
  return `${ordered.length} windows: the core answered each in ${median(core)} ms (median), ${sum(core)} s in all; ` +
    `from a receipt to the next window the page took ${median(between)} ms (median), ${sum(between)} s in all`;
}

const savedCount = (text) => Number(/(\d[\d,]*) channels?/.exec(text)?.[1]?.replaceAll(',', '') ?? NaN);

describe('a 100,000-channel playlist chosen as a file', { skip: !generator || !existsSync(generator) ? 'the playlist generator is not beside the repository' : false }, () => {
  let browser;
  let bridge;
  let page;
  let big;
  let fitting;
  let media;
  let streams;
  let timings;

  before(async () => {
    media = await makeMedia();
    streams = await startMediaServer(media);
    // One entry fewer generated: the playable one makes up the size asked for.
    const generated = execFileSync('python3', [generator, '--entries', String(entries - 1)], { maxBuffer: 64 * 1024 * 1024 }).toString('utf8');
    const header = generated.indexOf('\r\n') + 2;
    const text = `${generated.slice(0, header)}#EXTINF:-1 group-title="News",${PLAYABLE}\r\n${streams.stream('road', 'ts/index.m3u8')}\r\n` +
      generated.slice(header);
    big = join(outputDir, `bigsave-${entries}.m3u`);
    writeFileSync(big, text);
    fitting = join(outputDir, `bigsave-${entries}-fitting.m3u`);
    writeFileSync(fitting, text.replace(/ tvg-logo="[^"]*"/g, ''));
    browser = await launchBrowser();
    const session = freshHome();
    dataUnderHome(session);
    bridge = await startBridge(bins.zorvex, [], session);
    page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    page.on('pageerror', (error) => console.error('page error:', error.message));
    timings = await windowTimings(page);
    await page.goto(bridge.address);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
  });
  after(async () => {
    await browser?.close();
    await bridge?.stop();
    streams?.close();
    media?.remove();
    for (const file of [big, fitting]) if (file) rmSync(file, { force: true });
  });

  // Samples memory and clicks the dialog's title every half second while `work` runs, timing each click
  // until the page has taken it.
  async function watched(label, work) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const figures = { slowestClickMs: 0, clicks: 0, pageRssKb: 0, jsHeapBytes: 0 };
    let running = true;
    // Where the dialog's title stands; clicked only while the dialog is open (the title does nothing).
    const title = await page.locator('#scan-title').boundingBox();
    const sampling = (async () => {
      while (running) {
        // Asking whether the dialog is open is answered by the page too, so it counts with the click.
        const started = performance.now();
        if (title && await page.isVisible('#scan-dialog[open]').catch(() => false)) {
          await page.mouse.click(title.x + 2, title.y + title.height / 2);
          figures.slowestClickMs = Math.max(figures.slowestClickMs, performance.now() - started);
          figures.clicks += 1;
        }
        figures.pageRssKb = Math.max(figures.pageRssKb, ...renderers().map((pid) => memoryOf(pid).rss), 0);
        const { metrics } = await cdp.send('Performance.getMetrics');
        figures.jsHeapBytes = Math.max(figures.jsHeapBytes, metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? 0);
        await new Promise((resolve) => setTimeout(resolve, 500));
      }
    })();
    const started = performance.now();
    try {
      return { value: await work(), figures, seconds: () => ((performance.now() - started) / 1000).toFixed(1) };
    } finally {
      running = false;
      await sampling;
      await cdp.detach().catch(() => undefined);
      const clicks = figures.clicks ? `slowest click ${figures.slowestClickMs.toFixed(0)} ms over ${figures.clicks} clicks, ` : '';
      console.log(`[bigsave] ${label}: ${clicks}` +
        `page renderer peak RSS ${mib(figures.pageRssKb)} MiB, JS heap peak ${(figures.jsHeapBytes / 1048576).toFixed(0)} MiB, ` +
        `core peak RSS ${mib(memoryOf(bridge.child.pid).peak)} MiB`);
    }
  }

  const status = () => page.textContent('#scan-status');

  it('refuses the playlist past 20 MiB before reading it, then reviews and saves the fitting one while the page answers', async () => {
    await page.click('#import-button');
    await page.waitForSelector('#scan-dialog[open]');
    // A sixth of the generated streams are plain HTTP.
    await page.check('#allow-http');
    if (readFileSync(big).length > FILE_LIMIT) {
      await page.setInputFiles('#playlist-file', big);
      await page.waitForFunction(() => document.getElementById('scan-alert').textContent === 'Playlist exceeds the 20 MiB limit.');
    }
    assert.ok(readFileSync(fitting).length <= FILE_LIMIT);

    // ZORVEX_BIGSAVE_PROFILE names a file for the page's CPU profiles of the save and (with
    // ".review" added) of the review, in Chrome DevTools' format.
    const profileFile = process.env.ZORVEX_BIGSAVE_PROFILE;
    const profiling = profileFile ? await page.context().newCDPSession(page) : undefined;
    await profiling?.send('Profiler.enable');
    await profiling?.send('Profiler.start');
    const review = await watched('review', async () => {
      await page.setInputFiles('#playlist-file', fitting);
      await page.waitForFunction(() => !window.__ZORV_SCAN__.busy && /channels ready for review/.test(document.getElementById('scan-status').textContent),
        null, { timeout: 120_000, polling: 250 });
    });
    console.log(`[bigsave] review of ${entries} entries ready in ${review.seconds()} s`);
    if (profiling) writeFileSync(`${profileFile}.review`, JSON.stringify((await profiling.send('Profiler.stop')).profile));
    assert.equal(savedCount(await status()), entries, await status());
    assert.ok(review.figures.slowestClickMs < CLICK_BOUND_MS, `a click during the review waited ${review.figures.slowestClickMs} ms`);

    await profiling?.send('Profiler.start');
    const save = await watched('save', async () => {
      await page.click('#scan-save');
      // Closing while channels are being saved closes at once and says the save goes on.
      await page.waitForFunction(() => window.__ZORV_SCAN__.saving && window.__ZORV_SCAN__.published > 0, null, { timeout: 120_000, polling: 100 });
      const closing = performance.now();
      await page.click('#scan-close');
      await page.waitForSelector('#scan-dialog:not([open])', { state: 'attached', timeout: 30_000 });
      const closeMs = performance.now() - closing;
      const notice = await page.textContent('#notice');
      console.log(`[bigsave] closed during the save in ${closeMs.toFixed(0)} ms: "${notice}"`);
      assert.ok(closeMs < CLOSE_BOUND_MS, `closing during the save took ${closeMs} ms`);
      assert.match(notice, /save goes on/i);
      assert.equal(await page.isVisible('#notice'), true);
      // Reopened, the dialog shows the save running: its status and the Scan button say so.
      await page.click('#import-button');
      await page.waitForSelector('#scan-dialog[open]');
      assert.match(await status(), /^Saving reviewed selection… · [\d,]+ of [\d,]+ saved/);
      assert.equal(await page.textContent('#scan-run'), 'Saving…');
      await page.waitForFunction(() => !window.__ZORV_SCAN__.busy, null, { timeout: 780_000, polling: 500 });
    });
    const seconds = save.seconds();
    if (profiling) writeFileSync(profileFile, JSON.stringify((await profiling.send('Profiler.stop')).profile));
    console.log(`[bigsave] ${await timings()}`);
    const finalStatus = await status();
    console.log(`[bigsave] save of ${entries} channels: "${finalStatus}" ${await page.textContent('#scan-alert')} in ${seconds} s`);
    if (!/^Selected channels saved\./.test(finalStatus)) {
      // Why it stopped: the failure code and the core's last refusals the publication recorded.
      console.log('[bigsave] failure:', JSON.stringify(await page.evaluate(() => ({
        code: window.__ZORV_SCAN__.lastFailureCode, refusals: window.__ZORV_SCAN_PUBLICATION__?.refusals ?? window.__ZORV_SCAN_PUBLICATION__,
      }))));
    }
    const catalogText = (await invokeValue(page, 'read_record_pair')).catalog;
    const stored = JSON.parse(catalogText);
    const storedIds = new Set(stored.channels.map((channel) => channel.id)).size;
    // The stored catalog is one record of at most 20 MiB: its bytes per channel say how far this generator's lists go.
    const perChannel = Buffer.byteLength(catalogText) / storedIds;
    console.log(`[bigsave] stored catalog ${Buffer.byteLength(catalogText)} bytes, ${perChannel.toFixed(1)} bytes a channel: ` +
      `the 20 MiB record holds about ${Math.floor(20_971_520 / perChannel)} of these channels`);
    let saved = entries;
    if (!/^Selected channels saved\./.test(finalStatus)) {
      // A selection past what the catalog record holds stops at that bound, says that the catalog
      // is full and how many it saved, and keeps them.
      const alert = await page.textContent('#scan-alert');
      const full = /^The catalog is full\. ([\d,]+) channels? of this selection (?:was|were) saved\.$/.exec(finalStatus);
      assert.ok(full, finalStatus);
      assert.match(alert, /^Catalog exceeds the 20 MiB storage limit\. The other [\d,]+ selected channels? (?:was|were) not saved\. Review remains available/);
      saved = Number(full[1].replaceAll(',', ''));
      assert.equal(await page.evaluate(() => window.__ZORV_SCAN__.lastFailureCode), 'scan-batch-too-large');
    } else {
      assert.equal(savedCount(finalStatus), entries, finalStatus);
    }
    assert.ok(save.figures.slowestClickMs < CLICK_BOUND_MS, `a click during the save waited ${save.figures.slowestClickMs} ms`);

    // The core holds every channel saved, and the list follows once the save ended (it
    // leaves out pay-per-view and adult channels).
    assert.equal(storedIds, saved);
    await page.click('#scan-close');
    await page.waitForFunction((floor) => Number(document.getElementById('channel-count').textContent.replace(/\D/g, '')) > floor,
      saved * 0.9, { timeout: 60_000 })
      .catch(() => undefined);
    const listed = savedCount(await page.textContent('#channel-count'));
    assert.ok(listed > saved * 0.9 && listed <= saved, `the list shows ${listed} channels`);
  });

  it('then scrolls the saved list from top to bottom, finds a channel by its name and plays it', async () => {
    const listed = savedCount(await page.textContent('#channel-count'));
    const scroll = await watched('scroll', () => page.evaluate(async ({ count, steps }) => {
      const list = document.getElementById('channel-list');
      const rows = document.getElementById('channel-rows');
      const height = parseFloat(getComputedStyle(list).getPropertyValue('--channel-row-height'));
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
      const times = [];
      let mostRows = 0;
      for (let step = 1; step <= steps; step += 1) {
        const target = Math.floor(((count - 1) * step) / steps);
        const started = performance.now();
        list.scrollTop = target * height;
        for (;;) {
          await frame();
          mostRows = Math.max(mostRows, rows.children.length);
          const shown = [...rows.children].filter((row) => Number(row.dataset.index) >= target).slice(0, 8);
          if (shown.length > 0 && shown.every((row) => row.querySelector('button.channel'))) break;
        }
        times.push(performance.now() - started);
      }
      list.scrollTop = 0;
      const slowestStep = times.indexOf(Math.max(...times)) + 1;
      return { times: times.sort((a, b) => a - b), mostRows, slowestStep };
    }, { count: listed, steps: SCROLL_STEPS }));
    const { times, mostRows, slowestStep } = scroll.value;
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(0);
    console.log(`[bigsave] scroll over ${listed} listed channels in ${SCROLL_STEPS} steps: p50 ${at(0.5)} ms, p95 ${at(0.95)} ms, ` +
      `slowest ${at(1)} ms (step ${slowestStep}), at most ${mostRows} rows in the document`);
    // The list keeps a window of rows, never one per channel.
    assert.ok(mostRows < 500, `${mostRows} rows in the document`);

    const search = await watched('search', async () => {
      await page.fill('#search', PLAYABLE);
      await page.waitForFunction((name) => {
        const rows = [...document.querySelectorAll('#channel-rows button.channel')];
        return rows.length === 1 && rows[0].textContent.includes(name);
      }, PLAYABLE, { timeout: 60_000, polling: 50 });
    });
    console.log(`[bigsave] search for "${PLAYABLE}" among ${listed} channels answered in ${search.seconds()} s`);

    const play = await watched('play', async () => {
      await page.click(`#channel-rows button.channel:has-text("${PLAYABLE}")`);
      await page.waitForFunction(() => window.__ZORV_PLAYER__.state === 'playing', null, { timeout: 60_000, polling: 100 });
      const first = await page.evaluate(() => document.getElementById('video').currentTime);
      await page.waitForFunction((t) => document.getElementById('video').currentTime > t + 1, first, { timeout: 30_000, polling: 100 });
    });
    console.log(`[bigsave] playback of the found channel started and moved on in ${play.seconds()} s`);
    assert.ok(streams.requests('road') > 0, 'the player fetched the channel from its loopback server');
  });
});
