// A new user's first hour with the real data of ../shared/data, on a fresh profile (own XDG data,
// config and cache folders), in a network namespace with only its loopback (run under
// `unshare -n`): a real playlist by address with its stream addresses moved onto a loopback
// server, the largest real playlist by file, a channel played, a favourite, the real UK guide as a
// gzip file by address (its times moved to today) with now and next beside the channels, the
// cast dialog with no local network, voice search with no sound server, and a close and restart
// that keeps all of it. Screenshots of each step at 1366 x 768 and 360 x 480 land in the e2e
// output directory.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { after, before, describe, it } from 'node:test';
import { bins, freshHome, invokeValue, launchBrowser, outputDir, startBridge } from './support.mjs';
import { makeMedia, startMediaServer } from './player_media.mjs';

const DATA = join(process.cwd(), '..', 'shared', 'data');
const shots = join(outputDir, 'firsthour');
mkdirSync(shots, { recursive: true });
const DESKTOP = { width: 1366, height: 768 };
const PHONE = { width: 360, height: 480 };

/**
 * The entries of a real playlist: [EXTINF line, address] for each entry whose address (the next
 * line that is no tag, past option lines such as #EXTVLCOPT) is an http(s) one.
 */
function entries(name) {
  const lines = readFileSync(join(DATA, 'playlists', name), 'utf8').split('\n').map((line) => line.trim());
  const pairs = [];
  lines.forEach((line, i) => {
    if (!line.startsWith('#EXTINF')) return;
    const address = lines.slice(i + 1).find((next) => next !== '' && !next.startsWith('#'));
    if (address && /^https?:\/\//.test(address)) pairs.push([line, address]);
  });
  return pairs;
}

/** The real UK guide with every time moved by whole days so that today falls inside it. */
function guideOfToday() {
  const text = readFileSync(join(DATA, 'xmltv', 'dp247-freeview-epg', 'epg.xml'), 'utf8');
  const days = Math.floor((Date.now() - Date.UTC(2023, 3, 17, 12)) / 86_400_000);
  const two = (n) => String(n).padStart(2, '0');
  const programmes = [];
  const moved = text.replace(/(start|stop)="(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)"/g, (_, key, y, mo, d, h, mi, s) => {
    const t = new Date(Date.UTC(+y, +mo - 1, +d + days, +h, +mi, +s));
    return `${key}="${t.getUTCFullYear()}${two(t.getUTCMonth() + 1)}${two(t.getUTCDate())}${two(t.getUTCHours())}${two(t.getUTCMinutes())}${two(t.getUTCSeconds())}"`;
  });
  const ms = (t) => Date.UTC(+t.slice(0, 4), +t.slice(4, 6) - 1, +t.slice(6, 8), +t.slice(8, 10), +t.slice(10, 12), +t.slice(12, 14));
  for (const [, attributes] of moved.matchAll(/<programme ([^>]*)>/g)) {
    const attribute = (name) => new RegExp(`${name}="([^"]*)"`).exec(attributes)[1];
    programmes.push({ channel: attribute('channel'), startMs: ms(attribute('start')), stopMs: ms(attribute('stop')) });
  }
  // Each programme's first title, with the document's entities read back.
  const titles = [...moved.matchAll(/<programme [^>]*>\s*<title[^>]*>([^<]*)<\/title>/g)].map(([, title]) =>
    title.replace(/&(amp|lt|gt|quot|apos);/g, (_, name) => ({ amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" })[name]));
  programmes.forEach((programme, i) => { programme.title = titles[i]; });
  return { gzip: gzipSync(moved), programmes, channels: (moved.match(/<channel id=/g) ?? []).length };
}

const settled = (page) => page.waitForFunction(
  () => !window.__ZORV_SCAN__.busy && document.getElementById('scan-dialog').dataset.scanState === 'results', null, { timeout: 180_000 });

async function saveReview(page) {
  await page.click('#scan-save');
  await page.waitForFunction(() => !window.__ZORV_SCAN__.busy && /^Selected channels saved\./.test(document.getElementById('scan-status').textContent),
    null, { timeout: 180_000 });
  await page.click('#scan-close');
}

async function openScanDialog(page) {
  await page.click('#import-button');
  await page.waitForSelector('#scan-dialog[open]');
}

/** A screenshot at each size, back at the desktop size after. */
async function shoot(page, name) {
  for (const [label, size] of [['desktop', DESKTOP], ['phone', PHONE]]) {
    await page.setViewportSize(size);
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(shots, `${name}-${label}.png`) });
  }
  await page.setViewportSize(DESKTOP);
}

/** How many light pixels the page draws in the last `width` pixels inside the field `selector`. */
async function brightPixels(page, selector, width) {
  const box = await page.locator(selector).boundingBox();
  const png = await page.screenshot({ clip: { x: box.x + box.width - width, y: box.y + 6, width: width - 4, height: box.height - 12 } });
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    [canvas.width, canvas.height] = [image.width, image.height];
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    let bright = 0;
    for (let i = 0; i < pixels.length; i += 4) if (pixels[i] + pixels[i + 1] + pixels[i + 2] > 420) bright += 1;
    return bright;
  }, png.toString('base64'));
}

const count = (page) => page.textContent('#channel-count');
const waitCount = (page, text) => page.waitForFunction((want) => document.getElementById('channel-count').textContent === want, text,
  { timeout: 60_000 });
const notice = (page, pattern) => page.waitForFunction((source) => new RegExp(source).test(document.getElementById('notice').textContent),
  pattern.source, { timeout: 30_000 });

describe('a new user\'s first hour with the real playlists and guide', () => {
  let browser;
  let media;
  let server;
  let session;
  let bridge;
  let page;
  const pages = {};
  const addressList = entries('qa.m3u');
  const largest = entries('all-streams.m3u');
  const guide = guideOfToday();
  let favorite;

  before(async () => {
    media = await makeMedia();
    server = await startMediaServer(media, pages);
    // Every fourth stream of the address playlist is gone, the others are live on loopback.
    pages['/qa.m3u'] = {
      type: 'audio/x-mpegurl',
      body: `#EXTM3U\n${addressList.map(([extinf], i) => `${extinf}\n${(i + 1) % 4 === 0 ? `${server.base}/gone/${i}.m3u8` : server.stream(`qa${i}`, 'ts/index.m3u8')}\n`).join('')}`,
    };
    pages['/uk-guide.xml.gz'] = { type: 'application/gzip', body: guide.gzip };
    browser = await launchBrowser();
    session = freshHome();
    for (const [key, folder] of [['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'], ['XDG_CACHE_HOME', 'cache']]) {
      session.env[key] = join(session.home, folder);
    }
    session.env.PULSE_SERVER = `unix:${join(session.home, 'no-sound-server')}`;
  });
  after(async () => {
    await page?.context().close();
    await browser?.close();
    await bridge?.stop();
    server?.close();
    media?.remove();
  });

  async function launch() {
    // The profile outlives each launch: only the last stop removes it.
    const keep = { ...session, home: session.home };
    bridge = await startBridge(bins.zorvex, [], keep);
    page = await (await browser.newContext({ viewport: DESKTOP })).newPage();
    page.on('pageerror', (error) => console.error('page error:', error.message));
    await page.goto(bridge.address);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
  }

  it('adds a real playlist by address, checks its streams and plays a channel', async () => {
    await launch();
    await shoot(page, '01-first-start');
    await openScanDialog(page);
    await page.fill('#scan-address', `${server.base}/qa.m3u`);
    await page.check('#allow-http');
    await page.click('#scan-run');
    await settled(page);
    const gone = addressList.filter((_, i) => (i + 1) % 4 === 0).length;
    const live = addressList.length - gone;
    assert.equal(await page.textContent('#scan-status'),
      `${live} channels responded. ${gone} could not be verified. Save to add the responding channels.`);
    await shoot(page, '02-address-review');
    await saveReview(page);
    await waitCount(page, `${live} channels`);
    await page.click('#channel-rows .channel-row:first-child button.channel');
    await page.waitForFunction(() => window.__ZORV_PLAYER__?.state === 'playing', null, { timeout: 60_000 });
    await shoot(page, '03-playing');
  });

  it('adds the largest real playlist by file and keeps a favourite', async () => {
    const before = Number((await count(page)).replace(/\D/g, ''));
    await openScanDialog(page);
    await page.setInputFiles('#playlist-file', join(DATA, 'playlists', 'all-streams.m3u'));
    await settled(page);
    assert.match(await page.textContent('#scan-status'), new RegExp(`^${largest.length} channels ready for review\\.`));
    await page.click('#scan-allow-http-file');
    await settled(page);
    await saveReview(page);
    await waitCount(page, `${(before + largest.length).toLocaleString('en-US')} channels`);
    const row = '#channel-rows .channel-row:nth-child(2)';
    favorite = await page.getAttribute(`${row} button.channel`, 'data-channel');
    await page.click(`${row} [data-channel-action="favorite"]`);
    await page.waitForSelector(`[data-channel-action="favorite"][data-channel-id="${favorite}"][aria-pressed="true"]:not([aria-busy])`);
    await page.fill('#search', 'GB News');
    await page.waitForFunction(() => /^GB News/.test(document.querySelector('#channel-rows .media-result-title')?.textContent ?? ''),
      null, { timeout: 30_000 });
    // The field's own Clear search button is the only one: the engine's built-in one, drawn at
    // the field's right end, is hidden, so that end shows only the field's background.
    assert.equal(await page.isVisible('#clear-search'), true);
    assert.equal(await brightPixels(page, '#search', 36), 0);
    await shoot(page, '04-search');
  });

  it('adds the real UK guide by address as a gzip file and shows what is on now beside its channels', async () => {
    for (const selector of ['#settings-button', '#settings-section', '[data-settings-section="advanced"]', '#advanced-guide-button']) {
      await page.click(selector);
    }
    await page.waitForFunction(() => document.getElementById('guide-dialog').open);
    await page.fill('#guide-source-name', 'Freeview');
    await page.fill('#guide-source-url', `${server.base}/uk-guide.xml.gz`);
    await page.check('#guide-source-http');
    await page.click('#guide-source-preview');
    await page.waitForFunction((want) => document.getElementById('guide-preview-summary').textContent.startsWith(want),
      `${guide.channels} guide channels · ${guide.programmes.length} programs.`, { timeout: 120_000 });
    await page.click('#guide-preview-save');
    await page.waitForFunction(() => /^Programs saved\. \d+ channels connected/.test(document.getElementById('guide-feedback').textContent),
      null, { timeout: 120_000 });
    await shoot(page, '05-guide-saved');
    await page.click('#guide-close');
    // The playlist's "GB News" (tvg-id GBNews.uk@SD) is the guide's GBNews.uk.
    const now = Date.now();
    const onNow = guide.programmes.find((p) => p.channel === 'GBNews.uk' && p.startMs <= now && now < p.stopMs);
    assert.ok(onNow, 'the moved guide covers now');
    await page.fill('#search', 'GB News');
    await page.waitForFunction(() => [...document.querySelectorAll('#channel-rows .channel-guide-current')].some((e) => /^Now: ./.test(e.textContent)),
      null, { timeout: 60_000 });
    const shown = await page.$$eval('#channel-rows .channel-row', (rows) => rows.map((row) => [
      row.querySelector('.media-result-title').textContent, row.querySelector('.channel-guide-current')?.textContent,
      row.querySelector('.channel-guide-next')?.textContent]));
    // The rows fill in their guide lines as they are drawn; every one drawn says what is on now.
    const drawn = shown.filter(([name, current]) => name.startsWith('GB News') && current);
    assert.ok(drawn.length > 0 && drawn.every(([, current, next]) => current === `Now: ${onNow.title}` && /^Next: .+ · .+/.test(next)),
      JSON.stringify(shown));
    await shoot(page, '06-now-next');
  });

  it('says plainly that no TV can be found without a local network, and that there is no microphone', async () => {
    await page.fill('#search', '');
    await page.click('#cast-button');
    await page.click('#cast-discover');
    await page.waitForFunction(() => /^No TVs can be found: this computer is not connected to a local network\./
      .test(document.getElementById('cast-status').textContent), null, { timeout: 30_000 });
    await shoot(page, '07-cast');
    await page.keyboard.press('Escape');
    const speech = await invokeValue(page, 'speech_capabilities');
    await page.click('#speech-control');
    if (speech.onDeviceAvailable) {
      await notice(page, /^No microphone is available: check that one is connected and the sound system is running/);
    } else {
      await notice(page, /^Voice search is unavailable\. Type your search instead\.$/);
    }
    await shoot(page, '08-voice');
  });

  it('keeps the channels, the favourite and the guide over a close and restart', async () => {
    const channels = await count(page);
    const sources = JSON.parse((await invokeValue(page, 'read_record_pair')).catalog).sources.map((s) => s.name).sort();
    await page.context().close();
    page = undefined;
    bridge.child.kill('SIGTERM');
    assert.deepEqual(await once(bridge.child, 'exit'), [0, null]);
    await launch();
    await waitCount(page, channels);
    const stored = JSON.parse((await invokeValue(page, 'read_record_pair')).preferences);
    assert.deepEqual(stored.favorites, [favorite]);
    assert.deepEqual(JSON.parse((await invokeValue(page, 'read_record_pair')).catalog).sources.map((s) => s.name).sort(), sources);
    await page.fill('#search', 'GB News');
    await page.waitForFunction(() => [...document.querySelectorAll('#channel-rows .channel-guide-current')].some((e) => /^Now: ./.test(e.textContent)),
      null, { timeout: 60_000 });
    await shoot(page, '09-restarted');
  });
});
