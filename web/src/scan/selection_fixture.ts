// Fixtures of the selection tests: one saved source with two saved channels, a completed scan
// review of that source, the checks of its candidates, and a session worker that runs in the
// test's own thread so the page actor talks to the real state machine.
import type { CatalogChannel, CatalogDocument, CatalogSource } from '../records/catalog_document';
import { defaultPreferences } from '../records/preferences';
import type { ChannelCandidate } from '../sources/playlist';
import type { ScanReview } from './scan_review';
import { createSelectionSessionHandler } from './selection_session_worker';
import type { Observation } from '../sources/stream_check';
import { WorkerDouble } from '../native/worker_double';

export const SOURCE: CatalogSource = { id: 'src', name: 'List', location: 'https://list.test/a.m3u', kind: 'url' };
export const FINGERPRINT = 'fp-1';
export const PLATFORM = 'linux';
export const PROFILE = 'reachability-v3/native-media-resources-v1/max-20000/sequential';

export const candidate = (index: number, extra: Partial<ChannelCandidate> = {}): ChannelCandidate => ({
  sourceId: SOURCE.id, name: `Channel ${index}`, category: 'News', urls: [`https://s${index}.test/live.m3u8`], ...extra,
});

/** The saved catalog: "Alpha" (provider id alpha) and an unrelated channel of the same source. */
export function savedCatalog(): CatalogDocument {
  const saved: CatalogChannel[] = [
    { id: 'saved-alpha', sourceId: SOURCE.id, providerId: 'alpha', name: 'Alpha', category: 'News', urls: ['https://old.test/alpha.m3u8'] },
    { id: 'saved-other', sourceId: SOURCE.id, name: 'Other', category: 'Kids', urls: ['https://other.test/live.m3u8'] },
  ];
  return { schemaVersion: 1, sources: [{ ...SOURCE }], channels: saved };
}

/** A completed review of `channels`, keyed "1:0:<index>". */
export function reviewOf(channels: ChannelCandidate[], sessionRevision = '1'): ScanReview {
  return {
    sessionRevision,
    status: 'completed',
    sources: [{ sourceId: SOURCE.id, fingerprint: FINGERPRINT, label: 'List', status: 'completed', inspected: channels.length,
      matched: channels.length, warnings: 0 }],
    captured: [{ source: { ...SOURCE }, fingerprint: FINGERPRINT }],
    candidates: channels.map((channel, index) => ({
      key: `${sessionRevision}:0:${index}`, sourceId: SOURCE.id, sourceFingerprint: FINGERPRINT, sessionRevision, channel,
    })),
    counts: { inspected: channels.length, matched: channels.length, failedSources: 0, canceledSources: 0 },
  };
}

/** The review's fixture: "Alpha" again at a new address, then `fresh` new channels. */
export function fixtureReview(fresh = 2): ScanReview {
  return reviewOf([
    candidate(0, { providerId: 'alpha', name: 'Alpha', urls: ['https://new.test/alpha.m3u8'] }),
    ...Array.from({ length: fresh }, (_, i) => candidate(i + 1)),
  ]);
}

export const observationOf = (key: string, observedAt = 1_000): Observation => ({
  channelId: key, sourceId: SOURCE.id, fingerprint: FINGERPRINT, platform: PLATFORM, observedAt,
  evidence: { kind: 'http', status: 200, contentRecognized: true }, verdict: 'Reachable',
});

export const observationsOf = (review: ScanReview) =>
  new Map(review.candidates.map((c) => [c.key, observationOf(c.key)]));

export const preferences = () => ({ ...defaultPreferences(), sources: [{ ...SOURCE }] });

/**
 * Catalog identities that were minted during the test replaced by their order of appearance,
 * so two preparations with fresh random identities can be compared.
 */
export function withStableIds<T>(value: T, known: ReadonlySet<string>, order: readonly string[]): T {
  const names = new Map(order.filter((id) => !known.has(id)).map((id, index) => [id, `fresh-${index}`]));
  return JSON.parse(JSON.stringify(value, (key, v) => (key === 'id' || key === 'channelId') && names.has(v) ? names.get(v) : v));
}

/** A session worker whose messages go to a real handler in this thread; replies arrive later. */
export class InProcessSessionWorker extends WorkerDouble {
  readonly handler = createSelectionSessionHandler();
  readonly sent: Array<Record<string, unknown>> = [];
  /** Replaces a reply before it is delivered (to model a faulty worker). */
  tamper: ((reply: Record<string, unknown>) => unknown) | undefined;

  postMessage(message: unknown): void {
    this.sent.push(structuredClone(message) as Record<string, unknown>);
    void this.handler.handle(structuredClone(message)).then((reply) => {
      if (reply === undefined) return;
      const delivered = this.tamper ? this.tamper(reply as unknown as Record<string, unknown>) : reply;
      this.reply(structuredClone(delivered));
    });
  }
}
