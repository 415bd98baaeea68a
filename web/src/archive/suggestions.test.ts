import { describe, expect, it } from 'vitest';
import { SERIES_ATTRIBUTION, SHOW_INVALID, SUGGESTIONS_INVALID, readSeriesSuggestions } from '../native/series_replies';
import { chipText, chipTitle, foldName, suggestionRows } from './series';
import { ProviderWarnings } from './provider_warnings';
import { playbackIntents } from './playback_intent';

describe('show suggestions', () => {
  const show = (name: string, extra: Record<string, unknown> = {}) => ({ name, ...extra });

  it.each<[string, unknown, string | null]>([
    ['a person and shows', { shows: [show('Lost', { premieredYear: 2004 })], attribution: SERIES_ATTRIBUTION, person: { name: 'Jane Roe', shows: [show('Other')] } }, null],
    ['six shows', { shows: Array.from({ length: 6 }, (_, i) => show(`S${i}`)), attribution: SERIES_ATTRIBUTION }, SUGGESTIONS_INVALID],
    ['another attribution', { shows: [], attribution: 'Show information from somewhere' }, SUGGESTIONS_INVALID],
    ['a blank show name', { shows: [show('  ')], attribution: SERIES_ATTRIBUTION }, SHOW_INVALID],
    ['a year before 1900', { shows: [show('Old', { premieredYear: 1899 })], attribution: SERIES_ATTRIBUTION }, SHOW_INVALID],
    ['an extra show key', { shows: [show('Lost', { id: 4 })], attribution: SERIES_ATTRIBUTION }, SHOW_INVALID],
    ['a control character', { shows: [show('Lo\u0007st')], attribution: SERIES_ATTRIBUTION }, SHOW_INVALID],
    ['thirteen shows of a person', { shows: [], attribution: SERIES_ATTRIBUTION, person: { name: 'Jane', shows: Array.from({ length: 13 }, (_, i) => show(`P${i}`)) } }, SUGGESTIONS_INVALID],
  ])('a reply with %s', (_, reply, failure) => {
    if (failure) expect(() => readSeriesSuggestions(reply)).toThrow(failure);
    else expect(readSeriesSuggestions(reply)).toEqual(reply);
  });

  it('leaves out the searched name (folded) and empty rows, and names the person\'s row', () => {
    const rows = suggestionRows({
      attribution: SERIES_ATTRIBUTION,
      shows: [show('The Office!'), show('The Office (US)'), show('Ｔｈｅ  office')],
      person: { name: 'Steve Carell', shows: [show('the office')] },
    }, '  the OFFICE ');
    expect(rows).toEqual([{ label: 'Search for:', shows: [show('The Office (US)')] }]);
    expect(foldName('Ｔｈｅ  Óffice!!')).toBe('the óffice');
  });

  it.each<[Record<string, unknown>, string, string]>([
    [{ premieredYear: 1990, endedYear: 1995, network: 'ABC' }, 'Twin (1990–1995)', 'Twin · ABC'],
    [{ premieredYear: 1990, endedYear: 1990 }, 'Twin (1990)', 'Twin'],
    [{ endedYear: 1995 }, 'Twin', 'Twin'],
  ])('a chip for %j', (extra, text, title) => {
    expect(chipText(show('Twin', extra))).toBe(text);
    expect(chipTitle(show('Twin', extra))).toBe(title);
  });
});

describe('public provider warnings', () => {
  const step = (states: Array<[string, string, string | null]>) => ({
    providers: states.map(([providerId, state, reason]) => ({ providerId, state, reason, examined: 0, admitted: 0, retryAfterMs: null })),
  }) as never;

  it('warns once per change of a provider\'s state and reason', () => {
    const warnings = new ProviderWarnings();
    expect(warnings.observe(step([['loc', 'failed', 'timeout'], ['nasa', 'complete', null], ['commons', 'configuration-required', 'contact-missing']])))
      .toEqual(['application-archive-loc-unavailable', 'application-archive-commons-identification-required']);
    expect(warnings.observe(step([['loc', 'failed', 'timeout'], ['nasa', 'waiting', null], ['commons', 'configuration-required', 'contact-missing']])))
      .toEqual(['application-archive-nasa-unavailable']);
    expect(warnings.observe(step([['loc', 'failed', 'dns'], ['nasa', 'complete', null], ['commons', 'failed', 'server']])))
      .toEqual(['application-archive-loc-unavailable', 'application-archive-commons-unavailable']);
    // Back to complete, then failing again, is a change again.
    expect(warnings.observe(step([['loc', 'complete', null], ['nasa', 'complete', null], ['commons', 'failed', 'server']]))).toEqual([]);
    expect(warnings.observe(step([['loc', 'failed', 'dns'], ['nasa', 'complete', null], ['commons', 'failed', 'server']])))
      .toEqual(['application-archive-loc-unavailable']);
  });
});

describe('playback intents', () => {
  it('pause the guide at each start and wake it once the last one ends with nothing playing', async () => {
    const log: string[] = [];
    let playing = false;
    const intents = playbackIntents({
      guides: () => ({ preparePlayback: async () => void log.push('pause'), wake: async () => void log.push('wake') }),
      playing: () => playing,
      wakeFailed: () => void log.push('wake failed'),
    });
    const first = intents.begin();
    const second = intents.begin();
    await first.prepare(new AbortController().signal);
    first.release();
    first.release();
    expect([intents.held(), log]).toEqual([1, ['pause']]);
    second.release();
    await Promise.resolve();
    expect(log).toEqual(['pause', 'wake']);
    // A start that ends with a stream playing leaves the guide to follow the player.
    playing = true;
    intents.begin().release();
    await Promise.resolve();
    expect(log).toEqual(['pause', 'wake']);
  });

  it('report a wake that failed', async () => {
    const told: string[] = [];
    const intents = playbackIntents({
      guides: () => ({ preparePlayback: async () => undefined, wake: async () => Promise.reject(new Error('x')) }),
      playing: () => false,
      wakeFailed: () => void told.push('failed'),
    });
    intents.begin().release();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(told).toEqual(['failed']);
  });
});
