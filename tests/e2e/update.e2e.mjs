// Self-update end to end in the browser bridge: an installed copy of the built program checks a
// loopback release feed (reached through the program's test reroute, with a test certificate),
// downloads the release file with progress, cancels and restarts the download, installs it (the
// running file becomes "zorvex.old") and restarts through the normal close into the new program,
// which waits for the old one, removes "zorvex.old" and shows its own version in About. The
// release file is a copy of the built program with another version stamped into it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { bins, freshHome, makeCertificate, outputDir, recordBrowserOpener, useBrowser } from './support.mjs';

const { openPage } = useBrowser();
const INSTALLED = '0.1.33';
const RELEASED = '0.1.34';
const ASSET = `Zorvex-${RELEASED}-Linux-x86_64`;
const DOWNLOAD_PATH = `/o/r/releases/download/v${RELEASED}/${ASSET}`;
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

/** The built program with its version text replaced by one of the same length. */
function stampVersion(program, version) {
  const bytes = readFileSync(program);
  const from = Buffer.from(`${INSTALLED}\0`);
  const to = Buffer.from(`${version}\0`);
  assert.equal(to.length, from.length);
  let count = 0;
  for (let at = bytes.indexOf(from); at >= 0; at = bytes.indexOf(from, at + 1)) {
    if (at > 0 && /[0-9.]/.test(String.fromCharCode(bytes[at - 1]))) continue;  // a longer version
    to.copy(bytes, at);
    count += 1;
  }
  assert.ok(count >= 1, 'the version text is in the program');
  return bytes;
}

/** The feed and the download hosts on one loopback HTTPS server; `pace` slows the file down. */
async function startReleaseServer(dir, release) {
  const { key, cert } = await makeCertificate(dir, 'github.com',
    ['DNS:api.github.com', 'DNS:github.com', 'DNS:objects.githubusercontent.com']);
  const state = { pace: 0, asked: [] };
  const feed = JSON.stringify({
    tag_name: `v${RELEASED}`, name: `Zorvex ${RELEASED}`, body: 'Faster start-up.\nUpdates from the About view.',
    draft: false, prerelease: false, published_at: '2026-12-01T10:00:00Z',
    html_url: `https://github.com/o/r/releases/tag/v${RELEASED}`,
    assets: [{
      name: ASSET, size: release.length, state: 'uploaded', digest: `sha256:${sha256(release)}`,
      browser_download_url: `https://github.com${DOWNLOAD_PATH}`,
    }],
  });
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, async (request, response) => {
    state.asked.push(`${request.headers.host}${request.url}`);
    if (request.url === '/repos/o/r/releases/latest') {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      return response.end(feed);
    }
    if (request.url === DOWNLOAD_PATH) {
      response.writeHead(302, { Location: 'https://objects.githubusercontent.com/release-file' });
      return response.end();
    }
    if (request.url !== '/release-file') {
      response.writeHead(404);
      return response.end();
    }
    response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': release.length });
    const piece = 1 << 20;
    for (let at = 0; at < release.length && !response.destroyed; at += piece) {
      if (!response.write(release.subarray(at, at + piece))) await once(response, 'drain').catch(() => undefined);
      if (state.pace) await new Promise((resolve) => setTimeout(resolve, state.pace));
    }
    response.end();
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    state, ca: cert, port: String(server.address().port),
    close: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}

/** Starts the installed program in the bridge; every address it (or its successor) prints is kept. */
function startInstalled(program, session) {
  const child = spawn(program, ['--serve', '--port', '0'], { env: session.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const addresses = [];
  let waiting = [];
  let stderr = '';
  child.stderr.on('data', (chunk) => void (stderr += chunk));
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (!/^https?:\/\//.test(line)) return;
    addresses.push(line);
    waiting.forEach((wake) => wake());
    waiting = [];
  });
  const address = async (index, timeout = 90_000) => {
    const until = Date.now() + timeout;
    while (addresses.length <= index) {
      if (Date.now() > until) throw new Error(`no address ${index + 1}: ${stderr}`);
      await new Promise((resolve) => {
        waiting.push(resolve);
        setTimeout(resolve, 500);
      });
    }
    return addresses[index];
  };
  return { child, exited: once(child, 'exit'), address, stderr: () => stderr };
}

/** The process started with "--zorv-after-update <pid>" for our old process: the successor. */
function successorOf(pid) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      const flag = argv.indexOf('--zorv-after-update');
      if (flag >= 0 && argv[flag + 1] === String(pid)) return Number(entry);
    } catch {
      // a process that ended while we looked
    }
  }
  return undefined;
}

const SIZES = [{ width: 1280, height: 800 }, { width: 360, height: 480 }];

