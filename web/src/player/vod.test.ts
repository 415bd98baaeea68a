// On-demand titles in the player controller: where a title was left (release events), seeking
// within its deadline, and seeking once the title can.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PlayerController, type Selection } from './controller';
import type { Engine, EngineEvent, EngineSeekAnswer, VODRelease } from './engine';
import { ResourceLedger } from './ledger';
import { seekableRanges, VodSeeker, type SeekableMedia } from './vod';

interface TitleEngine extends Engine {
  report(event: EngineEvent): void;
  position: number | null;
  duration: number | null;
  seeks: Array<{ seconds: number; signal: AbortSignal; answer(value: EngineSeekAnswer): void; fail(): void }>;
}

function setup() {
  const ledger = new ResourceLedger();
  const engines: TitleEngine[] = [];
  const controller = new PlayerController(
    (report) => {
      const engine: TitleEngine = {
        report,
        position: 12,
        duration: 100,
        seeks: [],
        start: async () => undefined,
        pause: vi.fn(),
        resume: vi.fn(),
        setMuted: vi.fn(),
        setVolume: vi.fn(),
        dispose: async () => undefined,
        readVODposition: () => engine.position,
        readVODduration: () => engine.duration,
        seekVOD: (seconds, signal) =>
          new Promise((resolve, reject) => engine.seeks.push({ seconds, signal, answer: resolve, fail: () => reject(new Error('x')) })),
      };
      engines.push(engine);
      return engine;
    },
    undefined,
    ledger,
  );
  const released: VODRelease[] = [];
  const unsubscribe = controller.subscribeVODRelease((event) => released.push(event));
  return { controller, engines, ledger, released, unsubscribe, last: () => controller.snapshot() };
}

const title = (id = 'film'): Selection => ({ id, name: 'Film', url: 'https://v.example/film.m3u8', playMode: 'on-demand' });

/** Starts `selection` and lets its engine report progress. */
async function playing(s: ReturnType<typeof setup>, selection: Selection = title()): Promise<TitleEngine> {
  await s.controller.select(selection);
  const engine = s.engines.at(-1)!;
  engine.report({ type: 'progress' });
  return engine;
}

const missing = { type: 'error', failure: { code: 'missing', retryable: false, message: 'Gone.' } } as const;

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('on-demand release events', () => {
  it.each<[string, (s: ReturnType<typeof setup>, engine: TitleEngine) => Promise<unknown> | void, string[]]>([
    ['pausing (which keeps the engine)', (s) => s.controller.pause(), ['paused', 'stopped']],
    // The next title's engine has its own release.
    ['choosing another title', (s) => s.controller.select(title('other')), ['replaced', 'other:stopped']],
    ['the end of the title', (_s, engine) => engine.report({ type: 'ended' }), ['completed']],
    ['a failure', (_s, engine) => engine.report(missing), ['failed']],
    ['a retried failure', (_s, engine) => engine.report({ type: 'error', failure: { code: 'network', retryable: true, message: 'Lost.' } }), ['failed']],
    ['stopping', (s) => s.controller.stop(), ['stopped']],
    ['the background', (s) => s.controller.suspend(), ['background']],
    ['disposal', (s) => s.controller.dispose(), ['disposed']],
  ])('tells where the title was left on %s, once per engine', async (_name, act, reasons) => {
    const s = setup();
    const engine = await playing(s);
    await act(s, engine);
    await vi.advanceTimersByTimeAsync(0);
    await s.controller.stop();
    expect(s.released.map((event) => (event.selectionId === 'film' ? event.reason : `${event.selectionId}:${event.reason}`))).toEqual(reasons);
    expect(s.released[0]).toEqual({ selectionId: 'film', positionSeconds: 12, durationSeconds: 100, reason: reasons[0] });
  });

  it('uses the checkpoint when the engine can no longer tell, and nothing for a live channel', async () => {
    const s = setup();
    const engine = await playing(s);
    engine.position = 40;
    expect(s.controller.checkpointVODposition()).toBe(40);
    engine.position = null;
    await s.controller.stop();
    await playing(s, { id: 'live', name: 'Live', url: 'https://v.example/live.m3u8' });
    await s.controller.stop();
    expect(s.released.map((event) => [event.selectionId, event.positionSeconds, event.reason])).toEqual([['film', 40, 'stopped']]);
  });

  it('gives back every listener and timer it held', async () => {
    const s = setup();
    await playing(s);
    const ready = s.controller.seekWhenReady(5);
    await vi.advanceTimersByTimeAsync(0);
    s.engines[0]!.seeks[0]!.answer('seeked');
    await expect(ready).resolves.toEqual({ ok: true });
    s.unsubscribe();
    s.unsubscribe();
    await s.controller.dispose();
    const { counts, highWater } = s.ledger.snapshot();
    expect(Object.entries(counts).filter(([, count]) => count !== 0)).toEqual([]);
    // The subscription, the ready-wait's own listener and its timer were held at once.
    expect(highWater.controllerListeners).toBeGreaterThanOrEqual(2);
    expect(highWater.abortListeners).toBe(1);
  });
});

