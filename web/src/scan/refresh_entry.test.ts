import { readScanSummary, type ScanSummary } from '../native/scan_summary';
import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import {
  CHECKS_UNAVAILABLE, CONTINUE_UNAVAILABLE, createRefreshEntry, NO_SOURCES, NOT_ACTIVATED, NOTHING_UPDATED,
  OWNERSHIP_UNRECOVERED, planRefresh, refreshProgressText, REFRESH_UNAVAILABLE, type ActivatedChecks,
  type RefreshEntryDeps, type RefreshPlan,
} from './refresh_entry';
import { SCOPE_REFUSED } from '../sources/incremental_refresh';
import { resumeSeams } from './installed_refresh';
import type { ResumeRequest } from './scan_host';
import { createSearchIndexFreshness } from '../sources/search_index_freshness';
import type { ActivationReply } from '../sources/source_activation';
import { DEFERRED_NOTICE, type CleanupCoordinator, type CleanupStatus } from './source_cleanup';
import { buildDiscoveryMetadata } from '../sources/discovery_metadata';
import type { PagedParserHandle } from '../sources/paged_parser';
import type { OpenInput } from '../sources/paged_source';
import { createScanDiscovery } from '../sources/scan_discovery';
import { createSourceCollector, type SourceCollection } from '../sources/source_collector';
import { type SnapshotClient } from '../sources/source_snapshots';

const summaryOf = (status: ScanSummary['checkpointStatus'], extra: Partial<ScanSummary> = {}): ScanSummary => ({
  schemaVersion: 1, checkpointStatus: status, storedVersion: status === 'valid' ? 3 : null, total: 0, checked: 0, responded: 0,
  published: 0, unfinished: false, catalogRevision: '5', checkpointRevision: '2', ...extra,
});
const unfinished = (storedVersion: 1 | 2 | 3 = 3) => summaryOf('valid', { storedVersion, total: 4, checked: 1, unfinished: true });
const finished = (storedVersion: 1 | 2 | 3 = 3) => summaryOf('valid', { storedVersion, total: 4, checked: 4 });

describe('what a Refresh does', () => {
  type Input = Parameters<typeof planRefresh>[0];
  const base: Omit<Input, 'summary'> = { intent: 'refresh', explicitSources: false, query: '', platform: 'linux', sourceCount: 2 };
  const cases: Array<[string, Partial<Input> & { summary: ScanSummary }, RefreshPlan | string]> = [
    ['nothing saved: refresh with cleanup', { summary: summaryOf('absent') }, { kind: 'refresh', platform: 'linux', cleanup: true }],
    ['a finished packed scan: refresh with cleanup', { summary: finished() }, { kind: 'refresh', platform: 'linux', cleanup: true }],
    ['a full recheck cleans up too', { intent: 'full-recheck', summary: finished() }, { kind: 'refresh', platform: 'linux', cleanup: true }],
    ['a search: no cleanup', { query: ' news ', summary: summaryOf('absent') }, { kind: 'refresh', platform: 'linux', cleanup: false }],
    ['a blank search still cleans up', { query: ' \t', summary: summaryOf('absent') }, { kind: 'refresh', platform: 'linux', cleanup: true }],
    ['explicit sources: no cleanup', { explicitSources: true, summary: summaryOf('absent') }, { kind: 'refresh', platform: 'linux', cleanup: false }],
    ['a slow pass: no cleanup', { intent: 'slow', summary: summaryOf('absent') }, { kind: 'refresh', platform: 'linux', cleanup: false }],
    ['an unfinished scan continues', { summary: unfinished() }, { kind: 'continue', checkpointRevision: '2' }],
    ['an unfinished scan continues even without checks', { platform: undefined, summary: unfinished() }, { kind: 'continue', checkpointRevision: '2' }],
    ['an unfinished unpacked scan cannot continue', { summary: unfinished(2) }, CONTINUE_UNAVAILABLE],
    ['a slow pass leaves an unfinished scan alone', { intent: 'slow', summary: unfinished() }, { kind: 'nothing' }],
    ['a full recheck replaces an unfinished scan, without cleanup', { intent: 'full-recheck', summary: unfinished() },
      { kind: 'refresh', platform: 'linux', cleanup: false }],
    ['an invalid saved scan must be recovered first', { summary: summaryOf('invalid') }, OWNERSHIP_UNRECOVERED],
    ['a finished unpacked scan must be recovered first', { summary: finished(2) }, OWNERSHIP_UNRECOVERED],
    ['no checking platform', { platform: undefined, summary: summaryOf('absent') }, CHECKS_UNAVAILABLE],
    ['no sources', { sourceCount: 0, summary: summaryOf('absent') }, NO_SOURCES],
  ];
  it.each(cases)('%s', (_case, change, expected) => {
    const input = { ...base, ...change };
    if (typeof expected === 'string') expect(() => planRefresh(input)).toThrow(expected);
    else expect(planRefresh(input)).toEqual(expected);
  });
});

