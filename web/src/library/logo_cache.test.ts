import { describe, expect, it } from 'vitest';
import { REPLY_CHECKS } from '../native/commands';
import { base64Length, checkLogoReply, LogoCache, readLogos, type LogoImage, type LogoScope } from './logo_cache';

const PNG = 'iVBORw0KGgo='; // 8 bytes
function image(channelId: string, overrides: Partial<LogoImage> = {}): LogoImage {
  return {
    channelId, providerId: `p-${channelId}`, mimeType: 'image/png', width: 16, height: 16, byteLength: 8,
    dataUrl: `data:image/png;base64,${PNG}`, ...overrides,
  };
}
function reply(attempted: string[], images: LogoImage[], revision = '7'): Record<string, unknown> {
  return { schemaVersion: 1, catalogRevision: revision, attemptedChannelIds: attempted, images };
}

// A reply as the cache receives it: checked by the command map, then against the request.
const mapped = (value: unknown) => REPLY_CHECKS.channel_logos(value, { request: {} });
const checked = (value: unknown, asked: string[], revision: string) => checkLogoReply(mapped(value), asked, revision);

describe('logo replies', () => {
  it.each([
    ['', -1], ['QQ==', 1], ['QUI=', 2], ['QUJD', 3], ['QQ=', -1], ['Q===', -1], ['QU-D', -1], ['QUJD\n', -1],
  ])('measures Base64 %j as %d bytes', (text, bytes) => {
    expect(base64Length(text)).toBe(bytes);
  });

  it('accepts a reply that keeps every rule', () => {
    expect(checked(reply(['a', 'b'], [image('a')]), ['a', 'b'], '7').images).toHaveLength(1);
  });

  it.each([
    ['Base64 one byte short', reply(['a'], [image('a', { byteLength: 9 })])],
    ['another revision', reply(['a'], [image('a')], '8')],
    ['an image of a channel not attempted', reply(['b'], [image('a')])],
    ['a channel attempted that was not asked', reply(['a', 'z'], [])],
    ['an attempted id twice', reply(['a', 'a'], [])],
    ['two images of one channel', reply(['a', 'b'], [image('a'), image('a')])],
    ['a GIF', reply(['a'], [image('a', { mimeType: 'image/gif', dataUrl: `data:image/gif;base64,${PNG}` })])],
    ['a MIME type that differs from the address', reply(['a'], [image('a', { mimeType: 'image/jpeg' })])],
    ['too many pixels', reply(['a'], [image('a', { width: 1024, height: 257 })])],
    ['a zero width', reply(['a'], [image('a', { width: 0 })])],
    ['an empty provider id', reply(['a'], [image('a', { providerId: '' })])],
    ['an unknown member', { ...reply(['a'], []), extra: 1 }],
    ['an unknown image member', reply(['a'], [{ ...image('a'), url: 'x' } as LogoImage])],
    ['a missing member', { schemaVersion: 1, catalogRevision: '7', images: [] }],
    ['schema version 2', { ...reply(['a'], []), schemaVersion: 2 }],
    ['a revision given as a number', { ...reply(['a'], []), catalogRevision: 7 }],
    ['images that are no list', { ...reply(['a'], []), images: {} }],
  ])('refuses %s', (_name, value) => {
    expect(() => checked(value, ['a', 'b'], '7')).toThrow('Channel artwork could not be verified.');
  });

  it.each<[string, boolean, string[], string]>([
    ['no transport', false, ['a'], '7'],
    ['a revision that is not decimal', true, ['a'], 'r7'],
    ['no ids', true, [], '7'],
    ['33 ids', true, Array.from({ length: 33 }, (_, i) => `c${i}`), '7'],
    ['a repeated id', true, ['a', 'a'], '7'],
    ['an empty id', true, [''], '7'],
  ])('refuses before sending with %s', async (_name, withTransport, ids, revision) => {
    let sent = 0;
    const counted = withTransport ? async () => { sent += 1; return mapped(reply(ids, [], revision)); } : undefined;
    await expect(readLogos(counted, ids, revision, new AbortController().signal)).rejects.toThrow('Channel artwork could not be verified.');
    expect(sent).toBe(0);
  });
});

function fakeCore(logos: Record<string, boolean>) {
  const asked: string[][] = [];
  const signals: AbortSignal[] = [];
  let failing = false;
  const transport = async (command: string, args: Record<string, unknown>, signal: AbortSignal) => {
    signals.push(signal);
    expect(command).toBe('channel_logos');
    const request = args['request'] as { channelIds: string[]; expectedRevision: string; schemaVersion: number };
    expect(request.schemaVersion).toBe(1);
    asked.push(request.channelIds);
    if (failing) throw new Error('offline');
    return mapped(reply(request.channelIds, request.channelIds.filter((id) => logos[id]).map((id) => image(id)), request.expectedRevision));
  };
  return { transport, asked, signals, fail: (value: boolean) => { failing = value; } };
}

