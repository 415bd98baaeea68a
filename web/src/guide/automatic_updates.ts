// The "Update program guides automatically" box: whether saved guides are checked again about
// every three hours while the app is active and nothing plays. A change is saved at once; the
// box stays disabled meanwhile, a change made during the save is undone, and a failed save puts
// the old value back.

export const PREFERENCE_INVALID = 'The program guide preference is invalid.';
export const SAVING = 'Saving program guide preference…';
export const SAVED = 'Program guide preference saved.';
export const NOT_SAVED = 'The preference could not be saved. Try again when ready.';
export const HELP_TEXT = 'Check saved program guides about every 3 hours while the app is active and playback is idle. ' +
  'Previous schedules stay available if an update fails. You can also refresh manually.';

/** The parts of the check box the preference drives. */
export interface PreferenceBox {
  checked: boolean;
  disabled: boolean;
  addEventListener(type: 'change', listener: () => void): void;
  removeEventListener(type: 'change', listener: () => void): void;
}

export interface AutomaticUpdatesHooks {
  /** Saves the flag; false (or a failure) when it was not saved. */
  save(enabled: boolean): Promise<boolean>;
}

export class AutomaticUpdatesPreference {
  readonly #box: PreferenceBox;
  readonly #status: { textContent: string | null };
  readonly #hooks: AutomaticUpdatesHooks;
  readonly #onChange = () => void this.#change();
  #saving: boolean | null = null;
  #disposed = false;

  constructor(box: PreferenceBox, status: { textContent: string | null }, hooks: AutomaticUpdatesHooks) {
    this.#box = box;
    this.#status = status;
    this.#hooks = hooks;
    box.addEventListener('change', this.#onChange);
  }

  /** Shows the saved value (the settings were read or changed elsewhere). */
  update(enabled: unknown): void {
    if (typeof enabled !== 'boolean') throw new Error(PREFERENCE_INVALID);
    if (this.#saving === null) this.#box.checked = enabled;
  }

  get saving(): boolean {
    return this.#saving !== null;
  }

  dispose(): void {
    this.#disposed = true;
    this.#box.removeEventListener('change', this.#onChange);
  }

  async #change(): Promise<void> {
    if (this.#disposed) return;
    if (this.#saving !== null) {
      this.#box.checked = this.#saving;
      return;
    }
    const wanted = this.#box.checked;
    this.#saving = wanted;
    this.#box.disabled = true;
    this.#status.textContent = SAVING;
    const saved = await this.#hooks.save(wanted).catch(() => false);
    this.#saving = null;
    if (this.#disposed) return;
    this.#box.disabled = false;
    if (!saved) this.#box.checked = !wanted;
    this.#status.textContent = saved ? SAVED : NOT_SAVED;
  }
}
