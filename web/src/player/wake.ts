// Screen wake: while something plays in the foreground the page asks the host to keep the screen
// on, and withdraws the wish when playback stops, the page hides or the application closes.
// Requests are serialised; each receipt is checked in the command map; a failure never blocks
// playback.
import type { WakeReceipt } from '../native/commands';

const POLICY = 'Screen wake policy could not be confirmed. Retry the action.';

export type WakeStage = 'idle' | 'dispatching' | 'receipt' | 'failed';

export interface WakeSnapshot {
  schemaVersion: 1;
  revision: number;
  wanted: boolean;
  foreground: boolean;
  closing: boolean;
  acknowledged: boolean | null;
  pending: boolean;
  failed: string | null;
  currentAttempt: number;
  stage: WakeStage;
  receipt: WakeReceipt | null;
}

export class WakeOwner {
  private requested = false;
  private foreground = true;
  private closing = false;
  private revision = 0;
  private acknowledged: boolean | null = null;
  private running: Promise<void> | undefined;
  private failure: Error | undefined;
  private attempt = 0;
  private stage: WakeStage = 'idle';
  private lastReceipt: WakeReceipt | null = null;
  private closed: Promise<void> | undefined;
  private sentOnce = false;

  constructor(
    private readonly send: (active: boolean) => Promise<WakeReceipt>,
    private readonly report: (message: string) => void,
  ) {}

  private get wanted(): boolean {
    return this.requested && this.foreground && !this.closing;
  }

  snapshot(): WakeSnapshot {
    return {
      schemaVersion: 1,
      revision: this.revision,
      wanted: this.wanted,
      foreground: this.foreground,
      closing: this.closing,
      acknowledged: this.acknowledged,
      pending: this.running !== undefined,
      failed: this.failure?.message ?? null,
      currentAttempt: this.attempt,
      stage: this.stage,
      receipt: this.lastReceipt,
    };
  }

  setActive(active: boolean): Promise<void> {
    if (active && this.closing) return Promise.reject(new Error('Screen wake owner is closing.'));
    if (this.requested !== active) {
      this.requested = active;
      this.changed();
    }
    return this.drain();
  }

  setForeground(foreground: boolean): Promise<void> {
    if (this.foreground !== foreground) {
      this.foreground = foreground;
      this.requested = false;
      this.changed();
    }
    return this.drain();
  }

  retry(): Promise<void> {
    this.failure = undefined;
    if (this.stage === 'failed') this.stage = 'idle';
    return this.drain();
  }

  freeze(): void {
    if (!this.closing) {
      this.closing = true;
      this.changed();
    }
  }

  close(): Promise<void> {
    this.freeze();
    this.closed ??= this.drain();
    return this.closed;
  }

  private changed(): void {
    this.revision += 1;
    this.failure = undefined;
    if (this.stage === 'failed') this.stage = 'idle';
  }

  private drain(): Promise<void> {
    if (this.failure) return Promise.reject(this.failure);
    this.running ??= this.loop().finally(() => {
      this.running = undefined;
    });
    return this.running;
  }

  private async loop(): Promise<void> {
    // The first drain sends once even when nothing was acknowledged yet.
    while (!this.sentOnce || this.acknowledged !== this.wanted) {
      const wish = this.wanted;
      const revision = this.revision;
      this.sentOnce = true;
      this.attempt += 1;
      this.stage = 'dispatching';
      try {
        const receipt = await this.send(wish);
        this.stage = 'receipt';
        this.lastReceipt = receipt;
        if (this.revision === revision) this.acknowledged = wish;
        this.stage = 'idle';
      } catch {
        if (this.revision !== revision) continue;
        this.failure = new Error(POLICY);
        this.stage = 'failed';
        if (!this.closing) this.report('Screen sleep preference could not be applied. Playback remains available.');
        throw this.failure;
      }
    }
  }
}

/** The wish of the page: playback, or a scan on a television, while not closed. */
export class ActivityWake {
  private playback = false;
  private scan = false;
  private television = false;
  private closed = false;

  constructor(public owner: Pick<WakeOwner, 'setActive'> | undefined) {}

  setPlayback(flag: boolean): void {
    this.playback = flag;
    this.apply();
  }

  setScan(flag: boolean): void {
    this.scan = flag;
    this.apply();
  }

  setTelevision(flag: boolean): void {
    this.television = flag;
    this.apply();
  }

  close(): void {
    this.closed = true;
    this.apply();
  }

  private apply(): void {
    const wish = !this.closed && (this.playback || (this.television && this.scan));
    void this.owner?.setActive(wish).catch(() => undefined);
  }
}
