// What the account end-to-end tests share: the loopback test provider run as a program of its
// own, and a walk of the files a run left behind for the secret scans.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { bins, dataUnderHome, freshHome, startBridge } from './support.mjs';

/** The address the account playback proxy gives the page for a channel's media. */
export const PROXY_ADDRESS = /^http:\/\/127\.0\.0\.1:\d+\/account\/[0-9a-f]{64}\/media\/[0-9a-f]{64}$/;

/**
 * Starts the provider program; resolves with its port, panel address and playlist address. With
 * `mediaDirectory` its live channels play the media files there (and its playlist lists HLS);
 * with `replayTitle` too, the fourth channel's programmes carry that title, and with `sportsTitle`
 * every other programme of the third channel. With `streamToken` the playlist's stream addresses
 * carry "?token=<streamToken>" and live media needs it.
 */
export async function startProvider(user, password, streams, mediaDirectory, replayTitle, sportsTitle, streamToken) {
  const titles = sportsTitle ? [replayTitle ?? '', sportsTitle] : replayTitle ? [replayTitle] : [];
  const args = [user, password, String(streams), ...(mediaDirectory ? [mediaDirectory, ...titles] : []),
    ...(streamToken ? [`--stream-token=${streamToken}`] : [])];
  const child = spawn(bins.accountProvider, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const [line] = await once(createInterface({ input: child.stdout }), 'line');
  const [port, serverUrl, playlistUrl] = line.split(' ');
  return { port, serverUrl, playlistUrl, stop: () => child.stdin.end() };
}

/** Every regular file under `root`. */
export function filesUnder(root) {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const kind = statSync(path);
      if (kind.isDirectory()) walk(path);
      else if (kind.isFile()) found.push(path);  // not the link inbox's socket
    }
  };
  walk(root);
  return found;
}

/** The files under `root` whose bytes hold `text`. */
export const filesHolding = (root, text) => filesUnder(root).filter((path) => readFileSync(path).includes(text));

/**
 * Starts the test provider and the program in a fresh home that reaches it through the test-only
 * reroute; fills `running` with `provider`, `home` (the data directory, the vault beside it and
 * the protection key) and `bridge`. `more` may name the provider's `replayTitle`, `sportsTitle` (the
 * third channel's sports programmes) and `streamToken`, and `env`, more of the program's environment.
 */
export async function startAccountSession(running, user, password, streams, mediaDirectory, more = {}) {
  running.provider = await startProvider(user, password, streams, mediaDirectory, more.replayTitle, more.sportsTitle, more.streamToken);
  const session = freshHome();
  dataUnderHome(session);
  Object.assign(session.env, more.env ?? {});
  session.env.VYT_TEST_ACCOUNT_PROVIDER_PORT = running.provider.port;
  running.home = session.home;
  running.bridge = await startBridge(bins.zorvex, [], session);
}

/**
 * Media made for the run, the provider and the program as startAccountSession starts them, and
 * the page at 1280 x 800 once it is ready; `watch` gets the page before it loads (to follow what
 * it sends and receives); `replayTitle`, `sportsTitle`, `streamToken` and `env` go to startAccountSession. Fills
 * `running` further with `media` and `page`.
 */
export async function startPaidPage(browser, running, { user, password, streams, watch = () => undefined, replayTitle, sportsTitle, streamToken, env }) {
  running.media = await makeAccountMedia();
  await startAccountSession(running, user, password, streams, running.media, { replayTitle, sportsTitle, streamToken, env });
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  running.page = page;
  page.on('pageerror', (error) => console.error('page error:', error.message));
  watch(page);
  await page.goto(running.bridge.address);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
  return page;
}

/** Closes what startPaidPage started and removes the run's media. */
export async function stopPaidPage(running) {
  await running.page?.context().close();
  await running.bridge?.stop();
  running.provider?.stop();
  if (running.media) rmSync(running.media, { recursive: true, force: true });
}

