// The archive downloads client: the five download commands, the progress events of the running
// download, and the nine failure categories the library shows.
import { callNative, isReplyRefusal, requestNative, type CoreEvent, type NativeBridge, type Unlisten } from '../native/bridge';
import { isReferenceText, isRevisionText } from '../native/reply_checks';
import {
  asDownloadProgress,
  DOWNLOAD_PHASES,
  type DownloadEntry,
  type DownloadList,
  type DownloadProgress,
  type DownloadRemoveReceipt,
  type DownloadStartReceipt,
} from '../native/archive_download_replies';

export type { DownloadEntry, DownloadList, DownloadProgress, DownloadRemoveReceipt, DownloadStartReceipt };

export type DownloadCategory = 'unavailable' | 'storage' | 'network' | 'integrity' | 'busy' | 'stale' | 'cleanup' | 'repair' | 'failed';

export const DOWNLOAD_MESSAGES: Readonly<Record<DownloadCategory, string>> = {
  unavailable: 'Downloads require the installed application.',
  storage: 'There is not enough usable storage, or the saved file could not be written. Free space and retry.',
  network: 'The video could not download right now. Check your connection and retry.',
  integrity: 'The downloaded video could not be verified. It was not saved.',
  busy: 'Another download is still running. Cancel it before choosing another file.',
  stale: 'The selected file or saved downloads changed. Refresh and try again.',
  cleanup: 'Download cleanup could not finish. Retry Cancel before starting another download.',
  repair: 'Saved-download recovery could not finish. Refresh downloads before trying again.',
  failed: 'The download could not finish. Your saved videos are preserved.',
};

const CODES: ReadonlyArray<[DownloadCategory, string]> = [
  ['storage', 'no-space disk-full storage-failed storage-busy space-exhausted space-insufficient space-unavailable write-failed directory-capacity limit storage'],
  ['network', 'network timeout deadline access-refused response-refused dns-failed dns-join dns-limit dns-private host-refused path-refused redirect-limit truncated'],
  ['integrity', 'checksum-invalid checksum-mismatch integrity-failed overflow file-corrupt checksum integrity'],
  ['cleanup', 'cleanup-failed cleanup'],
  ['stale', 'file-changed conflict revision-stale'],
  ['busy', 'busy'],
  ['repair', 'repair-required'],
];
const CATEGORY_BY_CODE = new Map<string, DownloadCategory>([
  ...CODES.flatMap(([category, codes]) => codes.split(' ').map((code): [string, DownloadCategory] => [`archive-download-${code}`, category])),
  ...['archive-proxy-network', 'archive-proxy-timeout', 'archive-media-unavailable', 'archive-media-access-refused', 'archive-media-rate-limited']
    .map((code): [string, DownloadCategory] => [code, 'network']),
  ['archive-revision-stale', 'stale'],
]);

const CANCELLATION_UNCONFIRMED = 'Native command cancellation could not be confirmed.';

/** A download failure with its category; its message is the category's sentence. */
export class DownloadFailure extends Error {
  constructor(readonly category: DownloadCategory) {
    super(DOWNLOAD_MESSAGES[category]);
    this.name = 'DownloadFailure';
  }
}

/** The category of a core failure: its code by the table, anything else "failed". */
export function downloadCategory(reason: unknown): DownloadCategory {
  if (reason instanceof DownloadFailure) return reason.category;
  if (reason instanceof Error && reason.message === CANCELLATION_UNCONFIRMED) return 'cleanup';
  return typeof reason === 'string' ? (CATEGORY_BY_CODE.get(reason) ?? 'failed') : 'failed';
}

const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

/** Turns whatever a call threw into the failure the controller records; aborts pass as they are. */
function asFailure(error: unknown): unknown {
  if (isAbort(error) || error instanceof DownloadFailure) return error;
  if (isReplyRefusal(error)) return new DownloadFailure('failed');
  return new DownloadFailure(downloadCategory(error));
}

export type ListenFor = (event: string, handler: (event: CoreEvent) => void) => Promise<Unlisten>;

