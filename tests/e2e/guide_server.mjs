// A guide made at test time and the loopback server that serves it: plain, as a gzip file or
// gzip-encoded, with an entity tag and a last-modified date (a matching conditional request gets
// 304), and on request a body that stops after its first bytes until the server closes.
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { gzipSync } from 'node:zlib';
import { after, before } from 'node:test';

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;

const escapeXml = (text) => text.replace(/[<>&"]/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;' })[c]);

/** XMLTV's time form: "20261219093000 +0000" (always written in UTC here). */
export function xmltvTime(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}${two(d.getUTCMonth() + 1)}${two(d.getUTCDate())}${two(d.getUTCHours())}` +
    `${two(d.getUTCMinutes())}${two(d.getUTCSeconds())} +0000`;
}

/**
 * A guide of `channels` ({id, names}) with one programme every `slotMinutes` on each, from the
 * slot boundary `hoursBefore` hours before `nowMs` to `hoursAfter` hours after it; every
 * programme has a stop, a title (`titlePrefix`, the channel and the slot), a category and, with
 * `descriptionBytes`, a description of about that size. Answers the document and its programmes
 * as the core should store them ({channel, startMs, stopMs, title, description, category}).
 */
export function makeGuide({
  channels, nowMs = Date.now(), slotMinutes = 30, hoursBefore = 1, hoursAfter = 24, titlePrefix = 'Show',
  descriptionBytes = 0,
}) {
  const slot = slotMinutes * MINUTE;
  const first = Math.floor((nowMs - hoursBefore * HOUR) / slot) * slot;
  const end = nowMs + hoursAfter * HOUR;
  const filler = 'A programme made for the test, one sentence after another. ';
  const programmes = [];
  const parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<tv generator-info-name="zorvex-e2e">\n'];
  for (const { id, names } of channels) {
    parts.push(`  <channel id="${escapeXml(id)}">\n`);
    for (const name of names) parts.push(`    <display-name lang="en">${escapeXml(name)}</display-name>\n`);
    parts.push('  </channel>\n');
  }
  for (const { id } of channels) {
    for (let start = first, n = 0; start < end; start += slot, n += 1) {
      const programme = {
        channel: id,
        startMs: start,
        stopMs: start + slot,
        title: `${titlePrefix} ${n} on ${id}`,
        description: descriptionBytes ? `${n}: ${filler.repeat(Math.ceil(descriptionBytes / filler.length))}`.slice(0, descriptionBytes).trimEnd() : null,
        category: n % 2 ? 'News' : 'Sports',
      };
      programmes.push(programme);
      parts.push(`  <programme start="${xmltvTime(start)}" stop="${xmltvTime(start + slot)}" channel="${escapeXml(id)}">\n`,
        `    <title lang="en">${escapeXml(programme.title)}</title>\n`,
        programme.description === null ? '' : `    <desc lang="en">${escapeXml(programme.description)}</desc>\n`,
        `    <category lang="en">${programme.category}</category>\n  </programme>\n`);
    }
  }
  parts.push('</tv>\n');
  return { xml: parts.join(''), programmes };
}

/** What a preview of `guide` must count: channels, programmes and its three instants. */
export function previewCounts(guide, channelCount) {
  const starts = guide.programmes.map((p) => p.startMs);
  const stops = guide.programmes.map((p) => p.stopMs).filter((s) => s !== null);
  return {
    channels: channelCount,
    programs: guide.programmes.length,
    firstStartMs: starts.length ? Math.min(...starts) : null,
    lastStartMs: starts.length ? Math.max(...starts) : null,
    lastKnownStopMs: stops.length ? Math.max(...stops) : null,
  };
}

export const LAST_MODIFIED = 'Fri, 18 Dec 2026 06:00:00 GMT';

/**
 * Serves guides on a loopback port for the test file. `guides.serve(path, xml, { form, stall })`
 * puts a document at `path`: form 'plain', 'gzip-file' (the body is a gzip file) or
 * 'gzip-encoding' (Content-Encoding: gzip); with `stall` the answer sends its headers and first
 * bytes and then nothing more. Every answer carries an entity tag of its body and a fixed
 * last-modified date; a request whose if-none-match names the tag (or, without one, whose
 * if-modified-since is that date) gets 304. `guides.requests` logs every request ({path,
 * headers, status}); `guides.arrived(path, count)` resolves once `count` requests reached `path`;
 * `guides.sent(path)` resolves when the next complete body on `path` has left.
 */
export function useGuideServer() {
  const documents = new Map();
  const waiters = [];
  const senders = new Map();
  const stalled = new Set();
  const guides = { base: undefined, requests: [] };

  guides.serve = (path, xml, { form = 'plain', stall = false } = {}) => {
    const text = Buffer.from(xml);
    const body = form === 'plain' ? text : gzipSync(text);
    const tag = `"${createHash('sha256').update(body).digest('hex').slice(0, 24)}"`;
    documents.set(path, { body, form, stall, tag });
  };
  guides.remove = (path) => documents.delete(path);
  guides.arrived = (path, count = 1) => new Promise((resolve) => {
    const check = () => guides.requests.filter((r) => r.path === path).length >= count;
    if (check()) resolve();
    else waiters.push({ check, resolve });
  });
  guides.sent = (path) => new Promise((resolve) => senders.set(path, resolve));
  guides.tag = (path) => documents.get(path)?.tag;

  function answer(request, response) {
    const path = new URL(request.url, 'http://localhost').pathname;
    const entry = { path, headers: { ...request.headers }, status: 404 };
    guides.requests.push(entry);
    for (const waiter of waiters.splice(0)) {
      if (waiter.check()) waiter.resolve();
      else waiters.push(waiter);
    }
    const document = documents.get(path);
    if (!document) {
      response.writeHead(404).end('gone');
      return;
    }
    const validators = { ETag: document.tag, 'Last-Modified': LAST_MODIFIED };
    const named = request.headers['if-none-match'];
    const since = request.headers['if-modified-since'];
    if ((named !== undefined && named === document.tag) || (named === undefined && since === LAST_MODIFIED)) {
      entry.status = 304;
      response.writeHead(304, validators).end();
      return;
    }
    entry.status = 200;
    const type = document.form === 'gzip-file' ? 'application/gzip' : 'application/xml';
    const headers = { ...validators, 'Content-Type': type, 'Content-Length': document.body.length };
    if (document.form === 'gzip-encoding') headers['Content-Encoding'] = 'gzip';
    response.writeHead(200, headers);
    if (document.stall) {
      stalled.add(response);
      response.on('close', () => stalled.delete(response));
      response.write(document.body.subarray(0, Math.min(64, document.body.length - 1)));
      return;
    }
    response.end(document.body, () => {
      const sent = senders.get(path);
      senders.delete(path);
      sent?.();
    });
  }

  let server;
  before(async () => {
    server = createServer(answer);
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    guides.base = `http://127.0.0.1:${server.address().port}`;
  });
  after(() => {
    for (const response of stalled) response.destroy();
    server?.closeAllConnections();
    server?.close();
  });
  return guides;
}
