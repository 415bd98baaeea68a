// Test media for the player end-to-end tests: ffmpeg makes H.264/AAC streams (what headless
// Chromium decodes), and a loopback server plays them as live sliding-window HLS, a raw MPEG-TS
// stream, and the broken sources whose failures the player must tell apart.
import { execFile } from 'node:child_process';
import { once } from 'node:events';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { closedPort, outputDir } from './support.mjs';

const run = promisify(execFile);
const SECONDS = 90;
const SEGMENT = 2;
const WINDOW = 6;
// A moving picture at a low rate: no check counts frames, and the media encodes in two thirds of
// the time it takes at 25. One key frame a segment.
const FRAME_RATE = 10;

const VIDEO = ['-f', 'lavfi', '-i', `testsrc2=size=640x360:rate=${FRAME_RATE}:duration=${SECONDS}`];
const tone = (frequency) => ['-f', 'lavfi', '-i', `sine=frequency=${frequency}:sample_rate=48000:duration=${SECONDS}`];
const H264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-g', String(FRAME_RATE * SEGMENT), '-keyint_min', String(FRAME_RATE * SEGMENT), '-sc_threshold', '0'];
const AAC = ['-c:a', 'aac', '-b:a', '96k', '-ac', '2'];
const hls = (type, dir) => ['-f', 'hls', '-hls_time', String(SEGMENT), '-hls_list_size', '0', '-hls_segment_type', type, ...(type === 'fmp4' ? ['-hls_fmp4_init_filename', 'init.mp4'] : []), '-hls_segment_filename', join(dir, type === 'fmp4' ? 'seg%03d.m4s' : 'seg%03d.ts'), join(dir, 'index.m3u8')];

async function ffmpeg(args) {
  await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { maxBuffer: 1 << 24 });
}

/** The entries of a media playlist that ffmpeg wrote: its map line and (duration, uri) pairs. */
function readPlaylist(path) {
  const lines = readFileSync(path, 'utf8').split('\n');
  const map = lines.find((line) => line.startsWith('#EXT-X-MAP'));
  const entries = [];
  lines.forEach((line, i) => {
    if (line.startsWith('#EXTINF:')) entries.push({ duration: line, uri: lines[i + 1] });
  });
  return { map, entries };
}

/** Writes every stream and the subtitle cues into `dir`. */
async function generateMedia(dir) {
  const sub = (name) => {
    const path = join(dir, name);
    mkdirSync(path, { recursive: true });
    return path;
  };
  await Promise.all([
    ffmpeg([...VIDEO, '-an', ...H264, ...hls('fmp4', sub('fmp4/v'))]),
    ffmpeg([...VIDEO, '-an', '-vf', 'scale=426:240', ...H264, '-b:v', '300k', ...hls('fmp4', sub('fmp4/v240'))]),
    ffmpeg([...tone(440), '-vn', ...AAC, ...hls('fmp4', sub('fmp4/a_en'))]),
    ffmpeg([...tone(660), '-vn', ...AAC, ...hls('fmp4', sub('fmp4/a_de'))]),
    ffmpeg([...VIDEO, ...tone(520), ...H264, ...AAC, '-shortest', ...hls('mpegts', sub('ts'))]),
    ffmpeg([...VIDEO, ...tone(520), ...H264, ...AAC, '-shortest', '-f', 'mpegts', join(dir, 'raw.ts')]),
  ]);
  const subs = sub('fmp4/subs');
  const cue = (s) => new Date(s * 1000).toISOString().slice(11, 23);
  for (let i = 0; i < Math.floor(SECONDS / SEGMENT); i += 1) {
    writeFileSync(
      join(subs, `cue${i}.vtt`),
      `WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n${cue(i * SEGMENT)} --> ${cue(i * SEGMENT + SEGMENT)}\nSecond ${i * SEGMENT}\n`,
    );
  }
}

/** The process id written in `lock`; 0 while it is being written or once it is gone. */
function lockOwner(lock) {
  try {
    return Number(readFileSync(lock, 'utf8')) || 0;
  } catch {
    return 0;
  }
}

function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

/**
 * The media, made once for every test of the run: encoding it costs about 14 processor seconds,
 * which a small machine running many test files would pay for each one. Kept beside the tests'
 * output under a name that changes with this file and with ffmpeg, so an edit makes it anew. The
 * first process makes it under a lock, in a directory of its own renamed into place when whole;
 * the others wait for it (a lock whose owner died is taken over).
 */
