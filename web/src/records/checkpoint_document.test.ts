import { describe, expect, it } from 'vitest';
import type { CatalogSource } from './catalog_document';
import {
  buildReferenceCheckpoint,
  canResumeScanCheckpoint,
  CHECKPOINT_INVALID,
  expandPackedCheckpoint,
  isResumableSource,
  packCheckpoint,
  packHash,
  restoreCandidates,
  SCAN_CHECKPOINT_MAX_AGE_MS,
  ScanReconstructionError,
  unpackHash,
  validateScanCheckpointMutation,
  type CheckpointInput,
} from './checkpoint_document';
import type { ChannelCandidate } from '../sources/playlist';
import { observe } from '../sources/stream_check';

// Written out here rather than taken from the module: the digest the core computes over a
// value's JSON text, in hexadecimal and in unpadded URL-safe Base64.
const sha = async (value: unknown) =>
  new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(JSON.stringify(value))));
const hex = async (value: unknown) => [...(await sha(value))].map((b) => b.toString(16).padStart(2, '0')).join('');
const base64 = async (value: unknown) => btoa(String.fromCharCode(...(await sha(value))));
const base64url = async (value: unknown) => (await base64(value)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

const source: CatalogSource = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url', allowHttp: false };
const CREATED = 1_700_000_000_000;
const DIGEST = 'ab'.repeat(32);

const channel = (i: number, category = i % 2 === 0 ? 'News' : 'Sports'): ChannelCandidate => ({
  sourceId: 's', name: `Channel ${i}`, category, urls: [`https://media.example/${i}.m3u8`, `http://backup.example/${i}`],
});

function input(channels: ChannelCandidate[], progress: { observed?: number[]; published?: number[] } = {}): CheckpointInput {
  const candidates = channels.map((c, i) => ({ key: `7:0:${i}`, sourceId: 's', sourceFingerprint: 'fp-s', sessionRevision: '7', channel: c }));
  const observations = (progress.observed ?? []).map((i) =>
    observe(candidates[i]!, 'linux', CREATED + i, i % 3 === 2 ? { kind: 'timeout' } : { kind: 'http', status: 200, contentRecognized: true }));
  return {
    jobId: 'job-1', createdAtMs: CREATED, catalogRevision: '4', budgetMs: 20_000, platform: 'linux', observerProfile: 'profile',
    providers: null, sources: [source],
    review: {
      sessionRevision: '7',
      sources: [{ sourceId: 's', fingerprint: 'fp-s', status: 'completed', inspected: channels.length, matched: channels.length, warnings: 0 }],
      candidates,
      counts: { inspected: channels.length, matched: channels.length, failedSources: 0, canceledSources: 0 },
    },
    observations,
    publishedKeys: (progress.published ?? []).map((i) => `7:0:${i}`),
  };
}

describe('checkpoint digests', () => {
  it('binds the source, policy and candidates exactly as the stored rules say', async () => {
    const reference = await buildReferenceCheckpoint(input([channel(0)]));
    const definition = await hex(['s', 'Source', 'url', 'https://example.test/list.m3u', false, null, null]);
    expect(reference.sourceDefinitions[0]!.definitionFingerprint).toBe(definition);
    expect(reference.policyFingerprint).toBe(await hex([null, null, 20_000, 'linux', 'profile', [definition]]));
    const c = channel(0);
    expect(reference.review.candidates[0]!.reference).toEqual({
      candidateDigest: await hex(['s', null, c.name, c.category, c.urls, null, null]),
      urlHashes: await Promise.all(c.urls.map((url) => hex(url))),
    });
  });

  it('packs hashes as unpadded URL-safe Base64 and refuses any other spelling', async () => {
    // A value whose standard Base64 holds a "+" or "/", so that the spellings differ.
    let word = 0;
    while (!/[+/]/.test(await base64(word))) word += 1;
    const hash = await hex(word);
    const packed = await base64url(word);
    expect(packHash(hash)).toBe(packed);
    expect(unpackHash(packed)).toBe(hash);
    const cases: unknown[] = [await base64(word), `${packed}=`, packed.slice(1), 42];
    for (const text of cases) expect(() => unpackHash(text), String(text)).toThrow(CHECKPOINT_INVALID);
  });
});

describe('packed checkpoints', () => {
  const channels = [channel(0), channel(1), channel(2), channel(3, 'News')];

  it('round-trips a reference document through the packed form', async () => {
    const reference = await buildReferenceCheckpoint(input(channels, { observed: [0, 1, 2], published: [0, 1] }));
    const packed = await packCheckpoint(reference);
    expect(packed['categoryTable']).toEqual(['News', 'Sports']);
    expect(packed['publishedIndices']).toEqual([0, 1]);
    const expanded = await expandPackedCheckpoint(JSON.parse(JSON.stringify(packed)));
    expect(expanded.schemaVersion).toBe(3);
    expect({ ...expanded, schemaVersion: 2, reviewDigest: reference.reviewDigest }).toEqual(reference);
  });

  // Each row breaks one rule of the packed form; every one makes the document invalid.
  const faults: Array<[string, (doc: Record<string, any>) => void]> = [
    ['category listed before its first use', (d) => d.categoryTable.reverse()],
    ['category that no candidate uses', (d) => d.categoryTable.push('Unused')],
    ['source index out of range', (d) => (d.review.candidates[0][1] = 1)],
    ['address hash in padded Base64', (d) => (d.review.candidates[0][8][0] += '=')],
    ['duplicate address hash', (d) => (d.review.candidates[0][8][1] = d.review.candidates[0][8][0])],
    ['published key without a responding check', (d) => d.publishedIndices.push(2)],
    ['observation at the end of the resume window', (d) => (d.observations[0][1] = CREATED + SCAN_CHECKPOINT_MAX_AGE_MS)],
    ['verdict that its evidence does not give', (d) => (d.observations[0][2] = 'TimedOut')],
    ['review changed under its digest', (d) => (d.review.candidates[1][3] = 'Renamed')],
    ['definition changed under its fingerprint', (d) => (d.sourceDefinitions[0].source.name = 'Renamed')],
    ['two observations of one candidate', (d) => d.observations.push(d.observations[0])],
  ];
  it.each(faults)('refuses a document with a %s', async (_name, fault) => {
    const packed = JSON.parse(JSON.stringify(await packCheckpoint(
      await buildReferenceCheckpoint(input(channels, { observed: [0, 1, 2], published: [0] })))));
    fault(packed);
    await expect(expandPackedCheckpoint(packed)).rejects.toThrow(CHECKPOINT_INVALID);
  });

  it('accepts an observation made 1 ms before the end of the resume window', async () => {
    const packed = JSON.parse(JSON.stringify(await packCheckpoint(await buildReferenceCheckpoint(input(channels, { observed: [0] })))));
    packed.observations[0][1] = CREATED + SCAN_CHECKPOINT_MAX_AGE_MS - 1;
    await expect(expandPackedCheckpoint(packed)).resolves.toMatchObject({ schemaVersion: 3 });
  });
});

describe('checkpoint rules', () => {
  it.each([
    ['an https playlist', { ...source }, true],
    ['http with permission', { ...source, location: 'http://example.test/a.m3u', allowHttp: true }, true],
    ['http without permission', { ...source, location: 'http://example.test/a.m3u' }, false],
    ['a query', { ...source, location: 'https://example.test/a.m3u?x=1' }, false],
    ['an account file', { ...source, location: 'https://example.test/get.php' }, false],
    ['an account stream path', { ...source, location: 'https://example.test/LIVE/u/p/1.ts' }, false],
    ['a local file', { ...source, kind: 'file' as const, location: 'import:x' }, false],
  ])('a source with %s is resumable: %s', (_name, candidate, expected) => {
    expect(isResumableSource(candidate)).toBe(expected);
  });

  it('refuses a reference document that defines a source that cannot be read again', async () => {
    const file = { ...input([channel(0)]), sources: [{ ...source, kind: 'file' as const, location: 'import:s' }] };
    await expect(buildReferenceCheckpoint(file)).rejects.toThrow(CHECKPOINT_INVALID);
  });

  it.each([
    ['advance with a 129-byte job id', { kind: 'advance', jobId: 'j'.repeat(129), reviewDigest: DIGEST, observations: [], publishedKeys: [] }, false],
    ['advance with a 128-byte job id', { kind: 'advance', jobId: 'j'.repeat(128), reviewDigest: DIGEST, observations: [], publishedKeys: [] }, true],
    ['discard with a 129-byte job id', { kind: 'discard', jobId: 'j'.repeat(129) }, true],
    ['discard with an address as job id', { kind: 'discard', jobId: 'https://x' }, false],
    ['advance with a repeated key', { kind: 'advance', jobId: 'j', reviewDigest: DIGEST, observations: [], publishedKeys: ['k', 'k'] }, false],
    ['save with an extra member', { kind: 'save', checkpoint: '{}', jobId: 'j' }, false],
    ['save', { kind: 'save', checkpoint: '{}' }, true],
    ['an unknown kind', { kind: 'replace', checkpoint: '{}' }, false],
  ])('a mutation: %s is valid: %s', (_name, mutation, valid) => {
    if (valid) expect(validateScanCheckpointMutation(mutation)).toBe(mutation);
    else expect(() => validateScanCheckpointMutation(mutation)).toThrow(CHECKPOINT_INVALID);
  });

  it.each([
    [CREATED - 1, '4', 'p', false],
    [CREATED, '4', 'p', true],
    [CREATED + SCAN_CHECKPOINT_MAX_AGE_MS - 1, '4', 'p', true],
    [CREATED + SCAN_CHECKPOINT_MAX_AGE_MS, '4', 'p', false],
    [CREATED, '5', 'p', false],
    [CREATED, '4', 'q', false],
  ])('at %i against revision %s and policy %s a scan may resume: %s', (now, revision, policy, expected) => {
    expect(canResumeScanCheckpoint({ createdAtMs: CREATED, catalogRevision: '4', policyFingerprint: 'p' }, now, revision, policy)).toBe(expected);
  });
});

describe('restoring candidates from a fresh pass', () => {
  const stored = async (channels: ChannelCandidate[]) => (await buildReferenceCheckpoint(input(channels))).review.candidates;
  const fresh = (channels: ChannelCandidate[]) => channels.map((c) => ({ sourceId: c.sourceId, channel: c }));

  it('finds every candidate again, in whatever order the source lists it now', async () => {
    const channels = [channel(0), channel(1), channel(2)];
    const restored = await restoreCandidates(await stored(channels), fresh([...channels].reverse()));
    expect([...restored.entries()]).toEqual(channels.map((c, i) => [`7:0:${i}`, c]));
  });

  it.each([
    ['an address disappeared', (c: ChannelCandidate) => ({ ...c, urls: c.urls.slice(0, 1) }), 'original-url-missing'],
    ['the name changed', (c: ChannelCandidate) => ({ ...c, name: 'Other' }), 'candidate-digest-mismatch'],
    ['the addresses changed order', (c: ChannelCandidate) => ({ ...c, urls: [...c.urls].reverse() }), 'candidate-digest-mismatch'],
  ])('fails when %s', async (_name, change, code) => {
    const channels = [channel(0), channel(1)];
    const failure = await restoreCandidates(await stored(channels), fresh([channels[0]!, change(channels[1]!)])).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ScanReconstructionError);
    expect((failure as ScanReconstructionError).code).toBe(code);
  });
});