describe('on-demand seeking', () => {
  it.each([-1, Number.NaN, Infinity, 604_801])('refuses position %s', async (seconds) => {
    const s = setup();
    await playing(s);
    await expect(s.controller.seek(seconds)).resolves.toEqual({ ok: false, reason: 'invalid-position' });
    await expect(s.controller.seekWhenReady(seconds)).resolves.toEqual({ ok: false, reason: 'invalid-position' });
    expect(s.engines[0]!.seeks).toEqual([]);
  });

  it.each<[string, (s: ReturnType<typeof setup>) => Promise<void>]>([
    ['a live channel', async (s) => void (await playing(s, { id: 'live', name: 'Live', url: 'https://v.example/live.m3u8' }))],
    ['a title still connecting', async (s) => void (await s.controller.select(title()))],
    ['a title whose position is unknown', async (s) => void ((await playing(s)).position = null)],
    ['a failed title', async (s) => void (await playing(s)).report(missing)],
  ])('is unavailable for %s', async (_name, arrange) => {
    const s = setup();
    await arrange(s);
    await expect(s.controller.seek(30)).resolves.toEqual({ ok: false, reason: 'unavailable' });
  });

  it.each<[string, (engine: TitleEngine, abort: AbortController) => void, unknown]>([
    ['lands', (engine) => engine.seeks[0]!.answer('seeked'), { ok: true }],
    ['is out of range', (engine) => engine.seeks[0]!.answer('out-of-range'), { ok: false, reason: 'out-of-range' }],
    ['throws', (engine) => engine.seeks[0]!.fail(), { ok: false, reason: 'failed' }],
    ['is abandoned by the caller', (engine, abort) => {
      abort.abort();
      engine.seeks[0]!.answer('unavailable');
    }, { ok: false, reason: 'superseded' }],
  ])('answers a seek that %s', async (_name, finish, expected) => {
    const s = setup();
    const engine = await playing(s);
    const abort = new AbortController();
    const seeking = s.controller.seek(30, undefined, abort.signal);
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.seeks.map((seek) => seek.seconds)).toEqual([30]);
    // The seek runs as a stall of its own with the 45 s bound.
    expect(s.controller.episode()).toMatchObject({ phase: 'buffering-progress', endsAt: performance.now() + 45_000 });
    finish(engine, abort);
    await expect(seeking).resolves.toEqual(expected);
    const landed = (expected as { ok: boolean }).ok;
    expect(s.last().state).toBe(landed ? 'buffering' : 'playing');
    // A seek that did not land leaves no episode behind, as none ran before it.
    if (!landed) expect(s.controller.episode().endsAt).toBe(0);
  });

  it('stays within a running stall and restores it when the seek does not land', async () => {
    const s = setup();
    const engine = await playing(s);
    engine.report({ type: 'buffering' });
    const stall = s.controller.episode().endsAt;
    await vi.advanceTimersByTimeAsync(5_000);
    const seeking = s.controller.seek(30);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.controller.episode().endsAt).toBe(stall);
    engine.seeks[0]!.answer('unavailable');
    await expect(seeking).resolves.toEqual({ ok: false, reason: 'unavailable' });
    expect(s.controller.episode()).toMatchObject({ phase: 'buffering-progress', endsAt: stall });
  });

  it('answers "failed" when the deadline ran out first, and clears a paused seek', async () => {
    const s = setup();
    const engine = await playing(s);
    const seeking = s.controller.seek(30, performance.now() + 1_000);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(s.last().state).toBe('failed');
    // The engine was told to stop seeking.
    expect(engine.seeks[0]!.signal.aborted).toBe(true);
    engine.seeks[0]!.answer('seeked');
    await expect(seeking).resolves.toEqual({ ok: false, reason: 'failed' });

    const again = await playing(s, title('second'));
    s.controller.pause();
    const paused = s.controller.seek(50);
    await vi.advanceTimersByTimeAsync(0);
    again.seeks[0]!.answer('seeked');
    await expect(paused).resolves.toEqual({ ok: true });
    expect([s.last().state, s.controller.episode().endsAt]).toEqual(['paused', 0]);
  });

  it('refuses a deadline already past', async () => {
    const s = setup();
    await playing(s);
    await expect(s.controller.seek(30, performance.now() - 1)).resolves.toEqual({ ok: false, reason: 'unavailable' });
    expect(s.engines[0]!.seeks).toEqual([]);
  });
});

