// Cleanup of the catalog during a full Refresh: the core plans a round from the saved sources
// before they are read again and, when the round is finished just before the checks start,
// moves channels the sources no longer list and that are unavailable to the removed channels
// and deletes the channels of expired game listings. The front end opens and finishes the
// round, and takes the result into its own catalog and preferences. Nothing is cleaned while
// anything plays: the round is cancelled and the user is told how to clean up later.
import { requestNative, type NativeBridge } from '../native/bridge';
import { CLEANUP_UNCONFIRMED, type CleanupReceipt, type RoundReceipt } from '../native/cleanup_replies';

export {
  CLEANUP_ACK_MISSING,
  CLEANUP_UNCONFIRMED,
  checkRoundReceipt,
  type CleanupReceipt,
  type CleanupReceiptStatus,
  type RoundReceipt,
} from '../native/cleanup_replies';

export const CLEANUP_CANCELED = 'Automatic source cleanup was canceled before publication.';
export const CLEANUP_RELOAD = 'Cleanup was saved, but the channel list could not reload. Reopen the application before continuing.';
export const CLEANUP_ALREADY_STARTED = 'Source cleanup was already started.';

export const DEFERRED_NOTICE = 'Cleanup was deferred while playback was active. Stop playback and Refresh to clean up missing, unavailable channels.';
export const SKIPPED_NOTICE = 'Cleanup was skipped because complete refreshed source coverage could not be confirmed. Saved channels were retained.';
const MORE_DEFERRED = 'More cleanup checks were deferred until a later Refresh.';

const RECHECK_MS = 250;

export type CleanupStatus =
  | { status: 'interrupted' }
  | { status: 'deferred-playback' }
  | { status: 'coverage-incomplete' }
  | { status: 'finished'; receipt: CleanupReceipt };

/** The checked receipt of a finished round, when it names the catalog revision the round began at. */
export function checkCleanupReceipt(receipt: CleanupReceipt, expectedCatalogRevision: string): CleanupReceipt {
  if (receipt.catalogRevision !== expectedCatalogRevision) throw new Error(CLEANUP_UNCONFIRMED);
  return receipt;
}

export interface CleanupTransport {
  begin(expectedCatalogRevision: string, signal: AbortSignal): Promise<RoundReceipt>;
  finish(roundId: string, signal: AbortSignal): Promise<CleanupReceipt>;
  cancel(roundId: string): Promise<void>;
}

const unconfirmed = (): never => {
  throw new Error(CLEANUP_UNCONFIRMED);
};

export function createCleanupTransport(bridge: NativeBridge, available: () => boolean): CleanupTransport {
  // Open rounds with the catalog revision each began at.
  const rounds = new Map<string, string>();
  const cancels = new Map<string, Promise<void>>();
  let opening = false;

  const cancel = (roundId: string): Promise<void> => {
    if (!rounds.has(roundId)) return Promise.resolve();
    let pending = cancels.get(roundId);
    if (!pending) {
      pending = requestNative(bridge, 'cancel_source_cleanup', { request: { schemaVersion: 1, roundId } },
        { failure: unconfirmed })
        .finally(() => {
          rounds.delete(roundId);
          cancels.delete(roundId);
        });
      cancels.set(roundId, pending);
    }
    return pending;
  };

  return {
    async begin(expectedCatalogRevision, signal) {
      if (!available()) throw new Error(CLEANUP_UNCONFIRMED);
      if (opening || rounds.size > 0) throw new Error(CLEANUP_ALREADY_STARTED);
      opening = true;
      let receipt: RoundReceipt;
      try {
        // Durable so that a round opened while the caller gave up is still known and cancelled.
        receipt = await requestNative(bridge, 'begin_source_cleanup',
          { request: { schemaVersion: 1, expectedCatalogRevision } },
          { signal, durable: true, failure: unconfirmed });
        rounds.set(receipt.roundId, expectedCatalogRevision);
      } finally {
        opening = false;
      }
      if (signal.aborted) {
        await cancel(receipt.roundId).catch(() => undefined);
        throw signal.reason;
      }
      return receipt;
    },
    async finish(roundId, signal) {
      const expected = rounds.get(roundId);
      if (expected === undefined) throw new Error(CLEANUP_UNCONFIRMED);
      try {
        return await requestNative(bridge, 'finish_source_cleanup', { request: { schemaVersion: 1, roundId } }, {
          signal,
          durable: true,
          validate: (receipt) => checkCleanupReceipt(receipt, expected),
          failure: (reason) => {
            if (reason === 'canceled' || reason === 'application-closing') throw new Error(CLEANUP_CANCELED);
            return unconfirmed();
          },
        });
      } finally {
        // The core ends the round with its finish, whether it applied it or not.
        rounds.delete(roundId);
      }
    },
    cancel,
  };
}

// ---------------------------------------------------------------------------------------------
// The coordinator of one refresh's round

export interface CleanupCoordinatorDeps {
  transport: CleanupTransport;
  expectedCatalogRevision: string;
  /** The refresh is still running under the configuration it began with. */
  current(): boolean;
  playbackIdle(): boolean;
  /** Calls `onChange` on every change of playback; returns the unsubscription. */
  observePlayback(onChange: () => void): () => void;
  /** Whether the application may take in a cleanup now (foreground, visible, live library shown, playback idle). */
  admitted(): boolean;
  /** Runs `work` in turn on the catalog-write chain. */
  writeChain<T>(work: () => Promise<T>): Promise<T>;
  /** Runs `work` in the preferences owner's queue, reading the stored preferences again afterwards. */
  preferencesMutation<T>(work: () => Promise<T>): Promise<T>;
  /** Records the receipt's catalog revision as the stored one. */
  recordRevision(catalogRevision: string): void;
  /** Takes the finished round into the in-memory catalog and views. */
  adopt(receipt: CleanupReceipt): void | Promise<void>;
  recheckMs?: number;
}

