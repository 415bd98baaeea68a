// One bounded job that collects a scan's sources again, checks the chosen candidates and asks
// every configured guide for a mapping suggestion per candidate, all against the catalog
// revision the job started on. The job never writes: its result is a review that the scan may
// adopt (and later save like any review) only when it is publishable and still current. One job
// at a time; a new one supersedes the running one after that one's operations settled.
import { admit } from '../records/json_admission';
import { checkEvidence, verdictOf } from '../records/health_record';
import type { ScanReview, ScanSourceEntry } from './scan_engine';
import { observe, type Observation, type ScanCandidate } from '../sources/stream_check';

export interface GuideRef {
  id: string;
  /** What the guide was when it was reviewed; only the guide operations read it. */
  fingerprint: string;
}

export type EnrichmentStatus = 'suggested' | 'ambiguous' | 'unmatched' | 'unavailable';

export interface EnrichmentEntry {
  candidateKey: string;
  guideSourceId: string;
  status: EnrichmentStatus;
  /** Only with `suggested`. */
  guideChannelId?: string;
}

export type PipelinePhase = 'collect' | 'check' | 'enrich' | 'review';

export interface PipelineProgress {
  phase: PipelinePhase;
  completed: number;
  total: number;
}

export interface PipelineHost {
  /** Collects `sources` into a review; `settled` after each source. */
  collect(sources: readonly ScanSourceEntry[], query: string, signal: AbortSignal, settled: (count: number) => void): Promise<ScanReview>;
  /** One candidate's stream check; nothing or a throw is a failed check. */
  probe(candidate: ScanCandidate, signal: AbortSignal): Promise<Observation | undefined>;
  enrich(candidate: ScanCandidate, guides: readonly GuideRef[], signal: AbortSignal): Promise<readonly EnrichmentEntry[]>;
  /** The saved catalog's revision now. */
  revision(): string;
  now(): number;
}

export interface PipelineRequest {
  sources: readonly ScanSourceEntry[];
  guides: readonly GuideRef[];
  query: string;
  platform: string;
  /** `all`, or the keys of the chosen candidates. */
  checks: 'all' | readonly string[];
  /** The chosen candidates as they were reviewed; required with explicit keys. */
  expectedCandidates?: readonly ScanCandidate[];
  deadlineMs: number;
  signal?: AbortSignal;
  progress?: (progress: PipelineProgress) => void;
}

export type PipelineStatus = 'review' | 'requires-selection' | 'stale' | 'failed' | 'canceled';

export interface PipelineResult {
  status: PipelineStatus;
  publishable: boolean;
  catalogRevision: string;
  scan: ScanReview | null;
  observations: Observation[];
  enrichment: EnrichmentEntry[];
  /** Candidates without an observation, or whose check was not made or canceled. */
  allNotCheckedKeys: string[];
  /** Candidates without any enrichment entry. */
  unenrichedKeys: string[];
  error?: string;
  /** The pipeline's own sentence for why a failed job stopped, when it has one. */
  cause?: string;
}

export const PIPELINE_CHECK_LIMIT = 1_000;
export const PIPELINE_DEADLINE_LIMIT_MS = 120_000;
export const ENRICHMENT_BYTE_LIMIT = 20_971_520;
const CONCURRENCY = 4;
const SOURCE_LIMIT = 100;
const GUIDE_LIMIT = 100;
const STATUSES: readonly EnrichmentStatus[] = ['suggested', 'ambiguous', 'unmatched', 'unavailable'];

export const PIPELINE_TEXTS = {
  metadata: 'Collection pipeline metadata is invalid.',
  scope: 'Collection pipeline scope or deadline is invalid.',
  sourcesRepeated: 'Collection sources are repeated.',
  guidesRepeated: 'Registered guides are repeated.',
  tooManyChecks: 'Select at most 1,000 distinct candidates to check.',
  snapshots: 'Selected checks require their exact reviewed candidate snapshots.',
  restarting: 'Collection is already restarting. Wait for cancellation to finish.',
  requiresSelection: 'Select at most 1,000 candidates before checking. No subset was sampled.',
  selectionObsolete: 'Collection check selection is obsolete.',
  probeOwnership: 'Probe ownership is obsolete.',
  probeEvidence: 'Probe evidence is invalid.',
  probeNotAdmitted: 'Probe evidence was not admitted.',
  enrichmentBudget: 'Guide enrichment exceeds its metadata budget.',
  revisionChanged: 'Collection pipeline revision changed.',
  deadline: 'Collection reached its deadline. Completed checks are retained for review; scan again before saving.',
  stale: 'The catalog changed during collection. Scan again before saving.',
  failed: 'Collection could not finish safely. Previous channels and guide data were retained.',
  canceled: 'Collection was canceled after its owned operations settled.',
  deadlineCleanup: 'Collection deadline cleanup failed. Scan again before saving.',
  lifecycle: 'Collection lifecycle could not finish safely. Previous data was retained.',
  notStaged: 'This collection job is incomplete or obsolete. Scan again before saving.',
} as const;

