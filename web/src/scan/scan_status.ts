// The scan's status lines: progress while it runs and what it says once work settled.
import { PUBLISH_FAILED, type FailureClass } from './scan_failures';
import type { BoundedProgress } from './scan_host';

export const CHECKS_UNCONFIRMED = 'Some checks were not confirmed. Finish scan to retry unfinished channels. Your saved channels are retained.';

export type BoundedStage = 'running' | 'completed' | 'paused' | 'stopped';
const BOUNDED_PREFIX: Record<BoundedStage, [string, string]> = {
  running: ['Checking channels', 'Checking slow channels in the background'],
  completed: ['Scan complete', 'Slow channels checked'],
  paused: ['Scan paused', 'Slow channel check paused'],
  stopped: ['Scan stopped', 'Slow channel check stopped'],
};

/** The status line of a continue driven by the core: its stage (worded for a slow pass) and counts. */
export function boundedStatus(stage: BoundedStage, slow: boolean, counts: BoundedProgress['counts']): string {
  return `${BOUNDED_PREFIX[stage][slow ? 1 : 0]} | ${counts.checked} of ${counts.total} checked | ${counts.published} saved.`;
}

export const SCAN_CANCELED = 'Scan canceled. Existing channels retained.';
export const SCAN_FAILED = 'Scan could not finish. Check configured source availability and supported limits; existing channels retained.';

export const plural = (count: number, word: string) => `${count} ${count === 1 ? word : `${word}s`}`;
export const SAVING_SELECTION = 'Saving reviewed selection…';
/** The status of a reviewed save under way: how many of the selected channels are saved so far. */
export const savingProgress = (saved: number, selected: number) =>
  `${SAVING_SELECTION} · ${saved.toLocaleString('en-US')} of ${selected.toLocaleString('en-US')} saved`;
export const AUTOMATIC_TEXTS: Partial<Record<FailureClass, string>> = {
  'configuration-changed': 'Scan paused because your sources, location or check settings changed. Select Rescan to check the current setup. Saved channels retained.',
  'catalog-cas': 'Saved channels changed while scanning. Select Rescan to continue safely. Saved channels retained.',
  'publish-failed': PUBLISH_FAILED,
};
export const BACKGROUND_CANCELED = 'Operation canceled while the app was in the background. Reviewed choices retained; retry when ready.';
