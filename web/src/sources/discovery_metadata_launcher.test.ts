import { describe, expect, it } from 'vitest';
import { handleDiscoveryMetadataRequest, METADATA_INVALID } from './discovery_metadata';
import {
  METADATA_CANCELED, METADATA_FAILED, METADATA_TIMED_OUT, METADATA_UNAVAILABLE, METADATA_WORKER_FAILED, prepareDiscoveryMetadata,
} from './discovery_metadata_launcher';
import { WorkerDouble } from '../native/worker_double';

// A worker stand-in that answers through the real handler, or as told.
class FakeWorker extends WorkerDouble {
  posted: unknown[] = [];
  constructor(private readonly answer: 'handler' | 'error' | 'silent' | 'unpostable' | ((data: unknown) => unknown)) {
    super();
  }
  postMessage(message: unknown) {
    if (this.answer === 'unpostable') throw new DOMException('could not be cloned', 'DataCloneError');
    this.posted.push(message);
    queueMicrotask(() => {
      const answer = this.answer;
      if (answer === 'error') this.emit('error', new Event('error'));
      else if (answer !== 'silent') this.reply(answer === 'handler' ? handleDiscoveryMetadataRequest(message) : (answer as (data: unknown) => unknown)(message));
    });
  }
}

const CHANNELS = JSON.stringify([{ id: 'a.uk', name: 'A', alt_names: ['Ay'] }, { id: 'b.uk', name: 'B', alt_names: [] }]);

describe('discovery metadata launcher', () => {
  it('builds the metadata in the worker, with the blocklist when read, and ends it', async () => {
    const worker = new FakeWorker('handler');
    const metadata = await prepareDiscoveryMetadata({ channels: CHANNELS, blocklist: '[{"channel":"b.uk"}]' }, undefined, () => worker);
    expect(metadata).toEqual({ ids: ['a.uk', 'b.uk'], names: [['A', 'Ay'], ['B']], demoted: [false, true] });
    expect(worker.posted).toEqual([{ channels: CHANNELS, blocklist: '[{"channel":"b.uk"}]' }]);
    expect([worker.terminated, worker.listening]).toEqual([1, 0]);
  });

  it.each<[string, () => FakeWorker, string]>([
    ['a rejected document', () => new FakeWorker('handler'), METADATA_UNAVAILABLE],
    ['a reply without metadata', () => new FakeWorker(() => ({})), METADATA_UNAVAILABLE],
    ['metadata past its limits', () => new FakeWorker(() => ({ metadata: { ids: ['a'], names: [[]], demoted: [false] } })), METADATA_INVALID],
    ['a worker error', () => new FakeWorker('error'), METADATA_WORKER_FAILED],
    ['a message that cannot be posted', () => new FakeWorker('unpostable'), METADATA_WORKER_FAILED],
    ['a worker that cannot start', () => {
      throw new Error('no workers here');
    }, METADATA_FAILED],
  ])('fails on %s', async (_case, factory, message) => {
    const workers: FakeWorker[] = [];
    const started = () => {
      const worker = factory();
      workers.push(worker);
      return worker;
    };
    await expect(prepareDiscoveryMetadata({ channels: '[{"id":""}]' }, undefined, started)).rejects.toThrow(message);
    for (const worker of workers) expect([worker.terminated, worker.listening]).toEqual([1, 0]);
  });

  it('ends a silent worker at the deadline', async () => {
    const worker = new FakeWorker('silent');
    await expect(prepareDiscoveryMetadata({ channels: CHANNELS }, undefined, () => worker, 5)).rejects.toThrow(METADATA_TIMED_OUT);
    expect([worker.terminated, worker.listening]).toEqual([1, 0]);
  });

  it('ends the worker on abort, as a cancellation', async () => {
    const worker = new FakeWorker('silent');
    const controller = new AbortController();
    const preparing = prepareDiscoveryMetadata({ channels: CHANNELS }, controller.signal, () => worker);
    controller.abort();
    await expect(preparing).rejects.toMatchObject({ name: 'AbortError', message: METADATA_CANCELED });
    expect([worker.terminated, worker.listening]).toEqual([1, 0]);
  });
});
