import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import { RecordRevisionConflictError } from '../records/records_client';
import type { Evidence } from '../records/health_record';
import { ScanOwnershipError, type AutomaticRequest } from './automatic_request';
import { SourceScan } from './scan_engine';
import { SAVED_SCAN_REFUSALS } from './scan_failures';
import { PartialSaveError, type BoundedProgress, type PublicationStep, type ReviewSelection, type SavedScan, type ScanHost } from './scan_host';
import type { ScanSnapshot } from './scan_snapshot';
import { InspectionFailure } from '../sources/probe_reply';
import { observe } from '../sources/stream_check';
import { ownCollection } from '../records/json_admission';
import { dedupeCandidates } from '../sources/dedupe';

const source = (id: string): CatalogSource => ({ id, name: `Source ${id}`, location: `https://${id}.test/list.m3u`, kind: 'url' });

/** A host whose sources hold the named channels; a channel named "dead …" does not answer. */
function fakeHost(sources: Record<string, string[] | Error>, commit?: (selection: ReviewSelection) => Promise<number>) {
  const committed: ReviewSelection[] = [];
  let revision = '7';
  const host: ScanHost = {
    async capture() {
      return { revision, sources: Object.keys(sources).map((id) => ({ source: source(id), fingerprint: `fp-${id}` })) };
    },
    async collect(captured) {
      const names = sources[captured.id]!;
      if (names instanceof Error) throw names;
      return {
        source: { ...captured, contentKind: 'catalog' },
        channels: names.map((name, i) => ({ sourceId: captured.id, name, category: 'News', urls: [`https://${captured.id}.test/${i}.m3u8`] })),
        warnings: [],
      };
    },
    async probe(candidate) {
      const evidence: Evidence = candidate.channel.name.startsWith('dead')
        ? { kind: 'network-failure' }
        : { kind: 'http', status: 200, contentRecognized: true };
      return observe(candidate, 'linux', Date.now(), evidence);
    },
    async commit(selection) {
      committed.push(selection);
      return commit ? commit(selection) : selection.candidates.length;
    },
    checksAvailable: () => true,
    platform: () => 'linux',
    revision: () => revision,
  };
  return { host, committed, moveRevision: (next: string) => (revision = next) };
}

