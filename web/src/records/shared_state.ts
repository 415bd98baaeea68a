// The page's shared flags, each group one store: what the application is busy with, and whether
// it is in front of the user. Owners read them at use time and subscribe where they must follow.
import { Store } from './store';

/** What the application is busy with; work that must not overlap these refuses meanwhile. */
export interface ActivityState {
  /** The close protocol (or the page being unloaded) has begun; nothing new starts. */
  readonly closing: boolean;
  /** A source import or refresh runs. */
  readonly importRunning: boolean;
  /** A backup, transfer or playlist export runs. */
  readonly transferBusy: boolean;
  /** A scan is adding channels. */
  readonly addingChannels: boolean;
}

/** Whether the page is in front of the user, and what that allows. */
export interface ViewingState {
  /** The window shell's last notice: the application is in the foreground. */
  readonly nativeForeground: boolean;
  /** Live browsing and the scan being put away for the background; undefined when none is. */
  readonly suspension: Promise<void> | undefined;
  /** Moves each time the page goes to the background; work started under another count is stale. */
  readonly foregroundGeneration: number;
  /** The device can cast (false on televisions and before the capabilities are known). */
  readonly castingAvailable: boolean;
}

export const idleActivity = (): ActivityState => ({ closing: false, importRunning: false, transferBusy: false, addingChannels: false });

export const foregroundViewing = (): ViewingState => ({
  nativeForeground: true, suspension: undefined, foregroundGeneration: 0, castingAvailable: false,
});

/** Sets the named members of a store's record value. */
export function assign<T extends object>(store: Store<T>, change: Partial<T>): void {
  const state = store.get();
  // Nothing to tell when every member already holds its value.
  if ((Object.keys(change) as Array<keyof T>).every((key) => Object.is(state[key], change[key]))) return;
  store.set({ ...state, ...change });
}

export type ActivityStore = Store<ActivityState>;
export type ViewingStore = Store<ViewingState>;
