// The LAN viewer page (dist/lan/, as the front-end build leaves it) in Chromium, against a stand-in
// of the share server's routes on loopback: a viewer pairs with a code typed with spaces around it,
// presses Watch and follows the published channel (an HLS stream made with ffmpeg at test time);
// a new revision moves it to the next channel; a controller pairs, searches its channels and sends
// commands with rising sequence numbers. Screenshots at desktop size and 360 x 480.
import { strict as assert } from 'node:assert';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser } from './support.mjs';

const dist = join(process.cwd(), 'dist', 'lan');
const output = process.env.ZORVEX_E2E_OUTPUT ?? join(process.cwd(), 'build', 'tests', 'e2e', 'output');
const VIEWER_CODE = 'v'.repeat(8);
const CONTROLLER_CODE = 'k'.repeat(8);
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; media-src 'self' blob:; connect-src 'self'; worker-src blob:";

let media;
let server;
let origin;
let browser;
const host = { revision: null, token: 'first', states: [], controls: [], paired: new Map() };

/** Two short HLS channels with a moving picture, made now. */
function makeMedia() {
  const root = mkdtempSync(join(tmpdir(), 'zorvex-lanviewer-'));
  for (const [name, pattern] of [['first', 'testsrc2'], ['second', 'smptebars']]) {
    mkdirSync(join(root, name));
    execFileSync('ffmpeg', [
      '-loglevel', 'error', '-f', 'lavfi', '-i', `${pattern}=size=320x180:rate=25`, '-t', '12',
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '25', '-f', 'hls', '-hls_time', '2', '-hls_list_size', '0',
      '-hls_segment_filename', join(root, name, 'seg%d.ts'), join(root, name, 'index.m3u8'),
    ]);
  }
  return root;
}

function send(response, status, type, body, extra = {}) {
  response.writeHead(status, { 'Content-Type': type, 'Content-Security-Policy': POLICY, 'Cache-Control': 'no-store', ...extra });
  response.end(body);
}

const json = (response, status, value, extra) => send(response, status, 'application/json', JSON.stringify(value), extra);

async function body(request) {
  let text = '';
  for await (const piece of request) text += piece;
  return JSON.parse(text);
}

function cookieOf(request) {
  return /vyt_viewer=([a-z]+)/.exec(request.headers.cookie ?? '')?.[1];
}

const STATIC = { '/': ['index.html', 'text/html; charset=utf-8'], '/viewer.js': ['viewer.js', 'text/javascript'], '/viewer.css': ['viewer.css', 'text/css'], '/hls.js': ['hls.js', 'text/javascript'] };

async function route(request, response) {
  const path = new URL(request.url, origin).pathname;
  const file = STATIC[path];
  if (request.method === 'GET' && file) return send(response, 200, file[1], readFileSync(join(dist, file[0])));
  if (path === '/pair' && request.method === 'POST') {
    const { secret } = await body(request);
    const role = secret === VIEWER_CODE ? 'viewer' : secret === CONTROLLER_CODE ? 'controller' : null;
    if (!role) return json(response, 403, { error: 'pairing-refused' });
    host.paired.set(role, role);
    return json(response, 200, { role, viewerId: 'f'.repeat(64) }, { 'Set-Cookie': `vyt_viewer=${role}; Path=/; HttpOnly; SameSite=Strict` });
  }
  const role = cookieOf(request);
  if (!role || !host.paired.has(role)) return json(response, 401, { error: 'viewer-unauthorized' });
  if (path === '/state' && request.method === 'POST') {
    host.states.push({ role, ...(await body(request)) });
    const mediaPath = host.revision === null ? null : `/media/${host.revision}/${host.token}`;
    return json(response, 200, { revision: host.revision, mediaPath });
  }
  if (path === '/channels' && role === 'controller') {
    const channels = Array.from({ length: 120 }, (_, i) => ({ id: `news-${i}`, name: `News ${i}` }));
    return json(response, 200, [...channels, { id: 'sport', name: 'Sport One' }]);
  }
  if (path === '/control' && request.method === 'POST' && role === 'controller') {
    const command = await body(request);
    host.controls.push(command);
    return command.action === 'next' ? json(response, 409, { error: 'control-revision-obsolete' }) : json(response, 200, { applied: true });
  }
  const media = /^\/media\/(\d+)\/([a-z]+)(?:\/([a-z0-9]+\.(?:m3u8|ts)))?$/.exec(path);
  if (media && Number(media[1]) === host.revision && media[2] === host.token) {
    const name = media[3] ?? 'index.m3u8';
    const type = name.endsWith('.m3u8') ? 'application/vnd.apple.mpegurl' : 'video/mp2t';
    // The playlist's segments are relative, so they resolve under the media path itself.
    const text = name === 'index.m3u8' && !media[3]
      ? readFileSync(join(mediaRoot(), host.token, 'index.m3u8'), 'utf8').replace(/^seg/gm, `/media/${host.revision}/${host.token}/seg`)
      : readFileSync(join(mediaRoot(), host.token, name));
    return send(response, 200, type, text);
  }
  return json(response, 404, { error: 'not-found' });
}

const mediaRoot = () => media;

before(async () => {
  assert.ok(existsSync(join(dist, 'viewer.js')), 'dist/lan/ is built by `npm run build`');
  media = makeMedia();
  server = createServer((request, response) => void route(request, response).catch((error) => json(response, 500, { error: String(error) })));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
});

