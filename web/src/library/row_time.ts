// Times in channel rows: the hour and two-digit minute in the user's zone and locale; on the hour
// a 12-hour clock drops the minutes and the space before AM or PM ("3PM"); a time on another day
// than today is led by the short weekday.

export const INSTANT_INVALID = 'The guide instant is invalid.';
export const ZONE_UNSUPPORTED = 'The guide display timezone or locale is unsupported.';
const MAX_INSTANT = 8.64e15;

export function rowTime(ms: number, nowMs: number, options: { timeZone?: string; locale?: string } = {}): string {
  if (!Number.isSafeInteger(ms) || Math.abs(ms) > MAX_INSTANT || !Number.isSafeInteger(nowMs)) throw new Error(INSTANT_INVALID);
  let time: Intl.DateTimeFormat;
  let day: Intl.DateTimeFormat;
  let weekday: Intl.DateTimeFormat;
  try {
    const zone = options.timeZone !== undefined ? { timeZone: options.timeZone } : {};
    time = new Intl.DateTimeFormat(options.locale, { hour: 'numeric', minute: '2-digit', ...zone });
    day = new Intl.DateTimeFormat('en-CA', { year: 'numeric', month: '2-digit', day: '2-digit', ...zone });
    weekday = new Intl.DateTimeFormat(options.locale, { weekday: 'short', ...zone });
  } catch {
    throw new Error(ZONE_UNSUPPORTED);
  }
  const parts = time.formatToParts(ms);
  const minute = parts.find((p) => p.type === 'minute')?.value;
  const twelveHour = parts.some((p) => p.type === 'dayPeriod');
  const text = minute === '00' && twelveHour
    ? parts.filter((p) => p.type === 'hour' || p.type === 'dayPeriod').map((p) => p.value).join('')
    : time.format(ms);
  return day.format(ms) === day.format(nowMs) ? text : `${weekday.format(ms)} ${text}`;
}