describe('the saved scan summary', () => {
  it.each([
    ['nothing saved', summaryOf('absent'), true],
    ['an unfinished scan', unfinished(), true],
    ['a scan whose publications lag its responses', summaryOf('valid', { total: 4, checked: 4, responded: 3, published: 2, unfinished: true }), true],
    ['an invalid status with a version', summaryOf('invalid', { storedVersion: 2 }), false],
    ['unfinished that is not', summaryOf('valid', { total: 4, checked: 4, unfinished: true }), false],
    ['more checked than total', summaryOf('valid', { total: 4, checked: 5 }), false],
    ['an absent scan with counts', summaryOf('absent', { total: 1 }), false],
    ['an extra member', { ...summaryOf('absent'), jobId: null }, false],
    ['a revision with leading zeros', summaryOf('absent', { checkpointRevision: '02' }), false],
  ])('%s', (_case, reply, admitted) => {
    if (admitted) expect(readScanSummary(reply)).toEqual(reply);
    else expect(() => readScanSummary(reply)).toThrow('Saved scan summary is invalid.');
  });
});

describe('the refresh status line', () => {
  it.each([
    [{ phase: 'indexing' as const, indexedSources: 1, failedSources: 1, indexedEntries: 40, totalSources: 4, activeSource: 3, stagedEntries: 0, elapsedMilliseconds: 2_999 },
      'Reading source 3 of 4 · 2s · Downloading channel list… · 40 entries indexed · 1 sources unavailable'],
    [{ phase: 'indexing' as const, indexedSources: 0, failedSources: 0, indexedEntries: 0, totalSources: 1, activeSource: 1, stagedEntries: 128, elapsedMilliseconds: 61_000, sourceEntries: 300 },
      'Reading source 1 of 1 · 61s · 128 of 300 entries read · 0 entries indexed · 0 sources unavailable'],
    [{ phase: 'checking' as const, indexedSources: 2, failedSources: 1, indexedEntries: 340 },
      'Preparing channel checks · 2 sources updated · 340 entries indexed · 1 sources unavailable'],
  ])('%j', (progress, text) => {
    expect(refreshProgressText(progress)).toBe(text);
  });
});

const source = (id: string): CatalogSource => ({ id, name: id, location: `https://lists.test/${id}.m3u`, kind: 'url' });
const job = (count: number): ActivationReply => count === 0
  ? { schemaVersion: 1, jobId: null, reviewDigest: null, candidateCount: 0, catalogRevision: '5', checkpointRevision: '2' }
  : { schemaVersion: 1, jobId: 'a'.repeat(64), reviewDigest: 'b'.repeat(64), candidateCount: count, catalogRevision: '5', checkpointRevision: '3' };

