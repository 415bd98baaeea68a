// Stream checks through the core: a source is inspected before it is parsed, and each scan
// candidate's first address is checked with the core's media inspection, whose receipt becomes
// evidence. The check run checks a review's candidates with bounded concurrency and never more
// than one request per origin at a time; a failed check is evidence, never a failed run.
import { boundedText, requestNative, type NativeBridge } from '../native/bridge';
import { HealthRefusal, RECEIPT_INVALID, type MediaReceipt } from '../native/address_reading_replies';
import { verifyOwnedCheckSnapshot } from '../records/json_admission';
import { nativeHealthCommand, type HealthInspector } from './health_probe';
import { checkEvidence, isCheckBudget, responded, verdictOf, type Evidence, type Observation } from '../records/health_record';
import { FAILURE_CODES, InspectionFailure, type HealthInspection } from './probe_reply';
import type { ChannelCandidate } from './playlist';
import type { SourceInspection } from './source_collector';

export type { Observation } from '../records/health_record';

/** `inspect_source` in the installed application; an abort cancels the request. */
export function nativeSourceInspector(bridge: NativeBridge) {
  return (location: string, allowHttp: boolean, signal?: AbortSignal): Promise<SourceInspection> =>
    requestNative(bridge, 'inspect_source', { url: location, allowHttp }, {
      ...(signal ? { signal } : {}),
      failure: (failure) => {
        const status = httpStatusOf(failure);
        throw status === undefined ? new InspectionFailure(typeof failure === 'string' ? failure : 'network-failure')
          : new InspectionFailure('http', status);
      },
    });
}

// An HTTP refusal comes as "http-NNN" or as the fetch error record with its status.
function httpStatusOf(failure: unknown): number | undefined {
  if (typeof failure === 'string') {
    const match = /^http-([0-9]{3})$/.exec(failure);
    return match ? Number(match[1]) : undefined;
  }
  if (typeof failure === 'object' && failure !== null) {
    const status = (failure as Record<string, unknown>)['status'];
    return Number.isInteger(status) ? (status as number) : undefined;
  }
  return undefined;
}

// ---------------------------------------------------------------------------------------------
// Media inspection

/** Turns a checked media receipt of the request `requestId` into an inspection result, or throws its failure. */
export function readMediaReceipt(receipt: MediaReceipt, requestId: string): HealthInspection {
  if (receipt.requestId !== requestId) throw new HealthRefusal(RECEIPT_INVALID);
  const { status, reasonCode, httpStatus: http, retryAfter } = receipt;
  const success = (code: number) => code >= 200 && code <= 299;
  if (status === 'unavailable' && (http === undefined || success(http))) {
    throw new InspectionFailure(FAILURE_CODES.has(reasonCode) ? reasonCode : 'network-failure');
  }
  const result: HealthInspection = { status: status === 'resources-responded' ? 200 : (http ?? 200) };
  if (success(result.status)) result.kind = status === 'resources-responded' ? 'media' : 'unsupported';
  if (retryAfter !== undefined) result.retryAfter = retryAfter;
  return result;
}

/** The evidence a media inspection's outcome amounts to. */
export function evidenceOfInspection(outcome: { ok: true; value: HealthInspection } | { ok: false; error: unknown; aborted: boolean; offline?: boolean }): Evidence {
  if (outcome.ok) {
    const { status, kind } = outcome.value;
    if (status < 200 || status > 299) return { kind: 'http', status };
    if (kind === 'hls' || kind === 'media') return { kind: 'http', status, contentRecognized: true };
    return { kind: 'unsupported' };
  }
  if (outcome.aborted) return { kind: 'canceled' };
  const { error } = outcome;
  if ((error instanceof InspectionFailure && error.code === 'timeout') || (error instanceof DOMException && error.name === 'TimeoutError')) {
    return { kind: 'timeout' };
  }
  return outcome.offline ? { kind: 'local-network-unavailable' } : { kind: 'network-failure' };
}

/** One address's media inspection within the budget; the signal is the paced one. */
export type MediaInspector = (address: string, allowHttp: boolean, signal: AbortSignal, budgetMs: number) => Promise<HealthInspection>;

