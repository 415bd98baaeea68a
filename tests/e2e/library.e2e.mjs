// The channel library end to end: real zorvex --serve, a catalog of 100,000 channels written
// through the core, and the page's own list in headless Chromium reading it page by page.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chooseCategory, expectRows, openLibrary as openLibraryPage, startCatalogBridge, useBrowser } from './support.mjs';

const shared = useBrowser();
const COUNT = 100_000;
const shots = process.env.ZORVEX_LIBRARY_SHOTS;
if (shots) mkdirSync(shots, { recursive: true });

const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
const CATEGORIES = ['News', 'Sports', 'Movies', 'Music'];
const channels = Array.from({ length: COUNT }, (_, i) => ({
  id: `c-${String(i).padStart(6, '0')}`,
  sourceId: 's',
  name: `Channel ${String(i).padStart(6, '0')}`,
  category: CATEGORIES[i % CATEGORIES.length],
  urls: [`https://example.test/${i}.m3u8`],
}));
const preferences = {
  schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: false, sources: [source],
};

const openLibrary = (address, viewport) => openLibraryPage(shared.browser, address, viewport);

// A window of 1,400 px shows about 25 rows: every step's rows and the page read ahead of them fit
// in the three pages the list keeps, and each redraw lays out and rasterises a small window.
const WALK_HEIGHT = 1400;

// In the page: scrolls row `from` to the top, then on, reading every drawn row's channel in
// order until row `to`; reports the ids, the most rows the document held at once, and the steps
// and the time spent waiting. A row still waiting for its page is not read: the walk waits for
// the list to redraw (a loaded machine takes seconds to answer a page), fails at once when the
// list fails, and fails when a step reads nothing for a minute.
async function walkRows([from, to]) {
  const list = document.getElementById('channel-list');
  const rows = document.getElementById('channel-rows');
  const loaded = (row) => row.querySelector('button.channel');
  // The list draws in an animation frame after a scroll or a page read, replacing its rows: the
  // walk looks again when they have changed (and after a second without a change).
  let changed = false;
  let wake = () => undefined;
  const observer = new MutationObserver(() => { changed = true; wake(); });
  observer.observe(rows, { childList: true });
  const redrawn = () => new Promise((resolve) => {
    const timer = setTimeout(resolve, 1000);
    wake = () => { clearTimeout(timer); resolve(); };
    if (changed) wake();
  }).then(() => { changed = false; wake = () => undefined; });
  const state = () => {
    const drawn = [...rows.children].map((row) => `${row.dataset.index}${loaded(row) ? '' : '?'}`);
    return `list ${list.dataset.catalogState}${list.dataset.catalogFailure ? ` (${list.dataset.catalogFailure})` : ''}, `
      + `busy ${list.getAttribute('aria-busy')}, "${document.getElementById('channel-count').textContent}", `
      + `scrollTop ${list.scrollTop}, drawn (? unread) ${drawn.join(' ')}`;
  };
  const ids = [];
  const timing = { steps: 0, waitMs: 0 };
  let maxRows = 0;
  let next = from;
  let progressAt = Date.now();
  try {
    while (next < to) {
      const height = parseFloat(getComputedStyle(list).getPropertyValue('--channel-row-height'));
      list.scrollTop = next * height;
      timing.steps += 1;
      const waitFrom = performance.now();
      // Wait until every row from `next` on that is drawn has been read.
      for (const deadline = Date.now() + 10_000; Date.now() < deadline;) {
        await redrawn();
        if (list.dataset.catalogState === 'error') throw new Error(`the list failed at row ${next}: ${state()}`);
        const drawn = [...rows.children].filter((row) => Number(row.dataset.index) >= next);
        if (drawn.length > 0 && drawn.every(loaded)) break;
      }
      timing.waitMs += performance.now() - waitFrom;
      maxRows = Math.max(maxRows, rows.children.length);
      const fresh = [...rows.children].filter((row) => Number(row.dataset.index) >= next);
      const start = next;
      for (const row of fresh) {
        if (Number(row.dataset.index) !== next || next >= to || !loaded(row)) break;
        ids.push(loaded(row).dataset.channel);
        next += 1;
      }
      if (next > start) progressAt = Date.now();
      else if (Date.now() - progressAt > 60_000) throw new Error(`row ${next} was not read within a minute: ${state()}`);
    }
  } finally {
    observer.disconnect();
  }
  return { ids, maxRows, timing };
}

