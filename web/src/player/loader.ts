// The transport loader: in the installed application the webview never fetches a stream address
// itself. The HLS library asks this loader for every playlist, key and segment; the core fetches
// it inside one media session and answers with a media frame over the command channel.
import { invoke, isReplyRefusal } from '../native/bridge';
import { nativeFailure, type TransportError, type TransportPhase } from './failure';
import { defaultClock, playbackLedger, RunTracker, type Clock, type ResourceLedger } from './ledger';

export interface MediaFrame {
  status: number;
  headers: Record<string, string>;
  url?: string;
  timing?: { firstByteMs: number; completeMs: number };
  body: Uint8Array;
}

const FRAME_INVALID = 'media-frame-invalid';

/** Splits a binary frame of the core into its JSON header object and its body; any violation throws "media-frame-invalid". */
export function splitFrame(reply: unknown): { header: Record<string, unknown>; body: Uint8Array } {
  let view: Uint8Array;
  if (reply instanceof ArrayBuffer) view = new Uint8Array(reply);
  else if (ArrayBuffer.isView(reply)) view = new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  else throw new Error(FRAME_INVALID);
  if (view.byteLength < 4) throw new Error(FRAME_INVALID);
  const length = new DataView(view.buffer, view.byteOffset, 4).getUint32(0, true);
  if (length < 2 || 4 + length > view.byteLength) throw new Error(FRAME_INVALID);
  let header: unknown;
  try {
    header = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(view.subarray(4, 4 + length)));
  } catch {
    throw new Error(FRAME_INVALID);
  }
  if (typeof header !== 'object' || header === null || Array.isArray(header)) throw new Error(FRAME_INVALID);
  return { header: header as Record<string, unknown>, body: view.subarray(4 + length) };
}

/** Reads the binary reply of `fetch_media_bytes`; any violation throws "media-frame-invalid". */
export function parseMediaFrame(reply: unknown, elapsedMs = Number.POSITIVE_INFINITY): MediaFrame {
  const { header: record, body } = splitFrame(reply);
  const headers = record['headers'];
  if (typeof record['status'] !== 'number' || typeof headers !== 'object' || headers === null || Array.isArray(headers)) {
    throw new Error(FRAME_INVALID);
  }
  if (record['url'] !== undefined && typeof record['url'] !== 'string') throw new Error(FRAME_INVALID);
  const frame: MediaFrame = {
    status: record['status'],
    headers: Object.fromEntries(
      Object.entries(headers as Record<string, unknown>)
        .filter((entry): entry is [string, string] => typeof entry[1] === 'string')
        .map(([name, value]) => [name.toLowerCase(), value]),
    ),
    body,
  };
  if (typeof record['url'] === 'string') frame.url = record['url'];
  const timing = record['timing'] as Record<string, unknown> | undefined;
  if (timing && typeof timing === 'object' && timing['version'] === 1) {
    const first = timing['firstByteMs'];
    const complete = timing['completeMs'];
    if (
      typeof first === 'number' &&
      typeof complete === 'number' &&
      Number.isFinite(first) &&
      Number.isFinite(complete) &&
      first >= 0 &&
      first <= complete &&
      complete <= elapsedMs + 1
    ) {
      frame.timing = { firstByteMs: first, completeMs: complete };
    }
  }
  return frame;
}

export interface FetchRequest {
  url: string;
  allowHttp: boolean;
  requestId: string;
  range?: string;
  sessionId?: string;
}

export interface Transport {
  load(request: FetchRequest): Promise<unknown>;
  cancel(requestId: string): Promise<unknown>;
  openSession?(sessionId: string): Promise<unknown>;
  closeSession?(sessionId: string): Promise<unknown>;
}

/** A reply that is no frame at all takes the path of any invalid frame: "media-frame-invalid". */
export function frameOrNothing(error: unknown): null {
  if (isReplyRefusal(error)) return null;
  throw error;
}

