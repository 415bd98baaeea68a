// The provider accounts client: lists the saved accounts' public metadata, saves or replaces a
// sign-in, removes one and imports an account's channels. Requests are checked before they leave
// and each receipt is compared with what was asked; credentials are only ever passed through.
import { requestNative, type NativeBridge } from '../native/bridge';
import {
  ACCOUNT_CATALOG_INVALID,
  ACCOUNT_INVALID,
  ACCOUNT_NAME_BYTES,
  accountOrigin,
  isAccountId,
  isAccountRevision,
  type AccountMetadata,
  type AccountRefreshReceipt,
  type AccountRemoveReceipt,
  type AccountSaveReceipt,
  type AccountSaveRequest,
} from '../native/account_replies';
import { boundedText, utf8Length } from '../native/reply_checks';

export type { AccountMetadata, AccountRefreshReceipt, AccountRemoveReceipt, AccountSaveReceipt, AccountSaveRequest };

export const SIGN_IN_NOT_INSTALLED = 'Account sign-in requires the installed application.';
export const CHANNELS_NOT_INSTALLED = 'Account channels require the installed application.';

const CREDENTIAL_BYTES = 2048;
const MAX_REVISION = 9223372036854775807n;
const CONTROL = /[\u0000-\u001f\u007f]/;

const isCredential = (value: unknown): value is string => {
  if (typeof value !== 'string' || value === '' || CONTROL.test(value)) return false;
  const bytes = utf8Length(value);
  return bytes !== undefined && bytes <= CREDENTIAL_BYTES;
};

const SAVE_KEYS: Record<AccountSaveRequest['kind'], readonly string[]> = {
  xtream: ['schemaVersion', 'name', 'kind', 'allowHttp', 'serverUrl', 'username', 'password', 'accountId', 'expectedRevision'],
  playlist: ['schemaVersion', 'name', 'kind', 'allowHttp', 'playlistUrl', 'accountId', 'expectedRevision'],
};

/** The origin the saved account will carry; undefined when the request breaks a rule. */
export function saveRequestOrigin(request: AccountSaveRequest): string | undefined {
  if (request.schemaVersion !== 1 || typeof request.allowHttp !== 'boolean') return undefined;
  const keys = SAVE_KEYS[request.kind];
  if (!keys || Object.keys(request).some((key) => !keys.includes(key))) return undefined;
  if (!boundedText(request.name, ACCOUNT_NAME_BYTES) || CONTROL.test(request.name)) return undefined;
  const replacing = request.accountId !== undefined || request.expectedRevision !== undefined;
  if (replacing && !(isAccountId(request.accountId) && isAccountRevision(request.expectedRevision) &&
    BigInt(request.expectedRevision) < MAX_REVISION)) return undefined;
  if (request.kind === 'xtream') {
    if (!isCredential(request.username) || !isCredential(request.password)) return undefined;
    return accountOrigin(request.serverUrl, request.allowHttp);
  }
  return accountOrigin(request.playlistUrl, request.allowHttp);
}

/** The save receipt when it describes the account the request asked for; throws otherwise. */
export function matchSaveReceipt(request: AccountSaveRequest, origin: string, receipt: AccountSaveReceipt): AccountSaveReceipt {
  const saved = receipt.metadata;
  const expectedRevision = request.expectedRevision === undefined ? '1' : (BigInt(request.expectedRevision) + 1n).toString();
  const matches = saved.kind === request.kind && saved.name === request.name.trim() && saved.serverOrigin === origin &&
    saved.allowHttp === request.allowHttp && !saved.requiresSignIn && saved.revision === expectedRevision &&
    (request.accountId === undefined || saved.id === request.accountId);
  if (!matches) throw new Error(ACCOUNT_INVALID);
  return receipt;
}

const reference = (accountId: string, expectedRevision: string) => ({ schemaVersion: 1 as const, accountId, expectedRevision });

export class AccountsClient {
  /** `bridge` is undefined outside the installed application. */
  constructor(private readonly bridge: NativeBridge | undefined) {}

  list(signal?: AbortSignal): Promise<AccountMetadata[]> {
    return this.call('list_iptv_accounts', {}, SIGN_IN_NOT_INSTALLED, false, signal);
  }

  save(request: AccountSaveRequest, signal?: AbortSignal): Promise<AccountSaveReceipt> {
    const origin = saveRequestOrigin(request);
    if (origin === undefined) return Promise.reject(new Error(ACCOUNT_INVALID));
    return this.call('save_iptv_account', { request }, SIGN_IN_NOT_INSTALLED, true, signal)
      .then((receipt) => matchSaveReceipt(request, origin, receipt));
  }

  remove(request: { accountId: string; expectedRevision: string }, signal?: AbortSignal): Promise<AccountRemoveReceipt> {
    if (!isAccountId(request.accountId) || !isAccountRevision(request.expectedRevision)) return Promise.reject(new Error(ACCOUNT_INVALID));
    return this.call('remove_iptv_account', { request: reference(request.accountId, request.expectedRevision) },
      SIGN_IN_NOT_INSTALLED, true, signal);
  }

  refresh(account: AccountMetadata, signal?: AbortSignal): Promise<AccountRefreshReceipt> {
    if (!isAccountId(account.id) || !isAccountRevision(account.revision)) return Promise.reject(new Error(ACCOUNT_CATALOG_INVALID));
    return this.call('refresh_iptv_account', { request: reference(account.id, account.revision) },
      CHANNELS_NOT_INSTALLED, true, signal);
  }

  private async call<K extends 'list_iptv_accounts' | 'save_iptv_account' | 'remove_iptv_account' | 'refresh_iptv_account'>(
    command: K,
    args: K extends 'list_iptv_accounts' ? Record<string, never> : { request: unknown },
    notInstalled: string,
    durable: boolean,
    signal: AbortSignal | undefined,
  ) {
    const bridge = this.bridge;
    if (!bridge) throw new Error(notInstalled);
    // A refused reply throws its own text; an answered failure code becomes an account error.
    return requestNative(bridge, command, args as never, {
      durable,
      ...(signal ? { signal } : {}),
      failure: (reason: unknown): never => {
        throw new AccountRequestError(reason);
      },
    });
  }
}

/** The core answered a failure: `code` is its error code when it sent one. */
export class AccountRequestError extends Error {
  readonly code: string | undefined;

  constructor(cause: unknown) {
    super('The account command could not finish.');
    this.name = 'AccountRequestError';
    this.code = typeof cause === 'string' ? cause : undefined;
  }
}
