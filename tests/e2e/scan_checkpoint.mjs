// A valid packed scan checkpoint built in the page's own terms, with the catalog and preferences
// it was taken against: the fixture of the end-to-end tests of the scan checkpoint and the
// candidate manifests.
import { createHash } from 'node:crypto';

const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest();
export const hex = (value) => sha256(JSON.stringify(value)).toString('hex');
const packed = (digest) => digest.toString('base64url');

// Candidate i: "Channel i" of source s in category "News", two addresses.
export const candidates = [0, 1, 2].map((i) => ({
  name: `Channel ${i}`,
  urls: [`https://media${i % 2}.example/live/${i}.m3u8`, `http://backup.example:8080/${i}`],
}));

export const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url', allowHttp: false };
export const catalog = { schemaVersion: 1, sources: [source], channels: [] };
export const preferences = {
  schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 300, muted: false, sources: [source],
};

// A valid packed checkpoint of the source above, taken at catalog revision 1 without reviewed
// providers or a preferred region: every fingerprint and digest as the checkpoint rules compute them.
// `options` may name other candidates, another source (its allowHttp counts) and other probe
// settings (budgetMs, platform, observerProfile).
export function checkpoint(jobId, options = {}) {
  const list = options.candidates ?? candidates;
  const from = options.source ?? source;
  const tuples = list.map((c, i) => [
    `key-${i}`, 0, [], c.name, 0, [], [],
    packed(sha256(JSON.stringify([from.id, null, c.name, 'News', c.urls, null, null]))),
    c.urls.map((url) => packed(sha256(JSON.stringify(url)))),
  ]);
  const definitionFingerprint = hex([from.id, from.name, from.kind, from.location, from.allowHttp === true, null, null]);
  const header = { budgetMs: 45000, platform: 'linux-x64', observerProfile: 'default', ...options.header };
  const count = list.length;
  const review = {
    sessionRevision: 'session-1',
    query: '',
    status: 'completed',
    sources: [{ sourceId: from.id, fingerprint: 'fp-1', status: 'completed', inspected: count, matched: count, warnings: 0 }],
    counts: { inspected: count, matched: count, failedSources: 0, canceledSources: 0 },
    candidates: tuples,
  };
  const categoryTable = ['News'];
  const { sources, counts } = review;
  return JSON.stringify({
    schemaVersion: 3,
    jobId,
    createdAtMs: Date.now(),
    catalogRevision: '1',
    ...header,
    policyFingerprint: hex([null, null, header.budgetMs, header.platform, header.observerProfile, [definitionFingerprint]]),
    sourceDefinitions: [{ source: from, definitionFingerprint }],
    review,
    observations: [],
    publishedIndices: [],
    categoryTable,
    reviewDigest: hex(['zorv-scan-reference-v3', categoryTable, review.sessionRevision, review.query, review.status,
      sources.map((r) => [r.sourceId, r.fingerprint, r.status, r.inspected, r.matched, r.warnings]),
      [counts.inspected, counts.matched, counts.failedSources, counts.canceledSources], tuples]),
  });
}
