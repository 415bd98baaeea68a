import { describe, expect, it } from 'vitest';
import type { CatalogSource } from './catalog_document';
import {
  buildReferenceCheckpoint,
  CHECKPOINT_INVALID,
  hashOf,
  packCheckpoint,
  referenceTuple,
  SCAN_CHECKPOINT_MAX_AGE_MS,
  ScanReconstructionError,
  type CheckpointInput,
} from './checkpoint_document';
import {
  buildAdmittedReference,
  buildPlainCheckpoint,
  parseStoredScanCheckpoint,
  restoreReferenceCheckpoint,
  validateCheckpointSourceAdmission,
  validateReferencedScanCheckpoint,
  validateScanCheckpoint,
  validateStoredCheckpointPublishedTargets,
  type FreshReview,
  type PlainCheckpoint,
} from './checkpoint_rules';
import type { ChannelCandidate } from '../sources/playlist';
import { observe } from '../sources/stream_check';

const CREATED = 1_700_000_000_000;
const source: CatalogSource = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url', allowHttp: true };

const channel = (i: number, sourceId = 's'): ChannelCandidate => ({
  sourceId, name: `Channel ${i}`, category: i % 2 === 0 ? 'News' : 'Sports',
  urls: [`https://media.example/${sourceId}/${i}.m3u8`, `http://backup.example/${sourceId}/${i}?token=1`],
});

function input(count = 4, sources: CatalogSource[] = [source]): CheckpointInput & { canonicalSources: CatalogSource[] } {
  const channels = sources.flatMap((s) => Array.from({ length: count }, (_, i) => channel(i, s.id)));
  const candidates = channels.map((c, i) => ({ key: `7:${i}`, sourceId: c.sourceId, sourceFingerprint: `fp-${c.sourceId}`, sessionRevision: '7', channel: c }));
  const observations = candidates.slice(0, 3).map((c, i) =>
    observe(c, 'linux', CREATED + i, i === 2 ? { kind: 'timeout' } : { kind: 'http', status: 200, contentRecognized: true }));
  return {
    jobId: 'job-1', createdAtMs: CREATED, catalogRevision: '4', budgetMs: 20_000, platform: 'linux', observerProfile: 'profile',
    providers: null, sources, canonicalSources: sources,
    review: {
      sessionRevision: '7',
      sources: sources.map((s) => ({ sourceId: s.id, fingerprint: `fp-${s.id}`, status: 'completed', inspected: count, matched: count, warnings: 0 })),
      candidates,
      counts: { inspected: count * sources.length, matched: candidates.length, failedSources: 0, canceledSources: 0 },
    },
    observations,
    publishedKeys: ['7:0', '7:1'],
  };
}

const plain = async (from = input()) => JSON.parse(JSON.stringify(await buildPlainCheckpoint(from))) as PlainCheckpoint & Record<string, any>;
const fresh = (from = input()): FreshReview => ({
  sessionRevision: from.review.sessionRevision, status: 'completed', sources: from.review.sources,
  candidates: from.review.candidates,
});

