import { describe, expect, it } from 'vitest';
import { dropdownKey } from './guide_dropdown';

describe('the keys of a guide drop-down\'s list', () => {
  it.each([
    ['ArrowDown', 1, 2],
    ['ArrowDown', 4, 0],
    ['ArrowRight', 4, 0],
    ['ArrowUp', 0, 4],
    ['ArrowLeft', 2, 1],
    ['Home', 3, 0],
    ['End', 1, 4],
    ['Enter', 2, null],
    ['a', 2, null],
  ])('%s from option %i of five goes to %s', (key, index, expected) => {
    expect(dropdownKey(key, index, 5)).toBe(expected);
  });

  it('moves nowhere in an empty list', () => {
    expect(dropdownKey('ArrowDown', 0, 0)).toBeNull();
  });
});
