// The player controller: one per page, owning at most one engine at a time. Every start and stall
// gets a deadline, a failing stream is retried at most twice per progress episode (walking the
// channel's alternate addresses when given), and engines are released in a serial queue so that
// a new engine never starts before the old one is gone. This file holds the commands and readings
// the page uses; the running state and the engine's lifecycle are in playback_session.ts, the
// deadlines in playback_deadlines.ts, the reconnect decision in reconnect.ts, on-demand seeking
// in title_seek.ts and release events in vod_release.ts.
import { isBufferPreference, checkedLiveBufferStatus, type BufferPreference, type LiveBufferStatus } from './buffer';
import type { ControllerOptions, EngineFactory, RecoverySet, SeekResult, VODRelease } from './engine';
import { noun, type FailurePhase } from './failure';
import { defaultClock, playbackLedger, type Clock, type ResourceLedger } from './ledger';
import { EPISODE_MS, startBudget } from './playback_deadlines';
import { PlaybackSession, RELEASE_FAILED } from './playback_session';
import type { ReplayHandle } from './replay';
import { guardedReplay } from './replay_guard';
import { copySelection, type AudioTracksSnapshot, type PlayerSnapshot, type Selection } from './snapshot';
import { sourceKey } from './source_quality';
import { startTimeline } from './start_timeline';
import { seekTitle, seekTitleWhenReady, type SeekHost } from './title_seek';
import { titleDuration, titlePosition } from './vod_release';

export type { AudioTrack, AudioTracksSnapshot, PlayerSnapshot, PlayerState, Selection } from './snapshot';

const BACKGROUND_FAILED = 'Background playback cleanup could not be confirmed.';

export class PlayerController {
  readonly #session: PlaybackSession;

  constructor(factory: EngineFactory, clock: Clock = defaultClock, ledger: ResourceLedger = playbackLedger, options: ControllerOptions = {}) {
    this.#session = new PlaybackSession(factory, clock, ledger, options);
  }

  /** Source facts may be gathered: not paused or replaying, a live selection, an active state. */
  sourceObservationAllowed(): boolean {
    const s = this.#session;
    const { state, selection } = s.current;
    return (
      !s.observationSuppressed &&
      selection !== null &&
      selection.playMode !== 'on-demand' &&
      (state === 'playing' || state === 'buffering' || state === 'failed')
    );
  }

  /** The current source proved bad (a failure or two stalls) and another may be chosen. */
  canRecoverSource(): boolean {
    const s = this.#session;
    const selection = s.current.selection;
    if (!selection || !this.sourceObservationAllowed()) return false;
    const facts = s.quality.factsOf(sourceKey(selection.url, selection.performanceKey));
    return facts !== undefined && (facts.failures > 0 || facts.stalls >= 2);
  }

  /** Addresses ordered best first by what their sources showed recently. */
  rankSources(urls: string[], performanceKey?: string, primary?: string): string[] {
    const s = this.#session;
    const keyOf = (url: string) => sourceKey(url, url === primary ? performanceKey : undefined);
    const unique = [...new Set(urls)];
    const byKey = new Map(unique.map((url) => [keyOf(url), url]));
    return s.quality.rank([...byKey.keys()]).map((key) => byKey.get(key)!);
  }

  /** Source keys ordered best first by what their sources showed recently. */
  rankKeys(keys: string[]): string[] {
    return this.#session.quality.rank(keys);
  }

  /** Forgets what a source showed. */
  forgetSource(key: string): void {
    this.#session.quality.forget(key);
  }

  snapshot(): PlayerSnapshot {
    return this.#session.snapshot();
  }

  subscribe(listener: (snapshot: PlayerSnapshot) => void): () => void {
    return this.#session.subscribe(listener);
  }

  select(selection: Selection, recovery?: RecoverySet): Promise<void> {
    const s = this.#session;
    if (s.current.state === 'disposed') return Promise.resolve();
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
    s.emitRelease('replaced');
    s.observationSuppressed = false;
    s.generation += 1;
    const generation = s.generation;
    s.deadlines.clearAll();
    s.recovery = recovery ? { ...recovery, urls: [...recovery.urls] } : undefined;
    s.candidateIndex = 0;
    s.originBlocks.clear();
    s.current = { state: 'connecting', selection: copySelection(selection), error: null, pauseReason: null };
    const started = s.enqueue(async () => {
      await s.release();
      await s.startEngine(generation, false);
    });
    s.beginEpisode('startup-progress', startBudget(selection));
    s.abortEngine();
    s.publish('connecting');
    return started.catch(() => {
      if (generation === s.generation) s.fail({ code: 'unknown', retryable: false, message: RELEASE_FAILED });
    });
  }

