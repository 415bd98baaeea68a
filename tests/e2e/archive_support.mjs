// What the archive end-to-end tests share: an H.264/AAC MP4 made for the run, a loopback HTTPS
// stand-in for the archive's site and storage node and for the public providers' services (the
// program reaches it through VYT_TEST_ARCHIVE_PROVIDER_PORT and _CA).
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { mkdtempSync, readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { invokeValue, makeCertificate } from './support.mjs';

const run = promisify(execFile);

export const ARCHIVE_NODE = 'ia800204.us.archive.org';
const HOSTS = ['archive.org', ARCHIVE_NODE, 'images-api.nasa.gov', 'images-assets.nasa.gov', 'www.loc.gov', 'tile.loc.gov'];

/**
 * A scratch directory with "media.mp4" (40 seconds of moving test picture with sound, its index
 * first so a player can start from any range; grainy, so its 13 MB outgrow what a player reads
 * ahead and a seek far into it asks for a new range) and a self-signed certificate for the hosts
 * above.
 */
export async function makeArchiveScratch() {
  const dir = mkdtempSync(join(tmpdir(), 'zorvex-archive-e2e-'));
  await Promise.all([
    run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
      '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=40', '-f', 'lavfi', '-i', 'sine=frequency=500:sample_rate=48000:duration=40',
      '-vf', 'noise=alls=40:allf=t', '-c:v', 'libx264', '-preset', 'ultrafast', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-g', '25',
      '-b:v', '2500k', '-maxrate', '2500k', '-bufsize', '2500k',
      '-c:a', 'aac', '-b:a', '64k', '-shortest', '-movflags', '+faststart', '-f', 'mp4', join(dir, 'media.mp4')]),
    makeCertificate(dir, 'archive.org', HOSTS.map((host) => `DNS:${host}`)),
  ]);
  return dir;
}

/** One answer of `body` for the Range header `range` (single, open-ended or suffix ranges). */
function rangeReply(request, response, body, type) {
  const headers = { 'Content-Type': type, 'Accept-Ranges': 'bytes' };
  const range = /^bytes=(\d*)-(\d*)$/.exec(request.headers.range ?? '');
  if (!request.headers.range) {
    response.writeHead(200, { ...headers, 'Content-Length': body.length });
    return response.end(request.method === 'HEAD' ? undefined : body);
  }
  let start;
  let end;
  if (range && range[1] !== '') {
    start = Number(range[1]);
    end = range[2] === '' ? body.length - 1 : Math.min(Number(range[2]), body.length - 1);
  } else if (range && range[2] !== '') {
    start = Math.max(0, body.length - Number(range[2]));
    end = body.length - 1;
  }
  if (start === undefined || start > end || start >= body.length) {
    response.writeHead(416, { 'Content-Range': `bytes */${body.length}` });
    return response.end();
  }
  response.writeHead(206, { ...headers, 'Content-Length': end - start + 1, 'Content-Range': `bytes ${start}-${end}/${body.length}` });
  return response.end(request.method === 'HEAD' ? undefined : body.subarray(start, end + 1));
}

/** The metadata document of an Internet Archive item with one H.264 file of `media`. */
export function itemDocument({ id, title, year, fileName, fileTitle, media }) {
  return {
    d1: ARCHIVE_NODE, server: ARCHIVE_NODE, files_count: 1,
    metadata: { identifier: id, mediatype: 'movies', title, year: String(year), type: 'movie' },
    files: [{
      name: fileName, format: 'h.264', size: String(media.length), length: '40.0', title: fileTitle,
      sha1: createHash('sha1').update(media).digest('hex'),
    }],
  };
}

/** The "Item Tile" picture entry of an item's file list for `bytes` named `name` ("__ia_thumb.jpg" or ".png"). */
export const tileEntry = (name, bytes) => ({ name, format: 'Item Tile', size: String(bytes.length) });

/**
 * The answer of the item part `part` of `document` at the paged metadata service ("metadata",
 * "files_count", "item_last_updated", "workable_servers", "dir", "files/N", or "files" with the
 * page's "start" and "count" in `query`); undefined for another part.
 */
function itemPart(document, part, query) {
  const servers = [document.d1, document.d2, document.server].filter((host, i, all) => host && all.indexOf(host) === i);
  const single = /^files\/([0-9]+)$/.exec(part);
  if (single) return document.files[Number(single[1])] ?? null;
  const start = Number(query.get('start'));
  return {
    metadata: document.metadata,
    files_count: document.files_count,
    item_last_updated: document.item_last_updated ?? 1700000000,
    workable_servers: servers,
    dir: `/7/items/${document.metadata.identifier}`,
    files: document.files.slice(start, start + Number(query.get('count'))),
  }[part];
}

/** A NASA search page of video records, and the asset list of one of them. */
const nasaRecord = ({ id, title }) => ({
  href: `https://images-assets.nasa.gov/video/${id}/collection.json`,
  data: [{ nasa_id: id, media_type: 'video', title, keywords: ['moon'], date_created: '1969-07-16T13:32:00Z', rights: 'Public domain' }],
});
const nasaAssets = (id) => ({
  collection: { href: `https://images-api.nasa.gov/asset/${id}`, items: [{ href: `https://images-assets.nasa.gov/video/${id}/${id}~orig.mp4` }] },
});

