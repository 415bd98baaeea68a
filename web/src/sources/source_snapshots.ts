// Stages a collected source in the core as the next revision of its snapshot: begin, append the
// parsed pages in order, promote once every entry is staged. Every reply must name the same
// snapshot, source and revision and account for each entry; anything else is refused before the
// next step, and a refused stage never changes the source's promoted revision. The catalog is
// untouched: saved channels change only through the checks that follow.
import { exactRecord, isReferenceText, isRevisionText, requestNative, type NativeBridge } from '../native/bridge';
import { validateCatalog, type CatalogChannel, type CatalogSource } from '../records/catalog_document';
import { admit as admitBytes } from '../records/json_admission';
import type { SourcePage } from './paged_parser';

export const SNAPSHOT_NOT_ADMITTED = 'Local source snapshot response could not be admitted.';
export const SNAPSHOT_UNAVAILABLE = 'Local incremental source indexing is unavailable on this platform.';
export const ENTRY_LIMIT = 100_000;
export const APPEND_LIMIT = 64;
const OPEN_STAGE_LIMIT = 100;
const ORDINAL_LIMIT = 100_000;
const REPLY_BYTES = 1_048_576;
const STAGED_REFUSED = 'Source refresh scope or staged entries could not be admitted.';

export interface SnapshotReceipt {
  schemaVersion: 1;
  snapshotId: string;
  sourceId: string;
  sourceRevision: string;
  nextIndex: number;
  entryCount: number;
}

export interface PromotionReceipt {
  schemaVersion: 1;
  committed: true;
  sourceId: string;
  sourceRevision: string;
  added: number;
  changed: number;
  unchanged: number;
  removed: number;
  duplicates: number;
  total: number;
}

export interface SnapshotStatus {
  schemaVersion: 1;
  sourceId: string;
  sourceRevision: string;
  total: number;
  missing: number;
  staging: SnapshotReceipt | null;
}

const encoder = new TextEncoder();
const CONTROL = /[\u0000-\u001f\u007f]/;
const isIdentity = (value: unknown, maxBytes = 256): value is string =>
  typeof value === 'string' && value !== '' && !CONTROL.test(value) && encoder.encode(value).length <= maxBytes;
const isCount = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) <= ENTRY_LIMIT;
const nextRevision = (revision: string) => (BigInt(revision) + 1n).toString();

function admit(ok: boolean): void {
  if (!ok) throw new Error(SNAPSHOT_NOT_ADMITTED);
}

export function checkSnapshotReceipt(value: unknown): SnapshotReceipt {
  admit(exactRecord(value, ['schemaVersion', 'snapshotId', 'sourceId', 'sourceRevision', 'nextIndex', 'entryCount']));
  const receipt = value as unknown as SnapshotReceipt;
  admit(receipt.schemaVersion === 1 && isIdentity(receipt.snapshotId, 128) && isIdentity(receipt.sourceId) &&
    isRevisionText(receipt.sourceRevision) && isCount(receipt.nextIndex) && isCount(receipt.entryCount) &&
    receipt.nextIndex <= receipt.entryCount);
  return receipt;
}

export function checkPromotionReceipt(value: unknown): PromotionReceipt {
  admit(exactRecord(value, ['schemaVersion', 'committed', 'sourceId', 'sourceRevision', 'added', 'changed', 'unchanged', 'removed', 'duplicates', 'total']));
  const receipt = value as unknown as PromotionReceipt;
  const { added, changed, unchanged, removed, duplicates, total } = receipt;
  admit(receipt.schemaVersion === 1 && receipt.committed === true && isIdentity(receipt.sourceId) &&
    isRevisionText(receipt.sourceRevision) && [added, changed, unchanged, removed, duplicates, total].every(isCount) &&
    added + changed + unchanged === total && total + duplicates <= ENTRY_LIMIT);
  return receipt;
}

export function checkSnapshotStatus(value: unknown): SnapshotStatus {
  admit(exactRecord(value, ['schemaVersion', 'sourceId', 'sourceRevision', 'total', 'missing', 'staging']));
  const status = value as unknown as SnapshotStatus;
  admit(status.schemaVersion === 1 && isIdentity(status.sourceId) && isRevisionText(status.sourceRevision) &&
    isCount(status.total) && isCount(status.missing) && status.missing <= status.total);
  if (status.staging !== null) {
    const staging = checkSnapshotReceipt(status.staging);
    admit(staging.sourceId === status.sourceId && staging.sourceRevision === status.sourceRevision);
  }
  return status;
}

