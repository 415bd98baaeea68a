// Replies of the archive library's commands: catalog, file and pending-file pages, artwork,
// favourites, removals and the discovery steps. Each reply is checked whole against the request
// it answers; a reply that fails is never partly used. Provider files also carry facts whose
// addresses must follow the provider's own address form.
import { boundedText, exactRecord, isReferenceText, isRevisionText } from './reply_checks';

export const CATALOG_INVALID = 'The Archive catalog request or response is invalid.';
export const PROVIDER_INVALID = 'The public archive metadata is invalid.';
export const PROVIDER_VERSION = 'The public archive metadata version is not supported.';

export const REPLY_BYTE_LIMIT = 1_048_576;
export const TITLE_LIMIT = 1_400;
export const CURATED_LIMIT = 400;
export const FILE_LIMIT = 1_000;

export type ProviderId = 'loc' | 'nasa' | 'commons';
export const PROVIDER_IDS: readonly ProviderId[] = ['loc', 'nasa', 'commons'];
export type LanguageMode = 'all' | 'english-first' | 'english' | 'unlisted';
export const LANGUAGE_MODES: readonly LanguageMode[] = ['all', 'english-first', 'english', 'unlisted'];
export type ContentType = 'all' | 'tv' | 'movie' | 'short' | 'unknown';
export const CONTENT_TYPES: readonly ContentType[] = ['all', 'tv', 'movie', 'short', 'unknown'];
export const DECADES: readonly number[] = [1960, 1970, 1980, 1990, 2000, 2010, 2020];
const MATCH_BASES = ['title', 'series', 'subject', 'genre', 'file', 'legacy-metadata', 'browse'];

/** The hosts each provider's addresses live on (settings of the build). */
export const PROVIDER_HOSTS: Readonly<Record<ProviderId, string>> = Object.freeze({
  loc: 'www.loc.gov',
  nasa: 'images-assets.nasa.gov',
  commons: 'commons.wikimedia.org',
});

export interface ArtworkRef {
  schemaVersion: 1;
  artworkRef: string;
  itemId: string;
  fileName: string;
  sizeBytes: string;
  mimeType: string;
  provenance: 'provider-item';
}

export interface DateAssessment {
  version: 1;
  providerListedYear: number | null;
  originalReleaseYear: null;
  status: 'unknown' | 'unverified-item-date';
  provenance: string;
  field: string;
}

export interface ArchiveTitle {
  titleRef: string;
  title: string;
  kind: 'tv' | 'movie';
  contentType?: Exclude<ContentType, 'all'>;
  contentTypeProvenance?: string;
  providerSeries?: string | null;
  artwork?: ArtworkRef | null;
  releaseYear: number | null;
  dateAssessment?: DateAssessment;
  curated: boolean;
  favorite: boolean;
  titleProvenance: 'provider-item';
  providerLanguages?: string[];
  providerSubjects?: string[];
  providerDescription?: string | null;
  languageProvenance?: 'provider-item' | 'unknown';
  matchBasis?: string;
  fileCount: number;
  durationSeconds: number | null;
  rights: string | null;
  rank: number;
  quality: 'metadata-listed' | 'metadata-h264';
  observedMs: number;
  providerId?: ProviderId;
  sourceUrl?: string;
}

export interface DateClaims {
  schemaVersion: 1;
  providerCreated: { field: 'date_created'; value: string; provenance: 'provider-search-record' };
}

export interface ProviderFacts {
  providerId: ProviderId;
  sourceUrl: string;
  mimeType: string | null;
  videoCodec: string | null;
  audioCodec: string | null;
  representationRole: string | null;
  contentRole: string | null;
  width: number | null;
  height: number | null;
  rights: string | null;
  attribution: string | null;
  licenseUrl: string | null;
  downloadAllowed: boolean | null;
  accessRestricted: boolean | null;
  playbackCandidate: boolean;
  downloadSupported: false;
  unsupportedReason: string | null;
  dateClaims?: DateClaims;
}

export type Availability = 'unverified' | 'reachable' | 'played' | 'dead';

export interface ArchiveFile {
  fileRef: string;
  title: string;
  fileName: string;
  itemId: string;
  format: string;
  durationSeconds: number | null;
  sizeBytes: string | null;
  availability: Availability;
  observedMs: number;
  providerFacts?: ProviderFacts;
}

export interface TitleFileProgress {
  titleRef: string;
  title: string;
  kind: 'tv' | 'movie';
  originalYear: number | null;
  providerFileCount: number;
  nextOffset: number;
  availableFileCount: number;
  complete: boolean;
  capacityReached: boolean;
}

interface Page<T> {
  schemaVersion: 1;
  revision: string;
  totalCount: number;
  offset: number;
  more: boolean;
  items: T[];
}

