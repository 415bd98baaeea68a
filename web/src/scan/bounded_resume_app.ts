// Bounded resume in the application: whether "Continue" of a saved packed scan can leave the
// candidates in the core, the saved scan summary, one resume service (worker host) per continue
// fenced by the stored revisions, every resume commit on the catalog-write chain with its own
// receipt checks, and the adoption of each durable commit into the in-memory catalog by reading
// the publication projection. `runBoundedResume` is the one entry the scan and the source
// refresh call: it answers null when bounded resume does not apply, and the caller then uses the
// full recovery.
import { exposeDebugGetter } from '../native/page';
import { callNative, isReplyRefusal, requestNative, type NativeBridge } from '../native/bridge';
import { PROJECTION_ROWS as PAGE_ROWS, PROJECTION_UNAVAILABLE, type ProjectionReply } from '../native/resume_replies';
import { normalizeSource, validateCatalog, type CatalogChannel, type CatalogDocument, type CatalogSource } from '../records/catalog_document';
import type { CatalogStore } from '../records/catalog_store';
import type { ActivityState } from '../records/shared_state';
import type { Preferences } from '../records/preferences';
import {
  BoundedNativeRefusal,
  createResumeClient,
  jsonBytes,
  receiptMatchesCommit,
  ScanAdmissionClosedError,
  withoutNulls,
  type ClientDiagnostic,
  type CommitReceipt,
  type ResumeClient,
  type ResumeCounts,
  type ResumeNormalization,
} from './bounded_resume_client';
import { createBoundedResumeWorker, createResumeHost, type HostEvent, type HostSnapshot, type ResumeHost } from './bounded_resume_host';
import type { OneShotWorker } from '../native/worker_call';
import { ScanCheckpointSummaryReadError, type ScanSummary } from '../native/scan_summary';
import { CONTINUE_UNAVAILABLE } from './refresh_entry';
import { SAVED_SCAN_REFUSALS } from './scan_failures';

// ---------------------------------------------------------------------------------------------
// Saved scan summary

export { readScanSummary, ScanCheckpointSummaryReadError, ScanCheckpointSummaryValidationError, type ScanSummary } from '../native/scan_summary';

// ---------------------------------------------------------------------------------------------
// Publication projection

const ADOPTION_BYTES = 20_971_520;

export interface ProjectionPage<T> { rows: T[]; nextCursor: number; total: number; done: boolean }

/** Checks a checked projection page against its request and the receipt; any breach refuses the page. */
export function readProjectionPage(
  page: ProjectionReply,
  request: { schemaVersion: 1 | 2; planId: string; kind: 'sources' | 'channels'; cursor: number },
  receipt: Pick<CommitReceipt, 'catalogRevision' | 'healthRevision' | 'checkpointRevision'>,
  previousTotal: number | undefined,
): ProjectionPage<Record<string, unknown>> {
  const check = (ok: boolean) => {
    if (!ok) throw new Error(PROJECTION_UNAVAILABLE);
  };
  check(page.schemaVersion === request.schemaVersion && page.planId === request.planId && page.kind === request.kind);
  check(page.catalogRevision === receipt.catalogRevision && page.healthRevision === receipt.healthRevision &&
    page.checkpointRevision === receipt.checkpointRevision);
  check(page.cursor === request.cursor && (previousTotal === undefined || page.total === previousTotal));
  const { rows, nextCursor, total, done } = page;
  return { rows, nextCursor, total, done };
}

