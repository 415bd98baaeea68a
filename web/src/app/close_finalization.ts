// The acknowledgement of a cleanup request: after a drained close the page's durable writes end
// first (the catalog's write chain, a settled preferences snapshot, the event history and the
// diagnostics stores flushing), then the core is answered. Each step is timed in the
// finalization's journal; the snapshot names the last step entered.
import type { CleanupRequest, CleanupResult } from './close_drain';
import { TimingJournal, type TimingSnapshot } from '../records/timing_journal';

export type FinalizationStage =
  | 'idle' | 'catalog-writes' | 'preferences' | 'event-history' | 'diagnostics' | 'native-acknowledgment' | 'completed';

export interface FinalizationSteps {
  catalogWrites: () => Promise<void>;
  preferences: () => Promise<void>;
  eventHistory: () => Promise<void>;
  diagnostics: () => Promise<void>;
  acknowledge: (request: CleanupRequest, result: CleanupResult) => Promise<void>;
}

export interface FinalizationSnapshot {
  schemaVersion: 1;
  stage: FinalizationStage;
  failed: boolean;
  pending: boolean;
  timings: TimingSnapshot;
}

export function createCloseFinalization(steps: FinalizationSteps, journal = new TimingJournal()) {
  let stage: FinalizationStage = 'idle';
  let failed = false;
  let pending = false;

  const step = (entered: Exclude<FinalizationStage, 'idle' | 'completed'>, generation: number, work: () => Promise<void>) => {
    stage = entered;
    return journal.time(entered, generation, null, work);
  };

  return {
    /** Runs the acknowledgement; rejects with the first step that failed. */
    async acknowledge(request: CleanupRequest, result: CleanupResult): Promise<void> {
      const { generation } = request;
      pending = true;
      failed = false;
      try {
        if (result === 'drained') {
          await step('catalog-writes', generation, steps.catalogWrites);
          await step('preferences', generation, steps.preferences);
          await step('event-history', generation, steps.eventHistory);
          await step('diagnostics', generation, steps.diagnostics);
        }
        await step('native-acknowledgment', generation, () => steps.acknowledge(request, result));
        stage = 'completed';
        journal.end(journal.start('completed', generation), 'fulfilled');
      } catch (error) {
        failed = true;
        throw error;
      } finally {
        pending = false;
      }
    },
    snapshot(): FinalizationSnapshot {
      return { schemaVersion: 1, stage, failed, pending, timings: journal.snapshot() };
    },
  };
}