/** An entry over sources answering entry counts (or failures), a core keeping revisions, and recorded seams. */
function entryHarness(answers: Record<string, number | Error>, options: { summary?: ScanSummary; reply?: ActivationReply; region?: unknown } = {}) {
  const state = {
    revisions: new Map<string, number>([['a', 2]]), requests: [] as Array<Record<string, unknown>>, ran: [] as ActivatedChecks[],
    continued: [] as string[], statuses: [] as string[], configuration: 'c1', begun: [] as Array<{ platform: string }>,
  };
  const snapshots: SnapshotClient = {
    async status(sourceId) {
      return { schemaVersion: 1, sourceId, sourceRevision: String(state.revisions.get(sourceId) ?? 0), total: 0, missing: 0, staging: null };
    },
    async begin(request) {
      state.begun.push(request);
      return { schemaVersion: 1, snapshotId: request.source.id, sourceId: request.source.id, sourceRevision: request.expectedSourceRevision, nextIndex: 0, entryCount: request.entryCount };
    },
    async append(receipt, entries) {
      return { ...receipt, nextIndex: receipt.nextIndex + entries.length };
    },
    async promote(receipt) {
      const next = Number(receipt.sourceRevision) + 1;
      state.revisions.set(receipt.sourceId, next);
      return { schemaVersion: 1, committed: true, sourceId: receipt.sourceId, sourceRevision: String(next), added: 0, changed: receipt.entryCount, unchanged: 0, removed: 0, duplicates: 0, total: receipt.entryCount };
    },
    listChecks: async () => { throw new Error('unused'); },
  };
  const deps: RefreshEntryDeps = {
    available: () => true,
    settle: async () => undefined,
    readSummary: async () => options.summary ?? summaryOf('absent'),
    platform: async () => 'linux',
    savedSources: () => Object.keys(answers).map(source),
    storedCatalogRevision: () => '5',
    configuration: () => state.configuration,
    preferredRegion: () => options.region,
    closing: () => false,
    budgetMs: 20_000,
    snapshots,
    async activate(request) {
      state.requests.push(request);
      return options.reply ?? job(1);
    },
    createCollector: () => ({
      async collect(entry) {
        const answer = answers[entry.id];
        if (typeof answer !== 'number') throw answer;
        const count = answer;
        async function* pages() {
          yield { startIndex: 0, exhausted: true, entries: Array.from({ length: count }, (_, i) => ({ entryId: `${i}`, channel: { sourceId: entry.id, name: `${i}`, category: '', urls: [] } })) };
        }
        return { entryCount: count, warningCount: 0, warnings: [], pages: pages(), source: entry, dispose: () => undefined } as SourceCollection;
      },
      cancel: () => undefined,
      dispose: () => undefined,
    }),
    freshness: createSearchIndexFreshness(),
    continueSaved: async (revision) => void state.continued.push(revision),
    runActivatedChecks: async (checks) => void state.ran.push(checks),
    status: (text) => void state.statuses.push(text),
  };
  return { state, deps, refresh: createRefreshEntry(deps) };
}
const go = () => new AbortController().signal;