/** Merges projected sources and channels into `catalog`; answers a validated new document. */
export function mergeProjection(catalog: CatalogDocument, sources: readonly CatalogSource[], channels: readonly unknown[]): CatalogDocument {
  const mergedSources = [...catalog.sources];
  for (const source of sources) {
    const at = mergedSources.findIndex((s) => s.id === source.id);
    if (at >= 0) mergedSources[at] = source;
    else mergedSources.push(source);
  }
  if (mergedSources.length > 100) throw new Error('Saved source projection exceeds its bound.');
  const mergedChannels = [...catalog.channels];
  const positions = new Map(mergedChannels.map((channel, index) => [channel.id, index]));
  for (const value of channels) {
    const channel = value as CatalogChannel;
    const at = positions.get(channel.id);
    if (at !== undefined) {
      if (mergedChannels[at]!.sourceId !== channel.sourceId) throw new Error('Saved channel identity changed source.');
      mergedChannels[at] = channel;
    } else {
      if (mergedChannels.length >= 100_000) throw new Error('Saved channel projection exceeds its bound.');
      positions.set(channel.id, mergedChannels.length);
      mergedChannels.push(channel);
    }
  }
  try {
    return validateCatalog({ schemaVersion: 1, sources: mergedSources, channels: mergedChannels });
  } catch {
    throw new Error(PROJECTION_UNAVAILABLE);
  }
}

// ---------------------------------------------------------------------------------------------
// The application's bounded resume

// The core keeps a commit's projection under the commit's own schema version (2 with a commit
// window), and reads of it must name that version.
const commitRequestVersion = (client: ResumeClient): 1 | 2 => (client.plan()?.commitWindow ? 2 : 1);

export type RootStage =
  | 'created' | 'capability-negotiating' | 'capability-refused' | 'native-admission' | 'admission-job-refused'
  | 'admission-acknowledged' | 'commit-queued' | 'commit-entered' | 'root-admission-refused' | 'preferences-settled'
  | 'native-commit' | 'native-acknowledged' | 'projection-refused';

export interface BoundedScanDiagnostics {
  schemaVersion: 1;
  generation: number;
  root: { stage: RootStage | null; catalogMatches: boolean; importRunning: boolean; transferBusy: boolean; closing: boolean };
  transport: ClientDiagnostic | null;
  transportFailure: ClientDiagnostic | null;
  transportFailures: Record<string, ClientDiagnostic>;
  service: HostEvent | null;
  serviceFailure: HostEvent | null;
  serviceFailures: Record<string, HostEvent>;
}

export interface BoundedAppContext {
  readonly catalog: CatalogStore;
  readonly activity: { get(): Pick<ActivityState, 'closing' | 'importRunning' | 'transferBusy'> };
  readonly mutateCatalog: <T>(work: () => Promise<T>) => Promise<T>;
  readonly renderCatalog: () => void;
  readonly preferences: {
    snapshot(): Preferences;
    settledSnapshot(): Promise<Preferences>;
    adoptAcknowledgedSources(acknowledged: readonly CatalogSource[], expected: readonly CatalogSource[], stillCurrent: () => boolean): Promise<Preferences>;
  };
}

export interface BoundedAppOptions {
  bridge: NativeBridge;
  available: () => boolean;
  context: BoundedAppContext;
  /** Runs a probe through the scan's pacing: the slow-pass gate for a slow continue. */
  pace: (slow: boolean) => <T>(work: () => Promise<T>, signal: AbortSignal) => Promise<T>;
  playbackBusy?: () => boolean;
  createWorker?: () => OneShotWorker;
  notice?: (text: string) => void;
  onWarning?: (diagnostic: { operation: 'scan'; level: 'warning'; code: 'scan-failed' }) => void;
  /** Redraws the views after an adopted publication; the whole catalog view unless given. */
  adopted?: (change: { sources: boolean }) => void;
}

/** A worker snapshot with the admitted plan's normalisation, once the plan reported one. */
export type BoundedRunProgress = HostSnapshot & { normalization?: ResumeNormalization };

export interface BoundedRunRequest {
  jobId?: string | null;
  checkpointRevision?: string;
  slow?: boolean;
  signal: AbortSignal;
  onProgress?: (progress: BoundedRunProgress) => void;
}

