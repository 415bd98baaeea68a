import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import type { Evidence } from '../records/health_record';
import {
  createReviewedGuides,
  guideMatchesText,
  GUIDE_TEXTS,
  SUGGESTION_TEXTS,
  type ConfiguredGuide,
  type GuideSuggestionClient,
  type GuideSuggestionQuery,
} from './guide_suggestions';
import { SourceScan } from './scan_engine';
import type { ScanHost } from './scan_host';
import { observe, type ScanCandidate } from '../sources/stream_check';

const candidate = (providerId?: string): ScanCandidate => ({
  key: '7:0:0', sourceId: 'a', sourceFingerprint: 'fp-a', sessionRevision: '7',
  channel: { sourceId: 'a', name: 'Alpha News', category: 'News', urls: ['https://a.test/0.m3u8'], ...(providerId !== undefined ? { providerId } : {}) },
});

/** The core's suggestion for a guide at revision 3 whose published schedule is revision 2. */
const answer = (change: Record<string, unknown> = {}) => ({
  sourceRevision: 3, publishedRevision: 2, cacheStatus: 'current', match: 'provider-id', candidateCount: 1,
  candidatesPreview: [{ xmltvChannelId: 'alpha.us', displayName: 'Alpha' }], previewComplete: true, reviewRequired: true, ...change,
});

function client(configured: readonly ConfiguredGuide[] | null, reply: (query: GuideSuggestionQuery) => unknown = () => answer()) {
  const queries: GuideSuggestionQuery[] = [];
  const calls: GuideSuggestionClient = {
    configured: async () => configured,
    suggestions: async (query) => (queries.push(query), reply(query)),
  };
  return { calls, queries };
}

const signal = new AbortController().signal;

describe('reviewed guides of a scan', () => {
  it('lists each configured guide with its two revisions, and nothing without guides', async () => {
    const guides = [{ id: 'g1', revision: 3, publishedRevision: 2 }, { id: 'g2', revision: 1, publishedRevision: null }];
    expect(await createReviewedGuides(client(guides).calls).guides(signal)).toEqual([
      { id: 'g1', fingerprint: '[3,2]' }, { id: 'g2', fingerprint: '[1,null]' },
    ]);
    expect(await createReviewedGuides(client(null).calls).guides(signal)).toEqual([]);
    expect(await createReviewedGuides(undefined).guides(signal)).toEqual([]);
  });

  it('refuses more than 100 configured guides', async () => {
    const guides = Array.from({ length: 101 }, (_, i) => ({ id: `g${i}`, revision: 1, publishedRevision: 1 }));
    await expect(createReviewedGuides(client(guides).calls).guides(signal)).rejects.toThrow(GUIDE_TEXTS.tooManyGuides);
  });

  it('asks with the reviewed revisions and the channel as the catalog has it', async () => {
    const { calls, queries } = client([]);
    const guides = createReviewedGuides(calls);
    await guides.enrich(candidate('alpha.us'), [{ id: 'g1', fingerprint: '[3,2]' }], signal);
    await guides.enrich(candidate(''), [{ id: 'g1', fingerprint: '[3,2]' }], signal);
    expect(queries).toEqual([
      { guideSourceId: 'g1', expectedSourceRevision: 3, expectedPublishedRevision: 2, providerId: 'alpha.us', name: 'Alpha News' },
      { guideSourceId: 'g1', expectedSourceRevision: 3, expectedPublishedRevision: 2, providerId: null, name: 'Alpha News' },
    ]);
  });

  it.each(['[0,1]', '[1,0]', '[1.5,null]', '[1]', '[1,null,1]', '{"a":1}', 'x', '["1",1]'])(
    'refuses the reviewed fingerprint %s before asking', async (fingerprint) => {
      const { calls, queries } = client([]);
      await expect(createReviewedGuides(calls).enrich(candidate(), [{ id: 'g1', fingerprint }], signal)).rejects.toThrow(GUIDE_TEXTS.revisionInvalid);
      expect(queries).toEqual([]);
    });

  it.each([
    ['a current single suggestion', answer(), { status: 'suggested', guideChannelId: 'alpha.us' }],
    ['a single suggestion by display name', answer({ match: 'display-name' }), { status: 'suggested', guideChannelId: 'alpha.us' }],
    ['a schedule that is not current', answer({ cacheStatus: 'stale', match: 'unmatched', candidateCount: 0, candidatesPreview: [] }), { status: 'unavailable' }],
    ['an ambiguous match', answer({ match: 'ambiguous', candidateCount: 2 }), { status: 'ambiguous' }],
    ['no match', answer({ match: 'unmatched', candidateCount: 0, candidatesPreview: [] }), { status: 'unmatched' }],
    ['another source revision', answer({ sourceRevision: 4 }), GUIDE_TEXTS.guideChanged],
    ['another published revision', answer({ publishedRevision: null }), GUIDE_TEXTS.guideChanged],
    ['no review required', answer({ reviewRequired: false }), GUIDE_TEXTS.guideChanged],
    ['no answer at all', null, GUIDE_TEXTS.guideChanged],
    ['two fitting channels', answer({ candidateCount: 2 }), GUIDE_TEXTS.incomplete],
    ['an incomplete preview', answer({ previewComplete: false }), GUIDE_TEXTS.incomplete],
    ['a preview without the channel', answer({ candidatesPreview: [] }), GUIDE_TEXTS.incomplete],
    ['a blank channel id', answer({ candidatesPreview: [{ xmltvChannelId: ' ' }] }), GUIDE_TEXTS.incomplete],
    ['an unknown match kind', answer({ match: 'fuzzy' }), GUIDE_TEXTS.incomplete],
  ])('reads %s', async (_, reply, expected) => {
    const work = createReviewedGuides(client([], () => reply).calls).enrich(candidate(), [{ id: 'g1', fingerprint: '[3,2]' }], signal);
    if (typeof expected === 'string') await expect(work).rejects.toThrow(expected);
    else expect(await work).toEqual([{ candidateKey: '7:0:0', guideSourceId: 'g1', ...expected }]);
  });

  it('counts a candidate\'s suggestions per status', () => {
    const entry = (status: 'suggested' | 'unavailable' | 'unmatched') => ({ candidateKey: 'k', guideSourceId: 'g', status });
    expect(guideMatchesText([entry('unavailable'), entry('suggested'), entry('unavailable')])).toBe(
      'Guide matches: 1 suggested · 2 unavailable. Review and confirm the regional channel in Guide; no mapping saved.');
  });
});

