// The checkpoint capture worker run in the test's own thread: each double answers through the
// real worker handler, a turn later, as a worker would. Tests read what was posted and whether
// each worker was ended.
import { handleCaptureRequest } from './checkpoint_capture_worker';
import { keptWorkers, WorkerDouble } from '../native/worker_double';

export class CaptureWorkerDouble extends WorkerDouble {
  readonly posted: unknown[] = [];

  postMessage(message: unknown): void {
    this.posted.push(message);
    void handleCaptureRequest(message).then((reply) => this.reply(reply));
  }
}

/** A factory of in-thread capture workers that keeps every worker it started. */
export const captureWorkers = () => keptWorkers(() => new CaptureWorkerDouble());
