// Which way a publication goes: a window of chained chunks prepared by the episode's worker, a
// single batch the core patches in place, or a whole catalog record written as one pair.
import { PATCH_CHANNEL_LIMIT, WINDOW_CHUNK_LIMIT } from './scan_commit';
import type { StagedSelection } from './selection_prepare';

export type PublicationPath = 'window' | 'episode-batch' | 'native-batch' | 'compact' | 'full';

export interface PathInput {
  /** Checked candidates in the whole publication. */
  candidates: number;
  /** The core's scan batch and scan window commands answered their capability probes. */
  batch: boolean;
  window: boolean;
  /** The open selection episode, when the publication is prepared by its worker. */
  episode?: { supportsWindow: boolean } | undefined;
  /** Staged chunks when the publication is to go as a window. */
  windowChunks?: number | undefined;
}

export const WINDOW_UNAVAILABLE = 'Scan window preparation is unavailable. Continue the scan again.';
export const PREPARATION_UNAVAILABLE = 'Scan preparation is unavailable. Continue the scan again.';
export const WINDOW_NOT_ADMITTED = 'Scan window preparation was not admitted.';

export function choosePublicationPath(input: PathInput): PublicationPath {
  if (input.windowChunks !== undefined) {
    const fits = Number.isSafeInteger(input.windowChunks) && input.windowChunks >= 1 && input.windowChunks <= WINDOW_CHUNK_LIMIT;
    if (!input.episode?.supportsWindow || !input.window || !fits) throw new Error(WINDOW_UNAVAILABLE);
    return 'window';
  }
  const compact = input.candidates <= PATCH_CHANNEL_LIMIT;
  const native = compact && input.batch;
  if (input.episode) {
    if (!native) throw new Error(PREPARATION_UNAVAILABLE);
    return 'episode-batch';
  }
  return native ? 'native-batch' : compact ? 'compact' : 'full';
}

/**
 * A window the episode's worker prepared must be the window that was asked for: one chunk per
 * staged chunk and every staged candidate counted. Anything else would save a different step
 * than the scan counts as published, so it is refused before dispatch.
 */
export function admitPreparedWindow(prepared: { chunks: readonly unknown[]; totalSelectionCount: number },
  asked: ReadonlyArray<{ selection: StagedSelection }>): void {
  const staged = asked.reduce((count, chunk) => count + chunk.selection.sources.reduce((n, source) => n + source.candidates.length, 0), 0);
  if (prepared.chunks.length !== asked.length || prepared.totalSelectionCount !== staged) throw new Error(WINDOW_NOT_ADMITTED);
}
