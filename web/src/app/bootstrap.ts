// The first two guards of start-up: the bootstrap boundary, which catches a failure while the
// page builds its screens and shows a recovery dialog that depends on nothing else of the front
// end, and the start-up observer, which times the named stages of each start-up attempt.

export const BOOTSTRAP_STAGES = [
  'module', 'shell', 'viewing-controls', 'settings', 'viewport', 'playback', 'preferences', 'region',
  'sharing', 'casting', 'initialization',
] as const;
export type BootstrapStage = (typeof BOOTSTRAP_STAGES)[number];

export class BootstrapFailureError extends Error {
  constructor() {
    super('Zorvex could not finish opening.');
    this.name = 'BootstrapFailureError';
  }
}

type Phase = 'loading' | 'mounted' | 'ready' | 'failed' | 'retrying' | 'closing' | 'closed' | 'disposing' | 'disposed';
type Reason = 'none' | 'startup-failed' | 'mount-failed' | 'retry-failed' | 'close-failed';

export interface BootstrapSnapshot {
  schemaVersion: 1;
  revision: number;
  stage: string;
  phase: Phase;
  reason: Reason;
  pending: boolean;
  errorCount: number;
  canRetry: boolean;
  canClose: boolean;
}

export interface BootstrapActions {
  retry?: () => Promise<void>;
  close?: () => Promise<void>;
}

const HIDDEN_PHASES = new Set<Phase>(['loading', 'mounted', 'ready', 'closed', 'disposed']);

function styled<K extends keyof HTMLElementTagNameMap>(tag: K, style: string, text = ''): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.setAttribute('style', style);
  node.textContent = text;
  return node;
}

const BUTTON_STYLE =
  'min-width:44px;min-height:44px;padding:8px 14px;background:#132c46;color:#f0f5ff;' +
  'border:1px solid #00d9ff;border-radius:6px;font:inherit;margin:12px 8px 0 0;';

