// The player controller: one per page, owning at most one engine at a time. Every start and stall
// gets a deadline, a failing stream is retried at most twice per progress episode (walking the
// channel's alternate addresses when given), and engines are released in a serial queue so that
// a new engine never starts before the old one is gone.
import { isBufferPreference, checkedLiveBufferStatus, type BufferPreference, type LiveBufferStatus } from './buffer';
import { noun, type FailurePhase, type PlaybackFailure } from './failure';
import { defaultClock, linkSignals, playbackLedger, type Clock, type ResourceLedger } from './ledger';
import type { ReplayHandle } from './replay';
import { startTimeline } from './start_timeline';
import { SourceQuality, sourceKey, type SourceAttempt } from './source_quality';
import type { AudioTracksSnapshot, PlayerSnapshot, PlayerState, Selection } from './snapshot';

import type {
  ControllerOptions, Engine, EngineEvent, EngineFactory, EngineSeekAnswer, RecoverySet, SeekResult, VODRelease, VODReleaseReason,
} from './engine';

export type { AudioTrack, AudioTracksSnapshot, PlayerSnapshot, PlayerState, Selection } from './snapshot';

const DEFAULT_START_MS = 20_000;
const MAX_START_MS = 45_000;
const EPISODE_MS = 20_000;
const RETRY_DELAY_MS = 250;
const MAX_RETRIES = 2;
const SEEK_EPISODE_MS = 45_000;
const SEEK_READY_MS = 20_000;
const MAX_POSITION_S = 604_800;
const RELEASE_FAILED = 'The player could not release its resources. Restart the app.';
const BACKGROUND_FAILED = 'Background playback cleanup could not be confirmed.';

type Phase = 'startup-progress' | 'buffering-progress';

function copySelection(selection: Selection): Selection {
  const copy = { ...selection };
  if (selection.liveBuffer) copy.liveBuffer = { ...selection.liveBuffer };
  return copy;
}

function startBudget(selection: Selection): number {
  const wish = selection.startupMs;
  if (typeof wish !== 'number' || !Number.isFinite(wish)) return DEFAULT_START_MS;
  return Math.min(MAX_START_MS, Math.max(DEFAULT_START_MS, wish));
}

function validPosition(seconds: unknown): seconds is number {
  return typeof seconds === 'number' && Number.isFinite(seconds) && seconds >= 0 && seconds <= MAX_POSITION_S;
}

function originOf(url: string): string | undefined {
  try {
    return new URL(url).origin;
  } catch {
    return undefined;
  }
}

export class PlayerController {
  private generation = 0;
  private engine: Engine | undefined;
  private engineGeneration = -1;
  private engineAbort: AbortController | undefined;
  private releaseEngineHold: (() => void) | undefined;
  private queue: Promise<void> = Promise.resolve();
  private episodeTimer: unknown;
  private retryTimer: unknown;
  private sliceTimer: unknown;
  private timerHolds = new Map<'episode' | 'retry' | 'slice', () => void>();
  private episodePhase: Phase = 'startup-progress';
  private episodeEnds = 0;
  private retries = 0;
  private candidateIndex = 0;
  private recovery: RecoverySet | undefined;
  private originBlocks = new Map<string, number>();
  private muted = false;
  private volume = 1;
  private current: PlayerSnapshot = { state: 'idle', selection: null, error: null, pauseReason: null };
  private listeners = new Map<(snapshot: PlayerSnapshot) => void, () => void>();
  private failedCleanup: { generation: number; selectionId: string; done: Promise<void> } | undefined;
  private disposing: Promise<void> | undefined;
  private suspension: { generation: number; done: Promise<void> } | undefined;
  private readonly quality: SourceQuality;
  private attempt: SourceAttempt | undefined;
  private observationSuppressed = false;
  private releaseListeners = new Map<(event: VODRelease) => void, () => void>();
  /** Engines that let go of their title: they emit no further release events. */
  private releasedEngines = new WeakSet<Engine>();
  private checkpoint: { engine: Engine; generation: number; position: number } | undefined;

  constructor(
    private readonly factory: EngineFactory,
    private readonly clock: Clock = defaultClock,
    private readonly ledger: ResourceLedger = playbackLedger,
    private readonly options: ControllerOptions = {},
  ) {
    ledger.cover('controller');
    this.quality = options.sourceQuality ?? new SourceQuality();
  }

