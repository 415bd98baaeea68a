// The front end's saved documents (catalog, preferences, channel health) as named text records:
// in the installed application the core's record store keeps them, in the browser preview the
// page's indexed database does. Every durable write carries the revisions it started from and
// changes nothing when they moved meanwhile.
import {
  callNative,
  isNativeWriteNotCommitted,
  isReplyRefusal,
  requestNative,
  shellBridge,
  type NativeBridge,
} from '../native/bridge';
import {
  checkGuideCapture,
  checkRecordPair,
  checkReceipt,
  checkScanHealth,
  RECORD_TEXT_LIMIT,
  type GuideCapture,
  type RecordPair,
  type ScanHealth,
  type WriteReceipt,
} from '../native/commands';
import type { CheckpointReadAnswer, CheckpointReadInput, PreparedUpdate, RecordState, RecordUpdate } from './record_transaction';
import { CHECKPOINT_READ_FAILED, prepareRecordsInWorker, readCheckpointInWorker } from './record_transaction_launcher';

export { checkGuideCapture, checkRecordPair, checkReceipt, checkScanHealth, RECORD_TEXT_LIMIT };
export type { GuideCapture, RecordPair, ScanHealth, WriteReceipt };

/** A scan checkpoint mutation, carried along by a pair write; its document is the scan's. */
export interface CheckpointMutation {
  kind: string;
  [member: string]: unknown;
}

export interface PairUpdate {
  catalog: string;
  preferences: string;
  health?: string;
  scanCheckpoint?: CheckpointMutation;
  expectedCatalogRevision?: string;
  expectedHealthRevision?: string;
  expectedCheckpointRevision?: string;
}

export type RevisionArea = 'catalog' | 'health' | 'checkpoint' | 'data';

/** A write lost a revision race; stored data is unchanged and the caller must re-read. */
export class RecordRevisionConflictError extends Error {
  readonly area: RevisionArea;
  constructor(area: RevisionArea) {
    super(`Saved ${area} changed. Review again before saving.`);
    this.name = 'RecordRevisionConflictError';
    this.area = area;
  }
}

function utf8Bytes(text: string): number {
  return text.length > RECORD_TEXT_LIMIT ? Infinity : new TextEncoder().encode(text).length;
}

const fitsRecord = (text: string) => utf8Bytes(text) <= RECORD_TEXT_LIMIT;
const STALE_CODES: Record<string, RevisionArea> = {
  'catalog-revision-stale': 'catalog',
  'health-revision-stale': 'health',
  'checkpoint-revision-stale': 'checkpoint',
  'scan-checkpoint-revision-stale': 'checkpoint',
};

/** How a refused durable write reaches its caller. */
export function durableWriteFailure(failure: unknown): never {
  if (isNativeWriteNotCommitted(failure)) throw failure;
  const area = typeof failure === 'string' ? STALE_CODES[failure] : undefined;
  if (area) throw new RecordRevisionConflictError(area);
  throw new Error('Storage could not confirm the save. Check available storage and review again.');
}

/** Checks an update's sizes and expectations before anything is sent or stored. */
export function checkPairUpdate(update: PairUpdate): void {
  if (!fitsRecord(update.catalog) || !fitsRecord(update.preferences)) {
    throw new Error('Paired records exceed their separate storage bounds.');
  }
  if (update.health !== undefined) {
    if (!fitsRecord(update.health)) throw new Error('Paired records exceed their separate storage bounds.');
    if (update.expectedCatalogRevision === undefined || update.expectedHealthRevision === undefined) {
      throw new Error('Health publication requires both saved revisions.');
    }
  }
  if (
    update.scanCheckpoint !== undefined &&
    (update.expectedCatalogRevision === undefined || update.expectedCheckpointRevision === undefined)
  ) {
    throw new Error('Scan checkpoint publication requires both saved revisions.');
  }
}

// ---------------------------------------------------------------------------------------------
// The browser preview's store: the same revision rules over a key-value transaction.

/** Reads and writes named values atomically; the indexed database in the page, a map in tests. */
export interface KeyValueStore {
  read(keys: readonly string[]): Promise<Map<string, unknown>>;
  /** Runs `change` on the values read inside one read-write transaction; null deletes a key. */
  update(keys: readonly string[], change: (current: Map<string, unknown>) => Map<string, unknown | null>): Promise<void>;
}

const PAIR_KEYS = ['catalog', 'preferences', 'health', 'catalogRevision', 'healthRevision'] as const;
const CHECKPOINT_KEYS = ['scanCheckpoint', 'checkpointJobId', 'checkpointRevision'] as const;