export interface DownloadsClient {
  list(signal?: AbortSignal): Promise<DownloadList>;
  status(signal?: AbortSignal): Promise<DownloadProgress | null>;
  start(fileRef: string, expectedRevision: string, signal?: AbortSignal, onProgress?: (progress: DownloadProgress) => void): Promise<DownloadStartReceipt>;
  remove(downloadRef: string, expectedRevision: string, signal?: AbortSignal): Promise<DownloadRemoveReceipt>;
  stop(): Promise<void>;
  /** True while a progress listener could not be removed. */
  cleanupPending(): boolean;
}

/** Keeps the progress of one job: same job, phases forward, bytes never back, total fixed once known. */
export function progressFilter(requestId: string, fileRef: string): (value: unknown) => DownloadProgress | undefined {
  let last: DownloadProgress | undefined;
  return (value) => {
    const progress = asDownloadProgress(value);
    if (!progress || progress.requestId !== requestId || progress.fileRef !== fileRef) return undefined;
    if (last) {
      if (progress.jobId !== last.jobId) return undefined;
      if (DOWNLOAD_PHASES.indexOf(progress.phase) < DOWNLOAD_PHASES.indexOf(last.phase)) return undefined;
      if (BigInt(progress.receivedBytes) < BigInt(last.receivedBytes)) return undefined;
      if (last.totalBytes !== null && progress.totalBytes !== last.totalBytes) return undefined;
    }
    last = Object.freeze({ ...progress });
    return last;
  };
}

export function downloadsClient(bridge: NativeBridge | undefined, listenFor: ListenFor | undefined): DownloadsClient {
  const leftover = new Set<Unlisten>();

  async function removeLeftovers(): Promise<void> {
    for (const unlisten of [...leftover]) {
      try {
        await unlisten();
        leftover.delete(unlisten);
      } catch {
        throw new DownloadFailure('cleanup');
      }
    }
  }

  function need(): NativeBridge {
    if (!bridge) throw new DownloadFailure('unavailable');
    return bridge;
  }

  async function call<T>(work: () => Promise<T>): Promise<T> {
    try {
      return await work();
    } catch (error) {
      throw asFailure(error);
    }
  }

  const rethrow = (reason: unknown): never => {
    throw new DownloadFailure(downloadCategory(reason));
  };

  return {
    list: (signal) => call(() => requestNative(need(), 'list_archive_downloads', {}, { ...(signal ? { signal } : {}), failure: rethrow })),
    status: (signal) => call(() => requestNative(need(), 'archive_download_status', {}, { ...(signal ? { signal } : {}), failure: rethrow })),
    async start(fileRef, expectedRevision, signal, onProgress) {
      const native = need();
      if (!isReferenceText(fileRef) || !isRevisionText(expectedRevision)) throw new DownloadFailure('failed');
      await removeLeftovers();
      const requestId = native.idFactory?.() ?? crypto.randomUUID();
      const accept = progressFilter(requestId, fileRef);
      let unlisten: Unlisten | undefined;
      if (listenFor) {
        unlisten = await call(() => listenFor('archive-download-progress', (event) => {
          const progress = accept(event.payload);
          if (progress) onProgress?.(progress);
        }));
      }
      try {
        return await call(() => requestNative({ invoke: native.invoke, idFactory: () => requestId }, 'start_archive_download',
          { request: { schemaVersion: 1, fileRef, expectedRevision } }, { durable: true, ...(signal ? { signal } : {}), failure: rethrow }));
      } finally {
        if (unlisten) {
          const done = unlisten;
          await done().catch(() => void leftover.add(done));
        }
      }
    },
    async remove(downloadRef, expectedRevision, signal) {
      if (!isReferenceText(downloadRef) || !isRevisionText(expectedRevision)) throw new DownloadFailure('failed');
      return call(() => requestNative(need(), 'remove_archive_download', { request: { schemaVersion: 1, downloadRef, expectedRevision } },
        { durable: true, ...(signal ? { signal } : {}), failure: rethrow }));
    },
    async stop() {
      const native = need();
      try {
        await callNative(native, 'stop_archive_downloads');
        await removeLeftovers();
      } catch {
        throw new DownloadFailure('cleanup');
      }
    },
    cleanupPending: () => leftover.size > 0,
  };
}
