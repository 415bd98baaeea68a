import { describe, expect, it } from 'vitest';
import type { PlayerSnapshot } from '../player';
import { dockChannel, dockFavorite } from './dock_actions';

const snapshot = (state: PlayerSnapshot['state'], id: string | null, onDemand = false): PlayerSnapshot => ({
  state,
  selection: id === null ? null : { id, name: id, url: 'https://a/1', ...(onDemand ? { playMode: 'on-demand' as const } : {}) },
  error: null,
  pauseReason: null,
});

describe('dock channel actions', () => {
  const kept = (id: string) => id !== 'removed';
  it.each([
    ['a kept live channel', snapshot('playing', 'c'), 'c'],
    ['a failed kept channel (it can still be removed)', snapshot('failed', 'c'), 'c'],
    ['nothing selected', snapshot('idle', null), undefined],
    ['a channel removed meanwhile', snapshot('playing', 'removed'), undefined],
    ['an on-demand title', snapshot('playing', 'v', true), undefined],
    ['a closed player', snapshot('disposed', 'c'), undefined],
  ])('acts on %s', (_, shot, expected) => {
    expect(dockChannel(shot, kept)).toBe(expected);
  });

  it.each([
    ['no channel', undefined, false, undefined, { disabled: true, text: '☆ Favorite', pressed: false, busy: false }],
    ['a plain channel', 'c', false, undefined, { disabled: false, text: '☆ Favorite', pressed: false, busy: false }],
    ['a favourite', 'c', true, undefined, { disabled: false, text: '★ Favorite', pressed: true, busy: false }],
    ['a pending toggle to off', 'c', true, false, { disabled: false, text: '☆ Favorite', pressed: false, busy: true }],
    ['a pending toggle to on', 'c', false, true, { disabled: false, text: '★ Favorite', pressed: true, busy: true }],
  ])('draws the star for %s', (_, id, saved, pending, expected) => {
    expect(dockFavorite(id, () => saved, () => pending)).toEqual(expected);
  });
});
