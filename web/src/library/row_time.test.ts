import { describe, expect, it } from 'vitest';
import { INSTANT_INVALID, rowTime, ZONE_UNSUPPORTED } from './row_time';

describe('times in channel rows', () => {
  const at = (iso: string) => Date.parse(iso);
  const us = { timeZone: 'America/New_York', locale: 'en-US' };
  it.each([
    ['on the hour with a 12-hour clock', '2026-03-10T19:00:00Z', '3PM'],
    ['minutes kept', '2026-03-10T19:05:00Z', '3:05 PM'],
    ['another day leads with its weekday', '2026-03-11T14:30:00Z', 'Wed 10:30 AM'],
  ])('%s', (_name, when, expected) => {
    expect(rowTime(at(when), at('2026-03-10T16:00:00Z'), us)).toBe(expected);
  });

  it('keeps the minutes of a 24-hour clock and refuses bad instants and zones', () => {
    expect(rowTime(at('2026-03-10T15:00:00Z'), at('2026-03-10T15:00:00Z'), { timeZone: 'UTC', locale: 'en-GB' })).toBe('15:00');
    expect(() => rowTime(9e15, 0)).toThrow(INSTANT_INVALID);
    expect(() => rowTime(0.5, 0)).toThrow(INSTANT_INVALID);
    expect(() => rowTime(0, 0, { timeZone: 'Nowhere/Else' })).toThrow(ZONE_UNSUPPORTED);
  });
});
