// Connects the player's decoded progress to the played-here recorder: the saved catalog and
// records of the page, the page's context, the write queue, and the event history for each
// outcome. It lives as long as the player.
import type { AppContext } from '../app/types';
import { diagnosticsStore } from '../native/events';
import { installed } from '../native/bridge';
import type { MountedPlayer } from '../player';
import { prepareDecodedObservationInWorker } from './decoded_health';
import { createDecodedRecorder, type RecordingOutcome } from './decoded_recorder';
import { DECODER_OBSERVER_PROFILE, decodeSavedHealth } from './saved_checks';

// States in which the decoder still speaks for the attempt it last reported.
const SAME_ATTEMPT = new Set(['playing', 'buffering', 'paused', 'reconnecting']);

/** The event history entry of an outcome; a saved record needs none. */
export function outcomeEvent(outcome: RecordingOutcome) {
  if (outcome.outcome === 'recorded') return undefined;
  const canceled = outcome.outcome === 'canceled';
  return {
    operation: 'playback' as const,
    level: canceled ? ('info' as const) : ('warning' as const),
    code: canceled ? 'playback-health-canceled' : 'playback-health-save-failed',
    reason: `${outcome.phase}-${outcome.reason}`,
  };
}

export function mountPlayedHere(context: AppContext, player: MountedPlayer, platform: () => string | undefined): { dispose(): Promise<void> } {
  let attempt: number | undefined;
  const recorder = createDecodedRecorder({
    catalog: () => ({ document: context.catalog, revision: context.persistedCatalogRevision }),
    context: () => {
      const name = installed() ? platform() : 'browser-local';
      if (name === undefined || !context.ready || context.applicationClosing || document.visibilityState !== 'visible') return undefined;
      return { platform: name, observerProfile: DECODER_OBSERVER_PROFILE, scope: '' };
    },
    currentAttempt: () => attempt,
    prepare: (request, signal) => prepareDecodedObservationInWorker(request, signal),
    readHealth: async (signal) => {
      // Only the health and its revisions: the catalog and preferences texts stay where they are.
      const stored = await context.records.readScanHealth(signal);
      return { records: await decodeSavedHealth(stored.health, signal), catalogRevision: stored.catalogRevision, healthRevision: stored.healthRevision };
    },
    writeHealth: (health, catalogRevision, healthRevision, signal) => context.records.writeHealth(health, catalogRevision, healthRevision, signal),
    queue: (work) => context.mutateCatalog(work),
    notice: (text) => context.notice(text),
    report: (outcome) => {
      const event = outcomeEvent(outcome);
      if (event) void diagnosticsStore().emit(event);
    },
  });
  const unsubscribeState = player.subscribe((snapshot) => {
    if (!SAME_ATTEMPT.has(snapshot.state)) attempt = undefined;
  });
  const unsubscribeDecoded = player.observeDecoded((progress) => {
    attempt = progress.attempt;
    recorder.observe({
      attempt: progress.attempt,
      channelId: progress.selection.id,
      url: progress.selection.url,
      observedAt: Date.now(),
      evidence: { kind: 'decoded', before: progress.before, after: progress.after, elapsedMilliseconds: progress.elapsedMs },
    });
  });
  return {
    async dispose() {
      unsubscribeState();
      unsubscribeDecoded();
      await recorder.dispose();
    },
  };
}