describe('source scan', () => {
  it('collects every source, checks every candidate and selects the ones that answered', async () => {
    const { host } = fakeHost({ a: ['Alpha', 'dead Bravo'], b: new Error('http://b.test/ refused'), c: ['Charlie'] });
    const scan = new SourceScan(host);
    await scan.scan();
    const review = scan.review!;
    expect(review.candidates.map((c) => c.key)).toEqual(['7:0:0', '7:0:1', '7:2:0']);
    expect(review.sources.map((s) => s.status)).toEqual(['completed', 'failed', 'completed']);
    expect(review.sources[1]!.error).toBe('This source could not be collected. Its previous catalog was retained. Retry it later.');
    expect(review.captured[0]!.source.contentKind).toBe('catalog');
    expect([...scan.selection]).toEqual(['7:0:0', '7:2:0']);
    expect(scan.snapshot()).toMatchObject({ phase: 'completed', total: 3, checked: 3, responded: 2, busy: false });
    expect(scan.snapshot().status).toBe(
      '2 channels responded. 1 could not be verified. Save to add the responding channels. 1 sources failed; previous channels retained.',
    );
  });

  it('keeps why each source failed, and tells the host when no source could be read', async () => {
    const tooLarge = new Error('This source could not be read.', { cause: new InspectionFailure('playlist-too-large') });
    const unreadable: string[][] = [];
    const some = fakeHost({ a: ['Alpha'], b: tooLarge });
    some.host.unreadable = (sources) => unreadable.push(sources.map((s) => s.reasonCode ?? '-'));
    const partly = new SourceScan(some.host);
    await partly.scan();
    expect(partly.review!.sources[1]).toMatchObject({ status: 'failed', reason: 'Playlist exceeds the 20 MiB limit.', reasonCode: 'playlist-too-large' });
    expect(unreadable).toEqual([]);

    const none = fakeHost({ a: tooLarge, b: new InspectionFailure('http', 404) });
    none.host.unreadable = some.host.unreadable;
    const failed = new SourceScan(none.host);
    await failed.scan();
    expect(failed.review!.sources.map((s) => s.reason)).toEqual(['Playlist exceeds the 20 MiB limit.', 'The source answered HTTP 404.']);
    expect(unreadable).toEqual([['playlist-too-large', 'http-404']]);
  });

  it('keeps only the channels that match the query, under their place in the source', async () => {
    const { host } = fakeHost({ a: ['Alpha Sport', 'Bravo'], b: ['Sport Two', 'Charlie', 'dead Sport'] });
    const scan = new SourceScan(host);
    await scan.scan(undefined, { query: ' sport ' });
    const review = scan.review!;
    expect(review.candidates.map((c) => [c.key, c.channel.name])).toEqual([
      ['7:0:0', 'Alpha Sport'], ['7:1:0', 'Sport Two'], ['7:1:2', 'dead Sport'],
    ]);
    expect(review.sources.map((s) => [s.inspected, s.matched])).toEqual([[2, 1], [3, 2]]);
    expect(review.counts).toMatchObject({ inspected: 5, matched: 3 });
    expect(scan.snapshot()).toMatchObject({ total: 3, responded: 2 });
  });

  it.each(['', ' \t '])('keeps every channel in its place, asking for no aliases, when the query is %j', async (query) => {
    const { host } = fakeHost({ a: ['Alpha', 'Bravo'], b: ['Charlie'] });
    let asked = 0;
    host.aliases = () => ((asked += 1), []);
    const scan = new SourceScan(host);
    await scan.scan(undefined, { query });
    const review = scan.review!;
    expect(review.candidates.map((c) => [c.key, c.channel.name])).toEqual([['7:0:0', 'Alpha'], ['7:0:1', 'Bravo'], ['7:1:0', 'Charlie']]);
    expect(review.sources.map((s) => [s.inspected, s.matched])).toEqual([[2, 2], [1, 1]]);
    expect([review.counts.matched, asked]).toEqual([3, 0]);
  });

  it('selects and clears many candidates at once, ignoring keys of no candidate', async () => {
    const { host } = fakeHost({ a: ['Alpha', 'dead Bravo', 'Charlie'] });
    const scan = new SourceScan(host);
    await scan.scan();
    scan.selectKeys(['7:0:0', '7:0:1', '7:0:2', '7:9:9'], true);
    expect([...scan.selection].sort()).toEqual(['7:0:0', '7:0:1', '7:0:2']);
    scan.selectKeys([...scan.selection], false);
    expect(scan.selection.size).toBe(0);
  });

  it('saves only the selected candidates that answered', async () => {
    const { host, committed } = fakeHost({ a: ['Alpha', 'dead Bravo', 'Charlie'] });
    const scan = new SourceScan(host);
    await scan.scan();
    scan.setSelected('7:0:2', false);
    scan.setSelected('7:0:1', true); // did not answer: never saved
    await scan.save();
    expect(committed[0]!.candidates.map((c) => c.channel.name)).toEqual(['Alpha']);
    expect(scan.snapshot()).toMatchObject({
      published: 1, error: '',
      status: 'Selected channels saved. 1 channel added or updated. 1 selected channel could not be verified and was not saved.',
    });
    expect(scan.selection.size).toBe(0);
  });

  it('counts a save made in steps while it runs, and only the steps of the current save', async () => {
    const seen: Array<[string, number, boolean]> = [];
    let scan: SourceScan;
    const { host } = fakeHost({ a: ['Alpha', 'Bravo', 'Charlie'] });
    host.commit = async (_selection, _signal, progress) => {
      for (const saved of [1024, 2048]) {
        progress?.(saved);
        const { status, published, saving } = scan.snapshot();
        seen.push([status, published, saving]);
      }
      progress?.(Number.NaN); // not a count: ignored
      return 3;
    };
    scan = new SourceScan(host);
    await scan.scan();
    await scan.save();
    expect(seen).toEqual([
      ['Saving reviewed selection… · 1,024 of 3 saved', 1024, true],
      ['Saving reviewed selection… · 2,048 of 3 saved', 2048, true],
    ]);
    expect(scan.snapshot()).toMatchObject({ published: 3, saving: false, status: 'Selected channels saved. 3 channels added or updated.' });
  });

  const retained = 'Review retained.';
  it.each([
    ['a refused commit', new RecordRevisionConflictError('health'), 0, 'catalog-cas', retained,
      'Selection was not saved. The catalog may have changed; scan again or retry. Review remains available. Your saved channels are retained.', 'unclassified'],
    ['a commit that failed after saving a first part', new PartialSaveError(1, new Error('sqlite-busy')), 1, 'publish-failed', retained,
      'Selection was not saved. The catalog may have changed; scan again or retry. Review remains available. 1 channel of this selection was saved before the failure; all other saved channels are retained.', 'sqlite-busy'],
    // Saved up to the 20 MiB bound: no "was not saved" beside the count of what was.
    ['a window the full catalog refused', new PartialSaveError(2, new Error('Catalog exceeds the 20 MiB storage limit.', { cause: new Error('record-too-large') })),
      2, 'capacity', 'The catalog is full. 2 channels of this selection were saved.',
      'Catalog exceeds the 20 MiB storage limit. The other 1 selected channel was not saved. Review remains available; all other saved channels are retained.', 'record-too-large'],
    ['a full catalog before any step', new Error('Catalog exceeds the 20 MiB storage limit.'), 0, 'capacity', retained,
      'Selection was not saved. Catalog exceeds the 20 MiB storage limit. Review remains available. Your saved channels are retained.', 'unclassified'],
    // A rule of the catalog is named: scanning again would stop at the same place.
    ['a channel the catalog refuses', new Error('Duplicate channel stream candidates.'), 0, 'publish-failed', retained,
      'Selection was not saved. Duplicate channel stream candidates. Review remains available. Your saved channels are retained.', 'unclassified'],
    ['a canceled save', new PartialSaveError(0, new DOMException('stop', 'AbortError')), 0, 'canceled', retained,
      'Save canceled. Review remains available. Your saved channels are retained.', 'aborted'],
  ])('keeps the review and says what was kept after %s', async (_, failure, published, kind, status, alert, code) => {
    const { host } = fakeHost({ a: ['Alpha', 'Bravo', 'Charlie'] }, () => Promise.reject(failure));
    const scan = new SourceScan(host);
    await scan.scan();
    await scan.save();
    expect(scan.review).toBeDefined();
    expect(scan.snapshot()).toMatchObject({ status, error: alert, published, lastFailure: kind, lastFailureCode: code, busy: false });
  });

  it('stops when the saved catalog moved during the checks', async () => {
    const { host, moveRevision } = fakeHost({ a: ['Alpha'] });
    const probe = host.probe;
    host.probe = async (...args) => {
      moveRevision('8');
      return probe(...args);
    };
    const scan = new SourceScan(host);
    await scan.scan();
    expect(scan.snapshot()).toMatchObject({ phase: 'failed', lastFailure: 'configuration-changed' });
    expect(scan.selection.size).toBe(0);
  });

  it('cancels a running collection and drops its late result', async () => {
    let release!: () => void;
    const { host } = fakeHost({ a: ['Alpha'] });
    const collect = host.collect;
    host.collect = async (captured, signal) => {
      await new Promise<void>((resolve) => (release = resolve));
      return collect(captured, signal);
    };
    const scan = new SourceScan(host);
    const running = scan.scan();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(scan.snapshot()).toMatchObject({ busy: true, phase: 'collecting' });
    scan.cancel();
    release();
    await running;
    expect(scan.snapshot()).toMatchObject({ phase: 'paused', busy: false, status: 'Scan canceled. Existing channels retained.' });
    expect(scan.review?.status).toBe('canceled');
    expect(scan.health.size).toBe(0);
  });

  it('refuses a second scan while one runs', async () => {
    const { host } = fakeHost({ a: ['Alpha'] });
    const scan = new SourceScan(host);
    const first = scan.scan();
    expect(() => scan.scan()).toThrow('A scan is already running.');
    await first;
  });
});

