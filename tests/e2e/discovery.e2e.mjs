// The discovery commands end to end: the page of the real zorvex --serve, in headless Chromium,
// downloads a playlist from a loopback server this test starts.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';
import { bins, launchBrowser, startBridge } from './support.mjs';

const playlist = '\uFEFF#EXTM3U\n#EXTINF:-1 tvg-id="one.example",One\nhttp://127.0.0.1/one.m3u8\n';

describe('fetch_playlist through the browser bridge', () => {
  let browser;
  let bridge;
  let server;
  let base;
  before(async () => {
    server = createServer((request, response) => {
      if (request.url === '/list.m3u') {
        response.writeHead(200, { 'Content-Type': 'audio/x-mpegurl' });
        response.end(playlist);
      } else {
        response.writeHead(404);
        response.end('missing');
      }
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    base = `http://127.0.0.1:${server.address().port}`;
    browser = await launchBrowser();
    bridge = await startBridge(bins.zorvex);
  });
  after(async () => {
    await browser?.close();
    await bridge?.stop();
    server?.close();
  });

  it('answers the playlist text, and a plain code for a missing one', async () => {
    const page = await (await browser.newContext()).newPage();
    await page.goto(bridge.address);
    await page.waitForFunction(() => window.__ZORVEX_INSTALLED__ === true);
    const invoke = (args) =>
      page.evaluate(
        (callArgs) =>
          window.__ZORVEX_SHELL__.invoke('fetch_playlist', callArgs).then(
            (value) => ({ ok: true, value }),
            (error) => ({ ok: false, error }),
          ),
        args,
      );
    assert.deepEqual(await invoke({ url: `${base}/list.m3u`, allowHttp: true, requestId: 'e2e-1' }), {
      ok: true,
      value: playlist,
    });
    assert.deepEqual(await invoke({ url: `${base}/gone.m3u`, allowHttp: true, requestId: 'e2e-2' }), {
      ok: false,
      error: 'http-404',
    });
    assert.deepEqual(await invoke({ url: `${base}/list.m3u`, allowHttp: false, requestId: 'e2e-3' }), {
      ok: false,
      error: 'url-policy-refused',
    });
    await page.context().close();
  });
});
