// The archive player: one archive playback session at a time, started through the core's proxy,
// its lease renewed every 20 s, its file's position read at start (resume or start over) and saved
// when playback pauses, stops or ends. Releases and starts run in one queue; a generation, the
// storage scope and the library revision make late work harmless.
import { TimingJournal, type TimingPhase } from '../records/timing_journal';
import { isReferenceText, isRevisionText } from '../native/reply_checks';
import { isArchiveText } from '../native/archive_catalog_replies';
import type { PlayerState, Selection } from '../player/snapshot';
import type { VODRelease } from '../player/engine';
import type { DownloadEntry } from './downloads_client';
import {
  ArchivePlaybackError,
  BookmarkError,
  CLEANUP_FAILED_TEXT,
  PLAYBACK_INVALID,
  PLAYBACK_NOT_INSTALLED,
  PLAYBACK_TEXTS,
  isPositiveRevision,
  type ArchivePlaybackClient,
  type BookmarkClient,
  type BookmarkPosition,
  type PlaybackStart,
  type PlaybackStarted,
} from './playback_client';

export const SELECTION_INVALID = 'The saved Archive selection is invalid. Reload its titles.';
export const PLAYER_CLOSED = 'The Archive player is closed.';
export const SELECTION_CANCELED = 'Archive selection was canceled.';
export const CONFIRMED_DEAD = 'This Archive file is no longer available and was removed from the playable list.';
export const START_FAILED = 'This Archive file could not start. Reload its files or select another.';
export const RESET_FAILED = 'The playback position could not be reset.';
export const SAVE_FAILED = 'Your playback position could not be saved. Your previous saved position is preserved.';
export const SEEK_MISSED = 'Playing now, but your saved spot could not be restored. Your saved position is kept.';
export const WAITING_FOR_STORAGE = 'Playback is waiting for local storage.';

const RENEW_MS = 20_000;
const SEEK_CHECK_MS = 5_000;
const WEEK_S = 604_800;

export interface ArchiveSelection {
  titleRef: string;
  fileRef: string;
  expectedRevision: string;
  title: string;
  fileTitle: string;
  downloadRef?: string;
  downloadRevision?: string;
}

/** The id of an archive file's selection on the page's player. */
export const archiveSelectionId = (fileRef: string) => `archive-${fileRef}`;

/** A selection of exactly five or seven keys, the saved copy's two together or not at all. */
export function checkSelection(value: unknown): ArchiveSelection {
  const fail = () => new Error(SELECTION_INVALID);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw fail();
  const record = value as Record<string, unknown>;
  const keys = Object.keys(record).sort().join(',');
  const saved = record['downloadRef'] !== undefined;
  const expectedKeys = ['expectedRevision', 'fileRef', 'fileTitle', 'title', 'titleRef', ...(saved ? ['downloadRef', 'downloadRevision'] : [])];
  if (keys !== expectedKeys.sort().join(',')) throw fail();
  if (!isReferenceText(record['titleRef']) || !isReferenceText(record['fileRef']) || !isRevisionText(record['expectedRevision'])) throw fail();
  if (!isArchiveText(record['title'], 512) || !isArchiveText(record['fileTitle'], 512)) throw fail();
  if (saved && (!isReferenceText(record['downloadRef']) || record['downloadRevision'] !== record['expectedRevision'])) throw fail();
  return { ...(record as unknown as ArchiveSelection) };
}

/** What the archive player drives of the page's player controller. */
export interface ArchiveDecoder {
  select(selection: Selection): Promise<void>;
  stop(): Promise<void>;
  seekWhenReady(seconds: number, signal?: AbortSignal): Promise<{ ok: boolean }>;
  subscribeVODRelease(listener: (event: VODRelease) => void): () => void;
  checkpointVODposition(): number | null;
  currentVODduration(): number | null;
  snapshot(): { state: PlayerState; selection: Selection | null };
  subscribe(listener: (snapshot: { state: PlayerState; selection: Selection | null }) => void): () => void;
}

