import { describe, expect, it } from 'vitest';
import {
  admitForSaving,
  CollectionPipeline,
  ENRICHMENT_BYTE_LIMIT,
  PIPELINE_TEXTS,
  type EnrichmentEntry,
  type GuideRef,
  type PipelineHost,
  type PipelineRequest,
} from './collection_pipeline';
import type { Evidence } from '../records/health_record';
import type { ScanReview, ScanSourceEntry } from './scan_review';
import { observe, type Observation, type ScanCandidate } from '../sources/stream_check';

const REVISION = '7';
const sources: ScanSourceEntry[] = ['a', 'b'].map((id) => ({
  source: { id, name: `Source ${id}`, location: `https://${id}.test/list.m3u`, kind: 'url' },
  fingerprint: `fp-${id}`,
}));
const guides: GuideRef[] = [{ id: 'g2', fingerprint: '[2,2]' }, { id: 'g1', fingerprint: '[1,1]' }];

function reviewOf(names: Record<string, string[]>): ScanReview {
  const candidates: ScanCandidate[] = sources.flatMap(({ source, fingerprint }, sourceIndex) =>
    (names[source.id] ?? []).map((name, channelIndex) => ({
      key: `${REVISION}:${sourceIndex}:${channelIndex}`,
      sourceId: source.id,
      sourceFingerprint: fingerprint,
      sessionRevision: REVISION,
      channel: { sourceId: source.id, name, category: 'News', urls: [`https://${source.id}.test/${channelIndex}.m3u8`] },
    })));
  return {
    sessionRevision: REVISION, status: 'completed', sources: [], captured: sources, candidates,
    counts: { inspected: candidates.length, matched: candidates.length, failedSources: 0, canceledSources: 0 },
  };
}

const until = (signal: AbortSignal) => new Promise<never>((_, reject) =>
  signal.addEventListener('abort', () => reject(new DOMException('stopped', 'AbortError')), { once: true }));
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * A host over in-memory channels: a channel named "dead …" fails its check, "hang …" waits for
 * the abort; every guide answers `unmatched` unless `enrich` is replaced.
 */
function fakeHost(names: Record<string, string[]>, overrides: Partial<PipelineHost> = {}) {
  const calls = { collect: 0, probe: 0, enrich: 0, inFlight: 0, maxInFlight: 0 };
  let revision = REVISION;
  let clock = 1_000;
  const host: PipelineHost = {
    async collect(_sources, _query, _signal, settled) {
      calls.collect += 1;
      settled(sources.length);
      return reviewOf(names);
    },
    async probe(candidate, signal) {
      calls.probe += 1;
      calls.inFlight += 1;
      calls.maxInFlight = Math.max(calls.maxInFlight, calls.inFlight);
      try {
        if (candidate.channel.name.startsWith('hang')) return await until(signal);
        await flush();
        if (candidate.channel.name.startsWith('dead')) throw new Error('http://a.test/ refused');
        const evidence: Evidence = { kind: 'http', status: 200, contentRecognized: true };
        return observe(candidate, 'linux', host.now(), evidence);
      } finally {
        calls.inFlight -= 1;
      }
    },
    async enrich(candidate, list) {
      calls.enrich += 1;
      return list.map((guide) => ({ candidateKey: candidate.key, guideSourceId: guide.id, status: 'unmatched' as const }));
    },
    revision: () => revision,
    now: () => (clock += 1),
    ...overrides,
  };
  return { host, calls, move: (next: string) => (revision = next) };
}

const keysOf = (review: ScanReview) => review.candidates.map((candidate) => candidate.key);

function request(names: Record<string, string[]>, checks: 'all' | string[], extra: Partial<PipelineRequest> = {}): PipelineRequest {
  const review = reviewOf(names);
  const expected = checks === 'all' ? [] : review.candidates.filter((candidate) => checks.includes(candidate.key));
  return {
    sources, guides, query: '', platform: 'linux', checks, expectedCandidates: expected, deadlineMs: 120_000, ...extra,
  };
}

