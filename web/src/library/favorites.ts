// The favourite toggle. A tap starts a save of the opposite state; taps while it runs only flip
// the wanted state, which the running save picks up when its write is done, so a burst of taps
// costs at most one more write. Saves run one after another on their own chain.

export const RELOAD_ACCOUNT_LIST = 'Reload the account channel list to change this favorite.';

const ACCOUNT_CHANNEL = /^account-/;
const ARCHIVE_TITLE = /^archive-/;

interface PendingFavorite {
  desired: boolean;
  lastTap: number;
}

export interface FavoriteHost {
  closing(): boolean;
  /** The saved state as the list last read it. */
  isFavorite(id: string): boolean;
  /** Whether the current account list holds this account channel. */
  accountHolds(id: string): boolean;
  /**
   * Writes the state; resolves once it is saved, with the state the store then holds when it
   * can tell (else the written state counts as saved).
   */
  write(id: string, favorite: boolean): Promise<boolean | void>;
  /** Redraws every star of the channel (pending or settled). */
  draw(id: string): void;
  notice(text: string): void;
  friendly(failure: unknown): string;
  /** Something was saved: the list and its neighbours re-read. */
  changed(): void;
  now?: () => number;
}

export class FavoriteToggle {
  private readonly pending = new Map<string, PendingFavorite>();
  // Settled states the list has not read back yet.
  private readonly confirmed = new Map<string, boolean>();
  private chain: Promise<unknown> = Promise.resolve();

  constructor(private readonly host: FavoriteHost) {}

  /** The wanted state while a toggle of the channel is pending, else undefined. */
  pendingChannelFavorite(id: string): boolean | undefined {
    return this.pending.get(id)?.desired;
  }

  /** The state to draw: pending, then saved but not read back, then as the list read it. */
  shown(id: string): boolean {
    return this.pending.get(id)?.desired ?? this.confirmed.get(id) ?? this.host.isFavorite(id);
  }

  /** The list read the saved states again. */
  forgetConfirmed(): void {
    this.confirmed.clear();
  }

  /** Resolves when the save this tap joined or started has finished. */
  toggleChannelFavorite(id: string): Promise<void> {
    const now = this.host.now ?? Date.now;
    if (ARCHIVE_TITLE.test(id) || this.host.closing()) return Promise.resolve();
    if (ACCOUNT_CHANNEL.test(id) && !this.host.accountHolds(id)) {
      this.host.notice(RELOAD_ACCOUNT_LIST);
      return Promise.resolve();
    }
    const running = this.pending.get(id);
    if (running) {
      running.desired = !running.desired;
      running.lastTap = now();
      this.host.draw(id);
      return this.chain.then(() => undefined);
    }
    const current = this.confirmed.get(id) ?? this.host.isFavorite(id);
    this.pending.set(id, { desired: !current, lastTap: now() });
    this.host.draw(id);
    const step = this.chain.then(() => this.save(id, current));
    this.chain = step.catch(() => undefined);
    return step;
  }

  private async save(id: string, start: boolean): Promise<void> {
    const entry = this.pending.get(id)!;
    let confirmed = start;
    let changed = false;
    try {
      while (!this.host.closing() && entry.desired !== confirmed) {
        const wanted = entry.desired;
        const left = await this.host.write(id, wanted);
        confirmed = typeof left === 'boolean' ? left : wanted;
        changed = true;
        // Writing the same state again would not move it either.
        if (confirmed !== wanted) break;
      }
    } catch (failure) {
      this.host.notice(this.host.friendly(failure));
    } finally {
      this.pending.delete(id);
      this.confirmed.set(id, confirmed);
      this.host.draw(id);
      if (changed) this.host.changed();
    }
  }
}
