// The inline scan panel above the channel list: an automatic scan's progress with its pace and
// the time it still needs, and the actions that fit its state (Stop, Finish scan, Rescan,
// Refresh, Close). It only draws the engine's snapshot and forwards the user's choices.
import type { ScanSnapshot } from './scan_snapshot';

const PACE_WINDOW_MS = 120_000;
const PACE_MIN_MS = 30_000;
export const DISMISSED_KEY = 'zorv.inline-scan-prompt-dismissed.v1';

export interface PaceSample {
  at: number;
  checked: number;
}

/** " · measuring pace…" until 30 s of progress were seen, then the rate and the time left. */
export function paceText(samples: readonly PaceSample[], remaining: number): string {
  const first = samples[0];
  const last = samples[samples.length - 1];
  if (!first || !last || last.at - first.at < PACE_MIN_MS || last.checked <= first.checked) return ' · measuring pace…';
  const perMinute = ((last.checked - first.checked) * 60_000) / (last.at - first.at);
  const minutes = Math.round(remaining / perMinute);
  let left: string;
  if (remaining < perMinute) left = 'under a minute left';
  else if (minutes < 60) left = `about ${minutes} min left`;
  else left = `about ${Math.floor(minutes / 60)} h${minutes % 60 > 0 ? ` ${minutes % 60} min` : ''} left`;
  return ` · ${Math.round(perMinute).toLocaleString('en-US')} a minute · ${left}`;
}

export type ScanKind = 'refresh' | 'rescan' | 'continue' | 'slow';
const SLOW_SUBJECT = 'Slow channels, in the background';
const KIND_LABELS: Record<ScanKind, string> = { refresh: 'Refresh', rescan: 'Rescan', continue: 'Finishing scan', slow: SLOW_SUBJECT };

/**
 * The panel's status line for a snapshot (the engine's own text once the scan settled, or when
 * a continuation was refused): what kind of scan runs, for which query, and how far it got.
 */
export function inlineStatus(snapshot: ScanSnapshot, kind: ScanKind, pace: string): string {
  if (!snapshot.busy || snapshot.phase === 'completed' || snapshot.phase === 'failed' || snapshot.resumeRefusal !== undefined) {
    return snapshot.status;
  }
  if (snapshot.phase === 'paused') return `Saving scan progress… · ${snapshot.checked} checked · ${snapshot.published} saved`;
  const slow = kind === 'slow';
  const subject = slow ? SLOW_SUBJECT : snapshot.query !== '' ? `“${snapshot.query}”` : 'all channels';
  if (snapshot.phase === 'collecting' || snapshot.total === 0) {
    // The subject is said once: "Rescan · finding “news”…".
    return slow ? `Finding ${subject.charAt(0).toLowerCase()}${subject.slice(1)}…` : `${KIND_LABELS[kind]} · finding ${subject}…`;
  }
  const label = !slow && snapshot.query !== '' ? `${KIND_LABELS[kind]} · ${subject}` : KIND_LABELS[kind];
  const percent = snapshot.checked > 0 ? ` (${Math.round((snapshot.published * 100) / snapshot.checked)}%)` : '';
  return `${label} · ${snapshot.checked} of ${snapshot.total} checked · ${snapshot.published} saved${percent}${pace}`;
}

/**
 * Whether the panel shows the engine's automatic scan: while it runs, or once it ran unless the
 * user closed the panel on that piece of work. A scan presented as a dialog shows itself there.
 */
export function showsScan(snapshot: ScanSnapshot, running: boolean, closedGeneration: number): boolean {
  return snapshot.automatic && snapshot.presentation === 'inline' &&
    (running || (snapshot.phase !== 'idle' && snapshot.generation !== closedGeneration));
}

/**
 * Whether "Finish scan" is offered for the engine's scan: nothing runs, it can continue from a
 * pause or a failure, the saved summary shown beside it is not invalid, and no continuation
 * found the saved scan refused.
 */
export function offersFinish(snapshot: Pick<ScanSnapshot, 'busy' | 'phase' | 'canContinue' | 'resumeRefusal'>, summaryInvalid = false): boolean {
  return !snapshot.busy && snapshot.canContinue && (snapshot.phase === 'paused' || snapshot.phase === 'failed') &&
    !summaryInvalid && snapshot.resumeRefusal === undefined;
}

/** A saved scan shown before anything ran: its sentence, whether it may continue, and whether its summary was invalid. */
export interface SavedPresentation {
  status: string;
  canContinue: boolean;
  error?: string;
  invalid?: boolean;
}

export interface InlinePanelOptions {
  element: (id: string) => HTMLElement;
  snapshot: () => ScanSnapshot;
  now?: () => number;
  storage?: Pick<Storage, 'getItem' | 'setItem'>;
  onStop: () => void;
  onContinue: () => void;
  onRescan: () => void;
  onRefresh: () => void;
}

