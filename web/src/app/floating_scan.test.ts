import { describe, expect, it } from 'vitest';
import { floatingBox, floats, type FloatingInput } from './floating_scan';

describe('floating inline scan panel', () => {
  const all: FloatingInput = {
    narrowPortrait: true, panelShown: true, playerIdle: true, compactContent: false, fullscreen: false, guideOpen: false, screenVisible: true,
  };
  it('floats only when every condition holds', () => {
    expect(floats(all)).toBe(true);
    for (const [key, value] of Object.entries(all)) {
      expect(floats({ ...all, [key]: !value }), key).toBe(false);
    }
  });

  it('sits 8 pixels inside the screen in its offset parent, scroll included, at most the screen less 16', () => {
    expect(floatingBox({ top: 100, left: 20, width: 300, height: 170 }, { top: 40, left: 10, width: 360, height: 800 }, { top: 25, left: 0 }))
      .toEqual({ top: 93, left: 18, width: 284, height: 154 });
    expect(floatingBox({ top: 0, left: 0, width: 10, height: 10 }, { top: 0, left: 0, width: 0, height: 0 }, { top: 0, left: 0 }))
      .toMatchObject({ width: 0, height: 0 });
  });
});
