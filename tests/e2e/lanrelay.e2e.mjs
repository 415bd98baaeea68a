// The LAN share server end to end, in a network namespace of its own (lan_namespace.sh: loopback
// up, with the private address 10.77.0.1): the real core on the browser bridge starts sharing
// from the LAN panel on 10.77.0.1 over HTTPS with a certificate made now, and publishes a channel
// (an ffmpeg HLS stream served on loopback, reached under a public test name). A second, separate
// Chromium (the device on the network) opens the viewer page at the server's private address,
// pairs with the invitation the panel shows and plays through the relay; the picture moves; every
// playlist it receives names server-local paths only. The desktop switches channel and the viewer
// follows. Screenshots of the panel and the viewer at desktop size and 360 x 480.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { bins, freshHome, invokeValue, launchBrowser, makeCertificate, outputDir, startBridge } from './support.mjs';
import { makeMedia, startMediaServer } from './player_media.mjs';

const PRIVATE_ADDRESS = '10.77.0.1';
const PORT = 8443;

/** The base64 SHA-256 of the certificate's public key, as Chromium pins a certificate. */
function spkiHash(cert) {
  const key = execFileSync('openssl', ['x509', '-in', cert, '-pubkey', '-noout']);
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: key });
  return execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
}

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

  before(async () => {
    const addresses = Object.values(networkInterfaces()).flat().map((entry) => entry.address);
    assert.ok(addresses.includes(PRIVATE_ADDRESS), 'run me through lan_namespace.sh (a namespace with 10.77.0.1)');
    media = await makeMedia();
    server = await startMediaServer(media);
    certDir = mkdtempSync(join(tmpdir(), 'zorvex-lanrelay-'));
    identity = await makeCertificate(certDir, PRIVATE_ADDRESS, [`IP:${PRIVATE_ADDRESS}`]);
    const session = freshHome();
    session.env.VYT_TEST_RELAY_UPSTREAM_PORT = new URL(server.base).port;
    bridge = await startBridge(bins.zorvex, [], session);
    desktopBrowser = await launchBrowser();
    // The device is another browser with its own profile; it trusts the server's certificate only.
    deviceBrowser = await launchBrowser([`--ignore-certificate-errors-spki-list=${spkiHash(identity.cert)}`,
      '--autoplay-policy=no-user-gesture-required']);
    desktop = await (await desktopBrowser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    desktop.on('pageerror', (error) => console.error('desktop page error:', error.message));
    await desktop.goto(bridge.address);
    await desktop.waitForFunction(() => window.__ZORVEX_INSTALLED__ === true && document.documentElement.dataset.ready === 'true',
      null, { timeout: 60_000 });
  });
  after(async () => {
    await deviceBrowser?.close();
    await desktopBrowser?.close();
    await bridge?.stop();
    server?.close();
    media?.remove();
    if (certDir) rmSync(certDir, { recursive: true, force: true });
  });

  it('a paired device plays the published channel and follows a channel change', async () => {
    // Sharing starts from the panel in the settings.
    await desktop.click('#settings-button');
    await desktop.click('#settings-section');
    await desktop.click('[data-settings-section="sharing"]');
    await desktop.locator('#sharing-settings .lan-sharing').waitFor();
    await desktop.fill('[name="bindAddress"]', PRIVATE_ADDRESS);
    await desktop.fill('[name="port"]', String(PORT));
    await desktop.fill('[name="certPath"]', identity.cert);
    await desktop.fill('[name="keyPath"]', identity.key);
    await desktop.check('[name="allowHttp"]');
    await desktop.click('[data-sharing="start"]');
    await desktop.waitForFunction(() => document.querySelector('.lan-sharing-status').textContent === 'Sharing is on', null,
      { timeout: 20_000 });
    const origin = `https://${PRIVATE_ADDRESS}:${PORT}`;
    assert.equal(await desktop.textContent('.lan-sharing-address'), `Open ${origin} on your device`);
    const invitation = /^View-only invitation: ([0-9a-f]{64}) /.exec(await desktop.textContent('.lan-sharing-invitation'));
    assert.ok(invitation, 'the panel shows a view-only invitation');
    await shoot(desktop, 'panel', '.lan-sharing-invitation');

    // The host's selection, as the player announces it when it plays a channel.
    const publish = async (generation, url) => {
      await invokeValue(desktop, 'sharing_selection_changed', { generation });
      return invokeValue(desktop, 'sharing_publish', { url, generation });
    };
    const first = await publish(1, 'http://media.test/s/lanfirst/ts/index.m3u8');

    const device = await (await deviceBrowser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    const errors = [];
    device.on('pageerror', (error) => errors.push(error.message));
    const playlists = [];
    device.on('response', async (response) => {
      if (!(response.headers()['content-type'] ?? '').includes('mpegurl')) return;
      playlists.push({ path: new URL(response.url()).pathname, text: await response.text().catch(() => '') });
    });
    await device.goto(`${origin}/`);
    await device.fill('#secret', invitation[1]);
    await device.click('#pair button');
    await device.waitForFunction(() => document.getElementById('status').textContent === 'Connected. Press Watch to follow the host.');
    await device.click('#watch');
    await device.waitForFunction(() => document.getElementById('status').textContent === 'Following the host channel.');
    await advances(device);
    assert.ok(playlists.some(({ path }) => path.startsWith(`/media/${first.revision}/`)), 'the viewer fetched the published playlist');
    // The picture moves: two frames a second apart differ, and neither is blank.
    const before = await frame(device);
    await device.waitForTimeout(1_000);
    const later = await frame(device);
    assert.ok(before.lit && later.lit, 'the frames show a picture');
    assert.notEqual(before.digest, later.digest, 'the picture moves');
    await shoot(device, 'viewer');

    // The desktop switches channel: the viewer follows the new revision and keeps playing.
    const second = await publish(2, 'http://media.test/s/lansecond/ts/index.m3u8');
    assert.ok(second.revision > first.revision);
    await device.waitForFunction((revision) => performance.getEntriesByType('resource')
      .some((entry) => entry.name.includes(`/media/${revision}/`)), second.revision, { timeout: 30_000 });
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
    assert.deepEqual(errors, []);
    await device.context().close();
  });
});
