// Casting from the player page inside the test's own network (tests/e2e/cast_network.sh): the
// casting dialog discovers Debian's gmediarender (GStreamer sinks fakesink, found by SSDP) and the
// test Chromecast receiver (announced by python3-zeroconf); a playing channel is cast to each:
// the renderer's own transport state goes to PLAYING as it fetches the stream, the Chromecast
// receiver gets LOAD with the receiver relay's address and fetches nothing else; cast_status
// follows the state, the cast pins show above the channel list, and Stop casting ends both
// casts and the relay. Screenshots of the dialog and the running casts at 1280 x 800 and 360 x 480.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { invokeValue, launchBrowser, openSourceLibrary, outputDir } from './support.mjs';

const inside = process.env.ZORVEX_CAST_NETWORK === '1';
const MEDIA_PORT = 8088;
const LAN = '10.231.0.1';
const peers = join(process.cwd(), 'src/sharing/casting/testdata/cast_lan_peers.py');

/** Starts a program and waits for its line `ready` (or a first line matching `ready`). */
async function startReady(command, args, ready = /^ready/) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const reader = createInterface({ input: child.stdout });
  reader.on('line', (line) => lines.push(line));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${command} did not start`)), 20_000);
    reader.on('line', (line) => ready.test(line) && (clearTimeout(timer), resolve()));
    child.once('exit', (code) => reject(new Error(`${command} exited with ${code}`)));
  });
  return { child, lines, stop: () => child.exitCode === null && child.kill('SIGTERM') };
}

describe('casting from the player page', { skip: !inside && 'needs the test network (tests/e2e/cast_network.sh)' }, () => {
  const running = { requests: [] };
  before(async () => {
    running.media = mkdtempSync(join(tmpdir(), 'zorvex-cast-media-'));
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=60',
      '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=60', '-c:v', 'libx264', '-preset', 'ultrafast',
      '-pix_fmt', 'yuv420p', '-g', '50', '-c:a', 'aac', '-ac', '2', '-f', 'hls', '-hls_time', '2', '-hls_list_size', '0',
      '-hls_segment_filename', join(running.media, 'seg%03d.ts'), join(running.media, 'index.m3u8')]);
    // A live playlist (no end): a renderer whose sinks discard at full speed keeps playing it.
    const playlist = join(running.media, 'index.m3u8');
    writeFileSync(playlist, readFileSync(playlist, 'utf8').replace('#EXT-X-ENDLIST\n', ''));
    running.server = createServer((request, response) => {
      running.requests.push(request.url);
      const name = request.url.replace(/^\/live\//, '');
      try {
        const body = readFileSync(join(running.media, name.replace(/[^a-z0-9.]/g, '')));
        response.writeHead(200, { 'Content-Type': name.endsWith('.m3u8') ? 'application/vnd.apple.mpegurl' : 'video/mp2t',
          'Access-Control-Allow-Origin': '*' });
        response.end(body);
      } catch {
        response.writeHead(404).end();
      }
    }).listen(MEDIA_PORT, '0.0.0.0');
    await once(running.server, 'listening');
    running.renderer = spawn('gmediarender', ['-I', 'zc0', '-p', '49494', '-f', 'Test renderer', '-u', '8f3b0a2c-5b1e-4a0c-9d4e-0123456789ab',
      '--gstout-audiosink=fakesink', '--gstout-videosink=fakesink', `--logfile=${join(outputDir, 'casting-gmediarender.log')}`], { stdio: 'ignore' });
    running.receiver = await startReady(process.env.ZORVEX_CAST_RECEIVER, [LAN, '8009']);
    running.announce = await startReady('/usr/bin/python3', [peers, 'zeroconf', LAN, 'Living-Room', 'receiver-1', 'Test Cast', 'Living Room TV']);
    process.env.VYT_TEST_CAST_MEDIA_PORT = String(MEDIA_PORT);
    running.browser = await launchBrowser([`--host-resolver-rules=MAP stream.test 127.0.0.1`]);
    const source = { id: 'tv', name: 'TV', location: 'http://stream.test/list.m3u', kind: 'url', allowHttp: true };
    ({ bridge: running.bridge, page: running.page } = await openSourceLibrary(running.browser, source, [
      { id: 'c1', sourceId: 'tv', name: 'Delta Local', category: 'Local', urls: [`http://stream.test:${MEDIA_PORT}/live/index.m3u8`] },
    ]));
  });
  after(async () => {
    await running.page?.context().close();
    await running.browser?.close();
    await running.bridge?.stop();
    running.announce?.stop();
    running.receiver?.child.stdin.end();
    running.renderer?.kill('SIGTERM');
    running.server?.close();
    if (running.media) rmSync(running.media, { recursive: true, force: true });
  });

  const shoot = async (name) => {
    const { page } = running;
    for (const [size, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 360, height: 480 }]]) {
      await page.setViewportSize(viewport);
      await page.screenshot({ path: join(outputDir, `casting-${name}-${size}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  };
  const statusText = async () => `${await running.page.textContent('#cast-status')} [${
    await running.page.getAttribute('#cast-dialog', 'data-last-error')}] ${
    JSON.stringify(await running.page.$$eval('#cast-devices .cast-device', (rows) => rows.map((row) => row.textContent)))}`;

  it('finds both receivers within the discovery bound', async () => {
    const { page } = running;
    await page.click('#channel-rows button.channel[data-channel="c1"]');
    await page.waitForFunction(() => document.getElementById('watch-title').textContent === 'Delta Local', null, { timeout: 30_000 });
    assert.equal(await page.isVisible('#cast-button'), true);
    const started = Date.now();
    await page.click('#cast-button');
    await page.waitForFunction(() => document.querySelectorAll('#cast-devices .cast-device-row').length === 2, null, { timeout: 12_000 })
      .catch(async (error) => { throw new Error(`${await statusText()}: ${error.message}`); });
    assert.ok(Date.now() - started < 10_000, `discovery took ${Date.now() - started} ms`);
    const labels = await page.$$eval('#cast-devices .cast-device', (rows) => rows.map((row) => row.textContent));
    assert.deepEqual(labels.map((label) => label.replace(/^(Cast|DLNA)/, '')).sort(), ['Living Room TV · Test Cast', 'Test renderer · gmediarender'].sort(),
      JSON.stringify(labels));
    await shoot('dialog');
  });

  it('casts the playing channel to the renderer, which plays it', async () => {
    const { page } = running;
    running.requests.length = 0;
    await page.click('#cast-devices .cast-device:has-text("Test renderer")');
    await page.waitForFunction(() => /Casting to Test renderer: Delta Local\./.test(document.getElementById('cast-status').textContent),
      null, { timeout: 45_000 }).catch(async (error) => { throw new Error(`${await statusText()}: ${error.message}`); });
    // The renderer itself fetches the playlist and segments of the stream.
    for (const until = Date.now() + 20_000; Date.now() < until && !running.requests.some((url) => url.endsWith('.ts'));) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.ok(running.requests.some((url) => url.endsWith('.ts')), JSON.stringify(running.requests));
    // The renderer goes on playing: the page's status polls keep finding it PLAYING.
    await new Promise((resolve) => setTimeout(resolve, 6000));
    assert.match(await statusText(), /^Casting to Test renderer: Delta Local\./);
  });

  it('casts the same channel to the Chromecast receiver through the relay', async () => {
    const { page } = running;
    await page.click('#cast-devices .cast-device:has-text("Living Room TV")');
    const confirm = page.locator('#cast-confirmation');
    await page.waitForFunction(() => /Casting to 2 TVs|Confirm this is your intended TV/.test(document.getElementById('cast-status').textContent),
      null, { timeout: 30_000 }).catch(async (error) => { throw new Error(`${await statusText()}: ${error.message}`); });
    if (await confirm.isVisible()) {
      assert.equal(await page.isDisabled('#cast-confirm'), true);  // until the acknowledgement
      await page.check('#cast-unverified');
      await page.click('#cast-confirm');
    }
    await page.waitForFunction(() => document.getElementById('cast-status').textContent.startsWith('Casting to 2 TVs'), null, { timeout: 45_000 })
      .catch(async (error) => { throw new Error(`${await statusText()}: ${error.message}`); });
    const loadLine = () => running.receiver.lines.find((line) => line.startsWith('LOAD '));
    for (const until = Date.now() + 5000; !loadLine() && Date.now() < until;) await new Promise((resolve) => setTimeout(resolve, 50));
    const load = loadLine();
    assert.match(load, /^LOAD http:\/\/10\.231\.0\.1:[0-9]+\/media\/[0-9a-f]{64}$/);
    // The pins name the channel and both TVs, in the order the casts started.
    const pin = page.locator('#cast-pins .cast-pin[data-cast-channel="c1"]');
    assert.equal(await pin.getAttribute('title'), 'Delta Local · On Test renderer, Living Room TV');
    await shoot('running');
    await page.click('#cast-close');
    await shoot('pins');
  });

  it('stops both casts and the relay', async () => {
    const { page } = running;
    const relay = running.receiver.lines.find((line) => line.startsWith('LOAD ')).slice(5);
    await page.click('#cast-button');
    await page.click('#cast-stop');
    await page.waitForFunction(() => document.getElementById('cast-pins').hidden, null, { timeout: 30_000 });
    for (const until = Date.now() + 5000; !running.receiver.lines.includes('STOP urn:x-cast:com.google.cast.media') && Date.now() < until;) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.ok(running.receiver.lines.includes('STOP urn:x-cast:com.google.cast.media'), running.receiver.lines.join('\n'));
    await assert.rejects(fetch(relay, { signal: AbortSignal.timeout(5000) }));
    await assert.rejects(invokeValue(page, 'cast_status', { sessionId: 'none' }));
  });
});