describe('the refresh entry', () => {
  it('stages every source at its current revision, activates the promotions and runs the checks of the job', async () => {
    const { state, refresh } = entryHarness({ a: 3, b: 2 });
    expect(await refresh({ intent: 'refresh', query: '' }, go())).toBe('checked');
    expect(state.begun.map((request) => request.platform)).toEqual(['linux', 'linux']);
    expect(state.requests).toEqual([{
      schemaVersion: 1, sources: [{ sourceId: 'a', sourceRevision: '3' }, { sourceId: 'b', sourceRevision: '1' }], query: '',
      budgetMs: 20_000, mode: 'refresh', expectedCatalogRevision: '5', expectedCheckpointRevision: '2',
    }]);
    expect(state.ran).toEqual([{ activation: job(1), slow: false }]);
    expect(state.statuses.at(-1)).toBe('Preparing channel checks · 2 sources updated · 5 entries indexed · 0 sources unavailable');
  });

  it('names the region and the full recheck mode when asked', async () => {
    const region = { country: 'DE', origin: 'manual' };
    const { state, refresh } = entryHarness({ a: 1 }, { region, summary: unfinished() });
    await refresh({ intent: 'full-recheck', query: 'news' }, go());
    expect(state.requests[0]).toMatchObject({ mode: 'fullRecheck', preferredRegion: region, query: 'news' });
  });

  it('sends the discovery hints of what the collector read, as the core accepts them', async () => {
    const channels = JSON.stringify([
      { id: 'sport.uk', name: 'Sport One', alt_names: ['S1'] },
      { id: 'gone.uk', name: 'Gone', alt_names: [], replaced_by: 'sport.uk' },
      { id: 'x@y', name: 'S1 Feed', alt_names: [], is_nsfw: true },
    ]);
    const open = async (input: OpenInput): Promise<PagedParserHandle> => ({
      entryCount: 1, warningCount: 0, warnings: [], dispose: () => undefined,
      pages: (async function* () {
        yield { startIndex: 0, exhausted: true, entries: [{ entryId: '0', channel: { sourceId: input.source.id, providerId: 'sport.uk@HD', name: 'Sport', category: 'Sports', urls: ['https://a.test/1.m3u8'] } }] };
      })(),
    });
    const collector = () => createSourceCollector(async () => ({ kind: 'catalog', text: '#EXTM3U' }), open, createScanDiscovery({
      readDocuments: async () => ({ channels }),
      prepare: async (documents) => buildDiscoveryMetadata(documents.channels, documents.blocklist),
    }));
    for (const [query, expected] of [
      ['s1', { aliasProviderIds: ['sport.uk'], demotedProviderIds: ['gone.uk'] }],
      ['  ', { demotedProviderIds: ['gone.uk'] }],
    ] as const) {
      const { state, deps } = entryHarness({ a: 1 });
      await createRefreshEntry({ ...deps, createCollector: collector })({ intent: 'refresh', query }, go());
      const request = state.requests[0]!;
      expect([request['aliasProviderIds'], request['demotedProviderIds']]).toEqual([
        'aliasProviderIds' in expected ? expected.aliasProviderIds : undefined, expected.demotedProviderIds,
      ]);
    }
  });

  it('continues an unfinished saved scan instead of reading the sources', async () => {
    const { state, refresh } = entryHarness({ a: 1 }, { summary: unfinished() });
    expect(await refresh({ intent: 'refresh', query: '' }, go())).toBe('continued');
    expect([state.continued, state.begun, state.requests]).toEqual([['2'], [], []]);
  });

  it('runs nothing when no entry needs a check', async () => {
    const { state, refresh } = entryHarness({ a: 1 }, { reply: job(0) });
    expect(await refresh({ intent: 'refresh', query: '' }, go())).toBe('nothing');
    expect(state.ran).toEqual([]);
  });

  it('keeps the saved channels when no source could be read, and activates nothing', async () => {
    const { state, refresh } = entryHarness({ a: new Error('This source could not be read.') });
    await expect(refresh({ intent: 'refresh', query: '' }, go())).rejects.toThrow(NOTHING_UPDATED);
    expect([state.requests, state.ran]).toEqual([[], []]);
  });

  it('activates nothing once the sources changed while they were read', async () => {
    const { state, deps } = entryHarness({ a: 1, b: 1 });
    const refresh = createRefreshEntry({ ...deps, status: () => void (state.configuration = 'c2') });
    await expect(refresh({ intent: 'refresh', query: '' }, go())).rejects.toThrow(SCOPE_REFUSED);
    expect(state.requests).toEqual([]);
  });

  it('a slow pass with nothing reused runs nothing, other passes without an activation fail', async () => {
    const slow = entryHarness({ fresh: 1 });
    slow.state.revisions.clear();
    expect(await slow.refresh({ intent: 'slow', query: '' }, go())).toBe('nothing');
    expect(slow.state.requests).toEqual([]);
    const refused = entryHarness({ a: 1 });
    const refresh = createRefreshEntry({ ...refused.deps, activate: async () => { throw new Error(NOT_ACTIVATED); } });
    await expect(refresh({ intent: 'refresh', query: '' }, go())).rejects.toThrow(NOT_ACTIVATED);
    expect(refused.state.ran).toEqual([]);
  });

  it('is refused outside the installed application before anything is read', async () => {
    const { state, deps } = entryHarness({ a: 1 });
    await expect(createRefreshEntry({ ...deps, available: () => false })({ intent: 'refresh', query: '' }, go())).rejects.toThrow(REFRESH_UNAVAILABLE);
    expect(state.begun).toEqual([]);
  });

  it('stops while reading without activating or reporting check preparation', async () => {
    const { state, deps } = entryHarness({ a: 1 });
    const stop = new AbortController();
    const refresh = createRefreshEntry({
      ...deps,
      createCollector: () => ({
        collect: (_entry, signal) => new Promise((_resolve, reject) => {
          signal!.addEventListener('abort', () => reject(signal!.reason));
          stop.abort();
        }),
        cancel: () => undefined,
        dispose: () => undefined,
      }),
    });
    await expect(refresh({ intent: 'refresh', query: '' }, stop.signal)).rejects.toHaveProperty('name', 'AbortError');
    expect([state.requests, state.ran]).toEqual([[], []]);
    expect(state.statuses.every((text) => text.startsWith('Reading source 1 of 1'))).toBe(true);
  });
});

