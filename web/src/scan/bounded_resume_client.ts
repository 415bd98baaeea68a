// The page's client of the core's bounded resume commands. A saved packed scan stays in the
// core; the client admits it as a plan, takes a few reserved candidates at a time, probes them,
// commits their observations and gives back what it did not finish. Every reply is checked
// against its exact member set and bounds (by the command map) and against the plan and the
// request (here) before anything is believed: a reply that breaks a rule is refused as a whole,
// and every refusal is recorded as a diagnostic.
import {
  callNative, isReplyRefusal, requestNative, type CommandArgs, type CommandName, type CommandReply, type NativeBridge,
} from '../native/bridge';
import type { CatalogSource } from '../records/catalog_document';
import type { Observation } from '../sources/stream_check';
import {
  COMMIT_WINDOW,
  isOpaqueToken,
  jsonBytes,
  MESSAGE_BYTES,
  PLAIN_COMMIT_LIMIT,
  REFUSED,
  TAKE_LIMIT,
  validatePlan,
  type CommitReceipt,
  type CommitWindow,
  type ResumeCandidate,
  type ResumeCounts,
  type ResumePlan,
  type ResumeRevisions,
  type ResumeSourcePolicy,
  type TakeReply,
  type TakeTiming,
} from '../native/resume_replies';

export {
  COMMIT_WINDOW,
  isOpaqueToken,
  jsonBytes,
  MESSAGE_BYTES,
  PLAIN_COMMIT_LIMIT,
  readCapabilities,
  REFUSED,
  TAKE_LIMIT,
  TAKE_TIMING,
  validatePlan,
  withoutNulls,
  type CommitReceipt,
  type CommitWindow,
  type ResumeCandidate,
  type ResumeCandidateChannel,
  type ResumeCounts,
  type ResumeNormalization,
  type ResumePlan,
  type ResumeRevisions,
  type ResumeSourcePolicy,
  type TakeReply,
  type TakeRow,
  type TakeTiming,
} from '../native/resume_replies';

const ADMISSION_CLOSED = 'Scan could not continue. Native admission has closed.';

export const RESERVATION_LIMIT = 256;

/** A closed admission: the plan could not be opened, or it was given up. */
export class ScanAdmissionClosedError extends Error {
  constructor(message = ADMISSION_CLOSED, options?: { cause?: unknown }) {
    super(message, options);
    this.name = 'ScanAdmissionClosedError';
  }
}

/** A refusal of the core, with its classified code. */
export class BoundedNativeRefusal extends Error {
  constructor(readonly command: CommandName, readonly code: string, readonly refusal: unknown) {
    super('Saved scan could not continue. Saved channels are kept.');
    this.name = 'BoundedNativeRefusal';
  }
}

export interface CommitRequest {
  expectedRevisions: ResumeRevisions;
  observations: Array<{ candidateIndex: number; observation: Observation }>;
  publicationIndices: number[];
}

export type ClientStage = 'native-dispatch' | 'native-refusal' | 'response-accepted' | 'response-validation' | 'local-validation';
export interface ClientDiagnostic { command: CommandName; stage: ClientStage; code: string | null }

// ---------------------------------------------------------------------------------------------
// What a checked reply must say of the plan and the request it answers

function check(ok: boolean): asserts ok {
  if (!ok) throw new Error(REFUSED);
}

/** An observation of `candidate`, made on the plan's `platform`. */
export function candidateObservation(observation: Observation, candidate: ResumeCandidate, platform: string): Observation {
  check(observation.channelId === candidate.key && observation.sourceId === candidate.sourceId &&
    observation.fingerprint === candidate.sourceFingerprint && observation.platform === platform);
  return observation;
}