  /** Source facts may be gathered: not paused or replaying, a live selection, an active state. */
  sourceObservationAllowed(): boolean {
    const { state, selection } = this.current;
    return (
      !this.observationSuppressed &&
      selection !== null &&
      selection.playMode !== 'on-demand' &&
      (state === 'playing' || state === 'buffering' || state === 'failed')
    );
  }

  /** The current source proved bad (a failure or two stalls) and another may be chosen. */
  canRecoverSource(): boolean {
    const selection = this.current.selection;
    if (!selection || !this.sourceObservationAllowed()) return false;
    const facts = this.quality.factsOf(sourceKey(selection.url, selection.performanceKey));
    return facts !== undefined && (facts.failures > 0 || facts.stalls >= 2);
  }

  private stopAttempt(): void {
    this.attempt?.stop();
    this.attempt = undefined;
  }

  /** Addresses ordered best first by what their sources showed recently. */
  rankSources(urls: string[], performanceKey?: string, primary?: string): string[] {
    const keyOf = (url: string) => sourceKey(url, url === primary ? performanceKey : undefined);
    const unique = [...new Set(urls)];
    const byKey = new Map(unique.map((url) => [keyOf(url), url]));
    return this.quality.rank([...byKey.keys()]).map((key) => byKey.get(key)!);
  }

  // -------------------------------------------------------------------------------------------
  // Snapshots

  snapshot(): PlayerSnapshot {
    const copy: PlayerSnapshot = {
      ...this.current,
      selection: this.current.selection ? copySelection(this.current.selection) : null,
    };
    if (this.current.failure) copy.failure = { ...this.current.failure };
    if (this.current.audioTracks) {
      copy.audioTracks = { ...this.current.audioTracks, tracks: this.current.audioTracks.tracks.map((t) => ({ ...t })) };
    }
    return copy;
  }

  subscribe(listener: (snapshot: PlayerSnapshot) => void): () => void {
    if (this.current.state === 'disposed') {
      listener(this.snapshot());
      return () => undefined;
    }
    listener(this.snapshot());
    const release = this.ledger.acquire('controllerListeners');
    this.listeners.set(listener, release);
    return () => {
      this.listeners.get(listener)?.();
      this.listeners.delete(listener);
    };
  }

  private publish(
    state: PlayerState,
    error: string | null = null,
    failure?: PlaybackFailure,
    pauseReason: 'background' | null = null,
  ): void {
    const next: PlayerSnapshot = { state, selection: this.current.selection, error, pauseReason };
    if (failure) next.failure = failure;
    if (this.current.audioTracks && state !== 'failed' && state !== 'idle' && state !== 'disposed') {
      next.audioTracks = this.current.audioTracks;
    }
    this.current = next;
    for (const listener of [...this.listeners.keys()]) {
      try {
        listener(this.snapshot());
      } catch {
        // A throwing subscriber never stops the others.
      }
    }
  }

  private republish(): void {
    const { state, error, failure, pauseReason } = this.current;
    this.publish(state, error, failure, pauseReason);
  }

  private onDemand(): boolean {
    return this.current.selection?.playMode === 'on-demand';
  }

  // -------------------------------------------------------------------------------------------
  // Timers

  private setTimer(kind: 'episode' | 'retry' | 'slice', ms: number, callback: () => void): void {
    this.clearTimer(kind);
    const release = this.ledger.acquire('controllerTimers');
    this.timerHolds.set(kind, release);
    const handle = this.clock.setTimeout(() => {
      release();
      this.timerHolds.delete(kind);
      callback();
    }, Math.max(0, ms));
    if (kind === 'episode') this.episodeTimer = handle;
    else if (kind === 'retry') this.retryTimer = handle;
    else this.sliceTimer = handle;
  }

  private clearTimer(kind: 'episode' | 'retry' | 'slice'): void {
    const handle = kind === 'episode' ? this.episodeTimer : kind === 'retry' ? this.retryTimer : this.sliceTimer;
    if (handle !== undefined) this.clock.clearTimeout(handle);
    if (kind === 'episode') this.episodeTimer = undefined;
    else if (kind === 'retry') this.retryTimer = undefined;
    else this.sliceTimer = undefined;
    this.timerHolds.get(kind)?.();
    this.timerHolds.delete(kind);
  }

  private clearTimers(): void {
    this.clearTimer('episode');
    this.clearTimer('retry');
    this.clearTimer('slice');
    this.episodeEnds = 0;
  }