interface PacedProbeOptions {
  /** Runs the inspection inside the probe pacing (one per origin, held back while playing). */
  pace?: <T>(address: string, signal: AbortSignal | undefined, work: (signal: AbortSignal) => Promise<T>) => Promise<T>;
  offline?: () => boolean;
}

interface NativeProbeOptions extends PacedProbeOptions {
  bridge: NativeBridge;
  /** Sees every receipt of an inspection that was not aborted, once its members are checked and before it is compared with the request. */
  onReceipt?: (value: MediaReceipt) => void;
}

/** Either the core's media inspection through `bridge`, or another inspector (the page's own in browser mode). */
export type MediaProbeOptions = NativeProbeOptions | (PacedProbeOptions & { inspect: MediaInspector });

/**
 * `inspect_media_resources` in the installed application, through the health inspection runner
 * (budget, timer and cancellation as for a health check); its receipt checked against the request.
 */
export function nativeMediaInspector(options: Pick<NativeProbeOptions, 'bridge' | 'onReceipt'>): HealthInspector {
  return nativeHealthCommand(options.bridge, 'inspect_media_resources', (reply, requestId) => {
    options.onReceipt?.(reply);
    return readMediaReceipt(reply, requestId);
  });
}

/** Stream evidence for one address: a media inspection inside the pacing, its outcome as evidence. */
export function createMediaEvidenceProbe(options: MediaProbeOptions) {
  const pace = options.pace ?? ((_address, signal, work) => work(signal ?? new AbortController().signal));
  const inspect = 'inspect' in options ? options.inspect : nativeMediaInspector(options);
  return async (address: string, allowHttp: boolean, signal: AbortSignal | undefined, budgetMs: number): Promise<Evidence> => {
    if (!isCheckBudget(budgetMs)) throw new Error('Choose a 20, 45 or 60 second health check budget.');
    try {
      const value = await pace(address, signal, (paced) => inspect(address, allowHttp, paced, budgetMs));
      return evidenceOfInspection({ ok: true, value });
    } catch (error) {
      return evidenceOfInspection({ ok: false, error, aborted: signal?.aborted === true, offline: options.offline?.() === true });
    }
  };
}

// ---------------------------------------------------------------------------------------------
// The channel check run

export interface ScanCandidate {
  key: string;
  sourceId: string;
  sourceFingerprint: string;
  sessionRevision: string;
  channel: ChannelCandidate;
}

export interface ScanReviewScope {
  status: 'completed' | 'canceled';
  sessionRevision: string;
  candidates: readonly ScanCandidate[];
}

export interface CheckProgress {
  done: number;
  total: number;
  responded: number;
  observation?: Observation;
}

export interface CheckRunOptions {
  probe: (candidate: ScanCandidate, signal: AbortSignal, budgetMs: number) => Promise<Observation | undefined>;
  platform: string;
  budgetMs?: number;
  maxConcurrency?: number;
  onObservation?: (candidate: ScanCandidate, observation: Observation) => void | Promise<void>;
  progress?: (progress: CheckProgress) => void;
  signal?: AbortSignal;
  now?: () => number;
  /** Per source: the grant its checks run under; candidates with a policy may reuse results. */
  sourcePolicies?: readonly SourcePolicy[];
}

export interface SourcePolicy {
  sourceId: string;
  fingerprint: string;
  allowHttp: boolean;
  headers?: Readonly<Record<string, string>>;
}

export interface CheckRunResult {
  observations: Observation[];
  eligibleKeys: string[];
}

const SCOPE_INVALID = 'Automatic channel check scope is invalid or exceeds 100,000 channels.';
const OWNERSHIP_INVALID = 'Automatic channel check candidate ownership is invalid.';
const CANCEL_UNCONFIRMED = 'Channel check cancellation could not be confirmed.';

const identityText = (text: unknown) => boundedText(text, 256) && !/https?:\/\//i.test(text);

/** An observation of `candidate` made from `evidence`; the verdict is derived. */
export function observe(candidate: ScanCandidate, platform: string, observedAt: number, evidence: Evidence): Observation {
  return observation({ channelId: candidate.key, sourceId: candidate.sourceId, fingerprint: candidate.sourceFingerprint }, platform, observedAt, evidence);
}