describe('plain checkpoint validation', () => {
  // Each row changes one member of a valid plain document, at a bound or one step past it.
  const rows: Array<[string, (doc: Record<string, any>) => void, boolean]> = [
    ['a 256-byte job id', (d) => (d.jobId = 'j'.repeat(256)), true],
    ['a 257-byte job id', (d) => (d.jobId = 'j'.repeat(257)), false],
    ['a job id holding an address', (d) => (d.jobId = 'see HTTPS://x'), false],
    ['a 256-byte query', (d) => (d.review.query = 'q'.repeat(256)), true],
    ['a 257-byte query', (d) => (d.review.query = 'q'.repeat(257)), false],
    ['16 addresses', (d) => (d.review.candidates[3].channel.urls = Array.from({ length: 16 }, (_, i) => `https://m.example/${i}`)), true],
    ['17 addresses', (d) => (d.review.candidates[3].channel.urls = Array.from({ length: 17 }, (_, i) => `https://m.example/${i}`)), false],
    ['a 16,384-byte address', (d) => (d.review.candidates[3].channel.urls = [`https://m.example/${'a'.repeat(16_384 - 18)}`]), true],
    ['a 16,385-byte address', (d) => (d.review.candidates[3].channel.urls = [`https://m.example/${'a'.repeat(16_385 - 18)}`]), false],
    ['an account stream address', (d) => (d.review.candidates[3].channel.urls = ['https://m.example/live/user/pass/1.ts']), false],
    ['an address with credentials', (d) => (d.review.candidates[3].channel.urls = ['https://u:p@m.example/1']), false],
    ['an observation 1 ms before the end of the window', (d) => (d.observations[0].observedAt = CREATED + SCAN_CHECKPOINT_MAX_AGE_MS - 1), true],
    ['an observation at the end of the window', (d) => (d.observations[0].observedAt = CREATED + SCAN_CHECKPOINT_MAX_AGE_MS), false],
    ['an observation before the scan began', (d) => (d.observations[0].observedAt = CREATED - 1), false],
    ['an observation of another platform', (d) => (d.observations[0].platform = 'other'), false],
    ['a verdict its evidence does not give', (d) => (d.observations[0].verdict = 'PlayedHere'), false],
    ['a canceled check', (d) => Object.assign(d.observations[2], { evidence: { kind: 'canceled' }, verdict: 'Canceled' }), false],
    ['a published key that timed out', (d) => d.publishedKeys.push('7:2'), false],
    ['a published key twice', (d) => d.publishedKeys.push('7:0'), false],
    ['a source warning count of 100,000', (d) => (d.review.sources[0].warnings = 100_000), true],
    ['a source warning count of 100,001', (d) => (d.review.sources[0].warnings = 100_001), false],
    ['a matched count below the candidates', (d) => (d.review.counts.matched = 3), false],
    ['a source that matched more than it inspected', (d) => { d.review.sources[0].inspected = 3; d.review.counts.inspected = 3; }, false],
    ['a budget of 30 seconds', (d) => (d.budgetMs = 30_000), false],
    ['a budget of 60 seconds', (d) => (d.budgetMs = 60_000), true],
    ['a postal code of 32 bytes', (d) => (d.preferredRegion = { country: 'US', state: 'US-NY', postal: '1'.repeat(32), origin: 'manual' }), true],
    ['a postal code of 33 bytes', (d) => (d.preferredRegion = { country: 'US', postal: '1'.repeat(33), origin: 'manual' }), false],
    ['a state of another country', (d) => (d.preferredRegion = { country: 'US', state: 'CA-ON', origin: 'ip' }), false],
    ['an unknown member', (d) => (d.note = 'x'), false],
    ['a candidate of another session', (d) => (d.review.candidates[1].sessionRevision = '8'), false],
    ['two candidates with one key', (d) => (d.review.candidates[1].key = '7:0'), false],
    ['a definition changed under its fingerprint', (d) => (d.sourceDefinitions[0].source.name = 'Renamed'), false],
    ['a catalog revision that is not a revision', (d) => (d.catalogRevision = '04'), false],
  ];
  it.each(rows)('a document with %s is valid: %s', async (_name, change, valid) => {
    const doc = await plain();
    change(doc);
    if (valid) await expect(validateScanCheckpoint(doc)).resolves.toBe(doc);
    else await expect(validateScanCheckpoint(doc)).rejects.toThrow(CHECKPOINT_INVALID);
  });

  it('refuses a document past 20 MiB even when each member is within its bound', async () => {
    const doc = await plain(input(700));
    const long = (i: number) => Array.from({ length: 2 }, (_, n) => `https://m.example/${i}/${n}/${'a'.repeat(15_000)}`);
    doc.review.candidates.forEach((c: any, i: number) => (c.channel.urls = long(i)));
    await expect(validateScanCheckpoint(doc)).rejects.toThrow(CHECKPOINT_INVALID);
  });

  it('accepts a file source in a plain document and refuses it in a reference one', async () => {
    const file: CatalogSource = { id: 's', name: 'Source', location: 'import:s', kind: 'file' };
    expect(await buildPlainCheckpoint(input(4, [file]))).not.toBeNull();
    expect(await buildAdmittedReference(input(4, [file]))).toBeNull();
  });
});

