import { afterEach, describe, expect, it, vi } from 'vitest';
import { callNative } from '../native/bridge';
import { verdictOf, type Evidence } from '../records/health_record';
import { deepFreeze } from '../records/json_admission';
import {
  acceptObservation,
  acceptReturnedObservation,
  createMediaEvidenceProbe,
  evidenceOfInspection,
  observe,
  readMediaReceipt as readReceipt,
  runChannelChecks,
  runOwnedChannelChecks,
  type Observation,
  type ScanCandidate,
} from './stream_check';
import { InspectionFailure } from './probe_reply';

describe('verdicts', () => {
  const sample = (mediaTime: number, decodedFrames: number) => ({ mediaTime, decodedFrames, width: 640, height: 360 });
  it.each<[Evidence, string]>([
    [{ kind: 'http', status: 200, contentRecognized: true }, 'Reachable'],
    [{ kind: 'http', status: 200 }, 'NotChecked'],
    [{ kind: 'http', status: 204, contentRecognized: false }, 'NotChecked'],
    [{ kind: 'http', status: 403 }, 'AccessDenied'],
    [{ kind: 'http', status: 451 }, 'AccessDenied'],
    [{ kind: 'http', status: 404 }, 'TemporaryUnavailable'],
    [{ kind: 'http', status: 503 }, 'TemporaryUnavailable'],
    [{ kind: 'recognized-media-response' }, 'Reachable'],
    [{ kind: 'decoded', before: sample(1, 10), after: sample(2, 40), elapsedMilliseconds: 1000 }, 'PlayedHere'],
    [{ kind: 'decoded', before: sample(1, 10), after: sample(2, 10), elapsedMilliseconds: 1000 }, 'NotChecked'],
    [{ kind: 'slow' }, 'TimedOut'],
    [{ kind: 'host-down' }, 'TemporaryUnavailable'],
    [{ kind: 'local-network-unavailable' }, 'NotChecked'],
    [{ kind: 'canceled' }, 'Canceled'],
  ])('%j is %s', (evidence, verdict) => {
    expect(verdictOf(evidence)).toBe(verdict);
  });
});

describe('media inspection receipts', () => {
  const receipt = (extra: Record<string, unknown>) => ({ requestId: 'r', checkedResources: 1, reasonCode: 'ok', ...extra });
  // The command map checks the receipt's members; the inspector compares it with its request and reads it.
  const readMediaReceipt = async (value: unknown, requestId: string) => readReceipt(
    await callNative({ invoke: async () => value }, 'inspect_media_resources', { url: 'https://tv.test/a', allowHttp: false, budgetMs: 20_000 }),
    requestId);

  it.each<[string, Record<string, unknown>, Evidence]>([
    ['responded resources', { status: 'resources-responded' }, { kind: 'http', status: 200, contentRecognized: true }],
    ['an unavailable 404', { status: 'unavailable', reasonCode: 'resource-http-unavailable', httpStatus: 404 }, { kind: 'http', status: 404 }],
    ['an unverified 200', { status: 'unverified', reasonCode: 'format-unverified', httpStatus: 200 }, { kind: 'unsupported' }],
  ])('%s become the evidence %j', async (_, extra, evidence) => {
    const result = await readMediaReceipt(receipt(extra), 'r');
    expect(evidenceOfInspection({ ok: true, value: result })).toEqual(evidence);
  });

  it('turns an unavailable receipt without a status into its failure code', async () => {
    const failure = () => readMediaReceipt(receipt({ status: 'unavailable', reasonCode: 'dns-failure' }), 'r');
    await expect(failure()).rejects.toThrow(InspectionFailure);
    await expect(failure()).rejects.toThrow('dns-failure');
    await expect(readMediaReceipt(receipt({ status: 'unavailable', reasonCode: 'something-else' }), 'r')).rejects.toThrow('network-failure');
  });

  it.each([
    ['another request', receipt({ status: 'resources-responded', requestId: 'other' })],
    ['a retry with one checked resource', receipt({ status: 'unverified', headerRetryCount: 1, headerRetryReason: 'network-failure' })],
    ['half a retry pair', receipt({ status: 'unverified', checkedResources: 2, headerRetryCount: 1 })],
    ['responded resources without any checked', receipt({ status: 'resources-responded', checkedResources: 0 })],
    ['responded resources with a failing status', receipt({ status: 'resources-responded', httpStatus: 500 })],
    ['nine checked resources', receipt({ status: 'unverified', checkedResources: 9 })],
    ['an unknown status', receipt({ status: 'maybe' })],
    ['an upper-case reason', receipt({ status: 'unverified', reasonCode: 'Format' })],
    ['an unknown member', receipt({ status: 'unverified', note: 'x' })],
    ['no status', receipt({})],
    ['a request id that is a number', receipt({ status: 'unverified', requestId: 7 })],
  ])('refuses a receipt of %s', async (_, value) => {
    await expect(readMediaReceipt(value, 'r')).rejects.toThrow('Stream check receipt is invalid.');
  });
});

