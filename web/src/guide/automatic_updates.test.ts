import { describe, expect, it } from 'vitest';
import {
  AutomaticUpdatesPreference, NOT_SAVED, PREFERENCE_INVALID, SAVED, saveGuideUpdates, SAVING, SETTINGS_NOT_SAVED, type PreferenceBox,
} from './automatic_updates';

function box(checked = true) {
  let listener: (() => void) | undefined;
  const element: PreferenceBox & { user(value: boolean): void } = {
    checked,
    disabled: false,
    addEventListener: (_type, run) => { listener = run; },
    removeEventListener: () => { listener = undefined; },
    user(value) {
      this.checked = value;
      listener?.();
    },
  };
  return element;
}

function setup(result: () => Promise<boolean>) {
  const element = box();
  const status = { textContent: null as string | null };
  const saved: boolean[] = [];
  const preference = new AutomaticUpdatesPreference(element, status, {
    save: (enabled) => {
      saved.push(enabled);
      return result();
    },
  });
  return { element, status, saved, preference };
}

describe('the automatic guide updates box', () => {
  it.each<[string, () => Promise<boolean>, boolean, string]>([
    ['a saved change keeps the new value', async () => true, false, SAVED],
    ['a refused save puts the old value back', async () => false, true, NOT_SAVED],
    ['a failed save puts the old value back', async () => { throw new Error('disk'); }, true, NOT_SAVED],
  ])('%s', async (_name, result, after, text) => {
    const run = setup(result);
    run.element.user(false);
    expect(run.element.disabled).toBe(true);
    expect(run.status.textContent).toBe(SAVING);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(run.saved).toEqual([false]);
    expect(run.element.checked).toBe(after);
    expect(run.element.disabled).toBe(false);
    expect(run.status.textContent).toBe(text);
  });

  it('undoes a change made while saving and sends only the first', async () => {
    let finish: (saved: boolean) => void = () => undefined;
    const run = setup(() => new Promise((resolve) => { finish = resolve; }));
    run.element.user(false);
    run.element.user(true);
    expect(run.element.checked).toBe(false);
    // A value read back meanwhile does not overwrite the one being saved.
    run.preference.update(true);
    expect(run.element.checked).toBe(false);
    finish(true);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(run.saved).toEqual([false]);
    expect(run.element.checked).toBe(false);
  });

  it('shows a saved value and refuses one that is not a flag', () => {
    const run = setup(async () => true);
    run.preference.update(false);
    expect(run.element.checked).toBe(false);
    expect(() => run.preference.update('yes')).toThrow(PREFERENCE_INVALID);
    expect(() => run.preference.update(undefined)).toThrow(PREFERENCE_INVALID);
  });
});

describe('saving the automatic-updates flag', () => {
  function hooks(write: () => Promise<unknown>) {
    const log: string[] = [];
    return {
      log,
      hooks: {
        allowed: () => true,
        pause: async <T>(work: () => Promise<T>) => {
          log.push('suspended');
          try {
            return await work();
          } finally {
            log.push('woken');
          }
        },
        authorize: () => log.push('authorized'),
        write: async (enabled: boolean) => {
          log.push(`write ${enabled}`);
          return write();
        },
        applied: () => log.push('applied'),
      },
    };
  }

  it('writes with the automatic guide work suspended, authorising the update work when switched on', async () => {
    const { log, hooks: save } = hooks(async () => undefined);
    expect(await saveGuideUpdates(true, save)).toBe(true);
    expect(log).toEqual(['suspended', 'authorized', 'write true', 'applied', 'woken']);
    log.length = 0;
    await saveGuideUpdates(false, save);
    expect(log).toEqual(['suspended', 'write false', 'applied', 'woken']);
  });

  it('says a refused write in the settings\' own sentence, on the box\'s status line too', async () => {
    const { log, hooks: save } = hooks(async () => { throw 'storage-lock'; });
    await expect(saveGuideUpdates(false, save)).rejects.toThrow(SETTINGS_NOT_SAVED);
    expect(log).toEqual(['suspended', 'write false', 'woken']);
    const element = box();
    const status = { textContent: null as string | null };
    new AutomaticUpdatesPreference(element, status, { save: (enabled) => saveGuideUpdates(enabled, save) });
    element.user(false);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(status.textContent).toBe(SETTINGS_NOT_SAVED);
    expect(element.checked).toBe(true);
  });
});