/** The fake host with an automatic side that records every publication. */
function automaticHost(names: string[], options: { saved?: SavedScan | null; failAt?: number } = {}) {
  const { host } = fakeHost({ a: names });
  const steps: PublicationStep[] = [];
  const probed: string[] = [];
  const probe = host.probe.bind(host);
  host.probe = (candidate, signal, budget) => {
    probed.push(candidate.key);
    return probe(candidate, signal, budget);
  };
  host.automatic = {
    async load() {
      return options.saved ?? null;
    },
    async begin() {},
    async publish(step) {
      if (steps.length === options.failAt) throw new RecordRevisionConflictError('health');
      steps.push(step);
    },
    refusal: () => ({ status: 'Previous saved scan cannot continue.', error: 'Saved scan progress is unavailable for Finish scan.' }),
  };
  return { host, steps, probed };
}
const names = (count: number, dead: (i: number) => boolean = () => false) =>
  Array.from({ length: count }, (_, i) => (dead(i) ? `dead ${i}` : `Channel ${i}`));

describe('automatic scan', () => {
  it('publishes the responding channels in batches of 64 with every check in the checkpoint', async () => {
    const { host, steps } = automaticHost(names(150, (i) => i % 10 === 9));
    const scan = new SourceScan(host, { flushMs: 5_000 });
    await scan.startAutomatic();
    expect(steps.map((s) => s.fresh.length)).toEqual([64, 64, 7]);
    expect(steps.map((s) => s.publishedKeys.length)).toEqual([64, 128, 135]);
    expect(steps.at(-1)!.observations).toHaveLength(150);
    expect(scan.snapshot()).toMatchObject({ phase: 'completed', published: 135, checked: 150, status: '135 channels saved.', error: '' });
  });

  it.each<[string, (published: number) => number | undefined, number[]]>([
    ['windows of 256 after a first batch of 64', () => 256, [64, 256, 256, 24]],
    // The limit read as it stands before each batch: a window that passed its wire bound shrinks the rest.
    ['windows that drop to 64 after the second batch', (published) => (published < 320 ? 256 : 64), [64, 256, 64, 64, 64, 64, 24]],
    ['no windows', () => undefined, [64, 64, 64, 64, 64, 64, 64, 64, 64, 24]],
  ])('publishes in %s', async (_, window, sizes) => {
    const { host, steps } = automaticHost(names(600));
    host.automatic!.publicationWindow = () => window(steps.reduce((sum, step) => sum + step.fresh.length, 0));
    const scan = new SourceScan(host, { flushMs: 5_000 });
    await scan.startAutomatic();
    expect(steps.map((step) => step.fresh.length)).toEqual(sizes);
    expect(scan.snapshot()).toMatchObject({ phase: 'completed', published: 600 });
  });

  it('continues a saved scan: stored checks are not repeated and waiting channels are published first', async () => {
    const first = automaticHost(names(6, (i) => i === 1), { failAt: 0 });
    const scan = new SourceScan(first.host, { flushMs: 5_000 });
    await scan.startAutomatic();
    const review = scan.review!;
    const health = [...scan.health.values()].slice(0, 3);
    const saved: SavedScan = { review, observations: health, publishedKeys: [health[0]!.channelId], budgetMs: 20_000 };
    const next = automaticHost(names(6, (i) => i === 1), { saved });
    await new SourceScan(next.host, { flushMs: 5_000 }).continueAutomatic();
    expect(next.probed).toEqual(['7:0:3', '7:0:4', '7:0:5']);
    expect(next.steps[0]!.fresh.map((c) => c.key)).toEqual(['7:0:2', '7:0:3', '7:0:4', '7:0:5']);
    expect(next.steps[0]!.publishedKeys).toEqual(['7:0:0', '7:0:2', '7:0:3', '7:0:4', '7:0:5']);
  });

  it('stops at a refused publication, keeps what was saved and says so', async () => {
    const { host, steps } = automaticHost(names(200), { failAt: 1 });
    const scan = new SourceScan(host, { flushMs: 5_000 });
    await scan.startAutomatic();
    expect(steps).toHaveLength(1);
    expect(scan.snapshot()).toMatchObject({
      phase: 'failed', published: 64, lastFailure: 'catalog-cas', canContinue: false,
      status: 'Scan stopped. 64 channels added; saved channels retained.',
      error: 'Saved channels changed while scanning. Select Rescan to continue safely. Saved channels retained.',
    });
  });

  it('says why a saved scan cannot continue', async () => {
    const { host, probed } = automaticHost(names(3), { saved: null });
    const scan = new SourceScan(host);
    await scan.continueAutomatic();
    expect(probed).toEqual([]);
    expect(scan.snapshot()).toMatchObject({
      phase: 'failed', status: 'Previous saved scan cannot continue.', error: 'Saved scan progress is unavailable for Finish scan.',
      canContinue: false, resumeRefusal: 'unavailable',
    });
  });

  it('does not offer Finish scan once a continuation met a refusal, until new work starts', async () => {
    const first = automaticHost(names(6));
    const earlier = new SourceScan(first.host, { flushMs: 5_000 });
    await earlier.startAutomatic();
    const saved: SavedScan = { review: earlier.review!, observations: [], publishedKeys: [], budgetMs: 20_000 };
    const next = automaticHost(names(6), { saved });
    next.host.automatic!.publish = async () => {
      throw new Error(SAVED_SCAN_REFUSALS.unavailable);
    };
    const scan = new SourceScan(next.host, { flushMs: 5_000 });
    await scan.continueAutomatic();
    // The saved review was restored, which alone would leave the scan continuable.
    expect(scan.review).toBeDefined();
    expect(scan.snapshot()).toMatchObject({ phase: 'failed', canContinue: false, resumeRefusal: 'unavailable', error: SAVED_SCAN_REFUSALS.unavailable });
    next.host.automatic!.publish = async () => undefined;
    await scan.startAutomatic();
    expect(scan.snapshot()).toMatchObject({ phase: 'completed', published: 6 });
    expect(scan.snapshot().resumeRefusal).toBeUndefined();
  });
});