describe('media evidence probe', () => {
  it('asks the core with its own request id and reads the matching receipt', async () => {
    const sent: Array<[string, Record<string, unknown>]> = [];
    const probe = createMediaEvidenceProbe({
      bridge: {
        idFactory: () => 'id-1',
        async invoke(command, args) {
          sent.push([command, args]);
          return { requestId: args['requestId'], status: 'unavailable', reasonCode: 'resource-http-unavailable', checkedResources: 1, httpStatus: 403 };
        },
      },
    });
    expect(await probe('http://127.0.0.1:9/a.m3u8', true, undefined, 20_000)).toEqual({ kind: 'http', status: 403 });
    expect(sent).toEqual([['inspect_media_resources', { url: 'http://127.0.0.1:9/a.m3u8', allowHttp: true, budgetMs: 20_000, requestId: 'id-1' }]]);
  });

  it.each([
    ['a refused connection', 'connectivity-failure', { kind: 'network-failure' }],
    ['a timeout', 'timeout', { kind: 'timeout' }],
  ])('gives evidence, not a failure, for %s', async (_, code, evidence) => {
    const probe = createMediaEvidenceProbe({
      bridge: {
        async invoke() {
          throw code;
        },
      },
    });
    expect(await probe('https://example.test/a.m3u8', false, undefined, 20_000)).toEqual(evidence);
  });
});

// ---------------------------------------------------------------------------------------------

function candidate(index: number, address: string): ScanCandidate {
  return {
    key: `r:0:${index}`, sourceId: 's', sourceFingerprint: 'f', sessionRevision: 'r',
    channel: { sourceId: 's', name: `Channel ${index}`, category: 'News', urls: [address] },
  };
}

const review = (candidates: ScanCandidate[]) => ({ status: 'completed' as const, sessionRevision: 'r', candidates });

