import { describe, expect, it } from 'vitest';
import { seededRandom } from './seeded_random';
import { parsePlaylistInWorker } from './parse_launcher';
import { handleParseMessage, handleParseRequest, replyMessages, type ParseReply } from './parser_worker';
import { WorkerDouble } from '../native/worker_double';

// A worker stand-in that answers through the real handler, or as told.
class FakeWorker extends WorkerDouble {
  posted: unknown[] = [];
  constructor(
    private readonly answer: 'handler' | 'error' | 'silent' | ((data: unknown) => unknown),
    // The messages that carry a reply, each answered in a task of its own.
    private readonly messages: (reply: unknown) => unknown[] = (reply) => [reply],
  ) {
    super();
  }
  postMessage(message: unknown) {
    this.posted.push(message);
    queueMicrotask(() => {
      const answer = this.answer;
      if (answer === 'error') this.emit('error', new Event('error'));
      else if (answer !== 'silent') {
        void Promise.resolve(answer === 'handler' ? handleParseMessage(message) : answer(message)).then((reply) =>
          this.messages(reply).forEach((part, at) => setTimeout(() => this.reply(part), at)));
      }
    });
  }
}

const TEXT = '#EXTM3U\n#EXTINF:-1,A\nhttps://a.example/1';

describe('parse launcher', () => {
  it('resolves with the reply and ends the worker', async () => {
    const worker = new FakeWorker('handler');
    const result = await parsePlaylistInWorker(TEXT, 'src', undefined, () => worker);
    expect(result.channels.map((c) => c.name)).toEqual(['A']);
    expect(worker.posted).toEqual([{ text: TEXT, sourceId: 'src' }]);
    expect([worker.terminated, worker.listening]).toEqual([1, 0]);
  });

  it('hands a chosen file to the worker, which reads it there', async () => {
    const worker = new FakeWorker('handler');
    const file = new Blob([TEXT]);
    const result = await parsePlaylistInWorker(file, 'src', undefined, () => worker);
    expect(result.channels.map((c) => c.name)).toEqual(['A']);
    expect(worker.posted).toEqual([{ text: file, sourceId: 'src' }]);
  });

  it('takes a reply posted in slices as the channels of all its slices, in order', async () => {
    const text = ['#EXTM3U', ...['A', 'B', 'C', 'D', 'E'].map((name, i) => `#EXTINF:-1,${name}\nhttps://a.example/${i}`)].join('\n');
    const worker = new FakeWorker('handler', (reply) => replyMessages(reply as ParseReply, 2));
    const result = await parsePlaylistInWorker(text, 'src', undefined, () => worker);
    expect(result.channels.map((c) => c.name)).toEqual(['A', 'B', 'C', 'D', 'E']);
    expect([worker.terminated, worker.listening]).toEqual([1, 0]);
  });

  const sliced = (drop: (messages: unknown[]) => unknown[]) => new FakeWorker('handler', (reply) => drop(replyMessages(reply as ParseReply, 1)));
  it.each([
    ['a failure reply', new FakeWorker('handler'), '#EXTM3U', 'The playlist contains no channels; the previous catalog was retained.'],
    ['a reply that counts a slice it never sent', sliced((messages) => messages.slice(1)), TEXT, 'Playlist worker failed.'],
    ['a sliced reply that holds channels of its own', sliced((messages) => [messages[0], handleParseRequest({ text: TEXT, sourceId: 'src' })]), TEXT, 'Playlist worker failed.'],
    ['a worker error', new FakeWorker('error'), TEXT, 'Playlist worker failed.'],
    ['a malformed reply', new FakeWorker(() => ({ ok: true })), TEXT, 'Playlist worker failed.'],
  ])('rejects on %s and ends the worker', async (_label, worker, text, message) => {
    await expect(parsePlaylistInWorker(text, 'src', undefined, () => worker)).rejects.toThrow(message);
    expect([worker.terminated, worker.listening]).toEqual([1, 0]);
  });

  it('ends the worker on abort and removes the abort listener', async () => {
    const worker = new FakeWorker('silent');
    const controller = new AbortController();
    const parse = parsePlaylistInWorker(TEXT, 'src', controller.signal, () => worker);
    controller.abort();
    await expect(parse).rejects.toMatchObject({ name: 'AbortError', message: 'Import canceled.' });
    expect([worker.terminated, worker.listening]).toEqual([1, 0]);
  });

  it('starts no worker when already aborted', async () => {
    let started = 0;
    const parse = parsePlaylistInWorker(TEXT, 'src', AbortSignal.abort(), () => {
      started += 1;
      return new FakeWorker('handler');
    });
    await expect(parse).rejects.toThrow('Import canceled.');
    expect(started).toBe(0);
  });
});