const SOURCES_UPDATED = SAVED_SCAN_REFUSALS.sourcesUpdated;
const SYNC_UNAVAILABLE = 'Scan publication synchronization is unavailable.';
const SAVED_CHANGED = 'Saved channels changed. Continue the scan again.';
const RECEIPT_UNCONFIRMED = 'Saved scan receipt could not be confirmed. Reopen the app before continuing.';
const EXPIRED = SAVED_SCAN_REFUSALS.expired;
const SUPPORT_CHANGED = 'Native scan support changed. Reopen the app before continuing.';
const OWNERSHIP_CHANGED = 'Saved scan ownership changed before Continue.';
const ADOPTION_FAILED = 'Channels were saved. Reopen the app before continuing this scan.';
const ADMISSION_UNCHECKED = 'Saved scan admission could not be checked.';
export const PUBLICATION_UNAVAILABLE = 'Bounded scan publication is unavailable.';
/** The checks a refresh activated run only as their own job's service; the saved scan keeps them. */
export const CHECKS_NOT_OPENED = 'Source checks could not be opened. Continue the saved scan to retry.';

export type InlineEntry = 'running' | 'fresh' | 'unfinished' | 'completed' | 'unavailable';
// Refusals of the opening that the user is told about as they are; any other refusal leaves
// nothing changed (a saved scan without a sealed candidate list, one whose published channels the
// core cannot confirm), and the page's own recovery reads the saved scan instead.
const TOLD_AT_OPENING = new Set(['scan-checkpoint-expired', 'scan-checkpoint-policy-stale', 'scan-checkpoint-source-not-resumable']);

const canceled = () => new DOMException('Scan entry canceled.', 'AbortError');

