// The station page in a real window under Xvfb, on an https site served on loopback with a
// certificate made for the test (accepted through VYT_TEST_STATION_PAGE_CERT only). First the
// page surface alone in a small host window (which, without the hook, refuses that certificate),
// driven with the command's arguments: the page shows
// at its rectangle, moves, hides, answers its address and title, carries the remote message with
// its token, opens a new window's https address in place and drops an http one, steps back,
// answers no title for a page too busy to say, saves no download, and goes when closed. Then the program's own window: a saved website opened from the Local panel
// lies over the stage, the player's pause and mute reach it, "Use the station page" gives it the
// focus, and closing the panel removes it.
// Runs under xvfb-run.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { it } from 'node:test';
import { bins, closeWindow, freshHome, launchBrowser, outputDir, startBridge } from './support.mjs';
import { SECOND_COLOUR, STATION_COLOUR, STATION_TITLE, startStationSite } from './station_page_server.mjs';

const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const STAGE = [0x10, 0x15, 0x1d]; // the host window's stage, and the program's theme colour

async function screenshot() {
  const { stdout: ppm } = await run('sh', ['-c', 'xwd -root -silent | xwdtopnm 2>/dev/null'], {
    encoding: 'buffer', maxBuffer: 64 * 1024 * 1024,
  });
  const header = ppm.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/);
  assert.ok(header, 'xwdtopnm wrote a binary PPM');
  return { ppm, width: Number(header[1]), height: Number(header[2]), offset: header[0].length, sampleBytes: Number(header[3]) > 255 ? 2 : 1 };
}

/** The bounding box of the screen's pixels of `colour` (each sample within 8), or null. */
function colourBox(shot, colour) {
  const { ppm, width, height, offset, sampleBytes } = shot;
  let minX = width, minY = height, maxX = -1, maxY = -1;
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const at = offset + (y * width + x) * 3 * sampleBytes;
      if (Math.abs(ppm[at] - colour[0]) <= 8 && Math.abs(ppm[at + sampleBytes] - colour[1]) <= 8 && Math.abs(ppm[at + 2 * sampleBytes] - colour[2]) <= 8) {
        minX = Math.min(minX, x); maxX = Math.max(maxX, x);
        minY = Math.min(minY, y); maxY = Math.max(maxY, y);
      }
    }
  }
  return maxX < 0 ? null : { x: minX, y: minY, width: maxX - minX + 1, height: maxY - minY + 1 };
}

/** Waits until `test(box of colour)` holds; answers the last box. */
async function waitForColour(colour, test, ms = 30000) {
  let box = null;
  for (const deadline = Date.now() + ms; Date.now() < deadline;) {
    box = colourBox(await screenshot(), colour);
    if (test(box)) return box;
    await sleep(300);
  }
  return box;
}

async function waitFor(condition, ms = 15000) {
  for (const deadline = Date.now() + ms; Date.now() < deadline && !condition();) await sleep(100);
  return condition();
}

const saveScreen = (name) => run('sh', ['-c', `xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > ${join(outputDir, name)}`]);
const click = (x, y) => run(bins.click, [String(Math.round(x)), String(Math.round(y))]);