  private beginEpisode(phase: Phase, ms: number): void {
    const generation = this.generation;
    this.episodePhase = phase;
    this.episodeEnds = this.clock.now() + ms;
    this.retries = 0;
    this.setTimer('episode', ms, () => {
      if (generation !== this.generation) return;
      const thing = noun(this.onDemand());
      this.fail({
        code: 'timeout',
        phase,
        evidence: 'observed-progress',
        retryable: true,
        message:
          phase === 'buffering-progress'
            ? `Playback stopped making progress. Retry or choose another ${thing}.`
            : `Playback did not start in time. Retry or choose another ${thing}.`,
      });
    });
  }

  /** Shares the time left in the episode evenly among the addresses still to try. */
  private armSlice(): void {
    this.clearTimer('slice');
    const urls = this.recovery?.urls;
    if (!urls || this.candidateIndex + 1 >= urls.length || this.retries >= MAX_RETRIES || this.episodeEnds === 0) return;
    const remaining = this.episodeEnds - this.clock.now();
    const attempts = Math.min(3 - this.retries, urls.length - this.candidateIndex);
    const generation = this.generation;
    const phase = this.episodePhase;
    this.setTimer('slice', Math.max(1, Math.floor(remaining / attempts)), () => {
      if (generation !== this.generation) return;
      this.handleError({
        code: 'timeout',
        phase,
        evidence: 'observed-progress',
        retryable: true,
        message: 'The stream stopped making progress. Trying another admitted source.',
      });
    });
  }

  // -------------------------------------------------------------------------------------------
  // Engine lifecycle

