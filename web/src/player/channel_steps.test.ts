import { describe, expect, it, vi } from 'vitest';
import { channelStepOf, ChannelSteps, mediaKeyAdmitted } from './channel_steps';

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('channel keys', () => {
  it.each([
    ['ChannelUp', 1],
    ['MediaTrackNext', 1],
    ['ChannelDown', -1],
    ['MediaTrackPrevious', -1],
    ['PageUp', undefined],
    ['MediaPlayPause', undefined],
    ['toString', undefined],
  ])('%s steps %s', (key, step) => {
    expect(channelStepOf(key)).toBe(step);
  });

  it.each([
    // key, repeated, dialog open, acted on
    ['ChannelUp', false, false, true],
    ['ChannelUp', true, false, true],
    ['ChannelDown', true, false, true],
    ['MediaTrackNext', true, false, false],
    ['MediaPlayPause', true, false, false],
    ['AudioVolumeUp', true, false, true],
    ['ChannelUp', false, true, false],
    ['MediaStop', false, true, false],
    ['AudioVolumeDown', false, true, true],
  ])('%s (repeat %s, dialog %s) is acted on: %s', (key, repeat, dialog, admitted) => {
    expect(mediaKeyAdmitted(key, repeat, dialog)).toBe(admitted);
  });
});

describe('channel steps', () => {
  it('hands each step to the stepper the list installed, and nothing once it is removed', () => {
    const steps = new ChannelSteps(() => undefined);
    const stepper = vi.fn(() => Promise.resolve());
    expect(steps.step(1)).toBe(false);
    const remove = steps.set(stepper);
    expect([steps.step(1), steps.step(-1)]).toEqual([true, true]);
    expect(stepper.mock.calls).toEqual([[1], [-1]]);
    remove();
    expect(steps.step(1)).toBe(false);
    expect(stepper).toHaveBeenCalledTimes(2);
  });

  it('keeps a newer stepper when an older one is removed', () => {
    const steps = new ChannelSteps(() => undefined);
    const older = vi.fn(() => Promise.resolve());
    const newer = vi.fn(() => Promise.resolve());
    const removeOlder = steps.set(older);
    steps.set(newer);
    removeOlder();
    steps.step(-1);
    expect(older).not.toHaveBeenCalled();
    expect(newer).toHaveBeenCalledWith(-1);
  });

  it.each([
    ['a rejected step', () => Promise.reject(new Error('Catalog adjacency mismatch.')), ['The remote command could not finish. Try the on-screen control.']],
    ['a step that throws', () => { throw new Error('no list'); }, ['The remote command could not finish. Try the on-screen control.']],
    ['an aborted step', () => Promise.reject(new DOMException('Channel browsing suspended.', 'AbortError')), []],
  ])('reports %s', async (_name, stepper, notices) => {
    const shown: string[] = [];
    const steps = new ChannelSteps((text) => shown.push(text));
    steps.set(stepper as () => Promise<void>);
    steps.step(1);
    await settle();
    expect(shown).toEqual(notices);
  });
});
