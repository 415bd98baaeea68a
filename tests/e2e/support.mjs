// Shared helpers of the end-to-end tests: start a bridge, drive Chromium, call zorvex-call.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { createServer as createNetServer } from 'node:net';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

export const bins = {
  zorvex: process.env.ZORVEX_BIN,
  accountProvider: process.env.ZORVEX_ACCOUNT_PROVIDER,
  call: process.env.ZORVEX_CALL,
  host: process.env.ZORVEX_TEST_HOST,
  click: process.env.ZORVEX_X_CLICK,
};
export const outputDir = process.env.ZORVEX_E2E_OUTPUT ?? join(tmpdir(), 'zorvex-e2e');

// The outside services the program knows by default are never asked by a test. Every program a
// test starts takes its environment from here: the core's logo list becomes a loopback address,
// which its logo policy refuses before connecting. Every page opened in a test's browser starts
// with the page's service settings on a closed loopback port; a test sets its own over them.
process.env.VYT_TEST_CHANNEL_LOGO_LIST ??= 'https://127.0.0.1/api/logos.json';
// The reviewed crosswalk download goes to a closed loopback port (end-to-end tests only).
process.env.VYT_TEST_CROSSWALK_PORT ??= '9';
export const LOOPBACK_SERVICES = {
  'zorvex.channelDatabaseOrigin': 'https://127.0.0.1:9',
  'zorvex.sourceDirectoryApiOrigin': 'https://127.0.0.1',
  'zorvex.sourceDirectoryWebOrigin': 'https://127.0.0.1',
  'zorvex.sourceDirectoryRawOrigin': 'https://127.0.0.1',
  'zorvex.postalLookupAddress': 'https://127.0.0.1:9/postal',
  'zorvex.ipLocationAddress': 'https://127.0.0.1:9/ip/',
  'zorvex.nflGameCenterOrigin': 'https://127.0.0.1:9',
};

function keepServicesOnLoopback(settings) {
  try {
    for (const [key, value] of Object.entries(settings)) {
      if (localStorage.getItem(key) === null) localStorage.setItem(key, value);
    }
  } catch {
    // A document without local storage (about:blank, an opaque origin) asks no service.
  }
}
mkdirSync(outputDir, { recursive: true });

/** A fresh home directory with a private runtime directory, as a user session has. */
export function freshHome() {
  const home = mkdtempSync(join(tmpdir(), 'zorvex-home-'));
  const runtime = join(home, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  return {
    home,
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', XDG_RUNTIME_DIR: runtime },
  };
}

/** Starts a program that prints the bridge address on its first line. */
export async function startBridge(program, args = [], session = freshHome()) {
  const { home, env } = session;
  const child = spawn(program, ['--serve', '--port', '0', ...args], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const lines = createInterface({ input: child.stdout });
  const [address] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => {
      throw new Error(`${program} exited with ${code} before printing its address: ${stderr}`);
    }),
  ]);
  const url = new URL(address);
  const exited = once(child, 'exit');
  return {
    address,
    origin: url.origin,
    port: Number(url.port),
    home,
    child,
    stderr: () => stderr,
    /**
     * Ends the program with `signal` (null: waits for it to end by itself). The first signal asks
     * to close through the close protocol (with no page open the program stops by itself); a page
     * that does not answer blocks the close, and a second signal ends the process.
     */
    async stop(signal = 'SIGTERM') {
      const running = () => child.exitCode === null && child.signalCode === null;
      let again;
      if (signal && running()) {
        child.kill(signal);
        again = setTimeout(() => running() && child.kill(signal), 2000);
      }
      const [code, killedBy] = await exited;
      clearTimeout(again);
      rmSync(home, { recursive: true, force: true });
      return { code, signal: killedBy };
    },
  };
}

/**
 * Headless Chromium; `extraArgs` add switches of its own (a tool's, not a test's); `executablePath`
 * may name a wrapper that starts Chromium elsewhere (a test's network namespace).
 */
export async function launchBrowser(extraArgs = [], executablePath = '/usr/bin/chromium') {
  const browser = await chromium.launch({
    executablePath,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      ...extraArgs,
    ],
  });
  // browser.newPage() makes its context through newContext() too.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    await context.addInitScript(keepServicesOnLoopback, LOOPBACK_SERVICES);
    context.on('page', (page) => pollOnATimer(page.mainFrame()));
    return context;
  };
  return browser;
}

