// The player controller: one per page, owning at most one engine at a time. Every start and stall
// gets a deadline, a failing stream is retried at most twice per progress episode (walking the
// channel's alternate addresses when given), and engines are released in a serial queue so that
// a new engine never starts before the old one is gone. The deadlines are kept in
// playback_deadlines.ts, the reconnect decision in reconnect.ts, on-demand seeking in
// title_seek.ts and release events in vod_release.ts.
import { isBufferPreference, checkedLiveBufferStatus, type BufferPreference, type LiveBufferStatus } from './buffer';
import { noun, type FailurePhase, type PlaybackFailure } from './failure';
import { defaultClock, playbackLedger, type Clock, type ResourceLedger } from './ledger';
import { EPISODE_MS, episodeTimeout, PlaybackDeadlines, startBudget, type EpisodePhase } from './playback_deadlines';
import { planReconnect, sliceBudget, sliceTimeout } from './reconnect';
import type { ReplayHandle } from './replay';
import { guardedReplay } from './replay_guard';
import { startTimeline } from './start_timeline';
import { SourceQuality, sourceKey, type SourceAttempt } from './source_quality';
import { copySelection, copySnapshot, type AudioTracksSnapshot, type PlayerSnapshot, type PlayerState, type Selection } from './snapshot';
import type {
  ControllerOptions, Engine, EngineEvent, EngineFactory, RecoverySet, SeekResult, VODRelease, VODReleaseReason,
} from './engine';
import { seekTitle, seekTitleWhenReady, type SeekHost } from './title_seek';
import { titleDuration, titlePosition, VodReleases } from './vod_release';

export type { AudioTrack, AudioTracksSnapshot, PlayerSnapshot, PlayerState, Selection } from './snapshot';

const RELEASE_FAILED = 'The player could not release its resources. Restart the app.';
const BACKGROUND_FAILED = 'Background playback cleanup could not be confirmed.';

export class PlayerController {
  private generation = 0;
  private engine: Engine | undefined;
  private engineGeneration = -1;
  private engineAbort: AbortController | undefined;
  private releaseEngineHold: (() => void) | undefined;
  private queue: Promise<void> = Promise.resolve();
  private readonly deadlines: PlaybackDeadlines;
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
  private readonly releases: VodReleases;

