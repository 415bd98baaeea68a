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

/**
 * The feed and the download hosts on one loopback HTTPS server. `state.pace` slows the file down;
 * `state.mode` makes the feed or the download hostile.
 */
async function startReleaseServer(dir, release) {
  const { key, cert } = await makeCertificate(dir, 'github.com',
    ['DNS:api.github.com', 'DNS:github.com', 'DNS:objects.githubusercontent.com', 'DNS:elsewhere.example']);
  const state = { pace: 0, mode: 'sound', asked: [] };
  const asset = {
    name: ASSET, size: release.length, state: 'uploaded', digest: `sha256:${sha256(release)}`,
    browser_download_url: `https://github.com${DOWNLOAD_PATH}`,
  };
  const feed = (mode) => {
    const document = {
      tag_name: `v${RELEASED}`, name: `Zorvex ${RELEASED}`, body: 'Faster start-up.\nUpdates from the About view.',
      draft: false, prerelease: false, published_at: '2026-12-01T10:00:00Z',
      html_url: `https://github.com/o/r/releases/tag/v${RELEASED}`,
      assets: [mode === 'feed-no-address' ? { ...asset, browser_download_url: undefined } : asset],
    };
    const text = JSON.stringify(document);
    return mode === 'feed-too-long' ? `${text}${' '.repeat(1048577 - text.length)}` : text;
  };
  const redirect = (response, location) => {
    response.writeHead(302, { Location: location });
    response.end();
  };
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, async (request, response) => {
    state.asked.push(`${request.headers.host}${request.url}`);
    const { mode } = state;
    if (request.url === '/repos/o/r/releases/latest') {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      return response.end(feed(mode));
    }
    if (request.url === DOWNLOAD_PATH) {
      if (mode === 'other-host') return redirect(response, 'https://elsewhere.example/release-file');
      if (mode === 'plain-http') return redirect(response, 'http://objects.githubusercontent.com/release-file');
      if (mode === 'sixth-address') return redirect(response, 'https://objects.githubusercontent.com/hop/1');
      return redirect(response, 'https://objects.githubusercontent.com/release-file');
    }
    const hop = /^\/hop\/(\d+)$/.exec(request.url);
    if (hop) return redirect(response, `https://objects.githubusercontent.com/hop/${Number(hop[1]) + 1}`);
    if (request.url !== '/release-file') {
      response.writeHead(404);
      return response.end();
    }
    let body = release;
    if (mode === 'digest') body = Buffer.concat([release.subarray(0, 1000), Buffer.from([release[1000] ^ 1]), release.subarray(1001)]);
    if (mode === 'longer') body = Buffer.concat([release, Buffer.from('x')]);
    if (mode === 'shorter') body = release.subarray(1);
    // A longer body states its own length; a shorter one states none (chunked).
    response.writeHead(200, {
      'Content-Type': 'application/octet-stream', ...(mode === 'shorter' ? {} : { 'Content-Length': body.length }),
    });
    const piece = 1 << 20;
    for (let at = 0; at < body.length && !response.destroyed; at += piece) {
      if (!response.write(body.subarray(at, at + piece))) await once(response, 'drain').catch(() => undefined);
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
function startInstalled(program, session, wrapper = []) {
  const [command, ...rest] = [...wrapper, program, '--serve', '--port', '0'];
  const child = spawn(command, rest, { env: session.env, stdio: ['ignore', 'pipe', 'pipe'] });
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
  const exited = once(child, 'exit');
  return {
    child, exited, address, stderr: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const again = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await exited;
      clearTimeout(again);
    },
  };
}

/** Opens About in a started page. */
async function openAbout(page) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.waitForSelector('#app[data-ready="true"]', { timeout: 30_000 });
  await page.click('#settings-button');
  await page.click('#about-button');
  await page.waitForSelector('#about-dialog[open]');
}

const statusIs = (page, text, timeout = 60_000) =>
  page.waitForFunction((want) => document.getElementById('update-status').textContent === want, text, { timeout })
    .catch(async (error) => {
      throw new Error(`status "${await page.locator('#update-status').innerText()}", not "${text}": ${error.message}`);
    });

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

/**
 * A fresh home with the built program installed as `<home>/apps/<name>`, the release server and
 * the reroute to it; the release file is the program stamped with the newer version.
 */
function useInstall(name = 'zorvex') {
  const setup = {};
  before(async () => {
    const session = freshHome();
    const dir = join(session.home, 'work');
    const folder = join(session.home, 'apps');
    mkdirSync(dir, { recursive: true });
    mkdirSync(folder, { recursive: true });
    const program = join(folder, name);
    copyFileSync(bins.zorvex, program);
    chmodSync(program, 0o755);
    const release = stampVersion(bins.zorvex, RELEASED);
    const server = await startReleaseServer(dir, release);
    session.env.VYT_DATA_DIR = join(session.home, 'data');
    session.env.VYT_TEST_UPDATE_PORT = server.port;
    session.env.VYT_TEST_UPDATE_CA = server.ca;
    session.env.VYT_TEST_UPDATE_REPOSITORY = 'o/r';
    const opener = recordBrowserOpener(session);
    const updates = join(session.home, '.local', 'share', 'com.vyt.tv', 'updates');
    Object.assign(setup, {
      session, folder, program, release, server, opener,
      updates: () => (existsSync(updates) ? readdirSync(updates) : []),
      untouched: () => sha256(readFileSync(program)) === sha256(readFileSync(bins.zorvex)) &&
        readdirSync(folder).join() === name,
    });
  });
  after(async () => {
    if (setup.successor) {
      try {
        process.kill(setup.successor, 'SIGTERM');
        for (let i = 0; i < 100 && existsSync(`/proc/${setup.successor}`); i += 1) await new Promise((r) => setTimeout(r, 100));
        if (existsSync(`/proc/${setup.successor}`)) process.kill(setup.successor, 'SIGKILL');
      } catch {
        // already ended
      }
    }
    setup.server?.close();
    if (setup.session) rmSync(setup.session.home, { recursive: true, force: true });
  });
  return setup;
}

describe('self-update in the browser bridge', () => {
  const setup = useInstall();

  it('checks, downloads with progress, cancels, downloads again, installs and restarts into the new version', async () => {
    const { session, program, release, server, opener } = setup;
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
    await openAbout(page);
    await page.waitForSelector(`#app-version:has-text("Version ${INSTALLED}")`);
    await shoot('idle');

    await page.click('#update-check');
    const size = `${(release.length / 1048576).toFixed(1)} MB`;
    await statusIs(page, `Zorvex ${RELEASED} · ${size}`);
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
    await statusIs(page, 'Download canceled. Nothing was changed.');
    assert.deepEqual(setup.updates(), [], 'a cancelled download leaves no file');
    await shoot('canceled');

    server.state.pace = 0;
    await page.click('#update-choices button:has-text("Download update")');
    await statusIs(page, 'The download matches the official release. Nothing changes until you install it.', 120_000);
    assert.equal(await page.locator('#update-heading').innerText(), `Version ${RELEASED} is downloaded`);
    assert.deepEqual(setup.updates(), [ASSET]);
    assert.deepEqual(readFileSync(program), readFileSync(bins.zorvex), 'nothing changes before the install');
    await shoot('downloaded');

    await page.click('#update-choices button:has-text("Install update")');
    await statusIs(page, 'It starts the next time you open Zorvex, or now if you restart.');
    assert.equal(await page.locator('#update-heading').innerText(), `Version ${RELEASED} is installed`);
    assert.equal(sha256(readFileSync(program)), sha256(release), 'the new program is in place');
    assert.equal(sha256(readFileSync(`${program}.old`)), sha256(readFileSync(bins.zorvex)), 'the running program moved aside');
    await shoot('installed');

    const oldPid = running.child.pid;
    await page.click('#update-choices button:has-text("Restart now")');
    const [code] = await running.exited;
    assert.equal(code, 0, `the old program closes normally: ${running.stderr()}`);
    setup.successor = successorOf(oldPid);
    const next = await openPage(await running.address(1));
    await openAbout(next);
    await next.waitForSelector(`#app-version:has-text("Version ${RELEASED}")`, { timeout: 15_000 });
    setup.successor ??= successorOf(oldPid);
    assert.ok(setup.successor, 'the new program was started with --zorv-after-update and the old process id');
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

const GENERIC = 'Checking for updates did not work this time. Try again later.';
const NOT_PROVIDED = 'GitHub did not provide the file. Try again later.';
const MISMATCH = 'The download did not match the official release, so it was deleted. Nothing was changed.';

describe('hostile release feeds and downloads', () => {
  const setup = useInstall();

  it('each has its own outcome, and the installed program and the updates folder stay as they were', async () => {
    const running = startInstalled(setup.program, setup.session);
    const page = await openPage(await running.address(0));
    await openAbout(page);
    const offer = `Zorvex ${RELEASED} · ${(setup.release.length / 1048576).toFixed(1)} MB`;
    for (const [mode, text] of [['feed-too-long', GENERIC], ['feed-no-address', GENERIC]]) {
      setup.server.state.mode = mode;
      await page.click('#update-check');
      await statusIs(page, text);
      assert.equal(await page.locator('#update-result').isVisible(), false, mode);
    }
    const downloads = [
      ['other-host', NOT_PROVIDED], ['plain-http', NOT_PROVIDED], ['sixth-address', NOT_PROVIDED],
      ['digest', MISMATCH], ['longer', MISMATCH], ['shorter', MISMATCH],
    ];
    for (const [mode, text] of downloads) {
      setup.server.state.mode = 'sound';
      await page.click('#update-check');
      await statusIs(page, offer);
      setup.server.state.mode = mode;
      await page.click('#update-choices button:has-text("Download update")');
      await statusIs(page, text, 120_000);
      assert.deepEqual(setup.updates(), [], `${mode}: no file is kept`);
      assert.ok(setup.untouched(), `${mode}: the installed program is unchanged`);
      // The offer is back: the user may try again.
      assert.deepEqual(await page.locator('#update-choices button').allInnerTexts(), ['Download update', 'Not now']);
    }
    assert.ok(!setup.server.state.asked.some((asked) => asked.startsWith('elsewhere.example')), 'no other host was asked');
    assert.ok(!setup.server.state.asked.includes('objects.githubusercontent.com/hop/5'), 'no sixth address was asked');
    await page.screenshot({ path: join(outputDir, 'update-mismatch-1280x800.png') });
    await page.context().close();
    await running.stop();
  });
});

/** Downloads the release in an open About and presses Install; answers the status it ends with. */
async function downloadAndInstall(page, setup) {
  setup.server.state.mode = 'sound';
  await page.click('#update-check');
  await page.waitForSelector('#update-choices button:has-text("Download update")', { timeout: 60_000 });
  await page.click('#update-choices button:has-text("Download update")');
  await statusIs(page, 'The download matches the official release. Nothing changes until you install it.', 120_000);
  await page.click('#update-choices button:has-text("Install update")');
  await page.waitForFunction(() => !document.getElementById('update-check').disabled);
  return page.locator('#update-status').innerText();
}

describe('an install from a development build', () => {
  const setup = useInstall('zorvex-dev');

  it('is refused and leaves the folder as it was', async () => {
    const running = startInstalled(setup.program, setup.session);
    const page = await openPage(await running.address(0));
    await openAbout(page);
    assert.equal(await downloadAndInstall(page, setup), 'This is a development build. Updates are for the packaged Zorvex.');
    assert.ok(setup.untouched(), 'no file beside the development build');
    await page.screenshot({ path: join(outputDir, 'update-development-build-1280x800.png') });
    await page.context().close();
    await running.stop();
  });
});

describe('an install into a read-only program folder', () => {
  const setup = useInstall();

  it('is refused and the old program still works', async (t) => {
    // The folder is bound read-only onto itself in a private mount namespace of the program.
    const script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"';
    const running = startInstalled(setup.program, setup.session, ['unshare', '-m', '--propagation', 'private', 'sh', '-c', script, 'sh', setup.folder]);
    let page;
    try {
      page = await openPage(await running.address(0, 30_000));
    } catch (error) {
      await running.stop();
      if (/mount|unshare|Operation not permitted/i.test(running.stderr())) return t.skip('no private mount namespaces here');
      throw error;
    }
    await openAbout(page);
    assert.equal(await downloadAndInstall(page, setup),
      'Zorvex’s folder cannot be changed. Move Zorvex to a folder you can write to, or get the update from the release page.');
    assert.ok(setup.untouched(), 'the program is unchanged and nothing was left beside it');
    await page.screenshot({ path: join(outputDir, 'update-read-only-1280x800.png') });
    await page.context().close();
    await running.stop();
    // The old program still starts and answers.
    const again = startInstalled(setup.program, setup.session);
    const check = await openPage(await again.address(0));
    await openAbout(check);
    await check.waitForSelector(`#app-version:has-text("Version ${INSTALLED}")`, { timeout: 15_000 });
    await check.context().close();
    await again.stop();
  });
});
