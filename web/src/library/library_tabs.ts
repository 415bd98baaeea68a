// The Free TV / Paid TV switch of the live library: the saved accounts' picker, the account
// selected in the account browser, and each tab's browse state kept while the other one shows.
// A newer switch ends an older one; a switch that fails after the account changed selects the
// previous account again and takes its browse state back.
import type { AccountMetadata } from '../native/account_replies';
import type { BrowseState } from './browse_state';
import { FILTERS } from './catalog_query';

export type LibraryTab = 'free' | 'paid';

export const SWITCH_REPLACED = 'Library selection replaced.';
export const TAB_INVALID = 'Live TV browsing tab is invalid.';
export const FILTER_INVALID = 'Live TV browsing filter is invalid.';

/** The state a tab starts with: every channel, no search, no narrowing, source order. */
export const DEFAULT_BROWSE: BrowseState = { filter: 'all', query: '', sportsFacet: {}, geography: {}, sort: 'source' };

/** A browse state kept for a tab, checked before it is taken back. */
export function checkedTabState(tab: unknown, state: BrowseState): BrowseState {
  if (tab !== 'free' && tab !== 'paid') throw new Error(TAB_INVALID);
  if (!FILTERS.includes(state.filter) || (tab === 'paid' && state.filter === 'unresponsive')) throw new Error(FILTER_INVALID);
  return structuredClone(state);
}

export interface TabHost {
  /** The browse state shown now (with the live search text). */
  capture(): BrowseState;
  /** Shows `state` in the search field, chips and location panel, and redraws the list. */
  restore(state: BrowseState): void;
  /** Selects an account in the account browser (null: the free library). */
  select(account: AccountMetadata | null): Promise<void>;
}

/** Keeps which tab shows and the browse state of the other one. */
export class LibraryTabs {
  private tab: LibraryTab = 'free';
  private account: AccountMetadata | null = null;
  private readonly saved: Partial<Record<LibraryTab, BrowseState>> = {};
  private switching: AbortController | null = null;

  constructor(private readonly host: TabHost) {}

  get current(): LibraryTab {
    return this.tab;
  }

  get selectedAccount(): AccountMetadata | null {
    return this.account;
  }

  /** Shows the free library (null) or `account`; rejects with an abort error when replaced. */
  async selectAccountScope(account: AccountMetadata | null, signal?: AbortSignal): Promise<void> {
    this.switching?.abort(new DOMException(SWITCH_REPLACED, 'AbortError'));
    const own = new AbortController();
    this.switching = own;
    const aborted = () => own.signal.aborted || signal?.aborted === true;
    const from = this.tab;
    const to: LibraryTab = account ? 'paid' : 'free';
    const previous = this.account;
    if (from !== to) this.saved[from] = checkedTabState(from, this.host.capture());
    const restoreTarget = from !== to ? checkedTabState(to, this.saved[to] ?? DEFAULT_BROWSE) : null;
    try {
      await this.host.select(account);
      if (aborted()) throw new DOMException(SWITCH_REPLACED, 'AbortError');
    } catch (error) {
      if (this.switching === own) {
        // The account changed but the switch did not finish: the previous one comes back.
        await this.host.select(previous).catch(() => undefined);
        if (from !== to) this.host.restore(checkedTabState(from, this.saved[from] ?? DEFAULT_BROWSE));
        this.switching = null;
      }
      throw error;
    }
    this.tab = to;
    this.account = account;
    if (restoreTarget) this.host.restore(restoreTarget);
    if (this.switching === own) this.switching = null;
  }
}
