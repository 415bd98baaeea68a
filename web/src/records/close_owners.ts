// Every long-running owner the page starts registers here when it starts, under its place in the
// close order; the close drain disposes what is registered and page hide runs the same disposals
// without waiting. An area adds its owner with one line:
//   const unregister = context.closeOwners.register('guide', () => guide.dispose());

/**
 * The close order: one slot per owner, in the order the drain starts them. Some slots name areas
 * that are not built yet; they register under their own name when they arrive.
 */
export const CLOSE_OWNER_ORDER = [
  'archive-keyboard', 'archive-player-stop', 'archive-search', 'archive-discovery', 'archive-downloads',
  'channel-logos', 'guide-channel-logos', 'archive-player',
  // The live player (its media session and stream) goes with the other players.
  'player',
  'on-demand-stop', 'live-browse', 'account-preferences', 'account-controls', 'account-browser', 'account-player',
  'guide', 'automatic-guide-updates', 'online-sources', 'provider-management', 'playlist-export', 'channel-browser',
  'video-quality-menu', 'audio-track-menu', 'audio-diagnostics',
  // The event history and playback diagnostics views; their stores flush after every owner.
  'diagnostics',
  'daily-source-refresh', 'daily-guide-refresh', 'automatic-guides', 'region-preference', 'fullscreen', 'captions',
  'viewing-wake', 'startup', 'playback-health', 'source-scan', 'checkpoint-capture', 'saved-channel-check',
  'probe-scheduler', 'voice-search', 'website-discovery', 'page-input', 'page-transitions', 'visible-guide',
  'updates', 'data-transfer', 'casting', 'favorites-transfer', 'nearby-share', 'share-links', 'lan-sharing', 'sharing-bridge', 'source-activity',
] as const;

export type CloseOwnerName = (typeof CLOSE_OWNER_ORDER)[number];

export type SlotState = 'idle' | 'pending' | 'done' | 'failed';

/** One registration. The drain records its outcome here; it runs at most once at a time. */
export interface CloseOwnerEntry {
  readonly slot: number;
  readonly dispose: () => void | Promise<void>;
  done: boolean;
  failed: boolean;
  running: Promise<boolean> | undefined;
}

export class CloseOwners<Name extends string = CloseOwnerName> {
  readonly #slots: ReadonlyMap<string, number>;
  readonly #entries = new Set<CloseOwnerEntry>();
  #late: ((entry: CloseOwnerEntry) => void) | undefined;

  constructor(readonly order: readonly Name[] = CLOSE_OWNER_ORDER as unknown as readonly Name[]) {
    this.#slots = new Map(order.map((name, slot) => [name, slot]));
  }

  /**
   * Registers the disposal of an owner that has started; returns the removal, which the owner
   * calls when its work ends by itself. A disposal the drain already started is still awaited.
   */
  register(name: Name, dispose: () => void | Promise<void>): () => void {
    const slot = this.#slots.get(name);
    if (slot === undefined) throw new Error(`Unknown close owner "${name}".`);
    const entry: CloseOwnerEntry = { slot, dispose, done: false, failed: false, running: undefined };
    this.#entries.add(entry);
    this.#late?.(entry);
    return () => {
      // An entry the drain has run stays for the drain's bookkeeping.
      if (entry.running === undefined && !entry.done && !entry.failed) this.#entries.delete(entry);
    };
  }

  /** The registrations in close order (slot, then registration order). */
  entries(): CloseOwnerEntry[] {
    return [...this.#entries].sort((a, b) => a.slot - b.slot);
  }

  /** Starts an entry's disposal unless it is running; resolves true when it succeeded. */
  run(entry: CloseOwnerEntry): Promise<boolean> {
    if (entry.running) return entry.running;
    const running = (async () => entry.dispose())().then(
      () => {
        entry.done = true;
        entry.failed = false;
        return true;
      },
      () => {
        entry.failed = true;
        return false;
      },
    ).finally(() => {
      entry.running = undefined;
    });
    entry.running = running;
    return running;
  }

  /** Owners registered from now on are handed to `late` at once (after the page acknowledged). */
  onLateRegistration(late: (entry: CloseOwnerEntry) => void): void {
    this.#late = late;
  }

  /**
   * One state per slot that holds an owner, in close order: pending while any runs, failed if
   * any failed, done when all ran. Slots of owners this page never started are left out.
   */
  slots(): SlotState[] {
    const states: Array<SlotState | undefined> = this.order.map(() => undefined);
    for (const entry of this.#entries) {
      const state: SlotState = entry.running ? 'pending' : entry.failed ? 'failed' : entry.done ? 'done' : 'idle';
      const shown = states[entry.slot];
      if (shown === undefined || RANK[state] > RANK[shown]) states[entry.slot] = state;
    }
    return states.filter((state) => state !== undefined);
  }

  /** Page hide: every disposal starts in close order, and nothing waits for them. */
  hide(): void {
    for (const entry of this.entries()) {
      if (!entry.done) void this.run(entry);
    }
  }
}

// A slot shows its least settled registration: one still running, then a failure, then not run.
const RANK: Record<SlotState, number> = { done: 0, idle: 1, failed: 2, pending: 3 };
