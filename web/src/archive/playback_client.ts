// The archive playback and bookmark clients: starting a session for one archive file (or a copy
// saved on this device), renewing its lease, stopping it, and the saved position of its file. Core
// failures become one of the archive player's categories with its sentence.
import { isReplyRefusal, requestNative, type NativeBridge } from '../native/bridge';
import { isReferenceText, isRevisionText } from '../native/reply_checks';
import {
  PLAYBACK_INVALID,
  isBookmarkPosition,
  isGeneration,
  startedGeneration,
  type BookmarkRead,
  type BookmarkSaved,
  type BookmarkSaveRequest,
  type PlaybackStart,
  type SavedStartRequest,
  type StartRequest,
} from '../native/archive_playback_replies';

export type { BookmarkPosition, BookmarkRead, PlaybackStart, PlaybackStarted } from '../native/archive_playback_replies';
export { PLAYBACK_INVALID };

export const PLAYBACK_NOT_INSTALLED = 'Archive playback requires the installed application.';
export const PLAYBACK_CANCELED = 'Archive playback was canceled.';
export const CLEANUP_FAILED_TEXT = 'Archive playback cleanup could not finish. Retry Stop.';

export type PlaybackCategory =
  | 'destination' | 'path' | 'dns' | 'encoding' | 'format' | 'codec' | 'inspection' | 'configuration' | 'range'
  | 'access' | 'rate-limit' | 'network' | 'stale' | 'unavailable' | 'cleanup' | 'local-copy' | 'unknown';

export const PLAYBACK_TEXTS: Readonly<Record<PlaybackCategory, string>> = {
  destination: 'This video’s server address could not be verified. Choose another saved video.',
  path: 'This video’s download location could not be verified. Reload its files or choose another video.',
  dns: 'The video server could not be safely reached. Retry later or choose another video.',
  encoding: 'The server’s response encoding could not be verified for playback. Choose another video.',
  format: 'This video’s playback format could not be verified. Choose another video.',
  codec: 'This file uses a video or audio format this player does not support. Choose another file.',
  inspection: 'This file’s format could not be verified within the inspection limit. Choose another version or file.',
  configuration: 'This archive source is not enabled in this build. Choose another source or file.',
  range: 'This video’s seekable download could not be verified. Retry later or choose another video.',
  access: 'The video server refused access. Choose another video or retry later.',
  'rate-limit': 'Archive is limiting requests. Wait before retrying, or choose another saved video.',
  network: 'The video server could not provide this video right now. Retry later or choose another video. It remains in your library.',
  stale: 'Your Zorvtra library or selected file changed. Reload this title’s files and select again.',
  unavailable: 'This saved video is no longer available for selection. Reload its title’s files or choose another video.',
  cleanup: 'Archive playback could not stop. Retry Stop before choosing another item.',
  'local-copy': 'This saved copy could not be opened or verified. Remove the download and save it again; streaming was not started.',
  unknown: 'This Archive file could not open. Choose another file or retry.',
};

const CODE_TABLE: ReadonlyArray<[PlaybackCategory, string]> = [
  ['network', 'archive-request-timeout archive-network-unavailable archive-server-unavailable archive-response-refused archive-response-limit ' +
    'archive-metadata-invalid public-archive-timeout public-archive-network-unavailable public-archive-server-unavailable ' +
    'public-archive-metadata-unavailable public-archive-response-refused public-archive-response-limit archive-proxy-network ' +
    'archive-proxy-timeout archive-proxy-redirect-limit archive-proxy-work-limit archive-proxy-chunk-limit archive-media-truncated archive-media-unavailable'],
  ['dns', 'archive-dns-unavailable public-archive-dns-unavailable archive-proxy-dns-private archive-proxy-dns-address-limit archive-proxy-dns'],
  ['rate-limit', 'archive-rate-limited public-archive-rate-limited archive-media-rate-limited'],
  ['codec', 'public-archive-audio-codec-unsupported public-archive-video-codec-unsupported public-archive-format-unsupported'],
  ['inspection', 'public-archive-inspection-limit'],
  ['format', 'public-archive-codec-unverified public-archive-video-codec-unverified public-archive-container-unverified ' +
    'public-archive-size-unverified archive-media-format-unverified archive-media-container-unverified'],
  ['configuration', 'public-archive-contact-required'],
  ['destination', 'public-archive-destination-refused public-archive-media-url-refused public-archive-url-refused public-archive-source-refused ' +
    'archive-proxy-refused archive-proxy-url-refused archive-proxy-host-unverified'],
  ['path', 'public-archive-redirect-unverified archive-proxy-path-unverified archive-file-route-unverified'],
  ['range', 'public-archive-range-unverified archive-media-range-unverified archive-proxy-range-unsatisfiable'],
  ['access', 'public-archive-access-refused archive-media-access-refused'],
  ['encoding', 'archive-proxy-response-encoding-unverified'],
  ['stale', 'public-archive-file-changed public-archive-size-changed public-archive-container-changed archive-download-revision-stale ' +
    'archive-media-size-changed archive-file-changed archive-revision-stale archive-playback-replaced archive-playback-expired ' +
    'archive-proxy-expired archive-proxy-authority-lost'],
  ['unavailable', 'public-archive-file-unavailable archive-file-unavailable archive-title-unavailable'],
  ['cleanup', 'public-archive-work-join-failed archive-playback-busy archive-playback-owner-lost archive-proxy-dns-join ' +
    'archive-proxy-client-join-failed archive-proxy-work-join-failed archive-proxy-stop-unconfirmed'],
  ['local-copy', 'archive-download-file-corrupt archive-download-file-missing archive-download-file-unavailable archive-download-file-read-failed ' +
    'archive-download-file-changed archive-download-integrity-failed archive-download-unavailable archive-download-storage-failed ' +
    'archive-download-repair-required'],
];
const CATEGORY_BY_CODE = new Map(CODE_TABLE.flatMap(([category, codes]) => codes.split(' ').map((code) => [code, category] as const)));
const STORAGE_DIAGNOSTICS: Readonly<Record<string, string>> = {
  'sqlite-busy': 'storage-busy', 'sqlite-locked': 'storage-locked', 'sqlite-storage-full': 'storage-full',
  'archive-database-failed': 'storage-failed', 'storage-lock': 'storage-failed', 'storage-worker-failed': 'worker-failed',
};
const OWN_DIAGNOSTICS = new Set(['archive-request-timeout', 'archive-dns-unavailable', 'archive-network-unavailable', 'archive-rate-limited',
  'archive-server-unavailable', 'archive-response-refused', 'archive-response-limit', 'archive-metadata-invalid']);