export type CatalogPage = Page<ArchiveTitle>;
export type ProgressPage = Page<TitleFileProgress>;
export interface FilesPage {
  schemaVersion: 1;
  revision: string;
  titleRef: string;
  totalCount: number;
  offset: number;
  files: ArchiveFile[];
  more: boolean;
}

export interface Artwork {
  schemaVersion: 1;
  titleRef: string;
  revision: string;
  artworkRef: string;
  mimeType: 'image/jpeg' | 'image/png';
  width: number;
  height: number;
  byteLength: number;
  dataUrl: string;
}

export interface FavoriteReceipt {
  schemaVersion: 1;
  committed: true;
  revision: string;
  titleRef: string;
  favorite: boolean;
}

export interface RemoveReceipt {
  schemaVersion: 1;
  committed: true;
  revision: string;
  removedTitles: number;
  removedFiles: number;
  removedFavorites: number;
  clearedProgress: number;
  cleanupPending: boolean;
}

export interface DiscoveryProgress {
  schemaVersion: 1;
  revision: string;
  year: number | null;
  nextPage: number;
  complete: boolean;
  capacityReached: boolean;
  retryAfterMs: number | null;
  titleCount: number;
}

export interface DiscoverStep {
  schemaVersion: 1;
  committed: true;
  revision: string;
  year: number | null;
  page: number;
  nextPage: number | null;
  examined: number;
  admitted: number;
  newVisibleMatches?: number;
  excludedUnknownYear: number;
  unavailable: number;
  transientFailures: number;
  confirmedDead: number;
  titleCount: number;
  capacityReached: boolean;
  retryAfterMs: number | null;
  rankingPolicy: 'archive-popularity-playable-v1';
  pendingFilePages: TitleFileProgress[];
}

export interface FilesStep {
  schemaVersion: 1;
  committed: true;
  revision: string;
  progress: TitleFileProgress;
  admitted: number;
  confirmedDead: 0;
}

export type ProviderState = 'complete' | 'partial' | 'waiting' | 'failed' | 'configuration-required';

export interface ProviderStepState {
  providerId: ProviderId;
  state: ProviderState;
  examined: number;
  admitted: number;
  retryAfterMs: number | null;
  reason: string | null;
}

export interface PublicStep {
  schemaVersion: 1;
  committed: true;
  revision: string;
  examined: number;
  admitted: number;
  providers: ProviderStepState[];
  more: boolean;
}

// ---------------------------------------------------------------------------------------------
// Requests, as the catalog client sends them (requestId inside, as the core reads it).

export interface BrowseOptions {
  curatedOnly?: boolean;
  decade?: number | null;
  favoritesOnly?: boolean;
  languageMode?: LanguageMode;
  contentType?: ContentType;
}

export interface QueryRequest extends BrowseOptions {
  schemaVersion: 1;
  query: string;
  expectedRevision: string | null;
  offset: number;
  pageSize: number;
}

export interface FilesRequest { schemaVersion: 1; titleRef: string; expectedRevision: string; offset: number; pageSize: number }
export interface ArtworkRequest { schemaVersion: 1; titleRef: string; expectedRevision: string }
export interface FavoriteRequest { schemaVersion: 1; titleRef: string; expectedRevision: string; value: boolean }
export interface RemoveRequest { schemaVersion: 1; expectedRevision: string; explicitAction: true; titleRef?: string; fileRef?: string }
export interface ProgressRequest { schemaVersion: 1; query: string; year: number | null; decade?: number | null }
export interface DiscoverView {
  schemaVersion: 1;
  languageMode: LanguageMode;
  favoritesOnly: boolean;
  curatedOnly: boolean;
  contentType?: ContentType;
}
export interface DiscoverRequest {
  schemaVersion: 1;
  expectedRevision: string;
  year: number | null;
  page: number;
  query: string;
  explicitAction: true;
  restart?: boolean;
  decade?: number | null;
  view?: DiscoverView;
}
export interface ItemFilesProgressRequest extends Omit<BrowseOptions, 'curatedOnly'> {
  schemaVersion: 1;
  expectedRevision: string | null;
  offset: number;
  pageSize: number;
  query?: string;
}
export interface ItemFilesStepRequest {
  schemaVersion: 1;
  titleRef: string;
  expectedRevision: string;
  expectedOffset: number;
  explicitAction: true;
  restart?: boolean;
}
export interface PublicStepRequest {
  schemaVersion: 1;
  expectedRevision: string;
  query: string;
  decade: number | null;
  languageMode: LanguageMode;
  contentType: ContentType;
  curatedOnly: boolean;
  favoritesOnly: boolean;
  restart: boolean;
  explicitAction: true;
}

// ---------------------------------------------------------------------------------------------
// Value forms

const CONTROL_OR_FORMAT = /[\p{Cc}\p{Cf}]/u;

