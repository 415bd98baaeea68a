// Installs the close protocol on the page: the core's close events, the cleanup drain with the
// page's owners, and the close dialog that offers "Retry closing" and "Force quit" when the core
// reports the close blocked. Owners join the list in their slot order as the screens that hold
// work are built.
import { exposeDebugGetter } from '../native/page';
import type { StartupAttempt } from './bootstrap';
import { installed, invoke, listen } from '../native/bridge';
import { createCloseDrain } from './close_drain';
import { createCloseFinalization, type FinalizationSteps } from './close_finalization';
import type { CloseOwners } from '../records/close_owners';

const CLOSE_STAGES = ['starting', 'frontend-and-native', 'frontend', 'native', 'final-native-drain', 'activity-finish', 'settled', 'failed'];
const CLOSE_REASONS = [
  null, 'observation-deadline', 'event-unavailable', 'frontend-failed', 'frontend-unconfirmed', 'native-failed',
  'request-lock', 'activity-unconfirmed',
];

export interface CloseProgress {
  schemaVersion: 1;
  generation: number;
  running: boolean;
  stage: string;
  reason: string | null;
  frontendSettled: boolean;
  nativeSettled: boolean;
}

/** Keeps a valid progress payload unless an older generation than the last kept one. */
export function keepCloseProgress(last: CloseProgress | undefined, payload: unknown): CloseProgress | undefined {
  if (typeof payload !== 'object' || payload === null) return last;
  const p = payload as Record<string, unknown>;
  const valid =
    p['schemaVersion'] === 1 &&
    Number.isSafeInteger(p['generation']) &&
    (p['generation'] as number) >= 1 &&
    typeof p['running'] === 'boolean' &&
    CLOSE_STAGES.includes(p['stage'] as string) &&
    CLOSE_REASONS.includes(p['reason'] as string | null) &&
    typeof p['frontendSettled'] === 'boolean' &&
    typeof p['nativeSettled'] === 'boolean';
  if (!valid || (last && (p['generation'] as number) < last.generation)) return last;
  return { ...(p as unknown as CloseProgress) };
}

export interface CloseBridgeOptions {
  /** Freezes the page once, on the first cleanup request. */
  freeze: () => void;
  /** The registered cleanup owners; each disposes or joins one activity. */
  owners: CloseOwners;
  /** The durable writes a "drained" acknowledgement waits for, in this order. */
  finalization: Omit<FinalizationSteps, 'acknowledge'>;
}

export function createCloseBridge(options: CloseBridgeOptions) {
  let installation: Promise<void> | undefined;
  let progress: CloseProgress | undefined;
  const finalization = createCloseFinalization({
    ...options.finalization,
    acknowledge: async (request, result) => {
      await invoke('acknowledge_cleanup', { requestId: request.requestId, generation: request.generation, result });
    },
  });
  const drain = createCloseDrain({
    owners: options.owners,
    freeze: options.freeze,
    acknowledge: (request, result) => finalization.acknowledge(request, result),
  });
  exposeDebugGetter('__ZORV_NATIVE_CLOSE__', () => progress ?? null);
  exposeDebugGetter('__ZORV_CLOSE__', () => drain.snapshot());
  exposeDebugGetter('__ZORV_CLOSE_FINALIZATION__', () => finalization.snapshot());

  const wireDialog = () => {
    const dialog = document.getElementById('close-dialog') as HTMLDialogElement;
    const status = document.getElementById('close-status')!;
    dialog.addEventListener('cancel', (event) => event.preventDefault()); // Escape does not close it
    document.getElementById('close-retry')!.addEventListener('click', () => {
      dialog.close();
      invoke('request_exit').catch(() => {
        status.textContent = 'Closing could not finish.';
        if (!dialog.open) dialog.showModal();
      });
    });
    document.getElementById('close-force')!.addEventListener('click', () => {
      invoke('force_exit').catch(() => {
        status.textContent = 'Force quit could not finish.';
      });
    });
    return dialog;
  };

  /** Installs the listeners once; later and concurrent calls share the same installation. */
  function install(attempt?: StartupAttempt): Promise<void> {
    if (!installed()) return Promise.resolve();
    installation ??= (async () => {
      const dialog = wireDialog();
      const timed = (stage: 'close-progress-listen' | 'close-start-listen' | 'close-blocked-listen', work: () => Promise<unknown>) =>
        attempt ? attempt.run(stage, work) : work();
      await timed('close-progress-listen', () =>
        listen('native-close-progress', (event) => {
          progress = keepCloseProgress(progress, event.payload);
        }),
      );
      await timed('close-start-listen', () =>
        listen('native-close-starting', (event) => {
          drain.begin(event.payload).catch(() => undefined); // the core reports a failed close itself
        }),
      );
      await timed('close-blocked-listen', () =>
        listen('native-close-blocked', () => {
          if (!dialog.open) dialog.showModal();
        }),
      );
    })().catch((error: unknown) => {
      installation = undefined;
      throw error;
    });
    return installation;
  }

  return { install };
}