const revisionOf = (value: unknown) => (typeof value === 'string' ? value : '0');
const next = (revision: string) => (BigInt(revision) + 1n).toString();

interface BrowserWrite {
  records: Record<string, string>;
  expectedCatalogRevision?: string | undefined;
  expectedHealthRevision?: string | undefined;
  expectedCheckpointRevision?: string | undefined;
  scanCheckpoint?: CheckpointMutation | undefined;
}

/** Prepares what a browser write stores; the record-transaction worker, or a double in tests. */
export type PrepareRecords = (snapshot: RecordState, update: RecordUpdate, signal?: AbortSignal) => Promise<PreparedUpdate>;

// The records whose next texts the preparation decides; any other named record is stored as given.
const PREPARED_RECORDS = ['catalog', 'preferences', 'health'] as const;

const storedText = (values: Map<string, unknown>, key: string) => {
  const value = values.get(key);
  return typeof value === 'string' ? value : null;
};

/** The catalog revision a stored checkpoint text names, when it names one. */
function storedCheckpointRevision(stored: unknown): string | undefined {
  if (typeof stored !== 'string') return undefined;
  try {
    const revision = (JSON.parse(stored) as Record<string, unknown> | null)?.['catalogRevision'];
    return typeof revision === 'string' ? revision : undefined;
  } catch {
    return undefined;
  }
}

// The stored checkpoint names the catalog revision this same transaction writes.
function checkpointOfRevision(json: string, catalogRevision: string): string {
  const document = JSON.parse(json) as Record<string, unknown>;
  if (Object.hasOwn(document, 'catalogRevision')) document['catalogRevision'] = catalogRevision;
  return JSON.stringify(document);
}

/** The browser write transaction: check, prepare, compute the new revisions, re-check inside, write. */
export async function browserWrite(
  store: KeyValueStore,
  write: BrowserWrite,
  signal?: AbortSignal,
  prepare: PrepareRecords = prepareRecordsInWorker,
): Promise<WriteReceipt> {
  const keys = [...PAIR_KEYS, ...CHECKPOINT_KEYS];
  const before = await store.read(keys);
  const expectations: Array<[RevisionArea, string | undefined, string]> = [
    ['checkpoint', write.expectedCheckpointRevision, 'checkpointRevision'],
    ['catalog', write.expectedCatalogRevision, 'catalogRevision'],
    ['health', write.expectedHealthRevision, 'healthRevision'],
  ];
  for (const [area, expected, key] of expectations) {
    if (expected !== undefined && expected !== revisionOf(before.get(key))) throw new RecordRevisionConflictError(area);
  }
  const mutation = write.scanCheckpoint;
  if (mutation) {
    // A stored checkpoint only moves on from the catalog it was written with, and only its own
    // job may discard it.
    const storedRevision = storedCheckpointRevision(before.get('scanCheckpoint'));
    const storedJob = before.get('checkpointJobId');
    if (
      (storedRevision !== undefined && storedRevision !== revisionOf(before.get('catalogRevision'))) ||
      (mutation.kind === 'discard' && typeof storedJob === 'string' && storedJob !== mutation['jobId'])
    ) {
      throw new RecordRevisionConflictError('checkpoint');
    }
  }
  const update: RecordUpdate = {};
  for (const name of PREPARED_RECORDS) if (write.records[name] !== undefined) update[name] = write.records[name];
  if (mutation) update.scanCheckpoint = mutation;
  const prepared = Object.keys(update).length === 0 ? undefined : await prepare({
    catalog: storedText(before, 'catalog'),
    preferences: storedText(before, 'preferences'),
    health: storedText(before, 'health'),
    catalogRevision: revisionOf(before.get('catalogRevision')),
    healthRevision: revisionOf(before.get('healthRevision')),
  }, update, signal);
  const raised = (changed: boolean | undefined, key: string) =>
    changed ? next(revisionOf(before.get(key))) : revisionOf(before.get(key));
  const receipt: WriteReceipt = {
    committed: true,
    catalogRevision: raised(prepared?.catalogChanged, 'catalogRevision'),
    healthRevision: raised(prepared?.healthChanged, 'healthRevision'),
  };
  if (mutation) receipt.checkpointRevision = next(revisionOf(before.get('checkpointRevision')));
  if (signal?.aborted) throw new DOMException('Save canceled before publication.', 'AbortError');
  const puts = new Map<string, unknown | null>(
    Object.entries(write.records).filter(([name]) => !(PREPARED_RECORDS as readonly string[]).includes(name)),
  );
  if (prepared) {
    if (prepared.catalogChanged) puts.set('catalog', prepared.catalog);
    if (update.preferences !== undefined) puts.set('preferences', prepared.preferences);
    if (prepared.healthChanged) puts.set('health', prepared.health);
    if (prepared.scanCheckpoint !== undefined) {
      const saved = prepared.scanCheckpoint;
      puts.set('scanCheckpoint', saved === null ? null : checkpointOfRevision(saved, receipt.catalogRevision));
      puts.set('checkpointJobId', saved === null ? null : (prepared.scanCheckpointJobId ?? null));
      puts.set('checkpointRevision', receipt.checkpointRevision);
    }
  }
  puts.set('catalogRevision', receipt.catalogRevision);
  puts.set('healthRevision', receipt.healthRevision);
  try {
    await store.update(keys, (current) => {
      for (const key of ['catalogRevision', 'healthRevision', 'checkpointRevision']) {
        if (revisionOf(current.get(key)) !== revisionOf(before.get(key))) {
          throw new RecordRevisionConflictError(key === 'catalogRevision' ? 'catalog' : key === 'healthRevision' ? 'health' : 'checkpoint');
        }
      }
      // The checkpoint was checked against these preferences.
      if (mutation && current.get('preferences') !== before.get('preferences')) throw new RecordRevisionConflictError('data');
      return puts;
    });
  } catch (error) {
    if (error instanceof RecordRevisionConflictError) throw error;
    throw new Error('Records could not be saved. Previous data retained.');
  }
  return receipt;
}