/** A failure of an archive playback command, with its category and the code diagnostics keep. */
export class ArchivePlaybackError extends Error {
  constructor(readonly category: PlaybackCategory, readonly diagnosticCode: string, message = PLAYBACK_TEXTS[category]) {
    super(message);
    this.name = 'ArchivePlaybackError';
  }
}

/** The error a core failure code stands for. */
export function playbackError(code: unknown): ArchivePlaybackError {
  if (typeof code !== 'string') return new ArchivePlaybackError('unknown', 'unknown');
  const storage = STORAGE_DIAGNOSTICS[code];
  if (storage) return new ArchivePlaybackError('unknown', storage);
  const category = CATEGORY_BY_CODE.get(code) ?? 'unknown';
  return new ArchivePlaybackError(category, OWN_DIAGNOSTICS.has(code) ? code : category);
}

export type BookmarkCategory = 'stale' | 'unproven' | 'unavailable' | 'failed';
export const BOOKMARK_TEXTS: Readonly<Record<BookmarkCategory, string>> = {
  stale: 'The saved playback position changed. Select this video again.',
  unproven: 'This video cannot keep a verified playback position.',
  unavailable: 'Saved playback positions require the installed application.',
  failed: 'The playback position could not be saved. Your previous saved position is preserved.',
};

export class BookmarkError extends Error {
  constructor(readonly category: BookmarkCategory) {
    super(BOOKMARK_TEXTS[category]);
    this.name = 'BookmarkError';
  }
}

function bookmarkError(code: unknown): BookmarkError {
  if (code === 'archive-bookmark-revision-stale') return new BookmarkError('stale');
  if (code === 'archive-bookmark-identity-unproven') return new BookmarkError('unproven');
  return new BookmarkError('failed');
}

const CANCELLATION_UNCONFIRMED = 'Native command cancellation could not be confirmed.';
const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

function invalid(): Error {
  return new Error(PLAYBACK_INVALID);
}

export class ArchivePlaybackClient {
  /** Stops that did not succeed, by generation; every start retries them first. */
  readonly #pendingStops = new Map<string, Promise<void> | undefined>();

  constructor(private readonly bridge: NativeBridge | undefined) {}

  start(request: StartRequest, signal?: AbortSignal): Promise<PlaybackStart> {
    if (!isReferenceText(request.fileRef) || !isPositiveRevision(request.expectedRevision)) return Promise.reject(invalid());
    return this.#start('start_archive_playback', request, signal);
  }

  startSaved(request: SavedStartRequest, signal?: AbortSignal): Promise<PlaybackStart> {
    if (!isReferenceText(request.downloadRef) || !isPositiveRevision(request.expectedRevision)) return Promise.reject(invalid());
    return this.#start('start_archive_download_playback', request, signal);
  }

