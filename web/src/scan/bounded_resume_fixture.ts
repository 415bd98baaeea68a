// Records of a bounded resume in the shapes the core answers, for the resume tests.
import type { CommitReceipt, ResumePlan, TakeRow } from './bounded_resume_client';
import { COMMIT_WINDOW, TAKE_TIMING } from './bounded_resume_client';
import { createResumeWorkerSide } from './bounded_resume_worker';
import type { Observation } from '../sources/stream_check';
import { WorkerDouble } from '../native/worker_double';

/** The real worker side, reached through structured clones as a background worker would be. */
export class LoopbackWorker extends WorkerDouble {
  readonly side = createResumeWorkerSide((message) => queueMicrotask(() => this.reply(structuredClone(message))));
  postMessage(message: unknown) {
    const copy = structuredClone(message);
    queueMicrotask(() => this.side.handle(copy));
  }
}

export const HASH = 'a'.repeat(64);
export const SOURCE = { id: 's', name: 'List', location: 'https://list.test/a.m3u', kind: 'url', allowHttp: false };

/** The plan as `open_scan_resume_plan` answers it. */
export function openedPlan(total = 4, change: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    schemaVersion: 1, planId: 'plan-1', jobId: 'job-1', reviewDigest: HASH, sessionRevision: 'session-1', query: '',
    createdAtMs: 1, platform: 'windows', observerProfile: 'profile', budgetMs: 20_000,
    sourcePolicies: [{ definitionFingerprint: HASH, capturedFingerprint: 'fp', source: SOURCE }],
    counts: { total, checked: 0, responded: 0, published: 0 },
    normalization: { entries: total, uniqueTargets: total, duplicates: 0 },
    revisions: { catalogRevision: '5', healthRevision: '3', checkpointRevision: '7' },
    ...change,
  };
}

/** The same plan as the client holds it, with or without the capability records. */
export function clientPlan(total = 4, windowed = true): ResumePlan {
  const { sourcePolicies: _, ...rest } = openedPlan(total);
  return {
    ...(rest as unknown as ResumePlan),
    sourcePolicies: [{ sourceId: 's', fingerprint: 'fp', allowHttp: false }],
    ...(windowed ? { commitWindow: COMMIT_WINDOW, takeTiming: TAKE_TIMING } : {}),
  };
}

export function observationOf(key: string, verdict: 'Reachable' | 'TemporaryUnavailable' | 'NotChecked' = 'Reachable'): Observation {
  const evidence = verdict === 'Reachable' ? { kind: 'http' as const, status: 200, contentRecognized: true }
    : verdict === 'NotChecked' ? { kind: 'not-checked' as const } : { kind: 'http' as const, status: 404 };
  return { channelId: key, sourceId: 's', fingerprint: 'fp', platform: 'windows', observedAt: 10, evidence, verdict };
}

/** Row `index` of a take reply; `origin` defaults to one origin per candidate. */
export function takeRow(index: number, change: Partial<TakeRow> & { origin?: string } = {}): TakeRow {
  const { origin, ...rest } = change;
  return {
    candidateIndex: index,
    candidate: {
      key: `key-${index}`, sourceId: 's', sourceFingerprint: 'fp', sessionRevision: 'session-1',
      channel: { sourceId: 's', name: `Channel ${index}`, category: 'News', urls: [`https://media${index}.test/live.m3u8`] },
    },
    work: 'probe', originToken: origin ?? `origin-${index}`, reservationId: `reservation-${index}`,
    ...rest,
  };
}

export function receiptFor(
  plan: Pick<ResumePlan, 'planId' | 'revisions' | 'counts'>,
  indices: number[],
  published: number[],
  counts: Partial<CommitReceipt['counts']> = {},
): CommitReceipt {
  return {
    committed: true, planId: plan.planId,
    catalogRevision: String(BigInt(plan.revisions.catalogRevision) + (published.length > 0 ? 1n : 0n)),
    healthRevision: String(BigInt(plan.revisions.healthRevision) + 1n),
    checkpointRevision: String(BigInt(plan.revisions.checkpointRevision) + 1n),
    acknowledgedIndices: indices, publicationIndices: published, counts: { ...plan.counts, ...counts },
  };
}