describe('a continue driven by the core', () => {
  const counts = (checked: number, responded: number, published: number) => ({ total: 4, checked, responded, published });
  const normalization = { entries: 4, uniqueTargets: 3, duplicates: 1 };
  type Outcome = { phase: string; counts: ReturnType<typeof counts> } | null | Error;
  const cases: Array<[string, Outcome, Record<string, unknown>, boolean]> = [
    ['completed', { phase: 'completed', counts: counts(4, 2, 2) },
      { phase: 'completed', published: 2, checked: 4, status: '2 channels saved.', canContinue: false }, false],
    ['paused with work left', { phase: 'paused', counts: counts(3, 1, 1) },
      { phase: 'paused', published: 1, status: 'Scan paused. 1 channel saved. Finish scan to retry unfinished checks.', canContinue: true }, false],
    ['failed after saving', new Error('Saved scan could not continue. Saved channels are kept.'),
      { phase: 'failed', published: 1, status: 'Scan stopped. Added channels retained.',
        error: 'Scan could not resume. Rescan to check the current sources.', canContinue: false }, false],
    ['not applicable', null, { phase: 'failed', status: 'Previous saved scan cannot continue.', resumeRefusal: 'unavailable' }, true],
    ['refused as outside its resume window', new Error(SAVED_SCAN_REFUSALS.expired),
      { phase: 'failed', canContinue: false, resumeRefusal: 'expired', error: SAVED_SCAN_REFUSALS.expired,
        status: 'Previous saved scan | 1 of 4 checked | 1 saved. This saved scan cannot continue. Select Rescan to check sources again.' }, false],
    ['ended before completion', { phase: 'failed', counts: counts(2, 1, 1) },
      { phase: 'paused', published: 1, canContinue: true, status: 'Scan stopped. Added channels retained.',
        error: 'Scan stopped before completion. Select Finish scan to check saved progress. Saved channels are retained.' }, false],
    ['stopped with its cleanup unconfirmed', new Error('Native command cancellation could not be confirmed.'),
      { phase: 'failed', status: 'Scan stopped. Cleanup could not be confirmed.',
        error: 'Scan cleanup could not be confirmed. Reopen the app before continuing. Saved channels are retained.' }, false],
    ['failed with its save unconfirmed', new Error('Saved scan receipt could not be confirmed. Reopen the app before continuing.'),
      { phase: 'failed', published: 1, status: 'Scan stopped. Added channels retained.',
        error: 'Saving scan progress could not be confirmed. Select Finish scan to read saved progress before retrying. Saved channels are retained.' }, false],
  ];
  it.each(cases)('%s', async (_, outcome, expected, loaded) => {
    const { host } = fakeHost({ a: ['Channel 0'] });
    let loads = 0;
    host.automatic = {
      load: async () => ((loads += 1), null),
      begin: async () => undefined,
      publish: async () => undefined,
      refusal: () => ({ status: 'Previous saved scan cannot continue.', error: '' }),
      async resume(_signal, progress) {
        progress({ phase: 'checking', counts: counts(1, 1, 1) });
        if (outcome instanceof Error) throw outcome;
        return outcome;
      },
    };
    const scan = new SourceScan(host);
    await scan.continueAutomatic();
    expect(scan.snapshot()).toMatchObject({ busy: false, ...expected });
    if (!('resumeRefusal' in expected)) expect(scan.snapshot().resumeRefusal).toBeUndefined();
    expect(loads).toBe(loaded ? 1 : 0);
  });

  it.each([
    [false, { phase: 'completed', counts: counts(4, 2, 2) }, 'Checking channels | 1 of 4 checked | 1 saved.', '2 channels saved.', ''],
    [true, { phase: 'completed', counts: counts(4, 2, 2) },
      'Checking slow channels in the background | 1 of 4 checked | 1 saved.', 'Slow channels checked | 4 of 4 checked | 2 saved.', ''],
    [true, { phase: 'paused', counts: counts(3, 1, 1) }, 'Checking slow channels in the background | 1 of 4 checked | 1 saved.',
      'Slow channel check paused | 3 of 4 checked | 1 saved.',
      'Some checks were not confirmed. Finish scan to retry unfinished channels. Your saved channels are retained.'],
    [true, { phase: 'failed', counts: counts(2, 1, 1) }, 'Checking slow channels in the background | 1 of 4 checked | 1 saved.',
      'Slow channel check stopped | 2 of 4 checked | 1 saved.',
      'Scan stopped before completion. Select Finish scan to check saved progress. Saved channels are retained.'],
    // A plan that reports its normalisation: the share checked and the overlaps instead of counts.
    [false, { phase: 'completed', counts: counts(4, 2, 2), normalization },
      'Checking channels | 25% | 3 unique streams · 1 overlaps combined | 1 saved.', '2 channels saved.', ''],
    [true, { phase: 'paused', counts: counts(3, 2, 2), normalization },
      'Checking slow channels in the background | 25% | 3 unique streams · 1 overlaps combined | 1 saved.',
      'Slow channel check paused | 75% | 3 unique streams · 1 overlaps combined | 2 saved.',
      'Some checks were not confirmed. Finish scan to retry unfinished channels. Your saved channels are retained.'],
  ])('words the progress line (slow pass %s) while running and when it ends', async (slow, outcome: BoundedProgress, running, status, error) => {
    const { host } = fakeHost({ a: ['Channel 0'] });
    const lines: string[] = [];
    let scan: SourceScan | undefined;
    host.automatic = {
      load: async () => null,
      begin: async () => undefined,
      publish: async () => undefined,
      refusal: () => ({ status: 'Previous saved scan cannot continue.', error: '' }),
      async resume(_signal, progress) {
        progress({ phase: 'checking', counts: counts(1, 1, 1), normalization: outcome.normalization });
        lines.push(scan!.snapshot().status);
        return outcome;
      },
    };
    scan = new SourceScan(host);
    await scan.continueAutomatic({ jobId: 'job-1', checkpointRevision: '9', slow });
    expect(lines).toEqual([running]);
    expect(scan.snapshot()).toMatchObject({ status, error });
  });

  it('hands the core the job and revision it must find, and recovers in full only when it does not apply', async () => {
    const { host } = fakeHost({ a: ['Channel 0'] });
    const asked: unknown[] = [];
    let loads = 0;
    host.automatic = {
      load: async () => ((loads += 1), null),
      begin: async () => undefined,
      publish: async () => undefined,
      refusal: () => ({ status: 'Previous saved scan cannot continue.', error: '' }),
      resume: async (_signal, _progress, request) => (asked.push(request), asked.length === 1 ? null : { phase: 'completed', counts: counts(4, 1, 1) }),
    };
    const scan = new SourceScan(host);
    const request = { jobId: 'job-1', checkpointRevision: '9', slow: true };
    await scan.continueAutomatic(request);
    expect(loads).toBe(1);
    await scan.continueAutomatic(request);
    expect([asked, loads]).toEqual([[request, request], 1]);
  });
});

