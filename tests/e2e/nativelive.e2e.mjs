// Native live sessions end to end: the real zorvex --serve core opens a relay for an ffmpeg HLS
// stream (served on loopback, reached under a public test name), the page plays the relay's
// address with hls.js in headless Chromium, renewals keep it, and close ends it. A progressive
// MP4 file is played the same way by a plain <video> element.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { bins, freshHome, invokeError, invokeValue, launchBrowser, startBridge } from './support.mjs';
import { makeMedia, startMediaServer } from './player_media.mjs';

const hlsScript = createRequire(import.meta.url).resolve('hls.js/dist/hls.min.js');

/** True when the relay address answers an HTTP request at all. */
async function answers(url) {
  try {
    await fetch(url, { signal: AbortSignal.timeout(5000) });
    return true;
  } catch {
    return false;
  }
}

/** A 30-second H.264 MP4 file with its index up front, as a progressive download serves it. */
async function makeMovie() {
  const dir = mkdtempSync(join(tmpdir(), 'zorvex-progressive-'));
  const path = join(dir, 'movie.mp4');
  await promisify(execFile)('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    'testsrc2=size=320x180:rate=25:duration=30', '-c:v', 'libx264', '-preset', 'ultrafast', '-profile:v', 'baseline',
    '-pix_fmt', 'yuv420p', '-movflags', '+faststart', path]);
  const body = readFileSync(path);
  rmSync(dir, { recursive: true, force: true });
  return body;
}

describe('native live sessions through the browser bridge', () => {
  let browser;
  let bridge;
  let media;
  let server;
  let page;

  before(async () => {
    media = await makeMedia();
    server = await startMediaServer(media, { '/movie.mp4': { type: 'video/mp4', body: await makeMovie() } });
    browser = await launchBrowser();
    const session = freshHome();
    session.env.VYT_TEST_RELAY_UPSTREAM_PORT = new URL(server.base).port;
    bridge = await startBridge(bins.zorvex, [], session);
    // The page's policy admits only its own scripts; the test brings its own HLS player.
    const context = await browser.newContext({ bypassCSP: true });
    page = await context.newPage();
    page.on('pageerror', (error) => console.error('page error:', error.message));
    await page.goto(bridge.address);
    await page.waitForFunction(() => window.__ZORVEX_INSTALLED__ === true);
    await page.addScriptTag({ path: hlsScript });
  });
  after(async () => {
    await browser?.close();
    await bridge?.stop();
    server?.close();
    media?.remove();
  });

  const play = (url) =>
    page.evaluate((address) => {
      const video = document.createElement('video');
      video.id = 'native-live-video';
      video.muted = true;
      document.body.append(video);
      const hls = new window.Hls({ enableWorker: false });
      hls.loadSource(address);
      hls.attachMedia(video);
      video.play().catch(() => {});
      window.__NATIVE_LIVE_HLS__ = hls;
    }, url);
  const currentTime = () => page.evaluate(() => document.getElementById('native-live-video').currentTime);
  const advances = async () => {
    const first = await currentTime();
    await page.waitForFunction((t) => document.getElementById('native-live-video').currentTime > t + 1.5, first, {
      timeout: 30_000,
      polling: 100,
    });
  };

  it('plays the relay address, keeps it on renewal and ends it on close', async () => {
    const source = 'http://media.test/s/live1/ts/index.m3u8';
    const opened = await invokeValue(page, 'native_live_open', { url: source, allowHttp: true });
    assert.equal(opened.session, 1);
    assert.match(opened.url, /^http:\/\/127\.0\.0\.1:\d+\/media\/[0-9a-f]{64}$/);

    await play(opened.url);
    await advances();
    assert.equal(await invokeValue(page, 'native_live_renew', { session: opened.session }), null);
    await advances();

    assert.equal(await invokeValue(page, 'native_live_close', { session: opened.session }), null);
    assert.equal(await answers(opened.url), false);
    assert.equal(await invokeError(page, 'native_live_renew', { session: opened.session }), 'native-live-stale');
    await page.evaluate(() => window.__NATIVE_LIVE_HLS__.destroy());
  });

  it('plays a progressive MP4 file through the proxy with a plain video element', async () => {
    const opened = await invokeValue(page, 'native_live_open', { url: 'http://media.test/movie.mp4', allowHttp: true, progressive: true });
    assert.match(opened.url, /^http:\/\/127\.0\.0\.1:\d+\/account\/[0-9a-f]{64}\/media\/[0-9a-f]{64}$/);
    await page.evaluate((address) => {
      document.getElementById('native-live-video')?.remove();
      const video = document.createElement('video');
      video.id = 'native-live-video';
      video.muted = true;
      video.src = address;
      document.body.append(video);
      video.play().catch(() => {});
    }, opened.url);
    await advances();
    assert.equal(await invokeValue(page, 'native_live_renew', { session: opened.session }), null);
    assert.equal(await invokeError(page, 'native_live_open', { url: 'http://media.test/movie.mp4', allowHttp: false, progressive: true }),
      'native-live-source-invalid');
    assert.equal(await invokeValue(page, 'native_live_close', { session: opened.session }), null);
    assert.equal(await answers(opened.url), false);
    await page.evaluate(() => {
      const video = document.getElementById('native-live-video');
      video.pause();
      video.remove();
    });
  });

  it('replaces the session on a second open and refuses sources the relay may not fetch', async () => {
    const first = await invokeValue(page, 'native_live_open', { url: 'http://media.test/s/live2/ts/index.m3u8', allowHttp: true });
    const second = await invokeValue(page, 'native_live_open', { url: 'http://media.test/s/live3/ts/index.m3u8', allowHttp: true });
    assert.equal(second.session, first.session + 1);
    assert.equal(await answers(first.url), false);
    assert.equal(await answers(second.url), true);
    assert.equal(await invokeError(page, 'native_live_open', { url: `${server.base}/s/x/ts/index.m3u8`, allowHttp: true }),
      'cast-relay-source-policy');
    assert.equal(await invokeError(page, 'native_live_open', { url: 'http://media.test/a.m3u8', allowHttp: false }),
      'cast-relay-source-policy');
    assert.equal(await invokeValue(page, 'native_live_close', { session: second.session }), null);
  });
});