export interface CheckListingRow {
  entryId: string;
  ordinal: number;
  contentHash: string;
  addressHash: string;
  permissionFingerprint: string;
  channel: CatalogChannel;
}

export interface CheckListing {
  schemaVersion: 1;
  sourceRevision: string;
  rows: CheckListingRow[];
  afterOrdinal: number | null;
  exhausted: boolean;
}

export interface CheckListingRequest {
  sourceId: string;
  expectedSourceRevision: string;
  afterOrdinal: number | null;
  limit: number;
  nowMs: number;
  positiveTtlMs: number;
  retryAfterMs: number;
  platform: string;
  observerProfile: string;
}

const isOrdinal = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) < ORDINAL_LIMIT;
const within = (value: unknown, max: number) => Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) <= max;

function checkListingRequest(request: CheckListingRequest, source: CatalogSource): void {
  const ok = request.sourceId === source.id && isIdentity(request.sourceId) && isRevisionText(request.expectedSourceRevision) &&
    (request.afterOrdinal === null || isOrdinal(request.afterOrdinal)) && Number.isSafeInteger(request.limit) &&
    request.limit >= 1 && request.limit <= APPEND_LIMIT && within(request.nowMs, 8_640_000_000_000_000) &&
    within(request.positiveTtlMs, 604_800_000) && within(request.retryAfterMs, 86_400_000) &&
    isIdentity(request.platform) && isIdentity(request.observerProfile);
  if (!ok) throw new Error(STAGED_REFUSED);
}

/** One page of the source's entries that need a check, as listed for `request`. */
export function checkListing(value: unknown, request: CheckListingRequest, source: CatalogSource): CheckListing {
  admit(exactRecord(value, ['schemaVersion', 'sourceRevision', 'rows', 'afterOrdinal', 'exhausted']));
  const listing = value as unknown as CheckListing;
  admit(listing.schemaVersion === 1 && listing.sourceRevision === request.expectedSourceRevision &&
    Array.isArray(listing.rows) && listing.rows.length <= request.limit && typeof listing.exhausted === 'boolean');
  let previous = request.afterOrdinal ?? -1;
  for (const row of listing.rows) {
    admit(exactRecord(row, ['entryId', 'ordinal', 'contentHash', 'addressHash', 'permissionFingerprint', 'channel']) &&
      isIdentity(row.entryId, 16_384) && isOrdinal(row.ordinal) && row.ordinal > previous && isReferenceText(row.contentHash) &&
      isReferenceText(row.addressHash) && isReferenceText(row.permissionFingerprint) &&
      typeof row.channel === 'object' && row.channel !== null && (row.channel as { id?: unknown }).id === row.entryId);
    previous = row.ordinal;
  }
  const last = listing.rows.at(-1);
  admit(last ? listing.afterOrdinal === last.ordinal : listing.afterOrdinal === null && listing.exhausted);
  let channels: CatalogChannel[] | undefined;
  try {
    channels = validateCatalog({ schemaVersion: 1, sources: [source], channels: listing.rows.map((row) => row.channel) }).channels;
  } catch {
    // Refused below with the listing's own text.
  }
  admit(channels !== undefined);
  return { ...listing, rows: listing.rows.map((row, index) => ({ ...row, channel: channels![index]! })) };
}

function checkListingBytes(value: unknown): unknown {
  try {
    admitBytes(value, REPLY_BYTES);
  } catch {
    admit(false);
  }
  return value;
}

export interface SnapshotClient {
  status(sourceId: string, signal?: AbortSignal): Promise<SnapshotStatus>;
  begin(request: { source: CatalogSource; expectedSourceRevision: string; entryCount: number; platform: string; observerProfile: string },
    signal?: AbortSignal): Promise<SnapshotReceipt>;
  append(receipt: SnapshotReceipt, entries: readonly SourcePage['entries'][number][], signal?: AbortSignal): Promise<SnapshotReceipt>;
  promote(receipt: SnapshotReceipt, signal?: AbortSignal): Promise<PromotionReceipt>;
  listChecks(request: CheckListingRequest, source: CatalogSource, signal?: AbortSignal): Promise<CheckListing>;
}