  pause(): void {
    const s = this.#session;
    s.observationSuppressed = true;
    s.stopAttempt();
    const state = s.current.state;
    if (state === 'disposed' || state === 'failed' || state === 'idle') return;
    if (!s.engine || s.engineAbort?.signal.aborted || s.engineGeneration !== s.generation) {
      if (state === 'paused') {
        s.republish();
        return;
      }
      s.generation += 1;
      s.deadlines.clearAll();
      void s.enqueue(() => s.release()).catch(() => s.publish('failed', RELEASE_FAILED));
      s.abortEngine();
      s.publish('paused');
      return;
    }
    if (state === 'paused') return;
    s.engine.pause();
    s.emitRelease('paused');
    s.deadlines.clearAll();
    s.publish('paused');
  }

  async resume(): Promise<void> {
    const s = this.#session;
    s.observationSuppressed = false;
    if (s.current.state !== 'paused' || !s.current.selection) return;
    const selection = s.current.selection;
    if (!s.engine || s.engineAbort?.signal.aborted || s.engineGeneration !== s.generation) {
      const urls = s.recovery?.urls;
      const at = urls ? urls.indexOf(selection.url) : -1;
      const recovery = s.recovery && at >= 0 ? { ...s.recovery, urls: [...urls!.slice(at), ...urls!.slice(0, at)] } : undefined;
      await this.select(selection, recovery);
      return;
    }
    s.beginEpisode('startup-progress', EPISODE_MS);
    s.armSlice();
    s.publish('connecting');
    try {
      s.engine.resume();
    } catch {
      s.fail({ code: 'unknown', retryable: false, message: `Playback could not resume. Retry the ${noun(s.onDemand())}.` });
    }
  }

  /**
   * The application went to the background: the engine and its media session are released and
   * the selection stays, paused, so that Resume reconnects to it.
   */
  suspend(): Promise<void> {
    const s = this.#session;
    if (s.current.state === 'disposed') {
      return s.dispose().catch(() => {
        throw new Error(BACKGROUND_FAILED);
      });
    }
    if (s.suspension?.generation === s.generation) return s.suspension.done;
    const { state, selection, pauseReason } = s.current;
    if (!s.engine && (!selection || state === 'failed' || state === 'idle')) return Promise.resolve();
    // A pause of the user's own stays theirs.
    const reason = state === 'paused' && pauseReason !== 'background' ? pauseReason : 'background';
    s.observationSuppressed = true;
    s.stopAttempt();
    s.emitRelease('background');
    delete s.current.audioTracks;
    s.generation += 1;
    const generation = s.generation;
    s.deadlines.clearAll();
    const done = s.enqueue(() => s.release()).catch(() => {
      if (generation === s.generation) s.fail({ code: 'unknown', retryable: false, message: RELEASE_FAILED });
      throw new Error(BACKGROUND_FAILED);
    });
    s.suspension = { generation, done };
    s.abortEngine();
    s.publish('paused', null, undefined, reason);
    return done;
  }

  stop(): Promise<void> {
    return this.#session.stop();
  }

  dispose(): Promise<void> {
    return this.#session.dispose();
  }

  /** The release work of the last failure of `selectionId`. */
  joinFailedCleanup(selectionId: string): Promise<void> {
    const s = this.#session;
    const failed = s.failedCleanup;
    if (!failed || failed.selectionId !== selectionId || failed.generation !== s.generation) {
      return Promise.reject(new DOMException('Failed playback was replaced.', 'AbortError'));
    }
    return failed.done;
  }

  setMuted(muted: boolean): void {
    const s = this.#session;
    s.muted = muted;
    s.engine?.setMuted(muted);
  }

  setVolume(volume: number): void {
    const s = this.#session;
    s.volume = Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : 1;
    s.engine?.setVolume(s.volume);
  }