const PIECES = [
  '#EXTM3U', '#EXTINF:-1', '#EXTINF:', ' tvg-id="x"', ' group-title="a,b"', ' tvg-country="us"', ' tvg-state="US-NY"',
  ' tvg-region="n w"', ',', 'Name', '"', '\r', '\n', '\ufeff', ' ', '\t', 'https://a.example/', 'http://[::1]:8080/',
  'rtmp://h.example/x', 'rtmp://u@h', 'udp://@1.2.3.4', '[NO PUBLIC STREAM]', '#EXTVLCOPT:http-referrer=x', '%', 'é',
  '\ud800', '\u0000', 'x'.repeat(9_000), 'TVG-ID=a', '=', '-1.5',
];

const KNOWN_MESSAGES = new Set([
  'A source identity is required.', 'Playlist exceeds the 20 MiB limit.', 'Playlist metadata exceeds the line size limit.',
  'This file is not an extended M3U playlist.', 'An EXTINF entry has malformed quoted metadata.',
  'An EXTINF entry has an invalid duration.', 'An EXTINF entry has malformed attributes.',
  'An EXTINF entry repeats an attribute.', 'A channel entry is missing its stream URL.',
  'A stream URL has no EXTINF metadata.', 'The last channel entry has no stream URL.', 'A channel has an empty name.',
  'Playlist exceeds the 100,000 channel limit.', 'Only HTTP and HTTPS stream URLs are supported.',
  'A channel has an invalid stream URL.', 'The playlist contains no channels; the previous catalog was retained.',
]);

const encoder = new TextEncoder();

function checkReply(text: string) {
  const reply = handleParseRequest({ text, sourceId: 'src' });
  if (!reply.ok) {
    expect(KNOWN_MESSAGES).toContain(reply.message);
    return false;
  }
  const { channels } = reply.result;
  expect(channels.length).toBeGreaterThan(0);
  expect(channels.length).toBeLessThanOrEqual(100_000);
  const broken = channels.filter(
    (c) =>
      c.name.trim() === '' ||
      c.urls.length !== 1 ||
      !/^https?:\/\//.test(c.urls[0] as string) ||
      encoder.encode(c.urls[0]).length > 16_384,
  );
  expect(broken).toEqual([]);
  return true;
}

describe('parser worker entry under random input', () => {
  it('replies within the limits for random playlists', () => {
    const next = seededRandom(20_261_217);
    for (let run = 0; run < 400; run += 1) {
      const parts = ['#EXTM3U\n'];
      const count = Math.floor(next() * 60);
      for (let i = 0; i < count; i += 1) parts.push(PIECES[Math.floor(next() * PIECES.length)] as string);
      checkReply(parts.join(''));
    }
  });

  it('replies within the limits for mutations of a valid playlist', () => {
    const lines = ['#EXTM3U'];
    for (let i = 0; i < 30; i += 1) {
      lines.push(`#EXTINF:-1 tvg-id="c${i}" group-title="G,${i % 3}" tvg-country="us",Channel ${i}`, `https://h${i % 4}.example/${i}`);
    }
    const valid = lines.join('\n');
    expect(checkReply(valid)).toBe(true);
    const next = seededRandom(7);
    let accepted = 0;
    for (let run = 0; run < 400; run += 1) {
      let text = valid;
      const edits = 1 + Math.floor(next() * 4);
      for (let e = 0; e < edits; e += 1) {
        const at = Math.floor(next() * text.length);
        const piece = PIECES[Math.floor(next() * PIECES.length)] as string;
        const kind = next();
        if (kind < 0.4) text = text.slice(0, at) + piece + text.slice(at);
        else if (kind < 0.7) text = text.slice(0, at) + text.slice(at + 1 + Math.floor(next() * 40));
        else text = text.slice(0, at) + text.slice(at).replace(/\n/, '\r\n\n');
      }
      if (checkReply(text)) accepted += 1;
    }
    // Both outcomes must be exercised for the table to mean anything.
    expect(accepted).toBeGreaterThan(20);
    expect(accepted).toBeLessThan(400);
  });

  it('refuses the limits exactly at their edges', { timeout: 60_000 }, () => {
    const entries = (n: number) => {
      const parts = ['#EXTM3U'];
      for (let i = 0; i < n; i += 1) parts.push('#EXTINF:-1,C', `https://a.example/${i}`);
      return parts.join('\n');
    };
    expect(checkReply(entries(100_000))).toBe(true);
    expect(handleParseRequest({ text: entries(100_001), sourceId: 'src' })).toEqual({
      ok: false,
      message: 'Playlist exceeds the 100,000 channel limit.',
    });
    const big = `${entries(1)}\n${`#${'x'.repeat(16_000)}\n`.repeat(1_311)}`;
    expect(big.length).toBeGreaterThan(20_971_520);
    expect(handleParseRequest({ text: big, sourceId: 'src' })).toEqual({ ok: false, message: 'Playlist exceeds the 20 MiB limit.' });
  });
});
