import { describe, expect, it } from 'vitest';
import { callNative } from '../native/bridge';
import { idleActivity } from '../records/shared_state';
import { Store } from '../records/store';
import { CatalogStore } from '../records/catalog_store';
import type { CatalogDocument } from '../records/catalog_document';
import type { Preferences } from '../records/preferences';
import {
  CHECKS_NOT_OPENED,
  createBoundedResumeApp,
  mergeProjection,
  PUBLICATION_UNAVAILABLE,
  readProjectionPage,
  readScanSummary,
  ScanCheckpointSummaryValidationError,
  type BoundedRunProgress,
} from './bounded_resume_app';
import { COMMIT_WINDOW, TAKE_TIMING } from './bounded_resume_client';
import { LoopbackWorker, observationOf, openedPlan, SOURCE, takeRow } from './bounded_resume_fixture';

const summary = (change: Record<string, unknown> = {}) => ({
  schemaVersion: 1, checkpointStatus: 'valid', storedVersion: 3, total: 4, checked: 1, responded: 1, published: 1, unfinished: true,
  catalogRevision: '5', checkpointRevision: '7', ...change,
});
const EMPTY = { storedVersion: null, total: 0, checked: 0, responded: 0, published: 0, unfinished: false };

describe('the saved scan summary', () => {
  const cases: Array<[string, Record<string, unknown>, boolean]> = [
    ['an unfinished valid scan', {}, true],
    ['a finished valid scan', { checked: 4, unfinished: false }, true],
    ['valid but unfinished said wrongly', { checked: 4 }, false],
    ['responded not yet published counts as unfinished', { checked: 4, published: 0 }, true],
    ['valid without a stored version', { storedVersion: null }, false],
    ['stored version 4', { storedVersion: 4 }, false],
    ['absent', { checkpointStatus: 'absent', ...EMPTY }, true],
    ['invalid with stored version 2', { checkpointStatus: 'invalid', ...EMPTY, storedVersion: 2 }, false],
    ['absent with counts', { checkpointStatus: 'absent', ...EMPTY, total: 1 }, false],
    ['checked above total', { checked: 5 }, false],
    ['total of 100001', { total: 100_001 }, false],
    ['revision text with a sign', { catalogRevision: '+5' }, false],
    ['an extra member', { jobId: 'job' }, false],
  ];
  it.each(cases)('%s', (_, change, accepted) => {
    if (accepted) expect(readScanSummary(summary(change)).schemaVersion).toBe(1);
    else expect(() => readScanSummary(summary(change))).toThrow(ScanCheckpointSummaryValidationError);
  });
});

describe('publication projection pages', () => {
  const receipt = { catalogRevision: '6', healthRevision: '4', checkpointRevision: '8' };
  const channel = (i: number) => ({ id: `c${i}`, sourceId: 's', name: `C${i}`, category: 'News', urls: [`https://h.test/${i}`] });
  const page = (change: Record<string, unknown> = {}) => ({
    schemaVersion: 1, planId: 'plan-1', ...receipt, kind: 'channels', cursor: 0, nextCursor: 2, total: 2,
    rows: [channel(0), channel(1)], done: true, ...change,
  });
  const request = { schemaVersion: 1 as const, planId: 'plan-1', kind: 'channels' as const, cursor: 0 };
  const cases: Array<[string, Record<string, unknown>, boolean, number?]> = [
    ['a whole last page', {}, true],
    ['a first page of two', { total: 3, done: false }, true],
    ['done before the end', { total: 3 }, false],
    ['not done at the end', { done: false }, false],
    ['next cursor not after the rows', { nextCursor: 1, total: 1 }, false],
    ['a total other than the previous page', { total: 2 }, false, 3],
    ['65 channels in version 1', { total: 65, done: false }, false],
    ['an empty page that is not the last', { rows: [], nextCursor: 0, total: 2, done: false }, false],
    ['another checkpoint revision', { checkpointRevision: '9' }, false],
    ['another kind', { kind: 'sources' }, false],
    ['a channel row with an unknown member', { rows: [channel(0), { ...channel(1), logo: 'x' }] }, false],
    ['a twelfth member', { more: 1 }, false],
    ['a total given as text', { total: '2' }, false],
    ['no rows member', { rows: undefined }, false],
  ];
  it.each(cases)('%s', async (_, change, accepted, previous) => {
    // The command map checks the page's members; the reader compares it with the request and receipt.
    const read = async () => readProjectionPage(
      await callNative({ invoke: async () => page(change) }, 'read_scan_resume_publication_projection', { request: {} }), request, receipt, previous);
    if (accepted) await expect(read()).resolves.toBeDefined();
    else await expect(read()).rejects.toThrow('Saved scan publication projection is unavailable.');
  });

  it('places channels by id and refuses a channel that moved to another source', () => {
    const source = { id: 's', name: 'List', location: 'https://list.test/a.m3u', kind: 'url' as const };
    const other = { ...source, id: 't' };
    const catalog: CatalogDocument = { schemaVersion: 1, sources: [source], channels: [channel(0), channel(1)] };
    const merged = mergeProjection(catalog, [other], [{ ...channel(1), name: 'Renamed' }, channel(2)]);
    expect(merged.channels.map((c) => [c.id, c.name])).toEqual([['c0', 'C0'], ['c1', 'Renamed'], ['c2', 'C2']]);
    expect(merged.sources.map((s) => s.id)).toEqual(['s', 't']);
    expect(() => mergeProjection(catalog, [other], [{ ...channel(1), sourceId: 't' }])).toThrow('Saved channel identity changed source.');
    const many = Array.from({ length: 101 }, (_, i) => ({ ...source, id: `x${i}` }));
    expect(() => mergeProjection(catalog, many, [])).toThrow('Saved source projection exceeds its bound.');
  });
});

