// The first step of the inline add-channels entry (an online search, or Rescan): ask what the
// saved scan allows before anything is discovered or checked. A running scan is joined, an
// unfinished one is continued, and a finished or unresumable one is only explained, so that an
// empty search never starts a full pass by itself. Nothing here changes saved channels; every
// sentence says so where it matters.
import type { InlineEntry } from './bounded_resume_app';
import { OWNERSHIP_UNRECOVERED } from './refresh_entry';
import { offersFinish } from './inline_panel';
import type { ScanSnapshot } from './scan_snapshot';

export const SCAN_FINISHED =
  'Your previous scan is finished. Select Refresh to look for new channels and remove dead ones, or Rescan to check everything again.';
export const PROGRESS_CANNOT_RESUME =
  'Your saved channels are retained. Previous scan progress cannot resume. Select Rescan to check all sources again.';
export const SAVED_CHANNELS_READY = 'Saved channels are ready. Select Rescan to check all sources again.';
export const ENTRY_UNCHECKED =
  'Saved scan progress could not be checked. Your saved channels are retained. Select Rescan to try again.';
export const ADMISSION_UNAVAILABLE = 'Saved scan admission is unavailable. No channels were changed.';

/**
 * `start`: start (or join) the automatic scan; `continue`: continue the unfinished one; `reopen`:
 * show the unfinished scan again with Finish scan; `explain`: show `status` (and `error`) with
 * Rescan and stop; `discover`: search online, then scan.
 */
export type InlineEntryStep =
  | { kind: 'start' | 'continue' | 'reopen' | 'discover' }
  | { kind: 'explain'; status: string; error?: string };

export interface InlineEntryRequest {
  /** The normalised search text; empty for Rescan and an empty search. */
  query: string;
  rescan: boolean;
}

export function planInlineEntry(entry: InlineEntry, request: InlineEntryRequest,
  context: { indexedRefresh: boolean; savedChannels: boolean }): InlineEntryStep {
  const { query, rescan } = request;
  if (context.indexedRefresh) {
    if (entry === 'unavailable') return { kind: 'explain', status: OWNERSHIP_UNRECOVERED };
    if (entry === 'unfinished' && !rescan) return { kind: 'continue' };
    if (entry === 'running') return { kind: 'start' };
    return { kind: 'discover' };
  }
  if (entry === 'running' && !rescan) return { kind: 'start' };
  // Rescan asked for a new pass; telling it to select Rescan would leave the user nowhere to go.
  if (!rescan) {
    if (entry === 'unavailable') return { kind: 'explain', status: PROGRESS_CANNOT_RESUME };
    if (query === '' && entry === 'completed') return { kind: 'explain', status: SCAN_FINISHED };
    if (query === '' && entry === 'fresh' && context.savedChannels) return { kind: 'explain', status: SAVED_CHANNELS_READY };
    if (entry === 'unfinished') return { kind: query === '' ? 'reopen' : 'continue' };
  }
  return { kind: 'discover' };
}

/** The saved scan as the engine knows it, where bounded resume does not read it from the core. */
export function ordinaryInlineEntry(snapshot: Pick<ScanSnapshot, 'busy' | 'phase' | 'canContinue' | 'resumeRefusal'>): InlineEntry {
  if (snapshot.busy) return 'running';
  if (offersFinish(snapshot)) return 'unfinished';
  return snapshot.phase === 'completed' ? 'completed' : 'fresh';
}

export interface InlineEntryHost {
  /** What the saved scan allows; throws when its admission cannot be checked. */
  prepare(signal: AbortSignal): Promise<InlineEntry>;
  indexedRefresh(): boolean;
  savedChannels(): boolean;
}

/** The step of one entry; an abort passes through, any other failure of the admission is explained. */
export async function chooseInlineEntry(host: InlineEntryHost, request: InlineEntryRequest, signal: AbortSignal): Promise<InlineEntryStep> {
  let entry: InlineEntry;
  try {
    entry = await host.prepare(signal);
  } catch {
    signal.throwIfAborted();
    return { kind: 'explain', status: ENTRY_UNCHECKED, error: ADMISSION_UNAVAILABLE };
  }
  signal.throwIfAborted();
  return planInlineEntry(entry, request, { indexedRefresh: host.indexedRefresh(), savedChannels: host.savedChannels() });
}
