// Wires a worker entry's message handler to the worker's own messages. Inside a page, a test
// or the benchmark the module only exports its handler and this does nothing.
// `messages` turns a reply into the messages that carry it (one, unless told otherwise).
export function serveWorkerMessages(handle: (data: unknown) => unknown, messages: (reply: unknown) => unknown[] = (reply) => [reply]): void {
  const scope = globalThis as unknown as { postMessage?: (reply: unknown) => void; WorkerGlobalScope?: unknown };
  if (scope.WorkerGlobalScope === undefined || typeof scope.postMessage !== 'function') return;
  addEventListener('message', (event: MessageEvent<unknown>) => {
    // A handler may answer later; its reply is posted once it settled. No reply is due for undefined.
    void Promise.resolve(handle(event.data)).then((reply) => {
      if (reply !== undefined) for (const message of messages(reply)) scope.postMessage?.(message);
    });
  });
}