describe('checkpoint round trips', () => {
  it('reads each stored form back as it was written', async () => {
    const first = input();
    const doc = await buildPlainCheckpoint(first);
    const reference = (await buildAdmittedReference(first))!;
    const packed = await packCheckpoint(reference);
    expect(await parseStoredScanCheckpoint(JSON.stringify(doc), true)).toEqual(doc);
    expect(await parseStoredScanCheckpoint(JSON.stringify(reference), true)).toEqual(reference);
    expect(await parseStoredScanCheckpoint(JSON.stringify(packed), true)).toEqual(packed);
    // Without the packed form, a packed document is not a readable reference one.
    await expect(parseStoredScanCheckpoint(JSON.stringify(packed))).rejects.toThrow(CHECKPOINT_INVALID);
  });

  it.each([false, true])('restores the plain document from a fresh pass (packed: %s)', async (packed) => {
    const first = input();
    const reference = (await buildAdmittedReference(first))!;
    const stored = packed ? await packCheckpoint(reference) : reference;
    // The fresh pass lists the channels in another order and one more channel besides.
    const again = { ...fresh(first), candidates: [...first.review.candidates].reverse().concat(
      { key: 'x', sourceId: 's', sourceFingerprint: 'fp-s', sessionRevision: '7', channel: channel(9) }) };
    expect(await restoreReferenceCheckpoint(JSON.parse(JSON.stringify(stored)), again, packed)).toEqual(await buildPlainCheckpoint(first));
  });

  const restoreFaults: Array<[string, (review: FreshReview & Record<string, any>, stored: Record<string, any>) => unknown, string]> = [
    ['an address disappeared', (r) => (r.candidates = r.candidates.map((c: any) => (c.key === '7:1' ? { ...c, channel: { ...c.channel, urls: c.channel.urls.slice(1) } } : c))), 'original-url-missing'],
    ['a needed source failed', (r) => (r.sources = [{ ...r.sources[0]!, status: 'failed' }]), 'needed-source-failed'],
    ['the session changed', (r) => (r.sessionRevision = '8'), 'source-scope-mismatch'],
    ['the source fingerprint changed', (r) => { r.sources = [{ ...r.sources[0]!, fingerprint: 'fp-other' }]; }, 'source-scope-mismatch'],
    ['a candidate has 17 addresses', (r) => (r.candidates = [{ ...r.candidates[0]!, channel: { ...channel(0), urls: Array.from({ length: 17 }, (_, i) => `https://m.example/${i}`) } }]), 'reacquisition-limit'],
    ['the fresh review is not complete', (r) => (r.status = 'canceled'), 'reacquisition-limit'],
    ['the fresh query is past 256 bytes', (r) => (r.query = 'q'.repeat(257)), 'reacquisition-admission'],
    ['the fresh query differs', (r) => (r.query = 'other'), 'source-scope-mismatch'],
    ['the stored document was altered', (_r, s) => (s.review.candidates[0].channel.name = 'Altered'), 'stored-checkpoint-invalid'],
    ['a stored candidate digest names other content', async (_r, s) => {
      s.review.candidates[0].channel.name = 'Altered';
      s.reviewDigest = await hashOf(referenceTuple(s.review));
    }, 'candidate-digest-mismatch'],
  ];
  it.each(restoreFaults)('fails to restore when %s', async (_name, fault, code) => {
    const first = input();
    const stored = JSON.parse(JSON.stringify(await buildAdmittedReference(first)));
    const review = JSON.parse(JSON.stringify(fresh(first)));
    await fault(review, stored);
    const failure = await restoreReferenceCheckpoint(stored, review, false).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ScanReconstructionError);
    expect((failure as ScanReconstructionError).code).toBe(code);
  });
});