/** A start in progress: guide work pauses at `prepare` and may go on once every intent is released. */
export interface PlaybackIntent {
  prepare(signal: AbortSignal): Promise<void>;
  release(): void;
}

export type ResumeChoice = 'resume' | 'restart' | 'cancel';
export type StartPhase = 'release' | 'guide' | 'before-start' | 'allocate' | 'bookmark' | 'resume-choice' | 'bookmark-reset' | 'decode' | 'resume-seek';

export interface ArchivePlayerHost {
  decoder: ArchiveDecoder;
  playback: ArchivePlaybackClient;
  bookmarks?: BookmarkClient;
  readyScope(): string | null;
  catalogRevision(): string | null;
  /** Holds guide work back while a start or a hand-over runs. */
  beginPlaybackIntent?(): PlaybackIntent;
  /** Stops the other kinds of playback. */
  beforeStart(signal: AbortSignal): Promise<void>;
  chooseResume?(selection: ArchiveSelection, position: BookmarkPosition, signal: AbortSignal): Promise<ResumeChoice>;
  confirmedDead(reply: Extract<PlaybackStart, { kind: 'confirmedDead' }>): void;
  startFailed(phase: StartPhase, error: unknown): void;
  bookmarkFailed(text: string): void;
  failed(text: string): void;
  /** A timer; answers its cancel (tests give their own clock). */
  timer?(callback: () => void, ms: number): () => void;
}

const START_PHASES: ReadonlySet<string> = new Set<StartPhase>([
  'release', 'guide', 'before-start', 'allocate', 'bookmark', 'resume-choice', 'bookmark-reset', 'decode', 'resume-seek',
]);

/** The playback trace's record of a start that failed: where it stopped and why, nothing of the file. */
export function startFailureValues(phase: string, error: unknown): Record<string, string> {
  const reason = isAbort(error) ? 'cancelled'
    : error instanceof ArchivePlaybackError ? (error.category === 'cleanup' || error.category === 'unavailable' ? error.category : error.diagnosticCode)
    : error instanceof BookmarkError ? `bookmark-${error.category}`
    : error instanceof Error && error.message === PLAYBACK_NOT_INSTALLED ? 'unavailable'
    : error instanceof Error && error.message === CLEANUP_FAILED_TEXT ? 'cleanup'
    : 'unknown';
  return {
    initiator: 'startup', startupPhase: START_PHASES.has(phase) ? phase : 'unknown', startupReason: reason,
    code: 'unknown', phase: 'startup-progress', evidence: 'opaque',
  };
}

interface Session {
  selection: ArchiveSelection;
  started: PlaybackStarted;
  scope: string;
  generation: number;
  abort: AbortController;
  bookmarkRevision: string | null;
  captureEnabled: boolean;
  decoderSelected: boolean;
  completed: boolean;
  saveBlocked: boolean;
  pendingSave: SavedPosition | undefined;
  lastSave: SavedPosition | undefined;
  saving: Promise<void> | undefined;
  cancelRenewal: (() => void) | undefined;
  unsubscribe: (() => void) | undefined;
}

interface SavedPosition {
  positionMs: number;
  durationMs: number | null;
  completed: boolean;
}

// The failures of this player and its clients, which reach the user as they are.
const ARCHIVE_MESSAGES = new Set([PLAYBACK_INVALID, PLAYBACK_NOT_INSTALLED, SELECTION_INVALID, RESET_FAILED, PLAYER_CLOSED]);
const isArchiveError = (error: unknown) =>
  error instanceof ArchivePlaybackError || error instanceof BookmarkError || (error instanceof Error && ARCHIVE_MESSAGES.has(error.message));

const abortError = (message: string) => new DOMException(message, 'AbortError');
const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';
const defaultTimer = (callback: () => void, ms: number) => {
  const handle = setTimeout(callback, ms);
  return () => clearTimeout(handle);
};

