import { describe, expect, it } from 'vitest';
import { pageOfChoices, type Choice } from './television_selects';

const choices: Choice[] = Array.from({ length: 120 }, (_, index) => ({ label: `Option ${index + 1}`, value: String(index), index }));

describe('television select list pages', () => {
  it.each<[string, string, number, string, boolean, boolean, number]>([
    ['the first page', '', 0, '1 – 50 of 120', false, true, 50],
    ['the last page', '', 2, '101 – 120 of 120', true, false, 20],
    ['a page past the end', '', 9, '101 – 120 of 120', true, false, 20],
    ['a search', 'option 11', 0, '1 – 11 of 11', false, false, 11],
    ['a full-width search', 'ＯＰＴＩＯＮ 120', 0, '1 – 1 of 1', false, false, 1],
    ['no match', 'none', 0, 'No matching options', false, false, 0],
  ])('%s', (_, query, page, status, previous, next, shown) => {
    const result = pageOfChoices(choices, query, page);
    expect([result.status, result.hasPrevious, result.hasNext, result.shown.length]).toEqual([status, previous, next, shown]);
  });
});
