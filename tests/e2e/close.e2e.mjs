// The close protocol end to end through the browser bridge: the page hears
// "native-close-starting", cleans up and acknowledges; the core reports every stage and exits 0,
// or reports the close blocked and force_exit ends it. SIGTERM asks the same way; with no page
// to answer, one SIGTERM stops the native side and ends the process. A page closed while it
// scans and plays stops both before it answers and loses no write.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';
import { bins, freshHome, launchBrowser, startBridge, zorvexCall } from './support.mjs';
import { makeMedia, startMediaServer } from './player_media.mjs';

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

  it('a page closed just as SIGTERM comes can never answer, and does not hold the close', async () => {
    const bridge = await bridgeWithStorage();
    const page = await pageAnswering(bridge, null);
    await page.context().close();
    bridge.child.kill('SIGTERM');
    const ended = await exitWithin(bridge, 20000);
    assert.deepEqual(ended, { code: 0, signal: null }, bridge.stderr());
    assert.match(bridge.stderr(), /^\[Zorv close\] trigger=signal page=none outcome=settled$/m);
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

// A playlist address that never answers: a scan reading it runs until the core cancels the read.
async function startSilentPlaylist() {
  const open = new Set();
  let requests = 0;
  const server = createServer((request, response) => {
    requests += 1;
    open.add(response);
    response.on('close', () => open.delete(response));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    address: `http://127.0.0.1:${server.address().port}/channels.m3u`,
    requests: () => requests,
    open: () => open.size,
    close() {
      server.closeAllConnections();
      server.close();
    },
  };
}

async function until(condition, what, ms = 30_000) {
  for (const started = Date.now(); !(await condition()); await sleep(100)) {
    assert.ok(Date.now() - started < ms, `timed out waiting for ${what}`);
  }
}

describe('closing the page while it scans and plays', () => {
  let media;
  let streams;
  let playlist;
  before(async () => {
    media = await makeMedia();
    streams = await startMediaServer(media);
    playlist = await startSilentPlaylist();
  });
  after(() => {
    streams?.close();
    playlist?.close();
    media?.remove();
  });

  it('stops the scan and the playback before it answers, then sends nothing, and keeps its writes', async () => {
    const session = freshHome();
    session.env.VYT_DATA_DIR = join(session.home, 'data');
    const bridge = await startBridge(bins.zorvex, [], session);
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    page.on('pageerror', (error) => console.error('page error:', error.message));
    // Every command the page sends, in order.
    const sent = [];
    const replies = new Map();
    page.on('websocket', (socket) => {
      socket.on('framesent', ({ payload }) => {
        const message = JSON.parse(payload);
        if (message.kind === 'invoke') sent.push({ id: message.id, cmd: message.cmd, args: message.args });
      });
      socket.on('framereceived', ({ payload }) => {
        const message = typeof payload === 'string' ? JSON.parse(payload) : undefined;
        if (message?.kind === 'reply') replies.set(message.id, message);
      });
    });
    const address = new URL(bridge.address);
    address.searchParams.set('zorv-player-test', '1');
    await page.goto(address.href);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true' && window.__ZORV_PLAYER_TEST__,
      null, { timeout: 60_000 });

    await page.evaluate((url) => void window.__ZORV_PLAYER_TEST__.play({ id: 'test-close', name: 'Close', url }, { allowHttp: true })
      .catch(() => undefined), streams.stream('close', 'ts/index.m3u8'));
    await page.waitForFunction(() => window.__ZORV_PLAYER__.state === 'playing', null, { timeout: 60_000 });
    const mediaSession = sent.find(({ cmd }) => cmd === 'open_media_session')?.args.sessionId;
    assert.ok(mediaSession, 'the playback opened a media session');

    await page.click('#import-button');
    await page.waitForSelector('#scan-dialog[open]');
    await page.fill('#scan-address', playlist.address);
    await page.check('#allow-http');
    await page.click('#scan-run');
    await until(() => playlist.open() > 0, 'the scan to read the playlist');
    assert.equal(await page.evaluate(() => window.__ZORV_SCAN__.busy), true);
    const read = sent.find(({ args }) => JSON.stringify(args ?? {}).includes(playlist.address));
    const readId = JSON.stringify(read?.args).match(/"requestId":"([^"]+)"/)?.[1];
    assert.ok(readId, `the playlist read carries a request id: ${JSON.stringify(read)}`);

    // A setting changed just before the close: its write is on its way when the close starts.
    await page.evaluate(() => {
      const cadence = document.getElementById('refresh-cadence');
      cadence.value = 'weekly';
      cadence.dispatchEvent(new Event('change'));
    });
    const settingsWrite = () => sent.find(({ cmd, args }) => cmd.startsWith('write_record') && JSON.stringify(args).includes('weekly'));
    await until(settingsWrite, 'the settings write');

    const requested = await zorvexCall(bridge.address, 'request_exit');
    assert.deepEqual([requested.code, requested.stdout], [0, 'null\n'], requested.stderr);
    // Not bridge.stop(): that removes the home, and the data is read again below.
    const { child } = bridge;
    const ended = child.exitCode !== null || child.signalCode !== null ? [child.exitCode, child.signalCode] : await once(child, 'exit');
    assert.deepEqual(ended, [0, null], bridge.stderr());
    const ack = sent.findIndex(({ cmd }) => cmd === 'acknowledge_cleanup');
    assert.ok(ack >= 0, 'the page acknowledged');
    assert.equal(sent[ack].args.result, 'drained');
    const before = sent.slice(0, ack);
    assert.ok(before.some(({ cmd, args }) => cmd === 'cancel_playlist' && args.requestId === readId), 'the scan cancelled its read');
    assert.ok(before.some(({ cmd, args }) => cmd === 'close_media_session' && args.sessionId === mediaSession), 'the player closed its session');
    assert.deepEqual(sent.slice(ack + 1).map(({ cmd }) => cmd), [], 'nothing is sent after the acknowledgement');
    await until(() => playlist.open() === 0, 'the playlist read to end');

    const state = await page.evaluate(() => ({
      close: window.__ZORV_CLOSE__, finalization: window.__ZORV_CLOSE_FINALIZATION__,
      player: window.__ZORV_PLAYER__.state, scan: window.__ZORV_SCAN__.busy,
    }));
    assert.equal(state.close.acknowledged, true);
    assert.deepEqual(state.close.slots.filter((slot) => slot !== 'done' && slot !== 'idle'), []);
    // Fullscreen, start-up, page transitions, live browse, imports, player, wake, diagnostics,
    // channel list, daily refresh, saved checks, scan, capture, website discovery, transfer...
    assert.ok(state.close.slots.filter((slot) => slot === 'done').length >= 15, state.close.slots.join(','));
    assert.deepEqual([state.player, state.scan], ['disposed', false]);
    // Every owner run and the answer were timed; the finalization went through its durable writes.
    const timed = state.close.timings.completed;
    const ownerRuns = timed.filter(({ phase }) => phase === 'close-owner');
    assert.ok(ownerRuns.length >= state.close.slots.filter((slot) => slot === 'done').length, JSON.stringify(ownerRuns));
    assert.deepEqual(ownerRuns.filter(({ outcome, generation }) => outcome !== 'fulfilled' || generation < 1), []);
    assert.ok(timed.some(({ phase, outcome }) => phase === 'close-acknowledge' && outcome === 'fulfilled'), JSON.stringify(timed));
    assert.equal(state.finalization.stage, 'completed');
    assert.deepEqual(state.finalization.timings.completed.map(({ phase }) => phase),
      ['catalog-writes', 'preferences', 'event-history', 'diagnostics', 'native-acknowledgment', 'completed']);

    // What the page wrote before it answered is there after a restart.
    assert.equal(replies.get(settingsWrite().id)?.value?.committed, true);
    const reopened = await startBridge(bins.zorvex, [], session);
    try {
      let pair;
      await until(async () => (pair = await zorvexCall(reopened.address, 'read_record_pair')).code === 0, 'the store to open');
      assert.equal(JSON.parse(JSON.parse(pair.stdout).preferences).sourceRefreshCadence, 'weekly');
    } finally {
      await reopened.stop();
    }
    await page.context().close();
  });
});
