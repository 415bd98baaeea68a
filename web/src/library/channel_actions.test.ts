import { describe, expect, it } from 'vitest';
import { BUILT_IN_CATEGORIES, categoryChoices } from './channel_actions';

describe('channel actions categories', () => {
  it.each([
    ['no own category', { name: 'A', sourceCategory: 'News', current: null }, 'Use source category (News)', null, 17],
    ['a source without a category', { name: 'A', sourceCategory: '', current: null }, 'Use source category (Uncategorized)', null, 17],
    ['a built-in own category', { name: 'A', sourceCategory: 'News', current: 'Kids' }, 'Use source category (News)', 'Kids', 17],
    ['an own category of the user\'s', { name: 'A', sourceCategory: 'News', current: 'Cooking' }, 'Use source category (News)', 'Cooking', 18],
  ])('with %s', (_name, category, first, pressed, count) => {
    const choices = categoryChoices(category);
    expect(choices[0]).toEqual({ label: first, value: null, pressed: pressed === null });
    expect(choices.map((c) => c.value).slice(1, 17)).toEqual([...BUILT_IN_CATEGORIES]);
    expect(choices).toHaveLength(count);
    expect(choices.filter((c) => c.pressed).map((c) => c.value)).toEqual([pressed]);
    expect(new Set(choices.map((c) => c.label)).size).toBe(choices.length);
  });
});