/**
 * 40 seconds of moving test picture with sound made for this run: a progressive transport stream
 * and HLS segments for the live channels, and an MP4 for the on-demand files ("vod.mp4").
 */
export async function makeAccountMedia() {
  const dir = mkdtempSync(join(tmpdir(), 'zorvex-paid-media-'));
  const input = ['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=40', '-f', 'lavfi', '-i', 'sine=frequency=500:sample_rate=48000:duration=40'];
  const codecs = ['-c:v', 'libx264', '-preset', 'ultrafast', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-g', '50', '-sc_threshold', '0',
    '-c:a', 'aac', '-b:a', '64k', '-shortest'];
  const ffmpeg = (args) => promisify(execFile)('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...input, ...codecs, ...args]);
  await Promise.all([
    ffmpeg(['-f', 'mpegts', join(dir, 'live.ts')]),
    ffmpeg(['-f', 'hls', '-hls_time', '2', '-hls_list_size', '0', '-hls_segment_filename', join(dir, 'seg%03d.ts'), join(dir, 'index.m3u8')]),
    ffmpeg(['-movflags', '+faststart', '-f', 'mp4', join(dir, 'vod.mp4')]),
  ]);
  return dir;
}

/**
 * The picture of the video element `id` drawn at 160x90: the sum of its colour values and its
 * first 1,000 pixels.
 */
export const videoFrame = (page, id = 'video') => page.evaluate((element) => {
  const video = document.getElementById(element);
  const canvas = document.createElement('canvas');
  canvas.width = 160;
  canvas.height = 90;
  const drawing = canvas.getContext('2d');
  drawing.drawImage(video, 0, 0, canvas.width, canvas.height);
  const { data } = drawing.getImageData(0, 0, canvas.width, canvas.height);
  let sum = 0;
  for (let i = 0; i < data.length; i += 4) sum += data[i] + data[i + 1] + data[i + 2];
  return { sum, pixels: Array.from(data.subarray(0, 4000)) };
}, id);

/** The player plays, its currentTime advances and two frames drawn a second apart differ. */
export async function pictureMoves(page) {
  await page.waitForFunction(() => window.__ZORV_PLAYER__?.state === 'playing', null, { timeout: 60_000, polling: 200 });
  const first = await page.evaluate(() => document.getElementById('video').currentTime);
  await page.waitForFunction((t) => document.getElementById('video').currentTime > t + 1.5, first, { timeout: 30_000, polling: 100 });
  const a = await videoFrame(page);
  await page.waitForTimeout(1000);
  const b = await videoFrame(page);
  assert.ok(a.sum > 0, 'the frame has a picture');
  assert.notDeepEqual(a.pixels, b.pixels, 'the picture changes');
}

/** Waits until the accounts section of Settings shows `text`. */
export const accountStatus = (page, text) => page.waitForFunction(
  (wanted) => document.querySelector('#account-settings .account-status')?.textContent === wanted, text, { timeout: 60_000 });

/**
 * In the open Settings: adds an account (`kind` "xtream" with `user` and `password`, or
 * "playlist") allowed over HTTP, and imports its channels.
 */
export async function addAccountInSettings(page, { name, kind, address, user, password }) {
  await page.click('#account-add');
  const form = page.locator('#account-settings form');
  await form.locator('[name="account-kind"]').selectOption(kind);
  await form.locator('[name="account-name"]').fill(name);
  await form.locator('[name="account-address"]').fill(address);
  await form.locator('[name="account-allow-http"]').check();
  if (kind === 'xtream') {
    await form.locator('[name="account-username"]').fill(user);
    await form.locator('[name="account-password"]').fill(password);
  }
  await form.locator('button[type="submit"]').click();
  await accountStatus(page, 'Sign-in saved. Refresh channels when you are ready. No channels were imported by this save.');
  await page.locator('#account-list .account-item', { hasText: name }).locator('button', { hasText: 'Refresh channels' }).click();
  await accountStatus(page, 'Channel refresh finished. Review its results in your channel library.');
}
