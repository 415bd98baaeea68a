// Turns the player's decoded progress into a saved `PlayedHere` record, at most once per
// playback attempt. Only the newest report waits while one is recorded. Every step first makes
// sure that nothing it depends on moved (the attempt, the page's context, the saved catalog,
// the address slot, the source's grant); a move cancels the recording with its reason, so a
// record never describes an address or grant other than the one that played.
import { isRevisionText } from '../native/bridge';
import type { CatalogDocument, CatalogSource } from '../records/catalog_document';
import { RecordRevisionConflictError, type WriteReceipt } from '../records/records_client';
import type { DecodedObservation, DecodedObservationRequest } from './decoded_health';
import { encodeHealthPayload, mergeHealth, type HealthTarget } from '../records/health_payload';
import type { Evidence, HealthRecord } from '../records/health_record';

export const PLAYING_NOT_SAVED = 'Your channel is playing. Its saved check could not be updated.';
export const RECEIPT_MISSING = 'Missing health publication receipt.';

export type RecordingPhase = 'queue' | 'read' | 'prepare' | 'write' | 'receipt';
export type CancelReason =
  | 'disposed' | 'decoder-changed' | 'context-changed' | 'target-missing' | 'catalog-changed' | 'url-slot-changed' | 'source-grant-changed';

export interface DecodedReport {
  /** The playback attempt the progress belongs to. */
  attempt: number;
  channelId: string;
  url: string;
  evidence: Evidence;
  observedAt: number;
}

export interface DecoderContext {
  platform: string;
  observerProfile: string;
  /** Whatever else makes an observation belong to this page's session (the sharing generation). */
  scope: string;
}

export interface RecordingOutcome {
  phase: RecordingPhase;
  outcome: 'recorded' | 'canceled' | 'failed';
  reason: CancelReason | 'conflict' | 'error' | 'none';
  attempt: number;
}

export interface DecodedRecorderDeps {
  catalog: () => { document: CatalogDocument; revision: string };
  /** The current context, or undefined while the page is hidden or not ready. */
  context: () => DecoderContext | undefined;
  /** The attempt the decoder currently reports for, if any. */
  currentAttempt: () => number | undefined;
  prepare: (request: DecodedObservationRequest, signal: AbortSignal) => Promise<DecodedObservation>;
  readHealth: (signal: AbortSignal) => Promise<{ records: HealthRecord[]; catalogRevision: string; healthRevision: string }>;
  writeHealth: (health: string, expectedCatalogRevision: string, expectedHealthRevision: string, signal: AbortSignal) => Promise<WriteReceipt>;
  /** The application's single write queue. */
  queue: <T>(work: () => Promise<T>) => Promise<T>;
  notice: (text: string) => void;
  report: (outcome: RecordingOutcome) => void;
}

class Canceled extends Error {
  constructor(readonly reason: CancelReason) {
    super(reason);
  }
}

interface Target {
  ordinal: number;
  source: CatalogSource;
  revision: string;
  context: DecoderContext;
}

const contextKey = (context: DecoderContext | undefined) =>
  context === undefined ? '' : JSON.stringify([context.platform, context.observerProfile, context.scope]);

/** The slot the report played: the channel's addresses must hold its address exactly once. */
function locate(document: CatalogDocument, report: DecodedReport) {
  const channel = document.channels.find((entry) => entry.id === report.channelId);
  const source = channel && document.sources.find((entry) => entry.id === channel.sourceId);
  if (!channel || !source) return undefined;
  const slots = channel.urls.flatMap((url, index) => (url === report.url ? [index] : []));
  return slots.length === 1 ? { channel, source, ordinal: slots[0]! } : undefined;
}