async function sharedMedia() {
  const { stdout: version } = await run('ffmpeg', ['-hide_banner', '-version']);
  const key = createHash('sha256').update(readFileSync(fileURLToPath(import.meta.url))).update(version).digest('hex').slice(0, 16);
  const root = join(outputDir, '..', 'media');
  const dir = join(root, key);
  const whole = () => existsSync(join(dir, 'whole'));
  mkdirSync(root, { recursive: true });
  const lock = join(root, `${key}.lock`);
  for (const deadline = Date.now() + 300_000; !whole();) {
    try {
      writeFileSync(lock, String(process.pid), { flag: 'wx' });
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
      const owner = lockOwner(lock);
      if (owner && !running(owner)) rmSync(lock, { force: true });
      if (Date.now() > deadline) throw new Error(`the test media in ${dir} was not made within 300 s`);
      await new Promise((resolve) => setTimeout(resolve, 250));
      continue;
    }
    try {
      if (whole()) break;
      const fresh = mkdtempSync(join(root, `${key}-`));
      await generateMedia(fresh);
      writeFileSync(join(fresh, 'whole'), '');
      rmSync(dir, { recursive: true, force: true });
      renameSync(fresh, dir);
    } finally {
      rmSync(lock, { force: true });
    }
  }
  return dir;
}

/** The media (shared, never changed by a test) and its playlists. */
export async function makeMedia() {
  const dir = await sharedMedia();
  const count = Math.floor(SECONDS / SEGMENT);
  const vtt = Array.from({ length: count }, (_, i) => ({ duration: `#EXTINF:${SEGMENT}.000000,`, uri: `cue${i}.vtt` }));
  const playlists = {
    'fmp4/v': readPlaylist(join(dir, 'fmp4/v/index.m3u8')),
    'fmp4/v240': readPlaylist(join(dir, 'fmp4/v240/index.m3u8')),
    'fmp4/a_en': readPlaylist(join(dir, 'fmp4/a_en/index.m3u8')),
    'fmp4/a_de': readPlaylist(join(dir, 'fmp4/a_de/index.m3u8')),
    'fmp4/subs': { map: undefined, entries: vtt },
    ts: readPlaylist(join(dir, 'ts/index.m3u8')),
  };
  // Shared with the other tests of the run: nothing to remove.
  return { dir, playlists, remove: () => undefined };
}

/** The served page with the player's test hook, in a fresh 1280x800 context of `browser`. */
export async function openPlayerPage(browser, bridge) {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  page.on('pageerror', (error) => console.error('page error:', error.message));
  const address = new URL(bridge.address);
  address.searchParams.set('zorv-player-test', '1');
  await page.goto(address.href);
  await page.waitForFunction(() => window.__ZORVEX_INSTALLED__ === true && window.__ZORV_PLAYER_TEST__);
  return page;
}

/** A loopback stream address where nothing listens. */
export async function deadAddress() {
  return `http://127.0.0.1:${await closedPort()}/live.m3u8`;
}

const MASTER = `#EXTM3U
#EXT-X-VERSION:7
#EXT-X-INDEPENDENT-SEGMENTS
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="English",LANGUAGE="en",DEFAULT=YES,AUTOSELECT=YES,CHANNELS="2",URI="a_en/index.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="Deutsch",LANGUAGE="de",DEFAULT=NO,AUTOSELECT=YES,CHANNELS="2",URI="a_de/index.m3u8"
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",NAME="English",LANGUAGE="en",DEFAULT=NO,AUTOSELECT=YES,URI="subs/index.m3u8"
#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360,CODECS="avc1.42c01e,mp4a.40.2",AUDIO="aud",SUBTITLES="subs"
v/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=426x240,CODECS="avc1.42c015,mp4a.40.2",AUDIO="aud",SUBTITLES="subs"
v240/index.m3u8
`;

/** A live window over a finished playlist: segments appear at real-time pace from `startedAt`. */
function liveWindow(playlist, startedAt, prefix = '') {
  const elapsed = (Date.now() - startedAt) / 1000;
  const available = Math.min(playlist.entries.length, WINDOW + Math.floor(elapsed / SEGMENT));
  const first = Math.max(0, available - WINDOW);
  const lines = ['#EXTM3U', '#EXT-X-VERSION:7', `#EXT-X-TARGETDURATION:${SEGMENT}`, `#EXT-X-MEDIA-SEQUENCE:${first}`];
  if (playlist.map) lines.push(playlist.map);
  for (const entry of playlist.entries.slice(first, available)) lines.push(entry.duration, prefix + entry.uri);
  return `${lines.join('\n')}\n`;
}

const TYPES = { '.m3u8': 'application/vnd.apple.mpegurl', '.ts': 'video/mp2t', '.m4s': 'video/iso.segment', '.mp4': 'video/mp4', '.vtt': 'text/vtt' };

/**
 * Serves the media. Every stream address starts with /s/<token>/ so that each test has its own
 * live clock; the token's first request starts it.
 *   /s/T/fmp4/master.m3u8   fMP4 HLS in 360p and 240p with two audio renditions and subtitles
 *   /s/T/ts/index.m3u8      HLS with MPEG-TS segments
 *   /s/T/raw.ts             a raw MPEG-TS stream sent at about real-time pace
 *   /s/T/bare.ts            the same stream as most IPTV servers send it: no CORS header and
 *                           a wrong type ("text/plain"; /s/T/bare-octet.ts: octet-stream)
 *   /s/T/nocors.ts          the same stream without a CORS header, under its right type
 *   /s/T/gone/index.m3u8    a live playlist whose segments answer 404
 *   /s/T/stall/index.m3u8   a live playlist whose segments never answer
 *   /s/T/blip/index.m3u8    a live playlist whose first segment request answers 404 once
 *   /page.html              a web page, not media
 * plus the `pages` given, by path: {type, body}. `requests(token)` counts a token's requests.
 */
