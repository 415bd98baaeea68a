// The browser bridge end to end: real zorvex (and a test host with test commands) in headless
// Chromium.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  bins, freshHome, outputDir, shellInvoke, startBridge, useBrowser, zorvexCall,
} from './support.mjs';

const shared = useBrowser();
const { openPage } = shared;

const LOST_TEXT = {
  refused: 'This page is from an earlier Zorvex launch',
  closed: 'Zorvex was closed',
};

/** The page says it lost its program for `loss`, and nothing on it blames the saved library. */
async function expectConnectionLost(page, loss) {
  const dialog = page.locator('dialog.connection-lost-dialog[open]');
  await dialog.waitFor({ timeout: 15000 });
  assert.equal(await dialog.getAttribute('data-connection-lost'), loss);
  assert.equal(await dialog.locator('h2').innerText(), LOST_TEXT[loss]);
  assert.match(await dialog.locator('p').innerText(), /closed or restarted/);
  assert.match(await dialog.locator('p').innerText(), /open the address/i);
  const body = await page.evaluate(() => document.body.innerText);
  assert.doesNotMatch(body, /needs attention|Storage recovery|Saved data could not open/);
  assert.equal(await page.locator('dialog.storage-recovery-dialog').count(), 0);
}

describe('zorvex --serve', () => {
  let bridge;
  before(async () => {
    bridge = await startBridge(bins.zorvex);
  });
  after(async () => {
    const { code } = await bridge.stop();
    assert.equal(code, 0, 'SIGTERM closes the bridge with exit code 0');
  });

  it('shows the version in the page opened with the printed address', async () => {
    const page = await openPage(bridge.address);
    const showVersion = async () => {
      await page.waitForSelector('#app[data-ready="true"]', { timeout: 15000 });
      await page.click('#settings-button');
      await page.click('#about-button');
      await page.waitForSelector('#app-version:has-text("Version 0.1.33")', { timeout: 15000 });
    };
    await showVersion();
    assert.equal(await page.evaluate(() => window.__ZORVEX_INSTALLED__), true);
    assert.equal(new URL(page.url()).searchParams.has('token'), false, 'the token leaves the address bar');
    await page.screenshot({ path: join(outputDir, 'bridge.png') });
    await page.reload();
    await showVersion();
    await page.context().close();
  });

  it('does not treat a page opened without the token as "main"', async () => {
    const page = await openPage(`${bridge.origin}/`);
    assert.equal(await page.evaluate(() => window.__ZORVEX_INSTALLED__), true);
    assert.deepEqual(await shellInvoke(page, 'plugin:app|version'), {
      ok: false,
      error: 'shell-command-refused',
    });
    // Every command is refused: the page says it is not the program's window, and blames no data.
    await expectConnectionLost(page, 'refused');
    await page.context().close();
  });

  it('starts the parser workers from their embedded scripts under the page policy', async () => {
    const page = await openPage(bridge.address);
    await page.waitForSelector('#app[data-ready="true"]', { timeout: 15000 });
    const replies = await page.evaluate(async () => {
      // The bundle names each worker script by its exact asset key.
      const bundle = document.querySelector('script[type="module"]').src;
      const code = await (await fetch(bundle)).text();
      const key = (name) => code.match(new RegExp(`/assets/${name}-[\\w-]+\\.js`))[0];
      // The parser's worker sends its channels in slices before its reply: every message is kept
      // until the last one, the one that is not a slice.
      const ask = (name, message) => new Promise((resolve, reject) => {
        const worker = new Worker(key(name), { type: 'module' });
        const slices = [];
        worker.onmessage = (event) => {
          if (event.data && 'slice' in event.data) return void slices.push(...event.data.slice);
          worker.terminate();
          resolve(slices.length ? { ...event.data, sliced: slices } : event.data);
        };
        worker.onerror = (event) => { worker.terminate(); reject(new Error(event.message || 'worker error')); };
        worker.postMessage(message);
      });
      const text = '#EXTM3U\n#EXTINF:-1 tvg-id="one",One\nhttps://a.example/one\n';
      return Promise.all([
        ask('parser-worker', { text, sourceId: 'src' }),
        ask('paged-parser-worker', {
          schemaVersion: 1, requestId: 1, kind: 'open',
          input: { text, source: { id: 'src', name: 'Src', location: 'https://a.example/list.m3u', kind: 'url' } },
        }),
      ]);
    });
    assert.deepEqual(replies[0], {
      ok: true,
      result: { channels: [], warnings: [] },
      slices: 1,
      sliced: [{ sourceId: 'src', providerId: 'one', name: 'One', category: '', urls: ['https://a.example/one'] }],
    });
    assert.deepEqual(replies[1], {
      schemaVersion: 1, requestId: 1, kind: 'ready', summary: { entryCount: 1, warningCount: 0, warnings: [] },
    });
    await page.context().close();
  });

  it('dispatches commands of the window "main" and refuses every other caller', async () => {
    assert.deepEqual(await zorvexCall(bridge.address, 'scan_batch_capabilities'), {
      code: 0,
      stdout: '{"scanBatch":1,"schemaVersion":1}\n',
      stderr: '',
    });
    const unknown = await zorvexCall(bridge.address, 'Scan_batch_capabilities');
    assert.deepEqual([unknown.code, unknown.stderr], [1, 'Command Scan_batch_capabilities not found\n']);
    const other = await openPage(`${bridge.origin}/`);
    assert.deepEqual(await shellInvoke(other, 'scan_batch_capabilities'), {
      ok: false,
      error: 'native-command-origin-refused',
    });
    await other.context().close();
  });

  it('answers app_checksum with the program file\'s digest and size', async () => {
    const program = readFileSync(bins.zorvex);
    const expected = {
      sha256: createHash('sha256').update(program).digest('hex'),
      bytes: statSync(bins.zorvex).size,
    };
    const reply = await zorvexCall(bridge.address, 'app_checksum');
    assert.deepEqual([reply.code, reply.stderr], [0, '']);
    assert.deepEqual(JSON.parse(reply.stdout), expected);
  });

  it('refuses requests with a foreign Origin or Host', async () => {
    const foreign = await fetch(`${bridge.origin}/index.html`, {
      headers: { Origin: 'http://evil.example' },
    });
    assert.equal(foreign.status, 403);
    const own = await fetch(`${bridge.origin}/index.html`, { headers: { Origin: bridge.origin } });
    assert.equal(own.status, 200);
    assert.match(own.headers.get('content-security-policy'), /connect-src 'self' ws:\/\/127\.0\.0\.1:\d+ https: http:;/);
    const missing = await fetch(`${bridge.origin}/assets/none.js`);
    assert.equal(missing.status, 404);
    assert.equal(await missing.text(), 'not found');

    // A page of another origin cannot open the command socket, even holding the token.
    const token = new URL(bridge.address).searchParams.get('token');
    const site = createServer((_, response) => {
      response.setHeader('content-type', 'text/html');
      response.end('<!doctype html><title>elsewhere</title>');
    });
    await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
    const page = await shared.browser.newPage();
    await page.goto(`http://127.0.0.1:${site.address().port}/`);
    const outcome = await page.evaluate(
      (url) =>
        new Promise((resolve) => {
          const socket = new WebSocket(url);
          socket.onopen = () => resolve('open');
          socket.onerror = () => resolve('refused');
        }),
      `ws://127.0.0.1:${bridge.port}/__zorvex/ipc?token=${token}`,
    );
    assert.equal(outcome, 'refused');
    await page.close();
    site.close();
  });
});