export function createBootstrapBoundary(actions: BootstrapActions = {}) {
  let phase: Phase = 'loading';
  let reason: Reason = 'none';
  let stage = 'module';
  let revision = 0;
  let errorCount = 0;
  let running: { kind: 'retry' | 'close'; promise: Promise<boolean> } | undefined;
  let dialog: HTMLDialogElement | undefined;

  const snapshot = (): BootstrapSnapshot => {
    const idle = phase === 'failed' && !running;
    return {
      schemaVersion: 1, revision, stage, phase, reason, pending: !!running, errorCount,
      canRetry: idle && !!actions.retry, canClose: idle && !!actions.close,
    };
  };

  const statusText = (state: BootstrapSnapshot) => {
    if (state.phase === 'retrying') return 'Opening Zorvex…';
    if (state.phase === 'closing') return 'Closing Zorvex…';
    if (state.reason === 'close-failed') return 'Closing did not finish. Try Close again, or close and reopen Zorvex.';
    if (state.reason === 'retry-failed') return 'Opening did not finish. Try again, or close and reopen Zorvex.';
    if (state.phase === 'disposing') return 'Finishing cleanup…';
    if (state.canRetry) return 'Try opening again. No recovery action will reset your saved channels.';
    return 'Close and reopen Zorvex. This recovery screen does not reset your saved channels.';
  };

  const render = () => {
    revision += 1;
    if (HIDDEN_PHASES.has(phase)) {
      dialog?.close();
      dialog?.remove();
      dialog = undefined;
      return;
    }
    const state = snapshot();
    if (!dialog) {
      dialog = styled(
        'dialog',
        'width:min(440px,calc(100vw - 24px));max-height:calc(100dvh - 24px);overflow:auto;padding:20px;' +
          'background:#071629;color:#f0f5ff;border:2px solid #00d9ff;border-radius:12px;font:16px sans-serif;',
      );
      dialog.setAttribute('role', 'alertdialog');
      dialog.setAttribute('aria-label', 'Zorvex could not open');
      dialog.dataset['bootstrapRecovery'] = 'true';
      dialog.addEventListener('cancel', (event) => event.preventDefault());
      document.body.append(dialog);
    }
    const heading = styled('h2', 'font-size:20px;margin:0 0 8px;', 'Zorvex could not finish opening');
    const status = styled('p', 'margin:0;', statusText(state));
    status.setAttribute('role', 'status');
    const retry = styled('button', BUTTON_STYLE, 'Retry opening');
    const close = styled('button', BUTTON_STYLE, 'Close app');
    retry.hidden = !(state.canRetry || phase === 'retrying');
    close.hidden = !(state.canClose || phase === 'closing');
    retry.disabled = close.disabled = state.pending || phase === 'disposing';
    retry.addEventListener('click', () => void boundary.retry());
    close.addEventListener('click', () => void boundary.close());
    dialog.replaceChildren(heading, status, retry, close);
    if (!dialog.open) dialog.showModal();
    (retry.hidden ? close : retry).focus({ preventScroll: true });
  };

  const act = (kind: 'retry' | 'close'): Promise<boolean> => {
    if (running) return running.kind === kind ? running.promise : Promise.resolve(false);
    const action = actions[kind];
    if (phase !== 'failed' || !action) return Promise.resolve(false);
    phase = kind === 'retry' ? 'retrying' : 'closing';
    const promise = action().then(
      () => {
        phase = kind === 'retry' ? 'ready' : 'closed';
        return true;
      },
      () => {
        phase = 'failed';
        reason = kind === 'retry' ? 'retry-failed' : 'close-failed';
        errorCount = Math.min(1000, errorCount + 1);
        return false;
      },
    );
    running = { kind, promise };
    render();
    return promise.finally(() => {
      running = undefined;
      render();
    });
  };

  const boundary = {
    run<T>(name: string, build: () => T): T {
      if (!(BOOTSTRAP_STAGES as readonly string[]).includes(name) || phase !== 'loading') {
        throw new BootstrapFailureError();
      }
      stage = name;
      revision += 1;
      try {
        return build();
      } catch (error) {
        boundary.fail(name, 'mount-failed');
        throw error;
      }
    },
    fail(name: string, why: 'mount-failed' | 'startup-failed') {
      if (phase === 'disposed' || phase === 'disposing' || phase === 'closed' || phase === 'failed') return;
      stage = name;
      reason = why;
      phase = 'failed';
      errorCount = Math.min(1000, errorCount + 1);
      render();
    },
    mounted() {
      if (phase === 'loading') phase = 'mounted';
      revision += 1;
    },
    ready() {
      if (phase === 'mounted' || phase === 'loading') phase = 'ready';
      revision += 1;
    },
    retry: () => act('retry'),
    close: () => act('close'),
    async dispose() {
      if (phase === 'disposed') return;
      phase = 'disposing';
      render();
      await running?.promise;
      phase = 'disposed';
      render();
    },
    snapshot,
  };
  return boundary;
}

export type BootstrapBoundary = ReturnType<typeof createBootstrapBoundary>;

// ---------------------------------------------------------------------------------------------
// Start-up observer

export const STARTUP_STAGES = [
  'close-bridge', 'close-start-listen', 'close-blocked-listen', 'close-progress-listen', 'retry-storage',
  'read-record-pair', 'health-decode', 'preferences', 'apply-settings', 'capabilities', 'runtime-info',
  'scan-checkpoint-summary', 'ready',
] as const;
export type StartupStage = (typeof STARTUP_STAGES)[number];
type StageState = 'pending' | 'completed' | 'failed' | 'cancelled';

interface StageRecord {
  stage: StartupStage;
  state: StageState;
  enteredMs: number;
  settledMs: number | null;
}

export interface StartupAttempt {
  readonly generation: number;
  run<T>(stage: StartupStage, work: () => Promise<T> | T): Promise<T>;
  finish(state: Exclude<StageState, 'pending'>): void;
}

const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