const OWN_TEXTS = new Set<string>(Object.values(PIPELINE_TEXTS));

/** Why a job stopped early; used as the abort reason its operations see. */
class PipelineStop extends Error {
  constructor(readonly kind: 'stale' | 'deadline' | 'canceled') {
    super(kind === 'stale' ? PIPELINE_TEXTS.revisionChanged : kind === 'deadline' ? 'Collection deadline reached.' : 'Collection canceled.');
    this.name = 'AbortError';
  }
}

const isAbort = (error: unknown) => (error instanceof DOMException || error instanceof Error) && error.name === 'AbortError';

// Texts that travel with a job: bounded, without control characters, and naming no address.
const plainText = (value: unknown, max: number, allowEmpty = false): value is string =>
  typeof value === 'string' && value.length <= max && (allowEmpty || value.trim() !== '') &&
  !/[\u0000-\u001f\u007f]/.test(value) && !/https?:\/\//i.test(value);

/** Throws the first rule `request` breaks; nothing has run yet when it does. */
export function validatePipelineRequest(request: PipelineRequest): void {
  const { sources, guides, checks, expectedCandidates } = request;
  if (!Array.isArray(sources) || !Array.isArray(guides) || (checks !== 'all' && !Array.isArray(checks)) ||
    !plainText(request.query, 256, true) || !plainText(request.platform, 256) ||
    sources.some((entry) => !plainText(entry?.source?.id, 256) || !plainText(entry.fingerprint, 256)) ||
    guides.some((guide) => !plainText(guide?.id, 256) || !plainText(guide.fingerprint, 256)) ||
    (checks !== 'all' && checks.some((key) => !plainText(key, 256)))) {
    throw new Error(PIPELINE_TEXTS.metadata);
  }
  const { deadlineMs } = request;
  if (sources.length < 1 || sources.length > SOURCE_LIMIT || guides.length > GUIDE_LIMIT ||
    !Number.isSafeInteger(deadlineMs) || deadlineMs < 1 || deadlineMs > PIPELINE_DEADLINE_LIMIT_MS) {
    throw new Error(PIPELINE_TEXTS.scope);
  }
  if (new Set(sources.map((entry) => entry.source.id)).size !== sources.length) throw new Error(PIPELINE_TEXTS.sourcesRepeated);
  if (new Set(guides.map((guide) => guide.id)).size !== guides.length) throw new Error(PIPELINE_TEXTS.guidesRepeated);
  if (checks === 'all') return;
  const keys = new Set(checks);
  if (checks.length > PIPELINE_CHECK_LIMIT || keys.size !== checks.length) throw new Error(PIPELINE_TEXTS.tooManyChecks);
  const expected = expectedCandidates ?? [];
  if (expected.length !== keys.size || new Set(expected.map((candidate) => candidate.key)).size !== keys.size ||
    expected.some((candidate) => !keys.has(candidate.key))) {
    throw new Error(PIPELINE_TEXTS.snapshots);
  }
}

/** Throws unless `result` may be saved now: publishable, in review and of the current revision. */
export function admitForSaving(result: PipelineResult, currentRevision: string): PipelineResult & { scan: ScanReview } {
  if (!result.publishable || result.status !== 'review' || result.scan === null || result.catalogRevision !== currentRevision) {
    throw new Error(PIPELINE_TEXTS.notStaged);
  }
  return result as PipelineResult & { scan: ScanReview };
}