export const coreTransport: Transport = {
  load: (request) => invoke('fetch_media_bytes', { ...request }).catch(frameOrNothing),
  cancel: (requestId) => invoke('cancel_playlist', { requestId }),
  openSession: (sessionId) => invoke('open_media_session', { sessionId }),
  closeSession: (sessionId) => invoke('close_media_session', { sessionId }),
};

export interface DeliveryFacts {
  bytes: number;
  elapsedMs: number;
  nativeElapsedMs: number | null;
  deliveryOverheadMs: number | null;
  firstByteMs: number | null;
}

export interface LoaderOptions {
  allowHttp(url: string): boolean;
  requestAllowed?(url: string): boolean;
  inspectFragment?(bytes: Uint8Array): void;
  observeDelivery?(facts: DeliveryFacts): void;
  transport?: Transport;
  ledger?: ResourceLedger;
  clock?: Clock;
  /** Upper bound on one request, from the element player's load policy. */
  maxLoadTimeMs?: number;
}

// The subset of the HLS library's loader contract that this loader uses.
export interface LoaderStats {
  aborted: boolean;
  loaded: number;
  retry: number;
  total: number;
  chunkCount: number;
  bwEstimate: number;
  loading: { start: number; first: number; end: number };
  parsing: { start: number; end: number };
  buffering: { start: number; first: number; end: number };
}

export interface LoaderContext {
  url: string;
  responseType: string;
  rangeStart?: number;
  rangeEnd?: number;
  frag?: unknown;
}

interface LoaderConfig {
  timeout?: number;
  loadPolicy?: { maxLoadTimeMs?: number };
}

export interface LoaderCallbacks {
  onSuccess(response: { url: string; data: unknown; code: number }, stats: LoaderStats, context: LoaderContext, details: unknown): void;
  onError(error: { code: number; text: string }, context: LoaderContext, details: unknown, stats: LoaderStats): void;
  onTimeout(stats: LoaderStats, context: LoaderContext, details: null): void;
  onAbort?(stats: LoaderStats, context: LoaderContext, details: null): void;
}

export interface TransportLoader {
  context: LoaderContext | null;
  stats: LoaderStats;
  load(context: LoaderContext, config: LoaderConfig, callbacks: LoaderCallbacks): void;
  abort(): void;
  destroy(): void;
  getResponseHeader(name: string): string | null;
  getCacheAge(): number | null;
}

export interface LoaderFactory {
  Loader: new (config?: unknown) => TransportLoader;
  pending(): number;
  close(): Promise<void>;
  settled(ms: number): Promise<void>;
  readonly sessionId: string | undefined;
}

const MAX_BODY = 16 * 1024 * 1024;
const MAX_JSON = 1024 * 1024;
const MAX_LOAD_MS = 20_000;

function freshStats(retry = 0): LoaderStats {
  return {
    aborted: false,
    loaded: 0,
    retry,
    total: 0,
    chunkCount: 0,
    bwEstimate: 0,
    loading: { start: 0, first: 0, end: 0 },
    parsing: { start: 0, end: 0 },
    buffering: { start: 0, first: 0, end: 0 },
  };
}

function transportDetails(status: number, headers: Record<string, string>, error?: TransportError): unknown {
  return error ? { status, headers, playbackTransportError: error } : { status, headers };
}

const CATEGORY_OF_CODE: Record<string, string> = {
  tls: 'tls-failure',
  dns: 'dns-failure',
  network: 'network-failure',
  policy: 'url-policy-refused',
  timeout: 'timeout',
  unsupported: 'media-too-large',
};

/** The range text of a request, null for none, or undefined when the bounds are refused. */
export function rangeText(start: number | undefined, end: number | undefined): string | null | undefined {
  if ((start ?? 0) === 0 && (end ?? 0) === 0) return null;
  const first = start ?? 0;
  if (!Number.isSafeInteger(first) || first < 0) return undefined;
  if (end === undefined || end === 0) return `bytes=${first}-`;
  if (!Number.isSafeInteger(end) || end <= first) return undefined;
  return `bytes=${first}-${end - 1}`;
}