// ---------------------------------------------------------------------------------------------
// The client

/**
 * The scan checkpoint's records where no core keeps them: read as the core answers a checkpoint
 * read, written and discarded through the browser write transaction. Sizes and identities are
 * the caller's to check first.
 */
export interface CheckpointRecords {
  read(signal?: AbortSignal): Promise<CheckpointReadAnswer>;
  write(checkpoint: string, expectedCatalogRevision: string, expectedCheckpointRevision: string, signal?: AbortSignal): Promise<WriteReceipt>;
  discard(jobId: string, expectedCatalogRevision: string, expectedCheckpointRevision: string, signal?: AbortSignal): Promise<WriteReceipt>;
}

export interface RecordsClient {
  /** Present where the page keeps the records itself (the browser preview). */
  readonly checkpoints?: CheckpointRecords;
  readRecord(name: string, signal?: AbortSignal): Promise<string | null>;
  readRecordPair(signal?: AbortSignal): Promise<RecordPair>;
  readScanHealth(signal?: AbortSignal): Promise<ScanHealth>;
  readGuideCapture(signal?: AbortSignal): Promise<GuideCapture>;
  writeRecord(name: string, contents: string, expectedCatalogRevision?: string, signal?: AbortSignal): Promise<WriteReceipt>;
  writeRecordPair(update: PairUpdate, signal?: AbortSignal): Promise<WriteReceipt>;
  writeHealth(health: string, expectedCatalogRevision: string, expectedHealthRevision: string, signal?: AbortSignal): Promise<WriteReceipt>;
}

/** The installed application's client: every call goes to the core's record store. */
export function nativeRecordsClient(bridge: NativeBridge = shellBridge): RecordsClient {
  const options = (signal?: AbortSignal) => ({
    ...(signal ? { signal } : {}),
    durable: true,
    ignoreCancellationFailure: true,
    abortMessage: 'Save canceled before confirmed publication.',
    failure: durableWriteFailure,
  });
  return {
    readRecord: (name) => callNative(bridge, 'read_record', { name }),
    readRecordPair: () =>
      callNative(bridge, 'read_record_pair').catch((error: unknown) => {
        if (isReplyRefusal(error)) throw error;
        throw new Error('Saved record state could not be read.');
      }),
    // A refusal of either read is the core's own code, passed on for the caller to classify.
    readScanHealth: () => callNative(bridge, 'read_scan_health'),
    readGuideCapture: () => callNative(bridge, 'read_guide_capture'),
    writeRecord(name, contents, expectedCatalogRevision, signal) {
      if (!fitsRecord(contents)) return Promise.reject(new Error('Record exceeds its storage bounds.'));
      const args = { name, contents, ...(expectedCatalogRevision !== undefined ? { expectedCatalogRevision } : {}) };
      return requestNative(bridge, 'write_record_receipt', args, options(signal));
    },
    writeRecordPair(update, signal) {
      try {
        checkPairUpdate(update);
      } catch (error) {
        return Promise.reject(error);
      }
      return requestNative(bridge, 'write_record_pair', { ...update }, options(signal));
    },
    writeHealth(health, expectedCatalogRevision, expectedHealthRevision, signal) {
      if (!fitsRecord(health)) return Promise.reject(new Error('Record exceeds its storage bounds.'));
      return requestNative(bridge, 'write_health', { health, expectedCatalogRevision, expectedHealthRevision }, options(signal));
    },
  };
}

