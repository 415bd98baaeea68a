import { describe, expect, it } from 'vitest';
import { behindText, jumpTarget, nextSpeed, replayReady, type ReplayWindow } from './replay';

const win = (start: number, position: number, end: number): ReplayWindow => ({ start, end, position, frameSeconds: 0.04 });

describe('instant replay', () => {
  it('cycles ¼× → ½× → 1× → ⅛× → ¼×', () => {
    const seen = [0.25];
    for (let i = 0; i < 4; i += 1) seen.push(nextSpeed(seen[seen.length - 1]!));
    expect(seen).toEqual([0.25, 0.5, 1, 0.125, 0.25]);
  });

  it.each([
    [win(10, 11, 14), false],
    [win(10, 12, 14), true],
    [null, false],
  ])('window %j is ready: %s', (window, ready) => {
    expect(replayReady(window)).toBe(ready);
  });

  it.each([
    ['back 10 s', win(0, 50, 55), 60, 'back', 40],
    ['back, never beyond 30 s behind live', win(0, 35, 55), 60, 'back', 30],
    ['back, not past the window start', win(45, 50, 55), 60, 'back', 45],
    ['back, not forward when already behind', win(0, 20, 55), 60, 'back', 20],
    ['one frame back', win(0, 20, 55), 60, 'frame-back', 19.96],
    ['one frame forward, within the window', win(0, 55, 55), 60, 'frame-forward', 55],
  ] as const)('%s', (_name, window, live, step, target) => {
    expect(jumpTarget(window, live, step)).toBeCloseTo(target, 6);
  });

  it('says how far behind live the replay is', () => {
    expect(behindText(8.04)).toEqual({ text: '−8.0s', label: '8.0 seconds behind live' });
    expect(behindText(null)).toEqual({ text: '—', label: 'Behind live' });
  });
});
