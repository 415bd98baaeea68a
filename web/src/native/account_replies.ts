// Replies of the provider account commands: the saved accounts' public metadata, and the receipts
// of a save, a removal and a channel refresh. The core never returns a credential; a reply that
// carries anything beyond these members is refused.
import { boundedText, exactRecord, isRevisionText, utf8Length } from './reply_checks';

export const ACCOUNT_INVALID = 'The account request or response is invalid.';
export const ACCOUNT_CATALOG_INVALID = 'The account catalog request or response is invalid.';

export const MAX_ACCOUNTS = 64;
export const ACCOUNT_NAME_BYTES = 160;
export const ADDRESS_BYTES = 12_288;
export const MAX_ACCOUNT_CHANNELS = 100_000;

export type AccountKind = 'xtream' | 'playlist';

export interface AccountMetadata {
  schemaVersion: 1;
  id: string;
  name: string;
  kind: AccountKind;
  serverOrigin: string;
  allowHttp: boolean;
  revision: string;
  requiresSignIn: boolean;
}

export interface AccountSaveReceipt {
  schemaVersion: 1;
  committed: true;
  metadata: AccountMetadata;
  cleanupPending: boolean;
}

export interface AccountRemoveReceipt {
  schemaVersion: 1;
  committed: true;
  cleanupPending: boolean;
}

export interface AccountRefreshReceipt {
  schemaVersion: 1;
  committed: true;
  accountId: string;
  accountRevision: string;
  mediaRevision: string;
  channels: number;
  skipped?: number;
  cleanupPending: boolean;
}

const CONTROL = /[\u0000-\u001f\u007f]/;

export const isAccountId = (value: unknown): value is string => typeof value === 'string' && /^[0-9a-f]{32}$/.test(value);

/** A revision of a stored account: "1" or more. */
export const isAccountRevision = (value: unknown): value is string => isRevisionText(value) && value !== '0';

/** A name as the core stores it: trimmed, not blank, at most 160 bytes, no control character. */
export function isAccountName(value: unknown): value is string {
  return boundedText(value, ACCOUNT_NAME_BYTES) && !CONTROL.test(value) && value === value.trim();
}

/** Text that fits `maxBytes` without control characters and without surrounding spaces. */
export function isPlainAddressText(value: unknown, maxBytes = ADDRESS_BYTES): value is string {
  if (typeof value !== 'string' || value === '' || CONTROL.test(value) || value !== value.trim()) return false;
  const bytes = utf8Length(value);
  return bytes !== undefined && bytes <= maxBytes;
}

/** The origin of an address the account policy admits ("https:", or "http:" when allowed); else undefined. */
export function accountOrigin(address: unknown, allowHttp: boolean): string | undefined {
  if (!isPlainAddressText(address) || address.includes('#')) return undefined;
  let parsed: URL;
  try {
    parsed = new URL(address);
  } catch {
    return undefined;
  }
  const scheme = parsed.protocol;
  if (scheme !== 'https:' && !(allowHttp && scheme === 'http:')) return undefined;
  if (parsed.hostname === '' || parsed.username !== '' || parsed.password !== '') return undefined;
  // "user@host" with an empty user name and password still names credentials.
  if (/^[a-z]+:\/\/[^/?]*@/i.test(address)) return undefined;
  return parsed.origin;
}

function isMetadata(value: unknown): value is AccountMetadata {
  if (!exactRecord(value, ['schemaVersion', 'id', 'name', 'kind', 'serverOrigin', 'allowHttp', 'revision', 'requiresSignIn'])) return false;
  const allowHttp = value['allowHttp'];
  return value['schemaVersion'] === 1 && isAccountId(value['id']) && isAccountName(value['name']) &&
    (value['kind'] === 'xtream' || value['kind'] === 'playlist') && typeof allowHttp === 'boolean' &&
    accountOrigin(value['serverOrigin'], allowHttp) === value['serverOrigin'] &&
    isAccountRevision(value['revision']) && typeof value['requiresSignIn'] === 'boolean';
}

function invalid(message: string): never {
  throw new Error(message);
}

/** One account's metadata; throws the account failure text otherwise. */
export function readAccountMetadata(value: unknown): AccountMetadata {
  return isMetadata(value) ? value : invalid(ACCOUNT_INVALID);
}

/** The saved accounts: at most 64, each id once. */
export function readAccountList(value: unknown): AccountMetadata[] {
  if (!Array.isArray(value) || value.length > MAX_ACCOUNTS) invalid(ACCOUNT_INVALID);
  const accounts = value.map(readAccountMetadata);
  if (new Set(accounts.map((account) => account.id)).size !== accounts.length) invalid(ACCOUNT_INVALID);
  return accounts;
}

export function readSaveReceipt(value: unknown): AccountSaveReceipt {
  if (!exactRecord(value, ['schemaVersion', 'committed', 'metadata', 'cleanupPending']) || value['schemaVersion'] !== 1 ||
    value['committed'] !== true || typeof value['cleanupPending'] !== 'boolean') invalid(ACCOUNT_INVALID);
  readAccountMetadata(value['metadata']);
  return value as unknown as AccountSaveReceipt;
}

export function readRemoveReceipt(value: unknown): AccountRemoveReceipt {
  if (!exactRecord(value, ['schemaVersion', 'committed', 'cleanupPending']) || value['schemaVersion'] !== 1 ||
    value['committed'] !== true || typeof value['cleanupPending'] !== 'boolean') invalid(ACCOUNT_INVALID);
  return value as unknown as AccountRemoveReceipt;
}

const isCount = (value: unknown): value is number =>
  typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 && value <= MAX_ACCOUNT_CHANNELS;

/** A refresh receipt for the account and revision the request named. */
export function readRefreshReceipt(value: unknown, request: { accountId: string; expectedRevision: string }): AccountRefreshReceipt {
  const fits = exactRecord(value,
    ['schemaVersion', 'committed', 'accountId', 'accountRevision', 'mediaRevision', 'channels', 'cleanupPending'], ['skipped']) &&
    value['schemaVersion'] === 1 && value['committed'] === true && value['accountId'] === request.accountId &&
    value['accountRevision'] === request.expectedRevision && isRevisionText(value['mediaRevision']) &&
    isCount(value['channels']) && (value['skipped'] === undefined || isCount(value['skipped'])) &&
    typeof value['cleanupPending'] === 'boolean';
  return fits ? (value as unknown as AccountRefreshReceipt) : invalid(ACCOUNT_CATALOG_INVALID);
}

/** The request of `save_iptv_account`: a new sign-in, or one replacing an account's. */
export type AccountSaveRequest = {
  schemaVersion: 1;
  name: string;
  allowHttp: boolean;
  accountId?: string;
  expectedRevision?: string;
} & ({ kind: 'xtream'; serverUrl: string; username: string; password: string } | { kind: 'playlist'; playlistUrl: string });

/** The request of a removal or a refresh: the account and the revision the caller saw. */
export interface AccountReference {
  schemaVersion: 1;
  accountId: string;
  expectedRevision: string;
}
