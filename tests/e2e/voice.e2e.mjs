// Voice search end to end in the browser bridge: real zorvex --serve with its local recognizer,
// a PulseAudio daemon the test starts for itself (a null sink whose monitor is the default
// source), a phrase spoken by espeak-ng and played into that sink, and the page's button.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { freshHome, openLibrary, outputDir, shellInvoke, startCatalogBridge, useBrowser } from './support.mjs';
import { settledList, skip, speak, startSoundServer } from './voice_support.mjs';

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

const state = (page) => page.getAttribute('#speech-control', 'data-state');
// On a timeout the failure names the button's state and the notice the page showed.
const waitState = async (page, wanted, timeout = 15_000) => {
  try {
    await page.waitForFunction((want) => document.getElementById('speech-control')?.dataset.state === want, wanted, { timeout });
  } catch (error) {
    const notice = await page.textContent('#notice').catch(() => '?');
    throw new Error(`the voice button never became "${wanted}": it is "${await state(page).catch(() => '?')}", notice "${notice}"`,
      { cause: error });
  }
};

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

  it('a page that opens focused may listen after another page lost focus', async () => {
    const left = await openLibrary(shared.browser, running.bridge.address);
    await left.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.deepEqual(await shellInvoke(left, 'speech_start', { requestId: 'left', language: 'en-US', allowCloud: false }),
      { ok: false, error: 'speech-background' });
    await left.context().close();
    const page = await openLibrary(shared.browser, running.bridge.address);
    try {
      await page.click('#speech-control');
      await waitState(page, 'listening');
      await untilCapturing(page);
      await page.click('#speech-control');
      await waitState(page, 'idle');
    } finally {
      await page.context().close();
    }
  });
});
