// The self-update's replies (check, download, install) and the support page's, each held to its
// form; a reply that is not is refused with the code the updates view shows for it.
import { exactRecord } from './reply_checks';

/** The address every release page of the program starts with: the code-hosting site's own. */
export const RELEASE_PAGE_PREFIX = 'https://github.com/';

export interface ReleaseSummary {
  version: string;
  title: string;
  notes: string;
  published: string | null;
  releasePage: string | null;
  bytes: number;
}

export interface UpdateCheckResult {
  installed: string;
  newer: boolean;
  latest: ReleaseSummary | null;
}

export interface UpdateDownloadResult {
  version: string;
  bytes: number;
  verified: boolean;
}

export interface UpdateInstallResult {
  installerOpened: boolean;
  restartRequired: boolean;
}

export interface UpdateProgress {
  received: number;
  total: number;
}

export interface DonationOpen {
  opened: true;
  target: string;
}

export const UPDATE_RELEASE_INVALID = 'update-release-invalid';
const VERSION = /^\d{1,9}\.\d{1,9}\.\d{1,9}$/;

const cut = (text: string, limit: number): string => [...text].slice(0, limit).join('');
const isCount = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;
const record = (value: unknown): Record<string, unknown> | undefined =>
  typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : undefined;

function readRelease(value: unknown): ReleaseSummary {
  const r = record(value);
  if (
    !r ||
    typeof r['version'] !== 'string' || !VERSION.test(r['version']) ||
    typeof r['title'] !== 'string' || typeof r['notes'] !== 'string' ||
    (r['published'] !== null && typeof r['published'] !== 'string') ||
    (r['releasePage'] !== null && (typeof r['releasePage'] !== 'string' || !r['releasePage'].startsWith(RELEASE_PAGE_PREFIX))) ||
    !isCount(r['bytes'])
  ) {
    throw new Error(UPDATE_RELEASE_INVALID);
  }
  return {
    version: r['version'],
    title: cut(r['title'], 200),
    notes: cut(r['notes'], 4000),
    published: r['published'] as string | null,
    releasePage: r['releasePage'] as string | null,
    bytes: r['bytes'],
  };
}

export function readUpdateCheck(reply: unknown): UpdateCheckResult {
  const r = record(reply);
  if (!r || typeof r['installed'] !== 'string' || typeof r['newer'] !== 'boolean') throw new Error(UPDATE_RELEASE_INVALID);
  return { installed: r['installed'], newer: r['newer'], latest: r['latest'] == null ? null : readRelease(r['latest']) };
}

export function readUpdateDownload(reply: unknown): UpdateDownloadResult {
  const r = record(reply);
  if (!r || typeof r['version'] !== 'string' || !isCount(r['bytes']) || r['verified'] !== true) {
    throw new Error('update-download-mismatch');
  }
  return { version: r['version'], bytes: r['bytes'], verified: true };
}

export function readUpdateInstall(reply: unknown): UpdateInstallResult {
  const r = record(reply) ?? {};
  return { installerOpened: r['installerOpened'] === true, restartRequired: r['restartRequired'] === true };
}

/** The payload of "update-progress", or undefined when it is not one to show. */
export function readUpdateProgress(payload: unknown): UpdateProgress | undefined {
  const r = record(payload);
  if (!r || !isCount(r['received']) || !isCount(r['total']) || r['total'] === 0) return undefined;
  return { received: r['received'], total: r['total'] };
}

export function readDonationOpen(reply: unknown, target: string, invalid: string): DonationOpen {
  if (!exactRecord(reply, ['opened', 'target']) || reply['opened'] !== true || reply['target'] !== target) {
    throw new Error(invalid);
  }
  return { opened: true, target };
}
