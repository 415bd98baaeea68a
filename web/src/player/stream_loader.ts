// The stream loader: in the installed application a raw MPEG-TS channel is read by the core, as
// an HLS channel's playlists and segments are, so that it plays whatever headers its server sends
// (no CORS header, a wrong type) and under the core's address policy (servers on the local
// network and on this machine included). The MPEG-TS library takes this class as its loader; one
// open asks the core to open a live stream in the player's media session, then one read after
// another hands the library the next piece of the body. Only one read is in flight per stream,
// so a page that falls behind holds the upstream back; aborting or closing ends the upstream.
import { invoke } from '../native/bridge';
import { nativeFailure, statusFailure, type PlaybackFailure } from './failure';
import type { Clock, ResourceLedger } from './ledger';
import { addressAdmitted, frameOrNothing, loaderFrame, parseMediaFrame, splitFrame } from './loader';

export interface StreamOpenRequest {
  url: string;
  allowHttp: boolean;
  requestId: string;
  sessionId: string;
  streamId: string;
}

export interface StreamReadRequest {
  sessionId: string;
  streamId: string;
  requestId: string;
}

export interface StreamTransport {
  openSession(sessionId: string): Promise<unknown>;
  closeSession(sessionId: string): Promise<unknown>;
  /** The response head as a media frame with an empty body. */
  open(request: StreamOpenRequest): Promise<unknown>;
  /** The next piece of the body: a frame whose header is {"ended"}. */
  read(request: StreamReadRequest): Promise<unknown>;
  close(request: { sessionId: string; streamId: string }): Promise<unknown>;
  cancel(requestId: string): Promise<unknown>;
}

export const coreStreamTransport: StreamTransport = {
  openSession: (sessionId) => invoke('open_media_session', { sessionId }),
  closeSession: (sessionId) => invoke('close_media_session', { sessionId }),
  open: (request) => invoke('open_media_stream', { ...request }).catch(frameOrNothing),
  read: (request) => invoke('read_media_stream', { ...request }).catch(frameOrNothing),
  close: (request) => invoke('close_media_stream', { ...request }),
  cancel: (requestId) => invoke('cancel_playlist', { requestId }),
};

export interface StreamLoaderOptions {
  allowHttp(url: string): boolean;
  requestAllowed?(url: string): boolean;
  transport?: StreamTransport;
  ledger?: ResourceLedger;
  clock?: Clock;
}

// The loader contract of the MPEG-TS library (its BaseLoader): status values and error types.
export const LoaderStatus = { idle: 0, connecting: 1, buffering: 2, error: 3, complete: 4 } as const;
export const LoaderErrors = {
  exception: 'Exception',
  httpStatus: 'HttpStatusCodeInvalid',
  earlyEof: 'EarlyEof',
} as const;

type ErrorInfo = { code: number; msg: string };

export interface StreamLoader {
  readonly type: string;
  readonly status: number;
  readonly needStashBuffer: boolean;
  isWorking(): boolean;
  onContentLengthKnown: ((length: number) => void) | null;
  onURLRedirect: ((url: string) => void) | null;
  onDataArrival: ((chunk: ArrayBuffer, byteStart: number, receivedLength: number) => void) | null;
  onError: ((type: string, info: ErrorInfo) => void) | null;
  onComplete: ((from: number, to: number) => void) | null;
  open(dataSource: { url: string }, range?: { from?: number; to?: number }): void;
  abort(): void;
  destroy(): void;
}

export interface StreamLoaderFactory {
  Loader: new (seekHandler?: unknown, config?: unknown) => StreamLoader;
  /** The classified failure behind the library's last network error, for the player's report. */
  lastFailure(): PlaybackFailure | undefined;
  pending(): number;
  close(): Promise<void>;
  settled(ms: number): Promise<void>;
}

/** Any one open or read may take this long; the core's own time-outs normally end it first. */
const REQUEST_LIMIT_MS = 20_000;
const POLICY_REFUSED = { category: 'source-policy-refused', phase: 'unknown' };

type Outcome = { reply: unknown } | { failure: PlaybackFailure } | undefined;

