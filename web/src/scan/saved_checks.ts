// The "Saved checks" view's data: the stored health records decoded and paged beside the
// catalog they describe. Decoding a 20 MiB payload and sorting 100,000 records happen in a
// worker (health-history-worker.ts), one per request; this module holds the worker's handler
// and the page's launcher, which trusts nothing of the reply it did not check.
import { emptyCatalog, parseCatalog, type CatalogChannel, type CatalogDocument, type CatalogSource } from '../records/catalog_document';
import { isRecord } from '../records/json_admission';
import { decodeHealthPayload, healthFreshness, type Freshness } from '../records/health_payload';
import { targetFingerprint, type Evidence, type HealthRecord, type Verdict } from '../records/health_record';
import { callWorker, type OneShotWorker } from '../native/worker_call';

export const SAVED_CHECK_PAGE_SIZE = 50;
const MAX_OFFSET = 100_000;
const MAX_QUERY = 256;

export const SAVED_CHECKS_FAILED = 'Saved checks could not be read.';
export const SAVED_CHECKS_CHANGED = 'Saved checks changed. Start from the first page.';
export const SAVED_CHECKS_MISMATCH = 'Saved checks no longer match their channel URLs.';
export const SAVED_CHECKS_UNAVAILABLE = 'Saved checks reference unavailable channel data.';
export const SAVED_CHECK_QUERY_INVALID = 'Saved check query is invalid.';
export const SAVED_CHECK_REVISION_INVALID = 'Saved check revision is invalid.';
export const SAVED_CHECK_UNSUPPORTED = 'Unsupported saved check operation.';
export const SAVED_CHECK_CANCELED = 'Saved check read canceled.';
export const SAVED_CHECK_WORKER_FAILED = 'Saved check data could not be read.';
export const SAVED_CHECK_INVALID_REPLY = 'Saved check worker returned invalid data.';
export const SAVED_CHECK_UNSTARTED = 'Saved check read could not start.';

/** How playback observed by the player is recorded; decoded records are judged by it. */
export const DECODER_OBSERVER_PROFILE = 'decoder-v1/html-video-quality-presented-v1';

export interface SavedCheckSnapshot {
  catalog: string | null;
  health: string | null;
  catalogRevision: string;
  healthRevision: string;
}

export interface SavedCheckQuery {
  offset: number;
  pageSize: number;
  query: string;
  /** The revision of the first page; a later page of other records is refused. */
  revision?: string;
}

export interface SavedCheckContext {
  now: number;
  platform: string;
  observerProfile: string;
  decoderObserverProfile: string;
}

export interface SavedCheckRow {
  name: string;
  category: string;
  sourceName: string;
  checkedUrlOrdinal: number;
  verdict: Verdict;
  evidence: Evidence;
  observedAt: number;
  platform: string;
  observerProfile: string;
  freshness: Freshness;
  origin: 'local' | 'imported';
}

export interface SavedCheckPage {
  rows: SavedCheckRow[];
  total: number;
  revision: string;
}

export type SavedCheckRequest =
  | { kind: 'decode'; snapshot: { catalog: string | null; health: string | null } }
  | { kind: 'decode-health'; snapshot: { health: string | null } }
  | { kind: 'page'; snapshot: SavedCheckSnapshot; query: SavedCheckQuery; context: SavedCheckContext };

const fold = (text: string) => text.normalize('NFKC').toLowerCase();
const compare = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
const isRevision = (value: unknown): value is string => typeof value === 'string' && /^[0-9]{1,20}$/.test(value);

function checkQuery(query: SavedCheckQuery): void {
  const { offset, pageSize, query: text, revision } = query;
  if (!Number.isInteger(offset) || offset < 0 || offset > MAX_OFFSET || pageSize !== SAVED_CHECK_PAGE_SIZE ||
    typeof text !== 'string' || text.length > MAX_QUERY || (revision !== undefined && typeof revision !== 'string')) {
    throw new Error(SAVED_CHECK_QUERY_INVALID);
  }
}