describe('file review', () => {
  const file = (text: string) => new Blob([text]);
  const fileSource: CatalogSource = { id: 'f', name: 'list.m3u', location: 'import:f', kind: 'file' };

  it('selects every channel of the file and saves them without checks', async () => {
    const { host, committed } = fakeHost({});
    host.capture = async (entries) => ({ revision: '7', sources: entries!.map((source) => ({ source, fingerprint: 'fp-f' })) });
    host.readFileSnapshot = async (source, chosen) => ({
      source, warnings: [],
      channels: (await chosen.text()).split('\n').map((name, i) => ({ sourceId: source.id, name, category: '', urls: [`https://f.test/${i}`] })),
    });
    const scan = new SourceScan(host);
    await scan.reviewFile(fileSource, file('One\nTwo'));
    expect(scan.snapshot().status).toBe('2 channels ready for review. Streams have not been checked. Save to add the selected channels.');
    expect(scan.selection.size).toBe(2);
    await scan.save();
    expect(committed[0]).toMatchObject({ unchecked: true });
    expect(committed[0]!.candidates.map((c) => c.channel.name)).toEqual(['One', 'Two']);
  });

  // Lines "name address": a file of streams, some of them over plain HTTP.
  function fileHost(commit?: (selection: ReviewSelection) => Promise<number>) {
    const made = fakeHost({}, commit);
    made.host.capture = async (entries) => ({ revision: '7', sources: entries!.map((source) => ({ source, fingerprint: 'fp-f' })) });
    made.host.readFileSnapshot = async (source, chosen) => ({
      source, warnings: [],
      channels: (await chosen.text()).split('\n').map((line) => {
        const [name, url] = line.split(' ');
        return { sourceId: source.id, name: name!, category: '', urls: [url!] };
      }),
    });
    return made;
  }
  const mixed = file('One https://f.test/1\nTwo http://f.test/2\nThree http://f.test/3\nFour https://f.test/4');

  it('leaves plain HTTP channels out of a save the file may not make with them, naming the rule and the channels', async () => {
    const { host, committed } = fileHost();
    const scan = new SourceScan(host);
    await scan.reviewFile(fileSource, mixed);
    expect(scan.httpRefused).toBe(2);
    expect(scan.snapshot().error).toBe('2 channels of this playlist use HTTP streams. HTTP requires explicit source permission. ' +
      'Choose Allow HTTP for this file to include them; otherwise Save leaves them out.');
    await scan.save();
    expect(committed[0]!.candidates.map((c) => c.channel.name)).toEqual(['One', 'Four']);
    expect(scan.snapshot()).toMatchObject({
      error: '',
      status: 'Selected channels saved. 2 channels added or updated. 2 selected channels were left out: HTTP requires explicit source permission (Two and Three).',
    });
  });

  it('saves every channel of a file allowed to use HTTP', async () => {
    const { host, committed } = fileHost();
    const scan = new SourceScan(host);
    await scan.reviewFile({ ...fileSource, allowHttp: true }, mixed);
    expect([scan.httpRefused, scan.snapshot().error]).toEqual([0, '']);
    await scan.save();
    expect(committed[0]!.candidates).toHaveLength(4);
  });

  it('saves nothing and says why when every selected channel needs HTTP', async () => {
    const { host, committed } = fileHost();
    const scan = new SourceScan(host);
    await scan.reviewFile(fileSource, mixed);
    scan.selectKeys(['7:0:0', '7:0:3'], false);
    await scan.save();
    expect(committed).toEqual([]);
    expect(scan.snapshot()).toMatchObject({
      status: 'Review retained.',
      error: 'Selection was not saved. 2 selected channels were left out: HTTP requires explicit source permission (Two and Three). Your saved channels are retained.',
    });
  });

  it('is forgotten when the review is cleared, also after a failed save', async () => {
    const { host } = fileHost(() => Promise.reject(new Error('sqlite-busy')));
    const scan = new SourceScan(host);
    await scan.reviewFile(fileSource, mixed);
    await scan.save();
    expect([scan.fileReview, scan.snapshot().phase]).toEqual([true, 'failed']);
    scan.clear();
    expect([scan.fileReview, scan.httpRefused]).toEqual([false, 0]);
  });

  it.each([
    ['a file over 20 MiB', { size: 20_971_521, text: async () => '' } as unknown as Blob, 'Playlist exceeds the 20 MiB limit.'],
    ['a file that cannot be parsed', file('x'), 'Playlist file could not be read. Choose a valid playlist file.'],
  ])('says why %s was not saved', async (_name, blob, error) => {
    const { host } = fakeHost({});
    host.capture = async (entries) => ({ revision: '7', sources: entries!.map((source) => ({ source, fingerprint: 'fp-f' })) });
    host.readFileSnapshot = async () => {
      throw new Error('Playlist at https://x.test/ is broken.');
    };
    const scan = new SourceScan(host);
    await scan.reviewFile(fileSource, blob);
    expect(scan.snapshot()).toMatchObject({ status: 'File was not saved.', error });
  });
});

