// The application's background and foreground: the window shell's notices and the page's own
// visibility put live browsing and the source scan away together, and bring them back once
// that has finished, the page is visible and the application is in the foreground again.
import { assign } from '../records/shared_state';
import { bump } from './context';
import type { AppContext } from './types';

export const BACKGROUND_CLEANUP_FAILED = 'Background activity cleanup could not be confirmed. Retry when ready.';
export const SCAN_RESUME_FAILED = 'Scan progress could not resume. Use Continue scan to retry.';

export interface BackgroundOwner {
  /** The detail of "native-app-background". */
  background(detail: unknown): void;
  /** The detail of "native-app-foreground". */
  foreground(detail: unknown): void;
  /** The page became hidden or visible. */
  visibility(): void;
}

/**
 * A notice carries no detail, or exactly {schemaVersion 1, sequence, foreground} with a sequence
 * above the last accepted one; anything else is not the shell's and is ignored.
 */
export function noticeFilter(): (detail: unknown, foreground: boolean) => boolean {
  let lastSequence = 0;
  return (detail, foreground) => {
    if (detail === undefined || detail === null) return true;
    if (typeof detail !== 'object' || Object.getPrototypeOf(detail) !== Object.prototype) return false;
    const record = detail as Record<string, unknown>;
    const keys = Object.keys(record).sort().join(',');
    if (keys !== 'foreground,schemaVersion,sequence' || record['schemaVersion'] !== 1 || record['foreground'] !== foreground) return false;
    const sequence = record['sequence'];
    if (!Number.isSafeInteger(sequence) || (sequence as number) <= lastSequence) return false;
    lastSequence = sequence as number;
    return true;
  };
}

export function createBackgroundOwner(context: AppContext, hidden: () => boolean = () => document.hidden): BackgroundOwner {
  const validNotice = noticeFilter();

  function suspend(): void {
    if (context.viewing.get().suspension) return;
    assign(context.viewing, { foregroundGeneration: bump(context.viewing.get().foregroundGeneration) });
    assign(context.library, { libraryIntent: bump(context.library.get().libraryIntent) });
    assign(context.pageState, { primaryIntent: bump(context.pageState.get().primaryIntent) });
    assign(context.library, { liveBrowseSuspended: true });
    context.element('browser').inert = true;
    // A running automatic scan stops here and saves what it confirmed; it is taken up on return.
    const archive = context.archiveLibrary;
    const settled = Promise.all([
      context.liveBrowseJobs.join(), context.sourceScan?.suspend(), archive?.suspend(), archive?.stopPlayback(),
    ]);
    const joined = settled.then(() => true, () => {
      context.notice(BACKGROUND_CLEANUP_FAILED);
      return false;
    });
    const suspension: Promise<void> = joined.then((ok) => {
      if (context.viewing.get().suspension === suspension) assign(context.viewing, { suspension: undefined });
      // The page may have come back while the work was being put away.
      if (ok) resume();
    });
    assign(context.viewing, { suspension });
  }

  function resume(): void {
    // A suspension still running resumes by itself once it has finished.
    if (context.viewing.get().suspension || hidden() || !context.viewing.get().nativeForeground || context.activity.get().closing) return;
    try {
      assign(context.library, { liveBrowseSuspended: false });
      if (context.ready) {
        context.element('browser').inert = false;
        context.renderCatalog();
        const archiveShown = context.library.get().contentLibrary === 'zorvtra' && context.pageState.get().primaryPage === 'watch';
        if (archiveShown) void context.archiveLibrary?.resume((context.element('search') as HTMLInputElement).value).catch(() => undefined);
      }
      // The scan then runs on by itself and reports its own outcome; only a resume that could
      // not start is said here.
      context.sourceScan?.resume().catch(() => context.notice(SCAN_RESUME_FAILED));
    } catch {
      context.notice(SCAN_RESUME_FAILED);
    }
  }

  return {
    background(detail) {
      if (!validNotice(detail, false) || !context.viewing.get().nativeForeground) return;
      assign(context.viewing, { nativeForeground: false });
      suspend();
    },
    foreground(detail) {
      if (!validNotice(detail, true) || context.viewing.get().nativeForeground || context.activity.get().closing) return;
      assign(context.viewing, { nativeForeground: true });
      resume();
    },
    visibility() {
      if (hidden()) suspend();
      else resume();
    },
  };
}
