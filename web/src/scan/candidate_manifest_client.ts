// The page's client of the core's candidate manifests. Staging reads the packed checkpoint in
// the manifest worker, begins a manifest bound to it, sends the review's addresses page by
// page (each page checked by the worker first) and seals the manifest, which stores the
// checkpoint in the same transaction. Restoring reads the sealed pages back through the worker
// and answers the plain document. Every reply of the core is checked against its exact members
// before it is believed; any refusal is a ScanCandidateManifestError.
import { callNative, exactRecord, requestNative, type CommandArgs, type CommandReply, type NativeBridge } from '../native/bridge';
import {
  fitsJson as fits,
  isManifestCount as isCount,
  readEntries,
  type ManifestDescriptor,
  type ManifestPage,
} from '../native/candidate_manifest_replies';
import { admit } from '../records/json_admission';
import type { WriteReceipt } from '../records/records_client';
import {
  CANDIDATE_LIMIT,
  manifestCanceled,
  MESSAGE_BYTES,
  PAGE_BYTES,
  PAGE_ENTRIES,
  ScanCandidateManifestError,
  WORKER_SENTENCES,
  type CandidateIdentity,
  type ManifestEntry,
  type ManifestHeader,
  type WorkerOperation,
} from './candidate_manifest';
import { isHash, isOpaqueText, type ReconstructionFailure } from '../records/checkpoint_document';
import { validateScanCheckpoint, type PlainCheckpoint } from '../records/checkpoint_rules';
import type { ChannelCandidate } from '../sources/playlist';
import type { OneShotWorker } from '../native/worker_call';

export type ManifestWorkerFactory = () => OneShotWorker;

export const startManifestWorker: ManifestWorkerFactory = () =>
  new Worker(new URL('../workers/scan-candidate-manifest-worker.ts', import.meta.url), { type: 'module', name: 'scan-candidate-manifest-worker' });

export type { ManifestDescriptor, ManifestPage };

export interface ManifestRevisions {
  expectedCatalogRevision: string;
  expectedCheckpointRevision: string;
}

/** The review whose candidates' addresses are staged. */
export interface StagedReview {
  sessionRevision: string;
  query?: string;
  candidates: ReadonlyArray<CandidateIdentity & { channel: Pick<ChannelCandidate, 'urls'> }>;
}

export interface StageRequest extends ManifestRevisions {
  checkpoint: string;
  review: StagedReview;
}

const DISPOSE_GRACE_MS = 2_000;

const refuse = (code?: ReconstructionFailure): never => {
  throw new ScanCandidateManifestError(code);
};

function check(ok: boolean): asserts ok {
  if (!ok) refuse();
}

const sameManifest = (a: Pick<ManifestDescriptor, 'manifestId' | 'jobId' | 'reviewDigest'>, b: typeof a) =>
  a.manifestId === b.manifestId && a.jobId === b.jobId && a.reviewDigest === b.reviewDigest;

/** The descriptor after a page of `entries` on `base`: the same manifest, one revision and that many candidates on. */
export function readAppended(next: ManifestDescriptor, base: ManifestDescriptor, entries: number): ManifestDescriptor {
  check(sameManifest(next, base) && next.candidateCount === base.candidateCount && next.nextIndex === base.nextIndex + entries &&
    BigInt(next.manifestRevision) === BigInt(base.manifestRevision) + 1n);
  return next;
}

/** A lookup's answer, when found, of the job and review digest asked for. */
export function readLookup(found: ManifestDescriptor | null, jobId: string, reviewDigest: string): ManifestDescriptor | null {
  check(found === null || (found.jobId === jobId && found.reviewDigest === reviewDigest));
  return found;
}

/** The page asked for: of `descriptor` at its revision, from `startIndex`, within its candidates. */
export function readPageReply(page: ManifestPage, descriptor: ManifestDescriptor, startIndex: number): ManifestPage {
  check(sameManifest(page, descriptor) && page.manifestRevision === descriptor.manifestRevision && page.startIndex === startIndex &&
    page.nextIndex <= descriptor.candidateCount);
  return page;
}

