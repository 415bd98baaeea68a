// A failing free channel end to end: two catalog channels carry the same programme in a published
// guide; the first one's stream is gone, the second plays. The real zorvex --serve page must tell
// the failure by its sentence, then move to the equivalent channel and play it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { invokeValue, launchBrowser, openLibrary, startCatalogBridge } from './support.mjs';
import { makeMedia, startMediaServer } from './player_media.mjs';

const run = promisify(execFile);

/** Runs SQL on the core's database while it runs (the core's writers wait for ours). */
async function sql(bridge, text) {
  const { stdout } = await run('sqlite3', ['-cmd', '.timeout 10000', join(bridge.home, 'data', 'zorv.sqlite3'), text]);
  return stdout.trim();
}

/** One published guide, fresh now, with one programme on air for the next half hour on `x1`. */
function guideSql(mapped) {
  const now = Date.now();
  const rows = mapped.map((id) => `('s','${id}','g1','x1')`).join(',');
  return [
    "INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms,published_revision) " +
      `VALUES('g1','Guide','https://guide.test/g.xml','url',0,1,${now - 1000},1);`,
    "INSERT INTO guide_channel VALUES('g1','x1','[]','x1');",
    'INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) ' +
      `VALUES('g1',1,'x1',${now - 600_000},${now + 1_800_000},'Evening news','evening news');`,
    `INSERT INTO guide_mapping VALUES ${rows};`,
  ].join('');
}

describe('a failing channel and its equivalent', () => {
  let browser;
  let bridge;
  let media;
  let server;

  before(async () => {
    media = await makeMedia();
    server = await startMediaServer(media);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await bridge?.stop();
    server?.close();
    media?.remove();
  });

  it('tells the failure by its sentence, then plays the channel that carries the same programme', async () => {
    const broken = server.stream('broken', 'nothing/index.m3u8');
    const working = server.stream('working', 'ts/index.m3u8');
    const source = { id: 's', name: 'Loopback', location: `${server.base}/list.m3u`, kind: 'url', allowHttp: true };
    const channel = (id, name, url) => ({ id, sourceId: 's', name, category: 'News', urls: [url], geography: { country: 'US' } });
    bridge = await startCatalogBridge(browser, {
      catalog: { schemaVersion: 1, sources: [source], channels: [channel('news-a', 'News One', broken), channel('news-b', 'News One HD', working)] },
      preferences: { schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: false, sources: [source] },
      requestId: 'player-fail-write-1',
    });
    await sql(bridge, guideSql(['news-a', 'news-b']));
    const page = await openLibrary(browser, bridge.address);
    page.on('pageerror', (error) => console.error('page error:', error.message));

    // The core names both channels for the failing one.
    const catalogRevision = await sql(bridge, 'SELECT catalog_revision FROM metadata');
    const set = await invokeValue(page, 'equivalent_live_channels', { query: { channelId: 'news-a', catalogRevision } });
    assert.deepEqual(set.candidates, ['news-a', 'news-b']);

    // Every sentence the overlay shows is kept: the failure is on screen only until recovery.
    await page.evaluate(() => {
      window.__overlaySeen = [];
      const title = document.getElementById('overlay-title');
      const message = document.getElementById('overlay-message');
      const keep = () => window.__overlaySeen.push([title.textContent, message.textContent]);
      const observer = new MutationObserver(keep);
      for (const element of [title, message]) observer.observe(element, { childList: true, characterData: true, subtree: true });
    });
    await page.locator('#channel-rows .channel-row .media-result-title', { hasText: /^News One$/ }).click();

    await page.waitForFunction(
      () => window.__ZORV_PLAYER__.state === 'playing' && window.__ZORV_PLAYER__.selection?.id === 'news-b',
      null,
      { timeout: 60_000, polling: 100 },
    ).catch(async (error) => {
      const [player, seen] = await page.evaluate(() => [{ ...window.__ZORV_PLAYER__ }, window.__overlaySeen]);
      throw new Error(`${error.message}\nplayer: ${JSON.stringify(player)}\noverlay: ${JSON.stringify(seen)}`);
    });
    const first = await page.evaluate(() => document.getElementById('video').currentTime);
    await page.waitForFunction((t) => document.getElementById('video').currentTime > t + 1.5, first, { timeout: 15_000 });

    const seen = await page.evaluate(() => window.__overlaySeen);
    assert.ok(
      seen.some(([title, message]) =>
        title === 'The stream was not found' &&
        message === 'The source could not find the requested stream. Refresh saved sources or choose another channel.'),
      `the failure was never told: ${JSON.stringify(seen)}`,
    );
    assert.ok(server.requests('broken') >= 1, 'the broken channel was never tried');
    const { selection } = await page.evaluate(() => JSON.parse(JSON.stringify(window.__ZORV_PLAYER__)));
    assert.deepEqual([selection.id, selection.name, selection.url], ['news-b', 'News One HD', working]);
  });
});