interface Located {
  record: HealthRecord;
  channel: CatalogChannel;
  source: CatalogSource;
}

// Every record must still name a channel of its source with that address slot.
function locate(catalog: CatalogDocument, records: readonly HealthRecord[]): Located[] {
  const sources = new Map(catalog.sources.map((source) => [source.id, source]));
  const channels = new Map(catalog.channels.map((channel) => [channel.id, channel]));
  return records.map((record) => {
    const channel = channels.get(record.channelId);
    const source = sources.get(record.sourceId);
    if (!channel || !source || channel.sourceId !== source.id || channel.urls[record.checkedUrlOrdinal] === undefined) {
      throw new Error(SAVED_CHECKS_UNAVAILABLE);
    }
    return { record, channel, source };
  });
}

const newestFirst = (a: Located, b: Located) =>
  b.record.observedAt - a.record.observedAt ||
  compare(a.record.channelId, b.record.channelId) ||
  a.record.checkedUrlOrdinal - b.record.checkedUrlOrdinal ||
  compare(a.record.platform, b.record.platform) ||
  compare(a.record.observerProfile, b.record.observerProfile);

/** One page of saved checks, newest first, filtered by every word of the query. */
export async function savedCheckPage(snapshot: SavedCheckSnapshot, query: SavedCheckQuery, context: SavedCheckContext): Promise<SavedCheckPage> {
  checkQuery(query);
  if (!isRevision(snapshot.catalogRevision) || !isRevision(snapshot.healthRevision)) throw new Error(SAVED_CHECK_REVISION_INVALID);
  const revision = `${snapshot.catalogRevision}:${snapshot.healthRevision}`;
  if (query.revision !== undefined && query.revision !== revision) throw new Error(SAVED_CHECKS_CHANGED);
  const catalog = snapshot.catalog === null ? emptyCatalog() : parseCatalog(snapshot.catalog);
  const located = locate(catalog, decodeHealthPayload(snapshot.health));
  const words = fold(query.query).split(/\s+/).filter((word) => word !== '');
  const matching = words.length === 0 ? located : located.filter(({ channel, source }) => {
    const text = fold(`${channel.name} ${channel.category} ${source.name}`);
    return words.every((word) => text.includes(word));
  });
  matching.sort(newestFirst);
  const shown = matching.slice(query.offset, query.offset + SAVED_CHECK_PAGE_SIZE);
  const rows: SavedCheckRow[] = [];
  for (const { record, channel, source } of shown) {
    // Only the shown rows pay for a digest; a changed address or grant shows as a mismatch.
    const fingerprint = await targetFingerprint(source, channel, record.checkedUrlOrdinal).catch(() => undefined);
    if (fingerprint !== record.targetFingerprint) throw new Error(SAVED_CHECKS_MISMATCH);
    const profile = record.evidence.kind === 'decoded' ? context.decoderObserverProfile : context.observerProfile;
    rows.push({
      name: channel.name,
      category: channel.category,
      sourceName: source.name,
      checkedUrlOrdinal: record.checkedUrlOrdinal,
      verdict: record.verdict,
      evidence: record.evidence,
      observedAt: record.observedAt,
      platform: record.platform,
      observerProfile: record.observerProfile,
      freshness: healthFreshness(record, context.platform, profile, context.now),
      origin: record.origin,
    });
  }
  return { rows, total: matching.length, revision };
}

