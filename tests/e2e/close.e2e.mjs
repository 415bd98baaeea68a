// The close protocol end to end through the browser bridge: the page hears
// "native-close-starting", cleans up and acknowledges; the core reports every stage and exits 0,
// or reports the close blocked and force_exit ends it. SIGTERM asks the same way; with no page
// to answer, one SIGTERM stops the native side and ends the process.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';
import { bins, freshHome, launchBrowser, startBridge, zorvexCall } from './support.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens the page and records the three close events. With `answer` ("drained", "failed" or null
// for none) the page's own bundle is kept from loading and the test answers in its place.
async function pageAnswering(bridge, answer, { ownBundle = false } = {}) {
  const page = await (await browser.newContext()).newPage();
  if (!ownBundle) await page.route('**/assets/*.js', (route) => route.abort());
  await page.goto(bridge.address);
  if (ownBundle) await page.waitForSelector('#app[data-ready="true"]');
  await page.evaluate(async (reply) => {
    const shell = window.__ZORVEX_SHELL__;
    window.closeEvents = [];
    const listen = (event, onEvent) =>
      shell.invoke('plugin:event|listen', {
        event,
        target: { kind: 'Any' },
        handler: shell.transformCallback((message) => {
          window.closeEvents.push([event, message.payload]);
          onEvent?.(message.payload);
        }),
      });
    await listen('native-close-progress');
    await listen('native-close-blocked');
    await listen('native-close-starting', (payload) => {
      if (reply) {
        shell.invoke('acknowledge_cleanup', { requestId: payload.requestId, generation: payload.generation, result: reply });
      }
    });
  }, answer);
  return page;
}

const events = (page) => page.evaluate(() => window.closeEvents);

describe('close protocol', () => {
  it("the page's own cleanup lets the application exit with 0 after every stage is reported", async () => {
    const bridge = await startBridge(bins.zorvex);
    const page = await pageAnswering(bridge, null, { ownBundle: true });
    const requested = await zorvexCall(bridge.address, 'request_exit');
    assert.deepEqual([requested.code, requested.stdout], [0, 'null\n'], requested.stderr);
    assert.deepEqual(await bridge.stop(null), { code: 0, signal: null });
    // The page outlives the process in the browser: it holds every event it was sent.
    const stages = (await events(page)).filter(([name]) => name === 'native-close-progress').map(([, p]) => p.stage);
    assert.equal(stages[0], 'frontend');
    assert.ok(stages.includes('final-native-drain'), stages.join(','));
    assert.equal(stages.at(-1), 'settled');
  });

  it('a failed cleanup blocks the close, and force_exit ends the process', async () => {
    const bridge = await startBridge(bins.zorvex);
    const page = await pageAnswering(bridge, 'failed');
    const requested = await zorvexCall(bridge.address, 'request_exit');
    assert.deepEqual([requested.code, requested.stderr], [1, 'frontend-cleanup-failed\n']);
    await page.waitForFunction(() => window.closeEvents.some(([name]) => name === 'native-close-blocked'));
    const seen = await events(page);
    assert.deepEqual(seen.filter(([name]) => name === 'native-close-blocked'), [['native-close-blocked', 'frontend-cleanup-failed']]);
    const last = seen.filter(([name]) => name === 'native-close-progress').at(-1)[1];
    assert.deepEqual(last, {
      schemaVersion: 1, generation: 1, running: false, stage: 'failed', reason: 'frontend-failed',
      frontendSettled: true, nativeSettled: true,
    });
    // Closing stays set: commands that pass admission are refused, cancellation still answers.
    const refused = await zorvexCall(bridge.address, 'open_media_session', '{"sessionId":"after-close"}');
    assert.deepEqual([refused.code, refused.stderr], [1, 'application-closing\n']);
    const cancel = await zorvexCall(bridge.address, 'cancel_playlist', '{"requestId":"late"}');
    assert.deepEqual([cancel.code, cancel.stdout], [0, 'null\n']);
    await zorvexCall(bridge.address, 'force_exit');
    assert.deepEqual(await bridge.stop(null), { code: 0, signal: null });
  });

  it('a page that never answers gets cleanup-stop-timeout after 5 s', async () => {
    const bridge = await startBridge(bins.zorvex);
    const page = await pageAnswering(bridge, null);
    const started = Date.now();
    const requested = await zorvexCall(bridge.address, 'request_exit');
    assert.deepEqual([requested.code, requested.stderr], [1, 'cleanup-stop-timeout\n']);
    assert.ok(Date.now() - started >= 4900);
    await page.waitForFunction(() => window.closeEvents.some(([name]) => name === 'native-close-blocked'));
    assert.deepEqual((await events(page)).filter(([name]) => name === 'native-close-blocked').at(-1),
      ['native-close-blocked', 'cleanup-stop-timeout']);
    await zorvexCall(bridge.address, 'force_exit');
    assert.deepEqual(await bridge.stop(null), { code: 0, signal: null });
  });
});

// Starts the bridge on a fresh data directory and waits until its storage has started.
async function bridgeWithStorage() {
  const session = freshHome();
  session.env.VYT_DATA_DIR = join(session.home, 'data');
  const bridge = await startBridge(bins.zorvex, [], session);
  for (let tries = 0; ; tries += 1) {
    const status = await zorvexCall(bridge.address, 'storage_recovery_status');
    if (status.code === 0 && JSON.parse(status.stdout).state === 'healthy') return bridge;
    assert.ok(tries < 100, `storage did not start: ${status.stdout}${status.stderr}`);
    await sleep(100);
  }
}

// Waits up to `ms` for the process to end by itself; null (and the process killed) when it did not.
async function exitWithin(bridge, ms) {
  const ended = await Promise.race([bridge.stop(null), sleep(ms).then(() => null)]);
  if (!ended) bridge.child.kill('SIGKILL');
  return ended;
}

describe('SIGTERM', () => {
  it('with no page open, one SIGTERM stops the native side and exits with 0', async () => {
    const bridge = await bridgeWithStorage();
    bridge.child.kill('SIGTERM');
    const ended = await exitWithin(bridge, 20000);
    assert.deepEqual(ended, { code: 0, signal: null }, bridge.stderr());
    assert.match(bridge.stderr(), /^\[Zorv close\] trigger=signal page=none outcome=settled$/m);
  });

  it('with a page open, SIGTERM asks the page, and its acknowledgement ends the process', async () => {
    const bridge = await bridgeWithStorage();
    const page = await pageAnswering(bridge, 'drained');
    bridge.child.kill('SIGTERM');
    const ended = await exitWithin(bridge, 20000);
    assert.deepEqual(ended, { code: 0, signal: null }, bridge.stderr());
    assert.equal((await events(page)).filter(([name]) => name === 'native-close-starting').length, 1);
    assert.match(bridge.stderr(), /^\[Zorv close\] trigger=signal page=listening outcome=settled$/m);
  });

  it('with a page open that never answers, the close is blocked and a second SIGTERM ends it', async () => {
    const bridge = await bridgeWithStorage();
    const page = await pageAnswering(bridge, null);
    bridge.child.kill('SIGTERM');
    await page.waitForFunction(() => window.closeEvents.some(([name]) => name === 'native-close-blocked'),
      null, { timeout: 20000 });
    assert.equal(bridge.child.exitCode, null);
    bridge.child.kill('SIGTERM');
    const ended = await exitWithin(bridge, 20000);
    assert.deepEqual(ended, { code: 0, signal: null }, bridge.stderr());
  });
});