describe('stopping an automatic scan', () => {
  it('saves what was confirmed before it stopped and offers to finish', async () => {
    const { host } = fakeHost({ a: Array.from({ length: 6 }, (_, i) => `Channel ${i}`) });
    const steps: PublicationStep[] = [];
    let scan!: SourceScan;
    const probe = host.probe.bind(host);
    host.probe = async (candidate, signal, budget) => {
      // The third check never answers: the user stops the scan while it runs.
      if (candidate.key === '7:0:2') {
        scan.cancel();
        return Promise.reject(signal.reason);
      }
      return probe(candidate, signal, budget);
    };
    host.automatic = {
      load: async () => null,
      begin: async () => undefined,
      publish: async (step) => void steps.push(step),
      refusal: () => ({ status: '', error: '' }),
    };
    scan = new SourceScan(host, { flushMs: 5_000 });
    await scan.startAutomatic();
    expect(steps.map((s) => s.publishedKeys)).toEqual([['7:0:0', '7:0:1']]);
    expect(scan.snapshot()).toMatchObject({
      phase: 'paused', published: 2, canContinue: true, status: 'Scan paused. 2 channels saved. Finish scan to retry unfinished checks.',
    });
  });
});

describe('owned collections in a review', () => {
  const channelOf = (sourceId: string, name: string) => ({ sourceId, name, category: 'News', urls: [`https://${sourceId}.test/${name}.m3u8`] });

  it('takes an owned result as it is, and de-duplicates and copies any other', async () => {
    const { host } = fakeHost({ a: [], b: [] });
    const owned = await ownCollection({ source: source('a'), channels: [channelOf('a', 'One'), channelOf('a', 'Two')], warnings: [] });
    const plain = [channelOf('b', 'Three'), channelOf('b', 'Three'), channelOf('b', 'Four')];
    host.collect = async (captured) => (captured.id === 'a' ? owned : { source: captured, channels: plain, warnings: [] });
    const scan = new SourceScan(host);
    await scan.scan();
    const channels = scan.review!.candidates.map((candidate) => candidate.channel);
    expect(channels.map((channel) => channel.name)).toEqual(['One', 'Two', 'Three', 'Four']);
    expect([channels[0] === owned.channels[0], channels[1] === owned.channels[1]]).toEqual([true, true]);
    expect([channels[2] === plain[0], channels[3] === plain[2]]).toEqual([false, false]);
    expect(channels[3]).toEqual(plain[2]);
  });

  it('counts every source\'s channels before de-duplication against the candidate limit', { timeout: 60_000 }, async () => {
    const { host } = fakeHost({ a: [], b: [] });
    const same = (id: string) => new Array(50_001).fill(channelOf(id, 'Same'));
    const owned = await ownCollection({ source: source('a'), channels: same('a'), warnings: [] }, undefined, dedupeCandidates);
    expect(owned.channels).toHaveLength(1);
    host.collect = async (captured) => (captured.id === 'a' ? owned : { source: captured, channels: same('b'), warnings: [] });
    const scan = new SourceScan(host);
    await scan.scan();
    expect(scan.snapshot()).toMatchObject({
      phase: 'failed', error: 'Scan exceeds the 100,000 candidate limit. Narrow the configured sources and retry.',
    });
  });

  it('freezes an automatic review and checks its candidates in place', async () => {
    const { host } = fakeHost({ a: ['Alpha', 'Bravo'] });
    const probed: unknown[] = [];
    const probe = host.probe.bind(host);
    host.probe = (candidate, signal, budget) => (probed.push(candidate), probe(candidate, signal, budget));
    host.automatic = { load: async () => null, begin: async () => undefined, publish: async () => undefined, refusal: () => ({ status: '', error: '' }) };
    const scan = new SourceScan(host, { flushMs: 5_000 });
    await scan.startAutomatic();
    const review = scan.review!;
    const reachable = [review, review.candidates, review.captured, review.candidates[0], review.candidates[0]!.channel, review.candidates[0]!.channel.urls];
    expect(reachable.every((value) => Object.isFrozen(value))).toBe(true);
    expect(probed).toEqual(review.candidates);
    expect(probed.every((candidate, i) => candidate === review.candidates[i])).toBe(true);
    expect(scan.snapshot()).toMatchObject({ phase: 'completed', checked: 2, status: '2 channels saved.' });
  });
});

/** Runs `action` once the check of `key` started; that check then answers only when aborted. */
function stallAt(host: ScanHost, key: string, action: () => void) {
  const probe = host.probe.bind(host);
  host.probe = async (candidate, signal, budget) => {
    if (candidate.key !== key) return probe(candidate, signal, budget);
    action();
    return new Promise((_, reject) => {
      if (signal.aborted) reject(signal.reason);
      signal.addEventListener('abort', () => reject(signal.reason), { once: true });
    });
  };
}

