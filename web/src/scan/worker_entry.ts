// Wires a worker entry's message handler to the worker's own messages. Inside a page, a test
// or the benchmark the module only exports its handler and this does nothing.
export function serveWorkerMessages(handle: (data: unknown) => unknown): void {
  const scope = globalThis as unknown as { postMessage?: (reply: unknown) => void; WorkerGlobalScope?: unknown };
  if (scope.WorkerGlobalScope === undefined || typeof scope.postMessage !== 'function') return;
  addEventListener('message', (event: MessageEvent<unknown>) => {
    // A handler may answer later; its reply is posted once it settled. No reply is due for undefined.
    void Promise.resolve(handle(event.data)).then((reply) => reply !== undefined && scope.postMessage?.(reply));
  });
}