/** The surface host: one JSON line per call, one answer line back. */
async function startHost(certificate = undefined) {
  // Its own home: the page's caches, and any file it would save, stay in it.
  const cache = mkdtempSync(join(tmpdir(), 'zorvex-station-host-'));
  const env = { ...process.env, HOME: cache, XDG_CACHE_HOME: join(cache, '.cache'), XDG_DOWNLOAD_DIR: join(cache, 'Downloads') };
  delete env.VYT_TEST_STATION_PAGE_CERT;
  if (certificate) env.VYT_TEST_STATION_PAGE_CERT = certificate;
  const child = spawn(process.env.ZORVEX_STATION_PAGE_HOST, [], {
    env,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  lines.on('line', (line) => (waiting.length > 0 ? waiting.shift()(line) : early.push(line)));
  const next = () => (early.length > 0 ? Promise.resolve(early.shift()) : new Promise((resolve) => waiting.push(resolve)));
  assert.equal(await next(), 'ready');
  return {
    child,
    cache,
    stderr: () => stderr,
    async call(action, url = null, rect = null) {
      child.stdin.write(`${JSON.stringify({ action, url, rect })}\n`);
      return JSON.parse(await next());
    },
  };
}

async function stopHost(host) {
  host.child.stdin.end();
  if (host.child.exitCode === null) {
    const exited = once(host.child, 'exit');
    setTimeout(() => host.child.kill('SIGKILL'), 5000).unref();
    await exited;
  }
  rmSync(host.cache, { recursive: true, force: true });
}

it('refuses the loopback site\'s certificate without the test hook', async () => {
  assert.ok(process.env.DISPLAY, 'runs under xvfb-run');
  const site = await startStationSite();
  const host = await startHost();
  try {
    assert.deepEqual(await host.call('open', `${site.base}/station`, [100, 80, 400, 300]), { ok: { opened: true, schemaVersion: 1 } });
    await sleep(3000);
    assert.deepEqual(site.requests, [], 'no request got past the TLS handshake');
    assert.equal(colourBox(await screenshot(), STATION_COLOUR), null);
  } finally {
    await stopHost(host);
    site.close();
  }
});

it('shows, drives and closes the page surface over its rectangle', async () => {
  assert.ok(process.env.DISPLAY, 'runs under xvfb-run');
  const site = await startStationSite();
  const host = await startHost(site.certificate);
  try {
    assert.deepEqual(await host.call('status'), { ok: { open: false, schemaVersion: 1 } });
    assert.deepEqual(await host.call('open', `http://127.0.0.1/station`), { error: 'web-page-invalid' });
    assert.deepEqual(await host.call('open', `${site.base}/station`, [100, 80, 400, 300]), { ok: { opened: true, schemaVersion: 1 } });
    const shown = await waitForColour(STATION_COLOUR, (box) => box?.width === 400);
    assert.deepEqual(shown, { x: 100, y: 80, width: 400, height: 300 }, 'the page covers exactly its rectangle');
    await saveScreen('stationpage-host.png');
    // The page loads once its blocking rules are in place; they compiled.
    assert.doesNotMatch(host.stderr(), /blocking rules did not compile/);
    assert.deepEqual(await host.call('status'), {
      ok: { open: true, schemaVersion: 1, title: STATION_TITLE, url: `${site.base}/station` },
    });

    // The remote message carries the page's token; the page hears it.
    assert.deepEqual(await host.call('play'), { ok: { schemaVersion: 1, sent: true } });
    assert.deepEqual(await host.call('mute'), { ok: { schemaVersion: 1, sent: true } });
    assert.ok(await waitFor(() => site.remotes().length === 2), `remote messages heard: ${JSON.stringify(site.remotes())}`);
    const [play, mute] = site.remotes();
    assert.equal(play.cmd, 'play');
    assert.equal(mute.cmd, 'mute');
    assert.match(play.token, /^[0-9a-f]{32}$/);
    assert.equal(mute.token, play.token);

    assert.deepEqual(await host.call('place', null, [300, 200, 240, 120]), { ok: { placed: true, schemaVersion: 1 } });
    assert.deepEqual(await waitForColour(STATION_COLOUR, (box) => box?.x === 300), { x: 300, y: 200, width: 240, height: 120 });
    // A zero width leaves it where it is.
    assert.deepEqual(await host.call('place', null, [0, 0, 0, 50]), { ok: { placed: true, schemaVersion: 1 } });
    assert.deepEqual(await host.call('hide'), { ok: { schemaVersion: 1, shown: false } });
    assert.equal(await waitForColour(STATION_COLOUR, (box) => box === null, 10000), null, 'a hidden page is not drawn');
    assert.deepEqual(await host.call('show'), { ok: { schemaVersion: 1, shown: true } });
    assert.deepEqual(await waitForColour(STATION_COLOUR, (box) => box !== null), { x: 300, y: 200, width: 240, height: 120 });

    // A new window to an http address does nothing; one to an https address loads in place.
    await click(300 + 180, 260);
    await sleep(1500);
    assert.deepEqual(site.plainRequests, [], 'the http address was never asked');
    assert.equal((await host.call('status')).ok.url, `${site.base}/station`);
    await click(300 + 60, 260);
    assert.ok(await waitFor(() => site.requests.includes('/second')), 'the https new window loaded');
    assert.deepEqual(await waitForColour(SECOND_COLOUR, (box) => box !== null), { x: 300, y: 200, width: 240, height: 120 });
    assert.deepEqual(await host.call('status'), {
      ok: { open: true, schemaVersion: 1, title: 'Second page', url: `${site.base}/second` },
    });
    assert.deepEqual(await host.call('back'), { ok: { moved: true, schemaVersion: 1 } });
    assert.deepEqual(await waitForColour(STATION_COLOUR, (box) => box !== null), { x: 300, y: 200, width: 240, height: 120 }, 'back on the station page');
    assert.equal((await host.call('status')).ok.url, `${site.base}/station`);

    // A page that does not answer has no title after the wait.
    assert.deepEqual(await host.call('open', `${site.base}/busy`, [300, 200, 240, 120]), { ok: { opened: true, schemaVersion: 1 } });
    assert.ok(await waitFor(() => site.requests.includes('/busy')));
    await sleep(1000);
    assert.deepEqual(await host.call('status'), { ok: { open: true, schemaVersion: 1, title: '', url: `${site.base}/busy` } });

    // A page that would be a download is neither shown nor saved.
    assert.deepEqual(await host.call('open', `${site.base}/file.bin`, [300, 200, 240, 120]), { ok: { opened: true, schemaVersion: 1 } });
    assert.ok(await waitFor(() => site.requests.includes('/file.bin')));
    assert.equal(await waitForColour(STATION_COLOUR, (box) => box === null, 10000), null, 'the earlier page was replaced');
    await sleep(1500);
    assert.deepEqual(readdirSync(host.cache, { recursive: true }).filter((name) => name.includes('file.bin')), [], 'nothing was saved');

    assert.deepEqual(await host.call('close'), { ok: { closed: true, schemaVersion: 1 } });
    assert.ok(colourBox(await screenshot(), STAGE), 'the stage shows again');
    assert.deepEqual(await host.call('status'), { ok: { open: false, schemaVersion: 1 } });
    assert.deepEqual(await host.call('play'), { ok: { schemaVersion: 1, sent: false } });
  } finally {
    await stopHost(host);
    site.close();
  }
});

/** Where the Local panel's controls are at 1280 x 800, read from the served page on the same home. */
async function localLayout(session, siteTitle) {
  const browser = await launchBrowser();
  try {
    const bridge = await startBridge(bins.zorvex, [], session);
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(bridge.address);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    const box = (selector, text) => page.evaluate(([selector, text]) => {
      const element = [...document.querySelectorAll(selector)].find((candidate) => !text || candidate.textContent.includes(text));
      if (!element) return null;
      const { x, y, width, height } = element.getBoundingClientRect();
      return { x, y, width, height };
    }, [selector, text]);
    const layout = { local: await box('#local-button') };
    await page.click('#local-button');
    layout.tab = await box('#local-tab-websites');
    await page.click('#local-tab-websites');
    await page.waitForSelector(`#local-websites .local-row-main:has-text("${siteTitle}")`);
    layout.site = await box('#local-websites .local-row-main', siteTitle);
    await page.click(`#local-websites .local-row-main:has-text("${siteTitle}")`);
    // Without a page surface the served page says so; the stage keeps its place.
    await page.waitForFunction(() => document.getElementById('local-stage-message').textContent.includes('Websites open inside'));
    // With a page the strip and its "Use the station page" button show above the stage, and the
    // page follows the stage there.
    await page.evaluate(() => {
      document.getElementById('local-stage-message').textContent = '';
      for (const id of ['local-page-strip', 'local-page-enter']) document.getElementById(id).hidden = false;
    });
    layout.screen = await box('#screen');
    layout.enter = await box('#local-page-enter');
    layout.pause = await box('#pause-button');
    layout.mute = await box('#mute-button');
    await context.close();
    await closeWindow(bridge.child, once(bridge.child, 'exit'));
    return layout;
  } finally {
    await browser.close();
  }
}

it('opens a saved website over the stage of the program window, forwards pause and mute, and closes it with the panel', async () => {
  assert.ok(process.env.DISPLAY, 'runs under xvfb-run');
  const site = await startStationSite();
  const session = freshHome();
  const siteTitle = 'Loopback Station';
  const config = join(session.home, '.config', 'com.vyt.tv');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'local-favorites-v1.json'), JSON.stringify({
    schemaVersion: 1, stations: [], areas: [], sites: [{ url: `${site.base}/station`, title: siteTitle }],
  }));
  let child;
  try {
    const layout = await localLayout(session, siteTitle);
    for (const [name, value] of Object.entries(layout)) assert.ok(value && value.width > 0, `${name} is laid out`);
    child = spawn(bins.zorvex, [], { env: { ...session.env, VYT_TEST_STATION_PAGE_CERT: site.certificate }, stdio: 'inherit' });
    const exited = once(child, 'exit');
    const window = await waitForColour(STAGE, (box) => box?.width === 1280 && box?.height === 800, 60000);
    assert.deepEqual([window.width, window.height], [1280, 800], 'the window is 1280 x 800');
    const at = (box, dx = 0.5, dy = 0.5) => [window.x + box.x + box.width * dx, window.y + box.y + box.height * dy];
    // The page may still be starting when the window first draws.
    await sleep(1500);
    await click(...at(layout.local));
    await sleep(800);
    await click(...at(layout.tab));
    await sleep(500);
    await click(...at(layout.site, 0.3));
    assert.ok(await waitFor(() => site.requests.includes('/station'), 20000), `the window asked the site for nothing: ${site.requests}`);
    const expected = { x: window.x + Math.round(layout.screen.x), y: window.y + Math.round(layout.screen.y),
      width: Math.round(layout.screen.width), height: Math.round(layout.screen.height) };
    const shown = await waitForColour(STATION_COLOUR, (box) => box?.width === expected.width);
    await saveScreen('stationpage-window.png');
    assert.deepEqual(shown, expected, 'the page lies exactly over the stage');

    await click(...at(layout.pause));
    assert.ok(await waitFor(() => site.remotes().length === 1), 'pause reached the page');
    await click(...at(layout.mute));
    assert.ok(await waitFor(() => site.remotes().length === 2), 'mute reached the page');
    assert.deepEqual(site.remotes().map((remote) => remote.cmd), ['play', 'mute']);
    // The player's buttons took the focus; "Use the station page" hands it to the page.
    const focused = () => site.requests.filter((url) => url === '/focused').length;
    const before = focused();
    await click(...at(layout.enter));
    assert.ok(await waitFor(() => focused() > before), 'the page got the focus');

    // Closing the panel closes the page.
    await click(...at(layout.local));
    assert.equal(await waitForColour(STATION_COLOUR, (box) => box === null, 15000), null, 'the page went with the panel');
    assert.equal(await closeWindow(child, exited), 0);
  } finally {
    if (child && child.exitCode === null) child.kill('SIGKILL');
    site.close();
    rmSync(session.home, { recursive: true, force: true });
  }
});
