// The playback side of the event history: the player reports failures and reconnects as
// diagnostics events. Storing them is best effort; a refused or failed event is simply not kept.
import { installed, invoke } from '../native/bridge';
import type { PlaybackFailure } from './failure';

export interface DiagnosticEvent {
  operation: 'playback';
  level: 'info' | 'warning' | 'error';
  code: 'playback-failed' | 'playback-recovering' | 'playback-audio-warning';
  reason?: string;
}

const REASON = /^[a-z0-9][a-z0-9-]{1,63}$/;

/** The reason of a reconnect: "<code>-<phase>-<evidence>", "unknown" for missing parts. */
export function recoveringReason(failure: PlaybackFailure | undefined): string {
  return [failure?.code, failure?.phase, failure?.evidence].map((part) => part ?? 'unknown').join('-');
}

export function validDiagnosticEvent(event: DiagnosticEvent): boolean {
  return event.reason === undefined || REASON.test(event.reason);
}

/** Sends one event to the core's event history; resolves true when it was stored. */
export async function emitDiagnostic(
  event: DiagnosticEvent,
  send: (command: string, args: Record<string, unknown>) => Promise<unknown> = invoke,
): Promise<boolean> {
  if (!validDiagnosticEvent(event) || (send === invoke && !installed())) return false;
  try {
    const stored = (await send('append_diagnostic_event', { event })) as Record<string, unknown> | null;
    if (!stored || typeof stored !== 'object') return false;
    const { id: _id, timestampMs: _time, ...rest } = stored;
    return JSON.stringify(rest) === JSON.stringify(event);
  } catch {
    return false;
  }
}

/** Reports the first "failed" state of a failure and each entry into "reconnecting". */
export class PlaybackDiagnostics {
  private lastState = '';

  constructor(private readonly emit: (event: DiagnosticEvent) => Promise<boolean> = emitDiagnostic) {}

  observe(state: string, failure: PlaybackFailure | undefined): void {
    const previous = this.lastState;
    this.lastState = state;
    if (state === previous) return;
    if (state === 'failed') void this.emit({ operation: 'playback', level: 'error', code: 'playback-failed' });
    if (state === 'reconnecting') {
      void this.emit({ operation: 'playback', level: 'warning', code: 'playback-recovering', reason: recoveringReason(failure) });
    }
  }
}
