import { describe, expect, it } from 'vitest';
import type { PlayerSnapshot } from './controller';
import type { Selection } from './controller';
import type { PlayerTraceSink } from './trace_sink';
import {
  failureCategory,
  LayoutSampler,
  playerSink,
  TraceRecorder,
  traceMode,
  watchPageEvents,
  type TraceRecord,
  type TraceValue,
} from './trace';

const report = (active: boolean, untilMs: number) => ({
  schemaVersion: 1,
  version: '0.1.33',
  build: 1033,
  platform: 'linux',
  active,
  startedAtMs: 1_000,
  untilMs,
  droppedEvents: 0,
  records: [],
});

/** A fake core: answers the actions, keeps the records, and lets a test hold record replies. */
function fakeCore(now: { value: number }) {
  const records: TraceRecord[] = [];
  const held: Array<() => void> = [];
  let hold = false;
  let failWith: string | undefined;
  const send = async (command: string, args?: Record<string, unknown>) => {
    expect(command).toBe('playback_trace');
    const request = args?.['request'] as { action: string; record?: TraceRecord };
    if (request.action === 'start') return report(true, now.value + 900_000);
    if (request.action !== 'record') return report(false, 0);
    if (hold) await new Promise<void>((resolve) => held.push(resolve));
    if (failWith) throw failWith;
    records.push(request.record!);
    return { active: true, recorded: true };
  };
  return {
    send,
    records,
    held,
    hold: (value: boolean) => void (hold = value),
    fail: (code: string) => void (failWith = code),
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const snapshot = (state: PlayerSnapshot['state'], id = 'c1', failure?: PlayerSnapshot['failure']): PlayerSnapshot => ({
  state,
  selection: { id, name: id, url: `https://${id}.example/live` },
  error: null,
  ...(failure ? { failure } : {}),
  pauseReason: null,
});

describe('playback trace recorder', () => {
  it('sends nothing before a start and after the capture window', async () => {
    const now = { value: 10_000 };
    const core = fakeCore(now);
    const recorder = new TraceRecorder({ send: core.send, now: () => now.value });
    recorder.player(snapshot('playing'));
    await recorder.start();
    recorder.player(snapshot('buffering'));
    now.value += 900_000;
    recorder.player(snapshot('playing'));
    await settle();
    expect(core.records.map((record) => record.values['state'])).toEqual(['buffering']);
    expect(recorder.status().recording).toBe(false);
  });

  it('records state changes once, with the channel sequence and the failure facts', async () => {
    const now = { value: 0 };
    const core = fakeCore(now);
    const recorder = new TraceRecorder({ send: core.send, now: () => now.value });
    await recorder.start();
    const failure = { code: 'access', message: 'x', retryable: false, phase: 'headers', evidence: 'http', httpStatus: 403 } as const;
    for (const step of [
      snapshot('connecting'),
      snapshot('connecting'),
      snapshot('playing'),
      snapshot('reconnecting'),
      snapshot('failed', 'c1', failure),
      snapshot('failed', 'c1', failure),
      snapshot('connecting', 'c2'),
    ]) {
      recorder.player(step);
    }
    await settle();
    expect(core.records).toEqual([
      { mode: 'free', event: 'state', values: { state: 'connecting', channelSequence: 1, frontendDroppedEvents: 0 } },
      { mode: 'free', event: 'state', values: { state: 'playing', channelSequence: 1, frontendDroppedEvents: 0 } },
      { mode: 'free', event: 'recovery', values: { state: 'reconnecting', channelSequence: 1, frontendDroppedEvents: 0 } },
      {
        mode: 'free',
        event: 'error',
        values: { state: 'failed', channelSequence: 1, code: 'access', phase: 'headers', evidence: 'http', httpStatus: 403, frontendDroppedEvents: 0 },
      },
      { mode: 'free', event: 'state', values: { state: 'connecting', channelSequence: 2, frontendDroppedEvents: 0 } },
    ]);
    // No address of the stream travels in any record.
    expect(JSON.stringify(core.records)).not.toContain('example');
  });

  it('keeps at most 16 records waiting and counts the rest as dropped', async () => {
    const now = { value: 0 };
    const core = fakeCore(now);
    const recorder = new TraceRecorder({ send: core.send, now: () => now.value });
    await recorder.start();
    core.hold(true);
    for (let index = 0; index < 17; index += 1) recorder.sourceChoice('free', index, false, 'source-selected');
    expect(recorder.status().dropped).toBe(1);
    core.hold(false);
    while (core.held.length) {
      core.held.shift()!();
      await settle();
    }
    await settle();
    expect(core.records.map((record) => record.values['candidateCount'])).toEqual(Array.from({ length: 16 }, (_, index) => index));
    expect(core.records.every((record) => record.values['frontendDroppedEvents'] === 1)).toBe(true);
  });

  it('ends the capture on a failed record and remembers why', async () => {
    const now = { value: 0 };
    const core = fakeCore(now);
    const recorder = new TraceRecorder({ send: core.send, now: () => now.value });
    await recorder.start();
    core.fail('playback-trace-write');
    recorder.player(snapshot('playing'));
    await settle();
    expect(recorder.status()).toMatchObject({ recording: false, failure: 'storage' });
    recorder.player(snapshot('buffering'));
    await settle();
    expect(core.records).toEqual([]);
    await recorder.start(); // a new capture forgets the failure
    expect(recorder.status().failure).toBeNull();
  });

  it('sends a sample at once when the buffer policy changes, with telemetry of the last 5 seconds', async () => {
    const now = { value: 0 };
    const core = fakeCore(now);
    const recorder = new TraceRecorder({ send: core.send, now: () => now.value });
    await recorder.start();
    const telemetry = { incomingBitsPerSecond: 4_000_000, bufferedSeconds: 2.5, targetSeconds: 3, mode: 'auto' as const, capability: 'hls' };
    recorder.buffer('free', telemetry);
    recorder.buffer('free', telemetry); // same policy: no sample
    recorder.buffer('free', { ...telemetry, targetSeconds: 8, mode: 'manual' });
    now.value += 6_000;
    recorder.sample('free', { dpr: 1 });
    await settle();
    expect(core.records.map((record) => record.values)).toEqual([
      { incomingMediaBitsPerSecond: 4_000_000, bufferTargetSeconds: 3, manualBuffer: false, bufferedAheadMs: 2_500, frontendDroppedEvents: 0 },
      { incomingMediaBitsPerSecond: 4_000_000, bufferTargetSeconds: 8, manualBuffer: true, bufferedAheadMs: 2_500, frontendDroppedEvents: 0 },
      { dpr: 1, frontendDroppedEvents: 0 }, // the telemetry went stale
    ]);
  });

  it.each([
    ['playback-trace-invalid', 'validation'],
    ['playback-trace-path', 'storage'],
    ['playback-trace-encode', 'storage'],
    ['playback-trace-worker', 'worker'],
    ['application-closing', 'application-closing'],
    ['not-implemented', 'unknown'],
  ])('a record failing with %s is a %s failure', (code, category) => {
    expect(failureCategory(code)).toBe(category);
  });

  it.each([
    [{ id: 'archive-1', name: 'A', url: 'u' }, 'zorvtra'],
    [{ id: `account-${'a'.repeat(32)}-${'b'.repeat(64)}`, name: 'A', url: 'u' }, 'paid'],
    [{ id: 'film', name: 'F', url: 'u', playMode: 'on-demand' as const }, 'paid'],
    [{ id: 'c1', name: 'C', url: 'u' }, 'free'],
  ])('%j is traced as %s', (selection, mode) => {
    expect(traceMode(selection)).toBe(mode);
  });

  it('refuses a report of another shape', async () => {
    const recorder = new TraceRecorder({ send: async () => ({ ...report(true, 5), extra: 1 }) });
    await expect(recorder.read()).rejects.toThrow('Playback diagnostics report is invalid.');
  });
});

describe('layout resampling', () => {
  const sample = (viewport: number[], positionMs: number, fullscreen = false): Record<string, TraceValue> => ({
    engine: 'webview',
    expectedCss: [0, 0, 640, 360],
    actualCss: [0, 0, 640, 360],
    viewport,
    dpr: 1,
    expanded: false,
    fullscreen,
    positionMs,
  });

  it.each([
    ['a resize', sample([0, 0, 360, 480], 1_200), 1],
    ['full screen', sample([0, 0, 1280, 800], 1_200, true), 1],
    ['only the playing position moving', sample([0, 0, 1280, 800], 9_000), 0],
  ])('samples in the next frame after %s only when the picture moved', (_name, after, expected) => {
    let current: Record<string, TraceValue> | undefined = sample([0, 0, 1280, 800], 1_000);
    const sent: Array<Record<string, TraceValue>> = [];
    const frames: Array<() => void> = [];
    const sampler = new LayoutSampler(() => current, (values) => sent.push(values), (callback) => frames.push(callback));
    sampler.sample();
    current = after;
    // Several changes in one frame measure once.
    sampler.changed();
    sampler.changed();
    expect(frames).toHaveLength(1);
    expect(sent).toHaveLength(1);
    frames.shift()!();
    expect(sent.slice(1)).toEqual(expected ? [after] : []);
    // Nothing is measured while no capture records.
    current = undefined;
    sampler.changed();
    frames.shift()!();
    expect(sent).toHaveLength(1 + expected);
  });
});

describe('what the player and the embedded page tell a capture', () => {
  const archive: Selection = { id: 'archive-7', name: 'Film', url: 'https://archive.example/7' };
  const account: Selection = { id: `account-${'a'.repeat(32)}-${'b'.repeat(64)}`, name: 'Paid', url: 'https://p.example/1' };
  const free: Selection = { id: 'c1', name: 'One', url: 'https://c1.example/live' };
  const telemetry = { incomingBitsPerSecond: 2_000_000, bufferedSeconds: 1.5, targetSeconds: 3, mode: 'auto' as const, capability: 'controlled' as const };
  const page = (target: EventTarget, type: string, detail?: unknown) => target.dispatchEvent(new CustomEvent(type, { detail }));

  it.each<[string, (sink: PlayerTraceSink, target: EventTarget) => void, TraceRecord[]]>([
    [
      'a state change of an archive title',
      (sink) => sink.state({ state: 'playing', selection: archive, error: null, pauseReason: null }),
      [{ mode: 'zorvtra', event: 'state', values: { state: 'playing', channelSequence: 1 } }],
    ],
    [
      'a library error while an account channel plays',
      (sink) => sink.engine(account, 'error', { transport: 'hls', detail: 'segment-error', code: 'network', httpStatus: 503 }),
      [{ mode: 'paid', event: 'error', values: { transport: 'hls', detail: 'segment-error', code: 'network', httpStatus: 503 } }],
    ],
    [
      'a live window recovery',
      (sink) => sink.engine(free, 'recovery', { liveWindowRecoveries: 1, evidence: 'http' }),
      [{ mode: 'free', event: 'recovery', values: { liveWindowRecoveries: 1, evidence: 'http' } }],
    ],
    [
      'an equivalent lookup that failed',
      (sink) => sink.sourceChoice(free, 0, false, 'equivalence-unavailable'),
      [{ mode: 'free', event: 'source-choice', values: { candidateCount: 0, sourceChanged: false, detail: 'equivalence-unavailable' } }],
    ],
    [
      'a buffer status, then the same policy again and a picture sample',
      (sink) => {
        sink.buffer(free, telemetry);
        sink.buffer(free, { ...telemetry, bufferedSeconds: 2 });
        sink.sample(free, { engine: 'webview', dpr: 2 });
      },
      [
        {
          mode: 'free',
          event: 'sample',
          values: { incomingMediaBitsPerSecond: 2_000_000, bufferTargetSeconds: 3, manualBuffer: false, bufferedAheadMs: 1_500 },
        },
        {
          mode: 'free',
          event: 'sample',
          values: { engine: 'webview', dpr: 2, incomingMediaBitsPerSecond: 2_000_000, bufferTargetSeconds: 3, manualBuffer: false, bufferedAheadMs: 2_000 },
        },
      ],
    ],
    ['no buffer status (an external player)', (sink) => sink.buffer(free, null), []],
    [
      'a fatal page error with an HTTP status',
      (_sink, target) => page(target, 'zorv-page-diagnostic', { code: 404, fatal: true, mainFrame: true }),
      [{ mode: 'web', event: 'error', values: { code: 'decode', mainFrame: true, httpStatus: 404 } }],
    ],
    [
      'a passing page error of the web view itself',
      (_sink, target) => page(target, 'zorv-page-diagnostic', { code: -1000 }),
      [{ mode: 'web', event: 'error', values: { code: 'network', mainFrame: false, nativeErrorCode: -1000 } }],
    ],
    [
      'page errors with codes out of range or not whole',
      (_sink, target) => {
        page(target, 'zorv-page-diagnostic', { code: 600 });
        page(target, 'zorv-page-diagnostic', { code: -1001 });
        page(target, 'zorv-page-diagnostic', { code: 1.5 });
        page(target, 'zorv-page-diagnostic', null);
      },
      [],
    ],
    ['the page closing', (_sink, target) => page(target, 'zorv-page-closed'), [{ mode: 'web', event: 'navigation', values: { state: 'closed' } }]],
  ])('%s', async (_name, act, expected) => {
    const now = { value: 0 };
    const core = fakeCore(now);
    const recorder = new TraceRecorder({ send: core.send, now: () => now.value });
    const sink = playerSink(recorder);
    const target = new EventTarget();
    const unwatch = watchPageEvents(recorder, target);
    // Before a capture starts nothing is sent.
    act(sink, target);
    await settle();
    expect(core.records).toEqual([]);
    expect(sink.recording()).toBe(false);
    await recorder.start();
    expect(sink.recording()).toBe(true);
    act(sink, target);
    await settle();
    expect(core.records).toEqual(expected.map((record) => ({ ...record, values: { ...record.values, frontendDroppedEvents: 0 } })));
    unwatch();
    page(target, 'zorv-page-closed');
    await settle();
    expect(core.records).toHaveLength(expected.length);
  });

  it('drops the seventeenth of seventeen records issued at once, and counts it in the records after', async () => {
    const now = { value: 0 };
    const core = fakeCore(now);
    const recorder = new TraceRecorder({ send: core.send, now: () => now.value });
    const sink = playerSink(recorder);
    await recorder.start();
    core.hold(true);
    for (let index = 0; index < 17; index += 1) sink.engine(free, 'error', { fragmentSequence: index });
    expect(recorder.status().dropped).toBe(1);
    await settle();
    expect(core.held).toHaveLength(1); // one after another
    while (core.held.length) {
      core.held.shift()!();
      await settle();
    }
    core.hold(false);
    sink.state({ state: 'playing', selection: free, error: null, pauseReason: null });
    await settle();
    expect(core.records.map((record) => record.values['fragmentSequence'] ?? 'state')).toEqual([
      ...Array.from({ length: 16 }, (_, index) => index),
      'state',
    ]);
    expect(core.records.at(-1)!.values['frontendDroppedEvents']).toBe(1);
  });

  it('ends the capture when a record fails: the next player events send nothing', async () => {
    const now = { value: 0 };
    const core = fakeCore(now);
    const recorder = new TraceRecorder({ send: core.send, now: () => now.value });
    const sink = playerSink(recorder);
    await recorder.start();
    core.fail('playback-trace-invalid');
    sink.sourceChoice(free, 2, true, 'source-selected');
    await settle();
    expect(sink.recording()).toBe(false);
    expect(recorder.status().failure).toBe('validation');
    core.fail('');
    sink.engine(free, 'recovery', { liveWindowRecoveries: 1 });
    sink.sample(free, { dpr: 1 });
    await settle();
    expect(core.records).toEqual([]);
  });
});