describe('reference checkpoint validation', () => {
  it.each([
    ['as built', () => undefined, true],
    ['with a review digest of other content', (d: Record<string, any>) => (d.review.query = 'other'), false],
    ['with a candidate that still lists addresses', (d: Record<string, any>) => (d.review.candidates[0].channel.urls = ['https://m.example/1']), false],
    ['with 17 address hashes', (d: Record<string, any>) => (d.review.candidates[0].reference.urlHashes = Array.from({ length: 17 }, (_, i) => i.toString(16).padStart(64, '0'))), false],
  ])('a reference document %s is valid: %s', async (_name, change, valid) => {
    const doc = JSON.parse(JSON.stringify(await buildReferenceCheckpoint(input())));
    change(doc);
    if (valid) await expect(validateReferencedScanCheckpoint(doc)).resolves.toBe(doc);
    else await expect(validateReferencedScanCheckpoint(doc)).rejects.toThrow(CHECKPOINT_INVALID);
  });
});

describe('checkpoint sources against the saved catalog', () => {
  const provider = { id: 'p', name: 'P', location: source.location, provenance: 'registry', allowHttp: true };
  it.each([
    ['the saved source', [source], null, true],
    ['a renamed saved source', [{ ...source, name: 'Renamed' }], null, false],
    ['no saved source and no provider', [], null, false],
    ['a reviewed provider with the same permission', [], [provider], true],
    ['a reviewed provider without HTTP permission', [], [{ ...provider, allowHttp: false }], false],
    ['two saved sources with one id', [source, source], null, false],
  ])('a source checked against %s is admitted: %s', async (_name, catalog, providers, admitted) => {
    const doc = (await buildPlainCheckpoint(input()))!;
    const run = validateCheckpointSourceAdmission(doc, catalog as CatalogSource[], providers);
    if (admitted) await expect(run).resolves.toBeUndefined();
    else await expect(run).rejects.toThrow(CHECKPOINT_INVALID);
  });
});

describe('published targets', () => {
  const saved = (urls: (c: ChannelCandidate) => string[], geography?: object) => ({
    channels: [0, 1].map((i) => ({ id: `c${i}`, ...channel(i), urls: urls(channel(i)), ...(geography ? { geography } : {}) })),
  });
  it.each([
    ['the same addresses', (c: ChannelCandidate) => c.urls, true],
    ['the addresses among others, in order', (c: ChannelCandidate) => ['https://extra.example/1', ...c.urls, 'https://extra.example/2'], true],
    ['the addresses in another order', (c: ChannelCandidate) => [...c.urls].reverse(), false],
    ['one address missing', (c: ChannelCandidate) => c.urls.slice(0, 1), false],
  ])('a catalog holding %s has every published channel: %s', async (_name, urls, present) => {
    for (const doc of [await buildPlainCheckpoint(input()), await buildAdmittedReference(input())]) {
      const run = validateStoredCheckpointPublishedTargets(doc!, saved(urls) as never);
      if (present) await expect(run).resolves.toBeUndefined();
      else await expect(run).rejects.toThrow(CHECKPOINT_INVALID);
    }
  });

  it('requires the geography the candidate has', async () => {
    const first = input();
    first.review.candidates[0]!.channel.geography = { country: 'US' };
    const doc = (await buildPlainCheckpoint(first))!;
    await expect(validateStoredCheckpointPublishedTargets(doc, saved((c) => c.urls, { country: 'CA' }) as never)).rejects.toThrow(CHECKPOINT_INVALID);
    await expect(validateStoredCheckpointPublishedTargets(doc, saved((c) => c.urls, { country: 'US' }) as never)).resolves.toBeUndefined();
  });
});
