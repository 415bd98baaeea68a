import { describe, expect, it } from 'vitest';
import type { AccountMetadata } from '../native/account_replies';
import type { BrowseState } from './browse_state';
import { checkedTabState, DEFAULT_BROWSE, FILTER_INVALID, LibraryTabs, SWITCH_REPLACED, TAB_INVALID } from './library_tabs';

const account = (id: string): AccountMetadata => ({
  schemaVersion: 1, id: id.repeat(32), name: id, kind: 'xtream', serverOrigin: 'http://provider.example', allowHttp: true, revision: '1',
  requiresSignIn: false,
});
const state = (query: string, extra: Partial<BrowseState> = {}): BrowseState =>
  ({ filter: 'all', query, sportsFacet: {}, geography: {}, sort: 'source', ...extra });

/** The list as the tabs see it: what it shows, and every account selected in the browser. */
function host(options: { fail?: (account: AccountMetadata | null) => boolean; hold?: Promise<void> } = {}) {
  const shown = { state: state('free search', { filter: 'unresponsive' }) };
  const selected: Array<string | null> = [];
  return {
    shown,
    selected,
    tabs: new LibraryTabs({
      capture: () => structuredClone(shown.state),
      restore: (next) => (shown.state = next),
      async select(picked) {
        selected.push(picked?.name ?? null);
        await options.hold;
        if (options.fail?.(picked)) throw new Error('The account could not be read.');
      },
    }),
  };
}

describe('library tab state', () => {
  it('keeps each tab\'s browse state across switches, the paid one starting from the default', async () => {
    const { tabs, shown } = host();
    await tabs.selectAccountScope(account('a'));
    expect([tabs.current, shown.state]).toEqual(['paid', DEFAULT_BROWSE]);
    shown.state = state('paid search', { filter: 'news' });
    await tabs.selectAccountScope(account('b'));
    expect(shown.state.query).toBe('paid search'); // another account, the same tab
    await tabs.selectAccountScope(null);
    expect([tabs.current, shown.state.query, shown.state.filter]).toEqual(['free', 'free search', 'unresponsive']);
    await tabs.selectAccountScope(account('a'));
    expect([shown.state.query, shown.state.filter]).toEqual(['paid search', 'news']);
  });

  it('ends an older switch with "Library selection replaced."', async () => {
    let release!: () => void;
    const { tabs, selected } = host({ hold: new Promise((resolve) => (release = resolve)) });
    const older = tabs.selectAccountScope(account('a'));
    const newer = tabs.selectAccountScope(account('b'));
    release();
    await expect(older).rejects.toThrow(SWITCH_REPLACED);
    await newer;
    expect(tabs.selectedAccount?.name).toBe('b');
    expect(selected).toEqual(['a', 'b']);
  });

  it('selects the previous account again and restores its state when a switch fails', async () => {
    const { tabs, shown, selected } = host({ fail: (picked) => picked?.name === 'b' });
    await tabs.selectAccountScope(account('a'));
    shown.state = state('kept');
    await expect(tabs.selectAccountScope(null)).resolves.toBeUndefined();
    await tabs.selectAccountScope(account('a'));
    await expect(tabs.selectAccountScope(account('b'))).rejects.toThrow('The account could not be read.');
    expect(tabs.selectedAccount?.name).toBe('a');
    expect(selected.slice(-2)).toEqual(['b', 'a']);
    expect(shown.state.query).toBe('kept');
  });

  it.each([
    ['an unknown tab', 'guide', state(''), TAB_INVALID],
    ['an unknown filter', 'free', state('', { filter: 'radio' as never }), FILTER_INVALID],
    ['"not responding" for an account', 'paid', state('', { filter: 'unresponsive' }), FILTER_INVALID],
  ])('refuses %s', (_name, tab, saved, text) => {
    expect(() => checkedTabState(tab, saved)).toThrow(text);
  });
});
