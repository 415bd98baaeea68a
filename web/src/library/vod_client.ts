// The on-demand client of a provider account: a section's categories and titles, one title's
// details and a series' episodes, each asked under the account revision the caller shows.
import { requestNative, type NativeBridge } from '../native/bridge';
import { isAccountId, isAccountRevision } from '../native/account_replies';
import {
  isProviderId,
  VOD_INVALID,
  type VodDetailsReply,
  type VodEpisodes,
  type VodList,
  type VodRequest,
  type VodSection,
} from '../native/vod_replies';

export type { VodDetailsReply, VodEpisodes, VodList, VodSection };
export { VOD_INVALID };

export const VOD_FAILED = 'The provider’s on-demand list could not load. Retry or reload the account.';
export const VOD_NOT_INSTALLED = 'On-demand titles require the installed application.';

/** The account a request is fenced to. */
export interface VodAccount {
  id: string;
  revision: string;
}

type VodCommand = 'account_vod_list' | 'account_vod_details' | 'account_series_info';

const isSection = (value: unknown): value is VodSection => value === 'movies' || value === 'series';

export class VodClient {
  /** `bridge` is undefined outside the installed application. */
  constructor(private readonly bridge: NativeBridge | undefined) {}

  list(account: VodAccount, section: VodSection, categoryId: string | null, signal?: AbortSignal): Promise<VodList> {
    const fits = isSection(section) && (categoryId === null || isProviderId(categoryId));
    return this.call('account_vod_list', account, { section, categoryId }, fits, signal);
  }

  details(account: VodAccount, section: VodSection, itemId: string, signal?: AbortSignal): Promise<VodDetailsReply> {
    return this.call('account_vod_details', account, { section, itemId }, isSection(section) && isProviderId(itemId), signal);
  }

  episodes(account: VodAccount, seriesId: string, signal?: AbortSignal): Promise<VodEpisodes> {
    return this.call('account_series_info', account, { seriesId }, isProviderId(seriesId), signal);
  }

  private async call<K extends VodCommand>(
    command: K, account: VodAccount, fields: Omit<VodRequest, 'schemaVersion' | 'accountId' | 'expectedRevision'>,
    fits: boolean, signal: AbortSignal | undefined,
  ) {
    const bridge = this.bridge;
    if (!bridge) throw new Error(VOD_NOT_INSTALLED);
    if (!fits || !isAccountId(account.id) || !isAccountRevision(account.revision)) throw new Error(VOD_INVALID);
    const request: VodRequest = { schemaVersion: 1, accountId: account.id, expectedRevision: account.revision, ...fields };
    // A refused reply throws its read text; a failure the core answered reads as the load failure.
    return requestNative(bridge, command, { request } as never, {
      ...(signal ? { signal } : {}),
      failure: (): never => {
        throw new Error(VOD_FAILED);
      },
    });
  }
}
