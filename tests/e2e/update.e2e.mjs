// Self-update end to end in the browser bridge: an installed copy of the built program checks a
// loopback release feed (reached through the program's test reroute, with a test certificate),
// downloads the release file with progress, cancels and restarts the download, installs it (the
// running file becomes "zorvex.old") and restarts through the normal close into the new program,
// which waits for the old one, removes "zorvex.old" and shows its own version in About. The
// release file is a copy of the built program with another version stamped into it.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { invokeError, outputDir, useBrowser } from './support.mjs';
import {
  ASSET, INSTALLED, openAbout, RELEASED, sha256, shoot, SIZES, startInstalled, statusIs, successorOf, useInstall,
} from './update_support.mjs';

const { openPage } = useBrowser();

describe('self-update in the browser bridge', () => {
  const setup = useInstall();

  it('checks, downloads with progress, cancels, downloads again, installs and restarts into the new version', async () => {
    const { session, program, release, server, opener } = setup;
    const running = startInstalled(program, session);
    const page = await openPage(await running.address(0));
    const status = () => page.locator('#update-status').innerText();
    await openAbout(page);
    await page.waitForSelector(`#app-version:has-text("Version ${INSTALLED}")`);
    await shoot(page, 'idle');

    await page.click('#update-check');
    const size = `${(release.length / 1048576).toFixed(1)} MB`;
    await statusIs(page, `Zorvex ${RELEASED} · ${size}`);
    assert.equal(await page.locator('#update-heading').innerText(), 'Update available');
    assert.equal(await page.locator('#update-available').innerText(), RELEASED);
    assert.equal(await page.locator('#update-installed').innerText(), INSTALLED);
    assert.match(await page.locator('#update-notes').innerText(), /Faster start-up\./);
    await shoot(page, 'available');

    // A transfer held partway: progress shows, then the user cancels it.
    server.state.hold = true;
    await page.click('#update-choices button:has-text("Download update")');
    await page.waitForFunction(() => /^Downloading… \d+% of /.test(document.getElementById('update-status').textContent),
      undefined, { timeout: 60_000 });
    assert.match(await status(), new RegExp(`^Downloading… \\d+% of ${size.replace('.', '\\.')}$`));
    await shoot(page, 'downloading');
    await page.click('#update-choices button:has-text("Cancel download")');
    await statusIs(page, 'Download canceled. Nothing was changed.');
    assert.deepEqual(setup.updates(), [], 'a cancelled download leaves no file');
    await shoot(page, 'canceled');

    server.state.hold = false;
    await page.click('#update-choices button:has-text("Download update")');
    await statusIs(page, 'The download matches the official release. Nothing changes until you install it.', 120_000);
    assert.equal(await page.locator('#update-heading').innerText(), `Version ${RELEASED} is downloaded`);
    assert.deepEqual(setup.updates(), [ASSET]);
    assert.deepEqual(readFileSync(program), readFileSync(setup.source), 'nothing changes before the install');
    await shoot(page, 'downloaded');

    await page.click('#update-choices button:has-text("Install update")');
    await statusIs(page, 'It starts the next time you open Zorvex, or now if you restart.');
    assert.equal(await page.locator('#update-heading').innerText(), `Version ${RELEASED} is installed`);
    assert.equal(sha256(readFileSync(program)), setup.released, 'the new program is in place');
    assert.equal(sha256(readFileSync(`${program}.old`)), setup.built, 'the running program moved aside');
    await shoot(page, 'installed');
    // Until the restart, this process's own file is the replaced one: a second install waits.
    assert.equal(await invokeError(page, 'update_install', { version: RELEASED }), 'update-restart-pending');
    assert.equal(sha256(readFileSync(program)), setup.released);

    const oldPid = running.child.pid;
    await page.click('#update-choices button:has-text("Restart now")');
    const [code] = await running.exited;
    assert.equal(code, 0, `the old program closes normally: ${running.stderr()}`);
    setup.successor = successorOf(oldPid);
    const next = await openPage(await running.address(1));
    await openAbout(next);
    await next.waitForSelector(`#app-version:has-text("Version ${RELEASED}")`, { timeout: 15_000 });
    setup.successor ??= successorOf(oldPid);
    assert.ok(setup.successor, 'the new program was started with --zorv-after-update and the old process id');
    assert.equal(existsSync(`${program}.old`), false, 'the new program removed zorvex.old');
    for (const viewport of SIZES) {
      await next.setViewportSize(viewport);
      await next.screenshot({ path: join(outputDir, `update-restarted-${viewport.width}x${viewport.height}.png`) });
    }
    // The update check of the new program finds nothing newer.
    await next.setViewportSize(SIZES[0]);
    await next.click('#update-check');
    await next.waitForFunction(() => document.getElementById('update-status').textContent.startsWith('Zorvex is up to date'),
      undefined, { timeout: 30_000 });
    assert.equal(await next.locator('#update-status').innerText(), `Zorvex is up to date (version ${RELEASED}).`);
    assert.deepEqual(opener.opened(), [], 'no browser was opened');
    for (const asked of server.state.asked) {
      assert.match(asked, /^(api\.github\.com|github\.com|objects\.githubusercontent\.com)\//, asked);
    }
    await page.context().close();
    await next.context().close();
  });
});

const GENERIC = 'Checking for updates did not work this time. Try again later.';
const NOT_PROVIDED = 'GitHub did not provide the file. Try again later.';
const MISMATCH = 'The download did not match the official release, so it was deleted. Nothing was changed.';

describe('hostile release feeds and downloads', () => {
  const setup = useInstall();

  it('each has its own outcome, and the installed program and the updates folder stay as they were', async () => {
    const running = startInstalled(setup.program, setup.session);
    const page = await openPage(await running.address(0));
    await openAbout(page);
    const offer = `Zorvex ${RELEASED} · ${(setup.release.length / 1048576).toFixed(1)} MB`;
    for (const [mode, text] of [['feed-too-long', GENERIC], ['feed-no-address', GENERIC]]) {
      setup.server.state.mode = mode;
      await page.click('#update-check');
      await statusIs(page, text);
      assert.equal(await page.locator('#update-result').isVisible(), false, mode);
    }
    const downloads = [
      ['other-host', NOT_PROVIDED], ['plain-http', NOT_PROVIDED], ['sixth-address', NOT_PROVIDED],
      ['digest', MISMATCH], ['longer', MISMATCH], ['shorter', MISMATCH],
    ];
    for (const [mode, text] of downloads) {
      setup.server.state.mode = 'sound';
      await page.click('#update-check');
      await statusIs(page, offer);
      setup.server.state.mode = mode;
      await page.click('#update-choices button:has-text("Download update")');
      await statusIs(page, text, 120_000);
      assert.deepEqual(setup.updates(), [], `${mode}: no file is kept`);
      assert.ok(setup.untouched(), `${mode}: the installed program is unchanged`);
      // The offer is back: the user may try again.
      assert.deepEqual(await page.locator('#update-choices button').allInnerTexts(), ['Download update', 'Not now']);
    }
    assert.ok(!setup.server.state.asked.some((asked) => asked.startsWith('elsewhere.example')), 'no other host was asked');
    assert.ok(!setup.server.state.asked.includes('objects.githubusercontent.com/hop/5'), 'no sixth address was asked');
    await shoot(page, 'mismatch');
    await page.context().close();
    await running.stop();
  });
});

/** Downloads the release in an open About and presses Install; answers the status it ends with. */
async function downloadAndInstall(page, setup) {
  setup.server.state.mode = 'sound';
  await page.click('#update-check');
  await page.waitForSelector('#update-choices button:has-text("Download update")', { timeout: 60_000 });
  await page.click('#update-choices button:has-text("Download update")');
  await statusIs(page, 'The download matches the official release. Nothing changes until you install it.', 120_000);
  await page.click('#update-choices button:has-text("Install update")');
  await page.waitForFunction(() => !document.getElementById('update-check').disabled);
  return page.locator('#update-status').innerText();
}

describe('an install from a development build', () => {
  const setup = useInstall('zorvex-dev');

  it('is refused and leaves the folder as it was', async () => {
    const running = startInstalled(setup.program, setup.session);
    const page = await openPage(await running.address(0));
    await openAbout(page);
    assert.equal(await downloadAndInstall(page, setup), 'This is a development build. Updates are for the packaged Zorvex.');
    assert.ok(setup.untouched(), 'no file beside the development build');
    await shoot(page, 'development-build');
    await page.context().close();
    await running.stop();
  });
});

describe('an install into a read-only program folder', () => {
  const setup = useInstall();

  it('is refused and the old program still works', async (t) => {
    // The folder is bound read-only onto itself in a private mount namespace of the program.
    const script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"';
    const running = startInstalled(setup.program, setup.session, ['unshare', '-m', '--propagation', 'private', 'sh', '-c', script, 'sh', setup.folder]);
    let page;
    try {
      page = await openPage(await running.address(0, 30_000));
    } catch (error) {
      await running.stop();
      if (/mount|unshare|Operation not permitted/i.test(running.stderr())) return t.skip('no private mount namespaces here');
      throw error;
    }
    await openAbout(page);
    assert.equal(await downloadAndInstall(page, setup),
      'Zorvex’s folder cannot be changed. Move Zorvex to a folder you can write to, or get the update from the release page.');
    assert.ok(setup.untouched(), 'the program is unchanged and nothing was left beside it');
    await shoot(page, 'read-only');
    await page.context().close();
    await running.stop();
    // The old program still starts and answers.
    const again = startInstalled(setup.program, setup.session);
    const check = await openPage(await again.address(0));
    await openAbout(check);
    await check.waitForSelector(`#app-version:has-text("Version ${INSTALLED}")`, { timeout: 15_000 });
    await check.context().close();
    await again.stop();
  });
});
