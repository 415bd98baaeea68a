import { describe, expect, it } from 'vitest';
import type { CatalogChannel, CatalogSource } from '../records/catalog_document';
import {
  DECODER_CONTEXT_UNAVAILABLE, handleDecodedHealthRequest, OBSERVATION_CANCELED, OBSERVATION_NOT_PREPARED, OBSERVATION_NOT_TRANSFERRED,
  OBSERVATION_WORKER_FAILED, prepareDecodedObservation, prepareDecodedObservationInWorker, PROGRESS_NOT_ESTABLISHED,
  type DecodedObservationRequest,
} from './decoded_health';
import { decodeHealthPayload } from '../records/health_payload';
import { targetFingerprint } from '../records/health_record';
import { DECODER_OBSERVER_PROFILE } from './saved_checks';
import { WorkerDouble } from '../native/worker_double';

const source: CatalogSource = { id: 's1', name: 'Lists', location: 'https://lists.test/a.m3u', kind: 'url' };
const channel: CatalogChannel = { id: 'c1', sourceId: 's1', name: 'One', category: '', urls: ['https://a.test/1.m3u8', 'https://b.test/1.m3u8'] };
const sample = (mediaTime: number, decodedFrames: number, size = 720) => ({ mediaTime, decodedFrames, width: size, height: size });

function request(change: Partial<DecodedObservationRequest> = {}, evidence: Record<string, unknown> = {}): DecodedObservationRequest {
  return {
    channel, source, checkedUrlOrdinal: 1, platform: 'linux', observerProfile: DECODER_OBSERVER_PROFILE, observedAt: 5_000,
    evidence: { kind: 'decoded', before: sample(1, 10), after: sample(3, 60), elapsedMilliseconds: 2_000, ...evidence },
    ...change,
  };
}

describe('decoded observation', () => {
  it('builds a played record of the slot, without the audio note, as a one-record payload', async () => {
    const { health, record } = await prepareDecodedObservation(request({}, { after: { ...sample(3, 60), audioObserved: true } }));
    expect(record).toEqual({
      channelId: 'c1', sourceId: 's1', checkedUrlOrdinal: 1, targetFingerprint: await targetFingerprint(source, channel, 1), schemaVersion: 1,
      platform: 'linux', observerProfile: DECODER_OBSERVER_PROFILE, observedAt: 5_000, verdict: 'PlayedHere',
      evidence: { kind: 'decoded', before: sample(1, 10), after: sample(3, 60), elapsedMilliseconds: 2_000 }, origin: 'local',
    });
    expect(decodeHealthPayload(health)).toEqual([record]);
  });

  it('accepts the bounds themselves', async () => {
    const { record } = await prepareDecodedObservation(request({}, { before: sample(0, 0, 32_768), after: sample(1, 1, 32_768), elapsedMilliseconds: 120_000 }));
    expect(record.verdict).toBe('PlayedHere');
  });

  it.each<[string, Partial<DecodedObservationRequest>, Record<string, unknown>, string]>([
    ['frames that did not grow', {}, { after: sample(3, 10) }, PROGRESS_NOT_ESTABLISHED],
    ['media time that stood still', {}, { after: sample(1, 60) }, PROGRESS_NOT_ESTABLISHED],
    ['an interval past two minutes', {}, { elapsedMilliseconds: 120_001 }, PROGRESS_NOT_ESTABLISHED],
    ['a picture wider than 32,768', {}, { after: sample(3, 60, 32_769) }, PROGRESS_NOT_ESTABLISHED],
    ['a response check', { evidence: { kind: 'http', status: 200, contentRecognized: true } }, {}, PROGRESS_NOT_ESTABLISHED],
    ['an unknown sample member', {}, { before: { ...sample(1, 10), codec: 'h264' } }, PROGRESS_NOT_ESTABLISHED],
    ['a blank platform', { platform: ' ' }, {}, DECODER_CONTEXT_UNAVAILABLE],
    ['a profile naming an address', { observerProfile: 'HTTPS://x.test' }, {}, DECODER_CONTEXT_UNAVAILABLE],
    ['an address slot the channel lacks', { checkedUrlOrdinal: 2 }, {}, 'The checked health target is invalid.'],
  ])('refuses %s', async (_, change, evidence, message) => {
    await expect(prepareDecodedObservation(request(change, evidence))).rejects.toThrow(message);
  });
});

class DecodedWorker extends WorkerDouble {
  constructor(private readonly answer: 'handler' | 'error' | 'silent' | 'unpostable' | ((data: unknown) => unknown) = 'handler') {
    super();
  }
  postMessage(message: unknown) {
    const answer = this.answer;
    if (answer === 'unpostable') throw new DOMException('could not be cloned', 'DataCloneError');
    if (answer === 'handler') void handleDecodedHealthRequest(message).then((reply) => this.reply(reply));
    else if (answer === 'error') queueMicrotask(() => this.emit('error', new Event('error')));
    else if (answer !== 'silent') void Promise.resolve(answer(message)).then((reply) => this.reply(reply));
  }
}

describe('decoded observation launcher', () => {
  it('prepares the record in a worker and ends it', async () => {
    const worker = new DecodedWorker();
    const { record } = await prepareDecodedObservationInWorker(request(), undefined, () => worker);
    expect([record.checkedUrlOrdinal, worker.terminated, worker.listening]).toEqual([1, 1, 0]);
  });

  it.each<[string, () => DecodedWorker, string]>([
    ['a refusal', () => new DecodedWorker(), OBSERVATION_NOT_PREPARED],
    ['a record of another slot', () => new DecodedWorker((data) => {
      const asked = data as DecodedObservationRequest;
      return handleDecodedHealthRequest({ ...asked, checkedUrlOrdinal: 0 });
    }), OBSERVATION_NOT_PREPARED],
    ['a worker error', () => new DecodedWorker('error'), OBSERVATION_WORKER_FAILED],
    ['a request that cannot be posted', () => new DecodedWorker('unpostable'), OBSERVATION_NOT_TRANSFERRED],
  ])('fails on %s', async (_, make, message) => {
    const worker = make();
    // The plain refusal: the interval is too long.
    const asked = _ === 'a refusal' ? request({}, { elapsedMilliseconds: 200_000 }) : request();
    await expect(prepareDecodedObservationInWorker(asked, undefined, () => worker)).rejects.toThrow(message);
    expect([worker.terminated, worker.listening]).toEqual([1, 0]);
  });

  it('cancels as an abort error', async () => {
    const controller = new AbortController();
    const worker = new DecodedWorker('silent');
    const prepared = prepareDecodedObservationInWorker(request(), controller.signal, () => worker);
    controller.abort();
    await expect(prepared).rejects.toMatchObject({ name: 'AbortError', message: OBSERVATION_CANCELED });
  });
});