/** A core with a saved packed scan of four candidates; answers can be replaced per command. */
function application(
  change: Record<string, (args: Record<string, unknown>) => unknown> = {},
  adopted?: (change: { sources: boolean }) => void,
) {
  const calls: string[] = [];
  const published = [{ id: 'k1', sourceId: 's', name: 'Channel 1', category: 'News', urls: ['https://media1.test/live.m3u8'] }];
  let revisions = { catalogRevision: '5', healthRevision: '3', checkpointRevision: '7' };
  let taken = false;
  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    scan_resume_capabilities: () => ({ schemaVersion: 1, boundedResume: 1, commitWindow: { ...COMMIT_WINDOW }, takeTiming: { ...TAKE_TIMING } }),
    read_scan_checkpoint_summary: () => summary({ checked: 0, responded: 0, published: 0 }),
    open_scan_resume_plan: () => openedPlan(4),
    take_scan_resume_candidates: () => {
      const rows = taken ? [] : [0, 1, 2, 3].map((i) => takeRow(i));
      taken = true;
      return { schemaVersion: 1, planId: 'plan-1', rows, exhausted: true };
    },
    probe_scan_resume_candidate: (args) => {
      const key = (args['request'] as { candidateKey: string }).candidateKey;
      return observationOf(key, key === 'key-1' ? 'Reachable' : 'TemporaryUnavailable');
    },
    commit_scan_resume_candidates: (args) => {
      const request = args['request'] as { observations: Array<{ candidateIndex: number }>; publicationIndices: number[] };
      revisions = { catalogRevision: '6', healthRevision: '4', checkpointRevision: '8' };
      const n = request.observations.length;
      return {
        committed: true, planId: 'plan-1', ...revisions, acknowledgedIndices: request.observations.map((o) => o.candidateIndex),
        publicationIndices: request.publicationIndices,
        counts: { total: 4, checked: n, responded: request.publicationIndices.length, published: request.publicationIndices.length },
      };
    },
    read_scan_resume_publication_projection: (args) => {
      const request = args['request'] as { kind: string; schemaVersion: number };
      const rows = request.kind === 'sources' ? [SOURCE] : published;
      return {
        schemaVersion: request.schemaVersion, planId: 'plan-1', ...revisions, kind: request.kind, cursor: 0,
        nextCursor: rows.length, total: rows.length, rows, done: true,
      };
    },
    ...change,
  };
  const bridge = {
    async invoke(command: string, args: Record<string, unknown>) {
      calls.push(command);
      const answer = answers[command];
      if (!answer) return null;
      const value = answer(args);
      if (value instanceof Error) throw value.message;
      return value;
    },
  };
  const context = {
    catalog: new CatalogStore({ document: { schemaVersion: 1, sources: [{ ...SOURCE, kind: 'url' as const }], channels: [] } as CatalogDocument, revision: 1, persistedRevision: '5' }),
    activity: new Store(idleActivity()),
    mutateCatalog: <T>(work: () => Promise<T>) => work(),
    renders: 0,
    renderCatalog() {
      this.renders += 1;
    },
    preferences: {
      snapshot: () => ({ sources: [] }) as unknown as Preferences,
      settledSnapshot: async () => ({}) as Preferences,
      adoptAcknowledgedSources: async () => ({}) as Preferences,
    },
  };
  const notices: string[] = [];
  const app = createBoundedResumeApp({
    bridge, available: () => true, context, pace: () => (work) => work(), createWorker: () => new LoopbackWorker(),
    notice: (text) => notices.push(text),
    ...(adopted ? { adopted } : {}),
  });
  return { app, calls, context, notices };
}

