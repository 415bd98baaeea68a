// The playback side of the event history: the player reports failures and reconnects as
// diagnostics events. Storing them is best effort; a refused or failed event is simply not kept.
import { diagnosticsStore, EventStore, type Send } from '../native/events';
import { readAudioHealth, type AudioHealthSnapshot } from './audio_health';
import type { PlaybackFailure } from './failure';

export interface DiagnosticEvent {
  operation: 'playback';
  level: 'info' | 'warning' | 'error';
  code: 'playback-failed' | 'playback-recovering' | 'playback-audio-warning';
  reason?: string;
}

/** The reason of a reconnect: "<code>-<phase>-<evidence>", "unknown" for missing parts. */
export function recoveringReason(failure: PlaybackFailure | undefined): string {
  return [failure?.code, failure?.phase, failure?.evidence].map((part) => part ?? 'unknown').join('-');
}

/** Sends one event to the core's event history (through `send` when given); true when stored. */
export function emitDiagnostic(event: DiagnosticEvent, send?: Send): Promise<boolean> {
  const store = send ? new EventStore({ send, available: () => true }) : diagnosticsStore();
  return store.emit(event);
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

/**
 * Records one audio warning per run of audio faults the player reports on the element: a run
 * starts at the first snapshot with faults and ends at one without (a new start, or the player
 * gone); only a new run warns again.
 */
export class AudioDiagnostics {
  private inRun = false;
  private readonly pending = new Set<Promise<boolean>>();
  private readonly listener = () => this.observe(readAudioHealth(this.video));

  constructor(
    private readonly video: HTMLVideoElement,
    private readonly emit: (event: DiagnosticEvent) => Promise<boolean> = emitDiagnostic,
  ) {
    video.addEventListener('audio-health-change', this.listener);
  }

  private observe(snapshot: AudioHealthSnapshot | null): void {
    const faulted = (snapshot?.faults.length ?? 0) > 0;
    if (!faulted) {
      this.inRun = false;
      return;
    }
    if (this.inRun) return;
    this.inRun = true;
    const sent = this.emit({ operation: 'playback', level: 'warning', code: 'playback-audio-warning' }).catch(() => false);
    this.pending.add(sent);
    void sent.finally(() => this.pending.delete(sent));
  }

  /** Stops watching and waits for the warnings still being stored. */
  async dispose(): Promise<void> {
    this.video.removeEventListener('audio-health-change', this.listener);
    await Promise.all([...this.pending]);
  }
}
