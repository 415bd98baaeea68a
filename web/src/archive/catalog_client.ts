// The archive catalog client: the archive library's commands, each request checked before it is
// sent and each reply checked whole (in native/) against that request. Every request carries its
// request id inside `request` as the core reads it, and an abort cancels it by that id.
import { isRevisionText, requestNative, type CommandName, type NativeBridge } from '../native/bridge';
import { isReferenceText } from '../native/reply_checks';
import {
  CATALOG_INVALID,
  CONTENT_TYPES,
  LANGUAGE_MODES,
  isArchiveText,
  isDecade,
  isIntIn,
  type Artwork,
  type BrowseOptions,
  type CatalogPage,
  type DiscoverRequest,
  type DiscoverStep,
  type DiscoveryProgress,
  type FavoriteReceipt,
  type FilesPage,
  type FilesStep,
  type ItemFilesProgressRequest,
  type ItemFilesStepRequest,
  type ProgressPage,
  type ProgressRequest,
  type PublicStep,
  type PublicStepRequest,
  type QueryRequest,
  type RemoveReceipt,
  type TitleFileProgress,
} from '../native/archive_catalog_replies';

export type {
  ArchiveFile,
  ArchiveTitle,
  Artwork,
  BrowseOptions,
  CatalogPage,
  ContentType,
  DiscoverStep,
  DiscoverView,
  DiscoveryProgress,
  FilesPage,
  LanguageMode,
  ProgressPage,
  PublicStep,
  TitleFileProgress,
} from '../native/archive_catalog_replies';
export { CATALOG_INVALID };

export const ARCHIVE_NOT_INSTALLED = 'Archive browsing requires the installed application.';
export const ARCHIVE_SOURCE_FAILED = 'An archive source could not be checked. Saved matches remain available.';
export const DISCOVERY_FAILED = 'Archive discovery could not finish.';
const SOURCE_CODES = new Set([
  'archive-network-unavailable', 'archive-server-unavailable', 'archive-rate-limited', 'archive-request-timeout', 'archive-dns-unavailable',
]);

/** What a removal takes away: the whole library, one title, or one file of a title. */
export type RemoveTarget = { kind: 'library' } | { kind: 'title'; titleRef: string } | { kind: 'file'; titleRef: string; fileRef: string };

export interface ArchiveCatalog {
  query(request: Omit<QueryRequest, 'schemaVersion'>, signal?: AbortSignal): Promise<CatalogPage>;
  files(titleRef: string, expectedRevision: string, offset: number, pageSize: number, signal?: AbortSignal): Promise<FilesPage>;
  artwork(titleRef: string, expectedRevision: string, signal?: AbortSignal): Promise<Artwork | null>;
  setFavorite(titleRef: string, expectedRevision: string, value: boolean, signal?: AbortSignal): Promise<FavoriteReceipt>;
  remove(target: RemoveTarget, expectedRevision: string, signal?: AbortSignal): Promise<RemoveReceipt>;
  discoverStep(request: Omit<DiscoverRequest, 'schemaVersion' | 'explicitAction'>, signal?: AbortSignal): Promise<DiscoverStep>;
  progress(request: Omit<ProgressRequest, 'schemaVersion'>, signal?: AbortSignal): Promise<DiscoveryProgress>;
  itemFilesProgress(request: Omit<ItemFilesProgressRequest, 'schemaVersion'>, signal?: AbortSignal): Promise<ProgressPage>;
  itemFilesStep(progress: TitleFileProgress, expectedRevision: string, restart: boolean, signal?: AbortSignal): Promise<FilesStep>;
  publicDiscoverStep(request: Omit<PublicStepRequest, 'schemaVersion' | 'explicitAction'>, signal?: AbortSignal): Promise<PublicStep>;
}

function confirm(condition: boolean): asserts condition {
  if (!condition) throw new Error(CATALOG_INVALID);
}

const isQuery = (value: unknown, required = false) => isArchiveText(value, 256, !required);

function checkBrowse(options: BrowseOptions): void {
  if (options.decade !== undefined) confirm(isDecade(options.decade));
  if (options.languageMode !== undefined) confirm(LANGUAGE_MODES.includes(options.languageMode));
  if (options.contentType !== undefined) confirm(CONTENT_TYPES.includes(options.contentType));
  for (const flag of [options.curatedOnly, options.favoritesOnly]) confirm(flag === undefined || typeof flag === 'boolean');
}

/** The year of a discovery step or progress read: null, or a curated year within the decade. */
function checkYear(query: string, year: number | null, decade: number | null | undefined): void {
  confirm(year === null ? isQuery(query, true) : isIntIn(year, 1960, 1999));
  if (decade !== undefined && decade !== null) confirm(isDecade(decade) && (year === null || (year >= decade && year <= decade + 9)));
}

/** Drops the members left undefined, so the core reads absent rather than null. */
function defined<T extends object>(fields: T): T {
  return Object.fromEntries(Object.entries(fields).filter(([, value]) => value !== undefined)) as T;
}

