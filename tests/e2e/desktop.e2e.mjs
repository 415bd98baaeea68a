// The desktop window under Xvfb: it opens at 1280 x 800, loads the page with its style sheet
// from the embedded assets, and a close request ends it with exit code 0; a user's clicks on the
// library's rows play fMP4 HLS, HLS with TS segments and a raw transport stream (also one sent
// without CORS headers under a wrong type) from loopback servers in the window's own webview.
// Runs under xvfb-run.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { it } from 'node:test';
import { bins, closeWindow, freshHome, launchBrowser, openLibrary, outputDir, startCatalogBridge } from './support.mjs';
import { makeMedia, startMediaServer } from './player_media.mjs';

const BACKGROUND = [0x10, 0x15, 0x1d]; // the page's theme colour, set by the style sheet

// Programs run without blocking: the media server lives in this process and must go on
// answering the window while the screen is read (a blocked loop makes the window's segment
// reads time out, and the player gives up on a picture that never came).
const run = promisify(execFile);

async function screenshot() {
  const { stdout: ppm } = await run('sh', ['-c', 'xwd -root -silent | xwdtopnm 2>/dev/null'], {
    encoding: 'buffer', maxBuffer: 64 * 1024 * 1024,
  });
  // "P6 <width> <height> <maxval>" and one whitespace byte, then RGB samples: one byte each,
  // or two (big-endian) when maxval is above 255, as xwdtopnm writes for a 24-bit screen.
  const header = ppm.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/);
  assert.ok(header, 'xwdtopnm wrote a binary PPM');
  const sampleBytes = Number(header[3]) > 255 ? 2 : 1;
  return { ppm, width: Number(header[1]), height: Number(header[2]), offset: header[0].length, sampleBytes };
}

// The box covered by the page background and the bands of rows that hold bright text.
function analyse({ ppm, width, height, offset, sampleBytes }) {
  let minX = width, minY = height, maxX = -1, maxY = -1;
  const textRows = new Set();
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      // The high byte of each sample is its 8-bit value.
      const at = offset + (y * width + x) * 3 * sampleBytes;
      const [r, g, b] = [ppm[at], ppm[at + sampleBytes], ppm[at + 2 * sampleBytes]];
      if (r === BACKGROUND[0] && g === BACKGROUND[1] && b === BACKGROUND[2]) {
        minX = Math.min(minX, x); maxX = Math.max(maxX, x);
        minY = Math.min(minY, y); maxY = Math.max(maxY, y);
      } else if (r + g + b > 3 * 150) {
        textRows.add(y);
      }
    }
  }
  const rows = [...textRows].sort((a, b) => a - b);
  const bands = rows.filter((row, i) => i === 0 || row - rows[i - 1] > 1).length;
  return { box: { x: minX, y: minY, width: maxX - minX + 1, height: maxY - minY + 1 }, bands };
}

const pixel = ({ ppm, width, offset, sampleBytes }, x, y) => {
  const at = offset + (y * width + x) * 3 * sampleBytes;
  return [ppm[at], ppm[at + sampleBytes], ppm[at + 2 * sampleBytes]];
};

/**
 * How much of `rect` (screen pixels) is strongly coloured, as the test picture is and the page's
 * dark theme is not, and how much of it differs between two shots.
 */
function compare(first, second, rect) {
  let coloured = 0;
  let changed = 0;
  let total = 0;
  for (let y = rect.y; y < rect.y + rect.height; y += 2) {
    for (let x = rect.x; x < rect.x + rect.width; x += 2) {
      const a = pixel(first, x, y);
      const b = pixel(second, x, y);
      if (Math.max(...b) - Math.min(...b) > 100) coloured += 1;
      if (a.some((value, i) => Math.abs(value - b[i]) > 24)) changed += 1;
      total += 1;
    }
  }
  return { coloured: coloured / total, changed: changed / total };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Waits until the window covers its size and draws its text; answers the last analysis. */
async function waitForWindow(width = 1280, height = 800) {
  let result;
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    await sleep(500);
    result = analyse(await screenshot());
    // The first frames can show the page before its layout fills the window.
    if (result.box.width === width && result.box.height === height && result.bands >= 2) break;
  }
  return result;
}

async function saveScreen(name) {
  const targets = [join(outputDir, name), ...(process.env.ZORVEX_PLAYER_SHOTS ? [join(process.env.ZORVEX_PLAYER_SHOTS, name)] : [])];
  for (const target of targets) await run('sh', ['-c', `xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > ${target}`]);
}

it('opens the window, renders the page and closes on request', async () => {
  assert.ok(process.env.DISPLAY, 'runs under xvfb-run');
  const home = mkdtempSync(join(tmpdir(), 'zorvex-desktop-'));
  const child = spawn(bins.zorvex, [], { env: { ...process.env, HOME: home }, stdio: 'inherit' });
  const exited = once(child, 'exit');
  try {
    const result = await waitForWindow();
    await saveScreen('desktop.png');
    assert.equal(result.box.width, 1280, 'the window is 1280 pixels wide');
    assert.equal(result.box.height, 800, 'and 800 high');
    assert.ok(result.bands >= 2, 'the shell\'s text is drawn');
    // The smallest layout: the window dragged down to 360 x 480 draws the page to fit it.
    await run(bins.click, ['resize', '360', '480']);
    const small = await waitForWindow(360, 480);
    await saveScreen('desktop-360x480.png');
    assert.deepEqual([small.box.width, small.box.height], [360, 480], 'the window follows the resize');
    assert.ok(small.bands >= 2, 'the shell\'s text is drawn at 360 x 480');
    assert.equal(await closeWindow(child, exited), 0);
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
  }
});