/** A take reply of `plan`: within the request's limit, clear of the origins it blocked, of the plan's candidates. */
export function readTakeReply(reply: TakeReply, plan: ResumePlan, limit: number, blockedOrigins: readonly string[]): TakeReply {
  check(reply.planId === plan.planId && reply.rows.length <= limit);
  check(!reply.capacityBlocked || plan.commitWindow !== undefined);
  check(reply.coolingDelayMs === undefined || plan.takeTiming !== undefined);
  const policies = new Map(plan.sourcePolicies.map((policy) => [policy.sourceId, policy]));
  const blocked = new Set(blockedOrigins);
  for (const row of reply.rows) {
    const { candidate } = row;
    check(row.candidateIndex < plan.counts.total && !blocked.has(row.originToken));
    check(candidate.sessionRevision === plan.sessionRevision && policies.get(candidate.sourceId)?.fingerprint === candidate.sourceFingerprint);
    if (row.observation) candidateObservation(row.observation, candidate, plan.platform);
  }
  return reply;
}

/** A receipt of `plan`, naming no more indices than one of its commits may carry. */
export function readReceipt(receipt: CommitReceipt, plan: ResumePlan): CommitReceipt {
  const max = commitLimit(plan);
  check(receipt.planId === plan.planId && receipt.acknowledgedIndices.length <= max && receipt.publicationIndices.length <= max);
  return receipt;
}

export const commitLimit = (plan: Pick<ResumePlan, 'commitWindow'>) =>
  plan.commitWindow ? COMMIT_WINDOW.maxObservations : PLAIN_COMMIT_LIMIT;

/**
 * What every receipt must say of the commit it answers: the sent indices and publications
 * exactly, the catalog revision expected or one above, health not below, the checkpoint
 * exactly one above.
 */
export function receiptMatchesCommit(receipt: CommitReceipt, sent: CommitRequest): boolean {
  const sameSet = (a: readonly number[], b: readonly number[]) => a.length === b.length && new Set([...a, ...b]).size === a.length;
  const expected = sent.expectedRevisions;
  const catalog = BigInt(receipt.catalogRevision) - BigInt(expected.catalogRevision);
  return sameSet(receipt.acknowledgedIndices, sent.observations.map((o) => o.candidateIndex)) &&
    sameSet(receipt.publicationIndices, sent.publicationIndices) &&
    (catalog === 0n || catalog === 1n) &&
    BigInt(receipt.healthRevision) >= BigInt(expected.healthRevision) &&
    BigInt(receipt.checkpointRevision) === BigInt(expected.checkpointRevision) + 1n;
}

/**
 * The worker's full check of a receipt: besides the commit itself, the total kept, the checks
 * and responses grown by exactly the probe rows sent and the publications by those sent.
 */
export function receiptConfirms(
  receipt: CommitReceipt,
  sent: CommitRequest,
  before: { counts: ResumeCounts; revisions: ResumeRevisions },
  probed: { checked: number; responded: number },
): boolean {
  return receiptMatchesCommit(receipt, sent) &&
    receipt.counts.total === before.counts.total &&
    receipt.counts.checked === before.counts.checked + probed.checked &&
    receipt.counts.responded === before.counts.responded + probed.responded &&
    receipt.counts.published === before.counts.published + sent.publicationIndices.length;
}

// ---------------------------------------------------------------------------------------------
// Refusal codes the diagnostics keep as they are