export function createBoundedResumeApp(options: BoundedAppOptions) {
  const { bridge, context } = options;
  let support: Promise<boolean> | undefined;
  let indexedFreshAvailable = false;
  // Once the views that show adopted publications are gone, no new continue may commit channels.
  let adopting = true;
  let diagnostics: BoundedScanDiagnostics = emptyDiagnostics(0);

  function emptyDiagnostics(generation: number): BoundedScanDiagnostics {
    return {
      schemaVersion: 1, generation,
      root: { stage: null, catalogMatches: true, importRunning: false, transferBusy: false, closing: false },
      transport: null, transportFailure: null, transportFailures: {}, service: null, serviceFailure: null, serviceFailures: {},
    };
  }
  const stage = (name: RootStage, catalogMatches = true) => {
    diagnostics.root = {
      stage: name, catalogMatches, importRunning: context.activity.get().importRunning, transferBusy: context.activity.get().transferBusy, closing: context.activity.get().closing,
    };
  };
  const onTransport = (diagnostic: ClientDiagnostic) => {
    diagnostics.transport = diagnostic;
    if (diagnostic.code !== null) {
      diagnostics.transportFailure = diagnostic;
      diagnostics.transportFailures = { ...diagnostics.transportFailures, [diagnostic.command]: diagnostic };
    }
  };
  const onService = (event: HostEvent) => {
    diagnostics.service = event;
    if (event.stage !== 'host-dispatch') {
      diagnostics.serviceFailure = event;
      diagnostics.serviceFailures = { ...diagnostics.serviceFailures, [event.operation ?? 'worker']: event };
    }
  };

  async function readSummary(): Promise<ScanSummary> {
    if (!options.available()) throw new ScanCheckpointSummaryReadError();
    try {
      return await callNative(bridge, 'read_scan_checkpoint_summary', { requestId: crypto.randomUUID() });
    } catch (error) {
      // A summary the core answered but that fails its check keeps its own error.
      if (isReplyRefusal(error)) throw error;
      throw new ScanCheckpointSummaryReadError();
    }
  }

  function supportsBoundedResume(signal?: AbortSignal): Promise<boolean> {
    if (!options.available()) return Promise.resolve(false);
    support ??= (async () => {
      const client = createResumeClient({ bridge, fence: { catalogRevision: context.catalog.persistedRevision, checkpointRevision: '0' } });
      const on = await client.capabilities(signal);
      indexedFreshAvailable = on;
      return on;
    })();
    support.catch(() => (support = undefined));
    return support;
  }

  /** The resume service of one continue, or null when bounded resume does not apply. */
  async function createApplicationBoundedResume(
    request: { jobId: string | null; checkpointRevision?: string; slow: boolean },
    signal: AbortSignal,
  ): Promise<{ host: ResumeHost; client: ResumeClient; expired: () => boolean } | null> {
    if (!(await supportsBoundedResume(signal))) return null;
    await context.mutateCatalog(async () => undefined);
    await context.preferences.settledSnapshot();
    if (signal.aborted || context.activity.get().closing) throw canceled();
    const summary = await readSummary();
    if (summary.checkpointStatus === 'valid' && summary.storedVersion !== 3) return null;
    if (summary.checkpointStatus === 'valid' && summary.catalogRevision !== context.catalog.persistedRevision) throw new Error(SOURCES_UPDATED);
    if (summary.checkpointStatus !== 'valid' ||
      (request.checkpointRevision !== undefined && summary.checkpointRevision !== request.checkpointRevision)) {
      throw new Error(CONTINUE_UNAVAILABLE);
    }
    if (!adopting) throw new Error(PUBLICATION_UNAVAILABLE);
    diagnostics = emptyDiagnostics(Math.min(diagnostics.generation + 1, Number.MAX_SAFE_INTEGER));
    stage('created');
    const client = createResumeClient({
      bridge, fence: { catalogRevision: summary.catalogRevision, checkpointRevision: summary.checkpointRevision }, onDiagnostic: onTransport,
    });
    let broken = false;
    let expired = false;
    let baseline: ResumeCounts | undefined;
    const guard = () => {
      if (broken || context.activity.get().closing) throw new Error(SYNC_UNAVAILABLE);
    };
    const gate = options.pace(request.slow);
    const host = createResumeHost({
      createWorker: options.createWorker ?? createBoundedResumeWorker,
      ...(options.playbackBusy ? { playbackBusy: options.playbackBusy } : {}),
      signal,
      onEvent: onService,
      operations: {
        async admit(callSignal) {
          stage('capability-negotiating');
          if (!(await client.capabilities(callSignal))) {
            stage('capability-refused');
            throw new Error(SUPPORT_CHANGED);
          }
          stage('native-admission');
          let plan;
          try {
            plan = await client.admit(callSignal);
          } catch (error) {
            const refusal = client.lastRefusal();
            if (refusal?.command === 'open_scan_resume_plan') {
              if (refusal.code === 'scan-checkpoint-expired') expired = true;
              if (refusal.code === 'scan-checkpoint-policy-stale' || refusal.code === 'scan-checkpoint-source-not-resumable') {
                throw new Error(SOURCES_UPDATED);
              }
            }
            throw error;
          }
          if (request.jobId !== null && plan.jobId !== request.jobId) {
            stage('admission-job-refused');
            await client.close(plan.planId, callSignal).catch(() => undefined);
            throw new ScanAdmissionClosedError(OWNERSHIP_CHANGED);
          }
          baseline = { ...plan.counts };
          stage('admission-acknowledged');
          return plan;
        },
        take(planId, takeRequest, callSignal) {
          guard();
          return client.take(planId, takeRequest, callSignal);
        },
        probe(candidate, callSignal, budgetMs, policy) {
          guard();
          return gate(() => client.probe(candidate, callSignal, budgetMs, policy), callSignal);
        },
        defer: (planId, ids, callSignal) => client.defer(planId, ids, callSignal),
        release: (planId, ids, callSignal) => client.release(planId, ids, callSignal),
        close: (planId, callSignal) => client.close(planId, callSignal),
        async commit(planId, commitRequest, callSignal) {
          guard();
          stage('commit-queued');
          const receipt = await context.mutateCatalog(async () => {
            stage('commit-entered');
            const admissible = () => commitRequest.expectedRevisions.catalogRevision === context.catalog.persistedRevision &&
              !context.activity.get().importRunning && !context.activity.get().transferBusy;
            if (!admissible()) {
              stage('root-admission-refused', false);
              throw new Error(SAVED_CHANGED);
            }
            await context.preferences.settledSnapshot();
            stage('preferences-settled');
            if (!admissible()) {
              stage('root-admission-refused', false);
              throw new Error(SAVED_CHANGED);
            }
            stage('native-commit');
            let sent: CommitReceipt;
            try {
              sent = await client.commit(planId, commitRequest, callSignal);
            } catch (error) {
              if (error instanceof BoundedNativeRefusal) throw error;
              broken = true;
              throw new Error(RECEIPT_UNCONFIRMED, { cause: error });
            }
            // The page knows only how many observations it sent, not which were probe rows.
            const before = baseline!;
            const n = commitRequest.observations.length;
            const within = (value: number, low: number) => value >= low && value <= low + n;
            const confirmed = receiptMatchesCommit(sent, commitRequest) && sent.counts.total === before.total &&
              within(sent.counts.checked, before.checked) && within(sent.counts.responded, before.responded) &&
              sent.counts.published === before.published + commitRequest.publicationIndices.length;
            if (!confirmed) {
              broken = true;
              throw new Error(RECEIPT_UNCONFIRMED);
            }
            stage('native-acknowledged');
            baseline = { ...sent.counts };
            const adoptedFrom = context.catalog.document;
            context.catalog.confirm(sent.catalogRevision);
            try {
              await adopt(sent, commitRequestVersion(client), adoptedFrom, callSignal);
            } catch {
              stage('projection-refused');
              broken = true;
              options.notice?.(ADOPTION_FAILED);
              options.onWarning?.({ operation: 'scan', level: 'warning', code: 'scan-failed' });
            }
            return sent;
          });
          return receipt;
        },
      },
    });
    return { host, client, expired: () => expired };
  }

  // Reads what the commit published and installs it in the in-memory catalog.
  async function adopt(receipt: CommitReceipt, schemaVersion: 1 | 2, from: CatalogDocument, signal: AbortSignal): Promise<void> {
    let bytes = 0;
    const read = async (kind: 'sources' | 'channels') => {
      const rows: Record<string, unknown>[] = [];
      let cursor = 0;
      let total: number | undefined;
      for (;;) {
        const request = { schemaVersion, planId: receipt.planId, catalogRevision: receipt.catalogRevision, kind, cursor, limit: PAGE_ROWS };
        const value = await requestNative(bridge, 'read_scan_resume_publication_projection', { request }, {
          signal, failure: () => {
            throw new Error(PROJECTION_UNAVAILABLE);
          },
        });
        bytes += jsonBytes(value);
        if (bytes > ADOPTION_BYTES) throw new Error(PROJECTION_UNAVAILABLE);
        const page = readProjectionPage(value, { schemaVersion, planId: receipt.planId, kind, cursor }, receipt, total);
        total = page.total;
        rows.push(...page.rows.map((row) => withoutNulls(row) as Record<string, unknown>));
        cursor = page.nextCursor;
        if (page.done) return rows;
      }
    };
    // The saved source choices as they stood when the publication was read.
    const savedSources = context.preferences.snapshot().sources;
    const sourceRows = await read('sources');
    const channelRows = await read('channels');
    const unchanged = () => context.catalog.document === from && context.catalog.persistedRevision === receipt.catalogRevision;
    if (!unchanged()) throw new Error('Saved channels changed before publication adoption.');
    let sources: CatalogSource[];
    try {
      sources = sourceRows.map((row) => normalizeSource(row));
    } catch {
      throw new Error(PROJECTION_UNAVAILABLE);
    }
    if (new Set(sources.map((s) => s.id)).size !== sources.length) throw new Error(PROJECTION_UNAVAILABLE);
    const next = mergeProjection(from, sources, channelRows);
    const sourcesChanged = JSON.stringify(next.sources) !== JSON.stringify(from.sources);
    if (sourcesChanged) {
      await context.preferences.adoptAcknowledgedSources(sources, savedSources, unchanged);
      if (!unchanged()) throw new Error('Saved channels changed before publication adoption.');
    }
    if (sourcesChanged || channelRows.length > 0) {
      context.catalog.adopt(next);
      if (options.adopted) options.adopted({ sources: sourcesChanged });
      else context.renderCatalog();
    } else {
      context.catalog.touch();
    }
  }

  /**
   * Continues the saved packed scan through the core. Answers the final snapshot, or null when
   * bounded resume does not apply (no support, an older saved format, a saved scan the core has
   * no candidate list for); the caller then runs the full recovery. Checks named by their job (a
   * refresh activated them) have no such fallback: without their service they are refused.
   */
  async function runBoundedResume(request: BoundedRunRequest): Promise<BoundedRunProgress | null> {
    const service = await createApplicationBoundedResume({
      jobId: request.jobId ?? null, slow: request.slow === true,
      ...(request.checkpointRevision !== undefined ? { checkpointRevision: request.checkpointRevision } : {}),
    }, request.signal);
    if (!service) {
      if (typeof request.jobId === 'string') throw new Error(CHECKS_NOT_OPENED);
      return null;
    }
    const { host, client } = service;
    // The worker counts; the plan, fixed at admission, says how many candidates share a stream.
    const withPlan = (snapshot: HostSnapshot): BoundedRunProgress => {
      const normalization = client.plan()?.normalization;
      return normalization ? { ...snapshot, normalization } : snapshot;
    };
    const { onProgress } = request;
    const unsubscribe = onProgress ? host.subscribe((snapshot) => onProgress(withPlan(snapshot))) : () => undefined;
    try {
      try {
        await host.prepare();
      } catch (error) {
        const refusal = client.lastRefusal();
        if (refusal?.command === 'open_scan_resume_plan' && !TOLD_AT_OPENING.has(refusal.code) && !client.plan()) return null;
        if (service.expired()) throw new Error(EXPIRED, { cause: error });
        throw error;
      }
      return withPlan(await host.start());
    } finally {
      await host.dispose();
      unsubscribe();
    }
  }

  /**
   * What the inline scan offers: a running scan, or the saved scan as the summary tells it
   * (shown through `show`); the ordinary automatic entry decides where bounded resume does not apply.
   */
  async function prepareInlineScanEntry<T>(
    signal: AbortSignal,
    entry: { busy: () => boolean; ordinary: (signal: AbortSignal) => Promise<T>; show: (summary: ScanSummary) => void },
  ): Promise<InlineEntry | T> {
    if (entry.busy()) return 'running';
    let bounded: boolean;
    try {
      bounded = await supportsBoundedResume(signal);
    } catch {
      throw new Error(ADMISSION_UNCHECKED);
    }
    if (!bounded) return entry.ordinary(signal);
    let saved: ScanSummary;
    try {
      saved = await readSummary();
    } catch {
      throw new Error(ADMISSION_UNCHECKED);
    }
    if (saved.checkpointStatus === 'valid' && saved.storedVersion !== 3) return entry.ordinary(signal);
    entry.show(saved);
    if (saved.checkpointStatus === 'absent') return 'fresh';
    if (saved.checkpointStatus === 'invalid') return 'unavailable';
    return saved.unfinished ? 'unfinished' : 'completed';
  }

  exposeDebugGetter('__ZORV_BOUNDED_SCAN__', () => diagnostics);

  return {
    supportsBoundedResume,
    createApplicationBoundedResume,
    runBoundedResume,
    prepareInlineScanEntry,
    readSummary,
    indexedFreshAvailable: () => indexedFreshAvailable,
    /** Ends the adoption of publications (the scan views are going away); later continues are refused. */
    closePublications: () => void (adopting = false),
    diagnostics: () => structuredClone(diagnostics),
  };
}
