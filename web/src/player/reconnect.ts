// When a failing stream is tried again: at most twice per progress episode, on the next of the
// channel's alternate addresses where one is left, after the wait its origin asked for, and never
// past the episode's deadline.
import type { FailurePhase, PlaybackFailure } from './failure';
import type { Selection } from './snapshot';

const RETRY_DELAY_MS = 250;
/** Reconnects allowed within one progress episode. */
const MAX_RETRIES = 2;

function originOf(url: string): string | undefined {
  try {
    return new URL(url).origin;
  } catch {
    return undefined;
  }
}

/** Where and when the next attempt goes. */
export interface Reconnect {
  nextIndex: number;
  nextUrl: string;
  wait: number;
}

/** What the reconnect decision reads of the controller. */
export interface ReconnectState {
  selection: Selection;
  urls: readonly string[] | undefined;
  candidateIndex: number;
  retries: number;
  episodeEnds: number;
  /** Per origin, until when it asked not to be asked again; a failure's own wait is added here. */
  originBlocks: Map<string, number>;
  now: number;
}

/** The next attempt after `failure`, or undefined when playback fails instead. */
export function planReconnect(failure: PlaybackFailure, state: ReconnectState): Reconnect | undefined {
  const { selection, urls, candidateIndex, originBlocks, now } = state;
  const currentOrigin = originOf(selection.url);
  if (failure.retryAfterMs !== undefined && failure.retryAfterMs > 0 && currentOrigin) {
    originBlocks.set(
      currentOrigin,
      Math.max(originBlocks.get(currentOrigin) ?? 0, now + failure.retryAfterMs),
    );
  }
  const nextIndex = urls && candidateIndex + 1 < urls.length ? candidateIndex + 1 : candidateIndex;
  const nextUrl = urls && nextIndex !== candidateIndex ? urls[nextIndex]! : selection.url;
  const nextOrigin = originOf(nextUrl);
  const blocked = nextOrigin ? (originBlocks.get(nextOrigin) ?? 0) - now : 0;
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
    state.retries >= MAX_RETRIES ||
    now + wait >= state.episodeEnds
  ) {
    return undefined;
  }
  return { nextIndex, nextUrl, wait };
}

/**
 * The share of the episode's time left that the current address gets when other addresses are
 * still to try; undefined when there is nothing to share.
 */
export function sliceBudget(urls: readonly string[] | undefined, candidateIndex: number, retries: number, episodeEnds: number, now: number): number | undefined {
  if (!urls || candidateIndex + 1 >= urls.length || retries >= MAX_RETRIES || episodeEnds === 0) return undefined;
  const remaining = episodeEnds - now;
  const attempts = Math.min(3 - retries, urls.length - candidateIndex);
  return Math.max(1, Math.floor(remaining / attempts));
}

/** An address that made no progress within its slice: the next one is tried. */
export function sliceTimeout(phase: FailurePhase): PlaybackFailure {
  return {
    code: 'timeout',
    phase,
    evidence: 'observed-progress',
    retryable: true,
    message: 'The stream stopped making progress. Trying another admitted source.',
  };
}
