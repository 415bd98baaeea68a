// The playback trace recorder: while a capture runs in the core (at most 15 minutes from its
// start), the player's states, buffer samples and source choices are sent as trace records.
// Records go one after another with at most 16 waiting; more are counted as dropped and the
// count travels in the next records. A record that fails ends the capture.
import { callNative, shellBridge, type Invoke, type NativeBridge } from '../native/bridge';
import type { RecordedTrace, TraceEvent, TraceMode, TraceReport, TraceValue } from '../native/trace_replies';
import type { PlayerSnapshot, Selection } from './controller';
import type { PlayerTraceSink, SourceChoiceDetail } from './trace_sink';

export {
  readTraceReport,
  type TraceEntry,
  type TraceEvent,
  type TraceMode,
  type TraceRecord,
  type TraceReport,
  type TraceValue,
} from '../native/trace_replies';

export type FailureCategory = 'validation' | 'storage' | 'worker' | 'application-closing' | 'unknown';

export interface BufferTelemetry {
  incomingBitsPerSecond: number | null;
  bufferedSeconds: number | null;
  targetSeconds: number | null;
  mode: 'auto' | 'manual';
  capability: string;
}

export interface VideoReading {
  state: string;
  screen: DOMRect | null;
  video: HTMLVideoElement;
  expanded: boolean;
  fullscreen: boolean;
  quality: { auto: boolean; currentLevel: number | null; availableLevelCount: number } | null;
}

function geometry(rect: DOMRect | null): number[] | null {
  if (!rect) return null;
  const values = [rect.left, rect.top, rect.width, rect.height].map((value) => Math.round(value * 100) / 100);
  return values.every((value) => Number.isFinite(value) && Math.abs(value) <= 16_384) ? values : null;
}

/** The measurements of one sample record of the page's own video element. */
export function videoSample(reading: VideoReading): Record<string, TraceValue> {
  const { video } = reading;
  const frames = typeof video.getVideoPlaybackQuality === 'function' ? video.getVideoPlaybackQuality() : undefined;
  let ahead: number | null = null;
  for (let index = 0; index < video.buffered.length; index += 1) {
    if (video.buffered.start(index) <= video.currentTime && video.currentTime <= video.buffered.end(index)) {
      ahead = Math.round((video.buffered.end(index) - video.currentTime) * 1000);
    }
  }
  return {
    engine: 'webview',
    state: reading.state,
    expectedCss: geometry(reading.screen),
    actualCss: geometry(video.getBoundingClientRect()),
    viewport: geometry(new DOMRect(0, 0, window.innerWidth, window.innerHeight)),
    dpr: measured(window.devicePixelRatio),
    expanded: reading.expanded,
    fullscreen: reading.fullscreen,
    videoWidth: measured(video.videoWidth),
    videoHeight: measured(video.videoHeight),
    totalFrames: measured(frames?.totalVideoFrames),
    droppedFrames: measured(frames?.droppedVideoFrames),
    positionMs: measured(Math.round(video.currentTime * 1000)),
    bufferedAheadMs: measured(ahead),
    bandwidthEstimate: null,
    ttfbEstimate: null,
    autoQuality: reading.quality?.auto ?? true,
    selectedLevel: measured(reading.quality?.currentLevel),
    availableLevelCount: measured(reading.quality?.availableLevelCount ?? 0),
    renditionBitrate: null,
    pixelPositionVerified: false,
  };
}

/** The part of a sample that says where the picture sits: boxes, window, pixel ratio, modes. */
export function layoutSignature(sample: Record<string, TraceValue>): string {
  return JSON.stringify(['expectedCss', 'actualCss', 'viewport', 'dpr', 'expanded', 'fullscreen', 'engine'].map((key) => sample[key] ?? null));
}

/**
 * Samples again in the frame after a layout change (a class or mode attribute of the app
 * element, a resize, full screen), but only when where the picture sits really changed.
 */
export class LayoutSampler {
  private last = '';
  private pending = false;

  constructor(
    private readonly measure: () => Record<string, TraceValue> | undefined,
    private readonly send: (sample: Record<string, TraceValue>) => void,
    private readonly nextFrame: (callback: () => void) => void = (callback) => void requestAnimationFrame(callback),
  ) {}

  /** A periodic sample: always sent, and remembered as the layout last seen. */
  sample(): void {
    const values = this.measure();
    if (!values) return;
    this.last = layoutSignature(values);
    this.send(values);
  }

  /** Something may have moved the picture; one check per frame. */
  changed(): void {
    if (this.pending) return;
    this.pending = true;
    this.nextFrame(() => {
      this.pending = false;
      const values = this.measure();
      if (!values || layoutSignature(values) === this.last) return;
      this.last = layoutSignature(values);
      this.send(values);
    });
  }
}

const MAX_IN_FLIGHT = 16;
const TELEMETRY_MS = 5_000;
const FAILURE_CODES = new Set(['network', 'dns', 'tls', 'timeout', 'decode', 'unsupported', 'missing', 'access', 'policy', 'unknown', 'cancelled']);

