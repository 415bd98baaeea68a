// Time to first frame: the program's player (HLS through the core's media sessions) against plain
// hls.js fetching the same loopback stream itself, in one run. Prints the medians in ms.
//   ZORVEX_BIN=build/src/lib/zorvex node tests/e2e/player_ttff.mjs [rounds]
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { bins, launchBrowser, startBridge } from './support.mjs';
import { makeMedia, startMediaServer } from './player_media.mjs';

const rounds = Number(process.argv[2] ?? 7);
const require = createRequire(import.meta.url);
const plainPage = `<!doctype html><video id="video" muted playsinline></video><script src="/hls.min.js"></script>
<script>
window.playPlain = (url) => new Promise((resolve, reject) => {
  const video = document.getElementById('video');
  const began = performance.now();
  const hls = new Hls({ enableWorker: true });
  video.requestVideoFrameCallback(() => { resolve(performance.now() - began); hls.destroy(); });
  hls.on(Hls.Events.ERROR, (_e, data) => data.fatal && reject(new Error(data.details)));
  hls.loadSource(url);
  hls.attachMedia(video);
  video.play().catch(() => undefined);
});
</script>`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const media = await makeMedia();
const server = await startMediaServer(media, {
  '/plain.html': { type: 'text/html; charset=utf-8', body: plainPage },
  '/hls.min.js': { type: 'text/javascript', body: readFileSync(require.resolve('hls.js/dist/hls.min.js')) },
});
const browser = await launchBrowser();
const bridge = await startBridge(bins.zorvex);
try {
  const ours = await (await browser.newContext()).newPage();
  const address = new URL(bridge.address);
  address.searchParams.set('zorv-player-test', '1');
  await ours.goto(address.href);
  await ours.waitForFunction(() => window.__ZORV_PLAYER_TEST__);
  await ours.click('#watch-title');
  const plain = await (await browser.newContext()).newPage();
  await plain.goto(`${server.base}/plain.html`);
  await plain.click('video', { force: true });
  const results = { player: [], plain: [] };
  for (let round = 0; round < rounds; round += 1) {
    const url = server.stream(`ttff${round}`, 'fmp4/master.m3u8');
    results.player.push(
      await ours.evaluate(
        (stream) =>
          new Promise((resolve) => {
            const video = document.getElementById('video');
            const began = performance.now();
            video.requestVideoFrameCallback(() => resolve(performance.now() - began));
            void window.__ZORV_PLAYER_TEST__.play({ id: 'ttff', name: 'TTFF', url: stream }, { allowHttp: true });
          }),
        url,
      ),
    );
    await ours.evaluate(() => window.__ZORV_PLAYER_TEST__.stop());
    results.plain.push(await plain.evaluate((stream) => window.playPlain(stream), server.stream(`plain${round}`, 'fmp4/master.m3u8')));
  }
  const line = (name) => `${name}: median ${median(results[name]).toFixed(0)} ms (${results[name].map((v) => v.toFixed(0)).join(', ')})`;
  console.log(`time to first frame over ${rounds} rounds\n${line('player')}\n${line('plain')}`);
} finally {
  await browser.close();
  await bridge.stop();
  server.close();
  media.remove();
}