async function answer(data: unknown): Promise<unknown> {
  if (!isRecord(data) || !isRecord(data['snapshot'])) throw new Error(SAVED_CHECK_UNSUPPORTED);
  const snapshot = data['snapshot'] as Record<string, unknown>;
  const text = (key: string): string | null => {
    const value = snapshot[key] ?? null;
    if (value !== null && typeof value !== 'string') throw new Error(SAVED_CHECKS_FAILED);
    return value;
  };
  switch (data['kind']) {
    case 'decode': {
      const catalog = text('catalog');
      return { catalog: catalog === null ? emptyCatalog() : parseCatalog(catalog), health: decodeHealthPayload(text('health')) };
    }
    case 'decode-health':
      return { health: decodeHealthPayload(text('health')) };
    case 'page': {
      if (!isRecord(data['query']) || !isRecord(data['context'])) throw new Error(SAVED_CHECK_QUERY_INVALID);
      return savedCheckPage(data['snapshot'] as unknown as SavedCheckSnapshot, data['query'] as unknown as SavedCheckQuery,
        data['context'] as unknown as SavedCheckContext);
    }
    default:
      throw new Error(SAVED_CHECK_UNSUPPORTED);
  }
}

/** The worker's whole job: one request in, {ok, value} or {ok: false, error} out. */
export async function handleSavedCheckRequest(data: unknown): Promise<{ ok: true; value: unknown } | { ok: false; error: string }> {
  try {
    return { ok: true, value: await answer(data) };
  } catch (error) {
    return { ok: false, error: error instanceof Error && error.message !== '' ? error.message : SAVED_CHECKS_FAILED };
  }
}

export type SavedCheckWorkerFactory = () => OneShotWorker;

export const startSavedCheckWorker: SavedCheckWorkerFactory = () =>
  new Worker(new URL('../workers/health-history-worker.ts', import.meta.url), { type: 'module', name: 'health-history-worker' });

function checkedPage(value: unknown): SavedCheckPage {
  if (!isRecord(value) || !Array.isArray(value['rows']) || value['rows'].length > SAVED_CHECK_PAGE_SIZE ||
    !Number.isSafeInteger(value['total']) || (value['total'] as number) < value['rows'].length ||
    typeof value['revision'] !== 'string' || !value['rows'].every(isRecord)) {
    throw new Error(SAVED_CHECK_INVALID_REPLY);
  }
  return value as unknown as SavedCheckPage;
}

function run<T>(request: SavedCheckRequest, check: (value: unknown) => T, signal?: AbortSignal, factory = startSavedCheckWorker): Promise<T> {
  return callWorker(factory, request, {
    check: (data) => {
      if (!isRecord(data) || typeof data['ok'] !== 'boolean') throw new Error(SAVED_CHECK_INVALID_REPLY);
      if (data['ok'] === false) {
        throw new Error(typeof data['error'] === 'string' && data['error'] !== '' ? data['error'] : SAVED_CHECKS_FAILED);
      }
      return check(data['value']);
    },
    signal,
    canceled: () => new DOMException(SAVED_CHECK_CANCELED, 'AbortError'),
    failed: () => new Error(SAVED_CHECK_WORKER_FAILED),
    unreadable: () => new Error(SAVED_CHECK_INVALID_REPLY),
    unposted: () => new Error(SAVED_CHECK_UNSTARTED),
    unstarted: () => new Error(SAVED_CHECK_UNSTARTED),
  });
}

/** One page of the saved checks, read in its own worker. */
export function readSavedCheckPage(
  snapshot: SavedCheckSnapshot,
  query: SavedCheckQuery,
  context: SavedCheckContext,
  signal?: AbortSignal,
  factory?: SavedCheckWorkerFactory,
): Promise<SavedCheckPage> {
  return run({ kind: 'page', snapshot, query, context }, checkedPage, signal, factory);
}

/** The stored health records, decoded and checked in their own worker. */
export function decodeSavedHealth(health: string | null, signal?: AbortSignal, factory?: SavedCheckWorkerFactory): Promise<HealthRecord[]> {
  return run({ kind: 'decode-health', snapshot: { health } }, (value) => {
    if (!isRecord(value) || !Array.isArray(value['health'])) throw new Error(SAVED_CHECK_INVALID_REPLY);
    return value['health'] as HealthRecord[];
  }, signal, factory);
}