/** Times each attempt's stages with a monotonic clock that never runs backwards. */
export function createStartupObserver(now: () => number = () => performance.now()) {
  let generation = 0;
  let last = 0;
  let current: { generation: number; startedAt: number; state: StageState; finishedMs: number | null; stages: StageRecord[] } | undefined;
  const listeners = new Set<() => void>();
  const clock = () => {
    const reading = now();
    if (Number.isFinite(reading) && reading > last) last = reading;
    return last;
  };
  const changed = () => listeners.forEach((listener) => listener());

  const observer = {
    begin(): StartupAttempt {
      generation += 1;
      const attempt = { generation, startedAt: clock(), state: 'pending' as StageState, finishedMs: null as number | null, stages: [] as StageRecord[] };
      current = attempt;
      const elapsed = () => Math.round(clock() - attempt.startedAt);
      changed();
      return {
        generation,
        async run(stage, work) {
          if (!(STARTUP_STAGES as readonly string[]).includes(stage)) throw new Error('Startup stage is invalid.');
          const record: StageRecord = { stage, state: 'pending', enteredMs: elapsed(), settledMs: null };
          attempt.stages.push(record);
          changed();
          try {
            const result = await work();
            record.state = 'completed';
            return result;
          } catch (error) {
            record.state = isAbort(error) ? 'cancelled' : 'failed';
            throw error;
          } finally {
            record.settledMs = elapsed();
            changed();
          }
        },
        finish(state) {
          attempt.state = state;
          attempt.finishedMs = elapsed();
          changed();
        },
      };
    },
    snapshot() {
      if (!current) return { schemaVersion: 1, generation: 0, state: 'pending', elapsedMs: 0, pendingStages: [], stages: [] };
      return {
        schemaVersion: 1,
        generation: current.generation,
        state: current.state,
        elapsedMs: current.finishedMs ?? Math.round(clock() - current.startedAt),
        pendingStages: STARTUP_STAGES.filter((stage) => current!.stages.some((r) => r.stage === stage && r.state === 'pending')),
        stages: current.stages.map((record) => ({ ...record })),
      };
    },
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return observer;
}

export type StartupObserver = ReturnType<typeof createStartupObserver>;

const STAGE_MESSAGES: Partial<Record<StartupStage, string>> = {
  'read-record-pair': 'Opening your saved channels and shows. Checking a large library can take a little longer.',
  'health-decode': 'Preparing your saved channels and shows.',
  preferences: 'Restoring your viewing preferences.',
  'apply-settings': 'Restoring your viewing preferences.',
  'retry-storage': 'Retrying your saved library.',
  'scan-checkpoint-summary': 'Restoring your saved scan progress.',
};

export function stageMessage(stage: StartupStage | undefined): string {
  return (stage && STAGE_MESSAGES[stage]) ?? 'Preparing Zorvex. Your saved library is not ready yet.';
}

/** The status view of the current attempt; removed on completion, and for good on page hide. */
export function attachStartupStatusView(observer: StartupObserver, app: HTMLElement): () => void {
  let view: HTMLElement | undefined;
  let unloaded = false;
  const render = () => {
    try {
      const snapshot = observer.snapshot();
      app.dataset['startup'] = snapshot.state;
      if (unloaded || snapshot.generation === 0 || snapshot.state === 'completed' || snapshot.state === 'cancelled') {
        view?.remove();
        view = undefined;
        return;
      }
      if (!view) {
        view = document.createElement('section');
        view.dataset['startupStatus'] = 'true';
        view.setAttribute('role', 'status');
        view.setAttribute('aria-live', 'polite');
        view.setAttribute('aria-atomic', 'true');
        document.body.append(view);
      }
      const heading = document.createElement('h2');
      const text = document.createElement('p');
      if (snapshot.state === 'failed') {
        heading.textContent = 'Saved library needs attention';
        text.textContent = 'Your saved library is not ready. Use the recovery controls to retry.';
      } else {
        heading.textContent = 'Opening your library…';
        heading.setAttribute('aria-label', 'Opening saved library');
        text.textContent = stageMessage(snapshot.pendingStages.at(-1) as StartupStage | undefined);
      }
      view.replaceChildren(heading, text);
    } catch {
      // The status view is a courtesy; start-up goes on without it.
    }
  };
  const unsubscribe = observer.subscribe(render);
  const onHide = () => {
    unloaded = true;
    render();
  };
  window.addEventListener('pagehide', onHide);
  return () => {
    unsubscribe();
    window.removeEventListener('pagehide', onHide);
    view?.remove();
  };
}