describe('collection pipeline requests', () => {
  const names = { a: ['Alpha', 'Bravo'] };
  const snapshot = reviewOf(names).candidates[0]!;
  const many = (count: number) => Array.from({ length: count }, (_, i) => `k${i}`);
  it.each([
    ['a control character in the query', { query: 'news\u0007' }, PIPELINE_TEXTS.metadata],
    ['an address in the query', { query: 'see https://x.test' }, PIPELINE_TEXTS.metadata],
    ['a blank platform', { platform: ' ' }, PIPELINE_TEXTS.metadata],
    ['no sources', { sources: [] }, PIPELINE_TEXTS.scope],
    ['101 sources', { sources: Array.from({ length: 101 }, (_, i) => ({ ...sources[0]!, source: { ...sources[0]!.source, id: `s${i}` } })) }, PIPELINE_TEXTS.scope],
    ['101 guides', { guides: Array.from({ length: 101 }, (_, i) => ({ id: `g${i}`, fingerprint: '[1,1]' })) }, PIPELINE_TEXTS.scope],
    ['a zero deadline', { deadlineMs: 0 }, PIPELINE_TEXTS.scope],
    ['a deadline past two minutes', { deadlineMs: 120_001 }, PIPELINE_TEXTS.scope],
    ['a repeated source', { sources: [sources[0]!, sources[0]!] }, PIPELINE_TEXTS.sourcesRepeated],
    ['a repeated guide', { guides: [guides[0]!, guides[0]!] }, PIPELINE_TEXTS.guidesRepeated],
    ['1,001 selected candidates', { checks: many(1_001) }, PIPELINE_TEXTS.tooManyChecks],
    ['a key selected twice', { checks: [snapshot.key, snapshot.key], expectedCandidates: [snapshot] }, PIPELINE_TEXTS.tooManyChecks],
    ['selected keys without snapshots', { checks: [snapshot.key], expectedCandidates: [] }, PIPELINE_TEXTS.snapshots],
    ['a snapshot of another key', { checks: ['7:0:1'], expectedCandidates: [snapshot] }, PIPELINE_TEXTS.snapshots],
  ])('refuses %s before anything runs', async (_, change, text) => {
    const { host, calls } = fakeHost(names);
    await expect(new CollectionPipeline(host).run({ ...request(names, [snapshot.key]), ...change })).rejects.toThrow(text);
    expect(calls).toMatchObject({ collect: 0, probe: 0, enrich: 0 });
  });
});