// How often a page's wait looks again unless it says otherwise. Playwright's own default looks in
// every animation frame, which keeps the renderer and the compositor drawing frames for as long
// as a test waits: most of a waiting test's processor time, and nothing a wait checks needs it.
// A wait that must look at every frame still asks for it with polling: 'raf'.
export const WAIT_POLLING_MS = 50;

/** Makes every frame's waitForFunction poll every WAIT_POLLING_MS by default (patched once, on the class). */
function pollOnATimer(frame) {
  const frameClass = Object.getPrototypeOf(frame);
  if (Object.hasOwn(frameClass, 'waitForFunctionInAnimationFrames')) return;
  frameClass.waitForFunctionInAnimationFrames = frameClass.waitForFunction;
  frameClass.waitForFunction = function waitForFunction(pageFunction, arg, options = {}) {
    return this.waitForFunctionInAnimationFrames(pageFunction, arg, { polling: WAIT_POLLING_MS, ...options });
  };
}

/** Runs zorvex-call; resolves with {code, stdout, stderr}. */
export function zorvexCall(...args) {
  return new Promise((resolve) => {
    execFile(bins.call, args, (error, stdout, stderr) => {
      resolve({ code: error ? error.code : 0, stdout, stderr });
    });
  });
}

/** Opens `address` in a fresh browser context. */
export async function openPage(browser, address) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(address);
  return page;
}

/** Calls a command from the page; resolves with {ok, value} or {ok: false, error}. */
export function shellInvoke(page, command, args = {}) {
  return page.evaluate(
    ([cmd, callArgs]) =>
      window.__ZORVEX_SHELL__.invoke(cmd, callArgs).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error }),
      ),
    [command, args],
  );
}

/** The value of a command that must succeed. */
export async function invokeValue(page, command, args) {
  const reply = await shellInvoke(page, command, args);
  assert.equal(reply.ok, true, `${command} failed: ${reply.error}`);
  return reply.value;
}

/** The error code of a command that must fail. */
export async function invokeError(page, command, args) {
  const reply = await shellInvoke(page, command, args);
  assert.equal(reply.ok, false, `${command} succeeded: ${JSON.stringify(reply.value)}`);
  return reply.error;
}

/** One headless Chromium for the test file: launched before its tests, closed after them. */
export function useBrowser() {
  const shared = { browser: undefined, openPage: (address) => openPage(shared.browser, address) };
  before(async () => {
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
  });
  return shared;
}

