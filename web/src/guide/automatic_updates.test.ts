import { describe, expect, it } from 'vitest';
import { AutomaticUpdatesPreference, NOT_SAVED, PREFERENCE_INVALID, SAVED, SAVING, type PreferenceBox } from './automatic_updates';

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
