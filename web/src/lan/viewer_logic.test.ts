import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  SHOWN_MATCHES,
  TEXT,
  buttonRequest,
  controlBody,
  controlOutcome,
  decodeJson,
  isAbort,
  playbackStep,
  readChannels,
  readLimited,
  readRole,
  readState,
  requestFailure,
  searchChannels,
} from './viewer_logic';

const stream = (...pieces: string[]) =>
  new ReadableStream<Uint8Array>({
    start(controller) {
      for (const piece of pieces) controller.enqueue(new TextEncoder().encode(piece));
      controller.close();
    },
  });

describe('the state reply', () => {
  const good: Array<[unknown, { revision: number | null; mediaPath: string | null }]> = [
    [{ revision: null, mediaPath: null }, { revision: null, mediaPath: null }],
    [{ revision: 7, mediaPath: null }, { revision: 7, mediaPath: null }],
    [{ revision: 7, mediaPath: '/media/7/Ab_9-z' }, { revision: 7, mediaPath: '/media/7/Ab_9-z' }],
    [{ revision: Number.MAX_SAFE_INTEGER, mediaPath: null }, { revision: Number.MAX_SAFE_INTEGER, mediaPath: null }],
  ];
  it.each(good)('reads %j', (reply, expected) => expect(readState(reply)).toEqual(expected));

  const bad: unknown[] = [
    [], null, 'text', { revision: 0, mediaPath: null }, { revision: 1.5, mediaPath: null },
    { revision: Number.MAX_SAFE_INTEGER + 1, mediaPath: null }, { revision: '7', mediaPath: null },
    { revision: null, mediaPath: '/media/1/a' }, { revision: 7, mediaPath: '/media/8/abc' },
    { revision: 7, mediaPath: '/media/7/a.m3u8' }, { revision: 7, mediaPath: '/media/7/a?x' },
    { revision: 7, mediaPath: '/media/7/' }, { revision: 7, mediaPath: '/media/7/a/b' },
    { revision: 7, mediaPath: 'https://upstream.example/media/7/a' }, { revision: 7 },
  ];
  it.each(bad)('refuses %j as an unsupported channel state', (reply) => {
    expect(() => readState(reply)).toThrow(TEXT.badState);
  });
});

describe('what a state reply does to a viewer\'s playback', () => {
  it('starts once per revision, restarts on a new one, stops without media or while paused', () => {
    const replies = [
      { revision: 3, mediaPath: '/media/3/a' },
      { revision: 3, mediaPath: '/media/3/a' },
      { revision: 4, mediaPath: '/media/4/b' },
      { revision: 5, mediaPath: null },
    ];
    let remembered: number | null = null;
    const steps = replies.map((reply) => {
      const step = playbackStep(remembered, false, reply);
      if (step.kind !== 'keep') remembered = reply.revision;
      return step;
    });
    expect(steps).toEqual([
      { kind: 'start', mediaPath: '/media/3/a' },
      { kind: 'keep' },
      { kind: 'start', mediaPath: '/media/4/b' },
      { kind: 'stop' },
    ]);
    // A viewer that has not pressed Watch never starts playback.
    expect(playbackStep(null, true, { revision: 3, mediaPath: '/media/3/a' })).toEqual({ kind: 'stop' });
    // Watch forgets the revision, so the same reply then starts it.
    expect(playbackStep(null, false, { revision: 3, mediaPath: '/media/3/a' })).toEqual({ kind: 'start', mediaPath: '/media/3/a' });
  });
});

describe('the pairing replies', () => {
  it('takes only a known role', () => {
    expect(readRole({ role: 'viewer', viewerId: 'x' })).toBe('viewer');
    expect(readRole({ role: 'controller' })).toBe('controller');
    for (const reply of [{ role: 'Viewer' }, { role: 'admin' }, [], null, 'viewer']) {
      expect(() => readRole(reply)).toThrow(TEXT.badRole);
    }
  });

  it('takes a controller\'s channel list only when every entry holds', () => {
    expect(readChannels([{ id: 'a', name: 'One' }, { id: 'b', name: 'Two' }])).toEqual([{ id: 'a', name: 'One' }, { id: 'b', name: 'Two' }]);
    const many = Array.from({ length: 100_001 }, (_, i) => ({ id: `c${i}`, name: `Channel ${i}` }));
    expect(readChannels(many.slice(0, 100_000))).toHaveLength(100_000);
    const cases: Array<[unknown, string]> = [
      [many, TEXT.badChannels],
      [[{ id: 'a', name: '   ' }], TEXT.badChannels],
      [[{ id: '', name: 'One' }], TEXT.badChannels],
      [[{ id: 'x'.repeat(257), name: 'One' }], TEXT.badChannels],
      [[{ id: 'a', name: 'n'.repeat(161) }], TEXT.badChannels],
      [[{ id: 1, name: 'One' }], TEXT.badChannels],
      [{ id: 'a', name: 'One' }, TEXT.badChannels],
      [[{ id: 'a', name: 'One' }, { id: 'a', name: 'Again' }], TEXT.duplicateChannels],
    ];
    for (const [reply, text] of cases) expect(() => readChannels(reply)).toThrow(text);
  });
});

