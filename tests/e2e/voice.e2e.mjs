// Voice search end to end in the browser bridge: real zorvex --serve with its local recognizer,
// a PulseAudio daemon the test starts for itself (a null sink whose monitor is the default
// source), a phrase spoken by espeak-ng and played into that sink, and the page's button.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { freshHome, openLibrary, outputDir, shellInvoke, startCatalogBridge, useBrowser } from './support.mjs';

const TOOLS = ['pulseaudio', 'pactl', 'paplay', 'espeak-ng', 'sox'];
const lacking = TOOLS.find((tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0)
  ?? (existsSync('/usr/share/pocketsphinx/model/en-us/en-us/mdef') ? undefined : 'the en-us speech model');
const skip = lacking ? `cannot run: ${lacking} is not installed` : false;

const shared = useBrowser();
const shots = join(outputDir, 'voice');
mkdirSync(shots, { recursive: true });

const source = { id: 's', name: 'Source', location: 'https://example.test/us.m3u', kind: 'url' };
// Channel names of the shared US playlist.
const NAMES = [['Sky News', 'News'], ['Fox News', 'News'], ['Bloomberg TV', 'Business'], ['Court TV', 'Legal'],
  ['Classic Movies', 'Movies'], ['Kids Channel', 'Kids'], ['Weather Nation', 'Weather'], ['Gospel Music', 'Music']];
const channels = NAMES.map(([name, category], i) => ({
  id: `v-${i}`, sourceId: 's', name, category, urls: [`https://example.test/${i}.m3u8`],
}));
const preferences = { schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: false, sources: [source] };

// The test's own sound server.
function startSoundServer(dir) {
  const socket = join(dir, 'native');
  writeFileSync(join(dir, 'server.pa'), `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1\n`
    + 'load-module module-null-sink sink_name=voice rate=16000 channels=1\nset-default-sink voice\nset-default-source voice.monitor\n');
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: dir };
  const daemon = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--disable-shm=yes',
    '-F', join(dir, 'server.pa')], { env, stdio: 'ignore' });
  const server = `unix:${socket}`;
  const pactl = (...args) => spawnSync('pactl', ['--server', server, ...args], { encoding: 'utf8' });
  return {
    server,
    async ready() {
      for (const deadline = Date.now() + 10_000; Date.now() < deadline;) {
        if (pactl('info').status === 0) return;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      throw new Error('the test sound server did not start');
    },
    // Whether a recording stream is open on the server (the recognizer's capture).
    capturing: () => pactl('list', 'short', 'source-outputs').stdout.trim() !== '',
    play: (wav) => execFileSync('paplay', ['--server', server, wav]),
    stop: () => daemon.kill('SIGKILL'),
  };
}

function speak(dir, phrase) {
  const raw = join(dir, `${phrase}.raw.wav`), wav = join(dir, `${phrase}.wav`);
  execFileSync('espeak-ng', ['-w', raw, phrase]);
  execFileSync('sox', [raw, '-r', '16000', '-c', '1', wav]);
  return wav;
}

// The list's count and rows once they have stayed the same for half a second.
async function settledList(page) {
  const read = () => page.evaluate(() => JSON.stringify({
    busy: document.getElementById('channel-list').getAttribute('aria-busy') === 'true',
    count: document.getElementById('channel-count').textContent,
    rows: [...document.querySelectorAll('#channel-rows button.channel')].map((row) => row.dataset.channel),
  }));
  let last = await read();
  for (let same = 0, deadline = Date.now() + 20_000; same < 5 && Date.now() < deadline;) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const now = await read();
    same = now === last && !JSON.parse(now).busy ? same + 1 : 0;
    last = now;
  }
  const { count, rows } = JSON.parse(last);
  return { count, rows };
}

const state = (page) => page.getAttribute('#speech-control', 'data-state');
const waitState = (page, wanted, timeout = 15_000) => page.waitForFunction(
  (want) => document.getElementById('speech-control')?.dataset.state === want, wanted, { timeout });