/** A candidate compared with its reviewed snapshot; the key order of the records does not matter. */
export function sameCandidate(a: ScanCandidate, b: ScanCandidate): boolean {
  const canonical = (value: unknown): unknown => {
    if (Array.isArray(value)) return value.map(canonical);
    if (typeof value !== 'object' || value === null) return value;
    return Object.fromEntries(Object.keys(value).sort().map((key) => [key, canonical((value as Record<string, unknown>)[key])]));
  };
  return JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));
}

/** A probe's observation checked against the candidate, platform and time of this check. */
function admitObservation(value: unknown, candidate: ScanCandidate, platform: string, started: number, ended: number): Observation {
  const returned = value as Partial<Observation> | null;
  if (typeof returned !== 'object' || returned === null || returned.channelId !== candidate.key ||
    returned.sourceId !== candidate.sourceId || returned.fingerprint !== candidate.sourceFingerprint) {
    throw new Error(PIPELINE_TEXTS.probeOwnership);
  }
  let evidence;
  try {
    evidence = checkEvidence(returned.evidence);
  } catch {
    throw new Error(PIPELINE_TEXTS.probeEvidence);
  }
  const { observedAt } = returned;
  if (returned.platform !== platform || !Number.isSafeInteger(observedAt) || observedAt! < started || observedAt! > ended ||
    returned.verdict !== verdictOf(evidence)) {
    throw new Error(PIPELINE_TEXTS.probeNotAdmitted);
  }
  return observe(candidate, platform, observedAt!, evidence);
}

/** The host's entries for one candidate, or a throw when they are not one valid entry per guide at most. */
function admitEntries(value: unknown, candidate: ScanCandidate, guides: readonly GuideRef[]): EnrichmentEntry[] {
  if (!Array.isArray(value)) throw new Error('Guide enrichment is invalid.');
  const known = new Set(guides.map((guide) => guide.id));
  const seen = new Set<string>();
  return value.map((raw: Partial<EnrichmentEntry>) => {
    const suggested = raw?.status === 'suggested';
    if (raw?.candidateKey !== candidate.key || !known.has(raw.guideSourceId!) || seen.has(raw.guideSourceId!) ||
      !STATUSES.includes(raw.status!) || (suggested ? !plainText(raw.guideChannelId, 16_384) : raw.guideChannelId !== undefined)) {
      throw new Error('Guide enrichment is invalid.');
    }
    seen.add(raw.guideSourceId!);
    const entry: EnrichmentEntry = { candidateKey: candidate.key, guideSourceId: raw.guideSourceId!, status: raw.status! };
    if (suggested) entry.guideChannelId = raw.guideChannelId!;
    return entry;
  });
}

/**
 * Runs `work` over `items` at most four at a time. The first failure (or an abort of `signal`)
 * stops the others; it answers only after every started operation settled, then throws that failure.
 */
async function settleEach<T>(items: readonly T[], signal: AbortSignal, work: (item: T, signal: AbortSignal) => Promise<void>): Promise<void> {
  const pool = new AbortController();
  const forward = () => pool.abort(signal.reason);
  signal.addEventListener('abort', forward, { once: true });
  if (signal.aborted) forward();
  let next = 0;
  let failure: { error: unknown } | undefined;
  const runner = async () => {
    while (!pool.signal.aborted && next < items.length) {
      const item = items[next]!;
      next += 1;
      try {
        await work(item, pool.signal);
      } catch (error) {
        failure ??= { error };
        pool.abort(error);
      }
    }
  };
  try {
    await Promise.all(Array.from({ length: Math.min(CONCURRENCY, items.length) }, runner));
  } finally {
    signal.removeEventListener('abort', forward);
  }
  if (failure) throw failure.error;
  if (pool.signal.aborted) throw pool.signal.reason;
}

interface Job {
  controller: AbortController;
  done: Promise<PipelineResult>;
}

export class CollectionPipeline {
  readonly #host: PipelineHost;
  #job: Job | undefined;
  #restarting = false;

  constructor(host: PipelineHost) {
    this.#host = host;
  }

