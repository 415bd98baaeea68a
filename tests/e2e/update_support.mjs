// What the self-update end-to-end tests share: the installed copy of the built program, the
// release file (that program with another version stamped in), the loopback release feed and
// download hosts with their hostile modes, and the successor a restart starts.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { bins, freshHome, makeCertificate, outputDir, recordBrowserOpener } from './support.mjs';

export const INSTALLED = '0.1.33';
export const RELEASED = '0.1.34';
export const ASSET = `Zorvex-${RELEASED}-Linux-x86_64`;
const DOWNLOAD_PATH = `/o/r/releases/download/v${RELEASED}/${ASSET}`;
export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

/** The built program with its version text replaced by one of the same length. */
export function stampVersion(program, version) {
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
 * The feed and the download hosts on one loopback HTTPS server. `state.hold` stops the file a tenth
 * of the way, until it is cleared or the client goes, so a download is in flight for as long as a
 * test looks at it, however slow the machine; `state.mode` makes the feed or the download hostile.
 */
export async function startReleaseServer(dir, release) {
  const { key, cert } = await makeCertificate(dir, 'github.com',
    ['DNS:api.github.com', 'DNS:github.com', 'DNS:objects.githubusercontent.com', 'DNS:elsewhere.example']);
  const state = { hold: false, mode: 'sound', asked: [] };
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
    const holdAt = Math.ceil(body.length / 10);
    for (let at = 0; at < body.length && !response.destroyed; at += piece) {
      if (!response.write(body.subarray(at, at + piece))) await once(response, 'drain').catch(() => undefined);
      while (state.hold && at + piece >= holdAt && !response.destroyed) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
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
export function startInstalled(program, session, wrapper = []) {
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
export async function openAbout(page) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.waitForSelector('#app[data-ready="true"]', { timeout: 30_000 });
  await page.click('#settings-button');
  await page.click('#about-button');
  await page.waitForSelector('#about-dialog[open]');
}

export const statusIs = (page, text, timeout = 60_000) =>
  page.waitForFunction((want) => document.getElementById('update-status').textContent === want, text, { timeout })
    .catch(async (error) => {
      throw new Error(`status "${await page.locator('#update-status').innerText()}", not "${text}": ${error.message}`);
    });

/** The process started with "--zorv-after-update <pid>" for our old process: the successor. */
export function successorOf(pid) {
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

export const SIZES = [{ width: 1280, height: 800 }, { width: 360, height: 480 }];

/** Screenshots of the page at both sizes, the status line in view, as "update-<state>-WxH.png". */
export async function shoot(page, state) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.locator('#update-status').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(outputDir, `update-${state}-${size.width}x${size.height}.png`) });
  }
  await page.setViewportSize(SIZES[0]);
}

let stripped;

/**
 * The built program without its debug sections, made once for the test file. They are four
 * fifths of the file and nothing the update reads, yet every download, digest and copy of a test
 * would move them.
 */
function installableProgram() {
  if (stripped) return stripped;
  const dir = mkdtempSync(join(tmpdir(), 'zorvex-update-program-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  stripped = join(dir, 'zorvex');
  execFileSync('objcopy', ['--strip-debug', bins.zorvex, stripped]);
  return stripped;
}

/**
 * A fresh home with the built program (debug sections stripped) installed as
 * `<home>/apps/<name>`, the release server and the reroute to it; the release file is the program
 * stamped with the newer version.
 */
export function useInstall(name = 'zorvex') {
  const setup = {};
  before(async () => {
    const session = freshHome();
    const dir = join(session.home, 'work');
    const folder = join(session.home, 'apps');
    mkdirSync(dir, { recursive: true });
    mkdirSync(folder, { recursive: true });
    const program = join(folder, name);
    const source = installableProgram();
    copyFileSync(source, program);
    chmodSync(program, 0o755);
    const release = stampVersion(source, RELEASED);
    // The built program does not change while the tests run: its digest is read once, the
    // installed copy's every time it is checked.
    const built = sha256(readFileSync(source));
    const released = sha256(release);
    const server = await startReleaseServer(dir, release);
    session.env.VYT_DATA_DIR = join(session.home, 'data');
    session.env.VYT_TEST_UPDATE_PORT = server.port;
    session.env.VYT_TEST_UPDATE_CA = server.ca;
    session.env.VYT_TEST_UPDATE_REPOSITORY = 'o/r';
    const opener = recordBrowserOpener(session);
    const updates = join(session.home, '.local', 'share', 'com.vyt.tv', 'updates');
    Object.assign(setup, {
      session, folder, source, program, release, server, opener, built, released,
      updates: () => (existsSync(updates) ? readdirSync(updates) : []),
      untouched: () => sha256(readFileSync(program)) === built &&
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
