import { describe, expect, it } from 'vitest';
import { buildPlainCheckpoint } from './checkpoint_rules';
import { checkpointInput } from './record_transaction_fixture';
import { CHECKPOINT_READ_FAILED, readCheckpointInWorker } from './record_transaction_launcher';
import { WorkerDouble } from '../native/worker_double';

class AnsweringWorker extends WorkerDouble {
  readonly requests: unknown[] = [];
  constructor(private readonly answer: (worker: AnsweringWorker) => void) {
    super();
  }
  postMessage(message: unknown) {
    this.requests.push(message);
    queueMicrotask(() => this.answer(this));
  }
}

const revisions = { checkpointRevision: '5', catalogRevision: '3' };

describe('stored scan checkpoint reads through the record-transaction worker', () => {
  it('reads a stored checkpoint in the page where workers are missing, as the worker would', async () => {
    const text = JSON.stringify(await buildPlainCheckpoint(checkpointInput()));
    expect(await readCheckpointInWorker({ value: text, jobId: 'job-1', ...revisions })).toEqual({
      ...revisions, checkpoint: text, checkpointStatus: 'valid', jobId: 'job-1',
    });
    expect(await readCheckpointInWorker({ value: text, jobId: 'job-2', ...revisions })).toEqual({
      ...revisions, checkpoint: null, checkpointStatus: 'invalid', jobId: 'job-2',
    });
  });

  const answer = (value: object) => ({ ok: true, value: { ...revisions, checkpoint: null, checkpointStatus: 'absent', jobId: null, ...value } });
  it.each<[string, (worker: AnsweringWorker) => void]>([
    ['a refusal', (w) => w.reply({ ok: false })],
    ['a worker error', (w) => w.emit('error', new Event('error'))],
    ['an unknown status', (w) => w.reply(answer({ checkpointStatus: 'stale' }))],
    ['a valid status without its text', (w) => w.reply(answer({ checkpointStatus: 'valid' }))],
    ['an invalid status with a text', (w) => w.reply(answer({ checkpointStatus: 'invalid', checkpoint: '{}' }))],
    ['another checkpoint revision', (w) => w.reply(answer({ checkpointRevision: '6' }))],
    ['an extra member', (w) => w.reply(answer({ extra: true }))],
  ])('turns %s into the read failure and ends the worker', async (_, respond) => {
    const worker = new AnsweringWorker(respond);
    await expect(readCheckpointInWorker({ value: null, jobId: null, ...revisions }, undefined, () => worker)).rejects.toThrow(
      CHECKPOINT_READ_FAILED,
    );
    expect(worker.requests).toEqual([{ checkpointRead: { value: null, jobId: null, ...revisions } }]);
    expect([worker.terminated, worker.listening]).toEqual([1, 0]);
  });
});
