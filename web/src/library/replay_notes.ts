// The note beside an account programme that is a replay: when it first aired, when the game it
// shows was played, or when it aired before. Dates are read in UTC and shown in the user's locale.
import { calendarDateMs, type AccountGuideReplay } from '../native/account_guide_replies';

export interface ReplayFacts {
  title: string;
  description: string | null;
  startMs: number;
  replay?: AccountGuideReplay | undefined;
}

const REPLAY_WORDS = /\b(replay|rerun|rebroadcast|encore)\b/i;
const STATED = /(?:originally aired|original air date)\s*[:–-]?\s*([0-9]{4}-[0-9]{2}-[0-9]{2})/i;

export const isReplay = (program: ReplayFacts) => program.replay !== undefined || REPLAY_WORDS.test(program.title);

const validBefore = (text: string | null | undefined, startMs: number): string | undefined => {
  if (typeof text !== 'string') return undefined;
  const ms = calendarDateMs(text);
  return ms !== undefined && ms <= startMs ? text : undefined;
};

/** The original air date: the guide's, else one the title or description states. */
export function originalAirDate(program: ReplayFacts): string | undefined {
  const stored = validBefore(program.replay?.originalAirDate, program.startMs);
  if (stored !== undefined) return stored;
  for (const text of [program.title, program.description ?? '']) {
    const stated = validBefore(STATED.exec(text)?.[1], program.startMs);
    if (stated !== undefined) return stated;
  }
  return undefined;
}

const shownDate = (date: string, locale?: string) =>
  new Date(calendarDateMs(date)!).toLocaleDateString(locale, { dateStyle: 'medium', timeZone: 'UTC' });

/** "Originally aired · <date>", "Game played · <date> (NFL schedule)", "Previously aired · <date>", or none. */
export function replayNote(program: ReplayFacts, gameDate?: string, locale?: string): string | undefined {
  if (!isReplay(program)) return undefined;
  const original = originalAirDate(program);
  if (original !== undefined) return `Originally aired · ${shownDate(original, locale)}`;
  if (gameDate !== undefined && calendarDateMs(gameDate) !== undefined) return `Game played · ${shownDate(gameDate, locale)} (NFL schedule)`;
  const previous = validBefore(program.replay?.previousAirDate, program.startMs);
  return previous === undefined ? undefined : `Previously aired · ${shownDate(previous, locale)}`;
}
