// An automatic scan's request as it is admitted: its query, presentation and intent checked,
// each invalid member refused with its own sentence before anything runs.
import { discoveryQuery } from './discovery_entry';

export type ScanIntent = 'start' | 'continue' | 'full-recheck' | 'slow';
export type ScanPresentation = 'inline' | 'dialog';

/** What asks for an automatic scan; each member is checked before anything runs. */
export interface AutomaticRequest {
  query?: unknown;
  presentation?: unknown;
  intent?: unknown;
  budgetMs?: number;
}

const INTENTS: ReadonlySet<unknown> = new Set<ScanIntent>(['start', 'continue', 'full-recheck', 'slow']);
const PRESENTATIONS: ReadonlySet<unknown> = new Set<ScanPresentation>(['inline', 'dialog']);
export const QUERY_INVALID = 'Scan query is invalid.';
export const INTENT_INVALID = 'Scan intent is invalid.';
export const PRESENTATION_INVALID = 'Scan presentation is invalid.';
export const QUERY_CHANGED = 'Scan query changed. Use Rescan to start a new query; saved channels were retained.';
export const SAVED_SCAN_NOT_CLEARED = 'Saved scan could not be cleared. Existing channels retained.';
export const OWNERSHIP_UNVERIFIED = 'Saved scan ownership could not be verified. Existing channels retained.';

/** The stored scan belongs to no job the page can name, so it cannot be cleared safely. */
export class ScanOwnershipError extends Error {
  constructor() {
    super(OWNERSHIP_UNVERIFIED);
    this.name = 'ScanOwnershipError';
  }
}

/** An automatic scan's query as compared and stored: NFKC, trimmed, white space collapsed, at most 256. */
export function scanQuery(value: unknown): string {
  if (value === undefined) return '';
  if (typeof value !== 'string') throw new Error(QUERY_INVALID);
  const query = discoveryQuery(value);
  if (query.length > 256) throw new Error(QUERY_INVALID);
  return query;
}

/** The request's query, presentation and intent; throws the sentence of the first member that is invalid. */
export function readAutomaticRequest(request: AutomaticRequest): { query: string; presentation: ScanPresentation; intent: ScanIntent } {
  const query = scanQuery(request.query);
  const intent = request.intent ?? 'start';
  if (!INTENTS.has(intent)) throw new Error(INTENT_INVALID);
  const presentation = request.presentation ?? 'inline';
  if (!PRESENTATIONS.has(presentation)) throw new Error(PRESENTATION_INVALID);
  return { query, presentation: presentation as ScanPresentation, intent: intent as ScanIntent };
}