export async function startMediaServer(media, pages = {}) {
  const clocks = new Map();
  const held = new Set();
  const blipped = new Set();
  const requested = new Map();
  const streaming = new Set(); // raw streams still being sent
  const server = createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const send = (status, type, body) => {
      response.writeHead(status, { 'Content-Type': type, 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' });
      response.end(body);
    };
    const extra = pages[url.pathname];
    if (extra) return send(200, extra.type, extra.body);
    if (url.pathname === '/page.html') return send(200, 'text/html; charset=utf-8', '<!doctype html><title>News</title><p>Welcome</p>');
    const match = /^\/s\/([\w-]+)\/(.+)$/.exec(url.pathname);
    if (!match) return send(404, 'text/plain', 'missing');
    const [, token, rest] = match;
    requested.set(token, [...(requested.get(token) ?? []), rest]);
    if (!clocks.has(token)) clocks.set(token, Date.now());
    const startedAt = clocks.get(token);
    if (rest === 'fmp4/master.m3u8') return send(200, TYPES['.m3u8'], MASTER);
    const playlist = /^(.+)\/index\.m3u8$/.exec(rest)?.[1];
    if (playlist === 'gone') return send(200, TYPES['.m3u8'], liveWindow(media.playlists.ts, startedAt, 'missing-'));
    if (playlist === 'blip') return send(200, TYPES['.m3u8'], liveWindow(media.playlists.ts, startedAt, 'blip-'));
    if (playlist === 'stall') return send(200, TYPES['.m3u8'], liveWindow(media.playlists.ts, startedAt, 'held-'));
    if (playlist && media.playlists[playlist]) return send(200, TYPES['.m3u8'], liveWindow(media.playlists[playlist], startedAt));
    if (rest.startsWith('gone/missing-')) return send(404, 'text/plain', 'no such segment');
    if (rest.startsWith('blip/blip-')) {
      // The first segment asked for is missing once, as when it left the live window.
      if (!blipped.has(token)) {
        blipped.add(token);
        return send(404, 'text/plain', 'left the window');
      }
      return send(200, TYPES['.ts'], readFileSync(join(media.dir, 'ts', rest.slice('blip/blip-'.length))));
    }
    if (rest.startsWith('stall/held-')) {
      held.add(response);
      response.on('close', () => held.delete(response));
      return undefined;
    }
    if (rest === 'raw.ts') {
      return streamRaw(join(media.dir, 'raw.ts'), response, streaming, { 'Content-Type': 'video/mp2t', 'Access-Control-Allow-Origin': '*' });
    }
    if (rest === 'nocors.ts') return streamRaw(join(media.dir, 'raw.ts'), response, streaming, { 'Content-Type': 'video/mp2t' });
    if (rest === 'bare.ts') return streamRaw(join(media.dir, 'raw.ts'), response, streaming, { 'Content-Type': 'text/plain' });
    if (rest === 'bare-octet.ts') return streamRaw(join(media.dir, 'raw.ts'), response, streaming, { 'Content-Type': 'application/octet-stream' });
    const file = join(media.dir, rest);
    if (!file.startsWith(media.dir) || rest.includes('..')) return send(404, 'text/plain', 'missing');
    let body;
    try {
      body = readFileSync(file);
    } catch {
      return send(404, 'text/plain', 'missing');
    }
    return send(200, TYPES[rest.slice(rest.lastIndexOf('.'))] ?? 'application/octet-stream', body);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    blipped: (token) => blipped.has(token),
    /** How many raw streams are still connected. */
    liveStreams: () => streaming.size,
    /** How many requests came under `token`. */
    requests: (token) => requested.get(token)?.length ?? 0,
    /** The paths asked for under `token`, in order. */
    requestedPaths: (token) => [...(requested.get(token) ?? [])],
    stream: (token, path) => `${base}/s/${token}/${path}`,
    close() {
      for (const response of held) response.destroy();
      server.closeAllConnections();
      server.close();
    },
  };
}

/** Sends the file in 100 ms slices at 1.5 times its average rate, then keeps the socket open. */
function streamRaw(path, response, streaming, headers) {
  const bytes = readFileSync(path);
  streaming.add(response);
  response.on('close', () => streaming.delete(response));
  response.writeHead(200, { ...headers, 'Cache-Control': 'no-store' });
  const slice = Math.ceil(((bytes.length / SECONDS) * 1.5) / 10 / 188) * 188;
  let at = 0;
  response.write(bytes.subarray(0, slice * 20)); // two seconds up front, as a live head-end would
  at = slice * 20;
  const timer = setInterval(() => {
    if (at >= bytes.length) return clearInterval(timer);
    response.write(bytes.subarray(at, at + slice));
    at += slice;
  }, 100);
  response.on('close', () => clearInterval(timer));
}
