import { describe, expect, it } from 'vitest';
import { subtitleButton, subtitleName, type SubtitleTrack } from './subtitles';

const track = (id: string, change: Partial<SubtitleTrack> = {}): SubtitleTrack =>
  ({ id, label: '', language: '', selected: false, supported: true, ...change });
const choices = (tracks: SubtitleTrack[]) => ({ tracks, select: () => true });
const names = (code: string) => ({ fr: 'French', de: 'German' })[code];

describe('subtitle choices', () => {
  it.each([
    ['its label', track('1', { label: 'English SDH', language: 'en' }), 'English SDH'],
    ['its language name', track('1', { language: 'fr' }), 'French'],
    ['an unknown language code', track('1', { language: 'xx' }), 'xx'],
    ['nothing', track('1'), 'Subtitles 3'],
  ])('names a track by %s', (_, subject, name) => {
    expect(subtitleName(subject, 2, names)).toBe(name);
  });

  it.each([
    ['no supported track', [track('a', { supported: false })], { disabled: true, pressed: false, label: 'No subtitles', next: null }],
    ['none selected', [track('a', { language: 'fr' }), track('b', { language: 'de' })],
      { disabled: false, pressed: false, label: 'Subtitles off', next: 'a' }],
    ['the first selected', [track('a', { language: 'fr', selected: true }), track('u', { supported: false }), track('b', { language: 'de' })],
      { disabled: false, pressed: true, label: 'Subtitles: French', next: 'b' }],
    ['the last selected', [track('a', { language: 'fr' }), track('b', { language: 'de', selected: true })],
      { disabled: false, pressed: true, label: 'Subtitles: German', next: null }],
  ])('with %s the button reads and steps as expected', (_, tracks, expected) => {
    expect(subtitleButton(choices(tracks), names)).toEqual(expected);
  });
});
