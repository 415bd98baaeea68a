// Replies of the on-demand commands of a provider account: a section's categories and titles, a
// title's details and a series' episodes. Every reply is checked whole for the account and
// revision it was asked for; artwork addresses must be plain HTTPS addresses.
import { boundedText, exactRecord, utf8Length } from './reply_checks';

export const VOD_INVALID = 'The provider’s on-demand list could not be read.';

export type VodSection = 'movies' | 'series';

export interface VodCategory { id: string; name: string }

export interface VodItem {
  id: string;
  name: string;
  year?: string;
  rating?: string;
  poster?: string;
  extension?: string;
}

export interface VodList {
  schemaVersion: 1;
  accountId: string;
  revision: string;
  categories: VodCategory[];
  items: VodItem[];
  skipped: number;
}

export interface VodDetails {
  plot?: string;
  genre?: string;
  director?: string;
  cast?: string;
  year?: string;
  durationSeconds?: number;
  backdrop?: string;
}

export interface VodDetailsReply {
  schemaVersion: 1;
  accountId: string;
  revision: string;
  itemId: string;
  details: VodDetails;
}

export interface VodEpisode {
  id: string;
  season: number;
  episode: number;
  title: string;
  extension?: string;
  durationSeconds?: number;
}

export interface VodEpisodes {
  schemaVersion: 1;
  accountId: string;
  revision: string;
  episodes: VodEpisode[];
  skipped: number;
}

/** The request every on-demand command sends, with its section fields. */
export interface VodRequest {
  schemaVersion: 1;
  accountId: string;
  expectedRevision: string;
  section?: VodSection;
  categoryId?: string | null;
  itemId?: string;
  seriesId?: string;
}

export const EXTENSIONS: readonly string[] = ['mp4', 'mkv', 'm4v', 'mov', 'webm', 'avi', 'ts', 'm3u8', 'flv', 'mpg', 'mpeg'];

export const isProviderId = (value: unknown): value is string => typeof value === 'string' && /^[A-Za-z0-9_-]{1,64}$/.test(value);

const isCount = (value: unknown): value is number => typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;

/** A poster or backdrop: an "https:" address without credentials, in its normal written form. */
export function isArtwork(value: unknown): value is string {
  if (typeof value !== 'string' || value === '' || (utf8Length(value) ?? Infinity) > 1024) return false;
  try {
    const parsed = new URL(value);
    return parsed.protocol === 'https:' && parsed.username === '' && parsed.password === '' && parsed.href === value;
  } catch {
    return false;
  }
}

const optional = (record: Record<string, unknown>, key: string, check: (value: unknown) => boolean) =>
  record[key] === undefined || check(record[key]);

const shortText = (max: number) => (value: unknown) => boundedText(value, max);

function isItem(value: unknown): value is VodItem {
  return exactRecord(value, ['id', 'name'], ['year', 'rating', 'poster', 'extension']) && isProviderId(value['id']) &&
    boundedText(value['name'], 300) && optional(value, 'year', shortText(40)) && optional(value, 'rating', shortText(40)) &&
    optional(value, 'poster', isArtwork) && optional(value, 'extension', (ext) => EXTENSIONS.includes(ext as string));
}

function isDetails(value: unknown): value is VodDetails {
  return exactRecord(value, [], ['plot', 'genre', 'director', 'cast', 'year', 'durationSeconds', 'backdrop']) &&
    optional(value, 'plot', shortText(4096)) && ['genre', 'director', 'cast'].every((key) => optional(value, key, shortText(1024))) &&
    optional(value, 'year', (year) => typeof year === 'string' && /^[0-9]{4}$/.test(year)) &&
    optional(value, 'durationSeconds', (seconds) => isCount(seconds) && seconds >= 1 && seconds <= 86_400) &&
    optional(value, 'backdrop', isArtwork);
}

function isEpisode(value: unknown): value is VodEpisode {
  return exactRecord(value, ['id', 'season', 'episode', 'title'], ['extension', 'durationSeconds']) && isProviderId(value['id']) &&
    isCount(value['season']) && isCount(value['episode']) && boundedText(value['title'], 300) &&
    optional(value, 'extension', (ext) => EXTENSIONS.includes(ext as string)) && optional(value, 'durationSeconds', isCount);
}

const sameAccount = (value: Record<string, unknown>, request: VodRequest) =>
  value['schemaVersion'] === 1 && value['accountId'] === request.accountId && value['revision'] === request.expectedRevision;

function refuse(): never {
  throw new Error(VOD_INVALID);
}

export function readVodList(value: unknown, request: VodRequest): VodList {
  if (!exactRecord(value, ['schemaVersion', 'accountId', 'revision', 'categories', 'items', 'skipped']) || !sameAccount(value, request)) refuse();
  const { categories, items } = value;
  const fits = Array.isArray(categories) && categories.length <= 5000 &&
    categories.every((category) => exactRecord(category, ['id', 'name']) && isProviderId(category['id']) && boundedText(category['name'], 1024)) &&
    Array.isArray(items) && items.length <= 20_000 && items.every(isItem) && isCount(value['skipped']);
  return fits ? (value as unknown as VodList) : refuse();
}

export function readVodDetails(value: unknown, request: VodRequest): VodDetailsReply {
  const fits = exactRecord(value, ['schemaVersion', 'accountId', 'revision', 'itemId', 'details']) && sameAccount(value, request) &&
    value['itemId'] === request.itemId && isDetails(value['details']);
  return fits ? (value as unknown as VodDetailsReply) : refuse();
}

export function readVodEpisodes(value: unknown, request: VodRequest): VodEpisodes {
  const fits = exactRecord(value, ['schemaVersion', 'accountId', 'revision', 'episodes', 'skipped']) && sameAccount(value, request) &&
    Array.isArray(value['episodes']) && value['episodes'].length <= 5000 && value['episodes'].every(isEpisode) && isCount(value['skipped']);
  return fits ? (value as unknown as VodEpisodes) : refuse();
}