// -------------------------------------------------------------------------------------------
// The review action

const source = (id: string): CatalogSource => ({ id, name: `Source ${id}`, location: `https://${id}.test/list.m3u`, kind: 'url' });

/** A scan host over named channels; "quiet …" channels answer a check that proves nothing. */
function scanHost(names: string[], guideClient: GuideSuggestionClient | undefined) {
  const counts = { collect: 0 };
  let revision = '7';
  const reviewed = createReviewedGuides(guideClient);
  const host: ScanHost = {
    async capture() {
      return { revision, sources: [{ source: source('a'), fingerprint: 'fp-a' }] };
    },
    async collect(captured) {
      counts.collect += 1;
      return {
        source: captured,
        channels: names.map((name, i) => ({ sourceId: captured.id, name, category: 'News', urls: [`https://a.test/${i}.m3u8`] })),
        warnings: [],
      };
    },
    async probe(c) {
      const evidence: Evidence = c.channel.name.startsWith('quiet') ? { kind: 'local-network-unavailable' } : { kind: 'http', status: 200, contentRecognized: true };
      return observe(c, 'linux', Date.now(), evidence);
    },
    async commit(selection) {
      return selection.candidates.length;
    },
    checksAvailable: () => true,
    platform: () => 'linux',
    revision: () => revision,
    guides: reviewed.guides,
    enrich: reviewed.enrich,
  };
  return { host, counts, move: (next: string) => (revision = next) };
}

async function reviewedScan(names: string[], guideClient: GuideSuggestionClient | undefined) {
  const fake = scanHost(names, guideClient);
  const statuses: string[] = [];
  fake.host.onChange = () => statuses.push(scan.snapshot().status);
  const scan = new SourceScan(fake.host);
  await scan.scan();
  return { ...fake, scan, statuses, offered: await scan.learnGuides() };
}

const oneGuide = [{ id: 'g1', revision: 3, publishedRevision: 2 }];

