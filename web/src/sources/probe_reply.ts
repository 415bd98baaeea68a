// What an inspection of an address answers, whoever did the reading (the core or the page):
// the kind of content, a normalised media type, and the failures callers tell apart by code.
// Kept apart from the inspections themselves so that every reader, and the player's probe,
// check a reply by the same rules.
import { boundedText, exactRecord } from '../native/bridge';
import type { SourceInspection } from './source_collector';

export const MEDIA_KINDS = ['catalog', 'hls', 'media', 'unsupported'] as const;
export type MediaKind = (typeof MEDIA_KINDS)[number];

export const isMediaKind = (value: unknown): value is MediaKind => (MEDIA_KINDS as readonly unknown[]).includes(value);

/** A health inspection's answer: the HTTP status, and for a 2xx answer what the body is. */
export interface HealthInspection {
  status: number;
  retryAfter?: string;
  kind?: MediaKind;
  mime?: string;
}

/** The text before ";", trimmed and lower-cased, kept only in the type/subtype form. */
export function normalizeMime(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const mime = (value.split(';')[0] ?? '').trim().toLowerCase();
  return mime.length <= 128 && /^[a-z0-9.+-]+\/[a-z0-9.+-]+$/.test(mime) ? mime : undefined;
}

/** A header value taken over from an answer: at most `maxBytes` of UTF-8 and no control characters. */
export function isHeaderText(value: unknown, maxBytes = 128): value is string {
  return boundedText(value, maxBytes, true) && !/[\u0000-\u001f\u007f]/.test(value);
}

/** A failure of an inspection that the core or the check named with one of its codes. */
export class InspectionFailure extends Error {
  constructor(
    readonly code: string,
    readonly status?: number,
    readonly retryAfter?: string,
    message?: string,
  ) {
    super(message ?? (code === 'http' ? 'The source request failed.' : code));
    this.name = 'InspectionFailure';
  }
}

/** The failure codes an inspection passes on as they are. */
export const FAILURE_CODES: ReadonlySet<string> = new Set([
  'timeout', 'dns-failure', 'tls-failure', 'connectivity-failure', 'network-failure', 'redirect-refused',
  'url-policy-refused', 'playlist-too-large', 'playlist-invalid-utf8',
]);

const SOURCE_REPLY_INVALID = 'The source inspection reply is invalid.';

/** The core's `inspect_source` reply, its media type normalised (and dropped when it is not one). */
export function readSourceInspection(value: unknown): SourceInspection {
  if (!exactRecord(value, ['kind'], ['text', 'mime']) || !isMediaKind(value['kind'])) throw new Error(SOURCE_REPLY_INVALID);
  const { kind, text } = value;
  if (text !== undefined && typeof text !== 'string') throw new Error(SOURCE_REPLY_INVALID);
  const mime = normalizeMime(value['mime']);
  return { kind, ...(text !== undefined ? { text } : {}), ...(mime !== undefined ? { mime } : {}) };
}
