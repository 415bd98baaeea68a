// The station page's own scripts (src/platform/station_page_scripts/) on small sites in headless
// Chromium, injected into every frame at document start as the page surface does: the remote
// agent reaches a video two frames down with the right token only; the video-only mode picks the
// playing video over a larger paused one, keeps a player frame's shape, holds its marker against
// the site, and the page mode restores every touched style exactly; a full-screen request is
// refused with the program's message.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, it } from 'node:test';
import { launchBrowser } from './support.mjs';

const dir = join(import.meta.dirname, '..', '..', 'src', 'platform', 'station_page_scripts');
const script = (name) => readFileSync(join(dir, `${name}.js`), 'utf8');
const TOKEN = '0123456789abcdef0123456789abcdef';
const injected = [script('remote_agent').replaceAll('__ZORV_TOKEN__', TOKEN), script('fullscreen_refusal'), script('viewer_lock')];

// A live picture without media files: a canvas stream, muted so that it may play by itself.
const liveVideo = (id, width, height, play = true) => `<video id="${id}" width="${width}" height="${height}" muted playsinline></video>
<script>(() => {
  const canvas = document.createElement('canvas'); canvas.width = ${width}; canvas.height = ${height};
  const paint = canvas.getContext('2d'); let n = 0;
  setInterval(() => { paint.fillStyle = n++ % 2 ? '#c00' : '#00c'; paint.fillRect(0, 0, ${width}, ${height}); }, 40);
  const video = document.getElementById('${id}'); video.srcObject = canvas.captureStream(25);
  ${play ? 'video.play();' : ''}
})();</script>`;

const pages = {
  '/nested': '<iframe id="mid" src="/mid" width="500" height="320"></iframe>',
  '/mid': '<iframe id="inner" src="/inner" width="400" height="260"></iframe>',
  '/inner': liveVideo('deep', 320, 180),
  '/videos': `<div id="wrap" style="transform: scale(1); padding: 4px">${liveVideo('small', 640, 360)}</div>
    <div style="color: red">${liveVideo('large', 900, 500, false)}</div><p id="plain">Schedule</p>`,
  // Embedded as players are, without a frame border.
  '/frames': `<iframe id="first" src="/player" width="320" height="180" style="border: 0" allow="autoplay"></iframe>
    <iframe id="second" src="/player" width="480" height="270" style="border: 0" allow="autoplay"></iframe>
    <iframe id="small" src="/player" width="100" height="100"></iframe>`,
  '/schedule': `<iframe id="listing" src="/listing" width="400" height="260"></iframe>
    <iframe id="tiny" src="/player" width="100" height="100" allowfullscreen></iframe>`,
  '/listing': '<p>7:00 News</p><p>8:00 Weather</p>',
  // Starts playing when told to, as a site's player does when pressed.
  '/player': `<style>body { margin: 0 }</style><script>
window.addEventListener('message', (event) => {
  if (event.data !== 'start') return;
  const canvas = Object.assign(document.createElement('canvas'), { width: 16, height: 9 });
  const paint = canvas.getContext('2d');
  setInterval(() => { paint.fillStyle = '#0a0'; paint.fillRect(0, 0, 16, 9); }, 50);
  const video = Object.assign(document.createElement('video'), { muted: true, playsInline: true, srcObject: canvas.captureStream(10) });
  document.body.append(video);
  video.play();
});
</script>`,
};

let server;
let base;
let browser;