describe('voice search in the browser bridge', { skip }, () => {
  const running = {};
  before(async () => {
    running.dir = mkdtempSync(join(tmpdir(), 'zorvex-voice-'));
    running.sound = startSoundServer(running.dir);
    await running.sound.ready();
    running.news = speak(running.dir, 'news');
    const session = freshHome();
    session.env.PULSE_SERVER = running.sound.server;
    running.bridge = await startCatalogBridge(shared.browser, { catalog: { schemaVersion: 1, sources: [source], channels }, preferences,
      requestId: 'voice-seed', session });
  });
  after(async () => {
    await running.bridge?.stop();
    running.sound?.stop();
    if (running.dir) rmSync(running.dir, { recursive: true, force: true });
  });

  const untilCapturing = async (page) => {
    for (const deadline = Date.now() + 15_000; !running.sound.capturing();) {
      assert.ok(Date.now() < deadline, `the recognizer never opened its capture: button ${await state(page)}, `
        + `notice "${await page.textContent('#notice')}", core log ${running.bridge.stderr().slice(-2000)}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };

  for (const viewport of [{ width: 1280, height: 800 }, { width: 360, height: 480 }]) {
    const size = `${viewport.width}x${viewport.height}`;
    it(`the spoken phrase becomes the search text and the list follows it (${size})`, async () => {
      const page = await openLibrary(shared.browser, running.bridge.address, viewport);
      try {
        await page.waitForSelector('#speech-control:not([hidden])', { state: 'attached' });
        // On a phone the search box and its button sit in the search dialog.
        const phone = !(await page.isVisible('#speech-control'));
        if (phone) await page.click('#phone-filter-button');
        await page.click('#speech-control');
        await waitState(page, 'listening');
        await untilCapturing(page);
        assert.equal(await page.getAttribute('#speech-control', 'aria-label'), 'Stop voice input');
        await page.screenshot({ path: join(shots, `listening-${size}.png`) });
        running.sound.play(running.news);
        const spoken = Date.now();
        await waitState(page, 'idle');
        const text = await page.inputValue('#search');
        console.log(`"news" became the search text "${text}" ${Date.now() - spoken} ms after the end of speech`);
        assert.notEqual(text, '', await page.textContent('#notice'));
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'search');
        // The list shows what the same text typed shows.
        const heard = await settledList(page);
        await page.fill('#search', '');
        await settledList(page);
        await page.fill('#search', text);
        assert.deepEqual(await settledList(page), heard);
        await page.screenshot({ path: join(shots, `result-${size}.png`) });
        if (phone) {
          await page.click('#phone-filter-close');
          await page.screenshot({ path: join(shots, `result-list-${size}.png`) });
        }
        assert.equal(running.sound.capturing(), false, 'the capture stays open after the recognition');
      } finally {
        await page.context().close();
      }
    });
  }

  it('a second press ends, typing cancels, losing focus cancels, and a second start is refused', async () => {
    const page = await openLibrary(shared.browser, running.bridge.address);
    try {
      // End over silence: nothing was heard.
      await page.click('#speech-control');
      await waitState(page, 'listening');
      await untilCapturing(page);
      const refused = await shellInvoke(page, 'speech_start', { requestId: 'second-start', language: 'en-US', allowCloud: false });
      assert.deepEqual(refused, { ok: false, error: 'speech-busy' });
      await page.click('#speech-control');
      await waitState(page, 'idle');
      await page.waitForFunction(() => document.getElementById('notice').textContent.includes('No speech was recognized'));
      assert.equal(running.sound.capturing(), false);

      // Typing in the search field cancels without a notice.
      await page.evaluate(() => { const notice = document.getElementById('notice'); notice.textContent = ''; notice.hidden = true; });
      await page.click('#speech-control');
      await waitState(page, 'listening');
      await untilCapturing(page);
      await page.type('#search', 'n');
      await waitState(page, 'idle');
      assert.equal(await page.inputValue('#search'), 'n');
      assert.equal(await page.textContent('#notice'), '');

      // The window losing focus cancels the recognition in the core.
      await page.click('#speech-control');
      await waitState(page, 'listening');
      await untilCapturing(page);
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      await waitState(page, 'idle');
      assert.equal(running.sound.capturing(), false);
      // Without focus the core refuses to listen; with it back, voice search works again.
      assert.deepEqual(await shellInvoke(page, 'speech_start', { requestId: 'unfocused', language: 'en-US', allowCloud: false }),
        { ok: false, error: 'speech-background' });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.click('#speech-control');
      await waitState(page, 'listening');
      await untilCapturing(page);
      await page.click('#speech-control');
      await waitState(page, 'idle');
      assert.equal(await state(page), 'idle');
    } finally {
      await page.context().close();
    }
  });
});
