import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PlayerController, type PlayerSnapshot, type Selection } from './controller';
import type { ControllerOptions, Engine, EngineEvent } from './engine';
import { statusFailure, type PlaybackFailure } from './failure';
import { ResourceLedger, type Clock } from './ledger';
import { SourceQuality, sourceKey } from './source_quality';

interface FakeEngine extends Engine {
  url?: string;
  report(event: EngineEvent): void;
  disposed: boolean;
}

function setup(onStart?: (engine: FakeEngine, selection: Selection) => void, options?: ControllerOptions) {
  const ledger = new ResourceLedger();
  const engines: FakeEngine[] = [];
  const clock: Clock = {
    now: () => Date.now(),
    setTimeout: (callback, ms) => setTimeout(callback, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
  const controller = new PlayerController(
    (report) => {
      const engine: FakeEngine = {
        report,
        disposed: false,
        async start(selection) {
          engine.url = selection.url;
          onStart?.(engine, selection);
        },
        pause: vi.fn(),
        resume: vi.fn(),
        setMuted: vi.fn(),
        setVolume: vi.fn(),
        async dispose() {
          engine.disposed = true;
        },
      };
      engines.push(engine);
      return engine;
    },
    clock,
    ledger,
    options,
  );
  const states: PlayerSnapshot[] = [];
  controller.subscribe((snapshot) => states.push(snapshot));
  return { controller, engines, states, ledger, last: () => states[states.length - 1]! };
}

const channel = (url = 'https://a.example/1.m3u8', extra: Partial<Selection> = {}): Selection => ({
  id: 'c1',
  name: 'One',
  url,
  ...extra,
});

const network: PlaybackFailure = { code: 'network', retryable: true, message: 'The stream connection failed.' };

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('player controller', () => {
  it.each([
    ['17 addresses', Array.from({ length: 17 }, (_, i) => `https://a.example/${i}`)],
    ['a different first address', ['https://b.example/x']],
    ['an empty address', ['https://a.example/1.m3u8', '']],
    ['no address', []],
  ])('refuses a recovery set of %s before any state changes', (_name, urls) => {
    const { controller, last } = setup();
    expect(() => controller.select(channel(), { urls })).toThrow('The channel recovery sources are invalid.');
    expect(last().state).toBe('idle');
  });

  it("passes the current engine's trace observations on with its selection, and drops a replaced engine's", async () => {
    const traced: unknown[] = [];
    const trace = { engine: (selection: Selection, event: string, values: unknown) => traced.push([selection.id, event, values]) };
    const { controller, engines } = setup(undefined, { trace });
    await controller.select(channel());
    const error = { transport: 'hls', detail: 'segment-error', code: 'network', httpStatus: 503 };
    engines[0]!.report({ type: 'trace', event: 'error', values: error });
    await controller.select(channel('https://b.example/2.m3u8', { id: 'c2' }));
    await vi.advanceTimersByTimeAsync(0);
    engines[0]!.report({ type: 'trace', event: 'recovery', values: { liveWindowRecoveries: 1 } });
    engines[1]!.report({ type: 'trace', event: 'recovery', values: { liveWindowRecoveries: 1, evidence: 'http' } });
    expect(traced).toEqual([
      ['c1', 'error', error],
      ['c2', 'recovery', { liveWindowRecoveries: 1, evidence: 'http' }],
    ]);
  });

  it('plays on progress and stops back to idle with nothing held', async () => {
    const { controller, engines, last, ledger } = setup();
    await controller.select(channel());
    expect(last().state).toBe('connecting');
    engines[0]!.report({ type: 'progress' });
    expect(last().state).toBe('playing');
    await controller.stop();
    expect(last()).toMatchObject({ state: 'idle', selection: null });
    expect(engines[0]!.disposed).toBe(true);
    const counts = ledger.snapshot().counts;
    expect(counts.controllerEngines + counts.controllerTimers).toBe(0);
  });

  it.each([
    [35_000, 35_000],
    [100_000, 45_000],
    [5_000, 20_000],
    [undefined, 20_000],
  ])('a start budget wish of %j fails after %i ms without progress', async (wish, budget) => {
    const { controller, last } = setup();
    await controller.select(channel(undefined, wish === undefined ? {} : { startupMs: wish }));
    await vi.advanceTimersByTimeAsync(budget - 1);
    expect(last().state).toBe('connecting');
    await vi.advanceTimersByTimeAsync(1);
    expect(last()).toMatchObject({
      state: 'failed',
      error: 'Playback did not start in time. Retry or choose another channel.',
      failure: { code: 'timeout', phase: 'startup-progress' },
    });
  });

  it('tries three addresses that fail at once and never a fourth in the same episode', async () => {
    const { controller, engines, last } = setup((engine) => queueMicrotask(() => engine.report({ type: 'error', failure: network })));
    const urls = ['https://a.example/1', 'https://b.example/2', 'https://c.example/3', 'https://d.example/4'];
    await controller.select(channel(urls[0]), { urls });
    await vi.advanceTimersByTimeAsync(2_000);
    expect(engines.map((engine) => engine.url)).toEqual(urls.slice(0, 3));
    expect(last()).toMatchObject({ state: 'failed', error: network.message });
  });

  it.each([
    ['access', statusFailure(403, undefined, 0), 1],
    ['policy', { code: 'policy', retryable: false, message: 'blocked' } as PlaybackFailure, 1],
    ['decode', { code: 'decode', retryable: false, message: 'no decode' } as PlaybackFailure, 2],
  ])('an %s failure with alternates starts %i engine(s)', async (_name, failure, starts) => {
    const { controller, engines } = setup((engine) => queueMicrotask(() => engine.report({ type: 'error', failure })));
    const urls = ['https://a.example/1', 'https://b.example/2'];
    await controller.select(channel(urls[0]), { urls });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(engines).toHaveLength(starts);
  });

  it('waits out Retry-After on a single address, or fails when the budget would end first', async () => {
    const busy = statusFailure(429, '10', Date.now());
    const first = setup((engine) => {
      if (first.engines.length === 1) queueMicrotask(() => engine.report({ type: 'error', failure: { ...busy, retryable: true } }));
    });
    await first.controller.select(channel());
    await vi.advanceTimersByTimeAsync(9_999);
    expect(first.engines).toHaveLength(1);
    expect(first.last().state).toBe('reconnecting');
    await vi.advanceTimersByTimeAsync(1);
    expect(first.engines).toHaveLength(2);

    const slow = { ...statusFailure(429, '30', Date.now()), retryable: true };
    const second = setup((engine) => queueMicrotask(() => engine.report({ type: 'error', failure: slow })));
    await second.controller.select(channel());
    await vi.advanceTimersByTimeAsync(0);
    expect(second.last().state).toBe('failed');
  });

  it('starts a new episode with fresh retries after progress', async () => {
    const { controller, engines, last } = setup();
    await controller.select(channel());
    engines[0]!.report({ type: 'error', failure: network });
    await vi.advanceTimersByTimeAsync(300);
    engines[1]!.report({ type: 'progress' });
    expect(controller.episode().endsAt).toBe(0);
    engines[1]!.report({ type: 'buffering' });
    expect(last().state).toBe('buffering');
    expect(controller.episode()).toMatchObject({ phase: 'buffering-progress', retries: 0 });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(last()).toMatchObject({ state: 'failed', failure: { phase: 'buffering-progress' } });
  });

  it('pausing while reconnecting releases the engine; resume selects again', async () => {
    const { controller, engines, last } = setup();
    await controller.select(channel());
    engines[0]!.report({ type: 'error', failure: network });
    expect(last().state).toBe('reconnecting');
    controller.pause();
    await vi.advanceTimersByTimeAsync(0);
    expect(last().state).toBe('paused');
    expect(engines[0]!.disposed).toBe(true);
    await controller.resume();
    expect(last().state).toBe('connecting');
    expect(engines).toHaveLength(2);
  });

  it('says "video" for on-demand titles and goes idle when one ends', async () => {
    const { controller, engines, states, last } = setup();
    await controller.select(channel(undefined, { playMode: 'on-demand' }));
    await vi.advanceTimersByTimeAsync(20_000);
    expect(last().error).toBe('Playback did not start in time. Retry or choose another video.');
    await controller.select(channel(undefined, { playMode: 'on-demand' }));
    engines[1]!.report({ type: 'progress' });
    engines[1]!.report({ type: 'ended' });
    await vi.advanceTimersByTimeAsync(0);
    expect(last().state).toBe('idle');
    expect(states.filter((s) => s.state === 'idle')).toHaveLength(2);
  });

  it('turns a live end into a reconnect and ignores a stale engine', async () => {
    const { controller, engines, last } = setup();
    await controller.select(channel());
    const stale = engines[0]!;
    await controller.select(channel('https://a.example/2'));
    stale.report({ type: 'progress' });
    expect(last().state).toBe('connecting');
    engines[1]!.report({ type: 'progress' });
    engines[1]!.report({ type: 'ended' });
    expect(last()).toMatchObject({ state: 'reconnecting', error: 'The live stream stopped. Reconnecting.' });
  });

  it('starts on the second address when the first one stalled twice', async () => {
    const { controller, engines } = setup();
    const urls = ['https://a.example/1', 'https://b.example/2'];
    await controller.select(channel(urls[0]), { urls });
    engines[0]!.report({ type: 'progress' });
    engines[0]!.report({ type: 'buffering' });
    engines[0]!.report({ type: 'progress' });
    engines[0]!.report({ type: 'buffering' });
    await controller.select(channel(urls[0]), { urls });
    await vi.advanceTimersByTimeAsync(0);
    expect(engines[1]!.url).toBe(urls[1]);
  });

  it('feeds decoded evidence of a playing source to source quality', async () => {
    const quality = new SourceQuality();
    const engines: FakeEngine[] = [];
    const controller = new PlayerController(
      (report) => {
        const engine = { report, disposed: false, start: async () => undefined, pause() {}, resume() {}, setMuted() {}, setVolume() {}, dispose: async () => undefined } as FakeEngine;
        engines.push(engine);
        return engine;
      },
      { now: () => Date.now(), setTimeout: (c, ms) => setTimeout(c, ms), clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
      new ResourceLedger(),
      { sourceQuality: quality },
    );
    await controller.select(channel());
    const decoded = { type: 'decoded-progress', elapsedMs: 1000, width: 640, height: 360, frames: 25 } as const;
    engines[0]!.report(decoded); // not playing yet: ignored
    engines[0]!.report({ type: 'progress' });
    await vi.advanceTimersByTimeAsync(1000);
    engines[0]!.report(decoded);
    expect(quality.factsOf(sourceKey(channel().url))).toMatchObject({ decodedMs: 1000, pixels: 640 * 360, fps: 25 });
  });

  it('disposes once, publishes "disposed" and lets no listener stay held', async () => {
    const { controller, last, ledger } = setup();
    await controller.select(channel());
    await Promise.all([controller.dispose(), controller.dispose()]);
    expect(last().state).toBe('disposed');
    expect(ledger.snapshot().counts.controllerListeners).toBe(0);
    await controller.select(channel());
    expect(last().state).toBe('disposed');
  });

  it.each([
    ['while playing', false, 'background'],
    ['after the user paused', true, null],
  ])('lets go of the engine in the background %s and reconnects on resume', async (_name, userPaused, reason) => {
    const { controller, engines, last, ledger } = setup();
    await controller.select(channel('https://a.example/1.m3u8'), { urls: ['https://a.example/1.m3u8', 'https://b.example/2.m3u8'] });
    engines[0]!.report({ type: 'progress' });
    if (userPaused) controller.pause();
    const suspended = controller.suspend();
    // A second notice while the first suspension runs joins it.
    expect(controller.suspend()).toBe(suspended);
    await suspended;
    expect(last()).toMatchObject({ state: 'paused', pauseReason: reason, selection: { url: 'https://a.example/1.m3u8' } });
    expect(engines[0]!.disposed).toBe(true);
    const counts = ledger.snapshot().counts;
    expect(counts.controllerEngines + counts.controllerTimers).toBe(0);
    // Events of the released engine change nothing.
    engines[0]!.report({ type: 'progress' });
    expect(last().state).toBe('paused');
    await controller.resume();
    await vi.advanceTimersByTimeAsync(0);
    expect(last()).toMatchObject({ state: 'connecting', pauseReason: null });
    expect(engines.map((engine) => engine.url)).toEqual(['https://a.example/1.m3u8', 'https://a.example/1.m3u8']);
    engines[1]!.report({ type: 'progress' });
    expect(last().state).toBe('playing');
  });

  it('has nothing to suspend when idle or failed', async () => {
    const { controller, engines, states } = setup();
    await controller.suspend();
    expect(states.map((snapshot) => snapshot.state)).toEqual(['idle']);
    await controller.select(channel());
    engines[0]!.report({ type: 'error', failure: { code: 'access', retryable: false, message: 'Refused.' } });
    await vi.advanceTimersByTimeAsync(0);
    expect(engines[0]!.disposed).toBe(true);
    const published = states.length;
    await controller.suspend();
    expect(states).toHaveLength(published);
    expect(states[published - 1]!.state).toBe('failed');
  });

  it('fails with the release text when the background release cannot be confirmed', async () => {
    const { controller, engines, last } = setup();
    await controller.select(channel());
    engines[0]!.report({ type: 'progress' });
    engines[0]!.dispose = () => Promise.reject(new Error('stuck'));
    await expect(controller.suspend()).rejects.toThrow('Background playback cleanup could not be confirmed.');
    expect(last()).toMatchObject({ state: 'failed', error: 'The player could not release its resources. Restart the app.' });
  });
});
