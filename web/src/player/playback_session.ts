// The player controller's running state and machinery: the current snapshot and its listeners,
// the one engine and the serial queue that releases it, what the engine reports, the deadlines
// of each progress episode and the reconnects they allow. The controller (controller.ts) is
// what the page holds and commands.
import { isBufferPreference, type BufferPreference } from './buffer';
import type { ControllerOptions, Engine, EngineEvent, EngineFactory, RecoverySet, VODReleaseReason } from './engine';
import { noun, type PlaybackFailure } from './failure';
import type { Clock, ResourceLedger } from './ledger';
import { EPISODE_MS, episodeTimeout, PlaybackDeadlines, startBudget, type EpisodePhase } from './playback_deadlines';
import { planReconnect, sliceBudget, sliceTimeout } from './reconnect';
import { copySelection, copySnapshot, type PlayerSnapshot, type PlayerState } from './snapshot';
import { SourceQuality, sourceKey, type SourceAttempt } from './source_quality';
import { startTimeline } from './start_timeline';
import { VodReleases } from './vod_release';

export const RELEASE_FAILED = 'The player could not release its resources. Restart the app.';

export class PlaybackSession {
  generation = 0;
  engine: Engine | undefined;
  engineGeneration = -1;
  engineAbort: AbortController | undefined;
  releaseEngineHold: (() => void) | undefined;
  queue: Promise<void> = Promise.resolve();
  readonly deadlines: PlaybackDeadlines;
  candidateIndex = 0;
  recovery: RecoverySet | undefined;
  originBlocks = new Map<string, number>();
  muted = false;
  volume = 1;
  current: PlayerSnapshot = { state: 'idle', selection: null, error: null, pauseReason: null };
  listeners = new Map<(snapshot: PlayerSnapshot) => void, () => void>();
  failedCleanup: { generation: number; selectionId: string; done: Promise<void> } | undefined;
  disposing: Promise<void> | undefined;
  suspension: { generation: number; done: Promise<void> } | undefined;
  readonly quality: SourceQuality;
  attempt: SourceAttempt | undefined;
  observationSuppressed = false;
  readonly releases: VodReleases;

  constructor(
    readonly factory: EngineFactory,
    readonly clock: Clock,
    readonly ledger: ResourceLedger,
    readonly options: ControllerOptions,
  ) {
    ledger.cover('controller');
    this.quality = options.sourceQuality ?? new SourceQuality();
    this.deadlines = new PlaybackDeadlines(clock, ledger);
    this.releases = new VodReleases(ledger);
  }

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

  publish(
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

  republish(): void {
    const { state, error, failure, pauseReason } = this.current;
    this.publish(state, error, failure, pauseReason);
  }

  onDemand(): boolean {
    return this.current.selection?.playMode === 'on-demand';
  }

  stopAttempt(): void {
    this.attempt?.stop();
    this.attempt = undefined;
  }

  beginEpisode(phase: EpisodePhase, ms: number): void {
    const generation = this.generation;
    this.deadlines.begin(phase, ms, () => {
      if (generation !== this.generation) return;
      this.fail(episodeTimeout(phase, noun(this.onDemand())));
    });
  }

  /** Shares the time left in the episode evenly among the addresses still to try. */
  armSlice(): void {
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

  enqueue<T>(task: () => Promise<T>): Promise<T> {
    const run = this.queue.then(task);
    this.queue = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  async release(): Promise<void> {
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

  abortEngine(): void {
    this.engineAbort?.abort(new DOMException('Playback was replaced.', 'AbortError'));
  }

  async startEngine(generation: number, retry: boolean): Promise<void> {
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

  onEngineEvent(engine: Engine, generation: number, signal: AbortSignal, event: EngineEvent): void {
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

  handleError(failure: PlaybackFailure): void {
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

  fail(failure: PlaybackFailure): void {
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

  currentEngine(): Engine | undefined {
    const state = this.current.state;
    if (!this.engine || this.engineGeneration !== this.generation || this.engineAbort?.signal.aborted) return undefined;
    if (!this.current.selection || state === 'idle' || state === 'failed' || state === 'disposed') return undefined;
    return this.engine;
  }

  vodEngine(): Engine | undefined {
    return this.onDemand() ? this.currentEngine() : undefined;
  }

  /** Tells the listeners where the current title was left; an engine lets go of it only once. */
  emitRelease(reason: VODReleaseReason): void {
    const engine = this.engine;
    const selection = this.current.selection;
    if (!engine || !selection || selection.playMode !== 'on-demand' || this.engineGeneration !== this.generation) return;
    this.releases.emit(engine, selection, this.generation, reason);
  }
}