const CLASSIFIED: Record<string, string> = {
  'catalog-': 'cas compact-scope-invalid endpoint-database-failed endpoint-invalid endpoint-invalid-scope endpoint-limit fixture group-database-failed group-invalid group-invalid-category group-invalid-request group-invalid-revision group-preference-limit group-preferences-required group-revision-stale group-selection-stale invalid invalid-channels projection-invalid-scope query-cancelled query-cleanup-failed query-count-limit query-cursor-stale query-database-failed query-encoding-failed query-invalid query-invalid-cursor query-invalid-geography query-invalid-ordinal query-invalid-revision query-projection-stale query-response-limit query-worker-failed revision-exhausted revision-invalid revision-required revision-stale view-revision-exhausted view-revision-stale',
  'health-': 'cas duplicate-record encoding-failed invalid-catalog invalid-evidence invalid-integer invalid-interval invalid-json invalid-record invalid-sample invalid-status invalid-stored-record revision-invalid revision-required revision-stale sqlite-failed stored-target-mismatch target target-invalid target-mismatch target-v1 too-large unsupported-schema',
  'record-': 'array-too-large category-override-limit duplicate-channel duplicate-provider duplicate-source duplicate-url encoding-failed invalid-array invalid-automatic-guide-updates invalid-category-override invalid-content-kind invalid-content-library invalid-field invalid-geography invalid-geography-provenance invalid-http-grant invalid-identity invalid-json invalid-mime invalid-panel invalid-preferences invalid-preferred-region invalid-provider invalid-provider-array invalid-provider-field invalid-provider-http invalid-provider-url invalid-source-kind invalid-source-refresh invalid-url invalid-voice-consent invalid-volume missing-source missing-url orphaned-channel-url provider-limit source-mirror-mismatch too-large unsupported-schema',
  'request-': 'canceled generation-exhausted limit-unverified lock',
  'scan-checkpoint-': 'absent advance-requires-v2 advance-unavailable clear-required continue-required expired full-recheck-empty invalid job-stale policy-stale preferences-required progress-conflict progress-stale revision-exhausted revision-invalid revision-required revision-stale source-not-resumable storage-failed target-validation-limit too-large unpublished-channel',
  'scan-resume-': 'cache-capacity cache-conflict cache-full candidate-stale candidate-too-large clock-invalid commit-invalid commit-stale commit-too-large directory-mismatch header-limit http-grant-required immutable-stale observation-unconfirmed owner-busy owner-closed owner-invalid owner-quarantined page-invalid page-limit plan-invalid plan-quarantined plan-stale plan-unavailable probe-capacity probe-invalid probe-stale probe-unjoined profile-stale progress-conflict projection-entry-too-large projection-invalid projection-stale projection-unavailable publication-unconfirmed random-failed reconcile-invalid registry-lock release-invalid request-invalid stop-unconfirmed take-busy take-invalid work-invalid',
  'source-snapshot-': 'ambiguity-invalid ambiguity-too-large clock-invalid count-coverage-stale count-version-unsupported evidence-stale incomplete invalid order-stale permission-stale retention-limit revision-stale runtime-profile-invalid source-limit source-refused stage-absent too-large version-unsupported',
  'sqlite-': 'backup-failed chunk-backup-dbpage-unavailable chunk-backup-quota chunk-backup-refused create-failed incomplete-archive-bookmark-schema incomplete-archive-schema integrity-failed invalid-archive-bookmarks invalid-geography local-volume-required operation-failed page-size-invalid recovery-failed recovery-inspection-failed recovery-journal-present recovery-unavailable required-database-missing storage-busy busy storage-full storage-stat-invalid unsupported-automatic-guide-updates unsupported-category-overrides unsupported-schema verification-worker-failed',
  'storage-': 'bookmark-invalid bookmark-unavailable choice-busy choice-canceled choice-directory-unavailable choice-invalid-location choice-platform-unavailable choices directory-invalid directory-read-only directory-unavailable explicit-environment-restart-required failed generation-exhausted healthy-switch-refused initializing link-refused lock not-ready read-failed recovery-stop-unconfirmed revision-exhausted revision-invalid startup-already-started startup-obsolete startup-worker-failed unavailable worker-failed writer-lock',
};
const CLASSIFIED_CODES: ReadonlySet<string> = new Set([
  'network-concurrency-limit',
  ...Object.entries(CLASSIFIED).flatMap(([prefix, names]) => names.split(' ').map((name) => prefix + name)),
]);

/** The refusal as diagnostics keep it: a known resume code, or "native-refusal-unclassified". */
export const classifyRefusal = (failure: unknown): string =>
  typeof failure === 'string' && CLASSIFIED_CODES.has(failure) ? failure : 'native-refusal-unclassified';

export const classifiedCodeCount = () => CLASSIFIED_CODES.size;

// ---------------------------------------------------------------------------------------------
// The client

export interface ResumeClientOptions {
  bridge: NativeBridge;
  /** The revisions the plan must be opened against. */
  fence: { catalogRevision: string; checkpointRevision: string };
  onDiagnostic?: (diagnostic: ClientDiagnostic) => void;
  newId?: () => string;
}