  /** Runs one job; a running one is canceled first, and a start during that restart is refused. */
  async run(request: PipelineRequest): Promise<PipelineResult> {
    validatePipelineRequest(request);
    if (this.#restarting) throw new Error(PIPELINE_TEXTS.restarting);
    if (this.#job) {
      this.#restarting = true;
      try {
        await this.cancel();
      } finally {
        this.#restarting = false;
      }
    }
    const controller = new AbortController();
    const job: Job = { controller, done: this.#execute(request, controller) };
    this.#job = job;
    try {
      return await job.done;
    } finally {
      if (this.#job === job) this.#job = undefined;
    }
  }

  /** Aborts the running job and answers once its operations settled. */
  async cancel(): Promise<void> {
    const job = this.#job;
    if (!job) return;
    job.controller.abort(new PipelineStop('canceled'));
    await job.done.catch(() => undefined);
  }

  async #execute(request: PipelineRequest, controller: AbortController): Promise<PipelineResult> {
    const host = this.#host;
    const { signal } = controller;
    const catalogRevision = host.revision();
    const cancel = () => controller.abort(new PipelineStop('canceled'));
    request.signal?.addEventListener('abort', cancel, { once: true });
    if (request.signal?.aborted) cancel();
    const timer = setTimeout(() => controller.abort(new PipelineStop('deadline')), request.deadlineMs);
    const state: JobState = { scan: null, observations: new Map(), enrichment: [], unsettled: false, catalogRevision };
    try {
      await this.#steps(request, state, signal);
      return resultOf(state, 'review');
    } catch (error) {
      return failureOf(state, signal.aborted ? signal.reason : error);
    } finally {
      clearTimeout(timer);
      request.signal?.removeEventListener('abort', cancel);
    }
  }

  async #steps(request: PipelineRequest, state: JobState, signal: AbortSignal): Promise<void> {
    const host = this.#host;
    const report = (phase: PipelinePhase, completed: number, total: number) => request.progress?.({ phase, completed, total });
    // Every step starts and ends on the job's catalog revision.
    const fence = (stepSignal: AbortSignal = signal) => {
      if (host.revision() !== state.catalogRevision) throw new PipelineStop('stale');
      if (stepSignal.aborted) throw stepSignal.reason;
    };

    fence();
    report('collect', 0, request.sources.length);
    let scan: ScanReview;
    try {
      scan = await host.collect(request.sources, request.query, signal, (count) => report('collect', count, request.sources.length));
    } catch (error) {
      if (signal.aborted) throw signal.reason;
      throw error;
    }
    fence();
    if (scan.status !== 'completed') throw new Error(PIPELINE_TEXTS.failed);
    state.scan = scan;

    const chosen = this.#choose(request, scan);
    if (chosen === 'requires-selection') throw new SelectionRequired();

    report('check', 0, chosen.length);
    await settleEach(chosen, signal, async (candidate, stepSignal) => {
      fence(stepSignal);
      state.observations.set(candidate.key, await this.#check(candidate, request.platform, stepSignal, state));
      fence(stepSignal);
      report('check', state.observations.size, chosen.length);
    });

    if (request.guides.length > 0) {
      let bytes = 2;
      let enriched = 0;
      report('enrich', 0, chosen.length);
      await settleEach(chosen, signal, async (candidate, stepSignal) => {
        fence(stepSignal);
        const entries = await this.#enrich(candidate, request.guides, stepSignal, state);
        fence(stepSignal);
        for (const entry of entries) {
          bytes += admit(entry, ENRICHMENT_BYTE_LIMIT) + 1;
          if (bytes > ENRICHMENT_BYTE_LIMIT) throw new Error(PIPELINE_TEXTS.enrichmentBudget);
        }
        state.enrichment.push(...entries);
        enriched += 1;
        report('enrich', enriched, chosen.length);
      });
    }
    fence();
    report('review', 1, 1);
  }

  #choose(request: PipelineRequest, scan: ScanReview): ScanCandidate[] | 'requires-selection' {
    if (request.checks === 'all') return scan.candidates.length > PIPELINE_CHECK_LIMIT ? 'requires-selection' : [...scan.candidates];
    const fresh = new Map(scan.candidates.map((candidate) => [candidate.key, candidate]));
    const expected = new Map((request.expectedCandidates ?? []).map((candidate) => [candidate.key, candidate]));
    return request.checks.map((key) => {
      const candidate = fresh.get(key);
      if (!candidate || !sameCandidate(candidate, expected.get(key)!)) throw new Error(PIPELINE_TEXTS.selectionObsolete);
      return candidate;
    });
  }

  // A failed check is evidence; only an operation that fails after being told to stop is not.
  async #check(candidate: ScanCandidate, platform: string, signal: AbortSignal, state: JobState): Promise<Observation> {
    const started = this.#host.now();
    let returned: Observation | undefined;
    try {
      returned = await this.#host.probe(candidate, signal);
    } catch (error) {
      if (signal.aborted) throw this.#stopped(error, signal, state);
    }
    if (signal.aborted) throw signal.reason;
    const ended = this.#host.now();
    return returned === undefined
      ? observe(candidate, platform, ended, { kind: 'network-failure' })
      : admitObservation(returned, candidate, platform, started, ended);
  }

