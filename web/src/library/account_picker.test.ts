import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccountMetadata } from '../native/account_replies';
import { mountAccountPicker } from './account_picker';

// Just enough of the picker's elements: unit tests run without a DOM.
class FakeControl {
  hidden = false;
  value = '';
  options: Array<{ value: string; selected: boolean }> = [];
  readonly attributes = new Map<string, string>();
  private readonly listeners = new Map<string, () => void>();
  setAttribute(name: string, value: string) { this.attributes.set(name, value); }
  addEventListener(type: string, listener: () => void) { this.listeners.set(type, listener); }
  removeEventListener(type: string) { this.listeners.delete(type); }
  replaceChildren(...options: Array<{ value: string; selected: boolean }>) {
    this.options = options;
    this.value = options.find((option) => option.selected)?.value ?? '';
  }
  fire(type: string) { this.listeners.get(type)?.(); }
}

beforeEach(() => vi.stubGlobal('document', { createElement: () => ({ value: '', textContent: '', selected: false }) }));
afterEach(() => vi.unstubAllGlobals());

const account = (id: string, name: string): AccountMetadata => ({
  schemaVersion: 1, id, name, kind: 'xtream', serverOrigin: 'http://provider.example', allowHttp: true, revision: '1', requiresSignIn: false,
});
const LINK = account('a'.repeat(32), 'Link TV');
const PANEL = account('b'.repeat(32), 'Panel TV');

function mount(saved: AccountMetadata[]) {
  const elements = { free: new FakeControl(), paid: new FakeControl(), holder: new FakeControl(), select: new FakeControl() };
  let shown: AccountMetadata | null = null;
  const chosen: Array<string | null> = [];
  const list = vi.fn(async () => saved);
  const picker = mountAccountPicker(elements as unknown as Parameters<typeof mountAccountPicker>[0], {
    available: () => true,
    list,
    choose: async (next) => {
      chosen.push(next?.name ?? null);
      shown = next;
    },
    shown: () => shown,
    notice: vi.fn(),
  });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { elements, chosen, picker, list, settle };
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
});
