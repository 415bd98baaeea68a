// Refreshing saved playlists end to end: real zorvex --serve and its page in headless Chromium.
// From a source row: the playlist on a loopback server changes between refreshes: the second
// version drops a channel and adds two, and the list shows exactly the new set with the channels
// that stayed keeping their identities. Then the playlist answers 404: the refresh fails, says
// that the source kept its saved channels, and the list and the stored catalog are unchanged.
// From the main Refresh: the playlist is staged as the source's next snapshot, the core
// activates the checks, and only the activated entries' streams are requested; refreshed again
// with one entry changed, only that entry's stream is requested. The main Refresh also cleans
// up: a channel the playlist dropped whose stream is dead moves to the removed channels, but not
// while a stream plays; then the user is told to stop playback and refresh.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  expectRows, invokeValue, openLibrary, openSourceLibrary, outputDir, startCatalogBridge, useBrowser, useStreamServer,
} from './support.mjs';

const playlists = {
  first: ['Alpha News', 'Bravo Sports', 'Charlie Movies'],
  second: ['Bravo Sports', 'Charlie Movies', 'Delta Weather', 'Echo Kids'],
};
let served = 'first';
const streams = useStreamServer((request, response) => {
  if (request.url !== '/list.m3u' || served === 'gone') return false;
  const body = '#EXTM3U\n' + playlists[served]
    .map((name) => `#EXTINF:-1 group-title="News",${name}\n${streams.base}/live/${encodeURIComponent(name)}.ts\n`).join('');
  response.writeHead(200, { 'Content-Type': 'audio/x-mpegurl' });
  response.end(body);
  return true;
});

// One browser for every part of this file: each page has a fresh context of its own.
const shared = useBrowser();

describe('refreshing a saved playlist from its source row', () => {
  let bridge;
  let page;
  let source;

  before(async () => {
    source = { id: 'list', name: 'Loopback list', location: `${streams.base}/list.m3u`, kind: 'url', allowHttp: true };
    const channels = playlists.first.map((name, i) => ({
      id: `saved-${i}`, sourceId: 'list', name, category: 'News', urls: [`${streams.base}/live/${encodeURIComponent(name)}.ts`],
    }));
    ({ bridge, page } = await openSourceLibrary(shared.browser, source, channels));
  });
  after(async () => {
    await page?.context().close();
    await bridge?.stop();
  });

  const stored = async () => JSON.parse((await invokeValue(page, 'read_record_pair')).catalog).channels;
  const refreshFromRow = async (status) => {
    await page.click('#settings-button');
    await page.click('#settings-section');
    await page.click('[data-settings-section="advanced"]');
    await page.getByRole('button', { name: 'Refresh source Loopback list' }).click();
    await page.waitForFunction((text) => document.getElementById('source-refresh-status').textContent === text, status,
      { timeout: 60_000 });
    await page.keyboard.press('Escape');
  };

  it('shows the new set after the playlist added and removed channels', async () => {
    await expectRows(page, playlists.first, { anyOrder: true });
    served = 'second';
    await refreshFromRow('1 sources refreshed.');
    await expectRows(page, playlists.second, { anyOrder: true });
    const saved = await stored();
    assert.deepEqual(saved.map((c) => c.name).sort(), [...playlists.second].sort());
    // Channels that stayed keep the identity (and so the favourites and history) they had.
    assert.deepEqual(saved.filter((c) => c.id.startsWith('saved-')).map((c) => c.name).sort(), ['Bravo Sports', 'Charlie Movies']);
  });

  it('keeps every saved channel and says so when the playlist cannot be read', async () => {
    const before = await stored();
    served = 'gone';
    await refreshFromRow('0 sources refreshed; 1 failed and retained their saved channels.');
    assert.deepEqual(await stored(), before);
    await expectRows(page, playlists.second, { anyOrder: true });
    // The busy mark is cleared after a failure, so the sources can be refreshed again.
    assert.equal(await page.isEnabled('#refresh-button'), true);
  });
});

// Streams of the main Refresh's playlist answer under /tv/, so each request can be counted.
const packets = Buffer.alloc(188 * 20);
for (let i = 0; i < 20; i += 1) packets[i * 188] = 0x47;
const tvLists = {
  first: ['Alpha News', 'Bravo Sports', 'Charlie Movies'],
  second: ['Bravo Sports', 'Charlie Movies', 'Delta Weather'],
  third: ['Bravo Sports', 'Charlie Movies', 'Delta Weather'],
};
// In the third version only Delta Weather changed: its stream moved.
const moved = { third: { 'Delta Weather': 'Delta Weather Backup' } };
let tvServed = 'first';
const tvRequests = [];
const tvAddress = (name, version) => `${tv.base}/tv/${encodeURIComponent(moved[version]?.[name] ?? name)}.ts`;
const tv = useStreamServer((request, response) => {
  if (request.url.startsWith('/tv/')) {
    tvRequests.push(decodeURIComponent(request.url.slice(4, -3)));
    response.writeHead(200, { 'Content-Type': 'video/mp2t', 'Content-Length': packets.length });
    response.end(packets);
    return true;
  }
  if (request.url !== '/tv.m3u' || tvServed === 'gone') return false;
  response.writeHead(200, { 'Content-Type': 'audio/x-mpegurl' });
  response.end('#EXTM3U\n' + tvLists[tvServed].map((name) => `#EXTINF:-1 group-title="News",${name}\n${tvAddress(name, tvServed)}\n`).join(''));
  return true;
});

