// Self-update in the desktop window under Xvfb: WebKitGTK's WebDriver starts the installed copy
// of the built program and drives its own webview: About's "Check for updates" finds the newer
// release of the loopback feed, the download shows progress and is cancelled and started again,
// the install swaps the program file, and "Restart now" closes the window through the normal close
// and starts the new program with "--zorv-after-update" and the old process id, which waits for
// the old one, opens its own window and removes "zorvex.old". Runs under xvfb-run.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { promisify } from 'node:util';
import { bins, outputDir } from './support.mjs';
import { ASSET, RELEASED, sha256, successorOf, useInstall } from './update_support.mjs';
import { startDriver, startSession, until } from './webdriver.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const run = promisify(execFile);
const BACKGROUND = [0x10, 0x15, 0x1d]; // the page's theme colour

/** The share of the screen in the page's background colour, after saving the screen as `png`. */
async function pageOnScreen(png) {
  await run('sh', ['-c', `xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > '${png}'`]);
  const { stdout: ppm } = await run('sh', ['-c', 'xwd -root -silent | xwdtopnm 2>/dev/null'], {
    encoding: 'buffer', maxBuffer: 64 * 1024 * 1024,
  });
  const header = ppm.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/);
  const [width, height, sample] = [Number(header[1]), Number(header[2]), Number(header[3]) > 255 ? 2 : 1];
  let matching = 0;
  for (let at = header[0].length; at + 3 * sample <= ppm.length; at += 3 * sample * 7) {
    if (ppm[at] === BACKGROUND[0] && ppm[at + sample] === BACKGROUND[1] && ppm[at + 2 * sample] === BACKGROUND[2]) matching += 1;
  }
  return matching / Math.floor((width * height) / 7);
}

/** The processes running `program` itself (not a successor started by a restart). */
function processesOf(program) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (argv[0] === program && !argv.includes('--zorv-after-update')) found.push(Number(entry));
    } catch {
      // ended while we looked
    }
  }
  return found;
}

/** In the page: whether `selector` is shown and enabled. */
function actionable(selector) {
  const element = document.querySelector(selector);
  return element !== null && element.getClientRects().length > 0 && !element.disabled;
}

const statusText = () => document.getElementById('update-status').textContent;
/** The choice button whose text is `label`, marked so a CSS selector finds it. */
function markChoice(label) {
  const button = [...document.querySelectorAll('#update-choices button')].find((b) => b.textContent === label);
  if (!button || button.disabled) return false;
  button.dataset.e2eChoice = label;
  return true;
}

describe('self-update in the desktop window', () => {
  const setup = useInstall();

  it('checks, downloads with progress, cancels, installs and restarts into the new program', async () => {
    assert.ok(process.env.DISPLAY, 'runs under xvfb-run');
    const { session, program, release, server } = setup;
    const driver = await startDriver(session.env);
    let window;
    try {
      window = await startSession(driver, program);
      const click = async (selector) => {
        await until(() => window.evaluate(actionable, selector), selector);
        await window.click(selector);
      };
      const choose = async (label) => {
        await until(() => window.evaluate(markChoice, label), label);
        await window.click(`#update-choices button[data-e2e-choice="${label}"]`);
      };
      const status = (want, timeout) => until(async () => (await window.evaluate(statusText)) === want, `status "${want}"`, timeout);
      const shoot = async (state) => {
        for (const size of [{ width: 1280, height: 800 }, { width: 360, height: 480 }]) {
          await window.setWindowSize(size);
          // Laid out at the new size and drawn twice since: a busy machine can take longer than
          // the pause below to draw the resized window, which then shows black.
          await until(() => window.evaluate((width) => window.innerWidth <= width &&
            new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)))), size.width),
          `the page drawn at ${size.width} pixels`);
          await window.evaluate(() => document.getElementById('update-status').scrollIntoView({ block: 'center' }));
          await sleep(300);
          await window.screenshot(join(outputDir, `update-desktop-${state}-${size.width}x${size.height}.png`));
        }
        await window.setWindowSize({ width: 1280, height: 800 });
      };

      await until(() => window.evaluate(() => document.getElementById('app')?.dataset.ready === 'true'), 'start-up');
      await click('#settings-button');
      await click('#about-button');
      await click('#update-check');
      await status(`Zorvex ${RELEASED} · ${(release.length / 1048576).toFixed(1)} MB`);
      assert.equal(await window.evaluate(() => document.getElementById('update-available').textContent), RELEASED);
      await shoot('available');

      server.state.hold = true;
      await choose('Download update');
      await until(async () => /^Downloading… \d+% of /.test(await window.evaluate(statusText)), 'progress');
      await shoot('downloading');
      await choose('Cancel download');
      await status('Download canceled. Nothing was changed.');
      assert.deepEqual(setup.updates(), []);

      server.state.hold = false;
      await choose('Download update');
      await status('The download matches the official release. Nothing changes until you install it.', 120_000);
      assert.deepEqual(setup.updates(), [ASSET]);
      await choose('Install update');
      await status('It starts the next time you open Zorvex, or now if you restart.');
      assert.equal(sha256(readFileSync(program)), setup.released);
      assert.ok(existsSync(`${program}.old`));
      await shoot('installed');

      const [old] = processesOf(program).length ? processesOf(program) : processesOf(`${program}.old`);
      assert.ok(old, 'the running program was found');
      await choose('Restart now');
      await until(() => !existsSync(`/proc/${old}`) || /\) Z/.test(readFileSync(`/proc/${old}/stat`, 'utf8')), 'the old program ended');
      setup.successor = await until(() => successorOf(old), 'a successor with --zorv-after-update and the old process id');
      // The new program runs past its setup, whose last step removes the replaced program file.
      await until(() => !existsSync(`${program}.old`), 'zorvex.old removed by the new program', 90_000);
      const argv = readFileSync(`/proc/${setup.successor}/cmdline`, 'utf8').split('\0').filter(Boolean);
      assert.deepEqual(argv, [program, '--zorv-after-update', String(old)]);
      assert.equal(sha256(readFileSync(`/proc/${setup.successor}/exe`)), setup.released, 'the new program runs');
      // Its own window shows the page.
      const shot = join(outputDir, 'update-desktop-restarted-screen.png');
      await until(async () => (await pageOnScreen(shot)) > 0.2, 'the new window on screen', 60_000);
    } finally {
      await driver.stop();
    }
  });
});
