// A finished collection of a scan's sources as the review shows it: what each source gave and
// the candidates collected, before any is checked or saved.
import type { CatalogSource } from '../records/catalog_document';
import type { ScanCandidate } from '../sources/stream_check';

export interface ScanSourceEntry {
  source: CatalogSource;
  fingerprint: string;
}

export interface SourceOutcome {
  sourceId: string;
  fingerprint: string;
  label: string;
  status: 'completed' | 'failed' | 'canceled';
  inspected: number;
  matched: number;
  warnings: number;
  warningMessages?: string[];
  error?: string;
  /** Why a failed source could not be read (no address in it), and the core's code for it. */
  reason?: string;
  reasonCode?: string;
}

export interface ScanReview {
  sessionRevision: string;
  status: 'completed' | 'canceled';
  sources: SourceOutcome[];
  /** The captured sources in their inspected form, by index. */
  captured: ScanSourceEntry[];
  candidates: ScanCandidate[];
  counts: { inspected: number; matched: number; failedSources: number; canceledSources: number };
}