/**
 * The next page of a review from `start`: candidates in order while the JSON of entries and
 * identities fits the page budget, at most 64. A candidate that does not fit an empty page
 * cannot be staged.
 */
export function nextPage(review: StagedReview, start: number): { entries: ManifestEntry[]; identities: CandidateIdentity[] } {
  const entries: ManifestEntry[] = [];
  const identities: CandidateIdentity[] = [];
  let total = 2;
  for (let at = start; at < review.candidates.length && entries.length < PAGE_ENTRIES; at += 1) {
    const candidate = review.candidates[at]!;
    const entry = { candidateIndex: at, urls: [...candidate.channel.urls] };
    const identity = {
      key: candidate.key, sourceId: candidate.sourceId, sourceFingerprint: candidate.sourceFingerprint,
      sessionRevision: candidate.sessionRevision,
    };
    let size: number;
    try {
      size = admit(entry, PAGE_BYTES) + admit(identity, PAGE_BYTES) + (entries.length > 0 ? 1 : 0);
    } catch {
      size = Infinity;
    }
    if (total + size > PAGE_BYTES) {
      if (entries.length === 0) refuse();
      break;
    }
    total += size;
    entries.push(entry);
    identities.push(identity);
  }
  return { entries, identities };
}

function readHeader(value: unknown): ManifestHeader {
  check(exactRecord(value, ['jobId', 'reviewDigest', 'candidateCount', 'sessionRevision', 'query']));
  const header = value as unknown as ManifestHeader;
  check(isOpaqueText(header.jobId) && isHash(header.reviewDigest) && isCount(header.candidateCount, CANDIDATE_LIMIT) &&
    isOpaqueText(header.sessionRevision) && typeof header.query === 'string');
  return header;
}

function readProgress(value: unknown, nextIndex: number): void {
  check(exactRecord(value, ['nextIndex', 'urlBytes']) && value['nextIndex'] === nextIndex && isCount(value['urlBytes'], 67_108_864));
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

/**
 * One manifest worker for one staging or restore. Calls are numbered; a reply without a safe
 * integer id or a boolean ok, or a worker error, fails every pending call. An abort of the
 * caller sends "cancel" and rejects the call at once.
 */
export class ManifestWorker {
  readonly #worker: OneShotWorker;
  readonly #pending = new Map<number, Pending>();
  #nextId = 1;
  #broken = false;
  #ended = false;

  constructor(factory: ManifestWorkerFactory) {
    try {
      this.#worker = factory();
    } catch {
      throw new ScanCandidateManifestError();
    }
    this.#worker.addEventListener('message', this.#onMessage);
    this.#worker.addEventListener('error', this.#onError);
    this.#worker.addEventListener('messageerror', this.#onError);
  }

  call(operation: WorkerOperation, payload: Record<string, unknown>, signal?: AbortSignal): Promise<unknown> {
    if (signal?.aborted) return Promise.reject(manifestCanceled());
    if (this.#broken || this.#ended) return Promise.reject(new ScanCandidateManifestError());
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        if (!this.#pending.delete(id)) return;
        this.#post({ id: this.#nextId++, operation: 'cancel' });
        reject(manifestCanceled());
      };
      const settle = () => signal?.removeEventListener('abort', onAbort);
      this.#pending.set(id, {
        resolve: (value) => (settle(), resolve(value)),
        reject: (error) => (settle(), reject(error)),
      });
      signal?.addEventListener('abort', onAbort, { once: true });
      this.#post({ ...payload, id, operation });
    });
  }

  /** Asks the worker to release everything, then ends it whatever it answered. */
  async dispose(): Promise<void> {
    if (this.#ended) return;
    if (!this.#broken) {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const grace = new Promise((resolve) => (timer = setTimeout(resolve, DISPOSE_GRACE_MS)));
      await Promise.race([this.call('dispose', {}).catch(() => undefined), grace]);
      clearTimeout(timer);
    }
    this.#end();
    this.#failAll(new ScanCandidateManifestError());
  }

  #post(message: Record<string, unknown>): void {
    try {
      this.#worker.postMessage(message);
    } catch {
      this.#breakDown();
    }
  }

  #end(): void {
    if (this.#ended) return;
    this.#ended = true;
    this.#worker.removeEventListener('message', this.#onMessage);
    this.#worker.removeEventListener('error', this.#onError);
    this.#worker.removeEventListener('messageerror', this.#onError);
    this.#worker.terminate();
  }

  #failAll(error: Error): void {
    const pending = [...this.#pending.values()];
    this.#pending.clear();
    for (const call of pending) call.reject(error);
  }

  #breakDown(): void {
    this.#broken = true;
    this.#failAll(new ScanCandidateManifestError());
  }

  readonly #onError = () => this.#breakDown();

  readonly #onMessage = (event: Event) => {
    const reply = (event as MessageEvent).data as Record<string, unknown> | null;
    if (typeof reply !== 'object' || reply === null || !Number.isSafeInteger(reply['id']) || typeof reply['ok'] !== 'boolean') {
      this.#breakDown();
      return;
    }
    const call = this.#pending.get(reply['id'] as number);
    if (!call) return;
    this.#pending.delete(reply['id'] as number);
    if (reply['ok'] === true) return call.resolve(reply['value']);
    if (reply['canceled'] === true) return call.reject(manifestCanceled());
    const failure = (reply['value'] ?? {}) as Record<string, unknown>;
    if (typeof failure['reconstructionFailure'] === 'string') {
      return call.reject(new ScanCandidateManifestError(failure['reconstructionFailure'] as ReconstructionFailure));
    }
    const message = failure['message'];
    call.reject(typeof message === 'string' && WORKER_SENTENCES.has(message) ? new Error(message) : new ScanCandidateManifestError());
  };
}

