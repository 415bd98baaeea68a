// The transfer dialog's lifetime rules: a file preparation stops when the application goes to
// the background (the user retries when back), and closing the feature undoes each of its
// pieces even when one of them fails, then says which did not finish.

export const BACKGROUND_CANCELED =
  'Transfer preparation canceled while the app was in the background. Saved data is retained; retry when ready.';
export const BACKGROUND_NOTICE = 'Transfer preparation canceled in the background. Retry when ready.';
export const BACKGROUND_CLEANUP_FAILED = 'Transfer background cleanup did not finish. Retry when ready.';
export const CLEANUP_FAILED = 'Transfer cleanup did not finish. Retry closing.';
export const CLEANUP_STEPS = {
  listeners: 'Transfer listener cleanup did not finish.',
  operation: 'Transfer operation did not settle successfully.',
  downloads: 'Transfer download cleanup did not finish.',
  dialog: 'Transfer dialog cleanup did not finish.',
} as const;

export type CleanupStep = keyof typeof CLEANUP_STEPS;

export class TransferCleanupError extends Error {
  constructor(readonly causes: readonly string[]) {
    super(CLEANUP_FAILED);
    this.name = 'TransferCleanupError';
  }
}

/** Runs every step in order whatever the others did; throws once, naming the steps that failed. */
export async function runTransferCleanup(steps: ReadonlyArray<readonly [CleanupStep, () => unknown]>): Promise<void> {
  const causes: string[] = [];
  for (const [name, step] of steps) {
    try {
      await step();
    } catch {
      causes.push(CLEANUP_STEPS[name]);
    }
  }
  if (causes.length > 0) throw new TransferCleanupError(causes);
}

const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

/** One file preparation at a time: a newer one, the background or closing aborts the running one. */
export class PreparationSlot {
  #current: { controller: AbortController; settled: Promise<void> } | undefined;

  /** Starts `work`, aborting the running one; `current()` tells the work whether it is still the one shown. */
  start(work: (signal: AbortSignal, current: () => boolean) => Promise<void>): void {
    this.abort();
    const controller = new AbortController();
    const entry = { controller, settled: Promise.resolve() };
    entry.settled = work(controller.signal, () => this.#current === entry).finally(() => {
      if (this.#current === entry) this.#current = undefined;
    });
    // Whoever waits sees the failure; nobody waiting is not an unhandled rejection.
    entry.settled.catch(() => undefined);
    this.#current = entry;
  }

  running(): boolean {
    return this.#current !== undefined;
  }

  abort(): void {
    this.#current?.controller.abort(new DOMException('Import canceled.', 'AbortError'));
  }

  /**
   * The application went to the background: a running preparation is aborted and awaited.
   * Answers what the user is told: nothing, the cancellation, or a cleanup that did not finish.
   */
  async background(): Promise<'idle' | 'canceled' | 'cleanup-failed'> {
    const entry = this.#current;
    if (!entry) return 'idle';
    entry.controller.abort(new DOMException('Import canceled.', 'AbortError'));
    this.#current = undefined;
    try {
      await entry.settled;
      return 'canceled';
    } catch (error) {
      return isAbort(error) ? 'canceled' : 'cleanup-failed';
    }
  }

  /** Waits for the running preparation; an abort counts as settled, any other failure does not. */
  async settle(): Promise<void> {
    const entry = this.#current;
    if (!entry) return;
    await entry.settled.catch((error: unknown) => {
      if (!isAbort(error)) throw error;
    });
  }
}
