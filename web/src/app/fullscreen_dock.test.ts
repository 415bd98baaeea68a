import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DockAutoHide, DoubleTap } from './fullscreen_dock';

describe('full screen dock', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const make = (menu = { open: false }) => {
    const seen: string[] = [];
    const dock = new DockAutoHide({ menuOpen: () => menu.open, hide: () => seen.push('hide'), show: () => seen.push('show') });
    return { dock, seen };
  };

  it('hides after 3,000 quiet ms, and each movement starts the quiet time again', () => {
    const { dock, seen } = make();
    dock.start();
    vi.advanceTimersByTime(2_999);
    dock.pointer();
    vi.advanceTimersByTime(2_999);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual(['hide']);
    dock.pointer();
    expect(seen).toEqual(['hide', 'show']);
    dock.stop();
    vi.advanceTimersByTime(10_000);
    expect(seen).toEqual(['hide', 'show']);
  });

  it('stays while a quality or audio menu is open', () => {
    const menu = { open: true };
    const { dock, seen } = make(menu);
    dock.start();
    vi.advanceTimersByTime(9_000);
    expect(seen).toEqual([]);
    menu.open = false;
    vi.advanceTimersByTime(3_000);
    expect(seen).toEqual(['hide']);
  });

  it.each([
    ['ArrowUp', true],
    ['Enter', true],
    [' ', true],
    ['m', false],
  ])('while hidden, %j shows the dock (swallowed until released: %s)', (key, swallowed) => {
    const { dock, seen } = make();
    dock.start();
    vi.advanceTimersByTime(3_000);
    expect(dock.keyDown(key)).toBe(swallowed);
    expect(seen).toEqual(['hide', 'show']);
    // A held key repeats: still swallowed until it comes up.
    expect(dock.keyDown(key)).toBe(swallowed);
    expect(dock.keyUp(key)).toBe(swallowed);
    expect(dock.keyDown(key)).toBe(false);
  });

  it('passes keys through while the dock shows', () => {
    const { dock } = make();
    dock.start();
    expect(dock.keyDown('Enter')).toBe(false);
  });
});

describe('double tap', () => {
  it.each([
    ['two taps close in time and place', { x: 130, y: 120, at: 1_300 }, true],
    ['a second tap after 320 ms', { x: 100, y: 100, at: 1_321 }, false],
    ['a second tap more than 40 px away', { x: 141, y: 100, at: 1_100 }, false],
    ['a tap exactly 40 px and 320 ms away', { x: 124, y: 132, at: 1_320 }, true],
  ])('%s', (_, second, double) => {
    const taps = new DoubleTap();
    expect(taps.release({ x: 100, y: 100, at: 1_000 })).toBe(false);
    expect(taps.release(second)).toBe(double);
  });

  it('starts a new pair after a double tap, so three taps toggle once', () => {
    const taps = new DoubleTap();
    const results = [0, 100, 200].map((at) => taps.release({ x: 10, y: 10, at }));
    expect(results).toEqual([false, true, false]);
  });
});
