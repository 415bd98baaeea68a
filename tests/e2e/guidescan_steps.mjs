// A user's road from a scanned playlist's guide reference to connected guides, written once for
// every window it runs in (headless Chromium over the bridge, the desktop window's own webview
// under WebDriver). A playlist on a loopback server announces its guide in its header; the scan
// saves its channels, after which the automatic guide build captures them, reads the playlist's
// guide link and leaves it alone (it needs the user's HTTP permission). The guide page's Find runs
// the build again and, in the guide's setup (Settings › Advanced › Program guide settings), lists
// the link; the user chooses it, allows HTTP, previews and saves, and the timeline shows the
// channels' programmes. A new scan review of the playlist offers the saved guide's suggestions for
// the channels chosen. The channel rows say what is on now and
// next and move on when a programme ends (the page's clock moved by the test); a programme search
// finds its channel; a second guide chosen as a file is previewed, saved and maps the channel the
// first one left without a guide.
//
// `describeGuideScan(title, { name, start })` registers the steps; `start(session)` opens the app
// in that fresh home and answers its driver:
//   evaluate(fn, arg)         runs fn(arg) in the page, answers its (awaited) value
//   click(selector)           a user's click; CSS, or XPath when it starts with "/" or "("
//   fill(selector, text)      replaces a text field's value by typing
//   chooseFile(selector, path) clicks the control that opens the page's file picker and picks path
//   setSize({width, height})  the page's size
//   screenshot(path)
//   stop()                    ends the app
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { freshHome, outputDir } from './support.mjs';
import { makeMedia, startMediaServer } from './player_media.mjs';
import { makeGuide, useGuideServer } from './guide_server.mjs';
import { chooseDropdown, offeredViews, openGuideSetup } from './guide_page_support.mjs';

export const SIZES = [{ name: 'desktop', width: 1280, height: 800 }, { name: 'phone', width: 360, height: 480 }];

const GUIDE_CHANNELS = [
  { id: 'alpha.scan', names: ['Alpha News'] },
  { id: 'bravo.scan', names: ['Bravo Sports'] },
];
const NOW = Date.now();
const GUIDE = makeGuide({ channels: GUIDE_CHANNELS, nowMs: NOW, hoursAfter: 12 });
// The uploaded guide has the one channel the playlist's guide lacks.
const FILE_GUIDE = makeGuide({ channels: [{ id: 'charlie.file', names: ['Charlie Movies'] }], nowMs: NOW, hoursAfter: 12, titlePrefix: 'Film' });
const ROWS = [
  { id: 'alpha.scan', name: 'Alpha News', group: 'News', token: 'a' },
  { id: 'bravo.scan', name: 'Bravo Sports', group: 'Sports', token: 'b' },
  { id: 'charlie.file', name: 'Charlie Movies', group: 'Movies', token: 'c' },
];
const entry = (id, name, group, address) => `#EXTINF:-1 tvg-id="${id}" group-title="${group}",${name}\n${address}\n`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const guideState = () => JSON.stringify({
  refresh: document.getElementById('source-refresh-status')?.textContent,
  scan: document.getElementById('scan-dialog')?.open ? document.getElementById('scan-status')?.textContent : null,
  scanMatches: [...document.querySelectorAll('#scan-dialog .guide-matches')].map((m) => m.textContent),
  status: document.getElementById('guide-status')?.textContent,
  feedback: document.getElementById('guide-feedback')?.textContent,
  error: document.getElementById('guide-feedback')?.dataset.error ?? null,
  preview: document.getElementById('guide-preview-summary')?.textContent,
  candidates: [...document.querySelectorAll('#guide-candidates button')].map((b) => b.textContent),
  notes: [...document.querySelectorAll('.zv-timeline-note')].map((n) => n.textContent),
  rows: [...document.querySelectorAll('#channel-rows button.channel')].map((b) => b.getAttribute('aria-label')),
});

