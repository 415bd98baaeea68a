import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { child, fakeDocument, FakeElement } from './fake_dom';
import { attachVpnIndicator, placeVpnIcon, readVpnStatus } from './vpn';

describe('VPN status reply', () => {
  it.each([
    [{ connected: false }, { connected: false }],
    [{ connected: true }, { connected: true }],
    [{ connected: true, name: 'wg0' }, { connected: true, name: 'wg0' }],
    [{ connected: true, name: '   ' }, null],
    [{ connected: true, name: 'a\u0007b' }, null],
    [{ connected: true, name: 'x'.repeat(65) }, null],
    [{ connected: 'yes' }, null],
    [{ connected: true, name: 'wg0', address: '10.0.0.1' }, null],
    [null, null],
  ])('%j reads as %j', (reply, expected) => {
    if (expected) expect(readVpnStatus(reply)).toEqual(expected);
    else expect(() => readVpnStatus(reply)).toThrow('VPN status reply is invalid.');
  });
});

describe('VPN icon placement', () => {
  const mark = { left: 50, top: 10, width: 100, height: 40 };
  it('sits at the right end of the word mark, sized from its height', () => {
    const placed = placeVpnIcon(mark, { left: 400, top: 8, width: 80, height: 36 });
    expect(placed.size).toBe(15); // 0.37 × 40 = 14.8
    expect(placed.width).toBeCloseTo(13.125);
    // (50 + 75.1 + 400) / 2 = 262.55 beats 50 + 78 + 6.5625 + 2
    expect(placed.left).toBeCloseTo(262.55);
    expect(placed.top).toBe(42);
    expect(placed.hidden).toBe(false);
  });

  it.each([
    ['a close first button', { left: 140, top: 8, width: 80, height: 36 }, true],
    ['a button wrapped below the mark', { left: 400, top: 50, width: 80, height: 36 }, true],
    ['no visible button', null, true],
  ])('hides for %s', (_label, button, hidden) => {
    expect(placeVpnIcon(mark, button).hidden).toBe(hidden);
  });

  // The word mark's box is the word itself: an icon inside it covered its last letters.
  it.each([
    ['a narrow gap after the word', { left: 180, top: 8, width: 80, height: 36 }, false],
    ['no room beside the word (a phone top bar)', { left: 160, top: 8, width: 80, height: 36 }, true],
  ])('never covers the word, with %s', (_label, button, hidden) => {
    const placed = placeVpnIcon(mark, button);
    expect(placed.hidden).toBe(hidden);
    if (!hidden) expect(placed.left - placed.width / 2).toBeGreaterThanOrEqual(mark.left + mark.width);
  });

  it('clamps the size to 13 to 20 pixels', () => {
    const button = { left: 900, top: 0, width: 10, height: 10 };
    expect(placeVpnIcon({ ...mark, height: 20 }, button).size).toBe(13);
    expect(placeVpnIcon({ ...mark, height: 100 }, button).size).toBe(20);
  });
});

describe('VPN indicator', () => {
  let timers: Array<() => void>;
  beforeEach(() => {
    timers = [];
    vi.stubGlobal('document', fakeDocument);
    vi.stubGlobal('window', {
      setInterval: (callback: () => void) => timers.push(callback),
      clearInterval: () => (timers = []),
      addEventListener: () => undefined,
      removeEventListener: () => undefined,
    });
    vi.stubGlobal(
      'ResizeObserver',
      class {
        observe() {}
        disconnect() {}
      },
    );
  });
  afterEach(() => vi.unstubAllGlobals());

  function mount(send: (command: string) => Promise<unknown>) {
    const topbar = new FakeElement('header');
    const mark = child(topbar, 'mark');
    mark.box = { left: 50, top: 10, width: 100, height: 40 };
    const button = child(topbar, 'first', 'button');
    button.box = { left: 400, top: 8, width: 80, height: 36 };
    const remove = attachVpnIndicator({
      topbar: topbar as unknown as HTMLElement,
      mark: mark as unknown as HTMLElement,
      firstButton: () => button as unknown as HTMLElement,
      send,
    });
    const icon = topbar.querySelector('#vpn-status')!;
    return { icon, remove, topbar };
  }

  it('shows what the core answers and drops an answer overtaken by a newer one', async () => {
    const answers: Array<(value: unknown) => void> = [];
    const { icon, remove, topbar } = mount(() => new Promise((resolve) => answers.push(resolve)));
    expect(icon.hidden).toBe(true); // nothing known yet
    timers[0]!(); // the 15-second check
    answers[1]!({ connected: true, name: 'wg0' });
    await Promise.resolve();
    answers[0]!({ connected: false });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(icon.getAttribute('aria-label')).toBe('VPN connected · wg0');
    expect(icon.dataset['state']).toBe('connected');
    expect(icon.getAttribute('role')).toBe('img');
    expect(icon.hidden).toBe(false);
    expect(icon.style['left']).toBe('262.55px');
    remove();
    expect(topbar.querySelector('#vpn-status')).toBeNull();
    expect(timers).toEqual([]);
  });

  it.each([
    [async () => ({ connected: false }), 'off', 'No VPN connected'],
    [async () => ({ connected: true }), 'connected', 'VPN connected'],
    [async () => ({ connected: true, name: '   ' }), 'error', 'VPN status could not be checked'],
    [async () => Promise.reject('not-implemented'), 'error', 'VPN status could not be checked'],
  ])('answer %# shows the %s state', async (send, state, label) => {
    const { icon, remove } = mount(send);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(icon.dataset['state']).toBe(state);
    expect(icon.getAttribute('aria-label')).toBe(label);
    remove();
  });

  it('does not ask while the page is hidden', async () => {
    fakeDocument.visibilityState = 'hidden';
    const send = vi.fn(async () => ({ connected: false }));
    const { remove } = mount(send);
    timers[0]!();
    expect(send).not.toHaveBeenCalled();
    fakeDocument.visibilityState = 'visible';
    fakeDocument.dispatch('visibilitychange');
    expect(send).toHaveBeenCalledTimes(1);
    remove();
  });
});