describe('collection pipeline jobs', () => {
  it('checks only the selected candidates, four at a time, and asks every guide about each', async () => {
    const names = { a: ['Alpha', 'dead Bravo', 'Charlie', 'Delta', 'Echo', 'Foxtrot'], b: ['Golf'] };
    const chosen = keysOf(reviewOf(names)).slice(0, 6);
    const { host, calls } = fakeHost(names, {
      async enrich(candidate, list) {
        return list.map((guide) => guide.id === 'g1' && candidate.channel.name !== 'Charlie'
          ? { candidateKey: candidate.key, guideSourceId: guide.id, status: 'suggested' as const, guideChannelId: `ch-${candidate.channel.name}` }
          : { candidateKey: candidate.key, guideSourceId: guide.id, status: 'ambiguous' as const });
      },
    });
    const phases: string[] = [];
    const result = await new CollectionPipeline(host).run(request(names, chosen, {
      progress: ({ phase, completed, total }) => phases.push(`${phase}: ${completed}/${total}`),
    }));
    expect(result).toMatchObject({ status: 'review', publishable: true, catalogRevision: '7', allNotCheckedKeys: ['7:1:0'], unenrichedKeys: ['7:1:0'] });
    expect(result.error).toBeUndefined();
    expect(calls.maxInFlight).toBe(4);
    // A failed check is evidence, not a failed job.
    expect(result.observations.map((o) => o.verdict)).toEqual(['Reachable', 'TemporaryUnavailable', 'Reachable', 'Reachable', 'Reachable', 'Reachable']);
    expect(result.observations[1]!.evidence).toEqual({ kind: 'network-failure' });
    // Ordered by guide, then by guide channel.
    expect(result.enrichment.slice(0, 6).map((e) => [e.guideSourceId, e.guideChannelId ?? e.status])).toEqual([
      ['g1', 'ambiguous'], ['g1', 'ch-Alpha'], ['g1', 'ch-Delta'], ['g1', 'ch-Echo'], ['g1', 'ch-Foxtrot'], ['g1', 'ch-dead Bravo'],
    ]);
    expect(result.enrichment.slice(6).every((e) => e.guideSourceId === 'g2' && e.status === 'ambiguous')).toBe(true);
    expect(phases[0]).toBe('collect: 0/2');
    expect(phases).toEqual(expect.arrayContaining(['collect: 2/2', 'check: 6/6', 'enrich: 6/6', 'review: 1/1']));
    expect(phases.indexOf('check: 6/6')).toBeLessThan(phases.indexOf('enrich: 1/6'));
    expect(admitForSaving(result, '7')).toBe(result);
    expect(() => admitForSaving(result, '8')).toThrow(PIPELINE_TEXTS.notStaged);
  });

  it('ends as stale when the catalog changes during the checks, and that result is never staged', async () => {
    const names = { a: ['Alpha', 'Bravo', 'Charlie'] };
    const fake = fakeHost(names);
    const probe = fake.host.probe;
    fake.host.probe = async (candidate, signal) => {
      if (candidate.channel.name === 'Bravo') fake.move('8');
      return probe(candidate, signal);
    };
    const result = await new CollectionPipeline(fake.host).run(request(names, 'all'));
    expect(result).toMatchObject({ status: 'stale', publishable: false, error: 'The catalog changed during collection. Scan again before saving.' });
    expect(fake.calls.enrich).toBe(0);
    expect(() => admitForSaving(result, '8')).toThrow('This collection job is incomplete or obsolete. Scan again before saving.');
  });

  it('asks nobody once more than 1,000 candidates were collected under "all"', async () => {
    const names = { a: Array.from({ length: 1_001 }, (_, i) => `Channel ${i}`) };
    const { host, calls } = fakeHost(names);
    const result = await new CollectionPipeline(host).run(request(names, 'all'));
    expect(result).toMatchObject({ status: 'requires-selection', publishable: false, error: PIPELINE_TEXTS.requiresSelection, observations: [] });
    expect(result.scan?.candidates).toHaveLength(1_001);
    expect(calls.probe).toBe(0);
  });

  it.each([
    ['its snapshot changed', { a: ['Alpha', 'Bravo (renamed)'] }],
    ['it is no longer collected', { a: ['Alpha'] }],
  ])('refuses an explicit check whose candidate %s', async (_, fresh) => {
    const reviewed = { a: ['Alpha', 'Bravo'] };
    const { host, calls } = fakeHost(fresh);
    const result = await new CollectionPipeline(host).run(request(reviewed, ['7:0:1']));
    expect(result).toMatchObject({ status: 'failed', publishable: false, error: PIPELINE_TEXTS.failed, cause: PIPELINE_TEXTS.selectionObsolete });
    expect(calls.probe).toBe(0);
  });

  const owned = (candidate: ScanCandidate, change: Partial<Observation>): Observation =>
    ({ ...observe(candidate, 'linux', 1_001, { kind: 'http', status: 200, contentRecognized: true }), ...change });
  it.each([
    ['another candidate', (c: ScanCandidate) => owned(c, { channelId: '7:0:9' }), PIPELINE_TEXTS.probeOwnership],
    ['another source fingerprint', (c: ScanCandidate) => owned(c, { fingerprint: 'fp-old' }), PIPELINE_TEXTS.probeOwnership],
    ['malformed evidence', (c: ScanCandidate) => owned(c, { evidence: { kind: 'http', status: 99 } as Evidence }), PIPELINE_TEXTS.probeEvidence],
    ['another platform', (c: ScanCandidate) => owned(c, { platform: 'android' }), PIPELINE_TEXTS.probeNotAdmitted],
    ['a time before the check', (c: ScanCandidate) => owned(c, { observedAt: 5 }), PIPELINE_TEXTS.probeNotAdmitted],
    ['a verdict its evidence does not give', (c: ScanCandidate) => owned(c, { verdict: 'PlayedHere' }), PIPELINE_TEXTS.probeNotAdmitted],
  ])('fails the job on a probe result for %s', async (_, returned, cause) => {
    const names = { a: ['Alpha'] };
    let clock = 1_000;
    const { host } = fakeHost(names, {
      now: () => (clock += 1),
      probe: async (candidate) => returned(candidate),
    });
    const result = await new CollectionPipeline(host).run(request(names, 'all'));
    expect(result).toMatchObject({ status: 'failed', publishable: false, cause });
  });
});

