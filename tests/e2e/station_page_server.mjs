// A loopback https site for the station page: a certificate made for 127.0.0.1 at test time, a
// "station" page in one loud colour that reports every remote message it receives and every time
// it gets the focus, a second page, a page too busy to answer, a file to download
// and a plain http server that must never be asked. Every request is recorded.
import { once } from 'node:events';
import { createServer as createHttp } from 'node:http';
import { createServer as createHttps } from 'node:https';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeCertificate } from './support.mjs';

export const STATION_COLOUR = [230, 40, 200];
export const SECOND_COLOUR = [40, 210, 90];
export const STATION_TITLE = 'Loopback Station 7';

const rgb = ([r, g, b]) => `rgb(${r}, ${g}, ${b})`;

/** The station page: its left half links to `second` in a new window, its right half to `plain`. */
function stationPage(second, plain) {
  return `<!doctype html><html><head><title>${STATION_TITLE}</title><style>
html, body { margin: 0; height: 100%; background: ${rgb(STATION_COLOUR)}; }
a { position: fixed; top: 0; bottom: 0; width: 50%; }
#second { left: 0; } #plain { right: 0; }
</style></head><body>
<a id="second" href="${second}" target="_blank"></a><a id="plain" href="${plain}" target="_blank"></a>
<script>
window.addEventListener('focus', () => fetch('/focused'));
window.addEventListener('message', (event) => {
  const data = event.data;
  if (data && typeof data === 'object' && 'zorvRemote' in data) {
    fetch('/remote?cmd=' + encodeURIComponent(data.cmd) + '&token=' + encodeURIComponent(data.zorvRemote));
  }
});
</script></body></html>`;
}

const secondPage = `<!doctype html><html><head><title>Second page</title><style>
html, body { margin: 0; height: 100%; background: ${rgb(SECOND_COLOUR)}; }</style></head><body></body></html>`;

// Titled, but too busy to answer for a while once loaded.
const busyPage = `<!doctype html><html><head><title>Busy page</title></head><body><script>
setTimeout(() => { for (const end = Date.now() + 6000; Date.now() < end;); }, 300);
</script></body></html>`;

export async function startStationSite() {
  const dir = mkdtempSync(join(tmpdir(), 'zorvex-station-'));
  const { key, cert } = await makeCertificate(dir, '127.0.0.1', ['IP:127.0.0.1']);
  const requests = [];
  const plainRequests = [];
  const plain = createHttp((request, response) => {
    plainRequests.push(request.url);
    response.end('plain');
  });
  plain.listen(0, '127.0.0.1');
  await once(plain, 'listening');
  const plainAddress = `http://127.0.0.1:${plain.address().port}/plain`;
  let base = '';
  const server = createHttps({ key: readFileSync(key), cert: readFileSync(cert) }, (request, response) => {
    requests.push(request.url);
    const path = new URL(request.url, base).pathname;
    const html = (body) => {
      response.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      response.end(body);
    };
    if (path === '/station') return html(stationPage(`${base}/second`, plainAddress));
    if (path === '/second') return html(secondPage);
    if (path === '/busy') return html(busyPage);
    if (path === '/file.bin') {
      response.writeHead(200, { 'content-type': 'application/octet-stream', 'content-disposition': 'attachment; filename="file.bin"' });
      return response.end(Buffer.alloc(4096, 7));
    }
    response.writeHead(path === '/remote' || path === '/focused' ? 204 : 404);
    response.end();
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  base = `https://127.0.0.1:${server.address().port}`;
  return {
    base,
    certificate: cert,
    requests,
    plainRequests,
    /** The remote messages the station page reported, as {cmd, token}. */
    remotes: () => requests.filter((url) => url.startsWith('/remote?')).map((url) => Object.fromEntries(new URL(url, base).searchParams)),
    close() {
      server.close();
      plain.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