function setup(logos: Record<string, boolean>) {
  const core = fakeCore(logos);
  let now = 1_000_000;
  let scope: LogoScope | null = { key: '1:7', revision: '7' };
  let changes = 0;
  const cache = new LogoCache({
    readyScope: () => scope, changed: () => void (changes += 1), transport: core.transport, now: () => now,
  });
  return {
    cache, core,
    advance: (ms: number) => { now += ms; },
    setScope: (next: LogoScope | null) => { scope = next; },
    changes: () => changes,
    show: async (...ids: string[]) => { cache.visible(ids.map((id) => ({ id }))); await cache.settled(); },
  };
}

describe('logo cache', () => {
  it('asks only for visible rows, stores their images and redraws', async () => {
    const t = setup({ a: true, b: false });
    await t.show('a', 'b');
    expect(t.core.asked).toEqual([['a', 'b']]);
    expect(t.cache.get({ id: 'a' })).toBe(`data:image/png;base64,${PNG}`);
    expect(t.cache.get({ id: 'b' })).toBeNull();
    expect(t.changes()).toBe(1);
  });

  it('does not ask again within 5 minutes for a channel without a logo, and asks after', async () => {
    const t = setup({ a: true, b: false });
    await t.show('a', 'b');
    await t.show('c');
    await t.show('a', 'b');
    t.advance(299_999);
    await t.show('b');
    t.advance(1);
    await t.show('a', 'b');
    expect(t.core.asked).toEqual([['a', 'b'], ['c'], ['b']]);
  });

  it('backs off 60 seconds after a failed read', async () => {
    const t = setup({ a: true });
    t.core.fail(true);
    await t.show('a');
    t.core.fail(false);
    t.advance(59_999);
    await t.show('a', 'x');
    t.advance(1);
    await t.show('a');
    expect(t.core.asked).toEqual([['a'], ['x'], ['a']]);
    expect(t.cache.get({ id: 'a' })).not.toBeNull();
  });

  it('forgets every logo and back-off when the catalog revision changes', async () => {
    const t = setup({ a: true, b: false });
    await t.show('a', 'b');
    t.setScope({ key: '1:8', revision: '8' });
    expect(t.cache.get({ id: 'a' })).toBeNull();
    await t.show('a', 'b');
    expect(t.core.asked).toEqual([['a', 'b'], ['a', 'b']]);
    expect(t.cache.snapshot().images).toBe(1);
  });

  it('asks for nothing while logos may not be fetched', async () => {
    const t = setup({ a: true });
    t.setScope(null);
    await t.show('a');
    expect(t.core.asked).toEqual([]);
    expect(t.cache.get({ id: 'a' })).toBeNull();
  });

  it('keeps at most 32 images, dropping the oldest that are not visible', async () => {
    const ids = Array.from({ length: 40 }, (_, i) => `c${i}`);
    const t = setup(Object.fromEntries(ids.map((id) => [id, true])));
    await t.show(...ids.slice(0, 32));
    await t.show(...ids.slice(32), 'c0');
    expect(t.cache.snapshot()).toMatchObject({ images: 32, bytes: 32 * 8, inFlight: false });
    expect(t.cache.get({ id: 'c0' })).not.toBeNull();
    expect(t.cache.get({ id: 'c1' })).toBeNull();
    expect(t.cache.get({ id: 'c8' })).toBeNull();
    expect(t.cache.get({ id: 'c9' })).not.toBeNull();
    expect(t.core.asked[0]).toHaveLength(32);
  });

  it('only asks for the first 32 visible rows', async () => {
    const ids = Array.from({ length: 40 }, (_, i) => `c${i}`);
    const t = setup({});
    await t.show(...ids);
    expect(t.core.asked).toEqual([ids.slice(0, 32)]);
  });

  it('drops a logo that failed to draw and does not ask for it for 5 minutes', async () => {
    const t = setup({ a: true });
    await t.show('a');
    t.cache.rejected({ id: 'a' });
    expect(t.cache.get({ id: 'a' })).toBeNull();
    expect(t.changes()).toBe(2);
    await t.show('x');
    await t.show('a');
    expect(t.core.asked).toEqual([['a'], ['x']]);
  });

  it('drops a reply that arrives after the visible rows moved on', async () => {
    const t = setup({ a: true, b: true });
    t.cache.visible([{ id: 'a' }]);
    t.setScope({ key: '1:8', revision: '8' });
    t.cache.visible([{ id: 'b' }]);
    await t.cache.settled();
    expect(t.cache.get({ id: 'a' })).toBeNull();
    expect(t.cache.get({ id: 'b' })).not.toBeNull();
    expect(t.core.asked).toEqual([['a'], ['b']]);
  });

  it('cancels the running read when the visible rows change', async () => {
    const t = setup({ a: true, b: true });
    t.cache.visible([{ id: 'a' }]);
    t.cache.visible([{ id: 'b' }]);
    await t.cache.settled();
    expect(t.core.signals.map((signal) => signal.aborted)).toEqual([true, false]);
    expect(t.cache.get({ id: 'a' })).toBeNull();
    expect(t.core.asked).toEqual([['a'], ['b']]);
  });

  it('holds nothing after disposal', async () => {
    const t = setup({ a: true });
    await t.show('a');
    await t.cache.dispose();
    expect(t.cache.snapshot()).toEqual({ images: 0, bytes: 0, inFlight: false, visible: 0 });
    await t.show('a');
    expect(t.core.asked).toEqual([['a']]);
  });
});
