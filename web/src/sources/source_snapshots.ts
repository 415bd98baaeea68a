// Stages a collected source in the core as the next revision of its snapshot: begin, append the
// parsed pages in order, promote once every entry is staged. Every reply must name the same
// snapshot, source and revision and account for each entry; anything else is refused before the
// next step, and a refused stage never changes the source's promoted revision. The catalog is
// untouched: saved channels change only through the checks that follow.
import { isRevisionText, requestNative, type CommandArgs, type CommandReply, type NativeBridge } from '../native/bridge';
import { validateCatalog, type CatalogChannel, type CatalogSource } from '../records/catalog_document';
import type { SourcePage } from './paged_parser';
import {
  APPEND_LIMIT,
  isEntryCount as isCount,
  isIdentity,
  isOrdinal,
  SNAPSHOT_NOT_ADMITTED,
  type ListedEntry,
  type PromotionReceipt,
  type SnapshotListing,
  type SnapshotReceipt,
  type SnapshotStatus,
} from '../native/snapshot_replies';

export {
  APPEND_LIMIT,
  checkSnapshotStatus,
  ENTRY_LIMIT,
  SNAPSHOT_NOT_ADMITTED,
  type PromotionReceipt,
  type SnapshotReceipt,
  type SnapshotStatus,
} from '../native/snapshot_replies';

export const SNAPSHOT_UNAVAILABLE = 'Local incremental source indexing is unavailable on this platform.';
const OPEN_STAGE_LIMIT = 100;
const STAGED_REFUSED = 'Source refresh scope or staged entries could not be admitted.';

const nextRevision = (revision: string) => (BigInt(revision) + 1n).toString();

function admit(ok: boolean): void {
  if (!ok) throw new Error(SNAPSHOT_NOT_ADMITTED);
}

export type CheckListingRow = ListedEntry<CatalogChannel>;
export type CheckListing = SnapshotListing<CatalogChannel>;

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

const within = (value: unknown, max: number) => Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) <= max;

function checkListingRequest(request: CheckListingRequest, source: CatalogSource): void {
  const ok = request.sourceId === source.id && isIdentity(request.sourceId) && isRevisionText(request.expectedSourceRevision) &&
    (request.afterOrdinal === null || isOrdinal(request.afterOrdinal)) && Number.isSafeInteger(request.limit) &&
    request.limit >= 1 && request.limit <= APPEND_LIMIT && within(request.nowMs, 8_640_000_000_000_000) &&
    within(request.positiveTtlMs, 604_800_000) && within(request.retryAfterMs, 86_400_000) &&
    isIdentity(request.platform) && isIdentity(request.observerProfile);
  if (!ok) throw new Error(STAGED_REFUSED);
}

/** A checked listing page, when it is the one listed for `request`: its channels as the source allows them. */
export function checkListing(listing: SnapshotListing, request: CheckListingRequest, source: CatalogSource): CheckListing {
  admit(listing.sourceRevision === request.expectedSourceRevision && listing.rows.length <= request.limit &&
    (listing.rows[0] === undefined || listing.rows[0].ordinal > (request.afterOrdinal ?? -1)));
  let channels: CatalogChannel[] | undefined;
  try {
    channels = validateCatalog({ schemaVersion: 1, sources: [source], channels: listing.rows.map((row) => row.channel) }).channels;
  } catch {
    // Refused below with the listing's own text.
  }
  admit(channels !== undefined);
  return { ...listing, rows: listing.rows.map((row, index) => ({ ...row, channel: channels![index]! })) };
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
  const call = <K extends 'source_snapshot_status' | 'begin_source_snapshot' | 'append_source_snapshot' | 'promote_source_snapshot'
    | 'list_source_snapshot_checks'>(command: K, request: object, signal?: AbortSignal, durable = false): Promise<CommandReply<K>> => {
    if (!available()) return Promise.reject(new Error(SNAPSHOT_UNAVAILABLE));
    return requestNative(bridge, command, { request } as Omit<CommandArgs<K>, 'requestId'>, { durable, ...(signal ? { signal } : {}) });
  };
  return {
    async status(sourceId, signal) {
      const status = await call('source_snapshot_status', { schemaVersion: 1, sourceId }, signal);
      admit(status.sourceId === sourceId);
      return status;
    },
    async begin(request, signal) {
      if (open.size >= OPEN_STAGE_LIMIT) throw new Error('Too many source snapshots are being staged at once.');
      const receipt = await call('begin_source_snapshot', { schemaVersion: 1, ...request }, signal);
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
        { snapshotId: receipt.snapshotId, expectedNextIndex: receipt.nextIndex, entries }, signal);
      admit(next.snapshotId === receipt.snapshotId && next.sourceId === receipt.sourceId &&
        next.sourceRevision === receipt.sourceRevision && next.entryCount === receipt.entryCount &&
        next.nextIndex === receipt.nextIndex + entries.length);
      return next;
    },
    async promote(receipt, signal) {
      if (receipt.nextIndex !== receipt.entryCount) throw new Error(STAGED_REFUSED);
      const promoted = await call('promote_source_snapshot',
        { snapshotId: receipt.snapshotId, expectedSourceRevision: receipt.sourceRevision, completed: true }, signal, true);
      open.delete(receipt.snapshotId);
      admit(promoted.sourceId === receipt.sourceId && promoted.sourceRevision === nextRevision(receipt.sourceRevision) &&
        promoted.total + promoted.duplicates === receipt.entryCount);
      return promoted;
    },
    async listChecks(request, source, signal) {
      checkListingRequest(request, source);
      return checkListing(await call('list_source_snapshot_checks', request, signal), request, source);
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
