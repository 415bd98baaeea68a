// Phone control of the desktop window, in a network namespace of its own (lan_namespace.sh) and
// under Xvfb: WebKitGTK's WebDriver starts the desktop program, whose window plays a channel of
// its library (ffmpeg HLS on loopback under the test name media.test) and starts sharing from the
// LAN panel on 10.77.0.1 over HTTPS with a certificate made now, then makes a controller
// invitation for two channels. A Chromium (the phone) pairs with it, changes the channel and
// pauses and resumes; the window's own player does each, and the phone is told the host confirmed.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { networkInterfaces, tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { bins, freshHome, launchBrowser, makeCertificate, openLibrary, outputDir, startCatalogBridge } from './support.mjs';
import { makeMedia, startMediaServer } from './player_media.mjs';
import { origin, pairController, PORT, PRIVATE_ADDRESS, spkiHash } from './lan_support.mjs';
import { startDriver, startSession, WebDriverError } from './webdriver.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Waits until `check()` answers a truthy value; a driver error counts as not yet. */
async function until(check, what, timeout = 30_000) {
  for (const deadline = Date.now() + timeout; ;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      if (!(error instanceof WebDriverError)) throw error;
    }
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeout} ms`);
    await sleep(150);
  }
}

/** In the page: whether `selector` is shown and enabled. */
function actionable(selector) {
  const element = document.querySelector(selector);
  return element !== null && element.getClientRects().length > 0 && !element.disabled;
}

/** In the page: the player's state and channel. */
const playing = () => ({ state: window.__ZORV_PLAYER__?.state, id: window.__ZORV_PLAYER__?.selection?.id,
  paused: document.getElementById('video').paused, time: document.getElementById('video').currentTime });

describe('a phone controls the desktop window over LAN sharing', () => {
  let media;
  let server;
  let forwarder;
  let certDir;
  let identity;
  let session;
  let phoneBrowser;
  let driver;
  let window;

  before(async () => {
    assert.ok(process.env.DISPLAY, 'runs under xvfb-run');
    const addresses = Object.values(networkInterfaces()).flat().map((entry) => entry.address);
    assert.ok(addresses.includes(PRIVATE_ADDRESS), 'run me through lan_namespace.sh (a namespace with 10.77.0.1)');
    media = await makeMedia();
    server = await startMediaServer(media);
    certDir = mkdtempSync(join(tmpdir(), 'zorvex-lanremote-'));
    identity = await makeCertificate(certDir, PRIVATE_ADDRESS, [`IP:${PRIVATE_ADDRESS}`]);
    const upstream = new URL(server.base).port;
    session = freshHome();
    session.env.VYT_TEST_RELAY_UPSTREAM_PORT = upstream;
    // The window's player reaches media.test on port 80 of loopback (the namespace's hosts file).
    forwarder = createServer((socket) => socket.pipe(connect(Number(upstream), '127.0.0.1')).pipe(socket)
      .on('error', () => socket.destroy())).listen(80, '127.0.0.1');
    const source = { id: 's', name: 'Loopback', location: 'http://media.test/list.m3u', kind: 'url', allowHttp: true };
    const channel = (id, name) => ({ id, sourceId: 's', name, category: 'News', urls: [`http://media.test/s/${id}/ts/index.m3u8`],
      geography: { country: 'US' } });
    // The library is saved through the core on the browser bridge, which then stops; the window
    // opens on the same data.
    const writer = await launchBrowser();
    try {
      const bridge = await startCatalogBridge(writer, {
        catalog: { schemaVersion: 1, sources: [source], channels: [channel('lanfirst', 'First Channel'), channel('lansecond', 'Second Channel')] },
        preferences: { schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: true, sources: [source] },
        requestId: 'lanremote-write-1',
        session,
      });
      // The served page shows the saved rows before the core stops.
      const page = await openLibrary(writer, bridge.address);
      await page.locator('#channel-rows .channel-row .media-result-title', { hasText: 'Second Channel' }).waitFor();
      await page.context().close();
      // The core stops, keeping its data (the bridge's own stop removes the home).
      const stopped = once(bridge.child, 'exit');
      bridge.child.kill('SIGTERM');
      const again = setTimeout(() => bridge.child.kill('SIGTERM'), 2000);
      await stopped;
      clearTimeout(again);
    } finally {
      await writer.close();
    }
    phoneBrowser = await launchBrowser([`--ignore-certificate-errors-spki-list=${spkiHash(identity.cert)}`]);
    driver = await startDriver(session.env);
    window = await startSession(driver, bins.zorvex);
  });
  after(async () => {
    await phoneBrowser?.close();
    await driver?.stop();
    server?.close();
    forwarder?.close();
    media?.remove();
    if (certDir) rmSync(certDir, { recursive: true, force: true });
    if (session) rmSync(session.home, { recursive: true, force: true });
  });

  // As a user would, once the element is there; one the page redraws between the look and the
  // act (a driver error) is looked at again.
  const act = (selector, action) => until(async () => {
    if (!(await window.evaluate(actionable, selector))) return false;
    await action();
    return true;
  }, selector);
  const click = (selector) => act(selector, () => window.click(selector));
  const fill = (selector, text) => act(selector, () => window.type(selector, text));
  const text = (selector) => window.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
  const player = () => window.evaluate(playing);
  const openPanel = async () => {
    await click('#settings-button');
    await click('#settings-section');
    await click('[data-settings-section="sharing"]');
    await until(() => window.evaluate(actionable, '#sharing-settings .lan-sharing'), 'the sharing panel');
  };
  const closePanel = async () => {
    await window.press('\uE00C');
    await until(async () => !(await window.evaluate(actionable, '#sharing-settings .lan-sharing')), 'the panel closed');
  };
  const shoot = async (name) => {
    for (const size of [{ width: 1280, height: 800 }, { width: 360, height: 480 }]) {
      await window.setWindowSize(size);
      await sleep(300);
      await window.screenshot(join(outputDir, `lanremote-desktop-${name}-${size.width}x${size.height}.png`));
    }
    await window.setWindowSize({ width: 1280, height: 800 });
  };

  it('changes channel, pauses and resumes the window\'s player and is told each was done', async () => {
    await until(() => window.evaluate(() => document.documentElement.dataset.ready === 'true'
      && document.getElementById('channel-list').dataset.catalogState === 'ready'), 'start-up', 60_000);
    const row = '#channel-rows button.channel[data-channel="lansecond"]';
    await until(async () => (await window.click(row), true), 'the library row');
    // Setting up, not under test: a click the row's redraw took (its logo refused, say) selected
    // nothing, so the row is clicked again. What the window last showed goes into the failure.
    let clickedAt = Date.now();
    let seen;
    await until(async () => {
      seen = await player();
      if (seen.state === 'playing' && seen.id === 'lansecond') return true;
      if (seen.id !== 'lansecond' && Date.now() - clickedAt > 5_000) {
        clickedAt = Date.now();
        await window.click(row);
      }
      return false;
    }, 'the window plays Second Channel', 60_000).catch((error) => {
      throw new Error(`${error.message}; the player last showed ${JSON.stringify(seen)}`);
    });

    // Sharing starts from the panel; a controller invitation for both channels follows.
    await openPanel();
    await fill('[name="bindAddress"]', PRIVATE_ADDRESS);
    await fill('[name="port"]', String(PORT));
    await fill('[name="certPath"]', identity.cert);
    await fill('[name="keyPath"]', identity.key);
    await click('[name="allowHttp"]');
    assert.equal(await window.evaluate(() => document.querySelector('[name="allowHttp"]').checked), true);
    await click('[data-sharing="start"]');
    await until(async () => (await text('.lan-sharing-status')) === 'Sharing is on', 'sharing on', 20_000);
    assert.equal(await text('.lan-sharing-address'), `Open ${origin} on your device`);
    await until(async () => (await window.evaluate(() => document.querySelectorAll('[name="scope"] option').length)) === 2, 'the scope list');
    // A multiple list: the user picks both entries (the page reads the list on its change event).
    await window.evaluate(() => {
      const list = document.querySelector('[name="scope"]');
      for (const option of list.options) option.selected = true;
      list.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await click('[data-sharing="invite-controller"]');
    const invitation = await until(async () => /^Phone controller invitation: ([0-9a-f]{64}) /.exec(await text('.lan-sharing-invitation')),
      'a controller invitation');
    await shoot('panel');
    await closePanel();

    const { controller, send } = await pairController(phoneBrowser, invitation[1], 2);
    // A channel change: the window switches and confirms once the new channel plays.
    await send(async () => {
      await controller.selectOption('#channel', 'lanfirst');
      await controller.click('#control button[type="submit"]');
    });
    const switched = await player();
    assert.equal(switched.id, 'lanfirst');
    assert.equal(switched.state, 'playing');
    await send(() => controller.click('button[data-action="pause"]'));
    assert.equal((await player()).paused, true);
    const pausedAt = (await player()).time;
    await sleep(1_500);
    assert.ok(Math.abs((await player()).time - pausedAt) < 0.1, 'the picture stays paused');
    await send(() => controller.click('button[data-action="resume"]'));
    const resumedAt = (await player()).time;
    await until(async () => (await player()).time > resumedAt + 1, 'the window plays on after the resume', 20_000);
    await shoot('resumed');
    assert.deepEqual(controller.errors, []);
    await controller.context().close();
  });
});