/**
 * Watches the page's page reads from before it loads: how long the core took to answer each
 * (in this process, so a loaded machine's whole delay), and every refusal the core sent.
 */
function watchPageReads(page) {
  const reads = { times: [], refused: [] };
  const asked = new Map();
  const parsed = (payload) => {
    try {
      return typeof payload === 'string' ? JSON.parse(payload) : null;
    } catch {
      return null;
    }
  };
  page.on('websocket', (socket) => {
    socket.on('framesent', ({ payload }) => {
      const frame = parsed(payload);
      if (frame?.kind === 'invoke' && frame.cmd === 'query_catalog_page') asked.set(frame.id, Date.now());
    });
    socket.on('framereceived', ({ payload }) => {
      const frame = parsed(payload);
      if (frame?.kind !== 'reply' || !asked.has(frame.id)) return;
      reads.times.push(Date.now() - asked.get(frame.id));
      if (frame.ok !== true) reads.refused.push(JSON.stringify(frame.error));
      asked.delete(frame.id);
    });
  });
  return reads;
}

const percentile = (sorted, share) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * share))];

const countText = (page) => page.textContent('#channel-count');
const shoot = (page, name) => (shots ? page.screenshot({ path: join(shots, name) }) : undefined);

describe('channel library over 100,000 saved channels', () => {
  const running = {};
  before(async () => {
    running.bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [source], channels }, preferences, requestId: 'library-write-1',
    });
  });
  after(async () => {
    await running.bridge?.stop();
  });

  it('scrolls from top to bottom through every channel once, holding a bounded number of rows', async (t) => {
    // Four windows walk a quarter each at the same time: the walk waits on frames and page reads
    // more than it computes.
    const quarters = [0, 1, 2, 3].map((q) => [q * COUNT / 4, (q + 1) * COUNT / 4]);
    // Every walk ends (and closes its page) before the test does, so a failed one leaves no
    // others scrolling on into the next tests.
    const settled = await Promise.allSettled(quarters.map(async ([from, to]) => {
      let reads;
      const page = await openLibraryPage(shared.browser, running.bridge.address, { width: 600, height: WALK_HEIGHT }, async (opened) => {
        reads = watchPageReads(opened);
      });
      try {
        assert.equal(await countText(page), `${COUNT.toLocaleString('en-US')} channels`);
        const walk = await page.evaluate(walkRows, [from, to]).catch((error) => {
          throw new Error(`${error.message}; the core refused: ${reads.refused.join(', ') || 'no page read'}`);
        });
        const times = [...reads.times].sort((a, b) => a - b);
        t.diagnostic(`rows ${from}-${to - 1}: ${walk.timing.steps} steps, ${Math.round(walk.timing.waitMs)} ms waiting; `
          + `${times.length} page reads, answered in ${percentile(times, 0.5)} ms (median), ${percentile(times, 0.95)} ms (95%), ${times.at(-1)} ms (most)`);
        return walk;
      } finally {
        await page.context().close();
      }
    }));
    const failed = settled.find((outcome) => outcome.status === 'rejected');
    if (failed) throw failed.reason;
    const walks = settled.map((outcome) => outcome.value);
    const ids = walks.flatMap((walk) => walk.ids);
    assert.equal(ids.length, COUNT);
    assert.deepEqual(ids, channels.map((c) => c.id));
    const maxRows = Math.max(...walks.map((walk) => walk.maxRows));
    assert.ok(maxRows <= WALK_HEIGHT / 60 + 12, `the document held ${maxRows} rows`);
  });

  it('narrows the list with search and a filter, and moves focus through rows with the arrow keys', async () => {
    const page = await openLibrary(running.bridge.address);
    if (shots) await page.screenshot({ path: join(shots, 'library-1280x800.png') });
    await page.fill('#search', 'channel 00012');
    await expectRows(page, channels.filter((c) => c.name.startsWith('Channel 00012')).map((c) => c.id), { by: 'id' });

    await chooseCategory(page, 'news');
    await expectRows(page, ['c-000120', 'c-000124', 'c-000128'], { by: 'id' });
    assert.equal(await page.getAttribute('#filter-bar [data-filter="news"]', 'aria-pressed'), 'true');

    await page.fill('#search', '');
    await chooseCategory(page, 'all');
    await page.waitForFunction(() => document.getElementById('channel-count').textContent === '100,000 channels');
    await page.waitForSelector('#channel-rows [data-index="0"] button.channel');
    await page.focus('#channel-rows [data-index="0"] button.channel');
    for (let i = 0; i < 12; i += 1) await page.keyboard.press('ArrowDown');
    await page.waitForFunction(() => document.activeElement?.dataset.channel === 'c-000012');
    await page.keyboard.press('ArrowUp');
    await page.waitForFunction(() => document.activeElement?.dataset.channel === 'c-000011');
    await page.keyboard.press('End');
    await page.waitForFunction(() => document.activeElement?.dataset.channel === 'c-099999', null, { timeout: 30_000 });
    await page.keyboard.press('Home');
    await page.waitForFunction(() => document.activeElement?.dataset.channel === 'c-000000', null, { timeout: 30_000 });
    await page.context().close();

    if (shots) {
      const small = await openLibrary(running.bridge.address, { width: 360, height: 480 });
      await small.screenshot({ path: join(shots, 'library-360x480.png') });
      await small.context().close();
    }
  });

  it('starts up through its stages to the 100,000 channels, and reads a favourite at the far end back after a reload', async () => {
    const page = await openLibrary(running.bridge.address);
    const startup = await page.evaluate(() => window.__ZORV_STARTUP__);
    assert.equal(startup.state, 'completed');
    assert.deepEqual(startup.pendingStages, []);
    assert.deepEqual(startup.stages.map((s) => s.stage), [
      'close-bridge', 'close-progress-listen', 'close-start-listen', 'close-blocked-listen', 'read-record-pair',
      'health-decode', 'preferences', 'apply-settings', 'capabilities', 'runtime-info', 'scan-checkpoint-summary', 'ready',
    ]);
    // This build has no device capabilities command; every other stage completes.
    assert.deepEqual(startup.stages.filter((s) => s.stage !== 'capabilities' && s.state !== 'completed').map((s) => s.stage), []);
    assert.equal(await countText(page), '100,000 channels');

    const star = '#channel-rows [data-channel-action="favorite"][data-channel-id="c-099999"]';
    const first = () => page.evaluate(() => document.querySelector('#channel-rows [data-index="0"] button.channel')?.dataset.channel);
    await page.focus('#channel-rows [data-index="0"] button.channel');
    await page.keyboard.press('End');
    await page.waitForFunction(() => document.activeElement?.dataset.channel === 'c-099999', null, { timeout: 30_000 });
    await page.click(star);
    // Once saved, the favourite moves to the top; the list keeps its neighbour where it was.
    await page.waitForFunction(() => document.querySelector('#channel-rows [data-index="99999"] button.channel')?.dataset.channel === 'c-099998',
      null, { timeout: 30_000 });

    await page.reload();
    await page.waitForFunction(() => document.getElementById('channel-list').dataset.catalogState === 'ready', null, { timeout: 60_000 });
    await page.waitForFunction(() => document.querySelector('#channel-rows [data-index="0"] button.channel'), null, { timeout: 30_000 });
    // Favourites come first in the whole list.
    assert.equal(await first(), 'c-099999');
    assert.equal(await page.getAttribute(star, 'aria-pressed'), 'true');
    await chooseCategory(page, 'favorites');
    await page.waitForFunction(() => document.getElementById('channel-count').textContent === '1 channel');
    await chooseCategory(page, 'favorites');
    await page.waitForFunction(() => document.getElementById('channel-count').textContent === '100,000 channels');

    // The other tests here read the list without favourites.
    await page.click(star);
    await page.waitForFunction(() => document.querySelector('#channel-rows [data-index="0"] button.channel')?.dataset.channel === 'c-000000',
      null, { timeout: 30_000 });
    await page.context().close();
  });

  it('lists the saved watch history under History, and a row there can leave it', async () => {
    const page = await openLibrary(running.bridge.address);
    const watched = ['c-000042', 'c-000005'];
    await page.evaluate((ids) => localStorage.setItem('zorv.watch-history.v1', JSON.stringify({
      schemaVersion: 1, scopes: [{ scope: 'free', entries: ids.map((id, i) => ({ id, watchedAtMs: 2000 - i })) }],
    })), watched);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('channel-list').dataset.catalogState === 'ready', null, { timeout: 60_000 });
    await chooseCategory(page, 'watched');
    await expectRows(page, watched, { by: 'id', anyOrder: true });
    const remove = page.locator('#channel-rows [data-channel-action="history-remove"][data-channel-id="c-000042"]');
    assert.equal(await remove.getAttribute('aria-label'), 'Remove Channel 000042 from History');
    await remove.click();
    await page.waitForFunction(() => document.getElementById('channel-count').textContent === '1 channel');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('zorv.watch-history.v1')));
    assert.deepEqual(stored.scopes[0].entries.map((entry) => entry.id), ['c-000005']);
    await chooseCategory(page, 'all');
    await page.waitForFunction(() => document.getElementById('channel-count').textContent === '100,000 channels');
    assert.equal(await page.locator('#channel-rows [data-channel-action="history-remove"]').count(), 0);
    await page.context().close();
  });

  it('says under History when the saved history cannot be read, and nowhere else', async () => {
    for (const viewport of [{ width: 1280, height: 800 }, { width: 360, height: 480 }]) {
      const page = await openLibrary(running.bridge.address, viewport);
      // A document with a member of its own is refused as a whole.
      await page.evaluate(() => localStorage.setItem('zorv.watch-history.v1', JSON.stringify({ schemaVersion: 1, scopes: [], note: 1 })));
      await page.reload();
      await page.waitForFunction(() => document.getElementById('channel-list').dataset.catalogState === 'ready', null, { timeout: 60_000 });
      await page.evaluate(() => {
        // The narrow layout offers the filters through its own dialog; the chip is the same control.
        document.querySelector('#filter-bar [data-filter="watched"]').click();
      });
      const failed = 'History could not be loaded or saved. Try again after reopening the app.';
      await page.waitForFunction((text) => {
        const empty = document.getElementById('list-empty');
        return empty.textContent === text && !empty.hidden;
      }, failed);
      await shoot(page, `history-failed-${viewport.width}x${viewport.height}.png`);
      await page.evaluate(() => document.querySelector('#filter-bar [data-filter="all"]').click());
      await page.waitForFunction(() => document.getElementById('channel-count').textContent === '100,000 channels');
      assert.notEqual(await page.textContent('#list-empty'), failed);
      await page.context().close();
    }
  });

  it('steps to the next and previous channel with the channel keys while watching, wrapping at the ends', async () => {
    const page = await openLibrary(running.bridge.address);
    const press = (key, repeat = false) =>
      page.evaluate(([name, held]) => document.dispatchEvent(new KeyboardEvent('keydown', { key: name, repeat: held, bubbles: true })), [key, repeat]);
    const selected = (id) => page.waitForFunction((want) => window.__ZORV_PLAYER__.selection?.id === want, id, { timeout: 30_000 });
    await press('ChannelUp');
    await selected('c-000000');
    await press('ChannelUp', true);
    await selected('c-000001');
    await press('MediaTrackPrevious');
    await selected('c-000000');
    // Down from the first channel wraps to the last of all 100,000, read from the core.
    await press('ChannelDown');
    await selected('c-099999');
    // The list scrolls to the channel it stepped to.
    await page.waitForSelector('#channel-rows button.channel[data-channel="c-099999"]');
    // With a dialog open the keys are left alone.
    await page.click('#settings-button');
    await press('ChannelUp');
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__ZORV_PLAYER__.selection?.id), 'c-099999');
    await page.context().close();
  });
});
