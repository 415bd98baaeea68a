// The account guide client: the provider guide's status, its channels, the channels with
// listings in a window and one channel's programmes, and the refresh that downloads it again.
// Every request names the account; the scoped reads (PPV, sports, watched) are checked before
// they are sent, since the core would only answer them with a failure code.
import { requestNative, type NativeBridge } from '../native/bridge';
import { isAccountId, isAccountRevision } from '../native/account_replies';
import {
  ACCOUNT_GUIDE_INVALID,
  type AccountGuideChannel,
  type AccountGuideListed,
  type AccountGuideProgram,
  type AccountGuidePrograms,
  type AccountGuideRequest,
  type AccountGuideStatus,
} from '../native/account_guide_replies';
import { checkScope, type SportsScope } from './sports_vocabulary';

export type { AccountGuideChannel, AccountGuideListed, AccountGuideProgram, AccountGuidePrograms, AccountGuideStatus };
export { ACCOUNT_GUIDE_INVALID };

export const ACCOUNT_GUIDE_NOT_INSTALLED = 'The Paid TV guide requires the installed application.';
const NOT_FINISHED = 'The Paid TV guide could not finish.';

/** A failure the core answered, with its code for the page's explanations. */
export class AccountGuideError extends Error {
  constructor(readonly code: string) {
    super(NOT_FINISHED);
    this.name = 'AccountGuideError';
  }
}

export interface GuideAccount {
  id: string;
  revision: string;
}

/** The watched scope: the history's channel ids, and whether adult channels stay hidden. */
export interface WatchedScope {
  ids: readonly string[];
  hideAdult: boolean;
}

export const WATCHED_SCOPE_INVALID = 'The watched guide scope is invalid.';

function checkWatched(scope: WatchedScope): WatchedScope {
  const fits = typeof scope === 'object' && scope !== null && Object.keys(scope).every((key) => key === 'ids' || key === 'hideAdult') &&
    Array.isArray(scope.ids) && scope.ids.every((id) => typeof id === 'string' && id !== '') && typeof scope.hideAdult === 'boolean';
  if (!fits) throw new Error(WATCHED_SCOPE_INVALID);
  return scope;
}

export interface ListedAsk {
  fromMs: number;
  toMs: number;
  search: string;
  sports?: SportsScope | undefined;
  ppv?: boolean | undefined;
  watched?: WatchedScope | undefined;
}

export interface ProgramsAsk {
  epgId: string;
  fromMs: number;
  toMs: number;
  limit: number;
  after?: { startMs: number; ordinal: number } | undefined;
  ppv?: boolean | undefined;
  channelId?: string | undefined;
  sports?: SportsScope | undefined;
  search?: string | undefined;
  watched?: WatchedScope | undefined;
}

type GuideCommand =
  | 'refresh_iptv_account_guide' | 'read_iptv_account_guide_status' | 'read_iptv_account_guide_channels'
  | 'read_iptv_account_guide_listed' | 'read_iptv_account_guide_programs';

const scopedFields = (sports: SportsScope | undefined, watched: WatchedScope | undefined, search: string) => ({
  ...(sports ? { sports: checkScope(sports, search) as unknown as Record<string, unknown> } : {}),
  ...(watched ? { historyIds: [...checkWatched(watched).ids], hideAdult: watched.hideAdult } : {}),
});

export class AccountGuideClient {
  /** `bridge` is undefined outside the installed application. */
  constructor(private readonly bridge: NativeBridge | undefined) {}

  refresh(account: GuideAccount, signal?: AbortSignal, options: { automatic?: boolean } = {}): Promise<AccountGuideStatus> {
    if (!isAccountRevision(account.revision)) return Promise.reject(new Error(ACCOUNT_GUIDE_INVALID));
    return this.call('refresh_iptv_account_guide', account, {
      expectedRevision: account.revision, ...(options.automatic ? { automatic: true } : {}),
    }, signal, true);
  }

  status(account: GuideAccount, signal?: AbortSignal): Promise<AccountGuideStatus | null> {
    return this.call('read_iptv_account_guide_status', account, {}, signal);
  }

  channels(account: GuideAccount, signal?: AbortSignal): Promise<AccountGuideChannel[]> {
    return this.call('read_iptv_account_guide_channels', account, {}, signal);
  }

  listed(account: GuideAccount, ask: ListedAsk, signal?: AbortSignal): Promise<AccountGuideListed> {
    if (ask.ppv && ask.watched) return Promise.reject(new Error(WATCHED_SCOPE_INVALID));
    return this.ask('read_iptv_account_guide_listed', account, () => ({
      fromMs: ask.fromMs, toMs: ask.toMs, search: ask.search, ...(ask.ppv ? { ppv: true } : {}), ...scopedFields(ask.sports, ask.watched, ask.search),
    }), signal);
  }

  programs(account: GuideAccount, ask: ProgramsAsk, signal?: AbortSignal): Promise<AccountGuidePrograms> {
    const scoped = ask.ppv || ask.sports !== undefined || ask.watched !== undefined;
    if ((scoped && ask.channelId === undefined) || (ask.watched && (ask.ppv || !ask.watched.ids.includes(ask.channelId!)))) {
      return Promise.reject(new Error(WATCHED_SCOPE_INVALID));
    }
    return this.ask('read_iptv_account_guide_programs', account, () => ({
      epgId: ask.epgId, fromMs: ask.fromMs, toMs: ask.toMs, limit: ask.limit,
      ...(ask.ppv ? { ppv: true } : {}),
      ...(ask.sports ? { search: ask.search ?? '' } : ask.search ? { search: ask.search } : {}),
      ...scopedFields(ask.sports, ask.watched, ask.search ?? ''),
      ...(ask.channelId !== undefined ? { channelId: ask.channelId } : {}),
      ...(ask.after ? { afterStartMs: ask.after.startMs, afterOrdinal: ask.after.ordinal } : {}),
    }), signal);
  }

  // The fields are built inside the promise so a scope that fails its check rejects the call.
  private async ask<K extends GuideCommand>(command: K, account: GuideAccount, fields: () => Partial<AccountGuideRequest>, signal?: AbortSignal) {
    return this.call(command, account, fields(), signal);
  }

  private async call<K extends GuideCommand>(
    command: K, account: GuideAccount, fields: Partial<AccountGuideRequest>, signal: AbortSignal | undefined, durable = false,
  ) {
    const bridge = this.bridge;
    if (!bridge) throw new Error(ACCOUNT_GUIDE_NOT_INSTALLED);
    if (!isAccountId(account.id)) throw new Error(ACCOUNT_GUIDE_INVALID);
    const request: AccountGuideRequest = { schemaVersion: 1, accountId: account.id, ...fields };
    return requestNative(bridge, command, { request } as never, {
      ...(durable ? { durable: true } : {}),
      ...(signal ? { signal } : {}),
      failure: (reason: unknown): never => {
        throw new AccountGuideError(typeof reason === 'string' ? reason : '');
      },
    });
  }
}