describe('automatic scan requests', () => {
  const QUERY_INVALID = 'Scan query is invalid.';
  it.each<[string, AutomaticRequest, string, string]>([
    ['a query that is not text', { query: 42 }, QUERY_INVALID, ''],
    ['a query over 256 characters', { query: 'x'.repeat(257) }, QUERY_INVALID, ''],
    ['an unknown intent', { intent: 'refresh' }, 'Scan intent is invalid.', ''],
    ['an unknown presentation', { presentation: 'modal' }, 'Scan presentation is invalid.', ''],
    ['a query of full-width letters and spaces', { query: '  ｎｅｗｓ \t today ', presentation: 'dialog' }, '', 'news today'],
    ['a query of exactly 256 characters', { query: 'x'.repeat(256) }, '', 'x'.repeat(256)],
  ])('%s', async (_, request, refusal, query) => {
    // Named so that an admitted query keeps both channels.
    const { host, steps, probed } = automaticHost(names(2).map((name) => `${name} ${query}`));
    const scan = new SourceScan(host);
    await scan.startAutomatic(undefined, request);
    if (refusal) {
      expect(scan.snapshot()).toMatchObject({ phase: 'idle', error: refusal, generation: 0, query: '' });
      expect([probed, steps]).toEqual([[], []]);
    } else {
      expect(scan.snapshot()).toMatchObject({ phase: 'completed', published: 2, query, error: '' });
      expect(scan.automaticQuery).toBe(query);
    }
  });

  it('refuses another query while a saved scan can continue; the same query continues it and a rescan replaces it', async () => {
    // Every channel matches both queries: "news" by its category, "sport" by its name.
    const { host, steps, probed } = automaticHost(names(4).map((name) => `${name} Sport`));
    let scan!: SourceScan;
    stallAt(host, '7:0:2', () => void scan.stopAutomatic());
    scan = new SourceScan(host);
    await scan.startAutomatic(undefined, { query: 'news' });
    expect(scan.snapshot()).toMatchObject({ phase: 'paused', canContinue: true, published: 2 });
    const generation = scan.snapshot().generation;

    await scan.startAutomatic(undefined, { query: 'sport' });
    expect(scan.snapshot()).toMatchObject({
      phase: 'paused', canContinue: true, generation, query: 'news',
      error: 'Scan query changed. Use Rescan to start a new query; saved channels were retained.',
    });
    expect(steps.map((step) => step.publishedKeys)).toEqual([['7:0:0', '7:0:1']]);

    host.probe = async (candidate) => observe(candidate, 'linux', Date.now(), { kind: 'http', status: 200, contentRecognized: true });
    await scan.rescanAutomatic(undefined, { query: 'sport' });
    expect(scan.snapshot()).toMatchObject({ phase: 'completed', query: 'sport', published: 4, error: '' });
    expect(probed).toEqual(['7:0:0', '7:0:1']); // the first scan's; the rescan checked through the new probe
  });

  it('says that it is stopping, then keeps what the stopped checks confirmed', async () => {
    const { host, steps } = automaticHost(names(4));
    let scan!: SourceScan;
    const seen: string[] = [];
    let stopping: ScanSnapshot | undefined;
    host.onChange = () => {
      const snapshot = scan.snapshot();
      seen.push(snapshot.status);
      if (snapshot.status === 'Stopping scan and saving progress…') stopping ??= snapshot;
    };
    stallAt(host, '7:0:3', () => void scan.stopAutomatic());
    scan = new SourceScan(host);
    await scan.startAutomatic();
    expect(seen).toContain('Stopping scan and saving progress…');
    // From the stop on, the panel reads a paused scan that is still saving.
    expect(stopping).toMatchObject({ phase: 'paused', busy: true });
    expect(steps.at(-1)!.publishedKeys).toEqual(['7:0:0', '7:0:1', '7:0:2']);
    expect(scan.snapshot()).toMatchObject({ phase: 'paused', busy: false, canContinue: true, published: 3, lastFailure: 'canceled' });
  });

  it('stops a continuation with its own sentence', async () => {
    const { host } = automaticHost(names(4));
    let scan!: SourceScan;
    stallAt(host, '7:0:1', () => void scan.stopAutomatic());
    scan = new SourceScan(host);
    await scan.startAutomatic(); // the first scan stalls at the same channel and stops
    const review = scan.review!;
    host.automatic!.load = async () => ({ review, observations: [], publishedKeys: [], budgetMs: 20_000 });
    await scan.continueAutomatic();
    expect(scan.snapshot()).toMatchObject({ phase: 'paused', canContinue: true, status: 'Scan stopped. Added channels retained.', error: '' });
  });
});

describe('rescan of a saved scan', () => {
  it.each<[string, Error | undefined, string]>([
    ['a saved scan cleared first', undefined, '2 channels saved.'],
    ['a saved scan of no known job', new ScanOwnershipError(), 'Saved scan ownership could not be verified. Existing channels retained.'],
    ['a clear the core refused', new Error('Missing checkpoint receipt'), 'Saved scan could not be cleared. Existing channels retained.'],
  ])('%s', async (_, refusal, status) => {
    const { host, steps, probed } = automaticHost(names(2));
    const order: string[] = [];
    host.automatic!.discard = async () => {
      order.push('discard');
      if (refusal) throw refusal;
    };
    const capture = host.capture.bind(host);
    host.capture = (entries, signal) => (order.push('capture'), capture(entries, signal));
    const scan = new SourceScan(host);
    await scan.rescanAutomatic();
    expect(scan.snapshot().status).toBe(status);
    if (refusal) {
      expect(scan.snapshot()).toMatchObject({ phase: 'failed', busy: false, canContinue: false });
      expect([order, probed, steps]).toEqual([['discard'], [], []]);
    } else {
      expect(order).toEqual(['discard', 'capture']);
    }
  });
});