  // A failed or invalid enrichment answers `unavailable` for every guide.
  async #enrich(candidate: ScanCandidate, guides: readonly GuideRef[], signal: AbortSignal, state: JobState): Promise<EnrichmentEntry[]> {
    try {
      const entries = admitEntries(await this.#host.enrich(candidate, guides, signal), candidate, guides);
      if (signal.aborted) throw signal.reason;
      return entries;
    } catch (error) {
      if (signal.aborted) throw this.#stopped(error, signal, state);
      return guides.map((guide) => ({ candidateKey: candidate.key, guideSourceId: guide.id, status: 'unavailable' }));
    }
  }

  // The job's own stop settles an operation; any other failure after it means it did not settle cleanly.
  #stopped(error: unknown, signal: AbortSignal, state: JobState): unknown {
    if (!isAbort(error) && error !== signal.reason) state.unsettled = true;
    return signal.reason;
  }
}

class SelectionRequired extends Error {}

interface JobState {
  catalogRevision: string;
  scan: ScanReview | null;
  observations: Map<string, Observation>;
  enrichment: EnrichmentEntry[];
  /** An operation failed instead of settling as canceled once the job was stopped. */
  unsettled: boolean;
}

function resultOf(state: JobState, status: PipelineStatus, error?: string, cause?: string): PipelineResult {
  const candidates = state.scan?.candidates ?? [];
  const order = new Map(candidates.map((candidate, index) => [candidate.key, index]));
  const enrichment = [...state.enrichment].sort((a, b) => a.guideSourceId === b.guideSourceId
    ? (a.guideChannelId ?? '') < (b.guideChannelId ?? '') ? -1 : (a.guideChannelId ?? '') > (b.guideChannelId ?? '') ? 1
      : order.get(a.candidateKey)! - order.get(b.candidateKey)!
    : a.guideSourceId < b.guideSourceId ? -1 : 1);
  const enrichedKeys = new Set(enrichment.map((entry) => entry.candidateKey));
  const notChecked = (key: string) => {
    const verdict = state.observations.get(key)?.verdict;
    return verdict === undefined || verdict === 'NotChecked' || verdict === 'Canceled';
  };
  const result: PipelineResult = {
    status,
    publishable: status === 'review' && error === undefined,
    catalogRevision: state.catalogRevision,
    scan: state.scan,
    observations: candidates.flatMap((candidate) => state.observations.get(candidate.key) ?? []),
    enrichment,
    allNotCheckedKeys: candidates.filter((candidate) => notChecked(candidate.key)).map((candidate) => candidate.key),
    unenrichedKeys: candidates.filter((candidate) => !enrichedKeys.has(candidate.key)).map((candidate) => candidate.key),
  };
  if (error !== undefined) result.error = error;
  if (cause !== undefined) result.cause = cause;
  return result;
}

function failureOf(state: JobState, reason: unknown): PipelineResult {
  if (reason instanceof SelectionRequired) return resultOf(state, 'requires-selection', PIPELINE_TEXTS.requiresSelection);
  if (reason instanceof PipelineStop) {
    if (reason.kind === 'stale') return resultOf(state, 'stale', PIPELINE_TEXTS.stale);
    if (reason.kind === 'deadline') {
      if (state.unsettled) return resultOf(state, 'failed', PIPELINE_TEXTS.deadlineCleanup);
      // What was checked in time stays reviewable, but never as something to save.
      return resultOf(state, state.scan ? 'review' : 'failed', PIPELINE_TEXTS.deadline);
    }
    return state.unsettled ? resultOf(state, 'failed', PIPELINE_TEXTS.lifecycle) : resultOf(state, 'canceled', PIPELINE_TEXTS.canceled);
  }
  const message = reason instanceof Error ? reason.message : '';
  return resultOf(state, 'failed', PIPELINE_TEXTS.failed, OWN_TEXTS.has(message) ? message : undefined);
}
