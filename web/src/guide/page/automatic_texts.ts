// What the guide page says about the automatic build while it runs and when it ends.
import type { BuildPhase, BuildProgress } from '../build_engine';

export const FINDING = 'Finding program guides…';
export const AUTOMATIC_QUEUED = 'Guide update queued until playback and browsing stop. Previous schedules remain available.';
export const AUTOMATIC_FAILED = 'Program guide work could not finish. Previous schedules remain available. Review guide sources or try Find again.';

const PHASES: Readonly<Record<BuildPhase, string>> = {
  capturing: 'Preparing guide check',
  'reading-playlists': 'Reading playlist guide links',
  'checking-cache': 'Checking saved schedules',
  fetching: 'Fetching schedules',
  publishing: 'Saving checked schedules',
  connecting: 'Linking channel guides',
  optimizing: 'Optimizing saved guides',
  completed: 'Guide check finished',
};

const counted = (value: unknown, max: number): value is number => Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) <= max;

/** A report the page may show: counts within their bounds, no more feeds settled than there are. */
export function plausibleProgress(progress: Readonly<BuildProgress>): boolean {
  return counted(progress.total, 1_000) && counted(progress.attempted, 1_000) && progress.attempted <= progress.total &&
    counted(progress.failed, 100_000) && counted(progress.skipped, 100_000) &&
    (progress.discoveryFailed === undefined || counted(progress.discoveryFailed, 100_000));
}

function notes(progress: Readonly<BuildProgress>): string {
  const parts: string[] = [];
  if (progress.failed > 0) parts.push(`${progress.failed} could not be checked`);
  if ((progress.discoveryFailed ?? 0) > 0) parts.push(`${progress.discoveryFailed} playlists could not be checked`);
  if (progress.skipped > 0) parts.push(`${progress.skipped} skipped`);
  return parts.map((part) => ` · ${part}`).join('');
}

/** The line of a running build, or of its end. */
export function automaticText(progress: Readonly<BuildProgress>): string {
  if (progress.deferred) return AUTOMATIC_QUEUED;
  if (progress.phase !== 'completed') {
    const settled = progress.total > 0 ? ` · ${progress.attempted} of ${progress.total} feeds settled` : '';
    return `${PHASES[progress.phase]}${settled}${notes(progress)}`;
  }
  if (progress.cacheOnly) return 'Saved guide listings checked.';
  const retained = progress.failed > 0 || progress.skipped > 0 || (progress.discoveryFailed ?? 0) > 0
    ? ' Previous schedules retained; try Find again.' : ' Schedule availability is shown per channel.';
  const storage = progress.maintenance === 'reopen-required' ? ' Storage verification failed. Close and reopen the app before continuing.'
    : progress.maintenance === 'failed' || progress.maintenance === 'deferred' ? ' Storage optimization is pending; saved guide results remain available.' : '';
  return `${PHASES.completed}${notes(progress)}.${retained}${storage}`;
}

/**
 * Whether a report of the automatic build may replace the message shown: a completed check that
 * only read the saved listings says nothing new, so it leaves the answer to the user's own action
 * (a save, a removal, a mapping) in place.
 */
export function replacesFeedback(progress: Readonly<BuildProgress> | null, shown: string): boolean {
  return !(progress !== null && progress.cacheOnly === true && progress.phase === 'completed' && !progress.deferred && shown !== '');
}