describe('self-update in the browser bridge', () => {
  let dir;
  let server;
  let session;
  let program;
  let release;
  let opener;
  let successor;
  before(async () => {
    session = freshHome();
    dir = join(session.home, 'work');
    const folder = join(session.home, 'apps');
    mkdirSync(dir, { recursive: true });
    mkdirSync(folder, { recursive: true });
    program = join(folder, 'zorvex');
    copyFileSync(bins.zorvex, program);
    chmodSync(program, 0o755);
    release = stampVersion(bins.zorvex, RELEASED);
    server = await startReleaseServer(dir, release);
    session.env.VYT_DATA_DIR = join(session.home, 'data');
    session.env.VYT_TEST_UPDATE_PORT = server.port;
    session.env.VYT_TEST_UPDATE_CA = server.ca;
    session.env.VYT_TEST_UPDATE_REPOSITORY = 'o/r';
    opener = recordBrowserOpener(session);
  });
  after(async () => {
    if (successor) {
      try {
        process.kill(successor, 'SIGTERM');
        for (let i = 0; i < 100 && existsSync(`/proc/${successor}`); i += 1) await new Promise((r) => setTimeout(r, 100));
        if (existsSync(`/proc/${successor}`)) process.kill(successor, 'SIGKILL');
      } catch {
        // already ended
      }
    }
    server?.close();
    rmSync(session.home, { recursive: true, force: true });
  });

  it('checks, downloads with progress, cancels, downloads again, installs and restarts into the new version', async () => {
    const running = startInstalled(program, session);
    const page = await openPage(await running.address(0));
    const shoot = async (state) => {
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await page.locator('#update-status').scrollIntoViewIfNeeded();
        await page.screenshot({ path: join(outputDir, `update-${state}-${size.width}x${size.height}.png`) });
      }
      await page.setViewportSize(SIZES[0]);
    };
    const status = () => page.locator('#update-status').innerText();
    const statusIs = (text, timeout = 60_000) =>
      page.waitForFunction((want) => document.getElementById('update-status').textContent === want, text, { timeout });
    await page.setViewportSize(SIZES[0]);
    await page.waitForSelector('#app[data-ready="true"]', { timeout: 30_000 });
    await page.click('#settings-button');
    await page.click('#about-button');
    await page.waitForSelector(`#app-version:has-text("Version ${INSTALLED}")`);
    await shoot('idle');

    await page.click('#update-check');
    const size = `${(release.length / 1048576).toFixed(1)} MB`;
    await statusIs(`Zorvex ${RELEASED} · ${size}`);
    assert.equal(await page.locator('#update-heading').innerText(), 'Update available');
    assert.equal(await page.locator('#update-available').innerText(), RELEASED);
    assert.equal(await page.locator('#update-installed').innerText(), INSTALLED);
    assert.match(await page.locator('#update-notes').innerText(), /Faster start-up\./);
    await shoot('available');

    // A slow transfer: progress shows, then the user cancels it.
    server.state.pace = 150;
    await page.click('#update-choices button:has-text("Download update")');
    await page.waitForFunction(() => /^Downloading… \d+% of /.test(document.getElementById('update-status').textContent),
      undefined, { timeout: 60_000 });
    assert.match(await status(), new RegExp(`^Downloading… \\d+% of ${size.replace('.', '\\.')}$`));
    await shoot('downloading');
    await page.click('#update-choices button:has-text("Cancel download")');
    await statusIs('Download canceled. Nothing was changed.');
    const updates = join(session.home, '.local', 'share', 'com.vyt.tv', 'updates');
    assert.deepEqual(existsSync(updates) ? readdirSync(updates) : [], [], 'a cancelled download leaves no file');
    await shoot('canceled');

    server.state.pace = 0;
    await page.click('#update-choices button:has-text("Download update")');
    await statusIs('The download matches the official release. Nothing changes until you install it.', 120_000);
    assert.equal(await page.locator('#update-heading').innerText(), `Version ${RELEASED} is downloaded`);
    assert.deepEqual(readdirSync(updates), [ASSET]);
    assert.deepEqual(readFileSync(program), readFileSync(bins.zorvex), 'nothing changes before the install');
    await shoot('downloaded');

    await page.click('#update-choices button:has-text("Install update")');
    await statusIs('It starts the next time you open Zorvex, or now if you restart.');
    assert.equal(await page.locator('#update-heading').innerText(), `Version ${RELEASED} is installed`);
    assert.equal(sha256(readFileSync(program)), sha256(release), 'the new program is in place');
    assert.equal(sha256(readFileSync(`${program}.old`)), sha256(readFileSync(bins.zorvex)), 'the running program moved aside');
    await shoot('installed');

    const oldPid = running.child.pid;
    await page.click('#update-choices button:has-text("Restart now")');
    const [code] = await running.exited;
    assert.equal(code, 0, `the old program closes normally: ${running.stderr()}`);
    successor = successorOf(oldPid);
    const next = await openPage(await running.address(1));
    await next.setViewportSize(SIZES[0]);
    await next.waitForSelector('#app[data-ready="true"]', { timeout: 30_000 });
    await next.click('#settings-button');
    await next.click('#about-button');
    await next.waitForSelector(`#app-version:has-text("Version ${RELEASED}")`, { timeout: 15_000 });
    successor ??= successorOf(oldPid);
    assert.ok(successor, 'the new program was started with --zorv-after-update and the old process id');
    assert.equal(existsSync(`${program}.old`), false, 'the new program removed zorvex.old');
    for (const viewport of SIZES) {
      await next.setViewportSize(viewport);
      await next.screenshot({ path: join(outputDir, `update-restarted-${viewport.width}x${viewport.height}.png`) });
    }
    // The update check of the new program finds nothing newer.
    await next.setViewportSize(SIZES[0]);
    await next.click('#update-check');
    await next.waitForFunction(() => document.getElementById('update-status').textContent.startsWith('Zorvex is up to date'),
      undefined, { timeout: 30_000 });
    assert.equal(await next.locator('#update-status').innerText(), `Zorvex is up to date (version ${RELEASED}).`);
    assert.deepEqual(opener.opened(), [], 'no browser was opened');
    for (const asked of server.state.asked) {
      assert.match(asked, /^(api\.github\.com|github\.com|objects\.githubusercontent\.com)\//, asked);
    }
    await page.context().close();
    await next.context().close();
  });
});