describe('the request routine\'s failures', () => {
  it('reads a body in pieces and refuses one past its limit', async () => {
    expect(new TextDecoder().decode(await readLimited(stream('{"a":', '1}'), 7))).toBe('{"a":1}');
    await expect(readLimited(stream('{"a":', '12}'), 7)).rejects.toThrow(TEXT.tooLarge);
    await expect(readLimited(null, 7)).rejects.toThrow(TEXT.incomplete);
  });

  it('decodes strict UTF-8 JSON only', () => {
    expect(decodeJson(new TextEncoder().encode('{"role":"viewer"}'))).toEqual({ role: 'viewer' });
    expect(() => decodeJson(new Uint8Array([0x7b, 0xff, 0x7d]))).toThrow(TEXT.unsupported);
    expect(() => decodeJson(new TextEncoder().encode('{"role":'))).toThrow(TEXT.unsupported);
  });

  it('says one text per failure, and keeps aborts silent', () => {
    const abort = new DOMException('x', 'AbortError');
    expect(isAbort(requestFailure(new Error(TEXT.refused), true, false))).toBe(true);
    expect(requestFailure(abort, false, true).message).toBe(TEXT.timeout);
    expect(isAbort(requestFailure(abort, false, false))).toBe(true);
    for (const text of [TEXT.expired, TEXT.refused, TEXT.incomplete, TEXT.tooLarge, TEXT.unsupported]) {
      expect(requestFailure(new Error(text), false, false).message).toBe(text);
    }
    expect(requestFailure(new TypeError('Failed to fetch'), false, false).message).toBe(TEXT.failed);
    expect(requestFailure(new Error(TEXT.badState), false, false).message).toBe(TEXT.failed);
  });
});

describe('the controller', () => {
  it('numbers every command and carries the last revision seen, or 0', () => {
    expect(controlBody(1, null, { action: 'select', channelId: '  news  ' })).toEqual({ sequence: 1, revision: 0, action: 'select', channelId: 'news' });
    expect(controlBody(2, 9, { action: 'volume', volume: 0.35 })).toEqual({ sequence: 2, revision: 9, action: 'volume', volume: 0.35 });
    expect(controlBody(3, 9, { action: 'pause' })).toEqual({ sequence: 3, revision: 9, action: 'pause' });
    expect(controlBody(4, 9, buttonRequest('mute', 'false')!)).toEqual({ sequence: 4, revision: 9, action: 'mute', muted: false });
    expect(buttonRequest('mute', 'true')).toEqual({ action: 'mute', muted: true });
    expect(buttonRequest('stop', undefined)).toBeNull();
    expect(controlOutcome({ applied: true })).toBe(TEXT.applied);
    expect(controlOutcome({ applied: 'true' })).toBe(TEXT.notApplied);
  });

  it('lists the first 50 matches of a search and says how many there are', () => {
    const channels = [
      ...Array.from({ length: 120 }, (_, i) => ({ id: `n${i}`, name: `News ${i}` })),
      ...['Sport One', 'SPORT two', 'Motorsport'].map((name, i) => ({ id: `s${i}`, name })),
    ];
    const news = searchChannels(channels, 'news');
    expect(news.shown).toHaveLength(SHOWN_MATCHES);
    expect(news.line).toBe('Showing 50 of 120 matches. Type to narrow the list.');
    const sport = searchChannels(channels, 'Sport');
    expect(sport.shown.map((channel) => channel.id)).toEqual(['s0', 's1', 's2']);
    expect(sport.line).toBe('3 matching channels');
  });
});

describe('the page markup', () => {
  const folder = new URL('.', import.meta.url).pathname;
  const markup = readFileSync(`${folder}viewer.html`, 'utf8');
  const script = readFileSync(`${folder}viewer.ts`, 'utf8');

  it('holds every element the script looks up, and loads the library before the script', () => {
    const ids = [...script.matchAll(/byId<\w+>\('([a-z]+)'\)/g)].map((match) => match[1]!);
    expect(ids.length).toBeGreaterThan(10);
    for (const id of ids) expect(markup).toContain(`id="${id}"`);
    expect(markup.indexOf('src="/hls.js"')).toBeGreaterThan(0);
    expect(markup.indexOf('src="/hls.js"')).toBeLessThan(markup.indexOf('src="/viewer.js"'));
    // The page runs under a policy that refuses inline scripts and styles.
    expect(markup).not.toMatch(/<script>|style=|<style/);
  });
});
