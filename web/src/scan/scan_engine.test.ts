import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import { RecordRevisionConflictError } from '../records/records_client';
import type { Evidence } from './health_record';
import { failureClass, PartialSaveError, SourceScan, type PublicationStep, type ReviewSelection, type SavedScan, type ScanHost } from './scan_engine';
import { observe } from './stream_check';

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

  it('saves only the selected candidates that answered', async () => {
    const { host, committed } = fakeHost({ a: ['Alpha', 'dead Bravo', 'Charlie'] });
    const scan = new SourceScan(host);
    await scan.scan();
    scan.setSelected('7:0:2', false);
    scan.setSelected('7:0:1', true); // did not answer: never saved
    await scan.save();
    expect(committed[0]!.candidates.map((c) => c.channel.name)).toEqual(['Alpha']);
    expect(scan.snapshot()).toMatchObject({ published: 1, status: 'Selected channels saved. 1 channel added or updated.', error: '' });
    expect(scan.selection.size).toBe(0);
  });

  it.each([
    ['a refused commit', new RecordRevisionConflictError('health'), 0, 'catalog-cas',
      'Selection was not saved. The catalog may have changed; scan again or retry. Review remains available. Your saved channels are retained.'],
    ['a commit that failed after saving a first part', new PartialSaveError(64, new Error('sqlite-busy')), 64, 'publish-failed',
      'Selection was not saved. The catalog may have changed; scan again or retry. Review remains available. 64 channels of this selection were saved before the failure; all other saved channels are retained.'],
    ['a canceled save', new PartialSaveError(0, new DOMException('stop', 'AbortError')), 0, 'canceled',
      'Save canceled. Review remains available. Your saved channels are retained.'],
  ])('keeps the review and says what was kept after %s', async (_, failure, published, kind, alert) => {
    const { host } = fakeHost({ a: ['Alpha'] }, () => Promise.reject(failure));
    const scan = new SourceScan(host);
    await scan.scan();
    await scan.save();
    expect(scan.review).toBeDefined();
    expect(scan.snapshot()).toMatchObject({ status: 'Review retained.', error: alert, published, lastFailure: kind, busy: false });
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

describe('failure classes', () => {
  it.each([
    [new RecordRevisionConflictError('catalog'), false, 'catalog-cas'],
    [new Error('Saved channels changed. Scan again before saving.'), false, 'catalog-cas'],
    [new Error('Playlist exceeds the 20 MiB limit.'), true, 'capacity'],
    [new Error('Scan changed'), false, 'configuration-changed'],
    [new Error('Channel check cancellation could not be confirmed.'), false, 'cancel-ack'],
    [new DOMException('stop', 'AbortError'), true, 'canceled'],
    [new Error('sqlite-busy'), true, 'publish-failed'],
    [new Error('Missing durable receipt.'), false, 'publish-failed'],
    [new Error('Something else.'), false, 'other'],
  ])('%s (publishing %s) is %s', (error, publishing, kind) => {
    expect(failureClass(error, publishing)).toBe(kind);
  });
});

describe('automatic scan', () => {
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

  it('publishes the responding channels in batches of 64 with every check in the checkpoint', async () => {
    const { host, steps } = automaticHost(names(150, (i) => i % 10 === 9));
    const scan = new SourceScan(host, { flushMs: 5_000 });
    await scan.startAutomatic();
    expect(steps.map((s) => s.fresh.length)).toEqual([64, 64, 7]);
    expect(steps.map((s) => s.publishedKeys.length)).toEqual([64, 128, 135]);
    expect(steps.at(-1)!.observations).toHaveLength(150);
    expect(scan.snapshot()).toMatchObject({ phase: 'completed', published: 135, checked: 150, status: '135 channels saved.', error: '' });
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
    });
  });
});

describe('a continue driven by the core', () => {
  const counts = (checked: number, responded: number, published: number) => ({ total: 4, checked, responded, published });
  type Outcome = { phase: string; counts: ReturnType<typeof counts> } | null | Error;
  const cases: Array<[string, Outcome, Record<string, unknown>, boolean]> = [
    ['completed', { phase: 'completed', counts: counts(4, 2, 2) },
      { phase: 'completed', published: 2, checked: 4, status: '2 channels saved.', canContinue: false }, false],
    ['paused with work left', { phase: 'paused', counts: counts(3, 1, 1) },
      { phase: 'paused', published: 1, status: 'Scan paused. 1 channel saved. Finish scan to retry unfinished checks.', canContinue: true }, false],
    ['failed after saving', new Error('Saved scan could not continue. Saved channels are kept.'),
      { phase: 'failed', published: 1, status: 'Scan stopped. Added channels retained.',
        error: 'Scan could not resume. Rescan to check the current sources.', canContinue: false }, false],
    ['not applicable', null, { phase: 'failed', status: 'Previous saved scan cannot continue.' }, true],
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
    expect(loads).toBe(loaded ? 1 : 0);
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
    host.readFileSnapshot = async (source, text) => ({
      source, warnings: [],
      channels: text.split('\n').map((name, i) => ({ sourceId: source.id, name, category: '', urls: [`https://f.test/${i}`] })),
    });
    const scan = new SourceScan(host);
    await scan.reviewFile(fileSource, file('One\nTwo'));
    expect(scan.snapshot().status).toBe('2 channels ready for review. Streams have not been checked. Save to add the selected channels.');
    expect(scan.selection.size).toBe(2);
    await scan.save();
    expect(committed[0]).toMatchObject({ unchecked: true });
    expect(committed[0]!.candidates.map((c) => c.channel.name)).toEqual(['One', 'Two']);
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
