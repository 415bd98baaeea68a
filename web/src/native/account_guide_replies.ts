// Replies of the account guide commands: the stored guide's status, its channels, the channels
// with listings in a window and one channel's programmes. Each reply is checked whole against the
// request it answers; the sports scope and the watched scope are the caller's to check.
import { isAccountChannelId } from './account_channel_replies';
import { boundedText, exactRecord } from './reply_checks';
import { normalizeCategories, type GuideCategory } from './guide_categories';

export const ACCOUNT_GUIDE_INVALID = 'Paid TV guide reply is invalid.';

const MAX_CHANNELS = 50_000;
const MAX_LISTED_IDS = 100_000;
const MAX_PROGRAMS = 100;
const FIRST_START_SLACK_MS = 43_200_000;

export interface AccountGuideStatus {
  revision: number;
  fetchedMs: number;
  programs: number;
  channels: number;
  skipped: number;
}

export interface AccountGuideChannel {
  id: string;
  name: string;
  category: string;
  originalCategory?: string;
  epgId: string;
  providerId: string | null;
  streamReference: string;
  favorite: boolean;
  ppv?: boolean;
  country?: string | null;
}

export interface AccountGuideListed {
  revision: number;
  epgIds: string[];
  channelIds?: string[];
  ppvChannelIds?: string[];
  firstStartsMs?: number[];
}

export interface AccountGuideReplay {
  originalAirDate: string | null;
  previousAirDate: string | null;
}

export interface AccountGuideProgram {
  epgId: string;
  startMs: number;
  stopMs: number | null;
  ordinal: number;
  title: string;
  description: string | null;
  categories: readonly GuideCategory[];
  replay?: AccountGuideReplay;
}

export interface AccountGuidePrograms {
  revision: number;
  programs: AccountGuideProgram[];
}

/** The request of every account guide command; each sends only the fields it uses. */
export interface AccountGuideRequest {
  schemaVersion: 1;
  accountId: string;
  expectedRevision?: string;
  automatic?: boolean;
  fromMs?: number;
  toMs?: number;
  search?: string;
  epgId?: string;
  channelId?: string;
  afterStartMs?: number;
  afterOrdinal?: number;
  limit?: number;
  ppv?: boolean;
  sports?: Readonly<Record<string, unknown>>;
  historyIds?: string[];
  hideAdult?: boolean;
}

const isCount = (value: unknown): value is number => typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
const isInstant = (value: unknown): value is number => typeof value === 'number' && Number.isSafeInteger(value);

function refuse(): never {
  throw new Error(ACCOUNT_GUIDE_INVALID);
}

function isStatus(value: unknown): value is AccountGuideStatus {
  return exactRecord(value, ['revision', 'fetchedMs', 'programs', 'channels', 'skipped']) &&
    ['revision', 'fetchedMs', 'programs', 'channels', 'skipped'].every((key) => isCount(value[key])) &&
    (value['revision'] as number) >= 1;
}

/** The status read: null while the account has no guide. */
export function readAccountGuideStatus(value: unknown): AccountGuideStatus | null {
  if (value === null) return null;
  return isStatus(value) ? value : refuse();
}

/** A refresh always answers the status it stored. */
export function readAccountGuideRefresh(value: unknown): AccountGuideStatus {
  return isStatus(value) ? value : refuse();
}

const guideText = (value: unknown, allowEmpty = false) => boundedText(value, 16_384, allowEmpty);

function isGuideChannel(value: unknown, accountId: string): value is AccountGuideChannel {
  return exactRecord(value, ['id', 'name', 'category', 'epgId', 'providerId', 'streamReference', 'favorite'], ['originalCategory', 'ppv', 'country']) &&
    isAccountChannelId(value['id'], accountId) && (value['id'] as string).length <= 512 && guideText(value['name']) &&
    guideText(value['category'], true) && (value['originalCategory'] === undefined || guideText(value['originalCategory'], true)) &&
    guideText(value['epgId']) && (value['providerId'] === null || guideText(value['providerId'])) &&
    typeof value['streamReference'] === 'string' && /^[0-9a-f]{32}$/.test(value['streamReference']) &&
    typeof value['favorite'] === 'boolean' && (value['ppv'] === undefined || typeof value['ppv'] === 'boolean') &&
    (value['country'] === undefined || value['country'] === null || (typeof value['country'] === 'string' && /^[A-Z]{2}$/.test(value['country'])));
}

export function readAccountGuideChannels(value: unknown, request: AccountGuideRequest): AccountGuideChannel[] {
  if (!Array.isArray(value) || value.length > MAX_CHANNELS || !value.every((channel) => isGuideChannel(channel, request.accountId))) refuse();
  const ids = new Set((value as AccountGuideChannel[]).map((channel) => channel.id));
  return ids.size === value.length ? (value as AccountGuideChannel[]) : refuse();
}