/** Whether the core may be asked for this address: http or https without credentials, admitted by the session, http only when permitted. */
export function addressAdmitted(url: string, options: Pick<LoaderOptions, 'allowHttp' | 'requestAllowed'>): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return false;
  if (parsed.username || parsed.password) return false;
  if (options.requestAllowed && !options.requestAllowed(url)) return false;
  return parsed.protocol === 'https:' || options.allowHttp(url);
}

/**
 * The media session of one player start, as both transport loaders keep it: opened at once under
 * "nativeLoads" (every request waits for that), and closed when the loaders are: destroy each
 * live loader, then close the session once its opening settled. `settled` waits for every
 * transport operation afterwards.
 */
export function playbackSession(
  transport: Pick<Transport, 'openSession' | 'closeSession'>,
  tracker: RunTracker,
  destroyLive: () => unknown[],
): { sessionId: string | undefined; opening: Promise<unknown>; isClosed(): boolean; close(): Promise<void>; settled(ms: number): Promise<void> } {
  if (!!transport.openSession !== !!transport.closeSession) {
    throw new Error('Playback session lifecycle is incomplete.');
  }
  let closed = false;
  let closeFailed = false;
  let closing: Promise<void> | undefined;
  const sessionId = transport.openSession ? crypto.randomUUID() : undefined;
  let opening: Promise<unknown> = Promise.resolve();
  if (sessionId !== undefined && transport.openSession) {
    const open = transport.openSession;
    opening = tracker.run('nativeLoads', () => open(sessionId));
    opening.catch(() => undefined);
  }
  return {
    sessionId,
    opening,
    isClosed: () => closed,
    close() {
      closing ??= (async () => {
        closed = true;
        const failures = destroyLive();
        if (sessionId !== undefined && transport.closeSession) {
          const closeSession = transport.closeSession;
          await opening.catch(() => undefined);
          await tracker.run('nativeCancels', () => closeSession(sessionId)).catch(() => {
            closeFailed = true;
          });
        }
        if (failures.length > 0) throw new AggregateError(failures, 'Playback loader cleanup did not finish.');
      })();
      return closing;
    },
    async settled(ms: number) {
      if (!closed) throw new Error('Playback transport is still active.');
      await tracker.settled(ms);
      if (closeFailed) throw new Error('Playback session cleanup failed.');
    },
  };
}

/** Destroys every loader of the set; each one that throws is one failure. */
export function destroyAll(live: Set<{ destroy(): void }>): unknown[] {
  const failures: unknown[] = [];
  for (const loader of [...live]) {
    try {
      loader.destroy();
    } catch {
      failures.push(new Error('Playback loader cleanup failed.'));
    }
  }
  return failures;
}

/** What a transport loader factory works with: its transport, ledger, clock and tracker, its live loaders and its media session. */
export function loaderFrame<T extends Pick<Transport, 'openSession' | 'closeSession'>, L extends { destroy(): void }>(
  options: { transport?: T; ledger?: ResourceLedger; clock?: Clock },
  fallback: T,
) {
  const transport = options.transport ?? fallback;
  const ledger = options.ledger ?? playbackLedger;
  const clock = options.clock ?? defaultClock;
  const tracker = new RunTracker(ledger, clock);
  const live = new Set<L>();
  const session = playbackSession(transport, tracker, () => destroyAll(live));
  ledger.cover('native-loader');
  return { transport, ledger, clock, tracker, live, session };
}