export interface CleanupCoordinator {
  begin(): Promise<void>;
  finish(signal: AbortSignal): Promise<CleanupStatus>;
  dispose(): Promise<void>;
  snapshot(): CleanupStatus;
}

const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

export function createCleanupCoordinator(deps: CleanupCoordinatorDeps): CleanupCoordinator {
  let status: CleanupStatus = { status: 'interrupted' };
  let begun = false;
  let deferred = false;
  let round: RoundReceipt | undefined;
  let finished = false;
  const work = new AbortController();
  const pending = new Set<Promise<unknown>>();
  let stopObserving: (() => void) | undefined;

  const track = <T>(promise: Promise<T>): Promise<T> => {
    pending.add(promise);
    void promise.then(() => pending.delete(promise), () => pending.delete(promise));
    return promise;
  };
  const cancelRound = (): Promise<void> => {
    const open = round;
    round = undefined;
    return open && !finished ? track(deps.transport.cancel(open.roundId)) : Promise.resolve();
  };
  const defer = (): void => {
    deferred = true;
    if (!deps.playbackIdle() && status.status === 'interrupted') status = { status: 'deferred-playback' };
    work.abort(new DOMException('Source cleanup was deferred.', 'AbortError'));
    void cancelRound().catch(() => undefined);
  };
  const test = (): boolean => {
    if (!deferred && !finished && (!deps.current() || !deps.playbackIdle())) defer();
    return deferred;
  };
  const observe = (): void => {
    const unsubscribe = deps.observePlayback(() => void test());
    const onVisibility = () => void test();
    const doc = globalThis.document as Document | undefined;
    doc?.addEventListener('visibilitychange', onVisibility);
    const timer = setInterval(() => void test(), deps.recheckMs ?? RECHECK_MS);
    stopObserving = () => {
      unsubscribe();
      doc?.removeEventListener('visibilitychange', onVisibility);
      clearInterval(timer);
      stopObserving = undefined;
    };
  };

  return {
    async begin() {
      if (begun) throw new Error(CLEANUP_ALREADY_STARTED);
      begun = true;
      if (test()) return;
      observe();
      if (test()) return;
      let receipt: RoundReceipt;
      try {
        receipt = await track(deps.transport.begin(deps.expectedCatalogRevision, work.signal));
      } catch (error) {
        if (work.signal.aborted) return;
        throw error;
      }
      round = receipt;
      if (deferred) {
        await cancelRound();
        return;
      }
      if (receipt.sourceCount === 0) {
        status = { status: 'coverage-incomplete' };
        stopObserving?.();
        await cancelRound();
      }
    },

    async finish(signal) {
      if (!round || test()) {
        await cancelRound();
        return status;
      }
      // The finish owns the round now: a deferral meanwhile is refused inside the queue instead.
      const open = round;
      const { roundId } = open;
      round = undefined;
      let receipt: CleanupReceipt | undefined;
      try {
        const run = deps.writeChain(async () => {
          const committed = await deps.preferencesMutation(async () => {
            if (deferred || signal.aborted || !deps.current() || !deps.admitted()) return undefined;
            const reply = await deps.transport.finish(roundId, signal);
            receipt = reply;
            finished = true;
            if (!deps.current()) throw new Error(CLEANUP_RELOAD);
            deps.recordRevision(reply.catalogRevision);
            return reply;
          });
          if (committed) await deps.adopt(committed);
          return committed;
        });
        const committed = await track(run);
        if (!committed) {
          // Refused silently: the application moved on, or playback started meanwhile.
          round = open;
          test();
          await cancelRound();
          return status;
        }
        status = { status: 'finished', receipt: committed };
        stopObserving?.();
        return status;
      } catch (error) {
        if (receipt) throw new Error(CLEANUP_RELOAD);
        if (isAbort(error) || (error instanceof Error && error.message === CLEANUP_CANCELED)) return status;
        throw error;
      }
    },

    async dispose() {
      stopObserving?.();
      work.abort(new DOMException('Source cleanup ended.', 'AbortError'));
      const results = await Promise.allSettled([...pending]);
      const cancelled = await Promise.allSettled([cancelRound()]);
      const failure = [...results, ...cancelled].find((result) => result.status === 'rejected' && !isAbort(result.reason));
      if (failure) throw (failure as PromiseRejectedResult).reason;
    },

    snapshot() {
      return structuredClone(status);
    },
  };
}

// ---------------------------------------------------------------------------------------------
// What the user is told after a refresh

/** The sentence that tells the user what cleanup did, or nothing when there is nothing to tell. */
export function cleanupNotice(status: CleanupStatus, locale?: string): string | undefined {
  if (status.status === 'interrupted') return undefined;
  if (status.status === 'deferred-playback') return DEFERRED_NOTICE;
  if (status.status === 'coverage-incomplete' || status.receipt.status === 'coverage-incomplete') return SKIPPED_NOTICE;
  const { receipt } = status;
  const count = (value: number) => value.toLocaleString(locale);
  const expired = receipt.expiredEventIds.length;
  const parts: string[] = [];
  if (expired > 0) parts.push(`${count(expired)} expired game ${expired === 1 ? 'listing was' : 'listings were'} removed.`);
  if (receipt.archivedCount > 0) {
    parts.push(`${count(receipt.archivedCount)} missing, unavailable ${receipt.archivedCount === 1 ? 'channel was' : 'channels were'} removed. Restore removed channels in Settings.`);
  }
  if (receipt.status === 'budget-exhausted' || receipt.deferredCount > 0) parts.push(MORE_DEFERRED);
  return parts.length > 0 ? parts.join(' ') : undefined;
}
