// The candidate manifest worker's side: it reads the packed (or reference) checkpoint once and
// then checks every page of addresses against it, in order: each address must hash to the
// stored hash at its position and the channel with these addresses to the stored candidate
// digest. Staging also checks that each entry is the review candidate the checkpoint names;
// restoring keeps the candidates it rebuilt and finally answers the plain document. A page that
// fails a check closes the decoder for good. One operation runs at a time; "cancel" may come
// in meanwhile and aborts it.
import { admit, JsonBoundError } from '../records/json_admission';
import {
  DECODER_CLOSED,
  INIT_REFUSED,
  MESSAGE_BYTES,
  OPERATION_REFUSED,
  PAGE_ENTRIES,
  WORKER_BUSY,
  WORKER_OPERATIONS,
  WORKER_UNAVAILABLE,
  type CandidateIdentity,
  type ManifestHeader,
  type WorkerFailure,
  type WorkerOperation,
} from './candidate_manifest';
import { exactRecord } from '../native/bridge';
import { channelTuple, hashOf, isObject, ScanReconstructionError, type ReconstructionFailure, type ReferenceCheckpoint } from '../records/checkpoint_document';
import {
  admitReacquiredAddress,
  plainFromReference,
  readStoredScanCheckpoint,
  type PlainCandidate,
} from '../records/checkpoint_rules';
import type { ChannelCandidate } from '../sources/playlist';

const REVIEW_BYTES = 20_971_520;

class ManifestClosed extends Error {}

const fail = (code: ReconstructionFailure): never => {
  throw new ScanReconstructionError(code);
};

function admitted(value: unknown, limit: number): void {
  try {
    admit(value, limit);
  } catch (error) {
    fail(error instanceof JsonBoundError ? 'reacquisition-limit' : 'reacquisition-admission');
  }
}

const sameIdentity = (identity: unknown, stored: CandidateIdentity) =>
  exactRecord(identity, ['key', 'sourceId', 'sourceFingerprint', 'sessionRevision']) &&
  identity['key'] === stored.key && identity['sourceId'] === stored.sourceId &&
  identity['sourceFingerprint'] === stored.sourceFingerprint && identity['sessionRevision'] === stored.sessionRevision;

/** The checks of one staging or one restore, against the checkpoint it was started with. */
export class ManifestDecoder {
  #mode: 'capture' | 'restore' | undefined;
  #document: ReferenceCheckpoint | undefined;
  #next = 0;
  #urlBytes = 0;
  #closed = false;
  #busy = false;
  #abort = new AbortController();
  #current: Promise<unknown> | undefined;
  #rebuilt: PlainCandidate[] = [];

  get busy(): boolean {
    return this.#busy;
  }

