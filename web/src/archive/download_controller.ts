// The download controller: the saved downloads and the current job for the library view. One job
// (a download or a removal) at a time, one cancel at a time; a cleanup that could not be confirmed
// blocks new jobs until a cancel succeeds.
import {
  DOWNLOAD_MESSAGES,
  DownloadFailure,
  downloadCategory,
  type DownloadEntry,
  type DownloadProgress,
  type DownloadsClient,
} from './downloads_client';

export type DownloadState =
  | 'idle' | 'reading' | 'preparing' | 'downloading' | 'verifying' | 'saving' | 'saved'
  | 'removing' | 'canceling' | 'canceled' | 'failed' | 'disposed';

export interface DownloadSnapshot {
  readonly revision: string | null;
  readonly entries: readonly DownloadEntry[];
  readonly activeFileRef: string | null;
  readonly progress: DownloadProgress | null;
  readonly state: DownloadState;
  readonly message: string;
  readonly cleanupPending: boolean;
}

export interface DownloadHooks {
  /** The archive storage scope, or null when downloads cannot run. */
  readyScope(): string | null;
  /** Stops the archive player when it plays that download, and drops a resume choice for it. */
  beforeRemove?(downloadRef: string, signal: AbortSignal): Promise<void>;
}

export const CANCELED_TEXT = 'Download canceled. Saved videos are preserved.';
const ROOT_CHANGED = 'Download root changed.';

const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';
const abortError = (message: string) => new DOMException(message, 'AbortError');

