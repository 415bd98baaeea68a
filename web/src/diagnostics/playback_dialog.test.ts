import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { child, fakeDocument, FakeElement } from './fake_dom';
import { buildNumber, PlaybackDiagnosticsDialog, summaryLines, type PlaybackDialogElements } from './playback_dialog';
import { playerSink, TraceRecorder, type TraceRecord, type TraceReport, type TraceStatus } from '../player/trace';

const entry = (record: TraceRecord) => ({ timestampMs: 1, elapsedMs: 1, record });
const report = (records: TraceRecord[], overrides: Partial<TraceReport> = {}): TraceReport => ({
  schemaVersion: 1,
  version: '0.1.33',
  build: 1033,
  platform: 'linux',
  active: true,
  startedAtMs: 5,
  untilMs: 900_005,
  droppedEvents: 2,
  records: records.map(entry),
  ...overrides,
});

describe('playback diagnostics summary', () => {
  it.each([
    ['0.1.33', undefined, 1033],
    ['2.4', undefined, 2_004_000],
    ['1.x.7', undefined, 1_000_007],
    ['0.1.33', 77, 77],
  ])('version %s (code %s) is build %i', (version, code, build) => {
    expect(buildNumber(version, code)).toBe(build);
  });

  it('counts errors, buffering transitions and view-bound mismatches', () => {
    const records: TraceRecord[] = [
      { mode: 'free', event: 'state', values: { state: 'buffering' } },
      { mode: 'free', event: 'recovery', values: { state: 'reconnecting' } },
      { mode: 'free', event: 'error', values: { state: 'failed' } },
      { mode: 'free', event: 'sample', values: { state: 'buffering', expectedCss: [0, 0, 640, 360], actualCss: [0, 0, 640, 360] } },
      { mode: 'free', event: 'sample', values: { expectedCss: [0, 0, 640, 360], actualCss: [0, 0, 320, 180] } },
      { mode: 'free', event: 'sample', values: { layoutPending: true, expectedCss: [0, 0, 640, 360], actualCss: [0, 0, 1, 1] } },
    ];
    expect(summaryLines(report(records)).slice(0, 3)).toEqual([
      'Capture version 0.1.33 · build 1033',
      '6 retained observations · 2 older observations removed',
      '2 error/recovery observations · 1 buffering transitions · 1 measured view-bound mismatches',
    ]);
    expect(summaryLines(report([], { startedAtMs: 0 }))[0]).toBe('No capture recorded.');
  });
});

describe('playback diagnostics dialog', () => {
  beforeEach(() => vi.stubGlobal('document', fakeDocument));
  afterEach(() => vi.unstubAllGlobals());

  function mount(recorder: { start(): Promise<TraceReport>; stop(): Promise<TraceReport>; clear(): Promise<TraceReport>; read(): Promise<TraceReport>; status(): TraceStatus }) {
    const root = new FakeElement();
    const ids = ['dialog', 'version', 'status', 'summary', 'start', 'stop', 'refresh', 'exportButton', 'clear', 'close'] as const;
    const elements = Object.fromEntries(ids.map((id) => [id, child(root, id)])) as unknown as PlaybackDialogElements;
    const saved: string[] = [];
    const dialog = new PlaybackDiagnosticsDialog(elements, {
      recorder,
      save: async (text) => {
        saved.push(text);
        return 'Playback diagnostic report saved.';
      },
    });
    return { dialog, elements, saved };
  }

  const status = (overrides: Partial<TraceStatus> = {}): TraceStatus => ({ recording: false, untilMs: 0, failure: null, dropped: 0, ...overrides });

  it('says whether it records, why a capture ended, and exports the report as pretty JSON', async () => {
    let state = status();
    const current = report([{ mode: 'free', event: 'error', values: { state: 'failed' } }]);
    const { dialog, elements, saved } = mount({
      start: async () => ((state = status({ recording: true })), current),
      stop: async () => current,
      clear: async () => current,
      read: async () => current,
      status: () => state,
    });
    await dialog.open('0.1.33');
    expect(elements.version.textContent).toBe('Installed version 0.1.33 · build 1033');
    expect(elements.status.textContent).toBe('Recording stopped. The latest report stays on this device.');
    (elements.start as unknown as FakeElement).click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(elements.status.textContent).toBe('Recording. Reproduce the problem, then Stop and export.');
    state = status({ failure: 'storage' });
    (elements.refresh as unknown as FakeElement).click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(elements.status.textContent).toBe('Recording could not continue (storage). Export available evidence, then start again.');
    (elements.exportButton as unknown as FakeElement).click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(elements.status.textContent).toBe('Playback diagnostic report saved.');
    expect(JSON.parse(saved[0]!)).toEqual(current);
    expect(saved[0]).toContain('\n  "schemaVersion": 1');
  });

  it('says so when a record of the player failed, and still exports what was kept', async () => {
    const kept = report([{ mode: 'free', event: 'state', values: { state: 'connecting', channelSequence: 1, frontendDroppedEvents: 0 } }]);
    const send = async (_command: string, args?: Record<string, unknown>) => {
      const { action } = args?.['request'] as { action: string };
      if (action === 'record') throw 'playback-trace-worker';
      return action === 'start' ? report([], { untilMs: Date.now() + 900_000 }) : kept;
    };
    const recorder = new TraceRecorder({ send });
    const { dialog, elements, saved } = mount(recorder);
    await dialog.open(null);
    (elements.start as unknown as FakeElement).click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(elements.status.textContent).toBe('Recording. Reproduce the problem, then Stop and export.');
    playerSink(recorder).state({ state: 'playing', selection: { id: 'c1', name: 'One', url: 'https://one.example/' }, error: null, pauseReason: null });
    await new Promise((resolve) => setTimeout(resolve, 0));
    (elements.refresh as unknown as FakeElement).click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(elements.status.textContent).toBe('Recording could not continue (worker). Export available evidence, then start again.');
    (elements.exportButton as unknown as FakeElement).click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(JSON.parse(saved[0]!)).toEqual(kept);
  });

  it('runs one action at a time and says when one failed', async () => {
    let release: (value: TraceReport) => void = () => undefined;
    const start = vi.fn(() => new Promise<TraceReport>((resolve) => (release = resolve)));
    const { elements } = mount({
      start,
      stop: async () => Promise.reject(new Error('playback-trace-lock')),
      clear: async () => report([]),
      read: async () => report([]),
      status: () => status(),
    });
    (elements.start as unknown as FakeElement).click();
    expect(elements.stop.disabled).toBe(true);
    (elements.start as unknown as FakeElement).click();
    expect(start).toHaveBeenCalledTimes(1);
    release(report([]));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(elements.stop.disabled).toBe(false);
    (elements.stop as unknown as FakeElement).click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(elements.status.textContent).toBe('Diagnostics could not finish. Retry this action.');
  });
});