  constructor(
    private readonly factory: EngineFactory,
    private readonly clock: Clock = defaultClock,
    private readonly ledger: ResourceLedger = playbackLedger,
    private readonly options: ControllerOptions = {},
  ) {
    ledger.cover('controller');
    this.quality = options.sourceQuality ?? new SourceQuality();
    this.deadlines = new PlaybackDeadlines(clock, ledger);
    this.releases = new VodReleases(ledger);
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
    return copySnapshot(this.current);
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
  // Deadlines

  private beginEpisode(phase: EpisodePhase, ms: number): void {
    const generation = this.generation;
    this.deadlines.begin(phase, ms, () => {
      if (generation !== this.generation) return;
      this.fail(episodeTimeout(phase, noun(this.onDemand())));
    });
  }

  /** Shares the time left in the episode evenly among the addresses still to try. */
  private armSlice(): void {
    this.deadlines.clear('slice');
    const { retries, ends } = this.deadlines;
    const ms = sliceBudget(this.recovery?.urls, this.candidateIndex, retries, ends, this.clock.now());
    if (ms === undefined) return;
    const generation = this.generation;
    const phase = this.deadlines.phase;
    this.deadlines.set('slice', ms, () => {
      if (generation !== this.generation) return;
      this.handleError(sliceTimeout(phase));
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
    this.releases.forget();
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
        if (generation !== this.generation || abort.signal.aborted || this.deadlines.ends === 0) return;
        this.fail({
          code: 'policy',
          retryable: false,
          message: `Playback recovery was not authorized. Retry the ${noun(this.onDemand())}.`,
        });
        return;
      }
      if (generation !== this.generation || abort.signal.aborted || this.deadlines.ends === 0) return;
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
      this.deadlines.clearAll();
      this.publish('playing');
    } else if (event.type === 'buffering') {
      this.attempt?.buffering();
      if (this.deadlines.ends === 0) {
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
    if (this.deadlines.ends === 0) {
      if (this.current.state === 'playing') this.beginEpisode('buffering-progress', EPISODE_MS);
      else this.beginEpisode('startup-progress', startBudget(selection));
    }
    if (this.deadlines.retryPending) return;
    const plan = planReconnect(failure, {
      selection,
      urls: this.recovery?.urls,
      candidateIndex: this.candidateIndex,
      retries: this.deadlines.retries,
      episodeEnds: this.deadlines.ends,
      originBlocks: this.originBlocks,
      now: this.clock.now(),
    });
    if (!plan) {
      this.fail(failure);
      return;
    }
    const { nextIndex, nextUrl, wait } = plan;
    this.emitRelease('failed');
    this.deadlines.retries += 1;
    this.deadlines.clear('slice');
    delete this.current.audioTracks;
    this.abortEngine();
    this.publish('reconnecting', failure.message, failure);
    const generation = this.generation;
    this.deadlines.set('retry', wait, () => {
      this.deadlines.retryFired();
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
    this.deadlines.clearAll();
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
    this.deadlines.clearAll();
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
      this.deadlines.clearAll();
      void this.enqueue(() => this.release()).catch(() => this.publish('failed', RELEASE_FAILED));
      this.abortEngine();
      this.publish('paused');
      return;
    }
    if (state === 'paused') return;
    this.engine.pause();
    this.emitRelease('paused');
    this.deadlines.clearAll();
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
    this.deadlines.clearAll();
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
    this.deadlines.clearAll();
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
      this.deadlines.clearAll();
      this.publish('disposed');
      for (const release of this.listeners.values()) release();
      this.listeners.clear();
      this.releases.close();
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
    return guardedReplay(inner, current, suppress, () => (this.observationSuppressed = false));
  }

  // -------------------------------------------------------------------------------------------
  // On-demand position, seeking and release events

  private vodEngine(): Engine | undefined {
    return this.onDemand() ? this.currentEngine() : undefined;
  }

  currentVODposition(): number | null {
    const engine = this.vodEngine();
    return engine ? titlePosition(engine) : null;
  }

  currentVODduration(): number | null {
    const engine = this.vodEngine();
    return engine ? titleDuration(engine) : null;
  }

  /** Reads the position and keeps it: a release event whose engine can no longer tell uses it. */
  checkpointVODposition(): number | null {
    const engine = this.vodEngine();
    const position = engine ? titlePosition(engine) : null;
    if (engine && position !== null) this.releases.keep(engine, this.generation, position);
    return position;
  }

  subscribeVODRelease(listener: (event: VODRelease) => void): () => void {
    if (this.current.state === 'disposed') return () => undefined;
    return this.releases.subscribe(listener);
  }

  /** Tells the listeners where the current title was left; an engine lets go of it only once. */
  private emitRelease(reason: VODReleaseReason): void {
    const engine = this.engine;
    const selection = this.current.selection;
    if (!engine || !selection || selection.playMode !== 'on-demand' || this.engineGeneration !== this.generation) return;
    this.releases.emit(engine, selection, this.generation, reason);
  }

  /**
   * Seeks the on-demand title to `seconds` within a deadline (the earliest of the caller's, 45 s
   * and a running stall's own); a seek that does not land restores the episode that ran before.
   */
  seek(seconds: number, deadline?: number, signal?: AbortSignal): Promise<SeekResult> {
    return seekTitle(this.seekHost(), seconds, deadline, signal);
  }

  /** Seeks once the on-demand title can: playing, paused or buffering with a readable position. */
  seekWhenReady(seconds: number, signal?: AbortSignal): Promise<SeekResult> {
    return seekTitleWhenReady(this.seekHost(), seconds, signal);
  }

  private seekHost(): SeekHost {
    return {
      clock: this.clock,
      ledger: this.ledger,
      deadlines: this.deadlines,
      generation: () => this.generation,
      state: () => this.current.state,
      selectionId: () => this.current.selection?.id,
      onDemand: () => this.onDemand(),
      engine: () => this.engine,
      currentEngine: () => this.currentEngine(),
      titleEngine: () => this.vodEngine(),
      engineSignal: () => this.engineAbort?.signal,
      enqueue: (task) => this.enqueue(task),
      beginEpisode: (phase, ms) => this.beginEpisode(phase, ms),
      publishBuffering: () => this.publish('buffering'),
      subscribe: (listener) => this.subscribe(listener),
    };
  }

  /** Which phase of progress the running episode waits for (tests and diagnostics). */
  episode(): { phase: FailurePhase; endsAt: number; retries: number } {
    const { phase, ends, retries } = this.deadlines;
    return { phase, endsAt: ends, retries };
  }
}