export interface ResumeClient {
  capabilities(signal?: AbortSignal): Promise<boolean>;
  admit(signal?: AbortSignal): Promise<ResumePlan>;
  take(planId: string, request: { limit: number; blockedOrigins: string[] }, signal?: AbortSignal): Promise<TakeReply>;
  probe(candidate: ResumeCandidate, signal: AbortSignal | undefined, budgetMs: number, policy: ResumeSourcePolicy): Promise<Observation>;
  commit(planId: string, request: CommitRequest, signal?: AbortSignal): Promise<CommitReceipt>;
  defer(planId: string, reservationIds: string[], signal?: AbortSignal): Promise<void>;
  release(planId: string, reservationIds: string[], signal?: AbortSignal): Promise<void>;
  close(planId: string, signal?: AbortSignal): Promise<void>;
  plan(): ResumePlan | undefined;
  sources(): readonly CatalogSource[];
  /** The last refusal code the core gave, with its command. */
  lastRefusal(): { command: CommandName; code: string } | undefined;
}

export function createResumeClient(options: ResumeClientOptions): ResumeClient {
  const { bridge, fence } = options;
  const newId = options.newId ?? (() => crypto.randomUUID());
  let held: { commitWindow?: CommitWindow; takeTiming?: TakeTiming } = {};
  let plan: ResumePlan | undefined;
  let sources: CatalogSource[] = [];
  let admitted = false;
  let closed = false;
  let refusal: { command: CommandName; code: string } | undefined;
  const report = (command: CommandName, stage: ClientStage, code: string | null = null) => {
    try {
      options.onDiagnostic?.({ command, stage, code });
    } catch {
      // A diagnostics listener never changes a call's outcome.
    }
  };

  function localCheck(command: CommandName, ok: boolean): void {
    if (ok) return;
    report(command, 'local-validation', 'bounded-request-invalid');
    throw new Error(REFUSED);
  }

  async function call<K extends CommandName, T>(command: K, args: Omit<CommandArgs<K>, 'requestId'>, read: (value: CommandReply<K>) => T,
    signal?: AbortSignal, id?: string, durable = false): Promise<T> {
    report(command, 'native-dispatch');
    let value: CommandReply<K>;
    try {
      value = await requestNative(id ? { ...bridge, idFactory: () => id } : bridge, command, args, {
        ...(signal ? { signal } : {}),
        durable,
        failure: (failure) => {
          const code = classifyRefusal(failure);
          refusal = { command, code: typeof failure === 'string' ? failure : code };
          report(command, 'native-refusal', code);
          throw new BoundedNativeRefusal(command, code, failure);
        },
      });
    } catch (error) {
      // The command map refused the reply's members: as invalid a response as one of another plan.
      if (isReplyRefusal(error)) report(command, 'response-validation', 'bounded-response-invalid');
      throw error;
    }
    try {
      const accepted = read(value);
      report(command, 'response-accepted');
      return accepted;
    } catch (error) {
      report(command, 'response-validation', 'bounded-response-invalid');
      throw error;
    }
  }

  const settled = () => undefined;

  function requirePlan(command: CommandName, planId: string): ResumePlan {
    localCheck(command, !closed && plan !== undefined && planId === plan.planId);
    return plan!;
  }

  return {
    async capabilities(signal) {
      const result = await call('scan_resume_capabilities', { windowVersion: 2, takeTimingVersion: 1 }, (capabilities) => capabilities, signal);
      held = { ...(result.commitWindow ? { commitWindow: result.commitWindow } : {}), ...(result.takeTiming ? { takeTiming: result.takeTiming } : {}) };
      return result.bounded;
    },
    async admit(signal) {
      localCheck('open_scan_resume_plan', !admitted && !closed);
      admitted = true;
      const openingId = newId();
      try {
        const request = { schemaVersion: 1, expectedCatalogRevision: fence.catalogRevision, expectedCheckpointRevision: fence.checkpointRevision };
        plan = await call('open_scan_resume_plan', { request }, (opened) => {
          // The plan takes on the capability records the probe announced, and must still hold its rules.
          const validated = validatePlan({ ...opened.plan, ...held });
          sources = opened.sources;
          return validated;
        }, signal, openingId);
        return plan;
      } catch (cause) {
        closed = true;
        plan = undefined;
        // The core may hold the opening; both clean-ups run and neither hides the first failure.
        await callNative(bridge, 'cancel_playlist', { requestId: openingId }).catch(() => undefined);
        await callNative(bridge, 'close_scan_resume_open', { openingRequestId: openingId }).catch(() => undefined);
        throw new ScanAdmissionClosedError(ADMISSION_CLOSED, { cause });
      }
    },
    async take(planId, request, signal) {
      const current = requirePlan('take_scan_resume_candidates', planId);
      const { limit, blockedOrigins } = request;
      localCheck('take_scan_resume_candidates', Number.isSafeInteger(limit) && limit >= 1 && limit <= TAKE_LIMIT &&
        Array.isArray(blockedOrigins) && blockedOrigins.length <= TAKE_LIMIT && new Set(blockedOrigins).size === blockedOrigins.length &&
        blockedOrigins.every((origin) => typeof origin === 'string' && origin.length <= 128));
      const body = {
        schemaVersion: current.commitWindow ? 2 : 1, planId, limit, blockedOrigins: [...blockedOrigins],
        ...(current.takeTiming ? { takeTimingVersion: 1 } : {}),
      };
      return call('take_scan_resume_candidates', { request: body }, (value) => readTakeReply(value, current, limit, blockedOrigins), signal);
    },
    async probe(candidate, signal, budgetMs, policy) {
      const current = plan;
      const own = current?.sourcePolicies.find((p) => p.sourceId === candidate.sourceId && p.fingerprint === candidate.sourceFingerprint);
      localCheck('probe_scan_resume_candidate', !closed && current !== undefined && budgetMs === current.budgetMs && own !== undefined &&
        own.allowHttp === policy.allowHttp && own.sourceId === policy.sourceId && own.fingerprint === policy.fingerprint);
      return call('probe_scan_resume_candidate', { request: { schemaVersion: 1, planId: current!.planId, candidateKey: candidate.key } },
        (observation) => candidateObservation(observation, candidate, current!.platform), signal);
    },
    async commit(planId, request, signal) {
      const current = requirePlan('commit_scan_resume_candidates', planId);
      const { observations, publicationIndices } = request;
      const body = { schemaVersion: current.commitWindow ? 2 : 1, planId, ...request };
      localCheck('commit_scan_resume_candidates', observations.length >= 1 && observations.length <= commitLimit(current) &&
        publicationIndices.length <= observations.length && jsonBytes(body) <= MESSAGE_BYTES);
      const receipt = await call('commit_scan_resume_candidates', { request: body }, (receipt) => readReceipt(receipt, current), signal, undefined, true);
      // The plan follows the receipt and must still hold its own rules.
      plan = validatePlan({ ...current, counts: receipt.counts, revisions: {
        catalogRevision: receipt.catalogRevision, healthRevision: receipt.healthRevision, checkpointRevision: receipt.checkpointRevision,
      } });
      return receipt;
    },
    async defer(planId, reservationIds, signal) {
      await reservations('defer_scan_resume_candidates', planId, reservationIds, signal);
    },
    async release(planId, reservationIds, signal) {
      await reservations('release_scan_resume_candidates', planId, reservationIds, signal);
    },
    async close(planId, signal) {
      requirePlan('close_scan_resume_plan', planId);
      closed = true;
      await call('close_scan_resume_plan', { request: { schemaVersion: 1, planId } }, settled, signal);
    },
    plan: () => plan,
    sources: () => sources,
    lastRefusal: () => refusal,
  };

  async function reservations(command: 'defer_scan_resume_candidates' | 'release_scan_resume_candidates', planId: string, ids: string[], signal?: AbortSignal): Promise<void> {
    requirePlan(command, planId);
    localCheck(command, Array.isArray(ids) && ids.length <= RESERVATION_LIMIT && new Set(ids).size === ids.length &&
      ids.every((id) => isOpaqueToken(id, 128)));
    await call(command, { request: { schemaVersion: 1, planId, reservationIds: [...ids] } }, settled, signal);
  }
}