/** Archive text: byte-bounded, no control or format characters, never an address. */
export function isArchiveText(value: unknown, maxBytes: number, allowEmpty = false): value is string {
  return boundedText(value, maxBytes, allowEmpty) && !CONTROL_OR_FORMAT.test(value) && !value.includes('://');
}

/** Provider text: byte-bounded, no control or format characters. */
export function isProviderText(value: unknown, maxBytes: number): value is string {
  return boundedText(value, maxBytes) && !CONTROL_OR_FORMAT.test(value);
}

const nullOr = <T>(check: (value: unknown) => value is T) => (value: unknown): value is T | null => value === null || check(value);
const isBool = (value: unknown): value is boolean => typeof value === 'boolean';
export const isIntIn = (value: unknown, low: number, high: number): value is number =>
  typeof value === 'number' && Number.isSafeInteger(value) && value >= low && value <= high;
const isCount = (value: unknown, high: number) => isIntIn(value, 0, high);
const isTime = (value: unknown) => isIntIn(value, 0, Number.MAX_SAFE_INTEGER);
const isYear = (value: unknown) => isIntIn(value, 1888, 2100);
const isDuration = (value: unknown) =>
  value === null || (typeof value === 'number' && Number.isFinite(value) && value > 0 && value <= 604_800);

/** A decimal without leading zero from `low` to `high`. */
export function isDecimalIn(value: unknown, low: number, high: number): value is string {
  return typeof value === 'string' && /^[1-9][0-9]{0,15}$|^0$/.test(value) && Number(value) >= low && Number(value) <= high;
}

export function isDecade(value: unknown): value is number | null {
  return value === null || DECADES.includes(value as number);
}

/** The years a decade covers: its own ten, and 2020 up to 2100. */
export function decadeCovers(decade: number, year: number | null): boolean {
  return year !== null && year >= decade && year <= (decade === 2020 ? 2100 : decade + 9);
}

/** The exact UTF-8 size of a value's JSON text. */
export function jsonBytes(value: unknown): number {
  return new TextEncoder().encode(JSON.stringify(value)).length;
}

function confirm(condition: boolean, message = CATALOG_INVALID): asserts condition {
  if (!condition) throw new Error(message);
}

// ---------------------------------------------------------------------------------------------
// Provider addresses

const HOST_ENDINGS = ['localhost', 'local', 'internal', 'test', 'invalid'];

/** The shared provider policy: https on port 443, a named public-looking host, nothing hidden. */
function providerUrl(value: unknown): URL | undefined {
  if (!isProviderText(value, 4_096) || !value.startsWith('https://')) return undefined;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return undefined;
  }
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '' || url.hash !== '' || value.includes('#')) return undefined;
  if (url.port !== '' && url.port !== '443') return undefined;
  const host = url.hostname;
  if (!host.includes('.') || /[[\]:]/.test(host) || /^[0-9.]+$/.test(host)) return undefined;
  const last = host.split('.').at(-1)!;
  if (HOST_ENDINGS.includes(last)) return undefined;
  if (/%(0[0-9a-f]|1[0-9a-f]|7f)/i.test(url.pathname)) return undefined;
  return url;
}