const distinct = (values: readonly unknown[]) => new Set(values).size === values.length;

/** The window a listed reply's first starts are measured against: the sports scope's, else the request's. */
function listedWindow(request: AccountGuideRequest): { start: number; end: number } {
  const sports = request.sports;
  const start = sports && isInstant(sports['windowStartMs']) ? sports['windowStartMs'] : request.fromMs ?? 0;
  const end = sports && isInstant(sports['windowEndMs']) ? sports['windowEndMs'] : request.toMs ?? 0;
  return { start, end };
}

export function readAccountGuideListed(value: unknown, request: AccountGuideRequest): AccountGuideListed {
  if (!exactRecord(value, ['revision', 'epgIds'], ['channelIds', 'ppvChannelIds', 'firstStartsMs']) || !isCount(value['revision'])) refuse();
  const listed = value as unknown as AccountGuideListed;
  const epgIds: unknown = listed.epgIds;
  if (!Array.isArray(epgIds) || epgIds.length > MAX_CHANNELS || !epgIds.every((id) => guideText(id))) refuse();
  const watched = request.historyIds !== undefined;
  const scoped = request.ppv === true || request.sports !== undefined || watched;
  const ids: unknown = listed.channelIds;
  if (ids === undefined) return scoped ? refuse() : listed;
  if (!Array.isArray(ids) || ids.length > MAX_LISTED_IDS || !distinct(ids) || !ids.every((id) => isAccountChannelId(id, request.accountId))) refuse();
  if (watched && !ids.every((id) => request.historyIds!.includes(id as string))) refuse();
  const ppvIds: unknown = listed.ppvChannelIds;
  const ppvNeeded = watched || (request.sports !== undefined && request.sports['includePpv'] === true);
  if (ppvIds === undefined ? ppvNeeded : !Array.isArray(ppvIds) || ppvIds.length > MAX_LISTED_IDS || !distinct(ppvIds) ||
    !ppvIds.every((id) => ids.includes(id))) refuse();
  const starts: unknown = listed.firstStartsMs;
  if (starts !== undefined) {
    const { start, end } = listedWindow(request);
    if (!Array.isArray(starts) || starts.length !== ids.length ||
      !starts.every((ms) => isInstant(ms) && ms >= start - FIRST_START_SLACK_MS && ms < end)) refuse();
  }
  return listed;
}

const DATE = /^([0-9]{4})-([0-9]{2})-([0-9]{2})$/;

/** A calendar date "YYYY-MM-DD" from 1900-01-01 on; its UTC midnight, or undefined. */
export function calendarDateMs(text: string): number | undefined {
  const match = DATE.exec(text);
  if (match === null) return undefined;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const ms = Date.UTC(year, month - 1, day);
  const date = new Date(ms);
  if (year < 1900 || date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return undefined;
  return ms;
}

function isReplayDate(value: unknown, startMs: number): boolean {
  if (value === null) return true;
  if (typeof value !== 'string') return false;
  const ms = calendarDateMs(value);
  return ms !== undefined && ms <= startMs;
}

function readProgram(value: unknown, epgId: string): AccountGuideProgram {
  if (!exactRecord(value, ['epgId', 'startMs', 'stopMs', 'ordinal', 'title', 'description', 'categories'], ['replay'])) refuse();
  const record = value as Record<string, unknown>;
  const startMs = record['startMs'];
  const stopMs = record['stopMs'];
  const description = record['description'];
  const fits = record['epgId'] === epgId && isInstant(startMs) && (stopMs === null || (isInstant(stopMs) && stopMs > startMs)) &&
    isCount(record['ordinal']) && guideText(record['title']) &&
    (description === null || boundedText(description, 65_536, true));
  if (!fits) refuse();
  const replay = record['replay'];
  if (replay !== undefined && !(exactRecord(replay, ['originalAirDate', 'previousAirDate']) &&
    isReplayDate(replay['originalAirDate'], startMs as number) && isReplayDate(replay['previousAirDate'], startMs as number))) refuse();
  // The category rule answers its own sentence.
  const categories = normalizeCategories(record['categories']);
  return { ...(record as unknown as AccountGuideProgram), categories };
}

export function readAccountGuidePrograms(value: unknown, request: AccountGuideRequest): AccountGuidePrograms {
  if (!exactRecord(value, ['revision', 'programs']) || !isCount(value['revision'])) refuse();
  const programs: unknown = value['programs'];
  const limit = Math.min(MAX_PROGRAMS, request.limit ?? MAX_PROGRAMS);
  if (!Array.isArray(programs) || programs.length > limit) refuse();
  return { revision: value['revision'] as number, programs: programs.map((program) => readProgram(program, request.epgId ?? '')) };
}
