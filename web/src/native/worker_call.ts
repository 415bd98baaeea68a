// One request to a fresh background worker: the worker is started, sent one message and ended
// on its first reply, on an error or on abort, and every listener is removed when it settles.
export interface OneShotWorker {
  postMessage(message: unknown): void;
  terminate(): void;
  addEventListener(type: 'message' | 'error' | 'messageerror', listener: (event: Event) => void): void;
  removeEventListener(type: 'message' | 'error' | 'messageerror', listener: (event: Event) => void): void;
}

export interface WorkerCallOptions<T> {
  /** Turns the first reply into the result, or throws the failure to report. */
  check: (data: unknown) => T;
  /** Takes a reply that is only one part of the answer (answers true); the call then goes on. */
  partial?: (data: unknown) => boolean;
  signal?: AbortSignal | undefined;
  canceled: () => Error;
  failed: () => Error;
  /** A worker that cannot be started; its own error when not given. */
  unstarted?: (error: unknown) => Error;
  /** A reply that could not be read; `failed` when not given. */
  unreadable?: () => Error;
  /** A request that could not be posted; `failed` when not given. */
  unposted?: () => Error;
}

export function callWorker<T>(factory: () => OneShotWorker, message: unknown, options: WorkerCallOptions<T>): Promise<T> {
  const { signal } = options;
  if (signal?.aborted) return Promise.reject(options.canceled());
  return new Promise<T>((resolve, reject) => {
    let worker: OneShotWorker;
    try {
      worker = factory();
    } catch (error) {
      reject(options.unstarted ? options.unstarted(error) : error);
      return;
    }
    const settle = (outcome: () => T) => {
      worker.removeEventListener('message', onMessage);
      worker.removeEventListener('error', onError);
      worker.removeEventListener('messageerror', onUnreadable);
      signal?.removeEventListener('abort', onAbort);
      worker.terminate();
      try {
        resolve(outcome());
      } catch (error) {
        reject(error);
      }
    };
    const onMessage = (event: Event) => {
      const { data } = event as MessageEvent;
      let part: boolean;
      try {
        part = options.partial?.(data) ?? false;
      } catch (error) {
        settle(() => {
          throw error;
        });
        return;
      }
      if (!part) settle(() => options.check(data));
    };
    const failWith = (failure: () => Error) => () =>
      settle(() => {
        throw failure();
      });
    const onError = failWith(options.failed);
    const onUnreadable = failWith(options.unreadable ?? options.failed);
    const onAbort = failWith(options.canceled);
    worker.addEventListener('message', onMessage);
    worker.addEventListener('error', onError);
    worker.addEventListener('messageerror', onUnreadable);
    signal?.addEventListener('abort', onAbort, { once: true });
    try {
      worker.postMessage(message);
    } catch {
      failWith(options.unposted ?? options.failed)();
    }
  });
}

/** A one-shot worker call that fails with `timedOut` when no reply came within `deadlineMs`. */
export async function callWorkerWithin<T>(
  factory: () => OneShotWorker,
  message: unknown,
  deadlineMs: number,
  options: WorkerCallOptions<T> & { timedOut: () => Error },
): Promise<T> {
  const { signal } = options;
  if (signal?.aborted) throw options.canceled();
  const deadline = new AbortController();
  let expired = false;
  const forward = () => deadline.abort();
  signal?.addEventListener('abort', forward, { once: true });
  const timer = setTimeout(() => {
    expired = true;
    deadline.abort();
  }, deadlineMs);
  try {
    return await callWorker(factory, message, {
      ...options,
      signal: deadline.signal,
      canceled: () => (expired ? options.timedOut() : options.canceled()),
    });
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', forward);
  }
}