  audioTracks(): AudioTracksSnapshot | null {
    const s = this.#session;
    return s.currentEngine()?.readAudioTracks?.() ?? null;
  }

  setAudioTrack(id: string | null): boolean {
    const s = this.#session;
    return s.currentEngine()?.setAudioTrack?.(id) ?? false;
  }

  liveBuffer(): LiveBufferStatus | null {
    const s = this.#session;
    const engine = s.currentEngine();
    return engine?.readLiveBuffer ? checkedLiveBufferStatus(engine.readLiveBuffer()) : null;
  }

  setLiveBuffer(preference: BufferPreference): boolean {
    const s = this.#session;
    const engine = s.currentEngine();
    if (!engine?.setLiveBuffer || !isBufferPreference(preference)) return false;
    if (this.liveBuffer()?.capability !== 'controlled') return false;
    if (!engine.setLiveBuffer(preference) || engine !== s.currentEngine()) return false;
    if (s.current.selection) s.current.selection.liveBuffer = { ...preference };
    return true;
  }

  /** The instant replay of the live engine while it plays; null otherwise. */
  liveReplay(): ReplayHandle | null {
    const s = this.#session;
    const engine = s.currentEngine();
    const state = s.current.state;
    if (!engine?.liveReplay || s.current.selection?.playMode === 'on-demand') return null;
    if (state !== 'playing' && state !== 'buffering') return null;
    const inner = engine.liveReplay();
    if (!inner) return null;
    const current = () => s.engine === engine && s.currentEngine() === engine;
    // Replayed video says nothing about the source's live health.
    const suppress = () => {
      s.observationSuppressed = true;
      s.stopAttempt();
    };
    return guardedReplay(inner, current, suppress, () => (s.observationSuppressed = false));
  }

  currentVODposition(): number | null {
    const s = this.#session;
    const engine = s.vodEngine();
    return engine ? titlePosition(engine) : null;
  }

  currentVODduration(): number | null {
    const s = this.#session;
    const engine = s.vodEngine();
    return engine ? titleDuration(engine) : null;
  }

  /** Reads the position and keeps it: a release event whose engine can no longer tell uses it. */
  checkpointVODposition(): number | null {
    const s = this.#session;
    const engine = s.vodEngine();
    const position = engine ? titlePosition(engine) : null;
    if (engine && position !== null) s.releases.keep(engine, s.generation, position);
    return position;
  }

  subscribeVODRelease(listener: (event: VODRelease) => void): () => void {
    const s = this.#session;
    if (s.current.state === 'disposed') return () => undefined;
    return s.releases.subscribe(listener);
  }

  /**
   * Seeks the on-demand title to `seconds` within a deadline (the earliest of the caller's, 45 s
   * and a running stall's own); a seek that does not land restores the episode that ran before.
   */
  seek(seconds: number, deadline?: number, signal?: AbortSignal): Promise<SeekResult> {
    return seekTitle(this.seekHost(), seconds, deadline, signal);
  }

  /** Seeks once the on-demand title can: playing, paused or buffering with a readable position and length. */
  seekWhenReady(seconds: number, signal?: AbortSignal): Promise<SeekResult> {
    return seekTitleWhenReady(this.seekHost(), seconds, signal);
  }

  private seekHost(): SeekHost {
    const s = this.#session;
    return {
      clock: s.clock,
      ledger: s.ledger,
      deadlines: s.deadlines,
      generation: () => s.generation,
      state: () => s.current.state,
      selectionId: () => s.current.selection?.id,
      onDemand: () => s.onDemand(),
      engine: () => s.engine,
      currentEngine: () => s.currentEngine(),
      titleEngine: () => s.vodEngine(),
      engineSignal: () => s.engineAbort?.signal,
      enqueue: (task) => s.enqueue(task),
      beginEpisode: (phase, ms) => s.beginEpisode(phase, ms),
      publishBuffering: () => s.publish('buffering'),
      subscribe: (listener) => s.subscribe(listener),
    };
  }

  /** Which phase of progress the running episode waits for (tests and diagnostics). */
  episode(): { phase: FailurePhase; endsAt: number; retries: number } {
    const s = this.#session;
    const { phase, ends, retries } = s.deadlines;
    return { phase, endsAt: ends, retries };
  }
}
