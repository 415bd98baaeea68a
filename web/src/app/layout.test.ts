import { describe, expect, it } from 'vitest';
import { pickSpatial, type Box, type Direction } from './focus';
import { checkImeInsets, phoneLayoutActive, visibleHeightWithInsets, type PhoneLayoutInput } from './layout';

const base: PhoneLayoutInput = {
  deviceKind: 'personal', width: 1280, height: 800, guideOpen: false, keyboardOpen: false, rememberedHeight: 800, shortLandscape: false,
};

describe('phone layout', () => {
  it.each<[string, Partial<PhoneLayoutInput>, boolean]>([
    ['a desktop window', {}, false],
    ['600 by 900', { width: 600, height: 900 }, true],
    ['600 by 900 on a television', { width: 600, height: 900, deviceKind: 'tv' }, false],
    ['360 by 480', { width: 360, height: 480 }, true],
    ['651 by 900', { width: 651, height: 900 }, false],
    ['600 wide, shorter than wide, keyboard open over a taller window', { width: 600, height: 300, keyboardOpen: true, rememberedHeight: 900 }, true],
    ['a short landscape tablet', { width: 900, height: 500, shortLandscape: true }, true],
    ['a short landscape tablet with the guide open', { width: 900, height: 500, shortLandscape: true, guideOpen: true }, false],
  ])('%s', (_, change, active) => {
    expect(phoneLayoutActive({ ...base, ...change })).toBe(active);
  });
});

describe('native keyboard insets', () => {
  const insets = { schemaVersion: 1, visible: true, bottomPx: 600, overlapPx: 600, webViewHeightPx: 1800, sequence: 1 };
  it('leaves 400 pixels above a 200-pixel keyboard at device pixel ratio 3', () => {
    expect(visibleHeightWithInsets(checkImeInsets(insets)!, 3, 0, 600)).toEqual({ visibleHeight: 400, imeHeight: 200 });
  });
  it.each<[string, object]>([
    ['a zero web view height', { webViewHeightPx: 0 }],
    ['an overlap above the web view', { overlapPx: 1801 }],
    ['sequence 0', { sequence: 0 }],
    ['a fractional count', { bottomPx: 1.5 }],
    ['schema 2', { schemaVersion: 2 }],
  ])('refuses %s', (_, change) => {
    expect(checkImeInsets({ ...insets, ...change })).toBeUndefined();
  });
});

describe('spatial focus rule', () => {
  const box = (left: number, top: number, width = 100, height = 40): Box => ({ left, top, width, height });
  const from = box(200, 200);
  // Candidates: right on the same row, right and lower, below, below far left, same row left.
  const candidates = [box(400, 200), box(320, 300), box(200, 300), box(0, 290), box(0, 205)];
  it.each<[Direction, number]>([
    ['right', 0],
    ['down', 2],
    ['left', 4],
    ['up', -1],
  ])('%s picks candidate %i', (direction, index) => {
    expect(pickSpatial(from, candidates, direction)).toBe(index);
  });
  it('skips candidates on the same row for Up and Down', () => {
    expect(pickSpatial(from, [box(400, 215)], 'down')).toBe(-1);
  });
});