describe('channel check run', () => {
  afterEach(() => vi.useRealTimers());

  it('checks one candidate per origin at a time, in input order, even with room for more', async () => {
    const candidates = Array.from({ length: 20 }, (_, i) => candidate(i, `https://${i % 2 ? 'b' : 'a'}.test/${i}.m3u8`));
    let inFlight = 0;
    let most = 0;
    const started: number[] = [];
    const result = await runChannelChecks(review(candidates), {
      platform: 'linux',
      maxConcurrency: 16,
      async probe(c) {
        started.push(Number(c.key.split(':')[2]));
        inFlight += 1;
        most = Math.max(most, inFlight);
        await new Promise((resolve) => setTimeout(resolve, 2));
        inFlight -= 1;
        return observe(c, 'linux', Date.now(), { kind: 'recognized-media-response' });
      },
    });
    expect(most).toBe(2);
    expect(started.filter((i) => i % 2 === 0)).toEqual([0, 2, 4, 6, 8, 10, 12, 14, 16, 18]);
    expect(result.eligibleKeys).toHaveLength(20);
  });

  it('turns what a probe returns into evidence, and never trusts an observation of another candidate', async () => {
    const candidates = [
      candidate(0, 'ftp://a.test/0'),
      candidate(1, 'https://b.test/1'),
      candidate(2, 'https://c.test/2'),
      candidate(3, 'https://d.test/3'),
    ];
    const probed: string[] = [];
    const progress: number[] = [];
    const result = await runChannelChecks(review(candidates), {
      platform: 'linux',
      progress: ({ done }) => progress.push(done),
      async probe(c) {
        probed.push(c.key);
        if (c.key === 'r:0:1') return undefined;
        if (c.key === 'r:0:2') return observe(candidates[3]!, 'linux', Date.now(), { kind: 'recognized-media-response' });
        return observe(c, 'linux', Date.now(), { kind: 'http', status: 200, contentRecognized: true });
      },
    });
    expect(probed).not.toContain('r:0:0');
    expect(result.observations.map((o) => o.evidence.kind)).toEqual(['unsupported', 'network-failure', 'not-checked', 'http']);
    expect(result.eligibleKeys).toEqual(['r:0:3']);
    expect(progress.sort()).toEqual([0, 1, 2, 3, 4]);
  });

  it('reuses a fresh response for an identical channel under the same policy, and only then', async () => {
    const same = (index: number, sourceId = 's') => ({ ...candidate(index, 'https://a.test/live.m3u8'), sourceId,
      channel: { sourceId, name: 'Same', category: 'News', urls: ['https://a.test/live.m3u8'] } });
    const probed: string[] = [];
    const result = await runChannelChecks(review([same(0), same(1), same(2, 'u')]), {
      platform: 'linux',
      sourcePolicies: [{ sourceId: 's', fingerprint: 'f', allowHttp: false }, { sourceId: 'u', fingerprint: 'f', allowHttp: true }],
      async probe(c) {
        probed.push(c.key);
        return observe(c, 'linux', Date.now(), { kind: 'recognized-media-response' });
      },
    });
    expect(probed).toEqual(['r:0:0', 'r:0:2']);
    expect(result.observations.map((o) => [o.channelId, o.verdict])).toEqual([['r:0:0', 'Reachable'], ['r:0:1', 'Reachable'], ['r:0:2', 'Reachable']]);
    expect(result.observations[1]!.observedAt).toBe(result.observations[0]!.observedAt);
  });

  it.each([
    ['a repeated source', [{ sourceId: 's', fingerprint: 'f', allowHttp: false }, { sourceId: 's', fingerprint: 'g', allowHttp: false }], 'Probe source policy scope is invalid.'],
    ['a header with a line break', [{ sourceId: 's', fingerprint: 'f', allowHttp: false, headers: { 'X-A': 'a\r\nb' } }], 'Probe header scope is invalid.'],
  ])('refuses policies with %s', async (_, sourcePolicies, message) => {
    await expect(runChannelChecks(review([]), { platform: 'linux', probe: vi.fn(), sourcePolicies })).rejects.toThrow(message);
  });

  it('records a timeout when a probe outlasts the budget', async () => {
    vi.useFakeTimers();
    const run = runChannelChecks(review([candidate(0, 'https://a.test/0')]), {
      platform: 'linux',
      probe: (_c, signal) => new Promise<Observation | undefined>((_, reject) => signal.addEventListener('abort', () => reject(signal.reason))),
    });
    await vi.advanceTimersByTimeAsync(20_000);
    expect((await run).observations[0]!.evidence).toEqual({ kind: 'timeout' });
  });

  it('fails the whole run with the first failure and stops the other checks', async () => {
    const aborted: string[] = [];
    const run = runChannelChecks(review([candidate(0, 'https://a.test/0'), candidate(1, 'https://b.test/1')]), {
      platform: 'linux',
      onObservation(c) {
        if (c.key === 'r:0:0') throw new Error('The view could not keep the result.');
      },
      probe: (c, signal) => new Promise<Observation | undefined>((resolve, reject) => {
        if (c.key === 'r:0:0') resolve(observe(c, 'linux', Date.now(), { kind: 'recognized-media-response' }));
        signal.addEventListener('abort', () => (aborted.push(c.key), reject(new DOMException('stop', 'AbortError'))));
      }),
    });
    await expect(run).rejects.toThrow('The view could not keep the result.');
    expect(aborted).toEqual(['r:0:1']);
  });

  it.each([
    ['a canceled review', { ...review([]), status: 'canceled' as const }, {}, 'Automatic channel check scope is invalid'],
    ['an unsupported budget', review([]), { budgetMs: 30_000 }, 'Automatic channel check scope is invalid'],
    ['duplicate keys', review([candidate(0, 'https://a.test/'), candidate(0, 'https://b.test/')]), {}, 'candidate ownership is invalid'],
    ['a candidate of another session', review([{ ...candidate(0, 'https://a.test/'), sessionRevision: 'q' }]), {}, 'candidate ownership is invalid'],
    ['seventeen runners', review([]), { maxConcurrency: 17 }, 'concurrency must be an integer from 1 to 16'],
  ])('refuses %s before checking anything', async (_, scope, extra, message) => {
    const probe = vi.fn();
    await expect(runChannelChecks(scope, { platform: 'linux', probe, ...extra })).rejects.toThrow(message);
    expect(probe).not.toHaveBeenCalled();
  });
});

