import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccountMetadata } from '../native/account_replies';
import { mountAccountPicker } from './account_picker';

interface FakeOption { value: string; textContent: string; selected: boolean; disabled: boolean }

// Just enough of the picker's elements: unit tests run without a DOM.
class FakeControl {
  hidden = true;
  value = '';
  options: FakeOption[] = [];
  readonly dataset: Record<string, string> = {};
  readonly attributes = new Map<string, string>();
  private readonly listeners = new Map<string, () => void>();
  setAttribute(name: string, value: string) { this.attributes.set(name, value); }
  addEventListener(type: string, listener: () => void) { this.listeners.set(type, listener); }
  removeEventListener(type: string) { this.listeners.delete(type); }
  replaceChildren(...options: FakeOption[]) {
    this.options = options;
    this.value = options.find((option) => option.selected)?.value ?? '';
  }
  fire(type: string) { this.listeners.get(type)?.(); }
}

beforeEach(() => vi.stubGlobal('document', { createElement: () => ({ value: '', textContent: '', selected: false, disabled: false }) }));
afterEach(() => vi.unstubAllGlobals());

const account = (id: string, name: string, more: Partial<AccountMetadata> = {}): AccountMetadata => ({
  schemaVersion: 1, id, name, kind: 'xtream', serverOrigin: 'http://provider.example', allowHttp: true, revision: '1', requiresSignIn: false,
  ...more,
});
const LINK = account('a'.repeat(32), 'Link TV');
const PANEL = account('b'.repeat(32), 'Panel TV');
const SIGNED_OUT = account('c'.repeat(32), 'Old TV', { requiresSignIn: true });

function mount(saved: AccountMetadata[], list = vi.fn(async () => saved.map((entry) => ({ ...entry })))) {
  const elements = { free: new FakeControl(), paid: new FakeControl(), holder: new FakeControl(), select: new FakeControl(), guide: new FakeControl() };
  let shown: AccountMetadata | null = null;
  const chosen: Array<string | null> = [];
  const openAccountSettings = vi.fn();
  const stopPlayback = vi.fn(async () => undefined);
  const picker = mountAccountPicker(elements as unknown as Parameters<typeof mountAccountPicker>[0], {
    available: () => true,
    list,
    choose: async (next) => {
      chosen.push(next?.name ?? null);
      shown = next;
    },
    shown: () => shown,
    notice: vi.fn(),
    openAccountSettings,
    stopPlayback,
  });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const options = () => elements.select.options.map(({ textContent, disabled }) => [textContent, disabled]);
  return { elements, chosen, picker, list, settle, openAccountSettings, stopPlayback, options };
}

describe('account picker', () => {
  it('brings Paid TV back to the account it showed last, the first one when that is gone', async () => {
    const saved = [LINK, PANEL];
    const { elements, chosen, picker, settle } = mount(saved);
    await picker.reload();
    elements.paid.fire('click');
    await settle();
    expect(chosen).toEqual(['Link TV']);
    elements.select.value = PANEL.id;
    elements.select.fire('change');
    await settle();
    expect(elements.select.value).toBe(PANEL.id);

    // Free TV and back: the panel again, not the first saved account.
    elements.free.fire('click');
    await settle();
    expect(elements.holder.hidden).toBe(true);
    elements.paid.fire('click');
    await settle();
    expect(chosen).toEqual(['Link TV', 'Panel TV', null, 'Panel TV']);
    expect(elements.select.value).toBe(PANEL.id);

    // Once the panel is removed, Paid TV falls back to the first saved account.
    elements.free.fire('click');
    await settle();
    saved.splice(1, 1);
    await picker.reload();
    elements.paid.fire('click');
    await settle();
    expect(chosen.at(-1)).toBe('Link TV');
    picker.dispose();
  });

  it('marks an account that needs a sign-in, never chooses it, and shows the picker only for more than one account', async () => {
    const saved = [SIGNED_OUT, PANEL];
    const { elements, chosen, picker, settle, options } = mount(saved);
    await picker.reload();
    expect(elements.paid.hidden).toBe(false);
    expect(options()).toEqual([['Old TV · Sign in again', true], ['Panel TV', false]]);
    elements.paid.fire('click');
    await settle();
    expect(chosen).toEqual(['Panel TV']);
    expect(elements.holder.hidden).toBe(false);
    elements.select.value = SIGNED_OUT.id;
    elements.select.fire('change');
    await settle();
    expect(chosen).toEqual(['Panel TV']);

    // One account: its channels show without a picker.
    saved.splice(0, 1);
    await picker.reload();
    expect(elements.holder.hidden).toBe(true);
    expect(elements.paid.attributes.get('aria-pressed')).toBe('true');
    picker.dispose();
  });

  it('opens Settings at the accounts when no sign-in is usable, also with no account at all', async () => {
    for (const saved of [[], [SIGNED_OUT]]) {
      const { elements, chosen, picker, settle, openAccountSettings } = mount(saved);
      await picker.reload();
      expect(elements.paid.hidden).toBe(false);
      elements.paid.fire('click');
      await settle();
      expect(openAccountSettings).toHaveBeenCalledOnce();
      expect(chosen).toEqual([]);
      picker.dispose();
    }
  });

  it('waits for the account list in flight before choosing', async () => {
    let answer: (accounts: AccountMetadata[]) => void = () => undefined;
    const list = vi.fn(() => new Promise<AccountMetadata[]>((resolve) => { answer = resolve; }));
    const { elements, chosen, picker, settle, openAccountSettings } = mount([], list);
    const reading = picker.reload();
    elements.paid.fire('click');
    await settle();
    expect(chosen).toEqual([]);
    answer([PANEL]);
    await reading;
    await settle();
    expect(chosen).toEqual(['Panel TV']);
    expect(openAccountSettings).not.toHaveBeenCalled();
    picker.dispose();
  });

  it('lets go of the shown account once it needs a sign-in, has another revision or is gone, stopping its channel', async () => {
    const changes: Array<[string, (saved: AccountMetadata[]) => void]> = [
      ['needs a sign-in', (saved) => void (saved[0] = { ...PANEL, requiresSignIn: true })],
      ['another revision', (saved) => void (saved[0] = { ...PANEL, revision: '2' })],
      ['removed', (saved) => void saved.splice(0, 1)],
    ];
    for (const [name, change] of changes) {
      const saved = [PANEL];
      const { elements, chosen, picker, settle, stopPlayback } = mount(saved);
      await picker.reload();
      elements.paid.fire('click');
      await settle();
      await picker.reload();
      expect(chosen, name).toEqual(['Panel TV']);
      change(saved);
      await picker.reload();
      expect(chosen, name).toEqual(['Panel TV', null]);
      expect(stopPlayback, name).toHaveBeenCalledWith(expect.objectContaining({ id: PANEL.id }));
      expect(elements.paid.attributes.get('aria-pressed'), name).toBe('false');
      picker.dispose();
    }
  });

  it('names the guide of the library shown', async () => {
    const { elements, picker, settle } = mount([PANEL]);
    await picker.reload();
    expect([elements.guide.attributes.get('aria-label'), elements.guide.dataset['library']]).toEqual(['Free TV guide', 'free']);
    elements.paid.fire('click');
    await settle();
    expect([elements.guide.attributes.get('aria-label'), elements.guide.dataset['library']]).toEqual(['Paid TV guide', 'paid']);
    elements.free.fire('click');
    await settle();
    expect(elements.guide.dataset['library']).toBe('free');
    picker.dispose();
  });
});
