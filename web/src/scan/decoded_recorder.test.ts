import { describe, expect, it, vi } from 'vitest';
import type { CatalogDocument } from '../records/catalog_document';
import { RecordRevisionConflictError, type WriteReceipt } from '../records/records_client';
import { prepareDecodedObservation } from './decoded_health';
import {
  createDecodedRecorder, PLAYING_NOT_SAVED, type DecodedRecorderDeps, type DecodedReport, type RecordingOutcome,
} from './decoded_recorder';
import { decodeHealthPayload } from '../records/health_payload';
import { targetFingerprint, type HealthRecord } from '../records/health_record';

const URL_A = 'https://a.test/1.m3u8';
const catalogOf = (change: Partial<{ urls: string[]; allowHttp: boolean; location: string }> = {}): CatalogDocument => ({
  schemaVersion: 1,
  sources: [{ id: 's1', name: 'Lists', location: change.location ?? 'https://lists.test/a.m3u', kind: 'url', allowHttp: change.allowHttp ?? false }],
  channels: [
    { id: 'c1', sourceId: 's1', name: 'One', category: '', urls: change.urls ?? [URL_A, 'https://b.test/1.m3u8'] },
    { id: 'c2', sourceId: 's1', name: 'Two', category: '', urls: ['https://two.test/2.m3u8'] },
  ],
});

const report = (attempt = 1, change: Partial<DecodedReport> = {}): DecodedReport => ({
  attempt, channelId: 'c1', url: URL_A, observedAt: 9_000 + attempt,
  evidence: {
    kind: 'decoded', before: { mediaTime: 1, decodedFrames: 10, width: 640, height: 360 },
    after: { mediaTime: 3, decodedFrames: 60, width: 640, height: 360 }, elapsedMilliseconds: 2_000,
  },
  ...change,
});

async function keptRecord(): Promise<HealthRecord> {
  const catalog = catalogOf();
  return {
    channelId: 'c2', sourceId: 's1', checkedUrlOrdinal: 0, targetFingerprint: await targetFingerprint(catalog.sources[0]!, catalog.channels[1]!, 0),
    schemaVersion: 1, platform: 'linux', observerProfile: 'probe', observedAt: 100, verdict: 'Reachable',
    evidence: { kind: 'recognized-media-response' }, origin: 'local',
  };
}

// The page's records as a stand-in keeps them; `writes` decides each write's answer in turn.
function harness(writes: Array<'ok' | 'conflict' | 'bad-receipt'> = ['ok'], change: Partial<DecodedRecorderDeps> = {}) {
  const state = { catalog: catalogOf(), revision: '4', attempt: 1 as number | undefined, healthRevision: 7, moveOnConflict: true };
  const outcomes: RecordingOutcome[] = [];
  const notices: string[] = [];
  const written: string[] = [];
  let stored: HealthRecord[] = [];
  const deps: DecodedRecorderDeps = {
    catalog: () => ({ document: state.catalog, revision: state.revision }),
    context: () => ({ platform: 'linux', observerProfile: 'decoder-v1/html-video-quality-presented-v1', scope: '0' }),
    currentAttempt: () => state.attempt,
    prepare: (request) => prepareDecodedObservation(request),
    readHealth: async () => ({ records: stored, catalogRevision: state.revision, healthRevision: String(state.healthRevision) }),
    writeHealth: async (health, catalogRevision, healthRevision): Promise<WriteReceipt> => {
      written.push(health);
      const answer = writes.shift() ?? 'ok';
      if (answer === 'conflict') {
        if (state.moveOnConflict) state.healthRevision += 1;
        throw new RecordRevisionConflictError('health');
      }
      expect([catalogRevision, healthRevision]).toEqual([state.revision, String(state.healthRevision)]);
      stored = decodeHealthPayload(health);
      state.healthRevision += 1;
      return answer === 'bad-receipt'
        ? { committed: true, catalogRevision: '5', healthRevision: String(state.healthRevision) }
        : { committed: true, catalogRevision, healthRevision: String(state.healthRevision) };
    },
    queue: (work) => work(),
    notice: (text) => notices.push(text),
    report: (outcome) => outcomes.push(outcome),
    ...change,
  };
  return { state, outcomes, notices, written, deps, stored: () => stored, setStored: (records: HealthRecord[]) => (stored = records), recorder: createDecodedRecorder(deps) };
}

const settle = async (h: ReturnType<typeof harness>, count = 1) => vi.waitFor(() => expect(h.outcomes.length).toBe(count));