export class DownloadController {
  #snapshot: DownloadSnapshot = Object.freeze({
    revision: null, entries: Object.freeze([]), activeFileRef: null, progress: null, state: 'idle', message: '', cleanupPending: false,
  });
  readonly #listeners = new Set<(snapshot: DownloadSnapshot) => void>();
  #scope: string | null = null;
  #listScope: string | null = null;
  #job: { controller: AbortController; done: Promise<unknown> } | undefined;
  #reads = new Set<{ controller: AbortController; done: Promise<unknown> }>();
  #canceling: Promise<void> | undefined;
  #suspended = false;
  #disposed = false;
  #rereadAfterRepair = false;
  /** A removal whose file cleanup is still pending, and a `beforeRemove` to retry. */
  #pendingRemoval: { downloadRef: string; revision: string } | undefined;
  #pendingBeforeRemove: string | undefined;

  constructor(private readonly client: DownloadsClient, private readonly hooks: DownloadHooks) {}

  snapshot(): DownloadSnapshot {
    return this.#snapshot;
  }

  subscribe(listener: (snapshot: DownloadSnapshot) => void): () => void {
    this.#listeners.add(listener);
    this.#call(listener);
    return () => void this.#listeners.delete(listener);
  }

  #call(listener: (snapshot: DownloadSnapshot) => void): void {
    try {
      listener(this.#snapshot);
    } catch {
      // One subscriber's fault leaves the others informed.
    }
  }

  #set(change: Partial<DownloadSnapshot>): void {
    const next = { ...this.#snapshot, ...change };
    this.#snapshot = Object.freeze({ ...next, entries: Object.freeze([...next.entries]) });
    for (const listener of [...this.#listeners]) this.#call(listener);
  }

  /** Reads the scope; a new one resets what the old one held. */
  #currentScope(): string | null {
    const scope = this.hooks.readyScope();
    if (scope !== this.#scope) {
      this.#scope = scope;
      this.#listScope = null;
      this.#pendingRemoval = undefined;
      this.#set({ revision: null, entries: [], message: '', cleanupPending: false });
    }
    return scope;
  }

  async refresh(): Promise<void> {
    if (this.#disposed || this.#suspended) return;
    const before = this.#scope;
    const scope = this.hooks.readyScope();
    if (scope === null) return;
    if (before !== null && scope !== before) await this.cancel();
    this.#currentScope();
    if (!this.#job) this.#set({ state: 'reading' });
    const controller = new AbortController();
    const read = { controller, done: Promise.resolve() as Promise<unknown> };
    const work = (async () => {
      try {
        const list = await this.client.list(controller.signal);
        if (controller.signal.aborted || this.hooks.readyScope() !== scope) return;
        const held = this.#snapshot.revision;
        if (held !== null && BigInt(list.revision) < BigInt(held)) return;
        this.#listScope = scope;
        this.#set({ revision: list.revision, entries: list.entries, ...(this.#job ? {} : { state: 'idle' as const }) });
      } catch (error) {
        if (downloadCategory(error) === 'cleanup' && !isAbort(error)) {
          this.#record(error);
          throw error;
        }
        if (!this.#job) this.#record(error);
      }
    })();
    read.done = work.catch(() => undefined);
    this.#reads.add(read);
    try {
      await work;
    } finally {
      this.#reads.delete(read);
    }
  }

  /** Refuses a job as the failure it would meet; undefined when it may run. */
  #admission(downloadRef?: string): DownloadFailure | undefined {
    if (this.#disposed || this.#suspended || this.#currentScope() === null) return new DownloadFailure('unavailable');
    const cleanup = this.#snapshot.cleanupPending || this.client.cleanupPending();
    const ownRemoval = downloadRef !== undefined && this.#pendingRemoval?.downloadRef === downloadRef && !this.#job;
    if (this.#job || (cleanup && !ownRemoval)) return new DownloadFailure(cleanup ? 'cleanup' : 'busy');
    if (this.#listScope !== this.#scope) return new DownloadFailure('stale');
    return undefined;
  }

  #record(error: unknown): void {
    if (isAbort(error)) {
      this.#set({ state: 'canceled', message: CANCELED_TEXT });
      return;
    }
    const category = downloadCategory(error);
    if (category === 'repair') this.#rereadAfterRepair = true;
    this.#set({
      state: 'failed', message: DOWNLOAD_MESSAGES[category],
      ...(category === 'cleanup' || category === 'repair' ? { cleanupPending: true } : {}),
    });
  }

  async #runJob(work: (signal: AbortSignal) => Promise<void>): Promise<void> {
    const controller = new AbortController();
    const job = { controller, done: Promise.resolve() as Promise<unknown> };
    const running = work(controller.signal);
    // What the job ended with: undefined on success, else its failure, for the cancel to read.
    job.done = running.then(() => undefined, (error: unknown) => error);
    this.#job = job;
    try {
      await running;
    } catch (error) {
      this.#record(error);
      throw error;
    } finally {
      if (this.#job === job) this.#job = undefined;
    }
  }

  async download(fileRef: string, expectedRevision: string): Promise<void> {
    const refused = this.#admission();
    if (refused) {
      this.#set({ message: refused.message });
      throw refused;
    }
    this.#set({ state: 'preparing', activeFileRef: fileRef, progress: null, message: '' });
    try {
      await this.#runJob(async (signal) => {
        const receipt = await this.client.start(fileRef, expectedRevision, signal, (progress) => {
          if (this.#job?.controller.signal !== signal) return;
          this.#set({ progress, state: progress.phase });
        });
        const entries = [...this.#snapshot.entries.filter((entry) => entry.fileRef !== fileRef), receipt.entry];
        const pending = this.client.cleanupPending();
        this.#set({
          entries, revision: receipt.revision, state: 'saved',
          message: pending ? 'Saved on this device. Download cleanup needs a retry.' : 'Saved on this device.',
        });
      });
    } finally {
      this.#set({ activeFileRef: null, progress: null });
    }
  }

  async remove(downloadRef: string, expectedRevision: string): Promise<void> {
    const refused = this.#admission(downloadRef);
    if (refused) {
      this.#set({ message: refused.message });
      throw refused;
    }
    const scope = this.#scope;
    this.#set({ state: 'removing', message: '' });
    await this.#runJob(async (signal) => {
      if (this.hooks.beforeRemove) {
        try {
          await this.hooks.beforeRemove(downloadRef, signal);
        } catch (error) {
          if (isAbort(error)) throw error;
          this.#pendingBeforeRemove = downloadRef;
          throw new DownloadFailure('cleanup');
        }
      }
      if (this.hooks.readyScope() !== scope) throw abortError(ROOT_CHANGED);
      await this.#removeOnce(downloadRef, expectedRevision, signal);
    });
  }

  /** One removal through the core; a pending file cleanup keeps the entry, marked, for retry. */
  async #removeOnce(downloadRef: string, expectedRevision: string, signal?: AbortSignal): Promise<void> {
    const receipt = await this.client.remove(downloadRef, expectedRevision, signal);
    if (receipt.cleanupPending) {
      this.#pendingRemoval = { downloadRef, revision: receipt.revision };
      const entries = this.#snapshot.entries.map((entry) => {
        if (entry.downloadRef !== downloadRef) return entry;
        return Object.freeze({ ...entry, available: false, cleanupPending: true as const });
      });
      this.#set({ entries, revision: receipt.revision, state: 'failed', message: 'Download removed. File cleanup needs a retry.' });
      return;
    }
    if (this.#pendingRemoval?.downloadRef === downloadRef) this.#pendingRemoval = undefined;
    const entries = this.#snapshot.entries.filter((entry) => entry.downloadRef !== downloadRef);
    this.#set({ entries, revision: receipt.revision, state: 'idle', message: 'Download removed.' });
  }

  cancel(): Promise<void> {
    this.#canceling ??= this.#cancelOnce().finally(() => {
      this.#canceling = undefined;
    });
    return this.#canceling;
  }

  async #cancelOnce(): Promise<void> {
    const job = this.#job;
    job?.controller.abort(abortError('Download canceled.'));
    for (const read of this.#reads) read.controller.abort(abortError('Download canceled.'));
    if (job) this.#set({ state: 'canceling', message: 'Canceling download…' });
    let stopFailed = false;
    if (job || this.#snapshot.cleanupPending || this.client.cleanupPending()) {
      stopFailed = await this.client.stop().then(() => false, () => true);
    }
    const outcome = await (job?.done ?? Promise.resolve(undefined));
    await Promise.all([...this.#reads].map((read) => read.done));
    const jobCleanup = outcome !== undefined && !isAbort(outcome) && downloadCategory(outcome) === 'cleanup';
    if (stopFailed || jobCleanup) return this.#set({ state: 'failed', cleanupPending: true, message: DOWNLOAD_MESSAGES.cleanup });
    if (this.#pendingBeforeRemove !== undefined && this.hooks.beforeRemove) {
      const ref = this.#pendingBeforeRemove;
      const ok = await this.hooks.beforeRemove(ref, new AbortController().signal).then(() => true, () => false);
      if (!ok) return this.#set({ state: 'failed', cleanupPending: true, message: DOWNLOAD_MESSAGES.cleanup });
      this.#pendingBeforeRemove = undefined;
    }
    if (this.#pendingRemoval) {
      const { downloadRef, revision } = this.#pendingRemoval;
      const failed = await this.#removeOnce(downloadRef, revision).then(() => false, () => true);
      if (failed || this.#pendingRemoval) {
        return this.#set({ state: 'failed', cleanupPending: true, message: DOWNLOAD_MESSAGES.cleanup });
      }
    }
    if (this.#rereadAfterRepair) {
      this.#rereadAfterRepair = false;
      this.#set({ cleanupPending: false });
      await this.refresh().catch(() => undefined);
    }
    this.#set({ cleanupPending: false });
    if (this.#snapshot.state === 'canceling') this.#set({ state: 'canceled', message: CANCELED_TEXT });
  }

  async suspend(): Promise<void> {
    this.#suspended = true;
    await this.cancel();
  }

  async resume(): Promise<void> {
    this.#suspended = false;
    await this.refresh();
  }

  async dispose(): Promise<void> {
    await this.cancel();
    this.#disposed = true;
    this.#set({ state: 'disposed' });
    this.#listeners.clear();
  }
}
