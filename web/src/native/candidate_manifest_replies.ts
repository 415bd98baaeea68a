// The replies of the candidate manifest commands: a manifest's descriptor after begin and each
// append, a lookup's answer and a page of addresses read back. Each is checked here against the
// members the core writes; whether it is the manifest and page the caller asked for is the
// caller's to compare. Every refusal is a ScanCandidateManifestError.
import { admit, JsonBoundError } from './json_measure';
import { exactRecord, isOpaqueText, isReferenceText, isRevisionText } from './reply_checks';

/** Why a saved scan could not be rebuilt; the code a manifest check refuses with, when it has one. */
export type ReconstructionFailure =
  | 'reacquisition-limit' | 'reacquisition-admission' | 'source-scope-mismatch' | 'needed-source-failed'
  | 'original-url-missing' | 'candidate-digest-mismatch' | 'stored-checkpoint-invalid' | 'reconstructed-checkpoint-invalid';

/** Entries of one page. */
export const PAGE_ENTRIES = 64;
/** One request or worker message as JSON. */
export const MESSAGE_BYTES = 1_048_576;
export const ADDRESS_BYTES = 16_384;
export const CANDIDATE_LIMIT = 100_000;

export const MANIFEST_FAILED = 'Saved scan candidates could not be safely stored or read.';

/** Every refused, failed or unconfirmed manifest step; `code` says which check a page failed. */
export class ScanCandidateManifestError extends Error {
  constructor(readonly code?: ReconstructionFailure) {
    super(MANIFEST_FAILED);
    this.name = 'ScanCandidateManifestError';
  }
}

/** One candidate's addresses on a page. */
export interface ManifestEntry {
  candidateIndex: number;
  urls: string[];
}

/** A manifest as the core describes it after begin, each append and in a lookup. */
export interface ManifestDescriptor {
  schemaVersion: 1;
  manifestId: string;
  manifestRevision: string;
  jobId: string;
  reviewDigest: string;
  candidateCount: number;
  nextIndex: number;
}

export interface ManifestPage {
  schemaVersion: 1;
  manifestId: string;
  jobId: string;
  reviewDigest: string;
  manifestRevision: string;
  startIndex: number;
  nextIndex: number;
  entries: ManifestEntry[];
}

const DESCRIPTOR_KEYS = ['schemaVersion', 'manifestId', 'manifestRevision', 'jobId', 'reviewDigest', 'candidateCount', 'nextIndex'];
const PAGE_KEYS = ['schemaVersion', 'manifestId', 'jobId', 'reviewDigest', 'manifestRevision', 'startIndex', 'nextIndex', 'entries'];

const refuse = (): never => {
  throw new ScanCandidateManifestError();
};

function check(ok: boolean): asserts ok {
  if (!ok) refuse();
}

export const isManifestCount = (value: unknown, max: number): value is number =>
  Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) <= max;

/** Whether `value`'s JSON text fits `limit` bytes; anything that is not plain data is refused. */
export function fitsJson(value: unknown, limit: number): boolean {
  try {
    admit(value, limit);
    return true;
  } catch (error) {
    if (error instanceof JsonBoundError) return false;
    throw new ScanCandidateManifestError();
  }
}

const isManifestId = (value: unknown): value is string =>
  typeof value === 'string' && /^[A-Za-z0-9_-]{1,128}$/.test(value) && isOpaqueText(value);

/** A descriptor with exactly its members within their bounds. */
export function readDescriptor(value: unknown): ManifestDescriptor {
  check(exactRecord(value, DESCRIPTOR_KEYS));
  const { schemaVersion, manifestId, manifestRevision, jobId, reviewDigest, candidateCount, nextIndex } = value;
  check(schemaVersion === 1 && isManifestId(manifestId) && isRevisionText(manifestRevision) && isOpaqueText(jobId) &&
    isReferenceText(reviewDigest) && isManifestCount(candidateCount, CANDIDATE_LIMIT) && isManifestCount(nextIndex, candidateCount));
  return { schemaVersion: 1, manifestId, manifestRevision, jobId, reviewDigest, candidateCount, nextIndex };
}

/** A lookup's answer: null when absent, else a sealed manifest with every candidate staged. */
export function readLookupReply(value: unknown): ManifestDescriptor | null {
  if (exactRecord(value, ['schemaVersion', 'status'])) {
    check(value['schemaVersion'] === 1 && value['status'] === 'absent');
    return null;
  }
  check(exactRecord(value, [...DESCRIPTOR_KEYS, 'status']) && value['status'] === 'sealed');
  const { status: _status, ...members } = value as Record<string, unknown>;
  const found = readDescriptor(members);
  check(found.nextIndex === found.candidateCount);
  return found;
}

/** A page's entries from `startIndex` on: 1 to 64, in order, each with 1 to 16 distinct addresses. */
export function readEntries(value: unknown, startIndex: number): ManifestEntry[] {
  check(Array.isArray(value) && value.length >= 1 && value.length <= PAGE_ENTRIES);
  return (value as unknown[]).map((entry, at) => {
    check(exactRecord(entry, ['candidateIndex', 'urls']) && entry['candidateIndex'] === startIndex + at);
    const urls = (entry as Record<string, unknown>)['urls'];
    check(Array.isArray(urls) && urls.length >= 1 && urls.length <= 16 && new Set(urls).size === urls.length &&
      urls.every((url) => typeof url === 'string' && new TextEncoder().encode(url).length <= ADDRESS_BYTES));
    return { candidateIndex: startIndex + at, urls: [...(urls as string[])] };
  });
}

/** A page within the message bound, its entries numbered from its start index up to its next index. */
export function readPage(value: unknown): ManifestPage {
  check(exactRecord(value, PAGE_KEYS) && fitsJson(value, MESSAGE_BYTES));
  const { schemaVersion, manifestId, jobId, reviewDigest, manifestRevision, startIndex, nextIndex } = value;
  check(schemaVersion === 1 && isManifestId(manifestId) && isOpaqueText(jobId) && isReferenceText(reviewDigest) &&
    isRevisionText(manifestRevision) && isManifestCount(startIndex, CANDIDATE_LIMIT - 1));
  const entries = readEntries(value['entries'], startIndex);
  check(nextIndex === startIndex + entries.length);
  return { schemaVersion: 1, manifestId, jobId, reviewDigest, manifestRevision, startIndex, nextIndex, entries };
}