describe('a full recheck', () => {
  it.each<[string, number, string, boolean]>([
    ['that matched nothing gives the previous scan back', 0, 'Full recheck found no matching channels. Previous scan progress is retained.', false],
    ['that found channels clears the saved scan and checks them', 3, '3 channels saved.', true],
  ])('%s', async (_, found, status, cleared) => {
    const { host, steps } = automaticHost(names(4));
    const answering = host.probe;
    let scan!: SourceScan;
    stallAt(host, '7:0:2', () => void scan.stopAutomatic());
    scan = new SourceScan(host);
    await scan.startAutomatic(undefined, { query: 'news' });
    const paused = scan.review;
    const published = steps.length;
    let discards = 0;
    host.automatic!.discard = async () => void (discards += 1);
    host.probe = answering;
    const collect = host.collect.bind(host);
    host.collect = async (source, signal) => {
      const result = await collect(source, signal);
      return { ...result, channels: result.channels.slice(0, found) };
    };
    await scan.startAutomatic(undefined, { query: 'news', intent: 'full-recheck' });
    expect(scan.snapshot().status).toBe(status);
    expect(discards).toBe(cleared ? 1 : 0);
    if (cleared) return;
    expect(scan.review).toBe(paused);
    expect(steps).toHaveLength(published);
    expect(scan.snapshot()).toMatchObject({ phase: 'paused', canContinue: true, published: 2, total: 4, query: 'news' });
  });
});

describe('the application in the background', () => {
  it('stops a manual scan, gives back the review it replaced, and starts nothing until resumed', async () => {
    const { host, committed } = fakeHost({ a: ['Alpha', 'dead Bravo'] });
    const scan = new SourceScan(host);
    await scan.scan();
    const reviewed = scan.review;
    let collecting!: () => void;
    const started = new Promise<void>((resolve) => (collecting = resolve));
    const collect = host.collect.bind(host);
    host.collect = (source, signal) => {
      collecting();
      return new Promise((_, reject) => signal.addEventListener('abort', () => reject(signal.reason), { once: true }))
        .then(() => collect(source, signal));
    };
    const second = scan.scan();
    await started;
    await scan.suspend();
    await second;
    expect(scan.review).toBe(reviewed);
    expect([...scan.selection]).toEqual(['7:0:0']);
    expect(scan.snapshot()).toMatchObject({
      busy: false, status: 'Operation canceled while the app was in the background. Reviewed choices retained; retry when ready.',
    });
    expect(() => scan.scan()).toThrow('The app is in the background.');
    await scan.resume();
    expect(scan.snapshot().busy).toBe(false);
    await scan.save();
    expect(committed[0]!.candidates.map((c) => c.channel.name)).toEqual(['Alpha']);
  });

  it('saves what an automatic scan confirmed and continues it when the app returns', async () => {
    const { host, steps } = automaticHost(names(4));
    let scan!: SourceScan;
    let suspended!: Promise<void>;
    const answering = host.probe;
    stallAt(host, '7:0:2', () => (suspended = scan.suspend()));
    scan = new SourceScan(host);
    await scan.startAutomatic();
    await suspended;
    expect(steps.at(-1)!.publishedKeys).toEqual(['7:0:0', '7:0:1']);
    expect(scan.snapshot()).toMatchObject({
      phase: 'paused', canContinue: true,
      status: 'Operation canceled while the app was in the background. Reviewed choices retained; retry when ready.',
    });
    let loads = 0;
    const { review, observations, publishedKeys } = steps.at(-1)!;
    host.automatic!.load = async () => ((loads += 1), { review, observations, publishedKeys, budgetMs: 20_000 });
    host.probe = answering;
    await scan.resume();
    expect(loads).toBe(1);
    expect(scan.snapshot()).toMatchObject({ phase: 'completed', published: 4 });
  });
});

describe('checking a manual selection again', () => {
  /** A scanned review whose "dead" channel answers from now on, with it selected for checking. */
  async function reviewed() {
    const fixture = fakeHost({ a: ['Alpha', 'dead Bravo'] });
    const scan = new SourceScan(fixture.host);
    await scan.scan();
    fixture.host.probe = async (candidate) => observe(candidate, 'linux', Date.now(), { kind: 'http', status: 200, contentRecognized: true });
    scan.setSelected('7:0:0', false);
    scan.setSelected('7:0:1', true);
    return { ...fixture, scan };
  }

  it('records the new observations and keeps the selection', async () => {
    const { scan } = await reviewed();
    await scan.checkSelection();
    expect(scan.health.get('7:0:1')!.verdict).toBe('Reachable');
    expect([...scan.selection]).toEqual(['7:0:1']);
    expect(scan.snapshot().status).toBe('2 channels responded. 0 could not be verified. Save to add the responding channels.');
  });

  it.each<[string, 'cancel' | 'move', string]>([
    ['canceled', 'cancel', 'Checks canceled. Completed observations retained; rescan before saving.'],
    ['refused after the saved catalog moved', 'move', 'Checks could not finish. Existing channels retained.'],
  ])('says so and saves nothing when %s', async (_, fault, error) => {
    const { scan, host, committed, moveRevision } = await reviewed();
    const earlier = scan.health.get('7:0:1');
    if (fault === 'cancel') stallAt(host, '7:0:1', () => scan.cancel());
    else moveRevision('8');
    await scan.checkSelection();
    expect(scan.snapshot()).toMatchObject({ busy: false, status: 'Review retained.', error });
    if (fault === 'cancel') expect(scan.health.get('7:0:1')).toBe(earlier);
    expect(committed).toEqual([]);
  });
});
