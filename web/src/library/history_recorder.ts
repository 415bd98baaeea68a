// Records what the player shows in the watch history: once a selection reaches its first frames,
// once per start (a new connection starts a new one), in the free scope or in the scope of the
// account whose channel it is. On-demand titles and other "account-"/"archive-" ids are not kept.

import type { PlayerSnapshot } from '../player';
import type { HistoryScope, WatchHistoryStore } from './watch_history';

const ACCOUNT_CHANNEL = /^account-([0-9a-f]{32})-[0-9a-f]{64}$/;

export const HISTORY_SAVE_FAILED = 'Watch history could not be saved on this device.';

/** The history scope of a played id, or null when the id is not kept in history. */
export function historyScopeOf(id: string): HistoryScope | null {
  const account = ACCOUNT_CHANNEL.exec(id);
  if (account) return { kind: 'paid', accountId: account[1]! };
  if (id.startsWith('account-') || id.startsWith('archive-')) return null;
  return { kind: 'free' };
}

export interface RecorderHost {
  /** Whether the id is a channel of the free catalog (account channels are checked by form). */
  freeChannel(id: string): boolean;
  /** The id of the selection now current, to check after the store has loaded. */
  currentId(): string | null;
  notice(text: string): void;
}

export class HistoryRecorder {
  /** The start being watched: reset by every state that begins a new connection. */
  private recorded: string | null = null;

  constructor(private readonly store: WatchHistoryStore, private readonly host: RecorderHost) {}

  /** The player's state listener. */
  observe(snapshot: PlayerSnapshot): void {
    const { state, selection } = snapshot;
    if (!selection || state === 'idle' || state === 'connecting' || state === 'failed' || state === 'disposed' ||
        state === 'reconnecting') {
      this.recorded = null;
      return;
    }
    if (state !== 'playing' || selection.playMode === 'on-demand') return;
    const { id } = selection;
    if (this.recorded === id) return;
    const scope = historyScopeOf(id);
    if (!scope || (scope.kind === 'free' && !this.host.freeChannel(id))) return;
    this.recorded = id;
    void this.record(scope, id);
  }

  private async record(scope: HistoryScope, id: string): Promise<void> {
    try {
      if (!this.store.loaded) await this.store.load();
      if (this.host.currentId() !== id) return;
      await this.store.record(scope, id);
    } catch {
      if (this.host.currentId() === id) this.host.notice(HISTORY_SAVE_FAILED);
    }
  }
}