/**
 * The loopback HTTPS stand-in: the archive's metadata service and download paths for `items`
 * (documents made by itemDocument, with their media; the archive's search lists, on one page,
 * those with a word of their title quoted in the query), the NASA search and asset lists for
 * `nasa` records (their media is `media` too), and an empty Library of Congress search. An item
 * is also served in parts and file pages; with `oversize` its whole document is over the
 * service's 2 MiB answer limit, so the program reads it page by page; `pictures` maps more of
 * its file names to the { body, type } served for them. `seen` lists the paths asked, `asked`
 * the same with their queries; `offline` set true makes every request fail (503), as when the
 * network is gone.
 */
export async function startArchiveSite(scratch, { items = [], nasa = [], media }) {
  const site = { seen: [], asked: [], offline: false, port: 0, ca: join(scratch, 'ca.pem') };
  const json = (response, value) => response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(value));
  const server = createServer({ key: readFileSync(join(scratch, 'key.pem')), cert: readFileSync(site.ca) }, (request, response) => {
    const host = (request.headers.host ?? '').replace(/:\d+$/, '');
    const { pathname: path, search, searchParams } = new URL(request.url, 'https://x');
    site.seen.push(`${host}${path}`);
    site.asked.push(`${host}${path}${search}`);
    if (site.offline) return response.writeHead(503).end();
    if (host === 'archive.org' && path === '/advancedsearch.php') {
      const asked = (new URL(request.url, 'https://x').searchParams.get('q') ?? '').toLowerCase();
      const docs = items.filter((item) => item.document.metadata.title.toLowerCase().split(' ').some((word) => asked.includes(`"${word}"`)))
        .map((item, i) => ({ identifier: item.document.metadata.identifier, downloads: 1000 - i }));
      return json(response, { responseHeader: { status: 0 }, response: { numFound: docs.length, start: 0, docs } });
    }
    if (host === 'archive.org' || host === ARCHIVE_NODE) {
      for (const item of items) {
        const id = item.document.metadata.identifier;
        if (path === `/metadata/${id}`) {
          return json(response, item.oversize ? { ...item.document, reviews: [{ reviewbody: 'x'.repeat(2_200_000) }] } : item.document);
        }
        const part = path.startsWith(`/metadata/${id}/`) ? itemPart(item.document, path.slice(`/metadata/${id}/`.length), searchParams) : undefined;
        if (part !== undefined) return json(response, { result: part });
        if (path === `/download/${id}/${item.document.files[0].name}`) return rangeReply(request, response, item.media, 'video/mp4');
        const picture = item.pictures?.[path.slice(`/download/${id}/`.length)];
        if (path.startsWith(`/download/${id}/`) && picture) return rangeReply(request, response, picture.body, picture.type);
      }
    }
    if (host === 'images-api.nasa.gov' && path === '/search') return json(response, { collection: { items: nasa.map(nasaRecord) } });
    if (host === 'images-api.nasa.gov' && path.startsWith('/asset/')) return json(response, nasaAssets(path.slice('/asset/'.length)));
    if (host === 'images-assets.nasa.gov' && path.endsWith('~orig.mp4')) return rangeReply(request, response, media, 'video/mp4');
    if (host === 'www.loc.gov') return json(response, { results: [] });
    return response.writeHead(404).end();
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  site.port = server.address().port;
  site.close = () => {
    server.closeAllConnections();
    server.close();
  };
  return site;
}

/** The environment that sends the program's archive and provider requests to `site`. */
export function reachSite(session, site) {
  session.env.VYT_TEST_ARCHIVE_PROVIDER_PORT = String(site.port);
  session.env.VYT_TEST_ARCHIVE_PROVIDER_CA = site.ca;
}

/**
 * The Zorvtra library's online search for `text` on `page` until the title `name` is listed;
 * answers its row's title button (which holds the title's tile).
 */
export async function findOnline(page, text, name) {
  if ((await page.getAttribute('#app', 'data-content-library')) !== 'zorvtra') await page.click('#zorvtra-button');
  await page.fill('#search', text);
  await page.click('#zorvtra-online-search');
  const row = page.locator('.zv-archive-title-button', { has: page.locator('.zv-archive-title-name', { hasText: new RegExp(`^${name}`) }) });
  await row.waitFor({ timeout: 30_000 });
  return row;
}

/** Hands `take` each reply the page receives to `command`, with the request it answers. */
export function onReplies(page, command, take) {
  const sent = new Map();
  page.on('websocket', (socket) => {
    socket.on('framesent', ({ payload }) => {
      const message = JSON.parse(payload);
      if (message.kind === 'invoke' && message.cmd === command) sent.set(message.id, message.args.request);
    });
    socket.on('framereceived', ({ payload }) => {
      const message = typeof payload === 'string' ? JSON.parse(payload) : undefined;
      if (message?.kind === 'reply' && sent.has(message.id)) take(sent.get(message.id), message);
    });
  });
}

/**
 * The library's commands for a test to call on the page `page()` answers, as the page's catalog client sends them
 * (the request id inside `request` too): `catalogCall` (command, fields), and `queryLibrary`
 * (fields over the first page of every saved title).
 */
export function libraryCalls(page, prefix = 'e2e') {
  let ids = 0;
  const catalogCall = (command, fields) => {
    const id = `${prefix}-${command}-${(ids += 1)}`;
    return invokeValue(page(), command, { requestId: id, request: { schemaVersion: 1, ...fields, requestId: id } });
  };
  const queryLibrary = (fields = {}) => catalogCall('archive_query_catalog', {
    query: '', expectedRevision: null, offset: 0, pageSize: 50, decade: null, favoritesOnly: false, contentType: 'all', languageMode: 'all', ...fields,
  });
  return { catalogCall, queryLibrary };
}
