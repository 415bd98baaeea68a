import { describe, expect, it } from 'vitest';
import {
  agendaStatus, agendaTime, CHOOSER_VISIBLE, chooserKey, chooserRowHeight, chooserWindow, compactAgenda, layoutFor, pageAgendaWidth,
  stepChannel,
} from './agenda_model';

describe('the one-channel layout', () => {
  it.each([
    [360, undefined, 'agenda'],
    [649, undefined, 'agenda'],
    [650, undefined, 'timeline'],
    [600, 480, 'timeline'],
    [479, 480, 'agenda'],
    // A timeline not laid out yet stays a grid until it has a width.
    [0, undefined, 'timeline'],
  ] as const)('at %i px with the width %s is a %s', (width, agendaWidth, layout) => {
    expect(layoutFor(width, agendaWidth)).toBe(layout);
  });

  it('asks for the agenda below 650 px in a window of at most 700 px, else below 480 px', () => {
    expect([pageAgendaWidth(360), pageAgendaWidth(700), pageAgendaWidth(701), pageAgendaWidth(1280)]).toEqual([650, 650, 480, 480]);
  });

  it.each([
    [{ viewportHeight: 480, width: 360, fontSize: 16, watching: false }, true],
    [{ viewportHeight: 500, width: 360, fontSize: 16, watching: true }, false],
    [{ viewportHeight: 900, width: 420, fontSize: 24, watching: true }, true],
    [{ viewportHeight: 900, width: 421, fontSize: 24, watching: true }, false],
    [{ viewportHeight: 900, width: 400, fontSize: 23, watching: true }, false],
    [{ viewportHeight: 900, width: 400, fontSize: 30, watching: false }, false],
  ])('folds its controls for %j: %s', (view, compact) => {
    expect(compactAgenda(view)).toBe(compact);
  });

  it('writes a listing\'s time and the status line', () => {
    const format = (ms: number) => `t${ms}`;
    expect(agendaTime({ startMs: 1, stopMs: 2 }, format)).toBe('t1 – t2');
    expect(agendaTime({ startMs: 1, stopMs: null }, format)).toBe('t1 · End time unknown');
    expect(agendaStatus(3, 'Alpha', false)).toBe('3 listings shown for Alpha.');
    expect(agendaStatus(50, 'Alpha', true)).toBe('50 listings shown for Alpha · More listings available.');
  });

  it('steps to the channels beside the shown one, wrapping at the ends', () => {
    expect([stepChannel(0, -1, 5), stepChannel(4, 1, 5), stepChannel(2, 1, 5), stepChannel(0, 1, 0)]).toEqual([4, 0, 3, 0]);
  });
});

describe('the channel chooser', () => {
  it('keeps the chosen option among the eight in view, moving the window as little as it can', () => {
    expect(chooserWindow(3, 0, 100)).toBe(0);
    expect(chooserWindow(8, 0, 100)).toBe(1);
    expect(chooserWindow(2, 5, 100)).toBe(2);
    expect(chooserWindow(99, 0, 100)).toBe(100 - CHOOSER_VISIBLE);
    // Fewer channels than the window: always from the first.
    expect(chooserWindow(4, 3, 5)).toBe(0);
    expect(chooserWindow(0, -4, 100)).toBe(0);
  });

  it.each([
    ['Home', 40, 0],
    ['End', 3, 99],
    ['ArrowDown', 99, 99],
    ['ArrowDown', 5, 6],
    ['ArrowUp', 0, 0],
    ['PageDown', 95, 99],
    ['PageUp', 10, 2],
    ['Enter', 10, null],
  ])('%s from %i goes to %s', (key, from, to) => {
    expect(chooserKey(key, from, 100)).toBe(to);
  });

  it('sizes its rows for the font, never under 44 px', () => {
    expect([chooserRowHeight(10), chooserRowHeight(16), chooserRowHeight(24)]).toEqual([44, 56, 76]);
  });
});