export function createInlinePanel(options: InlinePanelOptions) {
  const { element } = options;
  const now = options.now ?? Date.now;
  const panel = element('inline-source-scan');
  const button = (id: string) => element(id) as HTMLButtonElement;
  let samples: PaceSample[] = [];
  let sampled = -1;
  let revealed = false;
  let kind: ScanKind = 'refresh';
  let closedGeneration = -1;
  let saved: SavedPresentation | undefined;
  // What a refresh says before its checks start (reading and staging sources), and whether it runs.
  let note: { text: string; running: boolean } | undefined;

  function render(): void {
    const snapshot = options.snapshot();
    const running = snapshot.busy || note?.running === true;
    if (snapshot.generation !== sampled) {
      samples = [];
      sampled = snapshot.generation;
    }
    if (running && snapshot.phase === 'checking') {
      samples.push({ at: now(), checked: snapshot.checked });
      while (samples.length > 2 && now() - samples[0]!.at > PACE_WINDOW_MS) samples.shift();
    }
    const active = showsScan(snapshot, running, closedGeneration);
    const shown = revealed || active || saved !== undefined || note !== undefined;
    panel.hidden = !shown;
    if (!shown) return;
    const status = note?.text ?? (active ? inlineStatus(snapshot, kind, paceText(samples, snapshot.total - snapshot.checked)) : saved?.status ?? '');
    element('inline-scan-status').textContent = status;
    const error = element('inline-scan-error');
    error.textContent = note !== undefined ? '' : active ? snapshot.error : saved?.error ?? '';
    error.hidden = error.textContent === '';
    const canContinue = note !== undefined ? false
      : active ? offersFinish(snapshot, saved?.invalid === true)
      : saved?.canContinue === true && snapshot.resumeRefusal === undefined;
    const idleShown = !running && (active || saved !== undefined || note !== undefined);
    const visible: Record<string, boolean> = {
      'inline-scan-stop': running,
      'inline-scan-continue': !running && canContinue,
      'inline-scan-rescan': idleShown,
      'inline-scan-refresh': idleShown && !canContinue && snapshot.phase === 'completed' && snapshot.error === '',
      'inline-scan-close': !running,
    };
    const focused = document.activeElement;
    for (const [id, show] of Object.entries(visible)) button(id).hidden = !show;
    // Focus stays in the panel when the focused button goes away.
    if (focused instanceof HTMLElement && panel.contains(focused) && focused.hidden) {
      const next = ['inline-scan-stop', 'inline-scan-continue', 'inline-scan-rescan', 'inline-scan-close'].map(button).find((b) => !b.hidden);
      next?.focus();
    }
  }

  const close = () => {
    revealed = false;
    closedGeneration = options.snapshot().generation;
    saved = undefined;
    note = undefined;
    try {
      options.storage?.setItem(DISMISSED_KEY, 'true');
    } catch {
      // A page without storage simply shows the panel again next time.
    }
    panel.hidden = true;
  };
  const listeners: Array<[string, () => void]> = [
    ['inline-scan-stop', options.onStop],
    ['inline-scan-continue', () => ((saved = undefined), options.onContinue())],
    ['inline-scan-rescan', () => ((saved = undefined), options.onRescan())],
    ['inline-scan-refresh', () => ((saved = undefined), options.onRefresh())],
    ['inline-scan-close', close],
  ];
  for (const [id, listener] of listeners) element(id).addEventListener('click', listener);

  return {
    render,
    /** The kind of the scan about to run, for its label. */
    start(next: ScanKind): void {
      kind = next;
      saved = undefined;
    },
    reveal(): void {
      revealed = true;
      render();
    },
    /** Shows what a refresh is doing before its checks run; undefined hands the line back to the scan. */
    showNote(text: string | undefined, running = false): void {
      note = text === undefined ? undefined : { text, running };
      render();
    },
    /** Shows a saved scan found at start-up until a scan runs or the user closes the panel. */
    presentSaved(presentation: SavedPresentation): void {
      saved = presentation;
      render();
    },
    dispose(): void {
      for (const [id, listener] of listeners) element(id).removeEventListener('click', listener);
    },
  };
}

/** The first-scan hint of an empty library: what to press, or that the first scan takes time. */
export function firstScanHint(state: { hadChannels: boolean; firstScanRunning: boolean; onlineSearchShown: boolean; phone: boolean }):
  { title: string; text: string } | undefined {
  if (state.hadChannels) return undefined;
  if (state.firstScanRunning) {
    return { title: 'First scan', text: 'This can take a long time. Channels appear in the list as they are confirmed, so you can start watching while it runs.' };
  }
  if (!state.onlineSearchShown) return undefined;
  return {
    title: 'Start here',
    text: state.phone
      ? 'Open Search & Filters, then choose Find channels online. The first scan checks thousands of channels and can take a long time.'
      : 'Press the magnifier to find free TV channels. The first scan checks thousands of channels and can take a long time.',
  };
}