describe('continuing through bounded resume', () => {
  it('checks the rest, commits on the write chain and adopts the published channels', async () => {
    const { app, context, calls } = application();
    const final = await app.runBoundedResume({ signal: new AbortController().signal });
    expect(final).toMatchObject({ phase: 'completed', counts: { total: 4, checked: 4, responded: 1, published: 1 } });
    expect(context.catalog.persistedRevision).toBe('6');
    expect(context.catalog.document.channels.map((c) => c.name)).toEqual(['Channel 1']);
    expect(context.renders).toBe(1);
    expect(calls.filter((c) => c === 'close_scan_resume_plan')).toHaveLength(1);
    expect(app.diagnostics().root.stage).toBe('native-acknowledged');
  });

  it.each([
    ['with the normalisation the plan reported', { entries: 4, uniqueTargets: 3, duplicates: 1 }],
    ['without one when the plan reported none', undefined],
  ])('reports the progress of the checks %s', async (_, normalization) => {
    const { normalization: __, ...plain } = openedPlan(4);
    const { app } = application({ open_scan_resume_plan: () => (normalization ? openedPlan(4, { normalization }) : plain) });
    const seen: BoundedRunProgress[] = [];
    const final = await app.runBoundedResume({ signal: new AbortController().signal, onProgress: (progress) => seen.push(progress) });
    const checking = seen.filter((progress) => progress.phase === 'checking');
    expect(checking.length).toBeGreaterThan(0);
    for (const progress of [...checking, final!]) expect(progress.normalization).toEqual(normalization);
    expect(final).toMatchObject({ phase: 'completed', counts: { total: 4, checked: 4 } });
  });

  it('hands an adopted publication to the scan views instead of redrawing the whole catalog', async () => {
    const changes: Array<{ sources: boolean }> = [];
    const { app, context } = application({}, (change) => void changes.push(change));
    await app.runBoundedResume({ signal: new AbortController().signal });
    expect(context.renders).toBe(0);
    expect(changes).toEqual([{ sources: false }]);
    expect(context.catalog.document.channels.map((c) => c.name)).toEqual(['Channel 1']);
  });

  it('refuses a continue once publications can no longer be adopted, before any admission', async () => {
    const { app, context, calls } = application();
    app.closePublications();
    await expect(app.runBoundedResume({ signal: new AbortController().signal })).rejects.toThrow(PUBLICATION_UNAVAILABLE);
    expect(calls).not.toContain('open_scan_resume_plan');
    expect(context.catalog.persistedRevision).not.toBe('6');
  });

  const unavailable: Array<[string, Record<string, unknown>, string | null]> = [
    ['an older saved format', summary({ storedVersion: 2 }), null],
    ['an invalid saved scan', { ...summary({ checkpointStatus: 'invalid', ...EMPTY }) }, 'Saved scan progress is unavailable for Continue.'],
    ['a saved scan of another catalog', summary({ catalogRevision: '4' }), 'Your channel sources were updated after this scan paused.'],
  ];
  it.each(unavailable)('answers %s before any admission', async (_, saved, message) => {
    const { app, calls } = application({ read_scan_checkpoint_summary: () => saved });
    const outcome = app.runBoundedResume({ signal: new AbortController().signal });
    if (message === null) await expect(outcome).resolves.toBeNull();
    else await expect(outcome).rejects.toThrow(message);
    expect(calls).not.toContain('open_scan_resume_plan');
  });

  // Checks a refresh activated name their job: without its service nothing else may take them.
  it.each([
    ['no bounded resume', { scan_resume_capabilities: () => ({ schemaVersion: 1, boundedResume: 0 }) }],
    ['an older saved format', { read_scan_checkpoint_summary: () => summary({ storedVersion: 2 }) }],
  ])('refuses activated checks with %s instead of handing them to the full recovery', async (_, change) => {
    const named = application(change);
    await expect(named.app.runBoundedResume({ jobId: 'job-1', checkpointRevision: '7', signal: new AbortController().signal }))
      .rejects.toThrow(CHECKS_NOT_OPENED);
    expect(named.calls).not.toContain('open_scan_resume_plan');
    // A continue of whatever job was saved still falls back.
    const saved = application(change);
    await expect(saved.app.runBoundedResume({ jobId: null, signal: new AbortController().signal })).resolves.toBeNull();
  });

  const openings: Array<[string, string, string | null]> = [
    ['without a candidate list', 'scan-manifest-absent', null],
    ['whose published channels the core cannot confirm', 'scan-checkpoint-unpublished-channel', null],
    ['past its resume window', 'scan-checkpoint-expired', 'This saved scan is outside its 7-day resume window. Choose Rescan; saved channels are kept.'],
    ['of sources changed since', 'scan-checkpoint-policy-stale', 'Your channel sources were updated after this scan paused.'],
    ['of a source that cannot resume', 'scan-checkpoint-source-not-resumable', 'Your channel sources were updated after this scan paused.'],
  ];
  it.each(openings)('answers a refused opening of a saved scan %s', async (_, code, message) => {
    const { app, calls } = application({ open_scan_resume_plan: () => new Error(code) });
    const outcome = app.runBoundedResume({ signal: new AbortController().signal });
    // null: the full recovery takes the saved scan.
    if (message === null) await expect(outcome).resolves.toBeNull();
    else await expect(outcome).rejects.toThrow(message);
    expect(calls).toContain('close_scan_resume_open');
    expect(calls).not.toContain('take_scan_resume_candidates');
  });

  it('closes the plan of another job and says ownership changed', async () => {
    const { app, calls } = application();
    await expect(app.runBoundedResume({ jobId: 'job-2', signal: new AbortController().signal }))
      .rejects.toThrow('Saved scan ownership changed before Continue.');
    expect(app.diagnostics().root.stage).toBe('admission-job-refused');
    expect(calls).toContain('close_scan_resume_plan');
    expect(calls).not.toContain('take_scan_resume_candidates');
  });

  it('breaks the service on a receipt whose checks grew by more than it sent', async () => {
    const { app, context } = application({
      commit_scan_resume_candidates: (args) => {
        const request = args['request'] as { observations: Array<{ candidateIndex: number }>; publicationIndices: number[] };
        return {
          committed: true, planId: 'plan-1', catalogRevision: '6', healthRevision: '4', checkpointRevision: '8',
          acknowledgedIndices: request.observations.map((o) => o.candidateIndex), publicationIndices: request.publicationIndices,
          counts: { total: 4, checked: request.observations.length + 1, responded: 1, published: 1 },
        };
      },
    });
    await expect(app.runBoundedResume({ signal: new AbortController().signal }))
      .rejects.toThrow('Saved scan receipt could not be confirmed. Reopen the app before continuing.');
    expect(context.catalog.document.channels).toEqual([]);
  });

  it('keeps a durable commit when its projection is refused and says so', async () => {
    const { app, context, notices } = application({
      read_scan_resume_publication_projection: () => new Error('scan-resume-projection-unavailable'),
    });
    // The commit itself stands: the run ends, the page keeps its catalog until it is reopened.
    const final = await app.runBoundedResume({ signal: new AbortController().signal });
    expect(final).toMatchObject({ phase: 'completed', counts: { published: 1 } });
    expect(context.catalog.document.channels).toEqual([]);
    expect(context.catalog.persistedRevision).toBe('6');
    expect(notices).toEqual(['Channels were saved. Reopen the app before continuing this scan.']);
    expect(app.diagnostics().root.stage).toBe('projection-refused');
  });
});