export function createStreamLoaderFactory(options: StreamLoaderOptions): StreamLoaderFactory {
  const { transport, ledger, clock, tracker, live, session } = loaderFrame<StreamTransport, Loader>(
    options,
    coreStreamTransport,
  );
  const sessionId = session.sessionId!;
  let failure: PlaybackFailure | undefined;

  class Loader implements StreamLoader {
    readonly type = 'core-stream-loader';
    readonly needStashBuffer = true;
    status: number = LoaderStatus.idle;
    onContentLengthKnown: StreamLoader['onContentLengthKnown'] = null;
    onURLRedirect: StreamLoader['onURLRedirect'] = null;
    onDataArrival: StreamLoader['onDataArrival'] = null;
    onError: StreamLoader['onError'] = null;
    onComplete: StreamLoader['onComplete'] = null;
    private generation = 0;
    private streamId: string | undefined;
    private requestId: string | undefined;
    private releaseLoader: (() => void) | undefined;
    private destroyed = false;

    constructor() {
      // The library may still build a loader after the player let go (its media source opens
      // late): that loader stays idle rather than throwing inside the library.
      if (!session.isClosed()) live.add(this);
    }

    isWorking(): boolean {
      return this.status === LoaderStatus.connecting || this.status === LoaderStatus.buffering;
    }

    open(dataSource: { url: string }, range: { from?: number; to?: number } = {}): void {
      if (session.isClosed() || this.destroyed) return;
      if (this.streamId !== undefined) this.abort();
      this.generation += 1;
      const generation = this.generation;
      const url = dataSource.url;
      this.status = LoaderStatus.connecting;
      if (!addressAdmitted(url, options)) {
        this.fail(generation, nativeFailure(POLICY_REFUSED), LoaderErrors.exception, { code: -1, msg: 'source-policy-refused' });
        return;
      }
      this.releaseLoader = ledger.acquire('nativeLoaders');
      const streamId = crypto.randomUUID();
      this.streamId = streamId;
      void this.pump(generation, { url, allowHttp: options.allowHttp(url), sessionId, streamId }, range.from ?? 0);
    }

    private current(generation: number): boolean {
      return this.generation === generation && !this.destroyed && !session.isClosed();
    }

    private async pump(
      generation: number,
      request: Omit<StreamOpenRequest, 'requestId'>,
      from: number,
    ): Promise<void> {
      await session.opening.catch(() => undefined);
      const opened = await this.call(generation, (requestId) => transport.open({ ...request, requestId }));
      if (!opened) return;
      if ('failure' in opened) return this.fail(generation, opened.failure, LoaderErrors.exception, { code: -1, msg: opened.failure.code });
      let head;
      try {
        head = parseMediaFrame(opened.reply);
      } catch {
        return this.fail(generation, nativeFailure('media-frame-invalid'), LoaderErrors.exception, { code: -1, msg: 'media-frame-invalid' });
      }
      if (head.status < 200 || head.status > 299) {
        this.streamId = undefined; // the core kept nothing
        const retryAfter = head.headers['retry-after'];
        return this.fail(generation, statusFailure(head.status, retryAfter, Date.now()), LoaderErrors.httpStatus, { code: head.status, msg: 'source-http-error' });
      }
      if (head.url && head.url !== request.url) this.onURLRedirect?.(head.url);
      let received = 0;
      for (;;) {
        const read = await this.call(generation, (requestId) =>
          transport.read({ sessionId: request.sessionId, streamId: request.streamId, requestId }),
        );
        if (!read) return;
        if ('failure' in read) {
          this.streamId = undefined; // a failed stream is forgotten by the core
          const type = received > 0 && read.failure.code !== 'policy' ? LoaderErrors.earlyEof : LoaderErrors.exception;
          return this.fail(generation, read.failure, type, { code: -1, msg: read.failure.code });
        }
        let piece: { ended: boolean; body: Uint8Array };
        try {
          const { header, body } = splitFrame(read.reply);
          if (typeof header['ended'] !== 'boolean') throw new Error('media-frame-invalid');
          piece = { ended: header['ended'], body };
        } catch {
          return this.fail(generation, nativeFailure('media-frame-invalid'), LoaderErrors.exception, { code: -1, msg: 'media-frame-invalid' });
        }
        if (piece.body.byteLength > 0) {
          this.status = LoaderStatus.buffering;
          const byteStart = from + received;
          received += piece.body.byteLength;
          this.onDataArrival?.(piece.body.slice().buffer, byteStart, received);
          if (!this.current(generation)) return;
        }
        if (piece.ended) {
          this.streamId = undefined;
          this.finish(LoaderStatus.complete);
          this.onComplete?.(from, from + received - 1);
          return;
        }
      }
    }

    /** One cancellable transport request of the current run; undefined when the run is over. */
    private async call(generation: number, send: (requestId: string) => Promise<unknown>): Promise<Outcome> {
      if (!this.current(generation)) return undefined;
      const requestId = crypto.randomUUID();
      this.requestId = requestId;
      const releaseTimer = ledger.acquire('loaderTimers');
      let timedOut = false;
      const timer = clock.setTimeout(() => {
        timedOut = true;
        this.cancelRequest();
      }, REQUEST_LIMIT_MS);
      let outcome: Outcome;
      try {
        outcome = { reply: await tracker.run('nativeLoads', () => send(requestId)) };
      } catch (error) {
        outcome = { failure: nativeFailure(error) };
      } finally {
        clock.clearTimeout(timer);
        releaseTimer();
      }
      if (timedOut) outcome = { failure: nativeFailure(new DOMException('The stream read timed out.', 'TimeoutError')) };
      if (this.requestId === requestId) this.requestId = undefined;
      return this.current(generation) ? outcome : undefined;
    }

    private fail(generation: number, classified: PlaybackFailure, type: string, info: ErrorInfo): void {
      if (!this.current(generation)) return;
      failure = classified;
      this.endStream();
      this.finish(LoaderStatus.error);
      this.onError?.(type, info);
    }

    private finish(status: number): void {
      this.status = status;
      this.releaseLoader?.();
      this.releaseLoader = undefined;
    }

    private cancelRequest(): void {
      const requestId = this.requestId;
      this.requestId = undefined;
      if (requestId !== undefined) void tracker.run('nativeCancels', () => transport.cancel(requestId)).catch(() => undefined);
    }

    /** Ends the core's stream (and so the upstream connection) and the request in flight. */
    private endStream(): void {
      this.cancelRequest();
      const streamId = this.streamId;
      this.streamId = undefined;
      if (streamId !== undefined) {
        void tracker.run('nativeCancels', () => transport.close({ sessionId, streamId })).catch(() => undefined);
      }
    }

    abort(): void {
      this.generation += 1;
      this.endStream();
      this.finish(LoaderStatus.idle);
    }

    destroy(): void {
      if (this.destroyed) return;
      this.abort();
      this.destroyed = true;
      this.onContentLengthKnown = this.onURLRedirect = this.onDataArrival = this.onError = this.onComplete = null;
      live.delete(this);
    }
  }

  return {
    Loader,
    lastFailure: () => failure,
    pending: () => tracker.pending(),
    close: () => session.close(),
    settled: (ms: number) => session.settled(ms),
  };
}