function observation(target: ObservationTarget, platform: string, observedAt: number, evidence: Evidence): Observation {
  const checked = checkEvidence(evidence);
  if (!identityText(target.channelId) || !identityText(target.sourceId) || !identityText(target.fingerprint) ||
    !identityText(platform) || !Number.isSafeInteger(observedAt) || observedAt < 0) {
    throw new Error('Health identity or observation metadata is invalid.');
  }
  const { channelId, sourceId, fingerprint } = target;
  return { channelId, sourceId, fingerprint, platform, observedAt, evidence: checked, verdict: verdictOf(checked) };
}

/**
 * A probe's own observation, taken as new when it was made during this check, on this
 * platform, of this candidate, from valid evidence; throws the rule it breaks otherwise.
 */
export function acceptReturnedObservation(
  returned: Observation,
  candidate: ScanCandidate,
  platform: string,
  started: number,
  ended: number,
): Observation {
  if (returned.platform !== platform || !Number.isSafeInteger(returned.observedAt) || returned.observedAt < started || returned.observedAt > ended) {
    throw new Error('Channel check result is obsolete or belongs to another platform.');
  }
  if (returned.channelId !== candidate.key || returned.sourceId !== candidate.sourceId || returned.fingerprint !== candidate.sourceFingerprint) {
    throw new Error('Channel check result belongs to another source or candidate.');
  }
  let evidence: Evidence;
  try {
    evidence = checkEvidence(returned.evidence);
  } catch {
    throw new Error('Channel check evidence is invalid.');
  }
  return observe(candidate, platform, returned.observedAt, evidence);
}

/** Whose observation a record is. */
export type ObservationTarget = Pick<Observation, 'channelId' | 'sourceId' | 'fingerprint'>;

// Evidence that says nothing about the stream never replaces what is known of it.
const UNINFORMATIVE = new Set<Evidence['kind']>(['canceled', 'local-network-unavailable', 'not-checked']);

/**
 * The record of `target` once `incoming` arrived: `current` stays when the observation is of
 * another target, older than `current`, or uninformative while a record exists; otherwise the
 * observation, rebuilt under the target's identity, becomes the record.
 */
export function acceptObservation(target: ObservationTarget, current: Observation | undefined, incoming: Observation): Observation | undefined {
  const sameTarget = incoming.channelId === target.channelId && incoming.sourceId === target.sourceId &&
    incoming.fingerprint === target.fingerprint;
  if (!sameTarget || (current && (current.observedAt > incoming.observedAt || UNINFORMATIVE.has(incoming.evidence.kind)))) return current;
  return observation(target, incoming.platform, incoming.observedAt, incoming.evidence);
}

function originOf(address: string | undefined): string | undefined {
  if (address === undefined) return undefined;
  try {
    const url = new URL(address);
    if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username !== '' || url.password !== '') return undefined;
    return url.origin;
  } catch {
    return undefined;
  }
}

function isAbort(error: unknown): boolean {
  return (error instanceof DOMException || error instanceof Error) && error.name === 'AbortError';
}

const REUSE_KEY_LIMIT = (1_048_576 - 512) / 2;
const REUSE_KEYS = 256;
const REUSE_COST = 1_048_576;

/** Responding results by probe key, the oldest dropped first past 256 keys or 1 MiB of keys. */
class ReuseStore {
  #entries = new Map<string, Observation>();
  #cost = 0;

  get(key: string): Observation | undefined {
    return this.#entries.get(key);
  }

  set(key: string, observation: Observation): void {
    if (this.#entries.delete(key)) this.#cost -= key.length * 2 + 512;
    this.#entries.set(key, observation);
    this.#cost += key.length * 2 + 512;
    for (const oldest of this.#entries.keys()) {
      if (this.#entries.size <= REUSE_KEYS && this.#cost <= REUSE_COST) break;
      this.#entries.delete(oldest);
      this.#cost -= oldest.length * 2 + 512;
    }
  }
}

function sortedJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(sortedJson).join(',')}]`;
  if (typeof value === 'object' && value !== null) {
    const entries = Object.entries(value).filter(([, v]) => v !== undefined).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${entries.map(([k, v]) => `${JSON.stringify(k)}:${sortedJson(v)}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