const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

// What leaves the client: its own errors, an abort as "Scan manifest canceled.", the worker's
// sentences; anything else is the manifest error.
function outward(error: unknown): unknown {
  if (isAbort(error)) return manifestCanceled();
  if (error instanceof ScanCandidateManifestError) return error;
  if (error instanceof Error && WORKER_SENTENCES.has(error.message)) return error;
  return new ScanCandidateManifestError();
}

/** Whether the core keeps candidate manifests; anything unexpected means no. */
export async function probeCandidateManifest(bridge: NativeBridge): Promise<boolean> {
  return callNative(bridge, 'scan_candidate_manifest_capabilities').catch(() => false);
}

type ManifestCommand = 'begin_scan_candidate_manifest' | 'append_scan_candidate_manifest_page' | 'seal_scan_candidate_manifest'
  | 'find_scan_candidate_manifest' | 'read_scan_candidate_manifest_page';

export function createCandidateManifestClient(bridge: NativeBridge, options: { worker?: ManifestWorkerFactory } = {}) {
  const factory = options.worker ?? startManifestWorker;

  async function command<K extends ManifestCommand, T>(
    name: K, request: Record<string, unknown>, read: (value: CommandReply<K>) => T, signal?: AbortSignal, durable = false,
  ): Promise<T> {
    try {
      return await requestNative<K, T>(bridge, name, { request } as Omit<CommandArgs<K>, 'requestId'>, {
        ...(signal ? { signal } : {}),
        durable,
        ignoreCancellationFailure: durable,
        abortMessage: 'Scan manifest canceled.',
        validate: read,
        failure: () => refuse(),
      });
    } catch (error) {
      throw outward(error);
    }
  }

  async function withWorker<T>(work: (worker: ManifestWorker) => Promise<T>): Promise<T> {
    const worker = new ManifestWorker(factory);
    try {
      return await work(worker);
    } catch (error) {
      throw outward(error);
    } finally {
      await worker.dispose();
    }
  }

  /** Stages the review's addresses under the checkpoint and seals them with it; answers the seal's receipt. */
  function stageAndSeal(request: StageRequest, signal?: AbortSignal): Promise<WriteReceipt> {
    const { checkpoint, review, expectedCatalogRevision, expectedCheckpointRevision } = request;
    const revisions = { expectedCatalogRevision, expectedCheckpointRevision };
    return withWorker(async (worker) => {
      const header = readHeader(await worker.call('capture-init', { checkpoint }, signal));
      let base = await command('begin_scan_candidate_manifest', { schemaVersion: 1, checkpoint, ...revisions },
        (descriptor) => descriptor, signal);
      check(base.nextIndex === 0 && base.jobId === header.jobId && base.reviewDigest === header.reviewDigest &&
        base.candidateCount === header.candidateCount && review.candidates.length === header.candidateCount &&
        review.sessionRevision === header.sessionRevision && (review.query ?? '') === header.query);
      while (base.nextIndex < base.candidateCount) {
        const { entries, identities } = nextPage(review, base.nextIndex);
        const message = { id: Number.MAX_SAFE_INTEGER, operation: 'append', entries, identities };
        check(fits(message, MESSAGE_BYTES));
        const append = { manifestId: base.manifestId, expectedManifestRevision: base.manifestRevision, ...revisions, entries };
        check(fits({ request: append, requestId: crypto.randomUUID() }, MESSAGE_BYTES));
        readProgress(await worker.call('append', { entries, identities }, signal), base.nextIndex + entries.length);
        const page = base;
        base = await command('append_scan_candidate_manifest_page', append, (value) => readAppended(value, page, entries.length), signal);
      }
      check(exactRecord(await worker.call('finish', {}, signal), ['nextIndex']));
      return command('seal_scan_candidate_manifest',
        { manifestId: base.manifestId, expectedManifestRevision: base.manifestRevision, ...revisions },
        (receipt) => receipt, signal, true);
    });
  }

  /** The sealed manifest of a job and review digest, or null. */
  function lookup(jobId: string, reviewDigest: string, revisions: ManifestRevisions, signal?: AbortSignal): Promise<ManifestDescriptor | null> {
    return command('find_scan_candidate_manifest', { jobId, reviewDigest, ...revisions },
      (value) => readLookup(value, jobId, reviewDigest), signal);
  }

  function readPage(descriptor: ManifestDescriptor, startIndex: number, revisions: ManifestRevisions, signal?: AbortSignal): Promise<ManifestPage> {
    if (!isCount(startIndex, descriptor.candidateCount - 1)) return Promise.reject(new ScanCandidateManifestError());
    return command('read_scan_candidate_manifest_page', {
      manifestId: descriptor.manifestId, jobId: descriptor.jobId, reviewDigest: descriptor.reviewDigest, startIndex, ...revisions,
    }, (value) => readPageReply(value, descriptor, startIndex), signal);
  }

  /** The plain document of a packed checkpoint, its addresses read back from the sealed manifest `header`. */
  function restore(
    input: { checkpoint: string; header: ManifestDescriptor; readPage: (startIndex: number, signal?: AbortSignal) => Promise<ManifestPage> },
    signal?: AbortSignal,
  ): Promise<PlainCheckpoint> {
    const { header } = input;
    return withWorker(async (worker) => {
      const read = readHeader(await worker.call('restore-init', { checkpoint: input.checkpoint }, signal));
      check(read.jobId === header.jobId && read.reviewDigest === header.reviewDigest &&
        read.candidateCount === header.candidateCount && header.nextIndex === header.candidateCount);
      let at = 0;
      while (at < header.candidateCount) {
        const page = await input.readPage(at, signal);
        check(sameManifest(page, header) && page.manifestRevision === header.manifestRevision && page.startIndex === at &&
          page.nextIndex > at && page.nextIndex <= header.candidateCount);
        readEntries(page.entries, at);
        check(page.entries.length === page.nextIndex - at);
        readProgress(await worker.call('append', { entries: page.entries }, signal), page.nextIndex);
        at = page.nextIndex;
      }
      const plain = await worker.call('finish', {}, signal);
      try {
        return await validateScanCheckpoint(plain);
      } catch {
        return refuse('reconstructed-checkpoint-invalid');
      }
    });
  }

  return { stageAndSeal, lookup, readPage, restore };
}

export type CandidateManifestClient = ReturnType<typeof createCandidateManifestClient>;
