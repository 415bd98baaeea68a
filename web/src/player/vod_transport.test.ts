import { afterAll, describe, expect, it } from 'vitest';
import { positionText, transportShown } from './vod_transport';
import type { PlayerSnapshot } from './snapshot';

const archive = { id: `archive-${'a'.repeat(64)}`, name: 'Film', url: 'http://127.0.0.1:1/x.mp4', playMode: 'on-demand' as const };
const snapshot = (state: PlayerSnapshot['state'], selection: PlayerSnapshot['selection']) => ({ state, selection }) as PlayerSnapshot;

describe('the on-demand position controls', () => {
  it.each<[string, PlayerSnapshot, boolean, boolean]>([
    ['a playing archive title', snapshot('playing', archive), true, true],
    ['a paused one', snapshot('paused', archive), true, true],
    ['one still connecting', snapshot('connecting', archive), true, false],
    ['one while the page is hidden', snapshot('playing', archive), false, false],
    ['a live channel', snapshot('playing', { id: 'chan', name: 'News', url: 'https://a.test/x.m3u8' }), true, false],
    ['an account film', snapshot('playing', { ...archive, id: 'vod:movie:1' }), true, false],
  ])('show for %s: %s', (_, shown, inFront, expected) => {
    expect(transportShown(shown, inFront)).toBe(expected);
  });

  it.each<[number | null, string]>([[0, '0:00'], [5.9, '0:05'], [65, '1:05'], [3_725, '62:05'], [null, '—:—'], [Number.NaN, '—:—']])('position %s reads %s', (seconds, text) => {
    expect(positionText(seconds)).toBe(text);
  });
});

describe('rewinding and going forward', () => {
  afterAll(() => {
    Reflect.deleteProperty(globalThis, 'document');
  });
  /** Just enough of an element for the controls: clicks, attributes and a disabled flag. */
  const fakeElement = () => {
    const listeners = new Map<string, () => void>();
    return {
      hidden: false, disabled: false, textContent: '', attributes: new Map<string, string>(),
      addEventListener: (type: string, listener: () => void) => void listeners.set(type, listener),
      removeEventListener: (type: string) => void listeners.delete(type),
      setAttribute(name: string, value: string) {
        this.attributes.set(name, value);
      },
      focus: () => undefined,
      click: () => listeners.get('click')?.(),
    };
  };

  async function setUp(position: number | null, answer: { ok: true } | { ok: false; reason: 'out-of-range' | 'superseded' | 'unavailable' } = { ok: true }) {
    Object.assign(globalThis, { document: { activeElement: null, addEventListener: () => undefined, removeEventListener: () => undefined } });
    const { VodTransport } = await import('./vod_transport');
    const elements = { transport: fakeElement(), rewind: fakeElement(), position: fakeElement(), forward: fakeElement(), fallback: () => null };
    const seeks: number[] = [];
    const notices: string[] = [];
    let now = position;
    const player = {
      snapshot: () => snapshot('playing', archive),
      subscribe: () => () => undefined,
      currentVODposition: () => now,
      async seek(seconds: number) {
        seeks.push(seconds);
        if (answer.ok) now = seconds;
        return answer;
      },
    };
    const transport = new VodTransport(elements as never, player, fakeElement() as never, () => true, (text) => void notices.push(text));
    return { elements, seeks, notices, transport };
  }

  it('rewinds 0:05 to 0:00, where rewinding is no longer offered', async () => {
    const { elements, seeks, transport } = await setUp(5);
    expect([elements.position.textContent, elements.rewind.disabled]).toEqual(['0:05', false]);
    await transport.step(-10);
    expect(seeks).toEqual([0]);
    expect([elements.position.textContent, elements.rewind.disabled, elements.forward.disabled]).toEqual(['0:00', true, false]);
  });

  it.each<['out-of-range' | 'superseded' | 'unavailable', string[]]>([
    ['out-of-range', ['That position is not available in this video yet.']],
    ['unavailable', ['Seeking is not available for this video right now.']],
    ['superseded', []],
  ])('says why a seek was refused (%s)', async (reason, told) => {
    const { seeks, notices, transport } = await setUp(30, { ok: false, reason });
    await transport.step(10);
    expect(seeks).toEqual([40]);
    expect(notices).toEqual(told);
  });

  it('offers neither without a position', async () => {
    const { elements } = await setUp(null);
    expect([elements.position.textContent, elements.rewind.disabled, elements.forward.disabled]).toEqual(['—:—', true, true]);
  });
});
