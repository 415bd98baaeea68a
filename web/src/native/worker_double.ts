// A stand-in for a background worker in the scan tests: keeps its listeners, lets a test
// deliver events, and records whether it was ended. Subclasses decide how requests are answered.
import type { OneShotWorker } from './worker_call';

export abstract class WorkerDouble implements OneShotWorker {
  readonly listeners = new Map<string, Set<(event: Event) => void>>();
  terminated = 0;

  abstract postMessage(message: unknown): void;

  terminate() {
    this.terminated += 1;
  }
  addEventListener(type: string, listener: (event: Event) => void) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)?.add(listener);
  }
  removeEventListener(type: string, listener: (event: Event) => void) {
    this.listeners.get(type)?.delete(listener);
  }
  emit(type: string, event: Event) {
    for (const listener of [...(this.listeners.get(type) ?? [])]) listener(event);
  }
  reply(data: unknown) {
    this.emit('message', new MessageEvent('message', { data }));
  }
  /** Listeners still attached; a settled launcher leaves none. */
  get listening() {
    return [...this.listeners.values()].reduce((n, set) => n + set.size, 0);
  }
}

/** A factory of the workers `make` gives that keeps every worker it started. */
export function keptWorkers<T>(make: () => T) {
  const started: T[] = [];
  return {
    started,
    factory: () => {
      const worker = make();
      started.push(worker);
      return worker;
    },
  };
}