export function createDecodedRecorder(deps: DecodedRecorderDeps) {
  const life = new AbortController();
  const recorded = new Set<number>();
  let pending: DecodedReport | undefined;
  let running: Promise<void> | undefined;

  function guard(report: DecodedReport, target: Target): void {
    if (life.signal.aborted) throw new Canceled('disposed');
    if (deps.currentAttempt() !== report.attempt) throw new Canceled('decoder-changed');
    if (contextKey(deps.context()) !== contextKey(target.context)) throw new Canceled('context-changed');
    const { document, revision } = deps.catalog();
    const now = locate(document, report);
    if (!now) throw new Canceled(document.channels.some((entry) => entry.id === report.channelId) ? 'url-slot-changed' : 'target-missing');
    if (revision !== target.revision) throw new Canceled('catalog-changed');
    if (now.ordinal !== target.ordinal) throw new Canceled('url-slot-changed');
    const { source } = now;
    if (source.location !== target.source.location || source.kind !== target.source.kind ||
      (source.allowHttp === true) !== (target.source.allowHttp === true)) {
      throw new Canceled('source-grant-changed');
    }
  }

  // Up to three writes; a conflict is retried unless the stored health did not move.
  async function publish(report: DecodedReport, target: Target, record: HealthRecord, step: (phase: RecordingPhase) => void): Promise<void> {
    let lastHealth: string | undefined;
    for (let attempt = 1; ; attempt += 1) {
      step('read');
      const stored = await deps.readHealth(life.signal);
      if (stored.catalogRevision !== target.revision) throw new Canceled('catalog-changed');
      guard(report, target);
      // Stored records were accepted against this very catalog; the slot that played is
      // described by the fingerprint just computed, which drops a record of an older address.
      const targets = new Map<string, HealthTarget>();
      for (const entry of [...stored.records, record]) targets.set(JSON.stringify([entry.channelId, entry.checkedUrlOrdinal]), entry);
      const health = encodeHealthPayload(mergeHealth(stored.records, [record], [...targets.values()]));
      step('write');
      let receipt: WriteReceipt;
      try {
        receipt = await deps.writeHealth(health, stored.catalogRevision, stored.healthRevision, life.signal);
      } catch (error) {
        const unmoved = lastHealth === stored.healthRevision;
        lastHealth = stored.healthRevision;
        if (error instanceof RecordRevisionConflictError && attempt < 3 && !unmoved) continue;
        throw error;
      }
      step('receipt');
      if (receipt.committed !== true || receipt.catalogRevision !== stored.catalogRevision || !isRevisionText(receipt.healthRevision)) {
        throw new Error(RECEIPT_MISSING);
      }
      return;
    }
  }

  async function record(report: DecodedReport): Promise<void> {
    let phase: RecordingPhase = 'queue';
    const step = (next: RecordingPhase) => (phase = next);
    recorded.add(report.attempt);
    const { document, revision } = deps.catalog();
    // Guide, archive and paid channels play too; only saved channels keep checks.
    if (!document.channels.some((entry) => entry.id === report.channelId)) return;
    try {
      const found = locate(document, report);
      const context = deps.context();
      if (!found) throw new Canceled('target-missing');
      if (!context) throw new Canceled('context-changed');
      const target: Target = { ordinal: found.ordinal, source: { ...found.source }, revision, context };
      await deps.queue(async () => {
        guard(report, target);
        step('prepare');
        const observation = await deps.prepare({
          channel: found.channel, source: found.source, checkedUrlOrdinal: found.ordinal, evidence: report.evidence,
          platform: context.platform, observerProfile: context.observerProfile, observedAt: report.observedAt,
        }, life.signal);
        guard(report, target);
        await publish(report, target, observation.record, step);
      });
      deps.report({ phase, outcome: 'recorded', reason: 'none', attempt: report.attempt });
    } catch (error) {
      if (error instanceof Canceled) {
        deps.report({ phase, outcome: 'canceled', reason: error.reason, attempt: report.attempt });
        return;
      }
      const reason = error instanceof RecordRevisionConflictError ? 'conflict' : 'error';
      deps.report({ phase, outcome: 'failed', reason, attempt: report.attempt });
      if (!life.signal.aborted && deps.currentAttempt() === report.attempt) deps.notice(PLAYING_NOT_SAVED);
    }
  }

  async function drain(): Promise<void> {
    while (pending) {
      const next = pending;
      pending = undefined;
      if (!recorded.has(next.attempt)) await record(next);
    }
    running = undefined;
  }

  return {
    /** The newest decoded progress of the current playback. */
    observe(report: DecodedReport): void {
      if (life.signal.aborted || recorded.has(report.attempt)) return;
      pending = report;
      running ??= drain();
    },
    async dispose(): Promise<void> {
      pending = undefined;
      life.abort();
      await running;
    },
  };
}

export type DecodedRecorder = ReturnType<typeof createDecodedRecorder>;