before(async () => {
  server = createServer((request, response) => {
    const body = pages[new URL(request.url, 'http://x').pathname];
    response.writeHead(body ? 200 : 404, { 'content-type': 'text/html' });
    response.end(body ? `<!doctype html><html><body>${body}</body></html>` : '');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.close();
});

async function open(path, viewport = { width: 1000, height: 600 }) {
  const context = await browser.newContext({ viewport });
  for (const source of injected) await context.addInitScript({ content: source });
  const page = await context.newPage();
  await page.goto(`${base}${path}`);
  return page;
}

const remote = (page, token, cmd) => page.evaluate(([token, cmd]) => window.postMessage({ zorvRemote: token, cmd }, '*'), [token, cmd]);
const playing = (frame, selector) => frame.waitForFunction((selector) => {
  const video = document.querySelector(selector);
  return video && !video.paused && video.readyState > 2;
}, selector);

it('the remote reaches a video two frames down with the page token and nothing else', async () => {
  const page = await open('/nested');
  const inner = () => page.frames().find((frame) => frame.url().endsWith('/inner'));
  for (let i = 0; i < 50 && !inner(); i += 1) await page.waitForTimeout(100);
  await playing(inner(), '#deep');
  const state = () => inner().evaluate(() => ({ muted: document.getElementById('deep').muted, paused: document.getElementById('deep').paused }));
  await remote(page, 'f'.repeat(32), 'mute');
  await remote(page, undefined, 'play');
  await page.waitForTimeout(300);
  assert.deepEqual(await state(), { muted: true, paused: false }, 'a wrong or missing token changes nothing');
  await remote(page, TOKEN, 'mute');
  await inner().waitForFunction(() => !document.getElementById('deep').muted);
  await remote(page, TOKEN, 'play');
  await inner().waitForFunction(() => document.getElementById('deep').paused);
  // A frame that plays reports it up to the top document, which marks the frame element.
  assert.match(await page.evaluate(() => document.getElementById('mid').dataset.zorvPlaying ?? ''), /^\d+$/);
  await page.context().close();
});

it('video-only picks the playing video, holds it against the site, and page mode restores every style', async () => {
  const page = await open('/videos');
  await playing(page.mainFrame(), '#small');
  const styles = () => page.evaluate(() => [...document.querySelectorAll('*')].map((element) => `${element.tagName}#${element.id}:${element.getAttribute('style')}`));
  const before = await styles();
  await page.evaluate(script('video_only'));
  const picked = await page.evaluate(() => {
    const element = document.querySelector('[data-zorv-player]');
    const { x, y, width, height } = element.getBoundingClientRect();
    return { id: element.id, box: [x, y, width, height], ancestors: document.querySelectorAll('[data-zorv-anc]').length, backdrop: !!document.getElementById('zorv-backdrop') };
  });
  assert.deepEqual(picked, { id: 'small', box: [0, 0, 1000, 600], ancestors: 2, backdrop: true });
  // The site takes the marker away and rewrites the size: the marker comes back, the sheet wins.
  await page.evaluate(() => {
    const video = document.getElementById('small');
    video.removeAttribute('data-zorv-player');
    video.style.width = '200px';
  });
  await page.waitForFunction(() => document.getElementById('small').hasAttribute('data-zorv-player'));
  assert.equal(await page.evaluate(() => document.getElementById('small').getBoundingClientRect().width), 1000);
  await page.evaluate(() => { document.getElementById('small').style.width = ''; });
  await page.evaluate(script('page_mode'));
  assert.deepEqual(await styles(), before, 'every element has its former inline style');
  assert.equal(await page.evaluate(() => document.querySelectorAll('[data-zorv-player], [data-zorv-anc], #zorv-backdrop').length), 0);
  await page.context().close();
});

it('video-only takes the player frame reported last and keeps its shape in a wide page', async () => {
  const page = await open('/frames', { width: 1260, height: 540 });
  await page.waitForFunction(() => [...document.querySelectorAll('iframe')].every((frame) => frame.contentDocument?.readyState === 'complete'));
  const start = (id) => page.evaluate((id) => document.getElementById(id).contentWindow.postMessage('start', '*'), id);
  await start('second');
  await page.waitForFunction(() => document.getElementById('second').dataset.zorvPlaying);
  await page.waitForTimeout(20);
  await start('first');
  await page.waitForFunction(() => Number(document.getElementById('first').dataset.zorvPlaying) > Number(document.getElementById('second').dataset.zorvPlaying));
  await page.evaluate(script('video_only'));
  const picked = await page.evaluate(() => {
    const element = document.querySelector('[data-zorv-player]');
    const { x, y, width, height } = element.getBoundingClientRect();
    return { id: element.id, box: [Math.round(x), Math.round(y), Math.round(width), Math.round(height)] };
  });
  // 16:9 at the full 540 pixels of height, centred in 1260.
  assert.deepEqual(picked, { id: 'first', box: [150, 0, 960, 540] });
  await page.context().close();
});

it('a full-screen request is refused with the program\'s message and a page with no candidate stays as it is', async () => {
  const page = await open('/schedule');
  const refusal = await page.evaluate(async () => {
    try {
      await document.body.requestFullscreen();
      return 'entered';
    } catch (error) {
      return `${error.name}: ${error.message}`;
    }
  });
  assert.equal(refusal, "TypeError: Use Zorv's Full screen button.");
  assert.equal(await page.evaluate(() => document.fullscreenEnabled), false);
  const before = await page.content();
  // A schedule frame without player signs, and a player frame of 100 x 100.
  await page.evaluate(script('video_only'));
  assert.equal(await page.evaluate(() => document.querySelectorAll('[data-zorv-player], #zorv-backdrop').length), 0);
  assert.equal(await page.content(), before);
  await page.context().close();
});