describe('the main Refresh in the installed application', () => {
  let bridge;
  let page;

  before(async () => {
    const source = { id: 'tv', name: 'Loopback TV', location: `${tv.base}/tv.m3u`, kind: 'url', allowHttp: true };
    const channels = tvLists.first.map((name, i) => ({ id: `tv-${i}`, sourceId: 'tv', name, category: 'News', urls: [tvAddress(name)] }));
    ({ bridge, page } = await openSourceLibrary(shared.browser, source, channels));
  });
  after(async () => {
    await page?.context().close();
    await bridge?.stop();
  });

  const stored = async () => JSON.parse((await invokeValue(page, 'read_record_pair')).catalog).channels;
  const snapshot = () => invokeValue(page, 'source_snapshot_status', { request: { schemaVersion: 1, sourceId: 'tv' }, requestId: `status-${Date.now()}` });
  const summary = () => invokeValue(page, 'read_scan_checkpoint_summary', { requestId: `summary-${Date.now()}` });
  const refreshAndSettle = async () => {
    await page.click('#refresh-button');
    await page.waitForFunction(() => {
      const scan = window.__ZORV_SCAN__;
      const status = document.getElementById('inline-scan-status').textContent;
      return !scan.busy && document.getElementById('inline-scan-stop').hidden && status !== '' && !status.startsWith('Reading');
    }, null, { timeout: 90_000 });
    return page.textContent('#inline-scan-status');
  };

  it('stages the changed playlist, activates its checks and checks only what the core activated', async () => {
    tvServed = 'second';
    tvRequests.length = 0;
    await refreshAndSettle();
    const staged = await snapshot();
    assert.deepEqual([staged.sourceRevision, staged.total, staged.staging], ['1', 3, null]);
    const saved = await summary();
    assert.equal(saved.checkpointStatus, 'valid');
    assert.equal(saved.unfinished, false);
    // Every activated candidate was checked, and nothing else: the dropped channel's stream is
    // asked for once only, by the cleanup that finds it still answers and so keeps it.
    assert.equal(saved.total, new Set(tvRequests.filter((name) => name !== 'Alpha News')).size);
    assert.equal(tvRequests.filter((name) => name === 'Alpha News').length, 1);
    assert.equal(tvRequests.includes('Delta Weather'), true);
    const preferences = JSON.parse((await invokeValue(page, 'read_record_pair')).preferences);
    assert.deepEqual(preferences.removedChannels, []);
    const channels = await stored();
    const idOf = (name) => channels.find((c) => c.name === name)?.id;
    assert.deepEqual([idOf('Bravo Sports'), idOf('Charlie Movies')], ['tv-1', 'tv-2']);
    assert.ok(idOf('Delta Weather') !== undefined && !idOf('Delta Weather').startsWith('tv-'));
  });

  it('checks only the entry that changed since the last refresh and keeps every identity', async () => {
    const before = await stored();
    tvServed = 'third';
    tvRequests.length = 0;
    await refreshAndSettle();
    assert.deepEqual([(await snapshot()).sourceRevision, (await summary()).unfinished], ['2', false]);
    // The two unchanged entries were checked by the previous refresh and are not asked again.
    assert.deepEqual([...new Set(tvRequests)], ['Delta Weather Backup']);
    // The check ran in the core's continue and was committed there, not in the page's recovery.
    assert.equal(await page.evaluate(() => window.__ZORV_BOUNDED_SCAN__.root.stage), 'native-acknowledged');
    const channels = await stored();
    const idOf = (list, name) => list.find((c) => c.name === name)?.id;
    for (const name of tvLists.third) assert.equal(idOf(channels, name), idOf(before, name), name);
    assert.deepEqual(channels.find((c) => c.name === 'Delta Weather').urls, [tvAddress('Delta Weather', 'third')]);
  });

  it('keeps every saved channel and says so when the playlist cannot be read', async () => {
    const before = await stored();
    const revision = (await snapshot()).sourceRevision;
    tvServed = 'gone';
    tvRequests.length = 0;
    assert.equal(await refreshAndSettle(), 'Sources could not be updated. Saved channels are retained.');
    assert.deepEqual(await stored(), before);
    assert.equal((await snapshot()).sourceRevision, revision);
    assert.deepEqual(tvRequests, []);
    assert.equal(await page.isEnabled('#refresh-button'), true);
  });
});