describe('shell test host', () => {
  let bridge;
  before(async () => {
    bridge = await startBridge(bins.host);
  });
  after(async () => {
    await bridge.stop();
  });

  it('delivers an event emitted by the core to the page listener until it is removed', async () => {
    const page = await openPage(bridge.address);
    const eventId = await page.evaluate(async () => {
      window.received = [];
      const shell = window.__ZORVEX_SHELL__;
      const handler = shell.transformCallback((message) => window.received.push(message));
      window.handler = handler;
      return shell.invoke('plugin:event|listen', { event: 'incoming-link', target: { kind: 'Any' }, handler });
    });
    const emitted = await zorvexCall(bridge.address, 'test_emit', JSON.stringify({
      event: 'incoming-link',
      payload: { url: 'zorv://watch?c=1' },
    }));
    assert.equal(emitted.code, 0, emitted.stderr);
    await page.waitForFunction(() => window.received.length === 1);
    assert.deepEqual(await page.evaluate(() => window.received), [
      { event: 'incoming-link', id: eventId, payload: { url: 'zorv://watch?c=1' } },
    ]);

    assert.deepEqual(await shellInvoke(page, 'plugin:event|unlisten', { event: 'incoming-link', eventId }), {
      ok: true,
      value: null,
    });
    await zorvexCall(bridge.address, 'test_emit', JSON.stringify({ event: 'incoming-link', payload: 2 }));
    await zorvexCall(bridge.address, 'test_label'); // a round trip after the second emit
    assert.equal(await page.evaluate(() => window.received.length), 1);
    await page.context().close();
  });

  it('gives the token page the label "main" and any other page a label of its own', async () => {
    const main = await openPage(bridge.address);
    assert.deepEqual(await shellInvoke(main, 'test_label'), { ok: true, value: 'main' });
    const other = await openPage(`${bridge.origin}/`);
    const label = await shellInvoke(other, 'test_label');
    assert.equal(label.ok, true);
    assert.match(label.value, /^browser-\d+$/);
    await main.context().close();
    await other.context().close();
  });

  it('hands raw-bytes replies to the page as an ArrayBuffer', async () => {
    const page = await openPage(bridge.address);
    const bytes = await page.evaluate(async () =>
      Array.from(new Uint8Array(await window.__ZORVEX_SHELL__.invoke('test_bytes', {}))),
    );
    assert.deepEqual(bytes, [0, 1, 254, 255]);
    await page.context().close();
  });

  it('zorvex-call prints replies, errors and raw bytes with its exit codes', async () => {
    assert.deepEqual(await zorvexCall(bridge.address, 'plugin:app|version'), {
      code: 0,
      stdout: '"0.1.33"\n',
      stderr: '',
    });
    assert.deepEqual(await zorvexCall(bridge.address, 'no_such_command', '{}'), {
      code: 1,
      stdout: '',
      stderr: 'Command no_such_command not found\n',
    });
    const file = join(outputDir, 'bytes.bin');
    const bytes = await zorvexCall('--bytes', file, bridge.address, 'test_bytes');
    assert.equal(bytes.code, 0, bytes.stderr);
    assert.deepEqual([...readFileSync(file)], [0, 1, 254, 255]);
    const usage = await zorvexCall(bridge.address, 'test_label', '[1]');
    assert.equal(usage.code, 2);
  });

  it('exits with the code the core asks for', async () => {
    const own = await startBridge(bins.host);
    await zorvexCall(own.address, 'test_exit', '{"code":3}');
    assert.deepEqual(await own.stop(null), { code: 3, signal: null });
  });
});

