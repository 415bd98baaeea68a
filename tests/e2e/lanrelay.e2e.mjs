// The LAN share server end to end, in a network namespace of its own (lan_namespace.sh: loopback
// up, with the private address 10.77.0.1). The player page on the browser bridge plays a channel
// of its library (ffmpeg HLS streams served on loopback under the test name media.test: the
// namespace's hosts file and a forwarder on port 80 bring the desktop there, the core's relay
// reaches it as a public host through the test reroute) and starts sharing from the
// LAN panel on 10.77.0.1 over HTTPS with a certificate made now. A second, separate Chromium (the
// device on the network) opens the viewer page at the server's private address, pairs with the
// invitation the panel shows and plays through the relay; the picture moves; every playlist it
// receives names server-local paths only. The desktop switches channel and the viewer follows.
// Then a controller invitation: the controller's page selects a channel and pauses and resumes,
// the desktop player does so and the controller is told. Screenshots of the panel and the viewer
// at desktop size and 360 x 480.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { networkInterfaces, tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { freshHome, launchBrowser, makeCertificate, openLibrary, outputDir, startCatalogBridge } from './support.mjs';
import { makeMedia, startMediaServer } from './player_media.mjs';
import { origin, pairController, pairDevice as pairWith, PORT, PRIVATE_ADDRESS, spkiHash } from './lan_support.mjs';

async function shoot(page, name, locator) {
  mkdirSync(outputDir, { recursive: true });
  for (const [size, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 360, height: 480 }]]) {
    await page.setViewportSize(viewport);
    if (locator) await page.locator(locator).scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(outputDir, `lanrelay-${name}-${size}.png`) });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

/** Waits until the viewer's video has played on by 1.5 s. */
async function advances(page) {
  const start = await page.evaluate(() => document.getElementById('video').currentTime);
  await page.waitForFunction((t) => document.getElementById('video').currentTime > t + 1.5, start, { timeout: 30_000 });
}

/** The video's current frame, drawn small: a digest of its pixels and whether any is bright. */
function frame(page) {
  return page.evaluate(() => {
    const video = document.getElementById('video');
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 36;
    const context = canvas.getContext('2d');
    context.drawImage(video, 0, 0, canvas.width, canvas.height);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let digest = 0;
    let lit = false;
    for (let i = 0; i < pixels.length; i += 4) {
      digest = (digest * 31 + pixels[i] + pixels[i + 1] * 7 + pixels[i + 2] * 13) >>> 0;
      lit ||= pixels[i] + pixels[i + 1] + pixels[i + 2] > 150;
    }
    return { digest, lit };
  });
}