export class ArchivePlayer {
  #generation = 0;
  #session: Session | undefined;
  #queue: Promise<void> = Promise.resolve();
  #closed = false;
  #decoderStop: Promise<void> | undefined;
  #pendingWork = 0;
  #last: ArchiveSelection | undefined;
  /** The generation of the hand-over running, while it is the newest. */
  #handover: number | undefined;
  readonly #timings = new TimingJournal();
  readonly #timer: (callback: () => void, ms: number) => () => void;
  readonly #unwatch: () => void;

  constructor(private readonly host: ArchivePlayerHost) {
    this.#timer = host.timer ?? defaultTimer;
    this.#unwatch = host.decoder.subscribe((snapshot) => this.#watch(snapshot.state, snapshot.selection));
  }

  /** The selection of the current session. */
  get selection(): ArchiveSelection | undefined {
    return this.#session?.selection;
  }

  allowsHttp(url: string): boolean {
    const session = this.#session;
    return session !== undefined && session.generation === this.#generation && session.started.mediaUrl === url;
  }

  allowsRequest(url: string): boolean {
    return this.allowsHttp(url);
  }

  releaseTimings() {
    return this.#timings.snapshot();
  }

  /** Plays a copy saved on this device. */
  selectSaved(entry: DownloadEntry, downloadRevision: string, signal?: AbortSignal): Promise<void> {
    if (!entry.available || !isPositiveRevision(downloadRevision)) return Promise.reject(new Error(PLAYBACK_NOT_INSTALLED));
    const name = (text: string) => (isArchiveText(text, 512) ? text : 'Saved video');
    return this.select({
      titleRef: entry.titleRef, fileRef: entry.fileRef, expectedRevision: downloadRevision, title: name(entry.title),
      fileTitle: name(entry.fileTitle), downloadRef: entry.downloadRef, downloadRevision,
    }, signal);
  }

  /** The last selection asked for, which Retry starts again. */
  get lastSelection(): ArchiveSelection | undefined {
    return this.#last;
  }