export function createLoaderFactory(options: LoaderOptions): LoaderFactory {
  const { transport, ledger, clock, tracker, live, session } = loaderFrame<Transport, Loader>(options, coreTransport);
  const { sessionId, opening } = session;
  const isClosed = session.isClosed;

  class Loader implements TransportLoader {
    context: LoaderContext | null = null;
    stats: LoaderStats = freshStats();
    private callbacks: LoaderCallbacks | null = null;
    private requestId: string | undefined;
    private timer: unknown;
    private releaseTimer: (() => void) | undefined;
    private releaseLoader: (() => void) | undefined;
    private headers: Record<string, string> = {};
    private destroyed = false;
    private generation = 0;

    constructor() {
      if (isClosed()) throw new Error('Playback transport has closed.');
      live.add(this);
    }

    load(context: LoaderContext, config: LoaderConfig, callbacks: LoaderCallbacks): void {
      if (isClosed() || this.destroyed) return;
      if (this.requestId !== undefined) {
        const generation = this.generation;
        this.abort();
        if (this.generation !== generation + 1 || this.requestId !== undefined) return;
      }
      this.generation += 1;
      const generation = this.generation;
      this.releaseLoader?.();
      this.releaseLoader = ledger.acquire('nativeLoaders');
      this.context = context;
      this.callbacks = callbacks;
      // The library keeps a reference to this object (the fragment's statistics): reset in place.
      Object.assign(this.stats, freshStats(this.stats.retry));
      this.headers = {};
      const current = () => this.generation === generation && !this.destroyed;
      const range = rangeText(context.rangeStart, context.rangeEnd);
      if (!addressAdmitted(context.url, options) || range === undefined) {
        this.finish();
        callbacks.onError(
          { code: 0, text: 'source-policy-refused' },
          context,
          transportDetails(0, {}, { category: 'source-policy-refused', phase: 'unknown' }),
          this.stats,
        );
        return;
      }
      const requestId = crypto.randomUUID();
      this.requestId = requestId;
      const started = clock.now();
      this.stats.loading.start = started;
      const asked = config.loadPolicy?.maxLoadTimeMs ?? config.timeout;
      const limit = Math.min(
        MAX_LOAD_MS,
        options.maxLoadTimeMs ?? MAX_LOAD_MS,
        typeof asked === 'number' && asked > 0 ? asked : MAX_LOAD_MS,
      );
      this.releaseTimer = ledger.acquire('loaderTimers');
      this.timer = clock.setTimeout(() => {
        if (!current() || this.requestId !== requestId) return;
        this.stats.aborted = true;
        this.cancel();
        callbacks.onTimeout(this.stats, context, null);
      }, limit);
      const request: FetchRequest = { url: context.url, allowHttp: options.allowHttp(context.url), requestId };
      if (range !== null) request.range = range;
      if (sessionId !== undefined) request.sessionId = sessionId;
      void tracker
        .run('nativeLoads', async () => {
          await opening.catch(() => undefined);
          if (this.requestId !== requestId) return { sent: false as const };
          return { sent: true as const, reply: await transport.load(request) };
        })
        .then(
          (outcome) => {
            if (outcome.sent && current() && this.requestId === requestId) {
              this.receive(outcome.reply, context, callbacks, clock.now() - started);
            }
          },
          (error: unknown) => {
            if (!current() || this.requestId !== requestId) return;
            this.finish();
            const failure = nativeFailure(error);
            const category = CATEGORY_OF_CODE[failure.code] ?? 'native-network-error';
            const phase = (['connect', 'headers', 'body'] as const).includes(failure.phase as 'body')
              ? (failure.phase as TransportPhase)
              : 'unknown';
            callbacks.onError(
              { code: 0, text: category },
              context,
              transportDetails(0, {}, { category, phase }),
              this.stats,
            );
          },
        );
    }

    private receive(reply: unknown, context: LoaderContext, callbacks: LoaderCallbacks, elapsed: number): void {
      this.finish();
      const fail = (code: number, text: string, headers: Record<string, string> = {}) =>
        callbacks.onError({ code, text }, context, transportDetails(code, headers), this.stats);
      let frame: MediaFrame;
      try {
        frame = parseMediaFrame(reply, elapsed);
      } catch {
        fail(0, FRAME_INVALID);
        return;
      }
      this.headers = frame.headers;
      const stats = this.stats;
      stats.loading.end = stats.loading.start + elapsed;
      stats.loading.first = frame.timing
        ? Math.min(stats.loading.end, stats.loading.start + frame.timing.firstByteMs)
        : stats.loading.start;
      if (frame.status < 200 || frame.status > 299) {
        fail(frame.status, 'source-http-error', frame.headers);
        return;
      }
      const size = frame.body.byteLength;
      if (size > MAX_BODY) return fail(0, 'media-too-large', frame.headers);
      if (context.responseType === 'json' && size > MAX_JSON) return fail(0, 'json-too-large', frame.headers);
      if (context.frag) {
        options.inspectFragment?.(frame.body);
        options.observeDelivery?.({
          bytes: size,
          elapsedMs: elapsed,
          nativeElapsedMs: frame.timing?.completeMs ?? null,
          deliveryOverheadMs: frame.timing ? Math.max(0, elapsed - frame.timing.completeMs) : null,
          firstByteMs: frame.timing?.firstByteMs ?? null,
        });
      }
      stats.loaded = size;
      stats.total = size;
      stats.chunkCount = 1;
      stats.bwEstimate = elapsed > 0 ? (size * 8000) / elapsed : 0;
      let data: unknown;
      if (context.responseType === 'arraybuffer') {
        const body = frame.body;
        data =
          body.byteOffset === 0 && body.byteLength === body.buffer.byteLength
            ? body.buffer
            : body.slice().buffer;
      } else {
        let text: string;
        try {
          text = new TextDecoder('utf-8', { fatal: true }).decode(frame.body);
        } catch {
          return fail(0, 'invalid-text', frame.headers);
        }
        if (context.responseType === 'json') {
          try {
            data = JSON.parse(text) as unknown;
          } catch {
            return fail(0, 'invalid-json', frame.headers);
          }
          if (typeof data !== 'object' || data === null) return fail(0, 'invalid-json', frame.headers);
        } else {
          data = text;
        }
      }
      callbacks.onSuccess(
        { url: frame.url ?? context.url, data, code: frame.status },
        stats,
        context,
        transportDetails(frame.status, frame.headers),
      );
    }

    /** Ends the current request's bookkeeping without sending anything. */
    private finish(): void {
      this.requestId = undefined;
      clock.clearTimeout(this.timer);
      this.releaseTimer?.();
      this.releaseTimer = undefined;
      this.releaseLoader?.();
      this.releaseLoader = undefined;
    }

    private cancel(): void {
      const requestId = this.requestId;
      this.finish();
      if (requestId === undefined) return;
      void tracker.run('nativeCancels', () => transport.cancel(requestId)).catch(() => undefined);
    }

    abort(): void {
      if (this.requestId === undefined) return;
      this.stats.aborted = true;
      this.generation += 1;
      this.cancel();
      const { callbacks, context } = this;
      if (callbacks?.onAbort && context) callbacks.onAbort(this.stats, context, null);
    }

    destroy(): void {
      if (this.destroyed) return;
      this.abort();
      this.destroyed = true;
      this.callbacks = null;
      this.context = null;
      live.delete(this);
    }

    getResponseHeader(name: string): string | null {
      return this.headers[name.toLowerCase()] ?? null;
    }

    getCacheAge(): number | null {
      const age = Number(this.headers['age']);
      return this.headers['age'] !== undefined && Number.isFinite(age) ? age : null;
    }
  }

  return {
    Loader,
    sessionId,
    pending: () => tracker.pending(),
    close: () => session.close(),
    settled: (ms: number) => session.settled(ms),
  };
}
