// Seeking within an on-demand title: a seek runs in the controller's serial queue under a deadline
// of its own (a stall episode), and one that does not land gives back the episode that ran
// before. A seek asked for before the title can take it waits until it can.
import type { Engine, EngineSeekAnswer, SeekResult } from './engine';
import { linkSignals, type Clock, type ResourceLedger } from './ledger';
import { EPISODE_MS, type EpisodePhase, type PlaybackDeadlines } from './playback_deadlines';
import type { PlayerSnapshot, PlayerState } from './snapshot';
import { titleDuration, titlePosition, validPosition } from './vod_release';

const SEEK_EPISODE_MS = 45_000;
const SEEK_READY_MS = 20_000;

/** What a seek reads of the controller and may do to it. */
export interface SeekHost {
  readonly clock: Clock;
  readonly ledger: ResourceLedger;
  readonly deadlines: PlaybackDeadlines;
  generation(): number;
  state(): PlayerState;
  selectionId(): string | undefined;
  onDemand(): boolean;
  /** The engine installed, current or not. */
  engine(): Engine | undefined;
  /** The engine of the current selection while it plays, pauses or buffers. */
  currentEngine(): Engine | undefined;
  /** The current engine when the selection is an on-demand title. */
  titleEngine(): Engine | undefined;
  engineSignal(): AbortSignal | undefined;
  enqueue<T>(task: () => Promise<T>): Promise<T>;
  beginEpisode(phase: EpisodePhase, ms: number): void;
  publishBuffering(): void;
  subscribe(listener: (snapshot: PlayerSnapshot) => void): () => void;
}

/**
 * Seeks the on-demand title to `seconds` within a deadline (the earliest of the caller's, 45 s
 * and a running stall's own); a seek that does not land restores the episode that ran before.
 */
export function seekTitle(host: SeekHost, seconds: number, deadline?: number, signal?: AbortSignal): Promise<SeekResult> {
  if (!validPosition(seconds)) return Promise.resolve({ ok: false, reason: 'invalid-position' });
  const state = host.state();
  const engine = host.titleEngine();
  if (
    !engine?.seekVOD ||
    titlePosition(engine) === null ||
    (state !== 'playing' && state !== 'paused' && state !== 'buffering')
  ) {
    return Promise.resolve({ ok: false, reason: 'unavailable' });
  }
  const { clock, deadlines } = host;
  const generation = host.generation();
  const stale = (): SeekResult => ({ ok: false, reason: host.state() === 'failed' ? 'failed' : 'superseded' });
  return host.enqueue(async (): Promise<SeekResult> => {
    if (generation !== host.generation() || engine !== host.currentEngine()) return stale();
    if (signal?.aborted) return { ok: false, reason: 'superseded' };
    const now = clock.now();
    const stalled = deadlines.ends > 0 && deadlines.phase === 'buffering-progress' ? deadlines.ends : Infinity;
    const until = Math.min(deadline ?? Infinity, now + SEEK_EPISODE_MS, stalled);
    if (!(until > now)) return { ok: false, reason: 'unavailable' };
    const before = { phase: deadlines.phase, ends: deadlines.ends, retries: deadlines.retries };
    deadlines.clear('episode');
    host.beginEpisode('buffering-progress', until - now);
    const linked = linkSignals(host.ledger, host.engineSignal(), signal);
    let answer: EngineSeekAnswer | 'failed';
    try {
      answer = await engine.seekVOD!(seconds, linked.signal);
    } catch {
      answer = 'failed';
    } finally {
      linked.dispose();
    }
    if (generation !== host.generation() || engine !== host.engine()) return stale();
    const late = clock.now() > until;
    if (answer === 'seeked' && !late && !signal?.aborted) {
      if (host.state() === 'paused') {
        deadlines.clear('episode');
        deadlines.ends = 0;
      } else {
        host.publishBuffering();
      }
      return { ok: true };
    }
    deadlines.clear('episode');
    deadlines.ends = 0;
    if (before.ends > 0) {
      const left = before.ends - clock.now();
      host.beginEpisode(before.phase, before.phase === 'startup-progress' ? Math.max(left, EPISODE_MS) : left);
      deadlines.retries = before.retries;
    }
    if (signal?.aborted) return { ok: false, reason: 'superseded' };
    if (answer === 'seeked') return { ok: false, reason: 'unavailable' };
    return { ok: false, reason: answer };
  });
}

/** Seeks once the on-demand title can: playing, paused or buffering with a readable position and length. */
export function seekTitleWhenReady(host: SeekHost, seconds: number, signal?: AbortSignal): Promise<SeekResult> {
  if (!validPosition(seconds)) return Promise.resolve({ ok: false, reason: 'invalid-position' });
  const selectionId = host.selectionId();
  if (!host.onDemand() || selectionId === undefined) return Promise.resolve({ ok: false, reason: 'unavailable' });
  const generation = host.generation();
  const { clock } = host;
  return new Promise<SeekResult>((resolve) => {
    let settled = false;
    let unsubscribe: (() => void) | undefined;
    const releaseTimer = host.ledger.acquire('controllerTimers');
    const finish = (answer: SeekResult | Promise<SeekResult>) => {
      if (settled) return;
      settled = true;
      clock.clearTimeout(timer);
      releaseTimer();
      unsubscribe?.();
      signal?.removeEventListener('abort', onAbort);
      resolve(answer);
    };
    const onAbort = () => finish({ ok: false, reason: 'superseded' });
    const timer = clock.setTimeout(() => finish({ ok: false, reason: 'unavailable' }), SEEK_READY_MS);
    const check = (snapshot: PlayerSnapshot) => {
      const { state } = snapshot;
      const same = snapshot.selection?.id === selectionId;
      // A failure moves the generation on too, so it is looked at first.
      if (!signal?.aborted && same && state === 'failed') {
        finish({ ok: false, reason: 'failed' });
      } else if (signal?.aborted || generation !== host.generation() || !same || state === 'idle' || state === 'disposed') {
        finish({ ok: false, reason: 'superseded' });
      } else if ((state === 'playing' || state === 'paused' || state === 'buffering') && canSeek(host)) {
        finish(seekTitle(host, seconds, undefined, signal));
      }
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    unsubscribe = host.subscribe(check);
    if (settled) unsubscribe();
  });
}

/**
 * A readable position and a known length: an element buffering before its metadata already reads
 * time 0 but has nothing seekable, so a seek then would be refused rather than wait.
 */
function canSeek(host: SeekHost): boolean {
  const engine = host.titleEngine();
  return engine !== undefined && titlePosition(engine) !== null && titleDuration(engine) !== null;
}