/** One read of the browser store; any failure of the store becomes `failure`. */
async function readOrFail(store: KeyValueStore, keys: readonly string[], failure: string): Promise<Map<string, unknown>> {
  try {
    return await store.read(keys);
  } catch {
    throw new Error(failure);
  }
}

/** Decides whether a stored checkpoint reads as valid; the record-transaction worker, or a double in tests. */
export type ReadCheckpoint = (input: CheckpointReadInput, signal?: AbortSignal) => Promise<CheckpointReadAnswer>;

function browserCheckpoints(store: KeyValueStore, prepare: PrepareRecords, readCheckpoint: ReadCheckpoint): CheckpointRecords {
  const save = (scanCheckpoint: CheckpointMutation, expectedCatalogRevision: string, expectedCheckpointRevision: string, signal?: AbortSignal) =>
    browserWrite(store, { records: {}, scanCheckpoint, expectedCatalogRevision, expectedCheckpointRevision }, signal, prepare);
  return {
    async read(signal) {
      const values = await readOrFail(store, ['catalogRevision', ...CHECKPOINT_KEYS], CHECKPOINT_READ_FAILED);
      return readCheckpoint({
        value: storedText(values, 'scanCheckpoint'),
        jobId: values.get('checkpointJobId') ?? null,
        checkpointRevision: revisionOf(values.get('checkpointRevision')),
        catalogRevision: revisionOf(values.get('catalogRevision')),
      }, signal);
    },
    write: (checkpoint, catalog, revision, signal) => save({ kind: 'save', checkpoint }, catalog, revision, signal),
    discard: (jobId, catalog, revision, signal) => save({ kind: 'discard', jobId }, catalog, revision, signal),
  };
}

/** The browser preview's client over a key-value store. */
export function browserRecordsClient(
  store: KeyValueStore,
  prepare: PrepareRecords = prepareRecordsInWorker,
  readCheckpoint: ReadCheckpoint = readCheckpointInWorker,
): RecordsClient {
  const client: RecordsClient = {
    checkpoints: browserCheckpoints(store, prepare, readCheckpoint),
    async readRecord(name) {
      const value = (await store.read([name])).get(name);
      return typeof value === 'string' ? value : null;
    },
    async readRecordPair() {
      const values = await readOrFail(store, PAIR_KEYS, 'Saved record state could not be read.');
      return checkRecordPair({
        catalog: storedText(values, 'catalog'),
        preferences: storedText(values, 'preferences'),
        health: storedText(values, 'health'),
        catalogRevision: revisionOf(values.get('catalogRevision')),
        healthRevision: revisionOf(values.get('healthRevision')),
      });
    },
    async readScanHealth() {
      const { health, catalogRevision, healthRevision } = await client.readRecordPair();
      return checkScanHealth({ health, catalogRevision, healthRevision });
    },
    async readGuideCapture() {
      const keys = ['catalog', 'preferences', 'catalogRevision'];
      const values = await readOrFail(store, keys, 'Saved program guide snapshot could not be read.');
      return checkGuideCapture({
        catalog: storedText(values, 'catalog'),
        preferences: storedText(values, 'preferences'),
        catalogRevision: revisionOf(values.get('catalogRevision')),
      });
    },
    async writeRecord(name, contents, expectedCatalogRevision, signal) {
      if (!fitsRecord(contents)) throw new Error('Record exceeds its storage bounds.');
      return browserWrite(store, { records: { [name]: contents }, expectedCatalogRevision }, signal, prepare);
    },
    async writeRecordPair(update, signal) {
      checkPairUpdate(update);
      const records: BrowserWrite['records'] = { catalog: update.catalog, preferences: update.preferences };
      if (update.health !== undefined) records.health = update.health;
      return browserWrite(store, { ...update, records }, signal, prepare);
    },
    async writeHealth(health, expectedCatalogRevision, expectedHealthRevision, signal) {
      if (!fitsRecord(health)) throw new Error('Record exceeds its storage bounds.');
      return browserWrite(store, { records: { health }, expectedCatalogRevision, expectedHealthRevision }, signal, prepare);
    },
  };
  return client;
}
