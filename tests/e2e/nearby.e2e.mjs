// "Send app to a friend" and the nearby download, inside a network namespace of this test (CTest
// starts it under `unshare -n`): the program, its page and Chromium live in that namespace with
// their loopback, and a "phone" namespace joined to it by a veth pair holds curl as the outside
// client. The program runs as an installed copy (copied out of the build tree), so it may hand
// its file on. Nothing leaves these namespaces.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { bins, freshHome, invokeValue, openLibrary, outputDir, startBridge, useBrowser } from './support.mjs';

const run = promisify(execFile);
const PHONE = `zorv-phone-${process.pid}`;
const HOST_ADDRESS = '10.213.0.1';
const PHONE_ADDRESSES = ['10.213.0.2', '10.213.0.3', '10.213.0.4', '10.213.0.5', '10.213.0.6'];
const LIFETIME_SECONDS = 25;

const ip = (...args) => execFileSync('ip', args, { stdio: 'pipe' });
const inPhone = (...args) => ['netns', 'exec', PHONE, ...args];

/** curl from the phone namespace; resolves with its exit code, HTTP code and the body file. */
async function phoneCurl(url, { from = PHONE_ADDRESSES[0], headers = [], body, method } = {}) {
  const args = ['-s', '-m', '15', '--path-as-is', '--interface', from, '-o', body ?? '/dev/null', '-w', '%{http_code} %{size_download}'];
  for (const header of headers) args.push('-H', header);
  if (method) args.push('-X', method);
  try {
    const { stdout } = await run('ip', inPhone('curl', ...args, url), { maxBuffer: 1 << 20 });
    const [status, size] = stdout.split(' ');
    return { code: 0, status: Number(status), size: Number(size) };
  } catch (failure) {
    const [status, size] = String(failure.stdout ?? '0 0').split(' ');
    return { code: failure.code, status: Number(status), size: Number(size) };
  }
}

// Closed without an answer: curl's empty reply (52) or a reset while receiving (56).
const unanswered = (answer) => answer.status === 0 && [52, 56].includes(answer.code);

const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