export function archiveCatalog(bridge: NativeBridge | undefined): ArchiveCatalog {
  async function send<T>(command: CommandName, fields: object, durable: boolean, signal: AbortSignal | undefined,
    failure?: (reason: unknown) => never): Promise<T> {
    if (!bridge) throw new Error(ARCHIVE_NOT_INSTALLED);
    const requestId = bridge.idFactory?.() ?? crypto.randomUUID();
    const request = { schemaVersion: 1, ...defined(fields), requestId };
    return requestNative({ invoke: bridge.invoke, idFactory: () => requestId }, command, { request } as never, {
      durable,
      ...(signal ? { signal } : {}),
      ...(failure ? { failure } : {}),
    }) as Promise<T>;
  }
  const discoveryFailure = (reason: unknown): never => {
    throw new Error(typeof reason === 'string' && SOURCE_CODES.has(reason) ? ARCHIVE_SOURCE_FAILED : DISCOVERY_FAILED);
  };

  return {
    async query(request, signal) {
      const curated = request.curatedOnly === true;
      confirm(isQuery(request.query) && isIntIn(request.offset, 0, curated ? 400 : 1_400) && isIntIn(request.pageSize, 1, 50));
      confirm(request.expectedRevision === null ? request.offset === 0 : isRevisionText(request.expectedRevision));
      checkBrowse(request);
      return send('archive_query_catalog', request, false, signal);
    },
    async files(titleRef, expectedRevision, offset, pageSize, signal) {
      confirm(isReferenceText(titleRef) && isRevisionText(expectedRevision) && isIntIn(offset, 0, 1_000) && isIntIn(pageSize, 1, 50));
      return send('archive_title_files', { titleRef, expectedRevision, offset, pageSize }, false, signal);
    },
    async artwork(titleRef, expectedRevision, signal) {
      confirm(isReferenceText(titleRef) && isRevisionText(expectedRevision));
      return send('archive_title_artwork', { titleRef, expectedRevision }, false, signal);
    },
    async setFavorite(titleRef, expectedRevision, value, signal) {
      confirm(isReferenceText(titleRef) && isRevisionText(expectedRevision) && typeof value === 'boolean');
      return send('archive_set_favorite', { titleRef, expectedRevision, value }, true, signal);
    },
    async remove(target, expectedRevision, signal) {
      confirm(isRevisionText(expectedRevision));
      const base = { expectedRevision, explicitAction: true };
      if (target.kind === 'library') return send('archive_clear_library', base, true, signal);
      confirm(isReferenceText(target.titleRef));
      if (target.kind === 'title') return send('archive_remove_title', { ...base, titleRef: target.titleRef }, true, signal);
      confirm(isReferenceText(target.fileRef));
      return send('archive_remove_file', { ...base, titleRef: target.titleRef, fileRef: target.fileRef }, true, signal);
    },
    async discoverStep(request, signal) {
      checkYear(request.query, request.year, request.decade);
      confirm(isQuery(request.query) && isRevisionText(request.expectedRevision) && isIntIn(request.page, 1, 20));
      confirm(request.restart === undefined || (typeof request.restart === 'boolean' && (!request.restart || request.page === 1)));
      if (request.view) {
        const view = request.view;
        confirm(view.schemaVersion === 1 && LANGUAGE_MODES.includes(view.languageMode) && typeof view.favoritesOnly === 'boolean');
        confirm(typeof view.curatedOnly === 'boolean' && (view.contentType === undefined || CONTENT_TYPES.includes(view.contentType)));
      }
      return send('archive_discover_step', { ...request, explicitAction: true }, true, signal, discoveryFailure);
    },
    async progress(request, signal) {
      confirm(isQuery(request.query));
      checkYear(request.query, request.year, request.decade);
      return send('archive_discovery_progress', request, false, signal);
    },
    async itemFilesProgress(request, signal) {
      confirm(isIntIn(request.offset, 0, 1_400) && isIntIn(request.pageSize, 1, 50));
      confirm(request.expectedRevision === null ? request.offset === 0 : isRevisionText(request.expectedRevision));
      confirm(request.query === undefined || isQuery(request.query));
      checkBrowse(request);
      return send('archive_item_files_progress', request, false, signal);
    },
    async itemFilesStep(progress, expectedRevision, restart, signal) {
      const request: Omit<ItemFilesStepRequest, 'schemaVersion'> = {
        titleRef: progress.titleRef, expectedRevision, expectedOffset: progress.nextOffset, explicitAction: true, ...(restart ? { restart } : {}),
      };
      confirm(isReferenceText(request.titleRef) && isRevisionText(expectedRevision) && isIntIn(request.expectedOffset, 0, 100_000));
      return send('archive_item_files_step', request, true, signal);
    },
    async publicDiscoverStep(request, signal) {
      confirm(isQuery(request.query, true) && isRevisionText(request.expectedRevision) && isDecade(request.decade));
      confirm(LANGUAGE_MODES.includes(request.languageMode) && CONTENT_TYPES.includes(request.contentType));
      for (const flag of [request.curatedOnly, request.favoritesOnly, request.restart]) confirm(typeof flag === 'boolean');
      return send('public_archive_discover_step', { ...request, explicitAction: true }, true, signal, discoveryFailure);
    },
  };
}
