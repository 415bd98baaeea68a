// The "Update program guides automatically" box: whether saved guides are checked again about
// every three hours while the app is active and nothing plays. A change is saved at once; the
// box stays disabled meanwhile, a change made during the save is undone, and a failed save puts
// the old value back.

export const PREFERENCE_INVALID = 'The program guide preference is invalid.';
export const SAVING = 'Saving program guide preference…';
export const SAVED = 'Program guide preference saved.';
export const NOT_SAVED = 'The preference could not be saved. Try again when ready.';
export const SETTINGS_NOT_SAVED = 'Program guide settings could not be saved.';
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

export interface GuideUpdatesSave {
  /** Whether a save may run now (no transfer, the application ready). */
  allowed(): boolean;
  /** Runs the save with the automatic guide work suspended (`withPausedGuideUpdates`). */
  pause<T>(work: () => Promise<T>): Promise<T>;
  /** Switching updates on allows the renderer's automatic update work again. */
  authorize(): void;
  write(enabled: boolean): Promise<unknown>;
  applied(): void;
}

/**
 * Saves the automatic-updates flag while the build, maintenance and daily refresh stand still, so
 * that none of them runs under the old value meanwhile; a refused write fails with SETTINGS_NOT_SAVED.
 */
export async function saveGuideUpdates(enabled: boolean, hooks: GuideUpdatesSave): Promise<boolean> {
  if (!hooks.allowed()) return false;
  return hooks.pause(async () => {
    if (enabled) hooks.authorize();
    try {
      await hooks.write(enabled);
    } catch (error) {
      throw new Error(SETTINGS_NOT_SAVED, { cause: error });
    }
    hooks.applied();
    return true;
  });
}

// Failures whose own sentence the status line shows.
const SAID = new Set([SETTINGS_NOT_SAVED, 'Automatic guide cleanup could not be confirmed.']);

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
    let failure: unknown;
    const saved = await this.#hooks.save(wanted).catch((error: unknown) => {
      failure = error;
      return false;
    });
    this.#saving = null;
    if (this.#disposed) return;
    this.#box.disabled = false;
    if (!saved) this.#box.checked = !wanted;
    const said = failure instanceof Error && SAID.has(failure.message) ? failure.message : NOT_SAVED;
    this.#status.textContent = saved ? SAVED : said;
  }
}