  async select(value: ArchiveSelection, signal?: AbortSignal): Promise<void> {
    const selection = checkSelection(value);
    this.#last = selection;
    const saved = selection.downloadRef !== undefined;
    if (this.#closed) throw new Error(PLAYER_CLOSED);
    const scope = this.host.readyScope();
    if (scope === null || (!saved && this.host.catalogRevision() !== selection.expectedRevision)) {
      throw new ArchivePlaybackError('stale', 'stale');
    }
    const generation = this.#takeGeneration();
    const abort = new AbortController();
    const onAbort = () => abort.abort(abortError(SELECTION_CANCELED));
    signal?.addEventListener('abort', onAbort, { once: true });
    let phase: StartPhase = 'release';
    let userCanceled = false;
    let gone: ArchivePlaybackError | undefined;
    const intent = this.host.beginPlaybackIntent?.();
    const current = () =>
      generation === this.#generation && !abort.signal.aborted && this.host.readyScope() === scope &&
      (saved || this.host.catalogRevision() === selection.expectedRevision);
    const check = () => {
      if (!current()) throw abortError(SELECTION_CANCELED);
    };
    try {
      await this.#enqueue(async () => {
        await this.#release();
        check();
        phase = 'guide';
        await intent?.prepare(abort.signal);
        check();
        phase = 'before-start';
        await this.host.beforeStart(abort.signal);
        check();
        phase = 'allocate';
        const reply = saved
          ? await this.host.playback.startSaved({ schemaVersion: 1, downloadRef: selection.downloadRef!, expectedRevision: selection.expectedRevision }, abort.signal)
          : await this.host.playback.start({ schemaVersion: 1, fileRef: selection.fileRef, expectedRevision: selection.expectedRevision }, abort.signal);
        if (reply.kind === 'confirmedDead') {
          check();
          gone = new ArchivePlaybackError('unavailable', 'unavailable', CONFIRMED_DEAD);
          // The host takes the receipt's revision, which this start was fenced to: its answer stays as told.
          this.host.confirmedDead(reply);
          throw gone;
        }
        const session: Session = {
          selection, started: reply, scope, generation, abort, bookmarkRevision: null, captureEnabled: false, decoderSelected: false,
          completed: false, saveBlocked: false, pendingSave: undefined, lastSave: undefined, saving: undefined, cancelRenewal: undefined,
          unsubscribe: undefined,
        };
        this.#session = session;
        this.#scheduleRenewal(session);
        if (!current()) throw abortError(SELECTION_CANCELED);
        phase = 'bookmark';
        const resumeAt = await this.#readBookmark(session, () => (phase = 'resume-choice'), () => (phase = 'bookmark-reset'), () => {
          userCanceled = true;
        });
        check();
        phase = 'decode';
        session.captureEnabled = resumeAt === undefined;
        session.unsubscribe = this.host.decoder.subscribeVODRelease((event) => this.#onRelease(session, event));
        await this.host.decoder.select({
          id: archiveSelectionId(selection.fileRef), name: selection.fileTitle, url: reply.mediaUrl,
          liveBufferKey: `archive:${saved ? 'saved' : 'remote'}`, playMode: 'on-demand', mediaKind: 'media',
          mediaMime: reply.mimeType ?? 'video/mp4', crossOrigin: 'anonymous',
        });
        session.decoderSelected = true;
        check();
        if (resumeAt !== undefined) {
          phase = 'resume-seek';
          await this.#resumeSeek(session, resumeAt);
        }
      });
    } catch (error) {
      const live = error === gone || current();
      if (!userCanceled && live && !isAbort(error)) this.host.startFailed(phase, error);
      if (this.#session?.generation === generation) await this.#enqueue(() => this.#release()).catch(() => undefined);
      if (isAbort(error)) throw error;
      if (!live) throw abortError(SELECTION_CANCELED);
      if (isArchiveError(error)) throw error;
      throw new Error(START_FAILED);
    } finally {
      intent?.release();
      signal?.removeEventListener('abort', onAbort);
    }
  }

  /** A hand-over to another kind of playback runs, and nothing newer came since. */
  get handingOver(): boolean {
    return this.#handover === this.#generation;
  }

  /** Whether a session plays, starts or is still being let go of: another kind must hand over. */
  get engaged(): boolean {
    return this.#session !== undefined || this.#pendingWork > 0 || this.#decoderStop !== undefined;
  }

  /**
   * Stops archive playback before another kind starts, and runs `action` once it has; anything
   * newer meanwhile (another start, a stop, the caller's abort, a storage change) cancels it.
   */
  async handoff<T>(action: (signal: AbortSignal) => Promise<T>, signal?: AbortSignal): Promise<T> {
    const scope = this.host.readyScope();
    if (scope === null) throw new Error(WAITING_FOR_STORAGE);
    const generation = this.#takeGeneration();
    this.#handover = generation;
    const abort = new AbortController();
    const onAbort = () => abort.abort(abortError(SELECTION_CANCELED));
    signal?.addEventListener('abort', onAbort, { once: true });
    const stale = () => generation !== this.#generation || abort.signal.aborted || this.host.readyScope() !== scope;
    const intent = this.host.beginPlaybackIntent?.();
    try {
      await this.#enqueue(() => this.#release());
      if (stale()) throw abortError(SELECTION_CANCELED);
      await intent?.prepare(abort.signal);
      if (stale()) throw abortError(SELECTION_CANCELED);
      const result = await action(abort.signal);
      if (stale()) throw abortError(SELECTION_CANCELED);
      return result;
    } finally {
      if (this.#handover === generation) this.#handover = undefined;
      intent?.release();
      signal?.removeEventListener('abort', onAbort);
    }
  }

  /** Forgets the last selection (the user stopped it, or it left the library) and stops. */
  forget(): Promise<void> {
    this.#last = undefined;
    return this.stop();
  }

  stop(): Promise<void> {
    this.#takeGeneration();
    return this.#enqueue(() => this.#release());
  }

  async retryCleanup(): Promise<void> {
    await this.host.playback.retryCleanup();
  }

  async dispose(): Promise<void> {
    try {
      await this.stop();
    } finally {
      this.#closed = true;
      this.#unwatch();
    }
  }

  #takeGeneration(): number {
    this.#generation += 1;
    const session = this.#session;
    if (session) {
      this.#capture(session, undefined);
      session.abort.abort(abortError(SELECTION_CANCELED));
      session.cancelRenewal?.();
      session.cancelRenewal = undefined;
      if (session.decoderSelected && !this.#decoderStop) {
        session.decoderSelected = false;
        const stopping: Promise<void> = this.host.decoder.stop().finally(() => {
          if (this.#decoderStop === stopping) this.#decoderStop = undefined;
        });
        this.#decoderStop = stopping;
      }
    }
    return this.#generation;
  }

  #enqueue(work: () => Promise<void>): Promise<void> {
    const queued = this.#timings.start('archive-queue-wait', this.#generation);
    this.#pendingWork += 1;
    const step = this.#queue.then(() => {
      this.#timings.end(queued, 'fulfilled');
      return work();
    }).finally(() => {
      this.#pendingWork -= 1;
    });
    this.#queue = step.catch(() => undefined);
    return step;
  }

  #time<T>(phase: TimingPhase, work: () => Promise<T>): Promise<T> {
    return this.#timings.time(phase, this.#generation, null, work);
  }

  /** Lets go of the previous session: decoder, pending save, its core session, pending stops. */
  async #release(): Promise<void> {
    const session = this.#session;
    await this.#time('archive-stop-total', async () => {
      try {
        if (this.#decoderStop) await this.#time('archive-decoder-join', () => this.#decoderStop!);
        if (session) {
          session.unsubscribe?.();
          await this.#time('archive-bookmark-join', () => session.saving ?? Promise.resolve());
          if (this.#session === session) this.#session = undefined;
          await this.#time('archive-native-stop', () => this.host.playback.stop(session.started.sessionGeneration));
        }
        await this.#time('archive-native-retry', () => this.host.playback.retryCleanup());
      } catch {
        throw new ArchivePlaybackError('cleanup', 'cleanup', PLAYBACK_TEXTS.cleanup);
      }
    });
  }

  #scheduleRenewal(session: Session): void {
    session.cancelRenewal = this.#timer(() => void this.#renew(session), RENEW_MS);
  }

  async #renew(session: Session): Promise<void> {
    session.cancelRenewal = undefined;
    if (this.#session !== session || session.generation !== this.#generation || session.abort.signal.aborted ||
      this.host.readyScope() !== session.scope) {
      if (this.#session === session) await this.stop().catch(() => undefined);
      return;
    }
    try {
      await this.host.playback.renew(session.started.sessionGeneration, session.abort.signal);
      if (this.#session === session && !session.abort.signal.aborted) this.#scheduleRenewal(session);
    } catch (error) {
      if (this.#session !== session || session.abort.signal.aborted) return;
      const text = error instanceof Error ? error.message : PLAYBACK_TEXTS.unknown;
      await this.stop().then(() => this.host.failed(text), () => this.host.failed(CLEANUP_FAILED_TEXT));
    }
  }

  /** Reads the saved position; answers where to resume (seconds), or undefined to start at 0. */
  async #readBookmark(session: Session, choosing: () => void, resetting: () => void, canceled: () => void): Promise<number | undefined> {
    const bookmarks = this.host.bookmarks;
    if (!bookmarks) return undefined;
    const read = await bookmarks.read(session.started.sessionGeneration, session.abort.signal);
    if (!read.supported) return undefined;
    session.bookmarkRevision = read.revision;
    const position = read.position;
    if (!position || (position.positionMs === 0 && !position.completed)) return undefined;
    choosing();
    const choice = this.host.chooseResume ? await this.host.chooseResume(session.selection, position, session.abort.signal) : 'cancel';
    if (choice === 'cancel') {
      canceled();
      throw abortError(SELECTION_CANCELED);
    }
    if (choice === 'resume' && !position.completed) return position.positionMs / 1000;
    resetting();
    this.#queueSave(session, { positionMs: 0, durationMs: null, completed: false });
    await session.saving;
    if (session.saveBlocked) throw new Error(RESET_FAILED);
    return undefined;
  }

  async #resumeSeek(session: Session, seconds: number): Promise<void> {
    const result = await this.host.decoder.seekWhenReady(seconds, session.abort.signal);
    const near = () => {
      const position = this.host.decoder.checkpointVODposition();
      return position !== null && position >= seconds - 2;
    };
    if (result.ok || near()) {
      session.captureEnabled = true;
      return;
    }
    this.host.failed(SEEK_MISSED);
    const poll = () => {
      if (this.#session !== session || session.abort.signal.aborted) return;
      if (near()) session.captureEnabled = true;
      else this.#timer(poll, SEEK_CHECK_MS);
    };
    this.#timer(poll, SEEK_CHECK_MS);
  }

  #onRelease(session: Session, event: VODRelease): void {
    if (event.selectionId !== `archive-${session.selection.fileRef}` || session.generation !== this.#generation) return;
    this.#capture(session, event);
  }

  /** Turns a position (from a release event, else the decoder's) into a save, when it may be kept. */
  #capture(session: Session, event: VODRelease | undefined): void {
    if (!session.captureEnabled || !session.decoderSelected || session.completed || !this.host.bookmarks ||
      this.host.readyScope() !== session.scope) return;
    const seconds = event ? event.positionSeconds : this.host.decoder.checkpointVODposition();
    if (seconds === null || !Number.isFinite(seconds) || seconds < 0 || seconds > WEEK_S) return;
    const duration = event ? event.durationSeconds : this.host.decoder.currentVODduration();
    const durationMs = duration !== null && duration > 0 && duration <= WEEK_S ? Math.floor(duration * 1000) : null;
    const positionMs = Math.floor(seconds * 1000);
    if (durationMs !== null && positionMs > durationMs) return;
    const completed = event?.reason === 'completed';
    if (completed) session.completed = true;
    this.#queueSave(session, { positionMs, durationMs, completed });
  }

  /** Only the latest position waits; one save at a time; a repeat of the last saved is skipped. */
  #queueSave(session: Session, position: SavedPosition): void {
    if (session.saveBlocked) return;
    session.pendingSave = position;
    if (session.saving) return;
    session.saving = (async () => {
      while (session.pendingSave && !session.saveBlocked) {
        const next = session.pendingSave;
        session.pendingSave = undefined;
        const last = session.lastSave;
        if (last && last.positionMs === next.positionMs && last.durationMs === next.durationMs && last.completed === next.completed) continue;
        if (session.bookmarkRevision === null) return;
        try {
          const saved = await this.#time('archive-bookmark-save', () => this.host.bookmarks!.save({
            sessionGeneration: session.started.sessionGeneration, expectedRevision: session.bookmarkRevision!, ...next,
          }));
          session.bookmarkRevision = saved.revision;
          session.lastSave = next;
        } catch {
          session.saveBlocked = true;
          this.host.bookmarkFailed(SAVE_FAILED);
        }
      }
    })().finally(() => {
      session.saving = undefined;
    });
  }

  /** The decoder went idle, failed or was disposed while showing this selection: the session goes. */
  #watch(state: PlayerState, selection: Selection | null): void {
    const session = this.#session;
    if (!session || this.#decoderStop || !session.decoderSelected) return;
    if (selection && selection.id !== `archive-${session.selection.fileRef}`) {
      // Another kind of playback took the decoder: the archive session goes, the decoder stays.
      session.decoderSelected = false;
      this.stop().catch(() => this.host.failed(CLEANUP_FAILED_TEXT));
      return;
    }
    if (state !== 'idle' && state !== 'failed' && state !== 'disposed') return;
    this.stop().catch(() => this.host.failed(CLEANUP_FAILED_TEXT));
  }
}