describe('sending the app to a friend nearby', { timeout: 240_000 }, () => {
  const shared = useBrowser();
  const running = {};
  before(() => {
    ip('link', 'set', 'lo', 'up');
    ip('netns', 'add', PHONE);
    ip('link', 'add', 'zn0', 'type', 'veth', 'peer', 'name', 'zn1', 'netns', PHONE);
    ip('addr', 'add', `${HOST_ADDRESS}/24`, 'dev', 'zn0');
    ip('link', 'set', 'zn0', 'up');
    ip(...inPhone('ip', 'link', 'set', 'lo', 'up'));
    for (const address of PHONE_ADDRESSES) ip(...inPhone('ip', 'addr', 'add', `${address}/24`, 'dev', 'zn1'));
    ip(...inPhone('ip', 'link', 'set', 'zn1', 'up'));
    running.installed = mkdtempSync(join(tmpdir(), 'zorvex-installed-'));
    running.program = join(running.installed, 'zorvex');
    copyFileSync(bins.zorvex, running.program);
    execFileSync('chmod', ['755', running.program]);
  });
  after(async () => {
    await running.page?.context().close();
    await running.bridge?.stop();
    rmSync(running.installed, { recursive: true, force: true });
    try {
      ip('netns', 'del', PHONE);
    } catch {
      // already gone
    }
  });

  const address = () => running.page.inputValue('#nearby-address');
  // Every command name the page sends to the core, read off its command socket.
  const commands = [];
  const televisionCommands = () => commands.filter((name) => name.startsWith('tv_'));
  const watchTelevisionCommands = (page) => page.routeWebSocket(/\/__zorvex\/ipc/, (socket) => {
    const server = socket.connectToServer();
    socket.onMessage((message) => {
      for (const [, name] of String(message).matchAll(/"(?:cmd|command)":"([a-z_:|]+)"/g)) commands.push(name);
      server.send(message);
    });
    server.onMessage((message) => socket.send(message));
  });
  const status = () => running.page.textContent('#nearby-status');

  it('starts a share from the dialog; the phone gets the page and the program, whole and in ranges', async () => {
    const session = freshHome();
    session.env.VYT_TEST_NEARBY_SECONDS = String(LIFETIME_SECONDS);
    running.bridge = await startBridge(running.program, [], session);
    const page = running.page = await openLibrary(shared.browser, running.bridge.address, undefined, watchTelevisionCommands);
    await page.click('#settings-button');
    await page.click('#send-app-button');
    await page.locator('#send-app-dialog').waitFor();
    await page.locator('#nearby-panel').waitFor();
    assert.equal(await page.isVisible('#send-app-file'), true, 'an installed copy offers its file');
    // The television panel is for phones: this build's identity keeps it hidden and silent.
    assert.equal(await page.isHidden('#tv-panel'), true);
    assert.ok(commands.length > 0, 'the page\'s commands are watched');
    assert.deepEqual(televisionCommands(), []);
    await page.click('#nearby-toggle');
    await page.waitForFunction(() => document.getElementById('nearby-address').value !== '');
    const url = await address();
    assert.match(url, new RegExp(`^http://${HOST_ADDRESS.replaceAll('.', '\\.')}:\\d+/\\d{6}$`));
    assert.equal(await page.textContent('#nearby-type'), `Or type ${url.slice('http://'.length)}`);
    assert.equal(await page.textContent('#nearby-toggle'), 'Stop sharing');
    assert.equal(await page.locator('#nearby-qr svg').count(), 1);
    for (const [size, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 360, height: 480 }]]) {
      await page.setViewportSize(viewport);
      await page.locator('#nearby-qr').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(outputDir, `nearby-panel-${size}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    // The code on screen reads back as the address, with Debian's zbar as the independent decoder.
    const { stdout: decoded } = await run('zbarimg', ['-q', '--raw', join(outputDir, 'nearby-panel-desktop.png')]);
    assert.equal(decoded.trim(), url);

    const checksum = await invokeValue(page, 'app_checksum');
    assert.equal(checksum.sha256, sha256(running.program));
    const pageFile = join(running.installed, 'page.html');
    const agent = ['User-Agent: Mozilla/5.0 (X11; Linux x86_64)'];
    assert.equal((await phoneCurl(url, { headers: agent, body: pageFile })).status, 200);
    const html = readFileSync(pageFile, 'utf8');
    assert.match(html, /<h1>Get Zorvex<\/h1>/);
    assert.ok(html.includes(`SHA-256 <code>${checksum.sha256}</code>`));
    const whole = join(running.installed, 'whole');
    assert.equal((await phoneCurl(`${url}/zorvex`, { headers: agent, body: whole })).status, 200);
    assert.equal(sha256(whole), checksum.sha256);
    // In two ranges, glued back together, as a resumed download asks for it.
    const first = join(running.installed, 'first');
    const rest = join(running.installed, 'rest');
    const half = Math.floor(checksum.bytes / 2);
    assert.equal((await phoneCurl(`${url}/zorvex`, { headers: [...agent, `Range: bytes=0-${half - 1}`], body: first })).status, 206);
    assert.equal((await phoneCurl(`${url}/zorvex`, { headers: [...agent, `Range: bytes=${half}-`, `If-Range: "${checksum.sha256}"`], body: rest })).status, 206);
    const glued = Buffer.concat([readFileSync(first), readFileSync(rest)]);
    assert.equal(createHash('sha256').update(glued).digest('hex'), checksum.sha256);
    // The page's counters follow: one visitor, two transfers from byte 0, two reaching the end.
    await page.waitForFunction(() => /^1 connected · 2 downloads · \d:\d\d left$/.test(document.getElementById('nearby-counts').textContent));
    // The share counts a transfer complete once its last byte is written, which can come after
    // curl has read it and the counts line has moved: wait for it.
    await page.waitForFunction((text) => document.getElementById('nearby-ready').textContent === text,
      'Totally tubular! 2 friends are ready to rock.');
  });

  it('answers nothing it does not serve: traversal, huge heads, crowds from one address', async () => {
    const url = await address();
    const base = new URL(url);
    for (const target of ['/../../etc/passwd', `${base.pathname}/../../../etc/passwd`, `${base.pathname}/%2e%2e/%2e%2e/etc/passwd`,
      `${base.pathname}/program`, `${base.pathname}/installed/0123456789abcdef`]) {
      const answer = await phoneCurl(`${base.origin}${target}`);
      assert.deepEqual([answer.status, answer.size], [404, 0], target);
    }
    // A head past 8 KiB is dropped without an answer.
    const huge = await phoneCurl(url, { headers: [`X-Pad: ${'a'.repeat(9000)}`] });
    assert.ok(unanswered(huge), `no answer to a huge head: ${JSON.stringify(huge)}`);
    // Three stalled connections hold the address's slots; a fourth is closed unanswered while a
    // neighbour at another address is still served.
    const script = `
import socket, sys, time
host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
held = []
for _ in range(3):
    s = socket.create_connection((host, port), source_address=('${PHONE_ADDRESSES[0]}', 0)); s.sendall(b'GET '); held.append(s)
time.sleep(0.5)
s = socket.create_connection((host, port), source_address=('${PHONE_ADDRESSES[0]}', 0))
s.sendall(('GET ' + path + ' HTTP/1.1\\r\\n\\r\\n').encode()); s.settimeout(5)
try:
    fourth = s.recv(100)
except ConnectionResetError:
    fourth = b''
n = socket.create_connection((host, port), source_address=('${PHONE_ADDRESSES[1]}', 0))
n.sendall(('GET ' + path + ' HTTP/1.1\\r\\n\\r\\n').encode()); n.settimeout(5)
print(repr(fourth), n.recv(12).decode())
`;
    const { stdout } = await run('ip', inPhone('python3', '-c', script, base.hostname, base.port, base.pathname));
    assert.equal(stdout.trim(), "b'' HTTP/1.1 200");
  });

  it('ends the share with "guesses" after 20 wrong codes; a guessing address is shut out after 4', async () => {
    const { page } = running;
    const url = await address();
    const base = new URL(url);
    const wrong = `${base.origin}/${String((Number(base.pathname.slice(1)) + 1) % 1_000_000).padStart(6, '0')}`;
    for (let guess = 0; guess < 5; guess += 1) assert.equal((await phoneCurl(wrong, { from: PHONE_ADDRESSES[0] })).status, 404);
    const shut = await phoneCurl(url, { from: PHONE_ADDRESSES[0] });
    assert.ok(unanswered(shut), `the guessing address gets no answer, even with the right code: ${JSON.stringify(shut)}`);
    for (const from of PHONE_ADDRESSES.slice(1, 4)) {
      for (let guess = 0; guess < 5; guess += 1) await phoneCurl(wrong, { from });
    }
    await page.waitForFunction((text) => document.getElementById('nearby-status').textContent === text,
      'Sharing stopped: someone kept trying wrong codes. Start again for a new code.');
    assert.equal(await page.isVisible('#nearby-active'), false);
    const ended = await invokeValue(page, 'nearby_status');
    assert.deepEqual([ended.active, ended.ended], [false, 'guesses']);
    assert.notEqual((await phoneCurl(url, { from: PHONE_ADDRESSES[4] })).status, 200);
  });

  it('a new share has a new code and ends by itself when its time is up', async () => {
    const { page } = running;
    const before = await invokeValue(page, 'nearby_status');
    assert.equal(before.ended, 'guesses');
    await page.click('#nearby-toggle');
    await page.waitForFunction(() => document.getElementById('nearby-address').value !== '');
    assert.equal((await invokeValue(page, 'nearby_status')).ended, null);
    const url = await address();
    assert.equal((await phoneCurl(url, { from: PHONE_ADDRESSES[4] })).status, 200);
    await page.waitForFunction(() => document.getElementById('nearby-active').hidden, null, { timeout: (LIFETIME_SECONDS + 10) * 1000 });
    const ended = await invokeValue(page, 'nearby_status');
    assert.deepEqual([ended.active, ended.ended, ended.url], [false, null, null]);
    assert.equal(await status(), '');
    // The listener is closed: nothing answers at the old address.
    assert.notEqual((await phoneCurl(url, { from: PHONE_ADDRESSES[4] })).status, 200);
  });

  it('ends the share with "network" when this device loses its address', async () => {
    const { page } = running;
    await page.click('#nearby-toggle');
    await page.waitForFunction(() => document.getElementById('nearby-address').value !== '');
    ip('addr', 'del', `${HOST_ADDRESS}/24`, 'dev', 'zn0');
    await page.waitForFunction((text) => document.getElementById('nearby-status').textContent === text,
      'Sharing stopped because this device left the Wi-Fi network.', { timeout: 15_000 });
    const ended = await invokeValue(page, 'nearby_status');
    assert.deepEqual([ended.active, ended.ended], [false, 'network']);
    // Without a private address a new share cannot start, and says why.
    await page.click('#nearby-toggle');
    await page.waitForFunction((text) => document.getElementById('nearby-status').textContent === text,
      'Connect this device to Wi-Fi first. Friends join the same Wi-Fi to download it.');
  });

  it('shows the dialog at desktop size and on a small screen', async () => {
    const { page } = running;
    for (const [size, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 360, height: 480 }]]) {
      await page.setViewportSize(viewport);
      await page.locator('#send-app-title').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(outputDir, `send-app-dialog-${size}.png`) });
    }
    assert.equal(await page.isHidden('#tv-panel'), true);
    assert.deepEqual(televisionCommands(), []);
  });
});
