// Which way a publication goes: a window of chained chunks prepared by the episode's worker, a
// single batch the core patches in place, or a whole catalog record written as one pair.
import { PATCH_CHANNEL_LIMIT, WINDOW_CHUNK_LIMIT } from './scan_commit';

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