describe('the inline scan entry', () => {
  const absent = { checkpointStatus: 'absent', ...EMPTY };
  const cases: Array<[string, Record<string, () => unknown>, boolean, string]> = [
    ['a running scan', {}, true, 'running'],
    ['no saved scan', { read_scan_checkpoint_summary: () => summary(absent) }, false, 'fresh'],
    ['an unfinished saved scan', {}, false, 'unfinished'],
    ['a finished saved scan', { read_scan_checkpoint_summary: () => summary({ checked: 4, unfinished: false }) }, false, 'completed'],
    ['an invalid saved scan', { read_scan_checkpoint_summary: () => summary({ checkpointStatus: 'invalid', ...EMPTY }) }, false, 'unavailable'],
    ['an older saved format', { read_scan_checkpoint_summary: () => summary({ storedVersion: 2 }) }, false, 'ordinary'],
    ['no bounded resume', { scan_resume_capabilities: () => ({ schemaVersion: 1, boundedResume: 0 }) }, false, 'ordinary'],
    ['a capability check that fails', { scan_resume_capabilities: () => new Error('storage-not-ready') }, false, 'Saved scan admission could not be checked.'],
    ['a summary that cannot be read', { read_scan_checkpoint_summary: () => new Error('storage-not-ready') }, false, 'Saved scan admission could not be checked.'],
    ['a summary that breaks its rules', { read_scan_checkpoint_summary: () => summary({ checked: 9 }) }, false, 'Saved scan admission could not be checked.'],
  ];
  it.each(cases)('answers %s', async (_, change, busy, expected) => {
    const { app } = application(change);
    const shown: unknown[] = [];
    const entry = app.prepareInlineScanEntry(new AbortController().signal, {
      busy: () => busy, ordinary: async () => 'ordinary', show: (saved) => shown.push(saved),
    });
    if (expected.endsWith('.')) return void (await expect(entry).rejects.toThrow(expected));
    expect(await entry).toBe(expected);
    expect(shown).toHaveLength(['fresh', 'unfinished', 'completed', 'unavailable'].includes(expected) ? 1 : 0);
  });
});
