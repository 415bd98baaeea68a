// The account channel query client: one page of an account's imported channels, or its country
// summary, with the core's failures turned into the sentences the channel list shows.
import { isReplyRefusal, requestNative, type NativeBridge } from '../native/bridge';
import {
  ACCOUNT_PAGE_INVALID,
  isAccountChannelQuery,
  isPreferenceWrite,
  PREFERENCES_INVALID,
  type AccountChannelPage,
  type AccountChannelQuery,
  type AccountCountries,
  type AccountPreferenceReceipt,
  type AccountPreferenceWrite,
} from '../native/account_channel_replies';
import { CatalogQueryError } from '../native/catalog_page';

export type { AccountChannelPage, AccountChannelQuery, AccountCountries, AccountPreferenceReceipt, AccountPreferenceWrite };

export const BROWSING_NOT_INSTALLED = 'Account channel browsing requires the installed application.';
export const PREFERENCES_NOT_INSTALLED = 'Account channel preferences require the installed application.';
export const NOT_IMPORTED_TEXT = 'This account has no channels yet. Choose Refresh channels in Settings.';
const NOT_FINISHED = 'Native command could not finish.';

/** A failure of the account channel commands; a stale view is the channel window's own error. */
export class AccountQueryError extends Error {
  constructor(readonly code: 'account-not-imported' | 'failed', message: string) {
    super(message);
    this.name = 'AccountQueryError';
  }
}

/** The error a failure code of the account channel commands becomes. */
export function accountQueryFailure(reason: unknown): AccountQueryError | CatalogQueryError {
  const code = typeof reason === 'string' ? reason : '';
  if (code === 'account-guide-revision-conflict') return new CatalogQueryError('view-stale');
  if (code.includes('account-media-not-collected')) return new AccountQueryError('account-not-imported', NOT_IMPORTED_TEXT);
  return new AccountQueryError('failed', NOT_FINISHED);
}

export class AccountChannelsClient {
  /** `bridge` is undefined outside the installed application. */
  constructor(private readonly bridge: NativeBridge | undefined) {}

  query(request: AccountChannelQuery, signal?: AbortSignal): Promise<AccountChannelPage> {
    if (this.bridge && !isAccountChannelQuery(request)) return Promise.reject(new Error(ACCOUNT_PAGE_INVALID));
    return this.call('query_iptv_account_channels', request, signal);
  }

  countries(account: { id: string; revision: string }, hideAdult: boolean, signal?: AbortSignal): Promise<AccountCountries> {
    const request = { schemaVersion: 1 as const, accountId: account.id, expectedAccountRevision: account.revision, hideAdult };
    return this.call('list_iptv_account_countries', request, signal);
  }

  /** Writes one preference change; durable, so an abort still answers what the core committed. */
  writePreference(request: AccountPreferenceWrite, signal?: AbortSignal): Promise<AccountPreferenceReceipt> {
    const bridge = this.bridge;
    if (!bridge) return Promise.reject(new Error(PREFERENCES_NOT_INSTALLED));
    if (!isPreferenceWrite(request)) return Promise.reject(new Error(PREFERENCES_INVALID));
    return requestNative(bridge, 'write_iptv_account_preferences', { request }, {
      durable: true,
      ...(signal ? { signal } : {}),
      failure: (): never => {
        throw new AccountQueryError('failed', NOT_FINISHED);
      },
    });
  }

  private async call<K extends 'query_iptv_account_channels' | 'list_iptv_account_countries'>(command: K, request: unknown, signal?: AbortSignal) {
    const bridge = this.bridge;
    if (!bridge) throw new Error(BROWSING_NOT_INSTALLED);
    try {
      return await requestNative(bridge, command, { request } as never, {
        ...(signal ? { signal } : {}),
        failure: (reason: unknown): never => {
          throw accountQueryFailure(reason);
        },
      });
    } catch (error) {
      if (isReplyRefusal(error) || error instanceof AccountQueryError || error instanceof CatalogQueryError || signal?.aborted) throw error;
      throw new AccountQueryError('failed', NOT_FINISHED);
    }
  }
}
