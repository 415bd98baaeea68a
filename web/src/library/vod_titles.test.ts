import { describe, expect, it } from 'vitest';
import type { VodItem } from '../native/vod_replies';
import {
  bannerLine, cardLine, emptySectionText, episodeChoice, episodeLabel, movieChoice, rowCards, visibleCategories,
} from './vod_titles';

describe('on-demand categories and rows', () => {
  const categories = [{ id: '1', name: 'Adults 18+' }, { id: '2', name: 'Drama' }, { id: '3', name: 'XXX night' }, { id: '4', name: '🔞 Late' }];

  it('hides adult categories only while the setting is on', () => {
    expect(visibleCategories(categories, true)).toEqual({ shown: [{ id: '2', name: 'Drama' }], hidden: true });
    expect(visibleCategories(categories, false)).toEqual({ shown: categories, hidden: false });
  });

  it.each<['movies' | 'series', boolean, string]>([
    ['movies', true, 'No movies match your viewing settings.'],
    ['series', false, 'No TV series are available right now.'],
  ])('names an empty %s section', (section, hidden, text) => {
    expect(emptySectionText(section, hidden)).toBe(text);
  });

  it('shows 40 cards of a 41-title row and a see-all count of 41', () => {
    const items: VodItem[] = Array.from({ length: 41 }, (_, i) => ({ id: String(i), name: `T${i}` }));
    const row = rowCards(items);
    expect([row.cards.length, row.seeAll]).toEqual([40, 41]);
    expect(rowCards(items.slice(0, 40)).seeAll).toBeUndefined();
  });
});

describe('on-demand texts', () => {
  it.each<[string, string, number, string]>([
    ['Show Name - S01E02 - Pilot', 'Show Name', 2, '2. Pilot'],
    ['S1 E3: The Trip', 'Other', 3, '3. The Trip'],
    ['Show Name S01E04', 'Show Name', 4, 'Episode 4'],
    ['Pilot', 'Show Name', 1, '1. Pilot'],
  ])('shows %s as its card reads', (title, series, episode, label) => {
    expect(episodeLabel({ title, episode }, series)).toBe(label);
  });

  it('joins the card and banner lines with the rating to one decimal', () => {
    expect(cardLine({ year: '1999', rating: '7.46' })).toBe('1999 · ★7.5');
    expect(cardLine({ rating: '8' })).toBe('★8.0');
    expect(bannerLine({ year: '1999', rating: '7' }, { genre: 'Drama', durationSeconds: 5400 })).toBe('1999 · ★ 7.0 · Drama · 1h 30min');
    expect(bannerLine({}, { durationSeconds: 2700 })).toBe('45min');
  });

  it('hands the player the film or the series episode with its name', () => {
    expect(movieChoice({ id: '9', name: 'A Film ' })).toEqual({ kind: 'movie', itemId: '9', extension: '', name: 'A Film' });
    expect(episodeChoice({ id: 'e', season: 2, episode: 5, title: 'x', extension: 'mp4' }, 'Show'))
      .toEqual({ kind: 'episode', itemId: 'e', extension: 'mp4', name: 'Show S2 E5' });
  });
});
