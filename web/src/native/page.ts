// What the page offers every folder: modal dialogs that remember their opening order (Back
// closes the newest first, see app/navigation.ts) and read-only debug getters on the window.

let openCounter = 0;
/** Opens a dialog modally and remembers when, so Back closes the newest first. */
export function showDialog(dialog: HTMLDialogElement): void {
  if (dialog.open) return;
  openCounter += 1;
  dialog.dataset['openedAt'] = String(openCounter);
  dialog.showModal();
}

/** Exposes a frozen snapshot as a read-only, non-enumerable window property. */
export function exposeDebugGetter(name: string, snapshot: () => unknown): void {
  if (typeof window === 'undefined') return;
  Object.defineProperty(window, name, {
    configurable: true,
    enumerable: false,
    get: () => Object.freeze(structuredClone(snapshot())),
  });
}
