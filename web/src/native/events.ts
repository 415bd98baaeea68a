// The event history's client of the core's event store. Every call runs after the previous one;
// a short queue bounds what waits.
import { callNative, installed, shellBridge, type Invoke, type NativeBridge } from './bridge';
import { validEvent, type DiagnosticEvent, type EventPage } from './event_records';

export {
  EVENT_REASON, eventText, readEventPage, validEvent,
  type DiagnosticEvent, type EventLevel, type EventOperation, type EventPage, type StoredEvent,
} from './event_records';

const MAX_QUEUE = 32;

export type Send = Invoke;

export interface EventStoreOptions {
  send?: Send;
  available?: () => boolean;
}

function abortError(): Error {
  return new DOMException('The event history request was canceled.', 'AbortError');
}

/** The client of the core's event store: calls run one after another. */
export class EventStore {
  private chain: Promise<unknown> = Promise.resolve();
  private waiting = 0;
  private disposed = false;
  private readonly bridge: NativeBridge;
  private readonly available: () => boolean;

  constructor(options: EventStoreOptions = {}) {
    this.bridge = { invoke: options.send ?? shellBridge.invoke };
    this.available = options.available ?? installed;
  }

  /** Stores one event; true when the core's receipt matches it. Never throws. */
  async emit(event: DiagnosticEvent): Promise<boolean> {
    if (!validEvent(event)) return false;
    try {
      await this.enqueue(() => callNative(this.bridge, 'append_diagnostic_event', { event }));
      return true;
    } catch {
      return false;
    }
  }

  async read(signal?: AbortSignal): Promise<EventPage> {
    return this.enqueue(() => callNative(this.bridge, 'read_diagnostic_events'), signal);
  }

  async clear(signal?: AbortSignal): Promise<void> {
    await this.enqueue(() => callNative(this.bridge, 'clear_diagnostic_events'), signal);
  }

  /** Refuses new calls and waits for the queued ones. */
  async dispose(): Promise<void> {
    this.disposed = true;
    await this.chain.catch(() => undefined);
  }

  private enqueue<T>(call: () => Promise<T>, signal?: AbortSignal): Promise<T> {
    if (!this.available()) return Promise.reject(new Error('Event history requires the installed application.'));
    if (this.disposed || this.waiting >= MAX_QUEUE) return Promise.reject(new Error('Event history is unavailable. Retry when ready.'));
    this.waiting += 1;
    const run = this.chain.then(() => {
      if (signal?.aborted) throw abortError();
      return call();
    });
    const settled = run.finally(() => {
      this.waiting -= 1;
    });
    this.chain = settled.catch(() => undefined);
    return settled;
  }
}

let shared: EventStore | undefined;

/** The page's one event store client. */
export function diagnosticsStore(): EventStore {
  shared ??= new EventStore();
  return shared;
}
