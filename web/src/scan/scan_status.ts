// The scan's status lines: progress while it runs and what it says once work settled.
import { PUBLISH_FAILED, type FailureClass } from './scan_failures';

export const CHECKS_UNCONFIRMED = 'Some checks were not confirmed. Finish scan to retry unfinished channels. Your saved channels are retained.';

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