  /** Runs one operation; a second one meanwhile is refused. */
  run<T>(work: () => Promise<T>): Promise<T> {
    if (this.#busy) return Promise.reject(new Error(WORKER_BUSY));
    this.#busy = true;
    const running = (async () => {
      try {
        return await work();
      } finally {
        this.#busy = false;
      }
    })();
    this.#current = running.catch(() => undefined);
    return running;
  }

  async init(mode: 'capture' | 'restore', checkpoint: unknown): Promise<ManifestHeader> {
    if (this.#mode !== undefined || this.#closed) throw new Error(INIT_REFUSED);
    this.#mode = mode;
    let document: ReferenceCheckpoint;
    try {
      const read = await readStoredScanCheckpoint(checkpoint, true);
      if (read.document.schemaVersion === 1) throw new Error(INIT_REFUSED);
      document = read.document as ReferenceCheckpoint;
    } catch {
      return this.#close('stored-checkpoint-invalid');
    }
    this.#document = document;
    const { review } = document;
    return {
      jobId: document.jobId, reviewDigest: document.reviewDigest, candidateCount: review.candidates.length,
      sessionRevision: review.sessionRevision, query: review.query,
    };
  }

  /** Checks one page; identities are required when staging. */
  async append(entries: unknown, identities: unknown): Promise<{ nextIndex: number; urlBytes: number }> {
    const document = this.#open();
    const stored = document.review.candidates;
    const signal = this.#abort.signal;
    try {
      if (!Array.isArray(entries) || entries.length < 1 || entries.length > PAGE_ENTRIES ||
        this.#next + entries.length > stored.length) fail('source-scope-mismatch');
      const staging = this.#mode === 'capture';
      if (staging && (!Array.isArray(identities) || identities.length !== (entries as unknown[]).length)) fail('source-scope-mismatch');
      if (!staging && identities !== undefined) fail('source-scope-mismatch');
      admitted({ entries, identities: identities ?? null }, MESSAGE_BYTES);
      const list = entries as unknown[];
      let next = this.#next;
      let urlBytes = this.#urlBytes;
      const rebuilt: PlainCandidate[] = [];
      for (const [at, entry] of list.entries()) {
        const candidate = stored[next]!;
        if (!exactRecord(entry, ['candidateIndex', 'urls']) || entry['candidateIndex'] !== next) fail('source-scope-mismatch');
        const urls = (entry as Record<string, unknown>)['urls'];
        const hashes = candidate.reference.urlHashes;
        if (!Array.isArray(urls) || urls.length !== hashes.length) fail('original-url-missing');
        if (staging && !sameIdentity((identities as unknown[])[at], candidate)) fail('source-scope-mismatch');
        for (const [position, url] of (urls as unknown[]).entries()) {
          if (typeof url !== 'string' || /[\u0000-\u001f\u007f]/.test(url)) fail('reacquisition-admission');
          urlBytes = admitReacquiredAddress(url as string, urlBytes);
          if (await hashOf(url) !== hashes[position]) fail('candidate-digest-mismatch');
          if (signal.aborted) throw new ManifestClosed();
        }
        const addresses = urls as string[];
        if (await hashOf(channelTuple(candidate.channel, addresses)) !== candidate.reference.candidateDigest) fail('candidate-digest-mismatch');
        if (!staging) {
          rebuilt.push({
            key: candidate.key, sourceId: candidate.sourceId, sourceFingerprint: candidate.sourceFingerprint,
            sessionRevision: candidate.sessionRevision, channel: { ...candidate.channel, urls: [...addresses] } as ChannelCandidate,
          });
        }
        next += 1;
      }
      if (signal.aborted) throw new ManifestClosed();
      this.#next = next;
      this.#urlBytes = urlBytes;
      this.#rebuilt.push(...rebuilt);
      return { nextIndex: next, urlBytes };
    } catch (error) {
      return this.#close(error);
    }
  }

  /** Staging: every candidate was appended. Restoring: the rebuilt plain document. */
  async finish(): Promise<unknown> {
    const document = this.#open();
    if (this.#next !== document.review.candidates.length) return this.#close('source-scope-mismatch');
    if (this.#mode === 'capture') return { nextIndex: this.#next };
    try {
      return await plainFromReference(document, this.#rebuilt);
    } catch (error) {
      return this.#close(error);
    }
  }

  cancel(): void {
    this.#abort.abort();
    this.#abort = new AbortController();
  }

  /** Aborts, waits for the operation in flight and forgets everything. */
  async dispose(): Promise<void> {
    this.#abort.abort();
    await this.#current;
    this.#closed = true;
    this.#document = undefined;
    this.#rebuilt = [];
  }

  #open(): ReferenceCheckpoint {
    if (this.#closed) throw new Error(DECODER_CLOSED);
    if (!this.#document) throw new Error(WORKER_UNAVAILABLE);
    return this.#document;
  }

  #close(cause: unknown): never {
    this.#closed = true;
    this.#document = undefined;
    this.#rebuilt = [];
    if (cause instanceof ManifestClosed) throw new DOMException(DECODER_CLOSED, 'AbortError');
    const code = cause instanceof ScanReconstructionError ? cause.code
      : typeof cause === 'string' ? cause as ReconstructionFailure : 'reacquisition-admission';
    throw new ScanReconstructionError(code);
  }
}

export type WorkerReply = { id: number; ok: boolean; value?: unknown; canceled?: true };

const failureOf = (error: unknown): WorkerFailure => {
  if (error instanceof ScanReconstructionError) return { message: error.message, reconstructionFailure: error.code };
  return { message: error instanceof Error ? error.message : OPERATION_REFUSED };
};

/**
 * The worker's message handler: answers each request with {id, ok, value} (a failure's value
 * says why), nothing for "cancel". Requests other than these operations are refused.
 */
export function createManifestWorkerSide() {
  const decoder = new ManifestDecoder();
  let initialized = false;
  return async (data: unknown): Promise<WorkerReply | undefined> => {
    const request = isObject(data) ? data : {};
    const id = Number.isSafeInteger(request['id']) ? (request['id'] as number) : -1;
    const operation = request['operation'] as WorkerOperation;
    if (operation === 'cancel') {
      decoder.cancel();
      return undefined;
    }
    if (operation === 'dispose') {
      await decoder.dispose();
      return { id, ok: true };
    }
    if (!WORKER_OPERATIONS.includes(operation) || id < 0) return { id, ok: false, value: { message: OPERATION_REFUSED } };
    if (decoder.busy) return { id, ok: false, value: { message: WORKER_BUSY } };
    const init = operation === 'capture-init' || operation === 'restore-init';
    if (init && initialized) return { id, ok: false, value: { message: INIT_REFUSED } };
    if (!init && !initialized) return { id, ok: false, value: { message: WORKER_UNAVAILABLE } };
    try {
      const value = await decoder.run(async () => {
        if (init) {
          initialized = true;
          admitted(request, REVIEW_BYTES + MESSAGE_BYTES);
          return decoder.init(operation === 'capture-init' ? 'capture' : 'restore', request['checkpoint']);
        }
        if (operation === 'append') return decoder.append(request['entries'], request['identities']);
        return decoder.finish();
      });
      return { id, ok: true, value };
    } catch (error) {
      if (error instanceof DOMException && error.name === 'AbortError') return { id, ok: false, canceled: true };
      return { id, ok: false, value: failureOf(error) };
    }
  };
}
