// Background worker entry of a bounded scan resume: the scheduler of one continue, talking to
// the page host through messages. Inside a page or a test it does nothing.
import { createResumeWorkerSide } from '../scan/bounded_resume_worker';

const scope = globalThis as unknown as { postMessage?: (message: unknown) => void; WorkerGlobalScope?: unknown };
if (scope.WorkerGlobalScope !== undefined && typeof scope.postMessage === 'function') {
  const side = createResumeWorkerSide((message) => scope.postMessage?.(message));
  addEventListener('message', (event: MessageEvent<unknown>) => side.handle(event.data));
}
