// The instant replay as the controller hands it out: every call checks that its engine is still
// the current one, and replayed video stops the source's live health from being observed.
import type { ReplayHandle } from './replay';

/**
 * `inner` answering only while `current()` holds; `suppress` runs before anything that moves
 * the replayed video, `restore` after it was left.
 */
export function guardedReplay(inner: ReplayHandle, current: () => boolean, suppress: () => void, restore: () => void): ReplayHandle {
  return {
    window: () => (current() ? inner.window() : null),
    seek: async (seconds, signal) => {
      if (!current()) return false;
      suppress();
      return inner.seek(seconds, signal);
    },
    setRate: (rate) => {
      if (!current()) return;
      suppress();
      inner.setRate(rate);
    },
    setPaused: (paused) => {
      if (!current()) return;
      suppress();
      inner.setPaused(paused);
    },
    leave: () => {
      if (!current()) return;
      inner.leave();
      restore();
    },
  };
}