export function createSnapshotClient(bridge: NativeBridge, available: () => boolean): SnapshotClient {
  const open = new Set<string>();
  const call = <T>(
    command: 'source_snapshot_status' | 'begin_source_snapshot' | 'append_source_snapshot' | 'promote_source_snapshot' | 'list_source_snapshot_checks',
    request: object, validate: (value: unknown) => T, signal?: AbortSignal, durable = false,
  ) => {
    if (!available()) return Promise.reject(new Error(SNAPSHOT_UNAVAILABLE));
    return requestNative(bridge, command, { request }, { validate, durable, ...(signal ? { signal } : {}) });
  };
  return {
    async status(sourceId, signal) {
      const status = await call('source_snapshot_status', { schemaVersion: 1, sourceId }, checkSnapshotStatus, signal);
      admit(status.sourceId === sourceId);
      return status;
    },
    async begin(request, signal) {
      if (open.size >= OPEN_STAGE_LIMIT) throw new Error('Too many source snapshots are being staged at once.');
      const receipt = await call('begin_source_snapshot', { schemaVersion: 1, ...request }, checkSnapshotReceipt, signal);
      admit(receipt.sourceId === request.source.id && receipt.sourceRevision === request.expectedSourceRevision &&
        receipt.nextIndex === 0 && receipt.entryCount === request.entryCount);
      open.add(receipt.snapshotId);
      return receipt;
    },
    async append(receipt, entries, signal) {
      if (entries.length < 1 || entries.length > APPEND_LIMIT || receipt.nextIndex + entries.length > receipt.entryCount) {
        throw new Error(STAGED_REFUSED);
      }
      const next = await call('append_source_snapshot',
        { snapshotId: receipt.snapshotId, expectedNextIndex: receipt.nextIndex, entries }, checkSnapshotReceipt, signal);
      admit(next.snapshotId === receipt.snapshotId && next.sourceId === receipt.sourceId &&
        next.sourceRevision === receipt.sourceRevision && next.entryCount === receipt.entryCount &&
        next.nextIndex === receipt.nextIndex + entries.length);
      return next;
    },
    async promote(receipt, signal) {
      if (receipt.nextIndex !== receipt.entryCount) throw new Error(STAGED_REFUSED);
      const promoted = await call('promote_source_snapshot',
        { snapshotId: receipt.snapshotId, expectedSourceRevision: receipt.sourceRevision, completed: true },
        checkPromotionReceipt, signal, true);
      open.delete(receipt.snapshotId);
      admit(promoted.sourceId === receipt.sourceId && promoted.sourceRevision === nextRevision(receipt.sourceRevision) &&
        promoted.total + promoted.duplicates === receipt.entryCount);
      return promoted;
    },
    async listChecks(request, source, signal) {
      checkListingRequest(request, source);
      return call('list_source_snapshot_checks', request,
        (value) => checkListing(checkListingBytes(value), request, source), signal);
    },
  };
}

export interface StageInput {
  source: CatalogSource;
  sourceRevision: string;
  entryCount: number;
  pages: AsyncIterable<SourcePage>;
  platform: string;
  observerProfile: string;
}

/** Stages every entry of `input` in pages of at most 64 and promotes it as the next revision. */
export async function stageSource(client: SnapshotClient, input: StageInput, signal?: AbortSignal,
  onStaged?: (staged: number) => void): Promise<PromotionReceipt> {
  if (!isCount(input.entryCount)) {
    throw new Error('Source refresh exceeds the 100,000-entry capture limit. Saved channels remain available.');
  }
  let receipt = await client.begin({
    source: input.source, expectedSourceRevision: input.sourceRevision, entryCount: input.entryCount,
    platform: input.platform, observerProfile: input.observerProfile,
  }, signal);
  for await (const page of input.pages) {
    if (page.startIndex !== receipt.nextIndex) throw new Error(STAGED_REFUSED);
    for (let at = 0; at < page.entries.length; at += APPEND_LIMIT) {
      signal?.throwIfAborted();
      receipt = await client.append(receipt, page.entries.slice(at, at + APPEND_LIMIT), signal);
      onStaged?.(receipt.nextIndex);
    }
    if (page.exhausted) break;
  }
  return client.promote(receipt, signal);
}