/** Polls `predicate(arg)` in the page until it holds; a timeout fails with where the page stood. */
async function waitFor(ui, predicate, arg = null, timeout = 60_000) {
  for (const deadline = Date.now() + timeout; ;) {
    if (await ui.evaluate(predicate, arg)) return;
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${predicate}\npage: ${await ui.evaluate(guideState).catch(() => 'unreadable')}`);
    }
    await sleep(150);
  }
}

const text = (ui, id) => ui.evaluate((element) => document.getElementById(element)?.textContent ?? null, id);

async function check(ui, selector) {
  if (!(await ui.evaluate((s) => document.querySelector(s).checked, selector))) await ui.click(selector);
}

/**
 * In the page: Date and setTimeout follow a clock the test moves on with
 * `window.__e2eClock.advance(ms)`, which fires the timers that fall due; until then they keep the
 * real time. Timers set before it, and those of scripts that are not the page's files, keep running
 * on the real clock.
 */
function installClock() {
  if (window.__e2eClock) return;
  const RealDate = Date;
  const realSet = window.setTimeout.bind(window);
  const realClear = window.clearTimeout.bind(window);
  let offset = 0;
  let nextId = 1e9; // apart from the handles of the real timers set before
  const pending = new Map();
  const now = () => RealDate.now() + offset;
  window.Date = class extends RealDate {
    constructor(...args) {
      if (args.length === 0) super(now());
      else super(...args);
    }

    static now() {
      return now();
    }
  };
  // Only the page's own files' timers: a driver's timer for the script it runs keeps real time.
  const own = `${location.origin}/`;
  window.setTimeout = (run, ms = 0, ...args) => {
    if (!(new Error().stack ?? '').includes(own)) return realSet(run, ms, ...args);
    const id = nextId++;
    const delay = Math.max(0, Number(ms) || 0);
    const fire = () => {
      pending.delete(id);
      if (typeof run === 'function') run(...args);
    };
    pending.set(id, { due: now() + delay, fire, real: realSet(fire, delay) });
    return id;
  };
  window.clearTimeout = (id) => {
    const timer = pending.get(id);
    if (timer === undefined) return realClear(id);
    realClear(timer.real);
    pending.delete(id);
  };
  const fireDue = () => {
    for (;;) {
      const due = [...pending.values()].filter((timer) => timer.due <= now()).sort((a, b) => a.due - b.due)[0];
      if (due === undefined) return;
      realClear(due.real);
      try {
        due.fire();
      } catch (error) {
        queueMicrotask(() => { throw error; });
      }
    }
  };
  window.__e2eClock = {
    now,
    // The due timers fire from the event loop, as they would, once the calling script returned.
    advance(ms) {
      offset += ms;
      realSet(fireDue, 0);
    },
  };
}

const advanceClock = (ui, ms) => ui.evaluate((by) => window.__e2eClock.advance(by), ms);

/**
 * In the page: whether every named channel row says the programme of `programmes` running at the
 * page's clock is on now, and the one after it next.
 */
function rowsShowRunning(channels) {
  const at = Date.now();
  return channels.every(({ name, programmes }) => {
    const index = programmes.findIndex((p) => p.startMs <= at && at < p.stopMs);
    const row = [...document.querySelectorAll('#channel-rows button.channel')]
      .find((button) => button.querySelector('.media-result-title')?.textContent === name);
    if (index < 0 || index + 1 >= programmes.length || row === undefined) return false;
    return row.querySelector('.media-result-subtitle')?.textContent === programmes[index].title &&
      row.querySelector('.channel-guide-current')?.textContent === `Now: ${programmes[index].title}` &&
      (row.querySelector('.channel-guide-next')?.textContent ?? '').endsWith(` · ${programmes[index + 1].title}`);
  });
}

const chooseView = (ui, view) => chooseDropdown(ui, 'guide-view', view);

const openSetup = (ui) => openGuideSetup(ui, waitFor);

async function shots(ui, prefix, name) {
  for (const size of SIZES) {
    await ui.setSize(size);
    await sleep(300);
    await ui.screenshot(join(outputDir, `${prefix}-${name}-${size.name}.png`));
  }
  await ui.setSize(SIZES[0]);
}

export function describeGuideScan(title, { name, start }) {
  const guides = useGuideServer();

  describe(title, () => {
    let media;
    let server;
    let session;
    let ui;
    before(async () => {
      media = await makeMedia();
      const pages = {};
      server = await startMediaServer(media, pages);
      guides.serve('/scan-guide.xml', GUIDE.xml);
      pages['/guided.m3u'] = {
        type: 'audio/x-mpegurl',
        body: `#EXTM3U x-tvg-url="${guides.base}/scan-guide.xml"\n` +
          ROWS.map((row) => entry(row.id, row.name, row.group, server.stream(row.token, 'ts/index.m3u8'))).join(''),
      };
      session = freshHome();
      session.env.VYT_DATA_DIR = join(session.home, 'data');
      ui = await start(session);
      await waitFor(ui, () => document.documentElement.dataset.ready === 'true');
      // Before the channels exist, so that every timer the guide's owners set follows it.
      await ui.evaluate(installClock);
    });
    after(async () => {
      await ui?.stop();
      server?.close();
      media?.remove();
      if (session) rmSync(session.home, { recursive: true, force: true });
    });

    /** Add channels with the playlist's address, HTTP allowed, up to the scan's review. */
    async function reviewPlaylist() {
      await ui.click('#import-button');
      await waitFor(ui, () => document.getElementById('scan-dialog').open);
      await ui.fill('#scan-address', `${server.base}/guided.m3u`);
      await check(ui, '#allow-http');
      await ui.click('#scan-run');
      await waitFor(ui, () => !window.__ZORV_SCAN__.busy && document.getElementById('scan-dialog').dataset.scanState === 'results',
        null, 120_000);
    }

    it('saves the scanned channels, after which the automatic build reads the link and waits for HTTP permission', async () => {
      await reviewPlaylist();
      await ui.click('#scan-save');
      await waitFor(ui, () => document.getElementById('scan-status').textContent.startsWith('Selected channels saved.'));
      // The build waits for the open dialog; closing it lets the build run.
      await ui.click('#scan-close');
      await waitFor(ui, () => /^Program guides: \d+ of \d+ sources checked · \d+ unavailable$/
        .test(document.getElementById('source-refresh-status').textContent));
      // The playlist was read for its guide link, the guide itself not fetched without permission.
      assert.equal(guides.requests.filter((r) => r.path === '/scan-guide.xml').length, 0);
    });

    it('runs the build from the page\'s Find, and in setup lists the playlist\'s guide link', async () => {
      await ui.click('#guide-button');
      await waitFor(ui, () => document.getElementById('guide-dialog').open);
      await waitFor(ui, () => document.getElementById('guide-status').textContent === '0 channels with listings');
      await ui.click('#guide-find');
      await waitFor(ui, () => /^Guide check finished.* · \d+ skipped\. Previous schedules retained; try Find again\.$/
        .test(document.getElementById('guide-feedback').textContent));
      assert.deepEqual(await offeredViews(ui), ['channel', 'choose', 'search']);
      // The open page turns to setup where it is.
      await openSetup(ui);
      assert.deepEqual(await offeredViews(ui), ['channel', 'choose', 'search', 'sources', 'mapping']);
      await ui.click('#guide-find');
      await waitFor(ui, () => document.querySelectorAll('#guide-candidates button').length > 0);
      const shown = await ui.evaluate(() => [...document.querySelectorAll('#guide-candidates button')].map((b) => b.textContent));
      const chosen = shown.findIndex((t) => t.endsWith(' program guide · ' + t.split(' program guide · ')[1]));
      assert.ok(chosen >= 0, JSON.stringify(shown));
      assert.match(await text(ui, 'guide-feedback'), /^\d+ possible program guides found\. Choose one to preview\.$/);
      await shots(ui, name, 'found');
      await ui.click(`(//*[@id="guide-candidates"]//button)[${chosen + 1}]`);
      await waitFor(ui, () => document.getElementById('guide-feedback').textContent ===
        'Guide link selected. This link requires your explicit HTTP permission before preview.');
      assert.equal(await ui.evaluate(() => document.getElementById('guide-source-url').value), `${guides.base}/scan-guide.xml`);
      assert.equal(await ui.evaluate(() => document.getElementById('guide-source-http').checked), false);
    });

    it('previews and saves the link with HTTP allowed, which connects the two channels it lists', async () => {
      await check(ui, '#guide-source-http');
      await ui.click('#guide-source-preview');
      await waitFor(ui, (count) => document.getElementById('guide-preview-summary').textContent
        .startsWith(`2 guide channels · ${count} programs. `), GUIDE.programmes.length);
      await ui.click('#guide-preview-save');
      await waitFor(ui, () => document.getElementById('guide-feedback').textContent ===
        'Programs saved. 2 channels connected; 1 still need a guide.');
      // Opened again from the Guide button, the page is out of setup: its Find runs the build.
      await ui.click('#guide-close');
      await waitFor(ui, () => !document.getElementById('guide-dialog').open);
      await ui.click('#guide-button');
      await waitFor(ui, () => document.getElementById('guide-dialog').open);
      assert.deepEqual(await offeredViews(ui), ['channel', 'choose', 'search']);
      await waitFor(ui, () => document.getElementById('guide-status').textContent === '2 channels with listings');
      await waitFor(ui, () => document.querySelectorAll('.zv-timeline-current').length === 2);
      await shots(ui, name, 'timeline');
      // The build now finds the saved schedule usable rather than fetching it again.
      const fetched = guides.requests.filter((r) => r.path === '/scan-guide.xml').length;
      await ui.click('#guide-find');
      await waitFor(ui, () => document.getElementById('guide-feedback').textContent.startsWith('Guide check finished'));
      assert.equal(guides.requests.filter((r) => r.path === '/scan-guide.xml').length, fetched);
      await waitFor(ui, () => document.querySelectorAll('.zv-timeline-current').length === 2);
    });

    it('offers each saved guide\'s suggestion for the selected channels of a new scan review', async () => {
      await ui.click('#guide-close');
      await waitFor(ui, () => !document.getElementById('guide-dialog').open);
      await reviewPlaylist();
      // Alpha and Charlie chosen, Bravo not: only the chosen ones are asked about.
      for (const [channel, wanted] of [['Alpha News', true], ['Bravo Sports', false], ['Charlie Movies', true]]) {
        const selector = `input[aria-label="Select ${channel}"]`;
        if ((await ui.evaluate((s) => document.querySelector(s).checked, selector)) !== wanted) await ui.click(selector);
      }
      await ui.click('#scan-guide-suggestions');
      await waitFor(ui, () => document.getElementById('scan-status').textContent === 'Guide suggestions ready. Confirm them in Guide before use.',
        null, 60_000);
      const matches = await ui.evaluate(() => [...document.querySelectorAll('input[aria-label^="Select "]')].map((box) =>
        [box.getAttribute('aria-label'), box.parentElement.querySelector('.guide-matches')?.textContent ?? null]));
      // The saved guide knows Alpha by its id, not Charlie.
      const reads = (status) => `Guide matches: 1 ${status}. Review and confirm the regional channel in Guide; no mapping saved.`;
      assert.deepEqual(matches, [['Select Alpha News', reads('suggested')], ['Select Bravo Sports', null], ['Select Charlie Movies', reads('unmatched')]]);
      await ui.click('#scan-close');
      await waitFor(ui, () => !document.getElementById('scan-dialog').open);
      await ui.click('#guide-button');
      await waitFor(ui, () => document.getElementById('guide-dialog').open);
    });

    it('says on each connected channel row what is on now and next, and moves on when a programme ends', async () => {
      await ui.click('#guide-close');
      await waitFor(ui, () => !document.getElementById('guide-dialog').open);
      const channels = GUIDE_CHANNELS.map(({ id, names }) => ({
        name: names[0],
        programmes: GUIDE.programmes.filter((p) => p.channel === id).map(({ title, startMs, stopMs }) => ({ title, startMs, stopMs })),
      }));
      await waitFor(ui, rowsShowRunning, channels);
      const at = await ui.evaluate(() => Date.now());
      const boundary = channels[0].programmes.find((p) => p.startMs <= at && at < p.stopMs).stopMs;
      await shots(ui, name, 'rows');
      // To within a minute of the end, closer than the rows' once-a-minute refresh: what moves
      // them on past it is the programme boundary itself.
      await advanceClock(ui, boundary - 45_000 - at);
      await sleep(1000);
      await waitFor(ui, rowsShowRunning, channels, 5_000);
      const current = () => ui.evaluate(() => document.querySelector('#channel-rows .channel-guide-current')?.textContent);
      const before = await current();
      await advanceClock(ui, 46_000);
      // Well before the real time reaches the boundary.
      await waitFor(ui, rowsShowRunning, channels, 20_000);
      assert.notEqual(await current(), before);
    });

    it('finds a channel by a programme search', async () => {
      const at = await ui.evaluate(() => Date.now());
      const wanted = GUIDE.programmes.find((p) => p.channel === 'bravo.scan' && p.startMs > at + 3 * 3_600_000);
      await ui.click('#guide-button');
      await waitFor(ui, () => document.getElementById('guide-dialog').open);
      await chooseView(ui, 'search');
      await ui.fill('#guide-search', wanted.title);
      await ui.click('#guide-search-run');
      await waitFor(ui, () => document.querySelectorAll('#guide-programs .guide-program').length > 0);
      const found = await ui.evaluate(() => [...document.querySelectorAll('#guide-programs .guide-program')].map((r) => r.textContent));
      assert.ok(found.some((label) => label.includes(` · Bravo Sports · ${wanted.title} · `)), JSON.stringify(found));
      assert.ok(found.every((label) => label.includes(' · Bravo Sports · Show ')), 'only the channel showing it is found');
      await shots(ui, name, 'search');
    });

    it('previews a guide chosen as a file, saves it and connects the channel the first guide lacked', async () => {
      const file = join(session.home, 'charlie-guide.xml');
      writeFileSync(file, FILE_GUIDE.xml);
      await openSetup(ui);
      await ui.chooseFile('#guide-source-file', file);
      await waitFor(ui, () => document.getElementById('guide-feedback').textContent ===
        'Guide file selected. Preview it before saving schedule data.');
      assert.equal(await ui.evaluate(() => document.getElementById('guide-source-name').value), 'charlie-guide.xml');
      await ui.click('#guide-source-preview');
      await waitFor(ui, (count) => document.getElementById('guide-preview-summary').textContent
        .startsWith(`1 guide channels · ${count} programs. `), FILE_GUIDE.programmes.length);
      await shots(ui, name, 'file-preview');
      await ui.click('#guide-preview-save');
      await waitFor(ui, () => document.getElementById('guide-feedback').textContent ===
        'Programs saved. 1 channels connected; 0 still need a guide.');
      await chooseView(ui, 'channel');
      await waitFor(ui, () => document.getElementById('guide-status').textContent === '3 channels with listings');
      await waitFor(ui, () => [...document.querySelectorAll('.zv-timeline-row')].some((row) =>
        row.querySelector('.zv-card-name')?.textContent === 'Charlie Movies' &&
        /^Film \d+ on charlie\.file$/.test(row.querySelector('.zv-timeline-current')?.getAttribute('aria-label') ?? '')));
      await shots(ui, name, 'timeline-file');
    });
  });
}