it('plays the library\'s HLS and transport stream channels when their rows are clicked', async () => {
  assert.ok(process.env.DISPLAY, 'runs under xvfb-run');
  const media = await makeMedia();
  const server = await startMediaServer(media);
  const session = freshHome();
  const streams = [
    { id: 'fmp4', name: 'Window fMP4 channel', path: 'fmp4/master.m3u8' },
    { id: 'ts', name: 'Window TS channel', path: 'ts/index.m3u8' },
    { id: 'raw', name: 'Window raw channel', path: 'raw.ts' },
    // As IPTV servers send it: no CORS header, a wrong type.
    { id: 'bare', name: 'Window bare TS channel', path: 'bare.ts' },
  ];
  const source = { id: 'loop', name: 'Loopback', location: `${server.base}/list.m3u`, kind: 'url', allowHttp: true };
  const catalog = {
    schemaVersion: 1,
    sources: [source],
    channels: streams.map(({ id, name, path }) => ({ id, sourceId: 'loop', name, category: 'News', urls: [server.stream(`window-${id}`, path)] })),
  };
  const preferences = { schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: false, sources: [source] };
  let child;
  try {
    // The catalog is saved through the core; the served page at the window's size tells where
    // the rows and the picture are, then the core stops and the window opens on the same data.
    const browser = await launchBrowser();
    let layout;
    try {
      const bridge = await startCatalogBridge(browser, { catalog, preferences, requestId: 'window-catalog', session });
      const page = await openLibrary(browser, bridge.address);
      layout = await page.evaluate((names) => {
        const box = (element) => {
          const { x, y, width, height } = element.getBoundingClientRect();
          return { x: Math.round(x), y: Math.round(y), width: Math.round(width), height: Math.round(height) };
        };
        const rows = [...document.querySelectorAll('#channel-rows button.channel')];
        return {
          rows: names.map((name) => box(rows.find((row) => row.textContent.includes(name)))),
          video: box(document.getElementById('video')),
        };
      }, streams.map((stream) => stream.name));
      await page.context().close();
      // The first signal asks to close; a second one ends a close that waits on a page.
      const stopped = once(bridge.child, 'exit');
      bridge.child.kill('SIGTERM');
      const again = setTimeout(() => bridge.child.kill('SIGTERM'), 2000);
      await stopped;
      clearTimeout(again);
    } finally {
      await browser.close();
    }
    child = spawn(bins.zorvex, [], { env: session.env, stdio: 'inherit' });
    const exited = once(child, 'exit');
    const { box } = await waitForWindow();
    assert.deepEqual([box.width, box.height], [1280, 800]);
    const picture = {
      x: box.x + layout.video.x + Math.round(layout.video.width * 0.15),
      y: box.y + layout.video.y + Math.round(layout.video.height * 0.15),
      width: Math.round(layout.video.width * 0.7),
      height: Math.round(layout.video.height * 0.7),
    };
    for (const [i, stream] of streams.entries()) {
      const token = `window-${stream.id}`;
      const row = layout.rows[i];
      const click = () => run(bins.click, [String(box.x + row.x + 40), String(box.y + row.y + Math.round(row.height / 2))]);
      // The list may still be reading its first page when the window first draws.
      for (let tries = 0; server.requestedPaths(token).length === 0 && tries < 6; tries += 1) {
        await click();
        for (let waited = 0; waited < 5000 && server.requestedPaths(token).length === 0; waited += 250) await sleep(250);
      }
      assert.ok(server.requestedPaths(token).length > 0, `the window asked for nothing of ${stream.name}`);
      // The picture moves: two shots a second and a half apart differ over the test picture.
      const moving = ({ coloured, changed }) => coloured > 0.3 && changed > 0.02;
      const segments = () => server.requestedPaths(token).filter((path) => /\.(m4s|ts)$/.test(path)).length;
      let seen = { coloured: 0, changed: 0 };
      for (const deadline = Date.now() + 30000; Date.now() < deadline && !moving(seen);) {
        const first = await screenshot();
        await sleep(1500);
        seen = compare(first, await screenshot(), picture);
      }
      if (!moving(seen)) await saveScreen(`desktop-${stream.id}-still.png`);
      assert.ok(moving(seen), `${stream.name} shows no moving picture, ${segments()} segments asked for: ${JSON.stringify(seen)}`);
      if (stream.path.endsWith('.m3u8')) {
        // Segments keep coming as the live window moves on: a new one every two seconds.
        const before = segments();
        for (const deadline = Date.now() + 15000; segments() <= before && Date.now() < deadline;) await sleep(250);
        assert.ok(segments() > before, `${stream.name} stopped asking for segments`);
      }
      if (i === 0) await saveScreen('desktop-playing.png');
    }
    assert.equal(await closeWindow(child, exited), 0);
  } finally {
    if (child && child.exitCode === null) child.kill('SIGKILL');
    server.close();
    media.remove();
    rmSync(session.home, { recursive: true, force: true });
  }
});

writeFileSync(join(outputDir, '.keep'), '');