  async #start(command: 'start_archive_playback' | 'start_archive_download_playback', request: StartRequest | SavedStartRequest,
    signal: AbortSignal | undefined): Promise<PlaybackStart> {
    const bridge = this.#need();
    if (signal?.aborted) throw new DOMException(PLAYBACK_CANCELED, 'AbortError');
    await this.retryCleanup();
    let raw: unknown;
    // The reply is checked here rather than by the map's check, so that a started session whose
    // reply is refused is still known and stopped.
    const invoke: NativeBridge['invoke'] = async (name, args) => {
      raw = await bridge.invoke(name, args);
      return raw;
    };
    try {
      return await requestNative({ invoke, ...(bridge.idFactory ? { idFactory: bridge.idFactory } : {}) }, command,
        { request } as never, {
          durable: true,
          ...(signal ? { signal } : {}),
          abortMessage: PLAYBACK_CANCELED,
          failure: (reason): never => {
            throw playbackError(reason);
          },
        }) as PlaybackStart;
    } catch (error) {
      const generation = startedGeneration(raw);
      if (generation !== undefined && isReplyRefusal(error)) await this.stop(generation).catch(() => undefined);
      if (error instanceof Error && error.message === CANCELLATION_UNCONFIRMED) {
        throw new ArchivePlaybackError('cleanup', 'cleanup', CLEANUP_FAILED_TEXT);
      }
      throw error;
    }
  }

  async renew(sessionGeneration: string, signal?: AbortSignal): Promise<void> {
    if (!isGeneration(sessionGeneration)) throw invalid();
    await requestNative(this.#need(), 'renew_archive_playback', { request: { schemaVersion: 1, sessionGeneration } }, {
      ...(signal ? { signal } : {}),
      failure: (reason): never => {
        throw playbackError(reason);
      },
    });
  }

  /** Stops a session; calls for the same generation share one stop, and a failed stop is kept. */
  stop(sessionGeneration: string): Promise<void> {
    if (!isGeneration(sessionGeneration)) return Promise.reject(invalid());
    const running = this.#pendingStops.get(sessionGeneration);
    if (running) return running;
    const stopping = requestNative(this.#need(), 'stop_archive_playback', { request: { schemaVersion: 1, sessionGeneration } }, {
      durable: true,
      failure: (reason): never => {
        throw reason === 'archive-playback-session-invalid' ? reason : new ArchivePlaybackError('cleanup', 'cleanup', CLEANUP_FAILED_TEXT);
      },
    }).then(
      () => void this.#pendingStops.delete(sessionGeneration),
      (reason: unknown) => {
        // A session the core no longer knows needs no stop.
        if (reason === 'archive-playback-session-invalid') return void this.#pendingStops.delete(sessionGeneration);
        this.#pendingStops.set(sessionGeneration, undefined);
        throw reason instanceof ArchivePlaybackError ? reason : new ArchivePlaybackError('cleanup', 'cleanup', CLEANUP_FAILED_TEXT);
      },
    );
    this.#pendingStops.set(sessionGeneration, stopping);
    return stopping;
  }

  /** Retries every stop that did not succeed. */
  async retryCleanup(): Promise<void> {
    for (const generation of [...this.#pendingStops.keys()]) await this.stop(generation);
  }

  pendingStops(): number {
    return this.#pendingStops.size;
  }

  #need(): NativeBridge {
    if (!this.bridge) throw new Error(PLAYBACK_NOT_INSTALLED);
    return this.bridge;
  }
}

export class BookmarkClient {
  constructor(private readonly bridge: NativeBridge | undefined) {}

  async read(sessionGeneration: string, signal?: AbortSignal): Promise<BookmarkRead> {
    if (!this.bridge) throw new BookmarkError('unavailable');
    if (!isGeneration(sessionGeneration)) throw invalid();
    return requestNative(this.bridge, 'read_archive_bookmark', { request: { schemaVersion: 1, sessionGeneration } }, {
      ...(signal ? { signal } : {}),
      failure: (reason): never => {
        throw bookmarkError(reason);
      },
    });
  }

  async save(request: Omit<BookmarkSaveRequest, 'schemaVersion'>, signal?: AbortSignal): Promise<BookmarkSaved> {
    if (!this.bridge) throw new BookmarkError('unavailable');
    if (!isGeneration(request.sessionGeneration) || !isRevisionText(request.expectedRevision) ||
      !isBookmarkPosition(request.positionMs, request.durationMs, request.completed)) throw invalid();
    try {
      return await requestNative(this.bridge, 'save_archive_bookmark', { request: { schemaVersion: 1, ...request } }, {
        durable: true,
        ...(signal ? { signal } : {}),
        failure: (reason): never => {
          throw bookmarkError(reason);
        },
      });
    } catch (error) {
      if (isAbort(error) || error instanceof BookmarkError) throw error;
      throw new BookmarkError('failed');
    }
  }
}

/** A start revision: decimal 1 to 9223372036854775807 without leading zeros. */
export function isPositiveRevision(value: unknown): value is string {
  return isRevisionText(value) && value !== '0';
}