/** A segment the NASA asset path may carry: trimmed, not a dot name, no separators. */
export function isSafeSegment(value: unknown): value is string {
  return isProviderText(value, 512) && value.trim() === value && value !== '.' && value !== '..' && !/[\\/?#%]/.test(value);
}

/** True when `value` is an address of `provider` in its own path form. */
export function isProviderAddress(value: unknown, provider: ProviderId, hosts = PROVIDER_HOSTS): boolean {
  const url = providerUrl(value);
  if (!url || url.hostname !== hosts[provider]) return false;
  if (provider === 'loc') return url.search === '' && /^\/item\/[A-Za-z0-9._-]{1,256}\/$/.test(url.pathname);
  if (provider === 'nasa') {
    const match = /^\/video\/([^/]+)\/collection\.json$/.exec(url.pathname);
    if (!match || url.search !== '' || (value as string).includes('?')) return false;
    let id: string;
    try {
      id = decodeURIComponent(match[1]!);
    } catch {
      return false;
    }
    return isSafeSegment(id) && encodeURIComponent(id) === match[1];
  }
  if (url.search === '' && /^\/wiki\/File:[^/]+$/.test(url.pathname)) return true;
  return (url.pathname === '/' || url.pathname === '/w/index.php') && /^\?curid=[1-9][0-9]{0,19}$/.test(url.search);
}

/** Any provider's address: the licence link of a file. */
const isAnyProviderPolicyUrl = (value: unknown) => providerUrl(value) !== undefined;

// ---------------------------------------------------------------------------------------------
// Records

const TITLE_REQUIRED = ['favorite', 'titleRef', 'title', 'kind', 'releaseYear', 'curated', 'titleProvenance', 'fileCount',
  'durationSeconds', 'rights', 'rank', 'quality', 'observedMs'];
const TITLE_OPTIONAL = ['providerId', 'sourceUrl', 'contentType', 'contentTypeProvenance', 'providerSeries', 'providerLanguages',
  'providerSubjects', 'languageProvenance', 'providerDescription', 'matchBasis', 'artwork', 'dateAssessment'];

function checkArtworkRef(value: unknown): boolean {
  if (value === null) return true;
  if (!exactRecord(value, ['schemaVersion', 'artworkRef', 'itemId', 'fileName', 'sizeBytes', 'mimeType', 'provenance'])) return false;
  const pair = `${String(value['fileName'])}|${String(value['mimeType'])}`;
  return value['schemaVersion'] === 1 && isReferenceText(value['artworkRef']) &&
    typeof value['itemId'] === 'string' && /^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$/.test(value['itemId']) &&
    (pair === '__ia_thumb.jpg|image/jpeg' || pair === '__ia_thumb.png|image/png') &&
    isDecimalIn(value['sizeBytes'], 1, 524_288) && value['provenance'] === 'provider-item';
}

function checkDateAssessment(value: unknown, year: number | null): boolean {
  return exactRecord(value, ['version', 'providerListedYear', 'originalReleaseYear', 'status', 'provenance', 'field']) &&
    value['version'] === 1 && value['providerListedYear'] === year && value['originalReleaseYear'] === null &&
    value['status'] === (year === null ? 'unknown' : 'unverified-item-date') &&
    value['provenance'] === 'legacy-item-year' && value['field'] === 'unknown';
}

const textList = (value: unknown, count: number, check: (item: unknown) => boolean) =>
  Array.isArray(value) && value.length <= count && value.every(check);

/** One row of a catalog page. */
export function checkTitle(value: unknown): ArchiveTitle {
  confirm(exactRecord(value, TITLE_REQUIRED, TITLE_OPTIONAL));
  const provider = value['providerId'];
  const isProvider = provider !== undefined;
  confirm(isProvider === (value['sourceUrl'] !== undefined));
  if (isProvider) confirm(PROVIDER_IDS.includes(provider as ProviderId) && isProviderAddress(value['sourceUrl'], provider as ProviderId));
  const year = value['releaseYear'];
  confirm(isBool(value['favorite']) && isReferenceText(value['titleRef']) && isArchiveText(value['title'], 512));
  confirm((value['kind'] === 'tv' || value['kind'] === 'movie') && (year === null || isYear(year)));
  confirm(isBool(value['curated']) && (!value['curated'] || (!isProvider && isIntIn(year, 1960, 1999))));
  confirm(value['titleProvenance'] === 'provider-item' && isIntIn(value['fileCount'], 1, FILE_LIMIT) && isDuration(value['durationSeconds']));
  const rights = value['rights'];
  confirm(rights === null || (isProvider ? isProviderText(rights, 4_096) : isArchiveText(rights, 2_048)));
  confirm(isIntIn(value['rank'], isProvider ? 0 : 1, TITLE_LIMIT));
  confirm(value['quality'] === (isProvider ? 'metadata-listed' : 'metadata-h264') && isTime(value['observedMs']));
  if (value['contentType'] !== undefined || value['contentTypeProvenance'] !== undefined) {
    const type = value['contentType'];
    confirm(CONTENT_TYPES.includes(type as ContentType) && type !== 'all');
    confirm(value['contentTypeProvenance'] === (type === 'unknown' ? 'unknown' : 'provider-item'));
  }
  if (value['providerSeries'] !== undefined) confirm(nullOr((v): v is string => isArchiveText(v, 512))(value['providerSeries']));
  const listed = (item: unknown) => (isProvider ? isProviderText(item, 256) : isArchiveText(item, 128));
  const listSize = isProvider ? 32 : 16;
  for (const key of ['providerLanguages', 'providerSubjects']) {
    if (value[key] !== undefined) confirm(textList(value[key], listSize, listed));
  }
  if (value['languageProvenance'] !== undefined) {
    const languages = (value['providerLanguages'] as unknown[] | undefined) ?? [];
    confirm(value['languageProvenance'] === 'provider-item' ? languages.length > 0 : value['languageProvenance'] === 'unknown' && languages.length === 0);
  }
  const description = value['providerDescription'];
  if (description !== undefined) {
    confirm(description === null || (isProvider ? isProviderText(description, 4_096) : isArchiveText(description, 2_048)));
  }
  if (value['matchBasis'] !== undefined) confirm(MATCH_BASES.includes(value['matchBasis'] as string));
  if (value['artwork'] !== undefined) confirm(checkArtworkRef(value['artwork']));
  if (value['dateAssessment'] !== undefined) confirm(!isProvider && checkDateAssessment(value['dateAssessment'], year as number | null));
  return value as unknown as ArchiveTitle;
}

const DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?(Z|[+-](\d{2}):(\d{2}))$/;

/** A real calendar date and time in the provider's listed form. */
export function isProviderDateTime(value: unknown): boolean {
  if (!isProviderText(value, 64)) return false;
  const match = DATE_TIME.exec(value);
  if (!match) return false;
  const [year, month, day, hour, minute, second] = match.slice(1, 7).map(Number) as [number, number, number, number, number, number];
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
  if (days === undefined || day < 1 || day > days || hour > 23 || minute > 59 || second > 59) return false;
  return match[9] === undefined || (Number(match[9]) <= 23 && Number(match[10]) <= 59);
}

function checkDateClaims(value: unknown): void {
  confirm(exactRecord(value, ['schemaVersion', 'providerCreated']), PROVIDER_INVALID);
  confirm(value['schemaVersion'] === 1, PROVIDER_VERSION);
  const created = value['providerCreated'];
  confirm(exactRecord(created, ['field', 'value', 'provenance']) && created['field'] === 'date_created' &&
    created['provenance'] === 'provider-search-record' && isProviderDateTime(created['value']), PROVIDER_INVALID);
}

const FACT_KEYS = ['providerId', 'sourceUrl', 'mimeType', 'videoCodec', 'audioCodec', 'representationRole', 'contentRole', 'width',
  'height', 'rights', 'attribution', 'licenseUrl', 'downloadAllowed', 'accessRestricted', 'playbackCandidate', 'downloadSupported',
  'unsupportedReason'];

/** The provider facts of one provider file. */
export function checkProviderFacts(value: unknown): ProviderFacts {
  const fail = (condition: boolean) => confirm(condition, PROVIDER_INVALID);
  fail(exactRecord(value, FACT_KEYS, ['dateClaims']));
  const facts = value as Record<string, unknown>;
  const provider = facts['providerId'] as ProviderId;
  fail(PROVIDER_IDS.includes(provider) && isProviderAddress(facts['sourceUrl'], provider));
  for (const key of ['mimeType', 'videoCodec', 'audioCodec', 'representationRole', 'contentRole']) {
    fail(facts[key] === null || isProviderText(facts[key], 128));
  }
  for (const key of ['width', 'height']) fail(facts[key] === null || isIntIn(facts[key], 1, 32_768));
  for (const key of ['rights', 'attribution']) fail(facts[key] === null || isProviderText(facts[key], 4_096));
  fail(facts['licenseUrl'] === null || isAnyProviderPolicyUrl(facts['licenseUrl']));
  fail(nullOr(isBool)(facts['downloadAllowed']) && nullOr(isBool)(facts['accessRestricted']));
  fail(isBool(facts['playbackCandidate']) && facts['downloadSupported'] === false);
  fail(facts['unsupportedReason'] === null || isProviderText(facts['unsupportedReason'], 512));
  fail(facts['playbackCandidate'] ? facts['unsupportedReason'] === null && facts['accessRestricted'] !== true : facts['unsupportedReason'] !== null);
  if (facts['dateClaims'] !== undefined) {
    fail(provider === 'nasa');
    checkDateClaims(facts['dateClaims']);
  }
  return facts as unknown as ProviderFacts;
}

const AVAILABILITY: readonly Availability[] = ['unverified', 'reachable', 'played', 'dead'];

/** One row of a title's file page. */
export function checkFile(value: unknown): ArchiveFile {
  confirm(exactRecord(value, ['fileRef', 'title', 'fileName', 'itemId', 'format', 'durationSeconds', 'sizeBytes', 'availability',
    'observedMs'], ['providerFacts']));
  const facts = value['providerFacts'] === undefined ? undefined : checkProviderFacts(value['providerFacts']);
  const text = facts ? isProviderText : isArchiveText;
  confirm(isReferenceText(value['fileRef']) && text(value['title'], 512) && text(value['fileName'], 1_024));
  const itemId = value['itemId'];
  if (!facts) confirm(typeof itemId === 'string' && /^[A-Za-z0-9._-]{1,100}$/.test(itemId) && value['format'] === 'h.264');
  else {
    const id = facts.providerId;
    confirm(id === 'commons' ? typeof itemId === 'string' && /^[1-9][0-9]{0,19}$/.test(itemId)
      : id === 'loc' ? typeof itemId === 'string' && /^[A-Za-z0-9._-]{1,256}$/.test(itemId)
      : isSafeSegment(itemId));
    confirm(isProviderText(value['format'], 128));
  }
  confirm(isDuration(value['durationSeconds']) && AVAILABILITY.includes(value['availability'] as Availability) && isTime(value['observedMs']));
  const size = value['sizeBytes'];
  confirm(isDecimalIn(size, 1, 68_719_476_736) || (facts !== undefined && size === null));
  return value as unknown as ArchiveFile;
}

/** One title's file-discovery progress. */
export function checkTitleProgress(value: unknown): TitleFileProgress {
  confirm(exactRecord(value, ['titleRef', 'title', 'kind', 'originalYear', 'providerFileCount', 'nextOffset', 'availableFileCount',
    'complete', 'capacityReached']));
  const total = value['providerFileCount'];
  confirm(isReferenceText(value['titleRef']) && isArchiveText(value['title'], 512) && (value['kind'] === 'tv' || value['kind'] === 'movie'));
  confirm((value['originalYear'] === null || isYear(value['originalYear'])) && isIntIn(total, 1, 100_000));
  confirm(isIntIn(value['nextOffset'], 0, total as number) && isCount(value['availableFileCount'], FILE_LIMIT));
  confirm(value['complete'] === (value['nextOffset'] === total) && isBool(value['capacityReached']));
  confirm(!(value['complete'] && value['capacityReached']));
  return value as unknown as TitleFileProgress;
}

// ---------------------------------------------------------------------------------------------
// Pages

interface PageExpectation {
  expectedRevision: string | null;
  offset: number;
  pageSize: number;
  limit: number;
}

/** The rule every page reply follows; answers the page's rows checked by `row`. */
function checkPageShape<T>(reply: Record<string, unknown>, rows: unknown, expected: PageExpectation, row: (value: unknown) => T): T[] {
  confirm(reply['schemaVersion'] === 1 && isRevisionText(reply['revision']));
  confirm(expected.expectedRevision === null || reply['revision'] === expected.expectedRevision);
  const total = reply['totalCount'];
  confirm(reply['offset'] === expected.offset && isCount(total, expected.limit) && Array.isArray(rows));
  const count = rows.length;
  confirm(count <= expected.pageSize && expected.offset + count <= (total as number));
  confirm(expected.offset >= (total as number) || count >= 1);
  confirm(reply['more'] === expected.offset + count < (total as number));
  return rows.map(row);
}

const distinct = (values: readonly string[]) => new Set(values).size === values.length;

function checkSize(reply: unknown): void {
  confirm(jsonBytes(reply) <= REPLY_BYTE_LIMIT);
}

export function readCatalogPage(reply: unknown, request: QueryRequest): CatalogPage {
  checkSize(reply);
  confirm(exactRecord(reply, ['schemaVersion', 'revision', 'totalCount', 'offset', 'items', 'more']));
  const curated = request.curatedOnly === true;
  const items = checkPageShape(reply, reply['items'], { ...request, limit: curated ? CURATED_LIMIT : TITLE_LIMIT }, checkTitle);
  confirm(distinct(items.map((item) => item.titleRef)));
  const type = request.contentType ?? 'all';
  if (type !== 'all') confirm(items.every((item) => (item.contentType ?? 'unknown') === type));
  if (request.favoritesOnly) confirm(items.every((item) => item.favorite));
  const decade = request.decade ?? null;
  if (decade !== null) confirm(items.every((item) => decadeCovers(decade, item.releaseYear)));
  const ranked = items.filter((item) => item.curated).map((item) => `${String(item.releaseYear)}|${item.rank}`);
  confirm(distinct(ranked));
  if (curated) confirm(items.every((item) => item.curated && item.rank <= 10));
  return reply as unknown as CatalogPage;
}

export function readFilesPage(reply: unknown, request: FilesRequest): FilesPage {
  checkSize(reply);
  confirm(exactRecord(reply, ['schemaVersion', 'revision', 'titleRef', 'totalCount', 'offset', 'files', 'more']));
  confirm(reply['titleRef'] === request.titleRef);
  const files = checkPageShape(reply, reply['files'], { ...request, limit: FILE_LIMIT }, checkFile);
  confirm(distinct(files.map((file) => file.fileRef)));
  confirm(distinct(files.filter((file) => !file.providerFacts).map((file) => `${file.itemId}/${file.fileName}`)));
  return reply as unknown as FilesPage;
}

export function readProgressPage(reply: unknown, request: ItemFilesProgressRequest): ProgressPage {
  checkSize(reply);
  confirm(exactRecord(reply, ['schemaVersion', 'revision', 'totalCount', 'offset', 'items', 'more']));
  const items = checkPageShape(reply, reply['items'], { ...request, limit: TITLE_LIMIT }, checkTitleProgress);
  confirm(distinct(items.map((item) => item.titleRef)));
  const decade = request.decade ?? null;
  if (decade !== null) confirm(items.every((item) => decadeCovers(decade, item.originalYear)));
  return reply as unknown as ProgressPage;
}

// ---------------------------------------------------------------------------------------------
// Artwork, favourites, removal

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** The byte count of canonical Base64 (unused bits zero), or undefined. */
export function canonicalBase64Length(text: string): number | undefined {
  if (!BASE64.test(text)) return undefined;
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  if (padding > 0) {
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
    const last = alphabet.indexOf(text[text.length - padding - 1]!);
    if ((padding === 2 && (last & 0x0f) !== 0) || (padding === 1 && (last & 0x03) !== 0)) return undefined;
  }
  return (text.length / 4) * 3 - padding;
}

export function readArtwork(reply: unknown, request: ArtworkRequest): Artwork | null {
  if (reply === null) return null;
  checkSize(reply);
  confirm(exactRecord(reply, ['schemaVersion', 'titleRef', 'revision', 'artworkRef', 'mimeType', 'width', 'height', 'byteLength', 'dataUrl']));
  const mime = reply['mimeType'];
  confirm(reply['schemaVersion'] === 1 && reply['titleRef'] === request.titleRef && reply['revision'] === request.expectedRevision);
  confirm(isReferenceText(reply['artworkRef']) && (mime === 'image/jpeg' || mime === 'image/png'));
  const width = reply['width'];
  const height = reply['height'];
  confirm(isIntIn(width, 1, 2_048) && isIntIn(height, 1, 2_048) && width * height <= 1_048_576);
  const bytes = reply['byteLength'];
  confirm(isIntIn(bytes, 1, 524_288) && typeof reply['dataUrl'] === 'string');
  const prefix = `data:${mime as string};base64,`;
  const url = reply['dataUrl'];
  confirm(url.startsWith(prefix) && url.length - prefix.length <= 699_052);
  confirm(canonicalBase64Length(url.slice(prefix.length)) === bytes);
  return reply as unknown as Artwork;
}

/** The revision one after `revision`. */
export const nextRevision = (revision: string) => (BigInt(revision) + 1n).toString();
const nextOf = nextRevision;
const isExpectedOrNext = (revision: unknown, expected: string) => revision === expected || revision === nextOf(expected);

export function readFavoriteReceipt(reply: unknown, request: FavoriteRequest): FavoriteReceipt {
  confirm(exactRecord(reply, ['schemaVersion', 'committed', 'revision', 'titleRef', 'favorite']));
  confirm(reply['schemaVersion'] === 1 && reply['committed'] === true && isRevisionText(reply['revision']));
  confirm(isExpectedOrNext(reply['revision'], request.expectedRevision) && reply['titleRef'] === request.titleRef);
  confirm(reply['favorite'] === request.value);
  return reply as unknown as FavoriteReceipt;
}

const REMOVAL_COUNTS: ReadonlyArray<[string, number]> = [
  ['removedTitles', 1_400], ['removedFiles', 1_400_000], ['removedFavorites', 10_000], ['clearedProgress', 1_441],
];

export function readRemoveReceipt(reply: unknown, request: RemoveRequest, clearing: boolean): RemoveReceipt {
  confirm(exactRecord(reply, ['schemaVersion', 'committed', 'revision', ...REMOVAL_COUNTS.map(([key]) => key), 'cleanupPending']));
  confirm(reply['schemaVersion'] === 1 && reply['committed'] === true && isRevisionText(reply['revision']) && isBool(reply['cleanupPending']));
  const revision = reply['revision'];
  confirm(clearing ? revision === nextOf(request.expectedRevision) : isExpectedOrNext(revision, request.expectedRevision));
  confirm(REMOVAL_COUNTS.every(([key, high]) => isCount(reply[key], high)));
  if (revision === request.expectedRevision) confirm(REMOVAL_COUNTS.every(([key]) => reply[key] === 0));
  return reply as unknown as RemoveReceipt;
}

// ---------------------------------------------------------------------------------------------
// Discovery

const retryDelay = (value: unknown) => value === null || isIntIn(value, 1, Number.MAX_SAFE_INTEGER);

export function readDiscoveryProgress(reply: unknown, request: ProgressRequest): DiscoveryProgress {
  confirm(exactRecord(reply, ['schemaVersion', 'revision', 'year', 'nextPage', 'complete', 'capacityReached', 'retryAfterMs', 'titleCount']));
  confirm(reply['schemaVersion'] === 1 && isRevisionText(reply['revision']) && reply['year'] === request.year);
  confirm(isIntIn(reply['nextPage'], 1, 21) && isBool(reply['complete']) && isBool(reply['capacityReached']));
  confirm(retryDelay(reply['retryAfterMs']) && isCount(reply['titleCount'], TITLE_LIMIT));
  return reply as unknown as DiscoveryProgress;
}

function checkPending(value: unknown): TitleFileProgress[] {
  confirm(Array.isArray(value) && value.length <= 20);
  const pending = value.map(checkTitleProgress);
  confirm(distinct(pending.map((item) => item.titleRef)) && pending.every((item) => !item.complete));
  return pending;
}

const STEP_KEYS = ['schemaVersion', 'committed', 'revision', 'year', 'page', 'nextPage', 'examined', 'admitted', 'excludedUnknownYear',
  'unavailable', 'transientFailures', 'confirmedDead', 'titleCount', 'capacityReached', 'retryAfterMs', 'rankingPolicy', 'pendingFilePages'];

export function readDiscoverStep(reply: unknown, request: DiscoverRequest): DiscoverStep {
  const viewed = request.view !== undefined;
  confirm(exactRecord(reply, viewed ? [...STEP_KEYS, 'newVisibleMatches'] : STEP_KEYS));
  confirm(reply['schemaVersion'] === 1 && reply['committed'] === true && isRevisionText(reply['revision']));
  confirm(BigInt(reply['revision']) >= BigInt(request.expectedRevision));
  confirm(reply['year'] === request.year && reply['page'] === request.page);
  const next = reply['nextPage'];
  const retry = reply['retryAfterMs'];
  confirm(retryDelay(retry));
  confirm(next === null || next === request.page + 1 || (next === request.page && retry !== null));
  confirm(isCount(reply['examined'], viewed ? 20 : 1_000) && isCount(reply['admitted'], 20));
  for (const key of ['excludedUnknownYear', 'unavailable', 'confirmedDead', 'transientFailures']) confirm(isCount(reply[key], 1_000));
  confirm(isCount(reply['titleCount'], TITLE_LIMIT) && isBool(reply['capacityReached']));
  confirm(reply['rankingPolicy'] === 'archive-popularity-playable-v1');
  checkPending(reply['pendingFilePages']);
  if (viewed) confirm(isCount(reply['newVisibleMatches'], 20) && reply['revision'] === nextOf(request.expectedRevision));
  return reply as unknown as DiscoverStep;
}

export function readFilesStep(reply: unknown, request: ItemFilesStepRequest): FilesStep {
  confirm(exactRecord(reply, ['schemaVersion', 'committed', 'revision', 'progress', 'admitted', 'confirmedDead']));
  confirm(reply['schemaVersion'] === 1 && reply['committed'] === true && reply['revision'] === nextOf(request.expectedRevision));
  const progress = checkTitleProgress(reply['progress']);
  confirm(progress.titleRef === request.titleRef && isCount(reply['admitted'], 64) && reply['confirmedDead'] === 0);
  const next = progress.nextOffset;
  if (request.restart) confirm(next <= 64);
  else {
    confirm(next >= request.expectedOffset && next <= request.expectedOffset + 64);
    confirm(next !== request.expectedOffset || progress.capacityReached);
  }
  return reply as unknown as FilesStep;
}

const PROVIDER_STATES: readonly ProviderState[] = ['complete', 'partial', 'waiting', 'failed', 'configuration-required'];

export function readPublicStep(reply: unknown, request: PublicStepRequest): PublicStep {
  const fail = (condition: boolean) => confirm(condition, PROVIDER_INVALID);
  fail(exactRecord(reply, ['schemaVersion', 'committed', 'revision', 'examined', 'admitted', 'providers', 'more']));
  const record = reply as Record<string, unknown>;
  fail(record['schemaVersion'] === 1 && record['committed'] === true && isExpectedOrNext(record['revision'], request.expectedRevision));
  fail(isCount(record['examined'], 12) && isIntIn(record['admitted'], 0, record['examined'] as number) && isBool(record['more']));
  if ((record['admitted'] as number) > 0) fail(record['revision'] === nextOf(request.expectedRevision));
  const providers = record['providers'];
  fail(Array.isArray(providers) && providers.length === 3);
  let examined = 0;
  let admitted = 0;
  for (const provider of providers as unknown[]) {
    fail(exactRecord(provider, ['providerId', 'state', 'examined', 'admitted', 'retryAfterMs', 'reason']));
    const entry = provider as Record<string, unknown>;
    fail(PROVIDER_STATES.includes(entry['state'] as ProviderState) && isCount(entry['examined'], 4));
    fail(isIntIn(entry['admitted'], 0, entry['examined'] as number));
    fail(entry['retryAfterMs'] === null || isIntIn(entry['retryAfterMs'], 0, Number.MAX_SAFE_INTEGER));
    const reason = entry['reason'];
    fail(reason === null || (typeof reason === 'string' && /^[a-z0-9-]{1,128}$/.test(reason)));
    if (entry['state'] === 'failed' || entry['state'] === 'configuration-required') fail(reason !== null);
    examined += entry['examined'] as number;
    admitted += entry['admitted'] as number;
  }
  const ids = (providers as ProviderStepState[]).map((provider) => provider.providerId);
  fail(PROVIDER_IDS.every((id) => ids.includes(id)));
  fail(examined === record['examined'] && admitted === record['admitted']);
  return reply as unknown as PublicStep;
}
