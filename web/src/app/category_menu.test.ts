import { describe, expect, it } from 'vitest';
import { categoryCountText, categoryLabel, readChannelCount } from './category_menu';

describe('category menu', () => {
  it.each([
    [0, '0'],
    [9_999, '9,999'],
    [10_000, '10.0K'],
    [12_345, '12.3K'],
    [99_999, '99.9K'],
    [100_000, '100K'],
    [123_999, '123K'],
  ])('counts %i channels as %s', (count, text) => {
    expect(categoryCountText(count)).toBe(text);
  });

  it.each([
    ['1 channel', 1],
    ['100,000 channels', 100_000],
    ['Loading channels…', undefined],
    ['Channels unavailable', undefined],
  ])('reads the list count %j', (text, count) => {
    expect(readChannelCount(text)).toBe(count);
  });

  it.each([
    [[{ filter: 'all', label: 'All' }], 'All'],
    [[{ filter: 'all', label: 'All' }, { filter: 'favorites', label: 'Favorites' }], 'Favorites'],
    [[{ filter: 'news', label: 'News' }, { filter: 'favorites', label: 'Favorites' }], 'News'],
    [[], 'All'],
  ])('names the pressed chips %j', (pressed, label) => {
    expect(categoryLabel(pressed)).toBe(label);
  });
});