export function failureCategory(error: unknown): FailureCategory {
  const code = typeof error === 'string' ? error : error instanceof Error ? error.message : '';
  if (code === 'playback-trace-invalid') return 'validation';
  if (['playback-trace-write', 'playback-trace-path', 'playback-trace-encode'].includes(code)) return 'storage';
  if (code === 'playback-trace-worker') return 'worker';
  if (code === 'application-closing') return 'application-closing';
  return 'unknown';
}

/** The trace mode of a selection: archive titles, account channels and titles, else free. */
export function traceMode(selection: Selection | null): TraceMode {
  if (!selection) return 'free';
  if (selection.id.startsWith('archive-')) return 'zorvtra';
  if (selection.id.startsWith('account-') || selection.playMode === 'on-demand') return 'paid';
  return 'free';
}

/** A number that is not finite or negative travels as none. */
export function measured(value: number | null | undefined): number | null {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null;
}

export interface TraceRecorderOptions {
  send?: Invoke;
  now?: () => number;
}

export interface TraceStatus {
  recording: boolean;
  untilMs: number;
  failure: FailureCategory | null;
  dropped: number;
}

export class TraceRecorder {
  private recording = false;
  private untilMs = 0;
  private failure: FailureCategory | null = null;
  private dropped = 0;
  private inFlight = 0;
  private chain: Promise<void> = Promise.resolve();
  private generation = 0;
  private lastPlayer = '';
  private channelId: string | null = null;
  private channelSequence = 0;
  private telemetry: { value: BufferTelemetry; at: number } | undefined;
  private bufferPolicy = '';
  private disposed = false;
  private readonly bridge: NativeBridge;
  private readonly now: () => number;

  constructor(options: TraceRecorderOptions = {}) {
    this.bridge = { invoke: options.send ?? shellBridge.invoke };
    this.now = options.now ?? (() => Date.now());
  }

  status(): TraceStatus {
    return { recording: this.active(), untilMs: this.untilMs, failure: this.failure, dropped: this.dropped };
  }

  async start(): Promise<TraceReport> {
    const report = await this.action('start');
    this.generation += 1;
    this.recording = report.active;
    this.untilMs = report.untilMs;
    this.failure = null;
    this.dropped = 0;
    this.lastPlayer = '';
    this.bufferPolicy = '';
    return report;
  }

  async stop(): Promise<TraceReport> {
    this.end();
    return this.action('stop');
  }

  async clear(): Promise<TraceReport> {
    this.end();
    return this.action('clear');
  }

  read(): Promise<TraceReport> {
    return this.action('read');
  }

  /** Ends recording and waits for the records already sent. */
  async dispose(): Promise<void> {
    this.disposed = true;
    this.recording = false;
    await this.chain;
  }

  /** A player snapshot: sent when the channel, state or failure code changed. */
  player(snapshot: PlayerSnapshot): void {
    const id = snapshot.selection?.id ?? null;
    if (id !== null && id !== this.channelId) this.channelSequence += 1;
    this.channelId = id;
    if (!this.active()) return;
    const failed = snapshot.state === 'failed' ? snapshot.failure : undefined;
    const code = failed ? (FAILURE_CODES.has(failed.code) ? failed.code : 'unknown') : null;
    const signature = `${this.channelSequence}|${snapshot.state}|${code ?? ''}`;
    if (signature === this.lastPlayer) return;
    this.lastPlayer = signature;
    const event: TraceEvent = snapshot.state === 'reconnecting' ? 'recovery' : snapshot.state === 'failed' ? 'error' : 'state';
    const values: Record<string, TraceValue> = { state: snapshot.state, channelSequence: this.channelSequence };
    if (failed) {
      values['code'] = code;
      values['phase'] = failed.phase ?? 'unknown';
      values['evidence'] = failed.evidence ?? 'unknown';
      values['httpStatus'] = failed.httpStatus ?? null;
    }
    this.record(traceMode(snapshot.selection), event, values);
  }

  /** The player's buffer telemetry; a changed buffer policy sends a sample at once. */
  buffer(mode: TraceMode, telemetry: BufferTelemetry): void {
    if (telemetry.targetSeconds === null) return;
    this.telemetry = { value: telemetry, at: this.now() };
    const policy = `${telemetry.mode}:${telemetry.targetSeconds}`;
    if (policy === this.bufferPolicy) return;
    this.bufferPolicy = policy;
    this.sample(mode, {});
  }

  /** Whether records would be sent now: the periodic sampler asks before it measures. */
  isRecording(): boolean {
    return this.active();
  }