describe('collection pipeline enrichment', () => {
  it.each([
    ['fails', async () => Promise.reject(new Error('guide-database-operation-failed'))],
    ['answers two entries for one guide', async (c: ScanCandidate) => [
      { candidateKey: c.key, guideSourceId: 'g1', status: 'unmatched' }, { candidateKey: c.key, guideSourceId: 'g1', status: 'ambiguous' },
    ] as EnrichmentEntry[]],
    ['answers for another candidate', async () => [{ candidateKey: '7:9:9', guideSourceId: 'g1', status: 'unmatched' }] as EnrichmentEntry[]],
    ['suggests without a guide channel', async (c: ScanCandidate) => [{ candidateKey: c.key, guideSourceId: 'g1', status: 'suggested' }] as EnrichmentEntry[]],
  ])('counts every guide as unavailable when the enrichment %s', async (_, enrich) => {
    const names = { a: ['Alpha', 'Bravo'] };
    const { host } = fakeHost(names, { enrich });
    const result = await new CollectionPipeline(host).run(request(names, 'all'));
    expect(result.status).toBe('review');
    expect(result.enrichment.map((e) => `${e.guideSourceId} ${e.candidateKey} ${e.status}`)).toEqual([
      'g1 7:0:0 unavailable', 'g1 7:0:1 unavailable', 'g2 7:0:0 unavailable', 'g2 7:0:1 unavailable',
    ]);
    expect(result.unenrichedKeys).toEqual([]);
  });

  // Each entry is about (channel id length + 80) bytes of JSON: 1,000 candidates and two guides
  // stay under 20 MiB with 10,000-character channel ids and pass it with 10,500.
  it.each([
    [10_000, 'review', undefined],
    [10_500, 'failed', PIPELINE_TEXTS.enrichmentBudget],
  ])('holds 2,000 suggestions with %i-character channel ids within the budget or fails', async (length, status, cause) => {
    const names = { a: Array.from({ length: 1_000 }, (_, i) => `Channel ${i}`) };
    const { host } = fakeHost(names, {
      probe: async (candidate) => observe(candidate, 'linux', host.now(), { kind: 'network-failure' }),
      enrich: async (candidate, list) => list.map((guide) => ({
        candidateKey: candidate.key, guideSourceId: guide.id, status: 'suggested' as const,
        guideChannelId: candidate.key.padEnd(length, 'x'),
      })),
    });
    const result = await new CollectionPipeline(host).run(request(names, 'all'));
    expect(result.status).toBe(status);
    expect(result.cause).toBe(cause);
    if (status === 'review') {
      expect(result.enrichment).toHaveLength(2_000);
      expect(JSON.stringify(result.enrichment).length).toBeLessThanOrEqual(ENRICHMENT_BYTE_LIMIT);
    }
    // 20 MiB of suggestions take seconds on a loaded machine; the bound, not the time, is tested.
  }, 30_000);

  it('skips the enrichment phase when no guide is configured', async () => {
    const names = { a: ['Alpha'] };
    const { host, calls } = fakeHost(names);
    const result = await new CollectionPipeline(host).run(request(names, 'all', { guides: [] }));
    expect(result).toMatchObject({ status: 'review', publishable: true, enrichment: [], unenrichedKeys: ['7:0:0'] });
    expect(calls.enrich).toBe(0);
  });
});