describe('a probe\'s returned observation', () => {
  const own = candidate(0, 'https://a.test/0');
  const other = candidate(1, 'https://a.test/1');
  const made = (change: Partial<Observation> = {}): Observation => ({
    ...observe(own, 'linux', 1_500, { kind: 'http', status: 200, contentRecognized: true }), ...change,
  });

  it.each<[string, Partial<Observation>, string]>([
    ['another platform', { platform: 'android' }, 'Channel check result is obsolete or belongs to another platform.'],
    ['a time before the check began', { observedAt: 999 }, 'Channel check result is obsolete or belongs to another platform.'],
    ['a time after the check ended', { observedAt: 2_001 }, 'Channel check result is obsolete or belongs to another platform.'],
    ['another candidate', { channelId: other.key }, 'Channel check result belongs to another source or candidate.'],
    ['another source fingerprint', { fingerprint: 'f2' }, 'Channel check result belongs to another source or candidate.'],
    ['evidence with an extra member', { evidence: { kind: 'timeout', status: 1 } as unknown as Observation['evidence'] }, 'Channel check evidence is invalid.'],
  ])('is refused for %s', (_, change, message) => {
    expect(() => acceptReturnedObservation(made(change), own, 'linux', 1_000, 2_000)).toThrow(message);
  });

  it('is accepted at both ends of the check, with its verdict derived again', () => {
    for (const observedAt of [1_000, 2_000]) {
      const accepted = acceptReturnedObservation(made({ observedAt, verdict: 'Reachable', evidence: { kind: 'http', status: 403 } }), own, 'linux', 1_000, 2_000);
      expect([accepted.observedAt, accepted.verdict]).toEqual([observedAt, 'AccessDenied']);
    }
  });
});

describe('owned channel check run', () => {
  const answered = async (c: ScanCandidate) => observe(c, 'linux', Date.now(), { kind: 'recognized-media-response' });
  const frozenReview = () => deepFreeze(review([candidate(0, 'https://a.test/0'), candidate(1, 'https://b.test/1')]));

  it.each<[string, () => ReturnType<typeof review>]>([
    ['a review that is not frozen', () => review([candidate(0, 'https://a.test/0')])],
    ['a frozen list of candidates that are not', () => review(Object.freeze([candidate(0, 'https://a.test/0')]) as ScanCandidate[])],
    ['a frozen review with one channel left open', () => {
      const open = candidate(1, 'https://b.test/1');
      return review(Object.freeze([...frozenReview().candidates, Object.freeze({ ...open })]) as ScanCandidate[]);
    }],
  ])('refuses %s before any probe', async (_, make) => {
    const probe = vi.fn(answered);
    await expect(runOwnedChannelChecks(make(), { platform: 'linux', probe }))
      .rejects.toThrow('Owned channel check requires a deeply frozen data snapshot.');
    expect(probe).not.toHaveBeenCalled();
  });

  it('checks a deeply frozen review in place', async () => {
    const owned = frozenReview();
    const probed: ScanCandidate[] = [];
    const result = await runOwnedChannelChecks(owned, { platform: 'linux', probe: (c) => (probed.push(c), answered(c)) });
    expect(result.eligibleKeys).toEqual(['r:0:0', 'r:0:1']);
    expect(probed.every((c, i) => c === owned.candidates[i])).toBe(true);
  });
});

describe('acceptance of an observation against the current record', () => {
  const own = candidate(0, 'https://a.test/0');
  const at = (observedAt: number, evidence: Evidence, of = own) => observe(of, 'linux', observedAt, evidence);
  const target = { channelId: own.key, sourceId: own.sourceId, fingerprint: own.sourceFingerprint };
  const current = at(2_000, { kind: 'http', status: 200, contentRecognized: true });

  it.each<[string, Observation | undefined, Observation, Observation | undefined]>([
    ['a later refusal replaces a success', current, at(2_001, { kind: 'http', status: 404 }), at(2_001, { kind: 'http', status: 404 })],
    ['one made at the same time replaces it', current, at(2_000, { kind: 'timeout' }), at(2_000, { kind: 'timeout' })],
    ['an older one leaves it', current, at(1_999, { kind: 'http', status: 404 }), current],
    ['a later cancellation leaves it', current, at(3_000, { kind: 'canceled' }), current],
    ['a later offline answer leaves it', current, at(3_000, { kind: 'local-network-unavailable' }), current],
    ['a later unchecked answer leaves it', current, at(3_000, { kind: 'not-checked' }), current],
    ['a cancellation becomes the first record', undefined, at(3_000, { kind: 'canceled' }), at(3_000, { kind: 'canceled' })],
    ['another candidate\'s leaves it', current, at(3_000, { kind: 'timeout' }, candidate(1, 'https://a.test/1')), current],
    ['another candidate\'s is no first record', undefined, at(3_000, { kind: 'timeout' }, candidate(1, 'https://a.test/1')), undefined],
  ])('%s', (_, existing, incoming, expected) => {
    expect(acceptObservation(target, existing, incoming)).toEqual(expected);
  });

  it('rebuilds the record under the target\'s identity and derives its verdict again', () => {
    const incoming = { ...at(3_000, { kind: 'http', status: 403 }), verdict: 'Reachable' as const, extra: 'x' } as Observation;
    expect(acceptObservation({ ...current }, current, incoming)).toEqual(at(3_000, { kind: 'http', status: 403 }));
  });
});
