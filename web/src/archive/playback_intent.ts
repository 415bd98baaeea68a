// Playback intents: while any start runs, the automatic guide work stays paused so that the
// stream gets the network and the core's attention; when the last one ends and nothing plays,
// it is woken again.
import type { PlaybackIntent } from './archive_player';

export const GUIDE_WAKE_FAILED = 'Guide update could not finish. Close and reopen Zorvex before retrying.';

export interface GuidePause {
  preparePlayback(): Promise<void>;
  wake(): Promise<void>;
}

export interface IntentHooks {
  /** The guide's automatic work, once the guide area started. */
  guides(): GuidePause | undefined;
  /** Something plays: the guide follows the player itself then. */
  playing(): boolean;
  /** Waking the guide failed (reported once per failure). */
  wakeFailed(): void;
}

/** Hands out intents; `held()` counts the ones not yet released. */
export function playbackIntents(hooks: IntentHooks): { begin(): PlaybackIntent; held(): number } {
  let held = 0;
  return {
    held: () => held,
    begin() {
      held += 1;
      let released = false;
      return {
        async prepare() {
          await hooks.guides()?.preparePlayback();
        },
        release() {
          if (released) return;
          released = true;
          held -= 1;
          if (held > 0 || hooks.playing()) return;
          hooks.guides()?.wake().catch(() => hooks.wakeFailed());
        },
      };
    },
  };
}