describe('cleanup during a refresh', () => {
  /** A coordinator that records when each step runs, relative to the refresh's own steps. */
  function withCleanup(status: CleanupStatus, options: Parameters<typeof entryHarness>[1] = {}) {
    const harness = entryHarness({ a: 1 }, options);
    const order: string[] = [];
    const notices: string[] = [];
    let current: CleanupStatus = { status: 'interrupted' };
    const coordinator: CleanupCoordinator = {
      begin: async () => {
        order.push('begin');
        if (status.status === 'deferred-playback') current = status;
      },
      finish: async () => {
        order.push('finish');
        current = status;
        return status;
      },
      dispose: async () => void order.push('dispose'),
      snapshot: () => current,
    };
    const refresh = createRefreshEntry({
      ...harness.deps,
      cleanup: (expected) => {
        order.push(`create ${expected}`);
        return coordinator;
      },
      notice: (text) => void notices.push(text),
      snapshots: {
        ...harness.deps.snapshots,
        begin: (request) => {
          order.push('collect');
          return harness.deps.snapshots.begin(request);
        },
      },
      activate: (request, signal, onProgress) => {
        order.push('activate');
        return harness.deps.activate(request, signal, onProgress);
      },
    });
    return { ...harness, order, notices, refresh };
  }

  it('opens the round before collecting and finishes it just before activation', async () => {
    const { order, notices, refresh } = withCleanup({ status: 'finished', receipt: {
      schemaVersion: 1, committed: true, status: 'completed', archivedCount: 2, expiredEventIds: [], checkedTargets: 2,
      deferredCount: 0, catalogRevision: '5', healthRevision: '1', viewRevision: '1',
    } });
    expect(await refresh({ intent: 'refresh', query: '' }, go())).toBe('checked');
    expect(order).toEqual(['create 5', 'begin', 'collect', 'finish', 'activate', 'dispose']);
    expect(notices).toEqual(['2 missing, unavailable channels were removed. Restore removed channels in Settings.']);
  });

  it('tells a deferral for playback at once, once, and on the status line', async () => {
    const { order, notices, state, refresh } = withCleanup({ status: 'deferred-playback' });
    await refresh({ intent: 'refresh', query: '' }, go());
    expect(order.slice(0, 3)).toEqual(['create 5', 'begin', 'collect']);
    expect(notices).toEqual([DEFERRED_NOTICE]);
    expect(state.statuses.at(-1)).toBe(`Preparing channel checks · 1 sources updated · 1 entries indexed · 0 sources unavailable · ${DEFERRED_NOTICE}`);
  });

  it.each([
    ['a search', { intent: 'refresh' as const, query: 'news' }],
    ['a slow pass', { intent: 'slow' as const, query: '' }],
  ])('takes no part in %s', async (_case, request) => {
    const { order, refresh } = withCleanup({ status: 'deferred-playback' });
    await refresh(request, go());
    expect(order.filter((step) => step !== 'collect' && step !== 'activate')).toEqual([]);
  });

  it('disposes the round when the refresh fails before activation', async () => {
    const harness = withCleanup({ status: 'interrupted' });
    const refresh = createRefreshEntry({ ...harness.deps, cleanup: () => ({
      begin: async () => void harness.order.push('begin'),
      finish: async () => ({ status: 'interrupted' }),
      dispose: async () => void harness.order.push('dispose'),
      snapshot: () => ({ status: 'interrupted' }),
    }), createCollector: () => ({ collect: async () => { throw new Error('This source could not be read.'); }, cancel: () => undefined, dispose: () => undefined }) });
    await expect(refresh({ intent: 'refresh', query: '' }, go())).rejects.toThrow(NOTHING_UPDATED);
    expect(harness.order).toEqual(['begin', 'dispose']);
  });
});

describe('which saved scan a refresh continues', () => {
  const activated = { jobId: 'a'.repeat(64), checkpointRevision: '3' };
  const cases: Array<[string, RefreshEntryDeps['readSummary'] | undefined, 'refresh' | 'slow' | 'full-recheck', ResumeRequest]> = [
    ['the checks a refresh activated', undefined, 'refresh', { ...activated, slow: false }],
    ['the checks a slow pass activated, at the slow pace', undefined, 'slow', { ...activated, slow: true }],
    ['the checks a full recheck activated over an unfinished scan', async () => unfinished(), 'full-recheck', { ...activated, slow: false }],
    ['an unfinished saved scan, of whatever job, at its own revision', async () => unfinished(), 'refresh',
      { jobId: null, checkpointRevision: '2', slow: false }],
  ];
  it.each(cases)('%s', async (_, readSummary, intent, expected) => {
    const { deps } = entryHarness({ a: 1 });
    const continued: ResumeRequest[] = [];
    const refresh = createRefreshEntry({
      ...deps, ...(readSummary ? { readSummary } : {}), ...resumeSeams(async (request) => void continued.push(request)),
    });
    await refresh({ intent, query: '' }, go());
    expect(continued).toEqual([expected]);
  });
});