function checkedPolicies(list: readonly SourcePolicy[]): Map<string, SourcePolicy> {
  if (list.length > 100) throw new Error('Probe source scope exceeds its bound.');
  const policies = new Map<string, SourcePolicy>();
  for (const policy of list) {
    if (!identityText(policy.sourceId) || !identityText(policy.fingerprint) || typeof policy.allowHttp !== 'boolean' ||
      policies.has(policy.sourceId)) {
      throw new Error('Probe source policy scope is invalid.');
    }
    const headers = Object.entries(policy.headers ?? {});
    const badHeader = ([name, value]: [string, unknown]) => name.length < 1 || name.length > 256 || /[\r\n]/.test(name) ||
      typeof value !== 'string' || value.length > 4_096 || /[\r\n]/.test(value);
    if (headers.length > 32 || headers.some(badHeader)) throw new Error('Probe header scope is invalid.');
    policies.set(policy.sourceId, policy);
  }
  return policies;
}

/**
 * Checks every candidate once. Candidates are grouped by the origin of their first address;
 * runners always take the smallest waiting index, and a group's next candidate waits until its
 * previous one ended, so checks go in input order with at most one per origin in flight.
 */
export function runChannelChecks(review: ScanReviewScope, options: CheckRunOptions): Promise<CheckRunResult> {
  return checkCandidates(review, [...review.candidates], options);
}

/**
 * The same run over a review whose candidates are a deeply frozen snapshot (an automatic
 * scan's): they are verified once and read in place, never copied.
 */
export async function runOwnedChannelChecks(review: ScanReviewScope, options: CheckRunOptions): Promise<CheckRunResult> {
  await verifyOwnedCheckSnapshot(review, options.signal);
  return checkCandidates(review, review.candidates, options);
}