describe('seeking once the title can', () => {
  it('waits for playback, then seeks', async () => {
    const s = setup();
    await s.controller.select(title());
    const ready = s.controller.seekWhenReady(70);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(s.engines[0]!.seeks).toEqual([]);
    s.engines[0]!.report({ type: 'progress' });
    await vi.advanceTimersByTimeAsync(0);
    s.engines[0]!.seeks[0]!.answer('seeked');
    await expect(ready).resolves.toEqual({ ok: true });
  });

  it('waits past buffering before the title tells its length, which the element cannot seek yet', async () => {
    const s = setup();
    await s.controller.select(title());
    const ready = s.controller.seekWhenReady(70);
    const engine = s.engines[0]!;
    // The element waits for data at time 0 before its metadata arrives.
    engine.position = 0;
    engine.duration = null;
    engine.report({ type: 'buffering' });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(s.last().state).toBe('buffering');
    expect(engine.seeks).toEqual([]);
    engine.duration = 100;
    engine.report({ type: 'progress' });
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.seeks.map((seek) => seek.seconds)).toEqual([70]);
    engine.seeks[0]!.answer('seeked');
    await expect(ready).resolves.toEqual({ ok: true });
  });

  it.each<[string, (s: ReturnType<typeof setup>, abort: AbortController) => Promise<unknown> | void, unknown]>([
    ['another title is chosen', (s) => s.controller.select(title('other')), { ok: false, reason: 'superseded' }],
    ['the player stops', (s) => s.controller.stop(), { ok: false, reason: 'superseded' }],
    ['the caller gives up', (_s, abort) => abort.abort(), { ok: false, reason: 'superseded' }],
    ['the title fails', (s) => s.engines[0]!.report(missing), { ok: false, reason: 'failed' }],
    ['20 s pass', () => vi.advanceTimersByTimeAsync(20_000), { ok: false, reason: 'unavailable' }],
  ])('gives up when %s', async (_name, act, expected) => {
    const s = setup();
    // Playing, but not yet at a position it can tell.
    (await playing(s)).position = null;
    const abort = new AbortController();
    const ready = s.controller.seekWhenReady(70, abort.signal);
    await vi.advanceTimersByTimeAsync(0);
    await act(s, abort);
    await expect(ready).resolves.toEqual(expected);
    await s.controller.stop();
    expect(s.ledger.snapshot().counts.controllerTimers).toBe(0);
  });

  it('is unavailable without an on-demand title', async () => {
    const s = setup();
    await expect(s.controller.seekWhenReady(5)).resolves.toEqual({ ok: false, reason: 'unavailable' });
  });
});

