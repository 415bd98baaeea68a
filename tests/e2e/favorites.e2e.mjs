// The favourites exchange between two installations end to end: two data directories, two
// zorvex --serve bridges and two Chromium profiles, each pair inside a network namespace of its
// own joined by a veth pair (10.78.0.1 the receiver, 10.78.0.2 the sender). The receiver is found
// by mDNS, both pages show the same code, and after both confirm the receiver's favourites hold
// the sender's; a wrong confirmation takes nothing. The favourites file round-trips too.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { bins, chooseCategory, expectRows, launchBrowser, openLibrary, outputDir, startCatalogBridge } from './support.mjs';

const tag = `zf${process.pid}`;
const spaces = { receiver: `${tag}r`, sender: `${tag}s` };
const scratch = mkdtempSync(join(tmpdir(), 'zorvex-favorites-'));

const ip = (...args) => execFileSync('ip', args, { stdio: 'pipe' });
function makeNetwork() {
  ip('netns', 'add', spaces.receiver);
  ip('netns', 'add', spaces.sender);
  ip('link', 'add', `${tag}a`, 'netns', spaces.receiver, 'type', 'veth', 'peer', 'name', `${tag}b`, 'netns', spaces.sender);
  for (const [space, link, address] of [[spaces.receiver, `${tag}a`, '10.78.0.1/24'], [spaces.sender, `${tag}b`, '10.78.0.2/24']]) {
    ip('-n', space, 'link', 'set', 'lo', 'up');
    ip('-n', space, 'addr', 'add', address, 'dev', link);
    ip('-n', space, 'link', 'set', link, 'up');
  }
}

/** A program started inside one of the test's namespaces. */
function wrapper(space, program) {
  const path = join(scratch, `${space}-${program.split('/').pop()}`);
  writeFileSync(path, `#!/bin/sh\nexec ip netns exec ${space} ${program} "$@"\n`);
  chmodSync(path, 0o755);
  return path;
}

const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
const channels = [
  { id: 'c-news', sourceId: 's', name: 'Morning News', category: 'News', urls: ['https://cdn.example.com/news.m3u8'] },
  { id: 'c-film', sourceId: 's', name: 'Film House', category: 'Movies', urls: ['https://cdn.example.com/film.m3u8'] },
  { id: 'c-kids', sourceId: 's', name: 'Kids Corner', category: 'Kids', urls: ['https://cdn.example.com/kids.m3u8'] },
];
const preferences = (favorites) => ({
  schemaVersion: 1, favorites, removedChannels: [], volume: 0.5, panelWidth: 360, muted: false, sources: [source],
});

const sides = {};
let skip = false;
try {
  execFileSync('ip', ['netns', 'list'], { stdio: 'ignore' });
} catch {
  skip = 'needs root and ip netns';
}

before(async () => {
  if (skip) return;
  makeNetwork();
  for (const [role, favorites] of [['receiver', []], ['sender', ['c-news', 'c-film']]]) {
    const browser = await launchBrowser([], wrapper(spaces[role], '/usr/bin/chromium'));
    const bridge = await startCatalogBridge(browser, {
      catalog: { schemaVersion: 1, sources: [source], channels }, preferences: preferences(favorites),
      requestId: `favorites-${role}`, program: wrapper(spaces[role], bins.zorvex),
    });
    sides[role] = { browser, bridge };
  }
});

after(async () => {
  for (const side of Object.values(sides)) {
    await side.browser?.close();
    await side.bridge?.stop();
  }
  for (const space of Object.values(spaces)) {
    try { ip('netns', 'del', space); } catch { /* not made */ }
  }
  rmSync(scratch, { recursive: true, force: true });
});

/**
 * Opens the send-app dialog with one of its two "Send app to a friend" buttons (the Settings
 * head's or About's) and brings its "Share Favorites" panel into view.
 */