  private enqueue<T>(task: () => Promise<T>): Promise<T> {
    const run = this.queue.then(task);
    this.queue = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  private async release(): Promise<void> {
    this.stopAttempt();
    this.checkpoint = undefined;
    const engine = this.engine;
    if (!engine) return;
    await engine.dispose();
    if (this.engine === engine) {
      this.engine = undefined;
      this.engineGeneration = -1;
      this.releaseEngineHold?.();
      this.releaseEngineHold = undefined;
    }
  }

  private abortEngine(): void {
    this.engineAbort?.abort(new DOMException('Playback was replaced.', 'AbortError'));
  }

  private async startEngine(generation: number, retry: boolean): Promise<void> {
    if (generation !== this.generation) return;
    const selection = this.current.selection;
    if (!selection) return;
    const abort = new AbortController();
    this.engineAbort = abort;
    if (retry) startTimeline.count('retries');
    startTimeline.mark('engine-start');
    if (retry && this.recovery) {
      try {
        await this.recovery.beforeRetry?.(selection, abort.signal);
        if (this.recovery.urls[0] !== selection.url || this.candidateIndex > 0) {
          await this.recovery.beforeCandidate?.(selection, abort.signal);
        }
      } catch {
        if (generation !== this.generation || abort.signal.aborted || this.episodeEnds === 0) return;
        this.fail({
          code: 'policy',
          retryable: false,
          message: `Playback recovery was not authorized. Retry the ${noun(this.onDemand())}.`,
        });
        return;
      }
      if (generation !== this.generation || abort.signal.aborted || this.episodeEnds === 0) return;
    }
    if (this.options.liveBufferPreference || selection.liveBuffer) {
      let preference: BufferPreference = selection.liveBuffer ?? { mode: 'auto' };
      if (this.options.liveBufferPreference) {
        try {
          const answer = await this.options.liveBufferPreference(selection, abort.signal);
          if (isBufferPreference(answer)) preference = answer;
        } catch {
          // A failed lookup never blocks a start: the selection's own preference is used.
        }
        if (generation !== this.generation || abort.signal.aborted) return;
      }
      selection.liveBuffer = { ...preference };
    }
    if (selection.playMode !== 'on-demand') {
      this.stopAttempt();
      this.attempt = this.quality.open(sourceKey(selection.url, selection.performanceKey));
    }
    let engine: Engine;
    try {
      engine = this.factory((event) => this.onEngineEvent(engine, generation, abort.signal, event));
    } catch {
      this.fail({ code: 'unknown', retryable: false, message: 'The player could not initialize. Restart the app.' });
      return;
    }
    this.engine = engine;
    this.engineGeneration = generation;
    this.releaseEngineHold = this.ledger.acquire('controllerEngines');
    engine.setMuted(this.muted);
    engine.setVolume(this.volume);
    this.armSlice();
    const started = engine.start(copySelection(selection), abort.signal);
    started.catch(() => {
      this.onEngineEvent(engine, generation, abort.signal, {
        type: 'error',
        failure: {
          code: 'unknown',
          retryable: true,
          message: `The stream could not start. Retry or choose another ${noun(this.onDemand())}.`,
        },
      });
    });
  }

  private onEngineEvent(engine: Engine, generation: number, signal: AbortSignal, event: EngineEvent): void {
    if (engine !== this.engine || generation !== this.generation || generation !== this.engineGeneration) return;
    if (signal.aborted) return;
    const selection = this.current.selection;
    if (!selection) return;
    switch (event.type) {
      case 'source-recovery':
        this.attempt?.failure();
        return;
      case 'trace':
        this.options.trace?.engine(selection, event.event, event.values);
        return;
      case 'decoded-progress':
        if (this.current.state === 'playing') {
          this.attempt?.decoded(event.elapsedMs, event.width, event.height, event.frames, event.audioObserved === true);
          this.options.decoded?.(selection, generation, event);
        }
        return;
      case 'ended':
        if (selection.playMode === 'on-demand') {
          this.emitRelease('completed');
          void this.stop().catch(() => this.publish('failed', RELEASE_FAILED));
          return;
        }
        this.onEngineEvent(engine, generation, signal, {
          type: 'error',
          failure: {
            code: 'network',
            retryable: true,
            phase: 'body',
            evidence: 'media',
            message: 'The live stream stopped. Reconnecting.',
          },
        });
        return;
      case 'audio-tracks':
        this.current = { ...this.current, audioTracks: event.snapshot };
        this.republish();
        return;
      case 'capability':
        selection.mediaKind = event.mediaKind;
        if (event.mediaMime !== undefined) selection.mediaMime = event.mediaMime;
        else delete selection.mediaMime;
        this.republish();
        return;
      default:
        break;
    }
    if (this.current.state === 'paused') return;
    if (event.type === 'progress') {
      if (!this.attempt && !this.observationSuppressed && selection.playMode !== 'on-demand') {
        this.attempt = this.quality.open(sourceKey(selection.url, selection.performanceKey));
      }
      this.attempt?.progress();
      if (this.current.state === 'playing') return;
      startTimeline.mark('playback-start');
      this.clearTimers();
      this.publish('playing');
    } else if (event.type === 'buffering') {
      this.attempt?.buffering();
      if (this.episodeEnds === 0) {
        this.beginEpisode('buffering-progress', EPISODE_MS);
        this.armSlice();
      }
      this.publish('buffering');
    } else {
      this.handleError(event.failure);
    }
  }

  private handleError(failure: PlaybackFailure): void {
    const selection = this.current.selection;
    if (!selection) return;
    this.attempt?.failure();
    if (this.episodeEnds === 0) {
      if (this.current.state === 'playing') this.beginEpisode('buffering-progress', EPISODE_MS);
      else this.beginEpisode('startup-progress', startBudget(selection));
    }
    if (this.retryTimer !== undefined) return;
    const now = this.clock.now();
    const currentOrigin = originOf(selection.url);
    if (failure.retryAfterMs !== undefined && failure.retryAfterMs > 0 && currentOrigin) {
      this.originBlocks.set(
        currentOrigin,
        Math.max(this.originBlocks.get(currentOrigin) ?? 0, now + failure.retryAfterMs),
      );
    }
    const urls = this.recovery?.urls;
    const nextIndex = urls && this.candidateIndex + 1 < urls.length ? this.candidateIndex + 1 : this.candidateIndex;
    const nextUrl = urls && nextIndex !== this.candidateIndex ? urls[nextIndex]! : selection.url;
    const nextOrigin = originOf(nextUrl);
    const blocked = nextOrigin ? (this.originBlocks.get(nextOrigin) ?? 0) - now : 0;
    const ownWait =
      nextUrl === selection.url && failure.retryAfterMs !== undefined && Number.isFinite(failure.retryAfterMs)
        ? failure.retryAfterMs
        : RETRY_DELAY_MS;
    const wait = Math.max(0, blocked, ownWait);
    const switchAllowed =
      nextUrl !== selection.url && (failure.code === 'missing' || failure.code === 'unsupported' || failure.code === 'decode');
    if (
      (!failure.retryable && !switchAllowed) ||
      failure.code === 'access' ||
      failure.code === 'policy' ||
      this.retries >= MAX_RETRIES ||
      now + wait >= this.episodeEnds
    ) {
      this.fail(failure);
      return;
    }
    this.emitRelease('failed');
    this.retries += 1;
    this.clearTimer('slice');
    delete this.current.audioTracks;
    this.abortEngine();
    this.publish('reconnecting', failure.message, failure);
    const generation = this.generation;
    this.setTimer('retry', wait, () => {
      this.retryTimer = undefined;
      if (generation !== this.generation) return;
      void this.enqueue(async () => {
        await this.release();
        if (generation !== this.generation || !this.current.selection) return;
        this.candidateIndex = nextIndex;
        if (nextUrl !== this.current.selection.url) {
          const moved = { ...this.current.selection, url: nextUrl };
          delete moved.mediaKind;
          delete moved.mediaMime;
          this.current = { ...this.current, selection: moved };
        }
        await this.startEngine(generation, true);
      }).catch(() => this.fail({ code: 'unknown', retryable: false, message: RELEASE_FAILED }));
    });
  }

  private fail(failure: PlaybackFailure): void {
    this.attempt?.failure();
    this.emitRelease('failed');
    delete this.current.audioTracks;
    this.generation += 1;
    this.clearTimers();
    const generation = this.generation;
    const selectionId = this.current.selection?.id ?? '';
    const done = this.enqueue(() => this.release());
    this.failedCleanup = { generation, selectionId, done };
    done.catch(() => {
      if (this.generation === generation) this.publish('failed', RELEASE_FAILED, failure);
    });
    this.abortEngine();
    this.publish('failed', failure.message, failure);
  }

  // -------------------------------------------------------------------------------------------
  // Commands

  select(selection: Selection, recovery?: RecoverySet): Promise<void> {
    if (this.current.state === 'disposed') return Promise.resolve();
    if (recovery) {
      const { urls } = recovery;
      if (
        !Array.isArray(urls) ||
        urls.length < 1 ||
        urls.length > 16 ||
        urls[0] !== selection.url ||
        urls.some((url) => typeof url !== 'string' || url.length === 0)
      ) {
        throw new Error('The channel recovery sources are invalid.');
      }
    }
    startTimeline.enterPlayer();
    selection = copySelection(selection);
    if (recovery && selection.playMode !== 'on-demand') {
      const ranked = this.rankSources(recovery.urls, selection.performanceKey, selection.url);
      if (ranked[0] !== selection.url) {
        selection.url = ranked[0]!;
        delete selection.mediaKind;
        delete selection.mediaMime;
      }
      recovery = { ...recovery, urls: ranked };
    }
    this.emitRelease('replaced');
    this.observationSuppressed = false;
    this.generation += 1;
    const generation = this.generation;
    this.clearTimers();
    this.recovery = recovery ? { ...recovery, urls: [...recovery.urls] } : undefined;
    this.candidateIndex = 0;
    this.originBlocks.clear();
    this.current = { state: 'connecting', selection: copySelection(selection), error: null, pauseReason: null };
    const started = this.enqueue(async () => {
      await this.release();
      await this.startEngine(generation, false);
    });
    this.beginEpisode('startup-progress', startBudget(selection));
    this.abortEngine();
    this.publish('connecting');
    return started.catch(() => {
      if (generation === this.generation) this.fail({ code: 'unknown', retryable: false, message: RELEASE_FAILED });
    });
  }

  pause(): void {
    this.observationSuppressed = true;
    this.stopAttempt();
    const state = this.current.state;
    if (state === 'disposed' || state === 'failed' || state === 'idle') return;
    if (!this.engine || this.engineAbort?.signal.aborted || this.engineGeneration !== this.generation) {
      if (state === 'paused') {
        this.republish();
        return;
      }
      this.generation += 1;
      this.clearTimers();
      void this.enqueue(() => this.release()).catch(() => this.publish('failed', RELEASE_FAILED));
      this.abortEngine();
      this.publish('paused');
      return;
    }
    if (state === 'paused') return;
    this.engine.pause();
    this.emitRelease('paused');
    this.clearTimers();
    this.publish('paused');
  }

  async resume(): Promise<void> {
    this.observationSuppressed = false;
    if (this.current.state !== 'paused' || !this.current.selection) return;
    const selection = this.current.selection;
    if (!this.engine || this.engineAbort?.signal.aborted || this.engineGeneration !== this.generation) {
      const urls = this.recovery?.urls;
      const at = urls ? urls.indexOf(selection.url) : -1;
      const recovery = this.recovery && at >= 0 ? { ...this.recovery, urls: [...urls!.slice(at), ...urls!.slice(0, at)] } : undefined;
      await this.select(selection, recovery);
      return;
    }
    this.beginEpisode('startup-progress', EPISODE_MS);
    this.armSlice();
    this.publish('connecting');
    try {
      this.engine.resume();
    } catch {
      this.fail({ code: 'unknown', retryable: false, message: `Playback could not resume. Retry the ${noun(this.onDemand())}.` });
    }
  }

  /**
   * The application went to the background: the engine and its media session are released and
   * the selection stays, paused, so that Resume reconnects to it.
   */
  suspend(): Promise<void> {
    if (this.current.state === 'disposed') {
      return this.dispose().catch(() => {
        throw new Error(BACKGROUND_FAILED);
      });
    }
    if (this.suspension?.generation === this.generation) return this.suspension.done;
    const { state, selection, pauseReason } = this.current;
    if (!this.engine && (!selection || state === 'failed' || state === 'idle')) return Promise.resolve();
    // A pause of the user's own stays theirs.
    const reason = state === 'paused' && pauseReason !== 'background' ? pauseReason : 'background';
    this.observationSuppressed = true;
    this.stopAttempt();
    this.emitRelease('background');
    delete this.current.audioTracks;
    this.generation += 1;
    const generation = this.generation;
    this.clearTimers();
    const done = this.enqueue(() => this.release()).catch(() => {
      if (generation === this.generation) this.fail({ code: 'unknown', retryable: false, message: RELEASE_FAILED });
      throw new Error(BACKGROUND_FAILED);
    });
    this.suspension = { generation, done };
    this.abortEngine();
    this.publish('paused', null, undefined, reason);
    return done;
  }

  async stop(): Promise<void> {
    if (this.current.state === 'disposed') return this.dispose();
    this.emitRelease('stopped');
    this.generation += 1;
    this.clearTimers();
    this.current = { state: 'idle', selection: null, error: null, pauseReason: null };
    this.recovery = undefined;
    this.originBlocks.clear();
    const released = this.enqueue(() => this.release());
    this.abortEngine();
    this.publish('idle');
    await released;
  }

  dispose(): Promise<void> {
    this.disposing ??= (async () => {
      this.emitRelease('disposed');
      const released = this.enqueue(() => this.release());
      this.generation += 1;
      this.current = { state: 'disposed', selection: this.current.selection, error: null, pauseReason: null };
      this.recovery = undefined;
      this.originBlocks.clear();
      this.abortEngine();
      this.clearTimers();
      this.publish('disposed');
      for (const release of this.listeners.values()) release();
      this.listeners.clear();
      for (const release of this.releaseListeners.values()) release();
      this.releaseListeners.clear();
      await released;
    })();
    const attempt = this.disposing;
    attempt.catch(() => {
      if (this.disposing === attempt) this.disposing = undefined;
    });
    return attempt;
  }

  /** The release work of the last failure of `selectionId`. */
  joinFailedCleanup(selectionId: string): Promise<void> {
    const failed = this.failedCleanup;
    if (!failed || failed.selectionId !== selectionId || failed.generation !== this.generation) {
      return Promise.reject(new DOMException('Failed playback was replaced.', 'AbortError'));
    }
    return failed.done;
  }

  setMuted(muted: boolean): void {
    this.muted = muted;
    this.engine?.setMuted(muted);
  }

  setVolume(volume: number): void {
    this.volume = Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : 1;
    this.engine?.setVolume(this.volume);
  }

  private currentEngine(): Engine | undefined {
    const state = this.current.state;
    if (!this.engine || this.engineGeneration !== this.generation || this.engineAbort?.signal.aborted) return undefined;
    if (!this.current.selection || state === 'idle' || state === 'failed' || state === 'disposed') return undefined;
    return this.engine;
  }

  audioTracks(): AudioTracksSnapshot | null {
    return this.currentEngine()?.readAudioTracks?.() ?? null;
  }

  setAudioTrack(id: string | null): boolean {
    return this.currentEngine()?.setAudioTrack?.(id) ?? false;
  }

  liveBuffer(): LiveBufferStatus | null {
    const engine = this.currentEngine();
    return engine?.readLiveBuffer ? checkedLiveBufferStatus(engine.readLiveBuffer()) : null;
  }

  setLiveBuffer(preference: BufferPreference): boolean {
    const engine = this.currentEngine();
    if (!engine?.setLiveBuffer || !isBufferPreference(preference)) return false;
    if (this.liveBuffer()?.capability !== 'controlled') return false;
    if (!engine.setLiveBuffer(preference) || engine !== this.currentEngine()) return false;
    if (this.current.selection) this.current.selection.liveBuffer = { ...preference };
    return true;
  }

  /** The instant replay of the live engine while it plays; null otherwise. */
  liveReplay(): ReplayHandle | null {
    const engine = this.currentEngine();
    const state = this.current.state;
    if (!engine?.liveReplay || this.current.selection?.playMode === 'on-demand') return null;
    if (state !== 'playing' && state !== 'buffering') return null;
    const inner = engine.liveReplay();
    if (!inner) return null;
    const current = () => this.engine === engine && this.currentEngine() === engine;
    // Replayed video says nothing about the source's live health.
    const suppress = () => {
      this.observationSuppressed = true;
      this.stopAttempt();
    };
    return {
      window: () => (current() ? inner.window() : null),
      seek: async (seconds, signal) => {
        if (!current()) return false;
        suppress();
        return inner.seek(seconds, signal);
      },
      setRate: (rate) => {
        if (!current()) return;
        suppress();
        inner.setRate(rate);
      },
      setPaused: (paused) => {
        if (!current()) return;
        suppress();
        inner.setPaused(paused);
      },
      leave: () => {
        if (!current()) return;
        inner.leave();
        this.observationSuppressed = false;
      },
    };
  }

  // -------------------------------------------------------------------------------------------
  // On-demand position, seeking and release events

  private vodEngine(): Engine | undefined {
    return this.onDemand() ? this.currentEngine() : undefined;
  }

  private static position(engine: Engine): number | null {
    try {
      const seconds = engine.readVODposition?.();
      return validPosition(seconds) ? seconds : null;
    } catch {
      return null;
    }
  }

  private static duration(engine: Engine): number | null {
    try {
      const seconds = engine.readVODduration?.();
      return validPosition(seconds) && seconds > 0 ? seconds : null;
    } catch {
      return null;
    }
  }

  currentVODposition(): number | null {
    const engine = this.vodEngine();
    return engine ? PlayerController.position(engine) : null;
  }

  currentVODduration(): number | null {
    const engine = this.vodEngine();
    return engine ? PlayerController.duration(engine) : null;
  }

  /** Reads the position and keeps it: a release event whose engine can no longer tell uses it. */
  checkpointVODposition(): number | null {
    const engine = this.vodEngine();
    const position = engine ? PlayerController.position(engine) : null;
    if (engine && position !== null) this.checkpoint = { engine, generation: this.generation, position };
    return position;
  }

  subscribeVODRelease(listener: (event: VODRelease) => void): () => void {
    if (this.current.state === 'disposed') return () => undefined;
    const release = this.ledger.acquire('controllerListeners');
    this.releaseListeners.set(listener, release);
    return () => {
      this.releaseListeners.get(listener)?.();
      this.releaseListeners.delete(listener);
    };
  }

  /** Tells the listeners where the current title was left; an engine lets go of it only once. */
  private emitRelease(reason: VODReleaseReason): void {
    const engine = this.engine;
    const selection = this.current.selection;
    if (!engine || !selection || selection.playMode !== 'on-demand' || this.engineGeneration !== this.generation) return;
    if (this.releasedEngines.has(engine)) return;
    if (reason !== 'paused') this.releasedEngines.add(engine);
    const kept = this.checkpoint;
    const position =
      PlayerController.position(engine) ??
      (kept?.engine === engine && kept.generation === this.generation ? kept.position : null);
    if (position === null) return;
    const event: VODRelease = {
      selectionId: selection.id,
      positionSeconds: position,
      durationSeconds: PlayerController.duration(engine),
      reason,
    };
    for (const listener of [...this.releaseListeners.keys()]) {
      try {
        listener({ ...event });
      } catch {
        // A throwing listener never stops the others.
      }
    }
  }

  /**
   * Seeks the on-demand title to `seconds` within a deadline (the earliest of the caller's, 45 s
   * and a running stall's own); a seek that does not land restores the episode that ran before.
   */
  seek(seconds: number, deadline?: number, signal?: AbortSignal): Promise<SeekResult> {
    if (!validPosition(seconds)) return Promise.resolve({ ok: false, reason: 'invalid-position' });
    const state = this.current.state;
    const engine = this.vodEngine();
    if (
      !engine?.seekVOD ||
      PlayerController.position(engine) === null ||
      (state !== 'playing' && state !== 'paused' && state !== 'buffering')
    ) {
      return Promise.resolve({ ok: false, reason: 'unavailable' });
    }
    const generation = this.generation;
    const stale = (): SeekResult => ({ ok: false, reason: this.current.state === 'failed' ? 'failed' : 'superseded' });
    return this.enqueue(async (): Promise<SeekResult> => {
      if (generation !== this.generation || engine !== this.currentEngine()) return stale();
      if (signal?.aborted) return { ok: false, reason: 'superseded' };
      const now = this.clock.now();
      const stalled = this.episodeEnds > 0 && this.episodePhase === 'buffering-progress' ? this.episodeEnds : Infinity;
      const until = Math.min(deadline ?? Infinity, now + SEEK_EPISODE_MS, stalled);
      if (!(until > now)) return { ok: false, reason: 'unavailable' };
      const before = { phase: this.episodePhase, ends: this.episodeEnds, retries: this.retries };
      this.clearTimer('episode');
      this.beginEpisode('buffering-progress', until - now);
      const linked = linkSignals(this.ledger, this.engineAbort?.signal, signal);
      let answer: EngineSeekAnswer | 'failed';
      try {
        answer = await engine.seekVOD!(seconds, linked.signal);
      } catch {
        answer = 'failed';
      } finally {
        linked.dispose();
      }
      if (generation !== this.generation || engine !== this.engine) return stale();
      const late = this.clock.now() > until;
      if (answer === 'seeked' && !late && !signal?.aborted) {
        if (this.current.state === 'paused') {
          this.clearTimer('episode');
          this.episodeEnds = 0;
        } else {
          this.publish('buffering');
        }
        return { ok: true };
      }
      this.clearTimer('episode');
      this.episodeEnds = 0;
      if (before.ends > 0) {
        const left = before.ends - this.clock.now();
        this.beginEpisode(before.phase, before.phase === 'startup-progress' ? Math.max(left, EPISODE_MS) : left);
        this.retries = before.retries;
      }
      if (signal?.aborted) return { ok: false, reason: 'superseded' };
      if (answer === 'seeked') return { ok: false, reason: 'unavailable' };
      return { ok: false, reason: answer };
    });
  }

  /** Seeks once the on-demand title can: playing, paused or buffering with a readable position. */
  seekWhenReady(seconds: number, signal?: AbortSignal): Promise<SeekResult> {
    if (!validPosition(seconds)) return Promise.resolve({ ok: false, reason: 'invalid-position' });
    const selectionId = this.current.selection?.id;
    if (!this.onDemand() || selectionId === undefined) return Promise.resolve({ ok: false, reason: 'unavailable' });
    const generation = this.generation;
    return new Promise<SeekResult>((resolve) => {
      let settled = false;
      let unsubscribe: (() => void) | undefined;
      const releaseTimer = this.ledger.acquire('controllerTimers');
      const finish = (answer: SeekResult | Promise<SeekResult>) => {
        if (settled) return;
        settled = true;
        this.clock.clearTimeout(timer);
        releaseTimer();
        unsubscribe?.();
        signal?.removeEventListener('abort', onAbort);
        resolve(answer);
      };
      const onAbort = () => finish({ ok: false, reason: 'superseded' });
      const timer = this.clock.setTimeout(() => finish({ ok: false, reason: 'unavailable' }), SEEK_READY_MS);
      const check = (snapshot: PlayerSnapshot) => {
        const { state } = snapshot;
        const same = snapshot.selection?.id === selectionId;
        // A failure moves the generation on too, so it is looked at first.
        if (!signal?.aborted && same && state === 'failed') {
          finish({ ok: false, reason: 'failed' });
        } else if (signal?.aborted || generation !== this.generation || !same || state === 'idle' || state === 'disposed') {
          finish({ ok: false, reason: 'superseded' });
        } else if ((state === 'playing' || state === 'paused' || state === 'buffering') && this.currentVODposition() !== null) {
          finish(this.seek(seconds, undefined, signal));
        }
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      unsubscribe = this.subscribe(check);
      if (settled) unsubscribe();
    });
  }

  /** Which phase of progress the running episode waits for (tests and diagnostics). */
  episode(): { phase: FailurePhase; endsAt: number; retries: number } {
    return { phase: this.episodePhase, endsAt: this.episodeEnds, retries: this.retries };
  }
}