/** A loopback port where nothing listens. */
export async function closedPort() {
  const server = createNetServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

/**
 * A loopback HTTP server for the test file: /live/ paths answer MPEG transport stream packets (a
 * live stream), a path that `special(request, response)` takes (it returns true) is its own, every
 * other path is gone (404). `headers` go with the live and the gone answers (a page of another
 * origin reads them only when they allow it). `streams.base` is its address once the tests run.
 */
export function useStreamServer(special = () => false, headers = {}) {
  const packets = Buffer.alloc(188 * 20);
  for (let i = 0; i < 20; i += 1) packets[i * 188] = 0x47;
  const streams = { base: undefined };
  let server;
  before(async () => {
    server = createServer((request, response) => {
      if (request.url.startsWith('/live/')) {
        response.writeHead(200, { ...headers, 'Content-Type': 'video/mp2t', 'Content-Length': packets.length });
        response.end(packets);
      } else if (!special(request, response)) {
        response.writeHead(404, headers);
        response.end('gone');
      }
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    streams.base = `http://127.0.0.1:${server.address().port}`;
  });
  after(() => {
    server?.closeAllConnections();
    server?.close();
  });
  return streams;
}

/**
 * Puts a stand-in "xdg-open" first on the session's PATH, so no test ever starts the user's
 * browser: it appends the addresses it is given to `opened` and exits with the number written to
 * `status` (0 when that file is absent). Answers {opened(), fail(code)}.
 */
export function recordBrowserOpener(session) {
  const bin = join(session.home, 'opener-bin');
  const opened = join(session.home, 'opened');
  const status = join(session.home, 'open-status');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\nexit $(cat '${status}' 2>/dev/null || echo 0)\n`, { mode: 0o755 });
  session.env.PATH = `${bin}:${session.env.PATH ?? '/usr/bin:/bin'}`;
  return {
    opened: () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
    fail: (code) => writeFileSync(status, String(code)),
  };
}

/** A session's data directory under its fresh home (created by the start-up job). */
export function dataUnderHome(session) {
  session.env.VYT_DATA_DIR = join(session.home, 'data');
}

/**
 * Starts zorvex --serve in a fresh home prepared by `prepare(session)` and opens its page with
 * `open(address)` for the tests of the enclosing describe; `running.bridge` and `running.page`
 * are set before them.
 */
export function useBridge(open, prepare) {
  const running = {};
  before(async () => {
    const session = freshHome();
    prepare(session);
    running.bridge = await startBridge(bins.zorvex, [], session);
    running.page = await open(running.bridge.address);
  });
  after(async () => {
    await running.page?.context().close();
    await running.bridge?.stop();
  });
  return running;
}

/**
 * A bridge over a fresh data directory holding this catalog and these preferences, written
 * through the core. `prepare` may fill the data directory before the core starts; `session` is
 * the home to use (a fresh one by default); `program` what starts the core (a wrapper that runs it
 * in a test's network namespace, say).
 */
export async function startCatalogBridge(browser, { catalog, preferences, requestId, prepare, session = freshHome(), program = bins.zorvex }) {
  session.env.VYT_DATA_DIR = join(session.home, 'data');
  prepare?.(session.env.VYT_DATA_DIR);
  const bridge = await startBridge(program, [], session);
  const writer = await (await browser.newContext()).newPage();
  await writer.route('**/assets/*.js', (route) => route.abort());
  await writer.goto(bridge.address);
  // The core answers "storage-initializing" until its storage has started, which on a loaded
  // machine can outlast the page load.
  const write = () => shellInvoke(writer, 'write_record_pair', {
    catalog: JSON.stringify(catalog), preferences: JSON.stringify(preferences), requestId,
  });
  let written = await write();
  for (const deadline = Date.now() + 60_000; !written.ok && written.error === 'storage-initializing' && Date.now() < deadline;) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    written = await write();
  }
  await writer.context().close();
  if (!written.ok) await bridge.stop();
  assert.equal(written.ok, true, written.error);
  return bridge;
}

/**
 * A self-signed certificate made at test time, its key.pem and ca.pem in `dir`, for `commonName`
 * and the subject alternative names `altNames` ("DNS:host" or "IP:address").
 */
export async function makeCertificate(dir, commonName, altNames) {
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'ca.pem');
  await promisify(execFile)('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', `/CN=${commonName}`,
    '-addext', `subjectAltName=${altNames.join(',')}`, '-keyout', key, '-out', cert]);
  return { key, cert };
}

/**
 * HTML pages over HTTPS on loopback for `host`, with a certificate made for it: `pages` maps a
 * request path to its page; any other path or host is "not found". `asked` lists every request as
 * host and path; `ca` is the certificate to trust, `port` the port, as the reroute hooks take them.
 */
export async function startHtmlSite(host, pages) {
  const dir = mkdtempSync(join(tmpdir(), 'zorvex-html-site-'));
  const { key, cert } = await makeCertificate(dir, host, [`DNS:${host}`]);
  const asked = [];
  const server = createHttpsServer({ key: readFileSync(key), cert: readFileSync(cert) }, (request, response) => {
    asked.push(`${request.headers.host}${request.url}`);
    const page = request.headers.host === host && Object.hasOwn(pages, request.url) ? pages[request.url] : undefined;
    response.writeHead(page ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(page ?? '<!doctype html><title>Not found</title>');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    asked, ca: cert, port: String(server.address().port),
    close: () => {
      server.closeAllConnections();
      server.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * Routes the page's shell socket through the test (set before the page loads): `onCall` sees each
 * frame the page sends, parsed; `onReply` each frame of the shell, parsed and as sent, and
 * resolves to the frame the page gets, so a test can hold a reply back or alter it.
 */
export function relayShellSocket(page, { onCall = () => undefined, onReply = async (_reply, message) => message } = {}) {
  const parse = (message) => {
    try {
      return typeof message === 'string' ? JSON.parse(message) : null;
    } catch {
      return null;
    }
  };
  return page.routeWebSocket(/\/__zorvex\/ipc/, (socket) => {
    const server = socket.connectToServer();
    socket.onMessage((message) => {
      onCall(parse(message));
      server.send(message);
    });
    server.onMessage(async (message) => socket.send(await onReply(parse(message), message)));
  });
}

/**
 * The page's own library, once the app is ready and the list has read its first page;
 * `prepare` runs on the new page before it loads (a route, say).
 */
export async function openLibrary(browser, address, viewport = { width: 1280, height: 800 }, prepare = async () => undefined) {
  const page = await (await browser.newContext({ viewport })).newPage();
  await prepare(page);
  await page.goto(address);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
  await page.waitForFunction(
    () => document.getElementById('channel-list').dataset.catalogState === 'ready', null, { timeout: 60_000 });
  return page;
}

/**
 * In the page: the library list's count text and its rows (each row's shown name, or its channel
 * id with `key` 'id'; sorted with `sorted`). With `wanted` (that state as JSON), whether the list
 * shows it.
 */
function listState([key, sorted, wanted]) {
  const rows = [...document.querySelectorAll('#channel-rows > .channel-row')].map((row) => (key === 'id'
    ? row.querySelector('button.channel')?.dataset.channel
    : row.querySelector('.media-result-title')?.textContent));
  const state = { count: document.getElementById('channel-count').textContent, rows: sorted ? rows.sort() : rows };
  return wanted === null ? state : JSON.stringify(state) === wanted;
}

/**
 * Waits until the library list shows exactly `want` and its count says as many, then asserts
 * both. A list still showing the previous state with the same count must not pass, so the rows
 * themselves are awaited, not only their number. `by` reads each row's shown name or its
 * channel id ('id'); `anyOrder` compares them sorted.
 */
export async function expectRows(page, want, { by = 'name', anyOrder = false, message } = {}) {
  const count = `${want.length.toLocaleString('en-US')} ${want.length === 1 ? 'channel' : 'channels'}`;
  const expected = { count, rows: anyOrder ? [...want].sort() : want };
  await page.waitForFunction(listState, [by, anyOrder, JSON.stringify(expected)], { timeout: 30_000 })
    .catch((error) => { if (error.name !== 'TimeoutError') throw error; });
  assert.deepEqual(await page.evaluate(listState, [by, anyOrder, null]), expected, message);
}

/** A bridge whose library holds one saved source with these channels, and its page open on it. */
export async function openSourceLibrary(browser, source, channels = []) {
  const bridge = await startCatalogBridge(browser, {
    catalog: { schemaVersion: 1, sources: [source], channels },
    preferences: { schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 300, muted: false, sources: [source] },
    requestId: 'seed',
  });
  return { bridge, page: await openLibrary(browser, bridge.address) };
}

const dist = join(process.cwd(), 'dist');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2' };

/** The built page served from dist/ by a loopback server, with no core behind it: the browser preview. */
export function serveDist() {
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://localhost').pathname;
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist)) return void response.writeHead(403).end();
    try {
      const body = readFileSync(file);
      response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

/** The browser preview's stored records in the page's indexed database, by name. */
export const storedRecords = (page) => page.evaluate(() => new Promise((resolve, reject) => {
  const request = indexedDB.open('vyt-tv', 1);
  request.onerror = () => reject(new Error('open failed'));
  request.onsuccess = () => {
    const store = request.result.transaction('records').objectStore('records');
    const keys = store.getAllKeys();
    const values = store.getAll();
    values.onsuccess = () => {
      resolve(Object.fromEntries(keys.result.map((key, i) => [key, values.result[i]])));
      request.result.close();
    };
  };
}));

/**
 * Chooses a category of the channel list: its chip, opening the category menu first when the
 * chips are folded into it.
 */
export async function chooseCategory(page, filter) {
  const chip = page.locator(`#filter-bar .row-filter[data-filter="${filter}"]`);
  if (!(await chip.isVisible()) && (await page.isVisible('#category-button'))) await page.click('#category-button');
  await chip.click();
}

/**
 * Waits until `check` (run in the page, may be async) answers a truthy value. Playwright's
 * waitForFunction takes a returned promise itself as truthy, so it cannot wait on an async check.
 */
export async function waitForAsync(page, check, arg, { timeout = 20_000, interval = WAIT_POLLING_MS } = {}) {
  const until = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(check, arg);
    if (value) return value;
    if (Date.now() > until) throw new Error(`waitForAsync: not true within ${timeout} ms`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

/**
 * Ends a window program through the close protocol and answers its exit code: the page answers
 * the protocol and the first signal ends the process; a second one ends it should the close be
 * blocked.
 */
export async function closeWindow(child, exited) {
  child.kill('SIGTERM');
  const again = setTimeout(() => child.kill('SIGTERM'), 2000);
  const [code] = await exited;
  clearTimeout(again);
  return code;
}