/** A media element as the seeker sees it: ready, 100 s long, seekable over the given ranges. */
function media(ranges: Array<[number, number]> = [[0, 100]], extra: Partial<SeekableMedia> = {}): SeekableMedia {
  return {
    readyState: 4,
    duration: 100,
    seeking: false,
    currentTime: 12,
    seekable: { length: ranges.length, start: (i) => ranges[i]![0], end: (i) => ranges[i]![1] },
    ...extra,
  };
}

describe('the element\'s seekable ranges', () => {
  it.each<[string, SeekableMedia, Array<[number, number]> | null]>([
    ['a ready title', media([[0, 40], [50, 100]]), [[0, 40], [50, 100]]],
    ['an element without metadata', media(undefined, { readyState: 0 }), null],
    ['an endless stream', media(undefined, { duration: Infinity }), null],
    ['a zero duration', media(undefined, { duration: 0 }), null],
    ['a duration over a week', media([[0, 10]], { duration: 604_801 }), null],
    ['no range', media([]), null],
    ['65 ranges', media(Array.from({ length: 65 }, (_, i): [number, number] => [i, i + 0.5])), null],
    ['a range past the end', media([[0, 101]]), null],
    ['a reversed range', media([[50, 40]]), null],
  ])('reads %s', (_name, element, expected) => {
    expect(seekableRanges(element)).toEqual(expected);
  });
});

describe('the element seeker', () => {
  function seeker(element: SeekableMedia) {
    const timers: Array<{ callback: () => void; ms: number; stopped: boolean }> = [];
    const instance = new VodSeeker(element, (callback, ms) => {
      const timer = { callback, ms, stopped: false };
      timers.push(timer);
      return () => void (timer.stopped = true);
    });
    return { instance, timers };
  }

  it.each<[string, SeekableMedia, number, string]>([
    ['a time outside every range', media([[0, 40], [50, 100]]), 45, 'out-of-range'],
    ['a negative time', media(), -1, 'out-of-range'],
    ['an element not ready', media(undefined, { readyState: 0 }), 30, 'unavailable'],
    ['the time it is already at', media(), 12.05, 'seeked'],
  ])('answers at once for %s', async (_name, element, seconds, answer) => {
    const { instance } = seeker(element);
    await expect(instance.seek(seconds, new AbortController().signal)).resolves.toBe(answer);
    expect(element.currentTime).toBe(12);
  });

  it('moves the element and answers once it landed near the target', async () => {
    const element = media();
    const { instance, timers } = seeker(element);
    const seeking = instance.seek(70, new AbortController().signal);
    expect(element.currentTime).toBe(70);
    // A second seek while one is pending is refused.
    await expect(instance.seek(80, new AbortController().signal)).resolves.toBe('unavailable');
    element.currentTime = 69.5;
    instance.seeked();
    element.currentTime = 70.05;
    instance.seeked();
    await expect(seeking).resolves.toBe('seeked');
    expect(timers.map((timer) => [timer.ms, timer.stopped])).toEqual([[60_000, true]]);
  });

  it.each<[string, (instance: VodSeeker, abort: AbortController, fire: () => void) => void]>([
    ['the caller aborts', (_instance, abort) => abort.abort()],
    ['a minute passes', (_instance, _abort, fire) => fire()],
    ['the player is cleaned up', (instance) => instance.cancel()],
  ])('gives up a pending seek when %s', async (_name, act) => {
    const element = media();
    const { instance, timers } = seeker(element);
    const abort = new AbortController();
    const seeking = instance.seek(70, abort.signal);
    act(instance, abort, () => timers[0]!.callback());
    await expect(seeking).resolves.toBe('unavailable');
    // The seeker is free for the next seek.
    element.currentTime = 70;
    await expect(instance.seek(70, new AbortController().signal)).resolves.toBe('seeked');
  });

  it('tells no position while the element seeks', () => {
    const { instance } = seeker(media(undefined, { seeking: true }));
    expect([instance.position(), instance.duration()]).toEqual([null, 100]);
  });
});
