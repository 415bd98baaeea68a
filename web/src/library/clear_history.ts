// The list's "Clear History" button: empties the watch history of the scope shown. It is offered
// only under the "watched" filter, and only when there is something to clear and no history job
// runs. A scope that changed while the user chose is left alone.

import { scopeName, type HistoryScope, type WatchHistoryStore } from './watch_history';

export interface ClearHistoryHost {
  store: WatchHistoryStore;
  /** The history scope the list shows now. */
  scope(): HistoryScope;
  /** Whether the list shows the "watched" filter. */
  watched(): boolean;
  /** Whether the history has loaded (and not failed since). */
  ready(): boolean;
  /** A failed clear: the history is left as it was, and the caller says so. */
  failed(error: unknown): void;
  /** Where focus goes when the button had it. */
  focusList(): void;
}

export interface ClearHistoryControl {
  button: HTMLButtonElement;
  /** Re-reads visibility and availability after the filter or the history changed. */
  update(): void;
  /** Waits for a running clear. */
  dispose(): Promise<void>;
}

export function mountClearHistory(controls: HTMLElement, host: ClearHistoryHost): ClearHistoryControl {
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'clear-watch-history';
  button.className = 'row-filter';
  button.textContent = 'Clear History';
  let running: Promise<void> | null = null;
  let disposed = false;

  const update = (): void => {
    button.hidden = !host.watched();
    button.disabled = running !== null || !host.ready() || host.store.ids(host.scope()).length === 0;
  };

  const clear = async (scope: HistoryScope, hadFocus: boolean): Promise<void> => {
    try {
      await host.store.clear(scope);
    } catch (error) {
      if (!disposed) host.failed(error);
    }
    running = null;
    if (disposed) return;
    update();
    // Disabling took the focus away; it goes back to the list the user was in.
    if (hadFocus && scopeName(host.scope()) === scopeName(scope)) host.focusList();
  };

  const onClick = (): void => {
    const hadFocus = document.activeElement === button;
    update();
    if (button.disabled || button.hidden) return;
    running = clear(host.scope(), hadFocus);
    update();
  };
  button.addEventListener('click', onClick);
  controls.append(button);
  update();
  return {
    button,
    update,
    async dispose() {
      disposed = true;
      button.removeEventListener('click', onClick);
      button.remove();
      await running;
    },
  };
}