describe('decoded playback recorder', () => {
  it('saves a played record beside the kept ones, once per attempt', async () => {
    const h = harness();
    const kept = await keptRecord();
    h.setStored([kept]);
    h.recorder.observe(report(1));
    await settle(h);
    h.recorder.observe(report(1, { observedAt: 99_999 }));
    await h.recorder.dispose();
    expect(h.outcomes).toEqual([{ phase: 'receipt', outcome: 'recorded', reason: 'none', attempt: 1 }]);
    expect(h.stored().map((r) => [r.channelId, r.checkedUrlOrdinal, r.verdict, r.observedAt])).toEqual([['c1', 0, 'PlayedHere', 9_001], ['c2', 0, 'Reachable', 100]]);
    expect(h.written).toHaveLength(1);
  });

  it.each<[string, Array<'ok' | 'conflict'>, boolean, number, RecordingOutcome['outcome']]>([
    ['one conflict, then a write', ['conflict', 'ok'], true, 2, 'recorded'],
    ['two conflicts, then a write', ['conflict', 'conflict', 'ok'], true, 3, 'recorded'],
    ['three conflicts', ['conflict', 'conflict', 'conflict'], true, 3, 'failed'],
    ['a second conflict of unmoved health', ['conflict', 'conflict', 'ok'], false, 2, 'failed'],
  ])('retries a revision race: %s', async (_, writes, moves, count, outcome) => {
    const h = harness(writes);
    h.state.moveOnConflict = moves;
    h.recorder.observe(report());
    await settle(h);
    expect([h.written.length, h.outcomes[0]!.outcome]).toEqual([count, outcome]);
    expect(h.notices).toEqual(outcome === 'failed' ? [PLAYING_NOT_SAVED] : []);
  });

  it('refuses a receipt of another catalog revision and says the channel still plays', async () => {
    const h = harness(['bad-receipt']);
    h.recorder.observe(report());
    await settle(h);
    expect([h.outcomes[0], h.notices]).toEqual([{ phase: 'receipt', outcome: 'failed', reason: 'error', attempt: 1 }, [PLAYING_NOT_SAVED]]);
    // The same failure after playback moved on is reported without a notice.
    const quiet = harness(['bad-receipt']);
    const recorder = createDecodedRecorder({
      ...quiet.deps,
      writeHealth: (...args) => ((quiet.state.attempt = undefined), quiet.deps.writeHealth(...args)),
    });
    recorder.observe(report());
    await settle(quiet);
    expect([quiet.outcomes[0]!.outcome, quiet.notices]).toEqual(['failed', []]);
  });

  it('leaves channels outside the saved catalog alone', async () => {
    const h = harness();
    h.recorder.observe(report(1, { channelId: 'guide-channel' }));
    await h.recorder.dispose();
    expect([h.outcomes, h.written, h.notices]).toEqual([[], [], []]);
  });

  it.each<[string, (h: ReturnType<typeof harness>) => void, string, string]>([
    ['an address the channel does not have', (h) => (h.state.catalog = catalogOf({ urls: ['https://other.test/x'] })), 'queue', 'target-missing'],
    ['an address listed twice', (h) => (h.state.catalog = catalogOf({ urls: [URL_A, URL_A] })), 'queue', 'target-missing'],
  ])('cancels before anything for %s', async (_, arrange, phase, reason) => {
    const h = harness();
    arrange(h);
    h.recorder.observe(report());
    await settle(h);
    expect([h.outcomes[0], h.written, h.notices]).toEqual([{ phase, outcome: 'canceled', reason, attempt: 1 }, [], []]);
  });

  it.each<[string, (h: ReturnType<typeof harness>) => void, string]>([
    ['another attempt playing', (h) => (h.state.attempt = 2), 'decoder-changed'],
    ['a saved catalog that moved', (h) => (h.state.revision = '5'), 'catalog-changed'],
    ['a source that lost its grant', (h) => (h.state.catalog = catalogOf({ allowHttp: true })), 'source-grant-changed'],
    ['a source that moved', (h) => (h.state.catalog = catalogOf({ location: 'https://lists.test/b.m3u' })), 'source-grant-changed'],
    ['an address moved to another slot', (h) => (h.state.catalog = catalogOf({ urls: ['https://b.test/1.m3u8', URL_A] })), 'url-slot-changed'],
  ])('cancels a recording when it meets %s', async (_, change, reason) => {
    const h = harness();
    // The change lands while the record is being prepared.
    const prepare = (request: Parameters<DecodedRecorderDeps['prepare']>[0]) => {
      change(h);
      return prepareDecodedObservation(request);
    };
    const recorder = createDecodedRecorder({ ...h.deps, prepare });
    recorder.observe(report());
    await settle(h);
    expect([h.outcomes[0], h.written, h.notices]).toEqual([{ phase: 'prepare', outcome: 'canceled', reason, attempt: 1 }, [], []]);
  });

  it('records only the newest report that waited', async () => {
    let release: (() => void) | undefined;
    const h = harness(['ok', 'ok']);
    const gate = new Promise<void>((resolve) => (release = resolve));
    const recorder = createDecodedRecorder({ ...h.deps, queue: async (work) => (await gate, work()) });
    recorder.observe(report(1));
    h.state.attempt = 3;
    recorder.observe(report(2));
    recorder.observe(report(3));
    release!();
    await settle(h, 2);
    await recorder.dispose();
    expect(h.outcomes.map((o) => [o.attempt, o.outcome, o.reason])).toEqual([[1, 'canceled', 'decoder-changed'], [3, 'recorded', 'none']]);
  });
});

