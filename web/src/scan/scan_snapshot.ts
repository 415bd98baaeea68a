// What the scan shows: its phase, counts and texts as one frozen record the views read.
import type { ScanPresentation } from './automatic_request';
import type { FailureClass, SavedScanRefusal } from './scan_failures';

export type ScanPhase = 'idle' | 'collecting' | 'checking' | 'completed' | 'paused' | 'failed';

export interface ScanSnapshot {
  schemaVersion: 1;
  phase: ScanPhase | 'disposed' | 'publishing';
  total: number;
  checked: number;
  responded: number;
  published: number;
  lastFailure: FailureClass;
  /** The code of the last recorded failure (see `failureCode`), when one was recorded. */
  lastFailureCode?: string;
  generation: number;
  busy: boolean;
  saving: boolean;
  pendingPublications: number;
  status: string;
  error: string;
  automatic: boolean;
  canContinue: boolean;
  /** The automatic scan's query and where it is shown. */
  query: string;
  presentation: ScanPresentation;
  /** Why the saved scan was refused when the last continuation opened it; Finish scan is not offered then. */
  resumeRefusal?: SavedScanRefusal;
}
