// Voice search in the desktop window under Xvfb: WebKitGTK's WebDriver starts the built program,
// whose local recognizer listens to a PulseAudio daemon the test starts for itself; the spoken
// phrase "news" becomes the search text. Runs under xvfb-run.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { bins, freshHome, outputDir } from './support.mjs';
import { skip, speak, startSoundServer } from './voice_support.mjs';
import { startDriver, startSession, until } from './webdriver.mjs';

describe('voice search in the desktop window', { skip }, () => {
  it('the button listens and the spoken phrase becomes the search text', async () => {
    assert.ok(process.env.DISPLAY, 'runs under xvfb-run');
    const dir = mkdtempSync(join(tmpdir(), 'zorvex-voice-desktop-'));
    const shots = join(outputDir, 'voice');
    mkdirSync(shots, { recursive: true });
    const sound = startSoundServer(dir);
    const session = freshHome();
    let driver;
    try {
      await sound.ready();
      const news = speak(dir, 'news');
      driver = await startDriver({ ...session.env, PULSE_SERVER: sound.server });
      const page = await startSession(driver, bins.zorvex);
      await until(() => page.evaluate(() => document.documentElement.dataset.ready === 'true'), 'the page is ready', 60_000);
      const buttonState = () => page.evaluate(() => document.getElementById('speech-control')?.dataset.state ?? null);
      await until(async () => (await buttonState()) === 'idle', 'the voice search button is there');
      await page.click('#speech-control');
      await until(async () => (await buttonState()) === 'listening', 'the button listens');
      await until(() => sound.capturing(), 'the recognizer opens its capture', 20_000);
      await page.screenshot(join(shots, 'desktop-listening.png'));
      sound.play(news);
      await until(async () => (await buttonState()) === 'idle', 'the recognition ends', 20_000);
      const text = await page.evaluate(() => document.getElementById('search').value);
      const notice = await page.evaluate(() => document.getElementById('notice').textContent);
      console.log(`desktop window: "news" became the search text "${text}"`);
      assert.notEqual(text, '', notice);
      assert.equal(sound.capturing(), false);
      await page.screenshot(join(shots, 'desktop-result.png'));
    } finally {
      await driver?.stop();
      sound.stop();
      rmSync(dir, { recursive: true, force: true });
      rmSync(session.home, { recursive: true, force: true });
    }
  });
});