async function openPanel(page, via) {
  await page.click('#settings-button');
  if (via === 'about') {
    await page.click('#about-button');
    await page.click('#about-send-app');
  } else {
    await page.click('#send-app-button');
  }
  await page.waitForSelector('#send-app-dialog[open] #favorites-panel');
  assert.equal(await page.textContent('#favorites-title'), 'Share Favorites');
  await page.locator('#favorites-send').scrollIntoViewIfNeeded();
}
async function openTransfer(side, viewport, via = 'settings') {
  const page = await openLibrary(side.browser, side.bridge.address, viewport);
  await openPanel(page, via);
  return page;
}
const statusOf = (page) => page.textContent('#favorites-status');
const waitStatus = (page, pattern, timeout = 20_000) =>
  page.waitForFunction((source) => new RegExp(source).test(document.getElementById('favorites-status').textContent), pattern.source, { timeout });

describe('favourites between two installations', { skip }, () => {
  it('lists the advertised receiver, shows one code on both pages and hands the list over once both confirm', async () => {
    const receiver = await openTransfer(sides.receiver, { width: 1280, height: 800 });
    const sender = await openTransfer(sides.sender, { width: 360, height: 480 }, 'about');
    assert.equal(await receiver.locator('#favorites-dialog').count(), 0, 'no dialog of its own any more');
    assert.equal(await receiver.locator('#favorites-transfer-button').count(), 0);
    await receiver.click('#favorites-receive');
    await waitStatus(receiver, /^Waiting as Zorv Linux [0-9a-f]{8}\. On the sending device, find it nearby or enter 10\.78\.0\.1:\d+\.$/);
    const name = (await statusOf(receiver)).match(/Waiting as (Zorv Linux [0-9a-f]{8})/)[1];

    await sender.click('#favorites-send');
    await sender.waitForFunction(() => document.getElementById('favorites-choose-title').textContent === 'Choose channels to send (2)');
    await waitStatus(sender, /^Choose a nearby device\.$/);
    await sender.screenshot({ path: join(outputDir, 'favorites-choose-360x480.png') });
    const device = sender.locator('#favorites-devices button', { hasText: name });
    assert.equal(await device.count(), 1);
    await device.click();

    await receiver.waitForSelector('#favorites-code:not([hidden])');
    await sender.waitForSelector('#favorites-code:not([hidden])');
    const code = await receiver.textContent('#favorites-code');
    assert.match(code, /^Pairing code \d{4} \d{4}$/);
    assert.equal(await sender.textContent('#favorites-code'), code);
    assert.equal(await receiver.evaluate(() => document.activeElement?.id), 'favorites-match');
    await receiver.screenshot({ path: join(outputDir, 'favorites-pairing-1280x800.png') });
    await sender.screenshot({ path: join(outputDir, 'favorites-pairing-360x480.png') });

    await sender.click('#favorites-match');
    await waitStatus(sender, /^Waiting for (the other device|both devices) to confirm…$/);
    await receiver.click('#favorites-match');
    await waitStatus(sender, /^Favorites sent\. On the receiving device, review the list and choose Add favorites\.$/);
    await waitStatus(receiver, /^2 to add to favorites · 0 already saved\.$/);
    assert.deepEqual(await receiver.$$eval('#favorites-review-list li', (items) => items.map((item) => item.textContent)),
      ['Morning News', 'Film House']);
    await receiver.screenshot({ path: join(outputDir, 'favorites-review-1280x800.png') });
    await receiver.setViewportSize({ width: 360, height: 480 });
    // On a small screen the dialog scrolls to the review below its other options.
    await receiver.locator('#favorites-add').scrollIntoViewIfNeeded();
    const box = await receiver.locator('#favorites-add').boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 480, `the add button is in view: ${JSON.stringify(box)}`);
    assert.ok(await receiver.evaluate(() => document.getElementById('send-app-dialog').scrollTop > 0));
    await receiver.screenshot({ path: join(outputDir, 'favorites-review-360x480.png') });
    await receiver.setViewportSize({ width: 1280, height: 800 });
    await receiver.click('#favorites-add');
    await waitStatus(receiver, /^Added 2 favorite\(s\)\.$/);
    await receiver.click('#send-app-dialog .dialog-close');
    if (await receiver.isVisible('#settings-dialog')) await receiver.click('#settings-dialog .dialog-close');
    await chooseCategory(receiver, 'favorites');
    await expectRows(receiver, ['Film House', 'Morning News'], { anyOrder: true });
    await receiver.context().close();
    await sender.context().close();
  });

  it('takes nothing after a wrong confirmation on the receiving side', async () => {
    const receiver = await openTransfer(sides.receiver, { width: 360, height: 480 });
    const sender = await openTransfer(sides.sender, { width: 1280, height: 800 });
    // The receiver's confirmation carries another code than the one both pages show.
    await receiver.routeWebSocket(/\/__zorvex\/ipc/, (socket) => {
      const server = socket.connectToServer();
      socket.onMessage((message) => server.send(typeof message === 'string' && message.includes('favorites_approve')
        ? message.replace(/"code":"(\d)(\d{7})"/, (_, first, rest) => `"code":"${(Number(first) + 1) % 10}${rest}"`)
        : message));
      server.onMessage((message) => socket.send(message));
    });
    await receiver.reload();
    await receiver.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await openPanel(receiver, 'about');
    await receiver.click('#favorites-receive');
    await waitStatus(receiver, /^Waiting as /);
    const address = (await statusOf(receiver)).match(/enter (10\.78\.0\.1:\d+)\.$/)[1];

    // The sender types the address instead of choosing a found device.
    await sender.click('#favorites-send');
    await sender.waitForSelector('#favorites-choose:not([hidden])');
    await sender.fill('#favorites-address', address);
    await sender.click('#favorites-connect');
    await receiver.waitForSelector('#favorites-code:not([hidden])');
    await sender.waitForSelector('#favorites-code:not([hidden])');
    await sender.click('#favorites-match');
    await receiver.click('#favorites-match');
    await waitStatus(receiver, /^The devices could not finish connecting\. Try again or use a favorites file\.$/);
    await waitStatus(sender, /^The devices could not finish connecting\. Try again or use a favorites file\.$/, 30_000);
    assert.equal(await receiver.isHidden('#favorites-review'), true);
    await receiver.context().close();
    await sender.context().close();
  });

  it('ends a running transfer without a word when the dialog closes', async () => {
    const receiver = await openTransfer(sides.receiver, { width: 360, height: 480 });
    await receiver.click('#favorites-receive');
    await waitStatus(receiver, /^Waiting as /);
    await receiver.click('#send-app-dialog .dialog-close');
    await receiver.waitForSelector('#send-app-dialog', { state: 'hidden' });
    await receiver.click('#send-app-button');
    await receiver.waitForSelector('#send-app-dialog[open]');
    assert.equal(await statusOf(receiver), '');
    assert.equal(await receiver.isHidden('#favorites-workspace'), true);
    assert.equal(await receiver.isEnabled('#favorites-receive'), true);
    // The core's session was stopped: a new one opens instead of finding the old one active.
    await receiver.click('#favorites-receive');
    await waitStatus(receiver, /^Waiting as /);
    await receiver.click('#favorites-cancel');
    await waitStatus(receiver, /^Favorites transfer canceled\.$/);
    await receiver.context().close();
  });

  it('round-trips the favourites file', async () => {
    const sender = await openTransfer(sides.sender, { width: 1280, height: 800 });
    // The bridge's save dialog answers the default name in the home's download folder.
    await sender.click('#favorites-export');
    await waitStatus(sender, /^Exported 2 favorite\(s\)\.$/);
    const file = join(process.env.XDG_DOWNLOAD_DIR || join(sides.sender.bridge.home, 'Downloads'), 'zorv-favorites.json');
    const list = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(list.format, 'zorv-free-tv-favorites');
    assert.deepEqual(list.channels.map((entry) => entry.name), ['Morning News', 'Film House']);
    assert.doesNotMatch(readFileSync(file, 'utf8'), /cdn\.example\.com/);  // addresses never travel

    await sender.setInputFiles('#favorites-file', file);
    await waitStatus(sender, /^0 to add to favorites · 2 already saved\.$/);
    await sender.context().close();
  });
});