describe('LAN sharing through the relay on a private address', () => {
  let media;
  let server;
  let certDir;
  let identity;
  let desktopBrowser;
  let deviceBrowser;
  let bridge;
  let desktop;
  let forwarder;

  before(async () => {
    const addresses = Object.values(networkInterfaces()).flat().map((entry) => entry.address);
    assert.ok(addresses.includes(PRIVATE_ADDRESS), 'run me through lan_namespace.sh (a namespace with 10.77.0.1)');
    media = await makeMedia();
    server = await startMediaServer(media);
    certDir = mkdtempSync(join(tmpdir(), 'zorvex-lanrelay-'));
    identity = await makeCertificate(certDir, PRIVATE_ADDRESS, [`IP:${PRIVATE_ADDRESS}`]);
    const upstream = new URL(server.base).port;
    const session = freshHome();
    session.env.VYT_TEST_RELAY_UPSTREAM_PORT = upstream;
    forwarder = createServer((socket) => socket.pipe(connect(Number(upstream), '127.0.0.1')).pipe(socket)
      .on('error', () => socket.destroy())).listen(80, '127.0.0.1');
    desktopBrowser = await launchBrowser();
    const source = { id: 's', name: 'Loopback', location: 'http://media.test/list.m3u', kind: 'url', allowHttp: true };
    const channel = (id, name) => ({ id, sourceId: 's', name, category: 'News', urls: [`http://media.test/s/${id}/ts/index.m3u8`],
      geography: { country: 'US' } });
    bridge = await startCatalogBridge(desktopBrowser, {
      catalog: { schemaVersion: 1, sources: [source], channels: [channel('lanfirst', 'First Channel'), channel('lansecond', 'Second Channel')] },
      preferences: { schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: true, sources: [source] },
      requestId: 'lanrelay-write-1',
      session,
    });
    // The device is another browser with its own profile; it trusts the server's certificate only.
    deviceBrowser = await launchBrowser([`--ignore-certificate-errors-spki-list=${spkiHash(identity.cert)}`,
      '--autoplay-policy=no-user-gesture-required']);
    desktop = await openLibrary(desktopBrowser, bridge.address);
    desktop.on('pageerror', (error) => console.error('desktop page error:', error.message));
  });
  after(async () => {
    await deviceBrowser?.close();
    await desktopBrowser?.close();
    await bridge?.stop();
    server?.close();
    forwarder?.close();
    media?.remove();
    if (certDir) rmSync(certDir, { recursive: true, force: true });
  });

  const playOnDesktop = async (name, id) => {
    await desktop.locator('#channel-rows .channel-row .media-result-title', { hasText: name }).click();
    await desktop.waitForFunction((wanted) => window.__ZORV_PLAYER__?.state === 'playing' && window.__ZORV_PLAYER__.selection?.id === wanted,
      id, { timeout: 60_000, polling: 100 }).catch(async (error) => {
      const player = await desktop.evaluate(() => JSON.stringify(window.__ZORV_PLAYER__ ?? null));
      const overlay = await desktop.evaluate(() => document.getElementById('overlay-message')?.textContent);
      throw new Error(`${error.message}\nplayer: ${player}\noverlay: ${overlay}`);
    });
  };
  const openPanel = async () => {
    await desktop.click('#settings-button');
    await desktop.click('#settings-section');
    await desktop.click('[data-settings-section="sharing"]');
    await desktop.locator('#sharing-settings .lan-sharing').waitFor();
  };
  const closePanel = () => desktop.keyboard.press('Escape');
  const pairDevice = (code) => pairWith(deviceBrowser, code);

  it('a paired device plays the published channel and follows a channel change', async () => {
    await playOnDesktop('First Channel', 'lanfirst');
    // Sharing starts from the panel in the settings.
    await openPanel();
    await desktop.fill('[name="bindAddress"]', PRIVATE_ADDRESS);
    await desktop.fill('[name="port"]', String(PORT));
    await desktop.fill('[name="certPath"]', identity.cert);
    await desktop.fill('[name="keyPath"]', identity.key);
    await desktop.check('[name="allowHttp"]');
    await desktop.click('[data-sharing="start"]');
    await desktop.waitForFunction(() => document.querySelector('.lan-sharing-status').textContent === 'Sharing is on', null,
      { timeout: 20_000 });
    assert.equal(await desktop.textContent('.lan-sharing-address'), `Open ${origin} on your device`);
    const invitation = /^View-only invitation: ([0-9a-f]{64}) /.exec(await desktop.textContent('.lan-sharing-invitation'));
    assert.ok(invitation, 'the panel shows a view-only invitation');
    await shoot(desktop, 'panel', '.lan-sharing-invitation');
    await closePanel();

    const device = await pairDevice(invitation[1]);
    const playlists = [];
    device.on('response', async (response) => {
      if (!(response.headers()['content-type'] ?? '').includes('mpegurl')) return;
      playlists.push({ path: new URL(response.url()).pathname, text: await response.text().catch(() => '') });
    });
    await device.waitForFunction(() => document.getElementById('status').textContent === 'Connected. Press Watch to follow the host.');
    await device.click('#watch');
    await device.waitForFunction(() => document.getElementById('status').textContent === 'Following the host channel.');
    await advances(device);
    const firstRevision = Number(/^\/media\/(\d+)\//.exec(playlists[0]?.path ?? '')?.[1]);
    assert.ok(firstRevision > 0, 'the viewer fetched the published playlist');
    // The picture moves: two frames a second apart differ, and neither is blank.
    const before = await frame(device);
    await device.waitForTimeout(1_000);
    const later = await frame(device);
    assert.ok(before.lit && later.lit, 'the frames show a picture');
    assert.notEqual(before.digest, later.digest, 'the picture moves');
    await shoot(device, 'viewer');

    // The desktop switches channel: the viewer follows the new revision and keeps playing.
    await playOnDesktop('Second Channel', 'lansecond');
    await device.waitForFunction((revision) => performance.getEntriesByType('resource')
      .some((entry) => /\/media\/(\d+)\//.exec(entry.name)?.[1] > revision), firstRevision, { timeout: 30_000 });
    await advances(device);
    assert.equal(await device.textContent('#status'), 'Following the host channel.');

    // Every playlist the device received names this server's media paths and nothing upstream.
    assert.ok(playlists.length >= 2);
    for (const { path, text } of playlists) {
      assert.ok(text.startsWith('#EXTM3U'), path);
      assert.equal(text.includes('media.test'), false, path);
      assert.equal(/https?:/.test(text), false, path);
      for (const line of text.split('\n').filter((entry) => entry !== '' && !entry.startsWith('#'))) {
        assert.match(line, /^\/media\/\d+\/[0-9a-f]{64}$/, path);
      }
    }
    assert.deepEqual(device.errors, []);
    await device.context().close();
  });

  it('a controller selects a channel and pauses and resumes, and the desktop applies it', async () => {
    await openPanel();
    await desktop.selectOption('[name="scope"]', [{ label: 'First Channel' }, { label: 'Second Channel' }]);
    await desktop.click('[data-sharing="invite-controller"]');
    await desktop.waitForFunction(() => document.querySelector('.lan-sharing-invitation').textContent.startsWith('Phone controller invitation: '));
    const code = /invitation: ([0-9a-f]{64}) /.exec(await desktop.textContent('.lan-sharing-invitation'))[1];
    await closePanel();

    const { controller, send } = await pairController(deviceBrowser, code, 2);

    // A channel change: the desktop switches and confirms once the new channel plays.
    await send(async () => {
      await controller.selectOption('#channel', 'lanfirst');
      await controller.click('#control button[type="submit"]');
    });
    assert.equal(await desktop.evaluate(() => window.__ZORV_PLAYER__.selection?.id), 'lanfirst');
    await send(() => controller.click('button[data-action="pause"]'));
    assert.equal(await desktop.evaluate(() => document.getElementById('video').paused), true);
    await send(() => controller.click('button[data-action="resume"]'));
    const resumedAt = await desktop.evaluate(() => document.getElementById('video').currentTime);
    await desktop.waitForFunction((t) => document.getElementById('video').currentTime > t + 1, resumedAt, { timeout: 20_000 });
    assert.deepEqual(controller.errors, []);
    await controller.context().close();
  });
});