describe('collection pipeline lifecycle', () => {
  // A check that ignores its abort until the test settles it, the way a slow operation does.
  function heldHost(names: Record<string, string[]>) {
    const held: Array<{ settle: (error: unknown) => void }> = [];
    const fake = fakeHost(names, {
      probe: (candidate) => candidate.channel.name.startsWith('held')
        ? new Promise((_, reject) => held.push({ settle: reject }))
        : Promise.resolve(observe(candidate, 'linux', fake.host.now(), { kind: 'http', status: 200, contentRecognized: true })),
    });
    return { ...fake, held };
  }

  it.each([
    ['settles as canceled', new DOMException('stopped', 'AbortError'), 'canceled', PIPELINE_TEXTS.canceled],
    ['fails instead', new Error('socket closed'), 'failed', PIPELINE_TEXTS.lifecycle],
  ])('supersedes a running job whose check %s, and refuses a third start meanwhile', async (_, settlement, status, error) => {
    const names = { a: ['held Alpha'], b: ['Bravo'] };
    const { host, held } = heldHost(names);
    const pipeline = new CollectionPipeline(host);
    const first = pipeline.run(request(names, ['7:0:0']));
    await flush();
    expect(held).toHaveLength(1);
    const second = pipeline.run(request(names, ['7:1:0']));
    await expect(pipeline.run(request(names, ['7:1:0']))).rejects.toThrow(PIPELINE_TEXTS.restarting);
    held[0]!.settle(settlement);
    expect(await first).toMatchObject({ status, publishable: false, error });
    expect(await second).toMatchObject({ status: 'review', publishable: true, observations: [expect.objectContaining({ channelId: '7:1:0' })] });
  });

  it.each([
    ['keeps the checks made in time for review', new DOMException('stopped', 'AbortError'), 'review', PIPELINE_TEXTS.deadline],
    ['fails when a check does not settle cleanly', new Error('socket closed'), 'failed', PIPELINE_TEXTS.deadlineCleanup],
  ])('at its deadline %s', async (_, settlement, status, error) => {
    const names = { a: ['Alpha', 'held Bravo'] };
    const { host, held } = heldHost(names);
    const job = new CollectionPipeline(host).run(request(names, 'all', { deadlineMs: 20 }));
    await new Promise((resolve) => setTimeout(resolve, 40));
    expect(held).toHaveLength(1);
    held[0]!.settle(settlement);
    const result = await job;
    expect(result).toMatchObject({ status, publishable: false, error });
    expect(result.observations.map((o) => o.channelId)).toEqual(['7:0:0']);
    expect(() => admitForSaving(result, REVISION)).toThrow(PIPELINE_TEXTS.notStaged);
  });

  it('cancels through the request signal and waits for the running checks', async () => {
    const names = { a: ['hang Alpha', 'hang Bravo'] };
    const { host, calls } = fakeHost(names);
    const stop = new AbortController();
    const job = new CollectionPipeline(host).run(request(names, 'all', { signal: stop.signal }));
    await flush();
    stop.abort();
    expect(await job).toMatchObject({ status: 'canceled', error: PIPELINE_TEXTS.canceled });
    expect(calls.inFlight).toBe(0);
  });
});