after(async () => {
  await browser?.close();
  server?.close();
  if (media) rmSync(media, { recursive: true, force: true });
});

async function shoot(page, name) {
  mkdirSync(output, { recursive: true });
  for (const [size, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 360, height: 480 }]]) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: join(output, `lanviewer-${name}-${size}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

const statusOf = (page) => page.locator('#status').textContent();

// Waits for the server side to see something; polls come every two seconds, later under load.
async function until(check, what, timeout = 10_000) {
  const deadline = Date.now() + timeout;
  while (!check()) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('a viewer pairs, watches the published channel and follows a new revision', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${origin}/`);
  assert.equal(await statusOf(page), 'Ask the host for a viewing invitation.');
  await shoot(page, 'pairing');

  await page.fill('#secret', 'wrong');
  await page.click('#pair button');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'The host could not confirm this request.');

  host.revision = 1;
  host.token = 'first';
  await page.fill('#secret', `  ${VIEWER_CODE} `);
  await page.click('#pair button');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Connected. Press Watch to follow the host.');
  assert.equal(await page.inputValue('#secret'), '');
  assert.equal(await page.isVisible('#view'), true);
  assert.equal(await page.isVisible('#pair'), false);
  // Before Watch the viewer reports itself paused and nothing plays.
  await page.waitForTimeout(2_300);
  assert.ok(host.states.filter((state) => state.role === 'viewer').every((state) => state.paused === true));
  assert.equal(await page.evaluate(() => document.getElementById('video').currentTime), 0);

  await page.click('#watch');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Following the host channel.', null, { timeout: 15_000 });
  await page.waitForFunction(() => document.getElementById('video').currentTime > 1, null, { timeout: 15_000 });
  assert.equal(host.states.at(-1).paused, false);
  await shoot(page, 'watching');

  // A new revision moves the viewer to the new channel's media path.
  const requested = [];
  page.on('request', (request) => requested.push(new URL(request.url()).pathname));
  host.revision = 2;
  host.token = 'second';
  await page.waitForFunction(() => document.getElementById('video').currentTime > 0.5 && performance.getEntriesByType('resource').some((entry) => entry.name.includes('/media/2/second')), null, { timeout: 15_000 });
  assert.ok(requested.some((path) => path.startsWith('/media/2/second')));
  // The switch is the page's own doing, not the viewer's pause: it keeps following.
  const polls = host.states.length;
  await page.waitForFunction(() => document.getElementById('video').currentTime > 1.5, null, { timeout: 15_000 });
  await until(() => host.states.length > polls, 'a poll after the switch');
  assert.equal(host.states.at(-1).paused, false);
  assert.equal(await statusOf(page), 'Following the host channel.');

  // The viewer's own pause stops playback here, and the next poll says so to the server.
  await page.evaluate(() => document.getElementById('video').pause());
  const paused = host.states.length;
  await page.waitForFunction(() => !document.getElementById('video').getAttribute('src') && document.getElementById('video').currentTime === 0);
  await until(() => host.states.slice(paused).some((state) => state.paused === true), 'a poll saying the viewer paused');
  assert.equal(host.states.at(-1).paused, true);

  // A state reply the page cannot trust unpairs it.
  host.token = 'bad';
  const original = host.revision;
  host.revision = 3;
  server.removeAllListeners('request');
  server.on('request', (request, response) => {
    if (new URL(request.url, origin).pathname === '/state') return json(response, 200, { revision: 3, mediaPath: '/media/4/other' });
    return void route(request, response);
  });
  await page.waitForFunction(() => document.getElementById('status').textContent === 'The host returned an unsupported channel state.', null, { timeout: 5_000 });
  assert.equal(await page.isVisible('#pair'), true);
  server.removeAllListeners('request');
  server.on('request', (request, response) => void route(request, response));
  host.revision = original;
  assert.deepEqual(errors, []);
  await context.close();
});

test('a controller pairs, searches its channels and sends numbered commands', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(`${origin}/`);
  host.revision = 5;
  host.controls = [];
  await page.fill('#secret', CONTROLLER_CODE);
  await page.click('#pair button');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Controller connected. Channel changes need host confirmation.');
  assert.equal(await page.isVisible('#control'), true);
  assert.equal(await page.locator('#channel option').count(), 50);
  assert.equal(await page.textContent('#matches'), 'Showing 50 of 121 matches. Type to narrow the list.');
  await page.fill('#search', 'sport');
  assert.equal(await page.textContent('#matches'), '1 matching channels');
  await page.waitForTimeout(300);
  await page.selectOption('#channel', 'sport');
  await page.click('#control button[type="submit"]');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'The host confirmed your request.');
  await page.click('button[data-action="next"]');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'The host could not confirm this request.');
  await page.waitForFunction(() => !document.querySelector('button[data-action="mute"]').disabled);
  await page.click('button[data-action="mute"][data-muted="true"]');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'The host confirmed your request.');
  assert.deepEqual(host.controls, [
    { sequence: 1, revision: 5, action: 'select', channelId: 'sport' },
    { sequence: 2, revision: 5, action: 'next' },
    { sequence: 3, revision: 5, action: 'mute', muted: true },
  ]);
  // A controller always reports itself paused.
  assert.ok(host.states.filter((state) => state.role === 'controller').every((state) => state.paused === true));
  await shoot(page, 'controller');
  await context.close();
});
