// A scan checkpoint of one published channel, for the tests of the browser preview's record
// transactions: its source, its catalog and the input that builds the document.
import type { CatalogDocument } from './catalog_document';
import type { ChannelCandidate } from '../sources/playlist';
import { observe } from '../sources/stream_check';

export const scanSource = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' as const, allowHttp: true };
const CREATED = 1_700_000_000_000;
const channels: ChannelCandidate[] = [0, 1, 2].map((i) => ({ sourceId: 's', name: `C${i}`, category: 'News', urls: [`https://media.example/${i}.m3u8`] }));
const candidates = channels.map((channel, i) => ({ key: `7:${i}`, sourceId: 's', sourceFingerprint: 'fp', sessionRevision: '7', channel }));

/** The checkpoint input of job "job-1" at catalog revision `catalogRevision`, channel "7:0" published. */
export const checkpointInput = (catalogRevision = '3') => ({
  jobId: 'job-1', createdAtMs: CREATED, catalogRevision, budgetMs: 20_000, platform: 'linux', observerProfile: 'profile',
  providers: null, sources: [scanSource],
  review: {
    sessionRevision: '7', sources: [{ sourceId: 's', fingerprint: 'fp', status: 'completed' as const, inspected: 3, matched: 3, warnings: 0 }],
    candidates, counts: { inspected: 3, matched: 3, failedSources: 0, canceledSources: 0 },
  },
  observations: [observe(candidates[0]!, 'linux', CREATED, { kind: 'recognized-media-response' })],
  publishedKeys: ['7:0'],
});

/** The catalog that holds the published channel. */
export const publishedCatalog: CatalogDocument = {
  schemaVersion: 1, sources: [scanSource], channels: [{ id: 'c0', ...channels[0]! }],
};
