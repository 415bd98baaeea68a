// The record of the scan's publications, for diagnostics: one frozen observation of the current
// attempt (its stage, counters, revisions and whether it was dispatched and durably committed)
// and the last two failures. Only the holder of the current token may change it; a finished
// attempt stays as it ended until the next one begins.
export const PUBLICATION_STAGES = [
  'checkpoint-prepare', 'checkpoint-reconcile', 'queued', 'read-revisions', 'actor-prepare', 'patch-admission',
  'window-admission', 'native-dispatch', 'native-settled', 'actor-ack', 'apply-ui', 'checkpoint-ack', 'completed',
] as const;
export const PUBLICATION_FAILURES = [
  'canceled', 'checkpoint-failed', 'revision-changed', 'actor-failed', 'admission-refused', 'window-size', 'native-failed',
  'ack-failed', 'application-closing', 'unknown',
] as const;
export type PublicationStage = (typeof PUBLICATION_STAGES)[number];
export type PublicationFailure = (typeof PUBLICATION_FAILURES)[number];

const BOUNDS = { checked: 100_000, total: 100_000, published: 100_000, selected: 256, chunks: 4, wireBytes: 20_971_520 } as const;
type Counter = keyof typeof BOUNDS;

export interface PublicationUpdate {
  checked?: number;
  total?: number;
  published?: number;
  selected?: number;
  chunks?: number;
  wireBytes?: number;
  catalogRevision?: string | null;
  healthRevision?: string | null;
  checkpointRevision?: string | null;
  dispatched?: boolean;
  durableCommitted?: boolean;
}

export interface PublicationObservation extends Required<Pick<PublicationUpdate, Counter>> {
  schemaVersion: 1;
  generation: number;
  stage: PublicationStage | 'idle';
  state: 'idle' | 'active' | 'failed' | 'completed';
  failure: PublicationFailure | null;
  failures: ReadonlyArray<{ attempt: number; stage: string; code: PublicationFailure; dispatched: boolean; durableCommitted: boolean }>;
  catalogRevision: string | null;
  healthRevision: string | null;
  checkpointRevision: string | null;
  dispatched: boolean;
  durableCommitted: boolean;
}

const INVALID = 'Scan publication observation is invalid.';

export function createPublicationObserver() {
  let record: PublicationObservation = Object.freeze({
    schemaVersion: 1, generation: 0, stage: 'idle', state: 'idle', failure: null, failures: [],
    checked: 0, total: 0, published: 0, selected: 0, chunks: 0, wireBytes: 0,
    catalogRevision: null, healthRevision: null, checkpointRevision: null, dispatched: false, durableCommitted: false,
  });
  let token: object | undefined;

  function merged(update: PublicationUpdate): PublicationObservation {
    if (typeof update !== 'object' || update === null || Object.keys(update).length > 11) throw new Error(INVALID);
    const next = { ...record };
    for (const [key, value] of Object.entries(update)) {
      if (key in BOUNDS) {
        if (!Number.isSafeInteger(value) || value < 0 || value > BOUNDS[key as Counter]) throw new Error(INVALID);
        next[key as Counter] = value;
      } else if (key === 'dispatched' || key === 'durableCommitted') {
        if (typeof value !== 'boolean' || (record[key] && !value)) throw new Error(INVALID);
        next[key] = value;
      } else if (key === 'catalogRevision' || key === 'healthRevision' || key === 'checkpointRevision') {
        if (value !== null && typeof value !== 'string') throw new Error(INVALID);
        next[key] = value;
      } else {
        throw new Error(INVALID);
      }
    }
    if (next.durableCommitted && !next.dispatched) throw new Error(INVALID);
    return next;
  }

  const current = (held: object) => held === token && record.state === 'active';

  return {
    begin(initial: PublicationUpdate = {}): object {
      const base = merged({ ...initial });
      token = {};
      record = Object.freeze({
        ...base, generation: Math.min(record.generation + 1, Number.MAX_SAFE_INTEGER), stage: 'checkpoint-prepare', state: 'active',
        failure: null, dispatched: false, durableCommitted: false, catalogRevision: null, healthRevision: null, checkpointRevision: null,
        ...(initial.dispatched !== undefined ? { dispatched: initial.dispatched } : {}),
      });
      return token;
    },
    resume(held: object): object | undefined {
      return current(held) ? held : undefined;
    },
    step(held: object, stage: PublicationStage, update: PublicationUpdate = {}): void {
      if (!current(held)) return;
      if (!PUBLICATION_STAGES.includes(stage) || stage === 'completed') throw new Error(INVALID);
      record = Object.freeze({ ...merged(update), stage });
    },
    fail(held: object, code: PublicationFailure): void {
      if (!current(held)) return;
      if (!PUBLICATION_FAILURES.includes(code)) throw new Error(INVALID);
      const entry = { attempt: record.generation, stage: record.stage, code, dispatched: record.dispatched, durableCommitted: record.durableCommitted };
      record = Object.freeze({ ...record, state: 'failed', failure: code, failures: [...record.failures, entry].slice(-2) });
    },
    complete(held: object, update: PublicationUpdate = {}): void {
      if (!current(held)) return;
      record = Object.freeze({ ...merged(update), stage: 'completed', state: 'completed' });
    },
    snapshot: (): PublicationObservation => record,
  };
}

export type PublicationObserver = ReturnType<typeof createPublicationObserver>;
