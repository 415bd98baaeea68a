import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PlayerSnapshot, Selection } from './controller';
import { admittedAddresses, ChannelHost, RepeatedBuffering } from './host';
import { refused, scriptedController } from './scripted_engine';

const live = (state: PlayerSnapshot['state'], url = 'https://a/1'): PlayerSnapshot => ({
  state,
  selection: { id: 'c', name: 'C', url },
  error: null,
  pauseReason: null,
});

describe('repeated buffering', () => {
  it('needs two entries into buffering within a minute after playing', () => {
    const detector = new RepeatedBuffering();
    const seen = [
      detector.observe(live('connecting'), true, 0),
      detector.observe(live('buffering'), true, 1_000), // before playing: not counted
      detector.observe(live('playing'), true, 2_000),
      detector.observe(live('buffering'), true, 3_000),
      detector.observe(live('playing'), true, 4_000),
      detector.observe(live('buffering'), true, 70_000), // the first entry is over a minute old
      detector.observe(live('playing'), true, 71_000),
      detector.observe(live('buffering'), true, 72_000),
    ];
    expect(seen).toEqual([false, false, false, false, false, false, false, true]);
  });

  it('starts over on a new source, a pause or when observation is not allowed', () => {
    const detector = new RepeatedBuffering();
    detector.observe(live('playing'), true, 0);
    detector.observe(live('buffering'), true, 1);
    detector.observe(live('playing', 'https://b/2'), true, 2);
    expect(detector.observe(live('buffering', 'https://b/2'), true, 3)).toBe(false);
    detector.observe(live('playing', 'https://b/2'), false, 4);
    expect(detector.observe(live('buffering', 'https://b/2'), true, 5)).toBe(false);
  });
});

describe('channel host', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('moves to another address after a failure, at most twice per selection', async () => {
    const started: Selection[] = [];
    const controller = scriptedController(() => refused, started);
    const host = new ChannelHost(controller, () => Date.now(), () => true);
    await host.select({ id: 'c', name: 'C', url: 'https://a/1' }, ['https://a/1', 'https://b/2', 'https://c/3']);
    await vi.advanceTimersByTimeAsync(1_000);
    // "access" fails at once; the host then tries the addresses without failures, twice.
    expect(started.map((selection) => selection.url)).toEqual(['https://a/1', 'https://b/2', 'https://c/3']);
    expect(await host.retryBest()).toBe(false);
    await expect(host.select({ id: 'c', name: 'C', url: 'x' }, Array.from({ length: 17 }, (_, i) => `u${i}`))).rejects.toThrow(
      'The channel has too many recovery sources.',
    );
  });

  it('leaves a failure of a selection it did not start (an account channel) alone', async () => {
    const started: Selection[] = [];
    const controller = scriptedController(() => refused, started);
    const host = new ChannelHost(controller, () => Date.now(), () => true);
    await host.select({ id: 'c', name: 'C', url: 'https://a/1' }, ['https://a/1', 'https://b/2']);
    await vi.advanceTimersByTimeAsync(1_000);
    started.length = 0;
    await controller.select({ id: 'account-x', name: 'Paid', url: 'http://127.0.0.1:4000/p' });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(started.map((selection) => selection.id)).toEqual(['account-x']);
  });

  it('in the background drops a select still choosing its address and lets the player go', async () => {
    const started: Selection[] = [];
    const controller = scriptedController(() => ({ type: 'progress' }), started);
    let answer: (resolved: { selection: Selection; urls: string[] }) => void = () => undefined;
    const resolve = () => new Promise<{ selection: Selection; urls: string[] }>((done) => (answer = done));
    const host = new ChannelHost(controller, () => Date.now(), () => true, resolve);
    const playing = { id: 'c', name: 'C', url: 'https://a/1' };
    const first = host.select(playing);
    answer({ selection: playing, urls: [playing.url] });
    await first;
    await vi.advanceTimersByTimeAsync(0);
    expect(controller.snapshot().state).toBe('playing');
    const pending = host.select({ id: 'd', name: 'D', url: 'https://d/1' });
    await host.suspend();
    answer({ selection: { id: 'd', name: 'D', url: 'https://d/1' }, urls: ['https://d/1'] });
    await pending;
    await vi.advanceTimersByTimeAsync(0);
    expect(started.map((selection) => selection.id)).toEqual(['c']);
    expect(controller.snapshot()).toMatchObject({ state: 'paused', pauseReason: 'background', selection: { id: 'c' } });
  });
});

describe('catalog admission', () => {
  const many = Array.from({ length: 17 }, (_, i) => `https://m/${i}`);
  it.each([
    ['a removed or missing channel', undefined, 'https://a/1', 'The channel is no longer available in this catalog.'],
    ['a channel without addresses', { urls: [] }, 'https://a/1', 'The channel is no longer available in this catalog.'],
    ['an address the channel dropped', { urls: ['https://a/2'] }, 'https://a/1', 'The stream is no longer admitted for this channel.'],
    ['more than 16 addresses', { urls: many }, 'https://m/3', 'The channel has too many recovery sources.'],
  ])('refuses %s', (_, channel, url, text) => {
    expect(() => admittedAddresses(channel, url)).toThrow(text);
  });

  it('puts the chosen address first, then the others in catalog order without repeats', () => {
    expect(admittedAddresses({ urls: ['https://a/1', 'https://a/2', 'https://a/3', 'https://a/1'] }, 'https://a/2'))
      .toEqual(['https://a/2', 'https://a/1', 'https://a/3']);
  });

  it('plays nothing for a channel removed since the list was drawn, and the catalog order otherwise', async () => {
    const started: Selection[] = [];
    const controller = scriptedController(() => ({ type: 'progress' }), started);
    const catalog = new Map([['c', { urls: ['https://a/1', 'https://b/2'] }]]);
    const host = new ChannelHost(controller, () => Date.now(), () => true, undefined, (id) => catalog.get(id));
    await expect(host.select({ id: 'gone', name: 'Gone', url: 'https://a/1' })).rejects.toThrow(
      'The channel is no longer available in this catalog.',
    );
    await expect(host.select({ id: 'c', name: 'C', url: 'https://z/9' })).rejects.toThrow(
      'The stream is no longer admitted for this channel.',
    );
    expect(started).toEqual([]);
    // The caller's own list of alternates does not widen what the catalog admits.
    await host.select({ id: 'c', name: 'C', url: 'https://b/2' }, ['https://b/2', 'https://x/evil']);
    expect(started.map((selection) => selection.url)).toEqual(['https://b/2']);
    await host.selectUnlisted({ id: 'test', name: 'Test', url: 'https://t/1' });
    expect(started.map((selection) => selection.id)).toEqual(['c', 'test']);
  });
});