// The cleanup's playlist drops a channel whose stream is gone; /hold/ streams never answer, so a
// player started on one stays connecting.
const DEFERRED = 'Cleanup was deferred while playback was active. Stop playback and Refresh to clean up missing, unavailable channels.';
const cleanList = ['Kept One', 'Kept Two'];
const held = [];
const clean = useStreamServer((request, response) => {
  if (request.url.startsWith('/hold/')) {
    held.push(request);
    return true;
  }
  if (request.url !== '/clean.m3u') return false;
  response.writeHead(200, { 'Content-Type': 'audio/x-mpegurl' });
  response.end('#EXTM3U\n' + cleanList.map((name, i) => `#EXTINF:-1 group-title="News",${name}\n${clean.base}/live/${i}.ts\n`).join(''));
  return true;
});

describe('cleanup during the main Refresh', () => {
  let bridge;
  let page;
  const shots = join(outputDir, 'refresh-cleanup');

  before(async () => {
    mkdirSync(shots, { recursive: true });
    const source = { id: 'clean', name: 'Loopback cleanup', location: `${clean.base}/clean.m3u`, kind: 'url', allowHttp: true };
    const channels = [
      ...cleanList.map((name, i) => ({ id: `clean-${i}`, sourceId: 'clean', name, category: 'News', urls: [`${clean.base}/live/${i}.ts`] })),
      { id: 'clean-gone', sourceId: 'clean', name: 'Gone Dead', category: 'News', urls: [`${clean.base}/dead/gone.ts`] },
    ];
    bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [source], channels },
      preferences: { schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 300, muted: false, sources: [source] },
      requestId: 'seed-clean',
    });
    const address = new URL(bridge.address);
    address.searchParams.set('zorv-player-test', '1');
    page = await openLibrary(shared.browser, address.href);
  });
  after(async () => {
    for (const request of held) request.socket.destroy();
    await page?.context().close();
    await bridge?.stop();
  });

  const pair = async () => {
    const read = await invokeValue(page, 'read_record_pair');
    return { channels: JSON.parse(read.catalog).channels, removed: JSON.parse(read.preferences).removedChannels };
  };
  // Clicks Refresh and records every notice shown until the refresh settles.
  const refresh = async () => {
    await page.evaluate(() => {
      window.__cleanupNotices = [];
      const notice = document.getElementById('notice');
      new MutationObserver(() => window.__cleanupNotices.push(notice.textContent)).observe(notice, { childList: true, characterData: true, subtree: true });
    });
    await page.click('#refresh-button');
    await page.waitForFunction(() => {
      const status = document.getElementById('inline-scan-status').textContent;
      return !window.__ZORV_SCAN__.busy && document.getElementById('inline-scan-stop').hidden && status !== '' && !status.startsWith('Reading');
    }, null, { timeout: 90_000 });
    return page.evaluate(() => window.__cleanupNotices);
  };

  it('defers cleanup while a stream plays, tells the user, and removes nothing', async () => {
    await page.evaluate((url) => void window.__ZORV_PLAYER_TEST__.play({ id: 'clean-0', name: 'Kept One', url }, { allowHttp: true }),
      `${clean.base}/hold/stream.ts`);
    await page.waitForFunction(() => window.__ZORV_PLAYER__.state === 'connecting', null, { timeout: 10_000 });
    const notices = await refresh();
    // Still trying to play (a slow machine may already be reconnecting), so cleanup had to wait.
    assert.ok(['connecting', 'reconnecting'].includes(await page.evaluate(() => window.__ZORV_PLAYER__.state)),
      'playback ended before the refresh did');
    assert.deepEqual(notices.filter((text) => text.startsWith('Cleanup')), [DEFERRED]);
    await page.screenshot({ path: join(shots, 'deferred-1280x800.png') });
    await page.setViewportSize({ width: 360, height: 480 });
    await page.evaluate((text) => {
      const notice = document.getElementById('notice');
      notice.textContent = text;
      notice.hidden = false;
    }, DEFERRED);
    await page.screenshot({ path: join(shots, 'deferred-360x480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
    const { removed } = await pair();
    assert.deepEqual(removed, []);
    await expectRows(page, ['clean-0', 'clean-1', 'clean-gone'], { by: 'id', anyOrder: true });
  });

  it('moves the dropped channel with a dead stream to the removed channels once nothing plays', async () => {
    await page.evaluate(() => window.__ZORV_PLAYER_TEST__.stop());
    await page.waitForFunction(() => window.__ZORV_PLAYER__.state === 'idle', null, { timeout: 10_000 });
    const notices = await refresh();
    assert.ok(notices.some((text) => text.startsWith('1 missing, unavailable channel was removed. Restore removed channels in Settings.')),
      JSON.stringify(notices));
    const { channels, removed } = await pair();
    assert.deepEqual(removed, ['clean-gone']);
    // Kept channels keep their identities; the removed one stays restorable in the catalog.
    assert.deepEqual(channels.map((c) => c.id).sort(), ['clean-0', 'clean-1', 'clean-gone']);
    await expectRows(page, ['clean-0', 'clean-1'], { by: 'id', anyOrder: true });
  });
});