describe('closing', () => {
  it('force_exit ends the process with exit code 0', async () => {
    const own = await startBridge(bins.zorvex);
    await zorvexCall(own.address, 'force_exit');
    assert.deepEqual(await own.stop(null), { code: 0, signal: null });
  });
});

describe('a page whose program is gone', () => {
  it('says the program closed after SIGTERM, and that an address of the earlier launch is stale', async () => {
    const session = freshHome();
    session.env.VYT_DATA_DIR = join(session.home, 'data');
    const first = await startBridge(bins.zorvex, [], session);
    const page = await openPage(first.address);
    await page.waitForSelector('#app[data-ready="true"]', { timeout: 60000 });

    // SIGTERM with the page open: the page takes part in the close, then says so.
    first.child.kill('SIGTERM');
    const [code] = await once(first.child, 'exit');
    assert.equal(code, 0, first.stderr());
    await expectConnectionLost(page, 'closed');
    await page.screenshot({ path: join(outputDir, 'bridge-closed.png') });

    // The next launch on the same port has a new token: the old address is refused, and the
    // refused page leaves the saved library as it was.
    const next = spawn(bins.zorvex, ['--serve', '--port', String(first.port)], { env: session.env, stdio: ['ignore', 'pipe', 'ignore'] });
    try {
      const [line] = await once(next.stdout, 'data');
      const address = String(line).trim();
      assert.notEqual(address, first.address);
      const saved = async () => {
        for (const deadline = Date.now() + 60000; ;) {
          const reply = await zorvexCall(address, 'read_record_pair');
          if (reply.code === 0 || !reply.stderr.includes('storage-initializing') || Date.now() > deadline) return reply;
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
      };
      const before = await saved();
      assert.equal(before.code, 0, before.stderr);
      const stale = await openPage(first.address);
      await expectConnectionLost(stale, 'refused');
      await stale.screenshot({ path: join(outputDir, 'bridge-stale-token.png') });
      await stale.context().close();
      assert.deepEqual(await saved(), before);
    } finally {
      next.kill('SIGTERM');
      await once(next, 'exit');
    }
    await page.context().close();
    await first.stop(null);
  });
});