describe('guide suggestions in the scan review', () => {
  it('replaces the review with the collected one and shows the suggestions per candidate', async () => {
    const { scan, counts, offered, statuses } = await reviewedScan(['Alpha', 'Bravo', 'Charlie'], client(oneGuide, (query) =>
      query.name === 'Bravo' ? answer({ match: 'ambiguous', candidateCount: 3 }) : answer()).calls);
    expect(offered).toBe(true);
    const before = scan.review!;
    scan.setSelected('7:0:2', false);
    await scan.suggestGuides();
    expect(scan.snapshot()).toMatchObject({ status: SUGGESTION_TEXTS.ready, error: '', busy: false, lastFailure: 'none' });
    expect(counts.collect).toBe(2);
    const shown = statuses.slice(statuses.indexOf(SUGGESTION_TEXTS.budget));
    expect([...new Set(shown)]).toEqual([
      SUGGESTION_TEXTS.budget, 'collect: 0/1 settled', 'collect: 1/1 settled', 'check: 0/2 settled', 'check: 1/2 settled',
      'check: 2/2 settled', 'enrich: 0/2 settled', 'enrich: 1/2 settled', 'enrich: 2/2 settled', 'review: 1/1 settled', SUGGESTION_TEXTS.ready,
    ]);
    expect(scan.review).not.toBe(before);
    expect(scan.review!.candidates.map((c) => c.key)).toEqual(before.candidates.map((c) => c.key));
    expect(Object.fromEntries(scan.suggestions)).toEqual({
      '7:0:0': [{ candidateKey: '7:0:0', guideSourceId: 'g1', status: 'suggested', guideChannelId: 'alpha.us' }],
      '7:0:1': [{ candidateKey: '7:0:1', guideSourceId: 'g1', status: 'ambiguous' }],
    });
    // The unselected candidate keeps the check it had; the selection stays as it was.
    expect(scan.health.get('7:0:2')?.verdict).toBe('Reachable');
    expect([...scan.selection]).toEqual(['7:0:0', '7:0:1']);
  });

  it('says the suggestions are incomplete when a selected channel could not be checked', async () => {
    const { scan } = await reviewedScan(['Alpha', 'quiet Bravo'], client(oneGuide).calls);
    scan.setSelected('7:0:1', true);
    await scan.suggestGuides();
    expect(scan.snapshot().status).toBe(SUGGESTION_TEXTS.incomplete);
    expect(scan.suggestions.size).toBe(2);
  });

  it('marks every candidate unavailable when the guide\'s schedule is not current', async () => {
    const stale = answer({ cacheStatus: 'stale', match: 'unmatched', candidateCount: 0, candidatesPreview: [] });
    const { scan } = await reviewedScan(['Alpha', 'Bravo'], client(oneGuide, () => stale).calls);
    await scan.suggestGuides();
    expect([...scan.suggestions.values()].flat().map((e) => e.status)).toEqual(['unavailable', 'unavailable']);
  });

  it('refuses 1,001 selected channels before anything runs', async () => {
    const names = Array.from({ length: 1_001 }, (_, i) => `Channel ${i}`);
    const { scan, counts } = await reviewedScan(names, client(oneGuide).calls);
    expect(scan.selection.size).toBe(1_001);
    await scan.suggestGuides();
    expect(scan.snapshot()).toMatchObject({ error: SUGGESTION_TEXTS.tooMany, busy: false });
    expect(counts.collect).toBe(1);
  });

  it('keeps the review when the saved catalog moved since it was collected', async () => {
    const { scan, counts, move } = await reviewedScan(['Alpha'], client(oneGuide).calls);
    const before = scan.review;
    move('8');
    await scan.suggestGuides();
    expect(scan.snapshot()).toMatchObject({ status: SUGGESTION_TEXTS.failed, error: SUGGESTION_TEXTS.obsolete, lastFailure: 'catalog-cas' });
    expect(scan.review).toBe(before);
    expect(counts.collect).toBe(1);
  });

  it('keeps the review when the user cancels while the channels are checked again', async () => {
    const { scan, host } = await reviewedScan(['Alpha'], client(oneGuide).calls);
    const before = scan.review;
    host.probe = (_, probeSignal) => new Promise((_resolve, reject) =>
      probeSignal.addEventListener('abort', () => reject(new DOMException('stopped', 'AbortError')), { once: true }));
    const work = scan.suggestGuides();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(scan.snapshot()).toMatchObject({ busy: true, status: 'check: 0/1 settled' });
    scan.cancel();
    await work;
    expect(scan.snapshot()).toMatchObject({ busy: false, status: SUGGESTION_TEXTS.failed, error: '', lastFailure: 'canceled' });
    expect(scan.review).toBe(before);
    expect(scan.suggestions.size).toBe(0);
  });

  it('is not offered while the host names no guide', async () => {
    for (const guideClient of [undefined, client(null).calls, client([]).calls]) {
      const { scan, counts, offered } = await reviewedScan(['Alpha'], guideClient);
      expect(offered).toBe(false);
      expect(scan.guideSuggestionsOffered).toBe(false);
      await scan.suggestGuides();
      expect(counts.collect).toBe(1);
    }
  });
});