  /** A sample record: the given measurements plus the buffer telemetry of the last 5 seconds. */
  sample(mode: TraceMode, values: Record<string, TraceValue>): void {
    const fresh = this.telemetry && this.now() - this.telemetry.at <= TELEMETRY_MS ? this.telemetry.value : undefined;
    const buffer: Record<string, TraceValue> = fresh
      ? {
          incomingMediaBitsPerSecond: measured(fresh.incomingBitsPerSecond),
          bufferTargetSeconds: fresh.targetSeconds,
          manualBuffer: fresh.mode === 'manual',
          bufferedAheadMs: fresh.bufferedSeconds === null ? null : measured(Math.round(fresh.bufferedSeconds * 1000)),
        }
      : {};
    this.record(mode, 'sample', { ...values, ...buffer });
  }

  /** Which source the equivalent-channel choice took. */
  sourceChoice(mode: TraceMode, candidateCount: number, sourceChanged: boolean, detail: SourceChoiceDetail): void {
    this.record(mode, 'source-choice', { candidateCount, sourceChanged, detail });
  }

  /** An observation of its own by a playback engine or the embedded web page. */
  observe(mode: TraceMode, event: 'error' | 'recovery' | 'navigation', values: Record<string, TraceValue>): void {
    this.record(mode, event, values);
  }

  /** Records still waiting are not sent once the capture ended here. */
  private end(): void {
    this.recording = false;
    this.generation += 1;
  }

  private active(): boolean {
    if (this.recording && this.now() >= this.untilMs) this.recording = false;
    return this.recording && !this.disposed;
  }

  private record(mode: TraceMode, event: TraceEvent, values: Record<string, TraceValue>): void {
    if (!this.active()) return;
    if (this.inFlight >= MAX_IN_FLIGHT) {
      this.dropped += 1;
      return;
    }
    this.inFlight += 1;
    const generation = this.generation;
    this.chain = this.chain.then(async () => {
      try {
        // The core itself drops a record that arrives after its window.
        if (generation !== this.generation) return;
        const record = { mode, event, values: { ...values, frontendDroppedEvents: this.dropped } };
        const reply = (await callNative(this.bridge, 'playback_trace', { request: { action: 'record', record } })) as RecordedTrace;
        if (generation === this.generation && !reply.active) this.recording = false;
      } catch (error) {
        if (generation === this.generation) {
          this.recording = false;
          this.failure = failureCategory(error);
        }
      } finally {
        this.inFlight -= 1;
      }
    });
  }

  private async action(action: 'start' | 'stop' | 'clear' | 'read'): Promise<TraceReport> {
    return (await callNative(this.bridge, 'playback_trace', { request: { action } })) as TraceReport;
  }
}

/** The recorder as the player sees it; the trace mode follows from each selection. */
export function playerSink(recorder: TraceRecorder): PlayerTraceSink {
  return {
    recording: () => recorder.isRecording(),
    state: (snapshot) => recorder.player(snapshot),
    engine: (selection, event, values) => recorder.observe(traceMode(selection), event, values),
    sourceChoice: (selection, count, changed, detail) => recorder.sourceChoice(traceMode(selection), count, changed, detail),
    buffer(selection, status) {
      if (status) recorder.buffer(traceMode(selection), status);
    },
    sample: (selection, values) => recorder.sample(traceMode(selection), values),
  };
}

const PAGE_CODE_MIN = -1000;
const PAGE_CODE_MAX = 599;

/**
 * The values of an error record for a "zorv-page-diagnostic" detail of the embedded web page, or
 * undefined for a detail of another shape. A code of 100 or more is an HTTP status, anything
 * lower the web view's own error number.
 */
export function pageDiagnosticValues(detail: unknown): Record<string, TraceValue> | undefined {
  if (typeof detail !== 'object' || detail === null) return undefined;
  const { code, fatal, mainFrame } = detail as Record<string, unknown>;
  if (!Number.isInteger(code) || (code as number) < PAGE_CODE_MIN || (code as number) > PAGE_CODE_MAX) return undefined;
  const number = code as number;
  return {
    code: fatal === true ? 'decode' : 'network',
    mainFrame: mainFrame === true,
    ...(number >= 100 ? { httpStatus: number } : { nativeErrorCode: number }),
  };
}

/** Records what the embedded web page reports through window events; returns the remover. */
export function watchPageEvents(recorder: TraceRecorder, target: EventTarget = window): () => void {
  const diagnostic = (event: Event) => {
    const values = pageDiagnosticValues((event as CustomEvent<unknown>).detail);
    if (values) recorder.observe('web', 'error', values);
  };
  const closed = () => recorder.observe('web', 'navigation', { state: 'closed' });
  target.addEventListener('zorv-page-diagnostic', diagnostic);
  target.addEventListener('zorv-page-closed', closed);
  return () => {
    target.removeEventListener('zorv-page-diagnostic', diagnostic);
    target.removeEventListener('zorv-page-closed', closed);
  };
}

let shared: TraceRecorder | undefined;

/** The page's one trace recorder. */
export function playbackTrace(): TraceRecorder {
  shared ??= new TraceRecorder();
  return shared;
}
