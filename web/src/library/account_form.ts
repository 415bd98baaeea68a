// The sign-in form's rules without its elements: what the typed values make of a save request,
// the message that keeps an HTTP address from being sent unticked, and the playlist-link hint.
import type { AccountMetadata, AccountSaveRequest } from './accounts_client';

export type FormKind = 'xtream' | 'playlist';

/** What the form holds when it is submitted. The values are never kept past the save. */
export interface FormValues {
  name: string;
  kind: FormKind;
  address: string;
  username: string;
  password: string;
  allowHttp: boolean;
}

export const FORM_TEXT = {
  titleNew: 'Add an account',
  titleUpdate: 'Update sign-in',
  guidanceNew: 'Enter the address exactly as your provider gave it, including any port. Saving does not import channels; use Refresh channels next.',
  guidanceUpdate: 'Re-enter the complete sign-in to update this account. Saved credentials are never shown.',
  httpUnticked: 'This address uses HTTP. Tick the HTTP box below to allow this provider.',
  playlistHint: 'This looks like a playlist link. Choose "Private playlist" above; your link is kept.',
  httpBox: 'This provider only works over HTTP (not encrypted). Your sign-in is sent unprotected.',
  saving: 'Saving sign-in on this device…',
  saved: 'Sign-in saved. Refresh channels when you are ready. No channels were imported by this save.',
  savedCleanup: 'Sign-in saved. Device cleanup will finish later. Refresh channels when you are ready.',
  failed: 'This account request could not finish. Check the sign-in and HTTPS address, then try again.',
} as const;

/** The address field's own validity message: empty when the address may be sent. */
export function addressMessage(address: string, allowHttp: boolean): string {
  return /^http:\/\//i.test(address) && !allowHttp ? FORM_TEXT.httpUnticked : '';
}

/** True when an Xtream address looks like the provider's playlist link. */
export function looksLikePlaylistLink(kind: FormKind, address: string): boolean {
  return kind === 'xtream' && address.includes('get.php?') && address.includes('username=');
}

/** The values a form opens with: empty for a new account, the public fields of one being updated. */
export function initialValues(account: AccountMetadata | undefined): FormValues {
  return {
    name: account?.name ?? '',
    kind: account?.kind ?? 'xtream',
    address: '',
    username: '',
    password: '',
    allowHttp: account?.allowHttp ?? false,
  };
}

/** The save request the values make; the name travels as typed (the core trims it). */
export function saveRequest(values: FormValues, account: AccountMetadata | undefined): AccountSaveRequest {
  const replacing = account ? { accountId: account.id, expectedRevision: account.revision } : {};
  const common = { schemaVersion: 1 as const, name: values.name, allowHttp: values.allowHttp, ...replacing };
  return values.kind === 'xtream'
    ? { ...common, kind: 'xtream', serverUrl: values.address, username: values.username, password: values.password }
    : { ...common, kind: 'playlist', playlistUrl: values.address };
}