async function checkCandidates(review: ScanReviewScope, candidates: readonly ScanCandidate[], options: CheckRunOptions): Promise<CheckRunResult> {
  const budgetMs = options.budgetMs ?? 20_000;
  if (review.status !== 'completed' || candidates.length > 100_000 || !isCheckBudget(budgetMs)) throw new Error(SCOPE_INVALID);
  const keys = new Set<string>();
  for (const candidate of candidates) {
    if (keys.has(candidate.key) || candidate.sessionRevision !== review.sessionRevision ||
      candidate.channel.sourceId !== candidate.sourceId || !identityText(candidate.key) ||
      !identityText(candidate.sourceId) || !identityText(candidate.sourceFingerprint)) {
      throw new Error(OWNERSHIP_INVALID);
    }
    keys.add(candidate.key);
  }
  const concurrency = options.maxConcurrency ?? 4;
  if (!Number.isInteger(concurrency) || concurrency < 1 || concurrency > 16) {
    throw new Error('Channel check concurrency must be an integer from 1 to 16.');
  }
  const now = options.now ?? Date.now;
  const { platform } = options;
  const policies = checkedPolicies(options.sourcePolicies ?? []);
  const reuse = new ReuseStore();
  const probeKey = (candidate: ScanCandidate): string | undefined => {
    const policy = policies.get(candidate.sourceId);
    if (!policy || policy.fingerprint !== candidate.sourceFingerprint) return undefined;
    const { sourceId: _owner, ...channel } = candidate.channel;
    const urls = channel.urls.map((address) => {
      try {
        return new URL(address).href;
      } catch {
        return address;
      }
    });
    const key = sortedJson({ channel: { ...channel, urls }, allowHttp: policy.allowHttp, headers: policy.headers ?? {}, platform, budgetMs });
    return key.length > REUSE_KEY_LIMIT ? undefined : key;
  };

  // Group chains: each candidate points at the next one of its origin.
  const next = new Array<number>(candidates.length).fill(-1);
  const heap: number[] = [];
  const last = new Map<string, number>();
  candidates.forEach((candidate, index) => {
    const origin = originOf(candidate.channel.urls[0]) ?? `#${index}`;
    const previous = last.get(origin);
    if (previous === undefined) heap.push(index);
    else next[previous] = index;
    last.set(origin, index);
  });
  heap.sort((a, b) => a - b);
  const push = (index: number) => {
    const at = heap.findIndex((value) => value > index);
    heap.splice(at < 0 ? heap.length : at, 0, index);
  };

  const run = new AbortController();
  const forward = () => run.abort(options.signal?.reason);
  options.signal?.addEventListener('abort', forward, { once: true });
  if (options.signal?.aborted) forward();

  const observations = new Array<Observation | undefined>(candidates.length);
  let done = 0;
  let respondedCount = 0;
  let failure: { error: unknown } | undefined;
  const waiting: Array<() => void> = [];
  const wakeAll = () => {
    for (const resume of waiting.splice(0)) resume();
  };
  options.progress?.({ done: 0, total: candidates.length, responded: 0 });

  const checkOne = async (candidate: ScanCandidate): Promise<Observation> => {
    if (originOf(candidate.channel.urls[0]) === undefined) return observe(candidate, platform, now(), { kind: 'unsupported' });
    const key = probeKey(candidate);
    const earlier = key === undefined ? undefined : reuse.get(key);
    if (earlier && now() - earlier.observedAt < budgetMs) return observe(candidate, platform, earlier.observedAt, earlier.evidence);
    const observation = await probeOne(candidate);
    if (key !== undefined && observation.verdict === 'Reachable') reuse.set(key, observation);
    return observation;
  };

  const probeOne = async (candidate: ScanCandidate): Promise<Observation> => {
    const started = now();
    const check = new AbortController();
    const stop = () => check.abort(run.signal.reason);
    run.signal.addEventListener('abort', stop, { once: true });
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      check.abort(new DOMException('Channel check timed out.', 'TimeoutError'));
    }, budgetMs);
    try {
      let returned: Observation | undefined;
      try {
        returned = await options.probe(candidate, check.signal, budgetMs);
      } catch (error) {
        if (run.signal.aborted && !isAbort(error)) throw new Error(CANCEL_UNCONFIRMED);
        if (run.signal.aborted) throw error;
      }
      const ended = now();
      if (timedOut || ended - started >= budgetMs) return observe(candidate, platform, ended, { kind: 'timeout' });
      if (returned === undefined) return observe(candidate, platform, ended, { kind: 'network-failure' });
      try {
        return acceptReturnedObservation(returned, candidate, platform, started, ended);
      } catch {
        return observe(candidate, platform, ended, { kind: 'not-checked' });
      }
    } finally {
      clearTimeout(timer);
      run.signal.removeEventListener('abort', stop);
    }
  };

  const runner = async () => {
    while (!failure) {
      if (run.signal.aborted) throw run.signal.reason;
      const index = heap.shift();
      if (index === undefined) {
        if (done === candidates.length) return;
        await new Promise<void>((resolve) => waiting.push(resolve));
        continue;
      }
      const candidate = candidates[index]!;
      const observation = await checkOne(candidate);
      if (failure) return;
      await options.onObservation?.(candidate, observation);
      observations[index] = observation;
      done += 1;
      if (responded(observation.verdict)) respondedCount += 1;
      options.progress?.({ done, total: candidates.length, responded: respondedCount, observation: { ...observation } });
      if (next[index]! >= 0) push(next[index]!);
      wakeAll();
    }
  };

  try {
    const runners = Array.from({ length: Math.min(concurrency, Math.max(candidates.length, 1)) }, () =>
      runner().catch((error: unknown) => {
        if (!failure || (error instanceof Error && error.message === CANCEL_UNCONFIRMED)) failure = { error };
        run.abort(error);
        wakeAll();
      }),
    );
    await Promise.all(runners);
    if (failure) throw failure.error;
    const list = observations as Observation[];
    return {
      observations: list,
      eligibleKeys: candidates.filter((_, i) => responded(list[i]!.verdict)).map((c) => c.key),
    };
  } finally {
    options.signal?.removeEventListener('abort', forward);
  }
}
