// Asks the core to turn promoted source snapshots into the channel checks of a new scan job, and
// shows its preparation progress. One activation runs at a time; its progress events are
// passed on only while the call runs, only for its own request id, and only when they move
// forward. The reply must confirm exactly the revisions the request expected.
import { exactRecord, requestNative, type NativeBridge, type Unlisten } from '../native/bridge';
import { isEntryCount as isCount, NOT_CONFIRMED, type ActivationReply } from '../native/snapshot_replies';

export { NOT_CONFIRMED, type ActivationReply } from '../native/snapshot_replies';

export const NOT_ACTIVATED = 'Source checks could not be activated. Saved channels are retained.';
export const ACTIVATION_BUSY = 'Source preparation is already active or closing.';
const CLEANUP_UNCONFIRMED = 'Source preparation progress cleanup could not be confirmed.';

export class SourceSnapshotFullRecheckEmptyError extends Error {
  constructor() {
    super('No channels matched the full recheck. Previous scan progress is retained; use Continue or change the search and recheck.');
    this.name = 'SourceSnapshotFullRecheckEmptyError';
  }
}

export interface ActivationProgress {
  schemaVersion: 1;
  requestId: string;
  rootGeneration: string;
  preparedCandidates: number;
  totalCandidates: number;
  phase: 'preparing' | 'sealing';
}

const REQUEST_ID = /^[A-Za-z0-9_-]{1,128}$/;
const U64_MAX = 18446744073709551615n;

/** The checked reply, when it confirms the expected catalog revision and the checkpoint it should have moved to. */
export function checkActivationReply(reply: ActivationReply, expected: { catalogRevision: string; checkpointRevision: string }): ActivationReply {
  const checkpoint = reply.candidateCount === 0 ? expected.checkpointRevision : (BigInt(expected.checkpointRevision) + 1n).toString();
  if (reply.catalogRevision !== expected.catalogRevision || reply.checkpointRevision !== checkpoint) throw new Error(NOT_CONFIRMED);
  return reply;
}

function isProgress(value: unknown): value is ActivationProgress {
  if (!exactRecord(value, ['schemaVersion', 'requestId', 'rootGeneration', 'preparedCandidates', 'totalCandidates', 'phase'])) return false;
  const { schemaVersion, requestId, rootGeneration, preparedCandidates, totalCandidates, phase } = value;
  return schemaVersion === 1 && typeof requestId === 'string' && REQUEST_ID.test(requestId) &&
    typeof rootGeneration === 'string' && /^(0|[1-9][0-9]{0,19})$/.test(rootGeneration) && BigInt(rootGeneration) <= U64_MAX &&
    isCount(totalCandidates) && isCount(preparedCandidates) && preparedCandidates <= totalCandidates &&
    (phase === 'preparing' || (phase === 'sealing' && preparedCandidates === totalCandidates));
}

/** Passes on the events of one call that move its progress forward; the rest answer undefined. */
export function progressFilter(requestId: string): (event: unknown) => ActivationProgress | undefined {
  let last: ActivationProgress | undefined;
  return (event) => {
    if (!isProgress(event) || event.requestId !== requestId) return undefined;
    if (last) {
      const moved = event.phase !== last.phase || event.preparedCandidates !== last.preparedCandidates;
      if (event.rootGeneration !== last.rootGeneration || event.totalCandidates !== last.totalCandidates ||
        event.preparedCandidates < last.preparedCandidates || (last.phase === 'sealing' && event.phase !== 'sealing') || !moved) {
        return undefined;
      }
    }
    last = event;
    return event;
  };
}

export const progressText = (progress: ActivationProgress) =>
  `${progress.phase === 'sealing' ? 'Sealing' : 'Preparing'} channel checks · ${progress.preparedCandidates} of ${progress.totalCandidates} prepared`;

export type ListenProgress = (handler: (payload: unknown) => void) => Promise<Unlisten>;

/** The activation call; `listenProgress` registers for "source-activation-progress". */
export function createSourceActivation(bridge: NativeBridge, listenProgress: ListenProgress) {
  let active = false;
  let pendingCleanup: Unlisten | undefined;

  async function cleanup(): Promise<void> {
    if (!pendingCleanup) return;
    await pendingCleanup();
    pendingCleanup = undefined;
  }

  return {
    get cleanupPending() {
      return pendingCleanup !== undefined;
    },
    async settleProgressCleanup(): Promise<void> {
      try {
        await cleanup();
      } catch {
        throw new Error(CLEANUP_UNCONFIRMED);
      }
    },
    async activate(
      request: { expectedCatalogRevision: string; expectedCheckpointRevision: string } & Record<string, unknown>,
      signal?: AbortSignal,
      onProgress?: (progress: ActivationProgress) => void,
    ): Promise<ActivationReply> {
      if (active) throw new Error(ACTIVATION_BUSY);
      active = true;
      try {
        // A listener that could not be removed last time is removed before another call.
        try {
          await cleanup();
        } catch {
          throw new Error(ACTIVATION_BUSY);
        }
        const requestId = crypto.randomUUID();
        if (!REQUEST_ID.test(requestId)) throw new Error('Invalid source preparation request.');
        let running = true;
        const filter = progressFilter(requestId);
        const unlisten = onProgress ? await listenProgress((payload) => {
          const progress = running ? filter(payload) : undefined;
          if (progress) onProgress(progress);
        }) : undefined;
        try {
          const call: NativeBridge = { invoke: (command, args) => bridge.invoke(command, args), idFactory: () => requestId };
          return await requestNative(call, 'activate_source_snapshot_checks', { request }, {
            durable: true,
            ...(signal ? { signal } : {}),
            validate: (reply) => checkActivationReply(reply, {
              catalogRevision: request.expectedCatalogRevision, checkpointRevision: request.expectedCheckpointRevision,
            }),
            failure: (failure) => {
              if (failure === 'scan-checkpoint-full-recheck-empty') throw new SourceSnapshotFullRecheckEmptyError();
              throw new Error(NOT_ACTIVATED, { cause: failure });
            },
          });
        } finally {
          running = false;
          if (unlisten) {
            pendingCleanup = unlisten;
            await cleanup().catch(() => undefined);
          }
        }
      } finally {
        active = false;
      }
    },
  };
}
