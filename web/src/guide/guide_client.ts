// The guide client: one operation per guide command, plus the previews that need their own
// cancellation and stricter checks (a proposed source, a saved source with its file, a location).
// Every reply arrives checked by the command map; a reply that fails its check is never used.
import { callNative, type CommandArgs, type CommandName, type CommandReply } from '../native/bridge';
import {
  isGuideAddress,
  readGuideSources,
  TICKET,
  PROPOSED_PREVIEW_INVALID,
  type ConnectionReceipt,
  type FeedPack,
  type GuideMapping,
  type GuideSource,
  type PreviewReceipt,
} from '../native/guide_replies';
import { boundedText } from '../native/reply_checks';
import { checkAliasDocument, type AliasDocument } from './aliases';
import { abortError, coreCode, freshId, guideCall, onceCanceller, type Canceller, type GuideTransport } from './guide_call';
import { GUIDE_NEEDS_APP } from './guide_messages';

export const PERMISSION_INVALID = 'Automatic program guide permission is invalid.';
export const SOURCE_IDENTITY_INVALID = 'The guide source identity is invalid.';
export const INPUT_TOO_LARGE = 'Guide input exceeds the 20 MiB limit.';
export const FILE_SIZE_INVALID = 'The guide file size is invalid.';
export const TRANSPORT_UNAVAILABLE = 'The guide file transport is unavailable for this device.';
export const CHUNK_INCOMPLETE = 'The guide upload chunk is incomplete.';
export const MAX_GUIDE_FILE_BYTES = 20_971_520;

// ---------------------------------------------------------------------------------------------
// Configuration changes

const configurationChanges = new WeakSet<object>();

/** The cancellation a guide configuration change raises, recognisable by identity. */
export function configurationChange(reason: 'configuration' | 'permission'): DOMException {
  const error = abortError(`Program guide ${reason} changed.`);
  configurationChanges.add(error);
  return error;
}

/** True for a configuration change this area raised (never a user's cancellation). */
export function isConfigurationChange(error: unknown): boolean {
  return typeof error === 'object' && error !== null && configurationChanges.has(error);
}

const CONNECT_CHANGES = new Set(['catalog-revision-stale', 'guide-stale-revision', 'guide-cache-unavailable', 'guide-refresh-disabled']);

// ---------------------------------------------------------------------------------------------
// The source index

export interface IndexEntry {
  status: 'ambiguous' | 'configured' | 'unconfigured';
  location: string;
  allowHttp: boolean;
  source: GuideSource | null;
}

export interface SourceIndex {
  lookup(location: string): IndexEntry;
}

/** Indexes the "url" sources by location; a list out of form is refused whole. */
export function sourceIndex(list: unknown): SourceIndex {
  const sources = readGuideSources(list, PERMISSION_INVALID);
  const byLocation = new Map<string, GuideSource | null>();
  for (const source of sources) {
    if (source.kind !== 'url') continue;
    byLocation.set(source.location, byLocation.has(source.location) ? null : source);
  }
  return {
    lookup(location) {
      if (!isGuideAddress(location)) throw new Error(PERMISSION_INVALID);
      if (!byLocation.has(location)) return Object.freeze({ status: 'unconfigured', location, allowHttp: false, source: null });
      const source = byLocation.get(location)!;
      if (source === null) return Object.freeze({ status: 'ambiguous', location, allowHttp: false, source: null });
      return Object.freeze({ status: 'configured', location, allowHttp: source.allowHttp, source });
    },
  };
}

// ---------------------------------------------------------------------------------------------
// The client

/** A chosen guide file as the page holds it. */
export interface GuideFile {
  readonly name: string;
  readonly size: number;
  slice(start: number, end: number): Blob;
}

/** What the automatic build was allowed for a location. */
export interface LocationPermission {
  status: 'ambiguous' | 'configured' | 'unconfigured';
  location: string;
  allowHttp: boolean;
  source: GuideSource | null;
}

export type GuideClient = ReturnType<typeof guideClient>;

export function guideClient(transport: GuideTransport) {
  const requireApp = () => {
    if (!transport.installed()) throw new Error(GUIDE_NEEDS_APP);
  };
  const plain = async <K extends CommandName>(command: K, args: CommandArgs<K>): Promise<CommandReply<K>> => {
    requireApp();
    return (callNative as (b: GuideTransport, c: K, a: CommandArgs<K>) => Promise<CommandReply<K>>)(transport, command, args);
  };

  const client = {
    installed: () => transport.installed(),
    sources: () => plain('guide_sources', {}),
    saveSource: (source: CommandArgs<'guide_save_source'>['source'], expectedRevision: number) =>
      plain('guide_save_source', { source, expectedRevision }),
    removeSource: (id: string, expectedRevision: number) => plain('guide_remove_source', { id, expectedRevision }),
    mappings: () => plain('guide_mappings', {}),
    coverage: (sourceId: string) => plain('guide_coverage', { sourceId }),
    /** Suggested feeds; a failed command suggests none. */
    packSuggestions: async (): Promise<readonly FeedPack[]> => {
      try {
        return await plain('guide_pack_suggestions', {});
      } catch {
        return Object.freeze([]);
      }
    },
    suggestions: (query: object) => plain('guide_suggest_mapping', { query }),
    saveMapping: (mapping: GuideMapping) => plain('guide_save_mapping', { mapping }),
    removeMapping: (catalogSourceId: string, appChannelId: string) =>
      plain('guide_remove_mapping', { catalogSourceId, appChannelId }),
    channels: (sourceId: string, search: string, afterId: unknown = null) =>
      plain('guide_channels', { sourceId, search, afterId, pageSize: 50 }),
    programs: (query: object) => plain('guide_programs', { query }),
    commit: (ticket: string, expectedRevision: number, allowEmpty = false, requestId?: string) =>
      plain('guide_commit', { ticket, expectedRevision, allowEmpty, ...(requestId !== undefined ? { requestId } : {}) }),
    commitAndMatch: (ticket: string, expectedRevision: number) =>
      plain('guide_commit_and_match', { ticket, expectedRevision, allowEmpty: false }),
    discard: (ticket: string) => plain('guide_discard', { ticket }),
    commitIfMatched: (ticket: string, expectedGuideRevision: number, expectedCatalogRevision: string, aliases?: unknown) =>
      plain('guide_commit_if_matched', {
        ticket, expectedGuideRevision, expectedCatalogRevision,
        ...(aliases !== undefined ? { aliases: checkAliasDocument(aliases) } : {}),
      }),
    connectCached: async (
      expectedCatalogRevision: string,
      sources: object[],
      aliases: readonly unknown[],
      requestId: string,
      cacheOnly = false,
      signal?: AbortSignal,
    ): Promise<ConnectionReceipt> => {
      requireApp();
      const checked: AliasDocument[] = aliases.map(checkAliasDocument);
      try {
        return await guideCall(transport, 'guide_connect_cached_catalog',
          { expectedCatalogRevision, sources, aliases: checked, requestId, cacheOnly }, { signal });
      } catch (error) {
        const code = coreCode(error);
        if (code !== undefined && CONNECT_CHANGES.has(code)) throw configurationChange('configuration');
        throw error;
      }
    },
    previewProposedSource: (location: string, name: string, signal: AbortSignal | undefined, onTicket: (ticket: string) => void) =>
      previewProposed(transport, location, name, signal, onTicket),
    previewStored: (sourceId: string, signal?: AbortSignal, file?: GuideFile) => previewStored(transport, client, sourceId, signal, file),
    previewLocation: (permission: LocationPermission, name: string, signal: AbortSignal | undefined, onTicket: (ticket: string) => void) =>
      previewLocation(client, permission, name, signal, onTicket),
  };
  return client;
}

// ---------------------------------------------------------------------------------------------
// Proposed-source preview

const LOCATION_REFUSED = /[\s\\\u0000-\u001f\u007f]/;

function proposedLocationOk(location: string, name: string): boolean {
  if (!boundedText(location, 16_384) || LOCATION_REFUSED.test(location)) return false;
  if (!boundedText(name, 512) || /[\u0000-\u001f\u007f]/.test(name)) return false;
  try {
    const url = new URL(location);
    return url.protocol === 'https:' && url.username === '' && url.password === '' && url.hash === '' && !location.includes('#');
  } catch {
    return false;
  }
}

async function previewProposed(
  transport: GuideTransport,
  location: string,
  name: string,
  signal: AbortSignal | undefined,
  onTicket: (ticket: string) => void,
): Promise<PreviewReceipt> {
  if (signal?.aborted) throw signal.reason;
  if (!transport.installed()) throw new Error(GUIDE_NEEDS_APP);
  if (!proposedLocationOk(location, name)) throw new Error(PROPOSED_PREVIEW_INVALID);
  const id = freshId(transport);
  const requestId = freshId(transport);
  const source = { id, name, location, kind: 'url' as const, allowHttp: false, revision: 0 as const, updatedMs: null };
  const handTicket = (reply: unknown) => {
    const ticket = typeof reply === 'object' && reply !== null && Object.prototype.hasOwnProperty.call(reply, 'ticket')
      ? (reply as { ticket: unknown }).ticket : undefined;
    if (typeof ticket === 'string' && TICKET.test(ticket)) onTicket(ticket);
  };
  // guideCall sends the cancel on abort and waits for it; a failed cancel replaces the failure.
  return guideCall(transport, 'guide_preview_proposed_source', { source, requestId }, {
    signal, onRaw: handTicket, cancelOnFailure: true,
  });
}

// ---------------------------------------------------------------------------------------------
// Stored-source preview

async function readSlice(file: GuideFile, start: number, end: number): Promise<Uint8Array> {
  return new Uint8Array(await file.slice(start, end).arrayBuffer());
}

async function platformOf(transport: GuideTransport): Promise<string> {
  try {
    return (await callNative(transport, 'runtime_info')).platform;
  } catch {
    throw new Error(TRANSPORT_UNAVAILABLE);
  }
}

const DESKTOP_PLATFORMS = new Set(['windows', 'linux', 'macos', 'ios']);

async function previewStored(
  transport: GuideTransport,
  client: GuideClient,
  sourceId: string,
  signal: AbortSignal | undefined,
  file: GuideFile | undefined,
): Promise<PreviewReceipt> {
  if (!transport.installed()) throw new Error(GUIDE_NEEDS_APP);
  if (!TICKET.test(sourceId)) throw new Error(SOURCE_IDENTITY_INVALID);
  if (file !== undefined) {
    if (!Number.isSafeInteger(file.size) || file.size < 0) throw new Error(FILE_SIZE_INVALID);
    if (file.size > MAX_GUIDE_FILE_BYTES) throw new Error(INPUT_TOO_LARGE);
  }
  if (signal?.aborted) throw signal.reason;
  const requestId = freshId(transport);
  const canceller = onceCanceller(transport, requestId);
  const onAbort = () => void canceller.cancel();
  signal?.addEventListener('abort', onAbort, { once: true });
  const upload: { id?: string } = {};
  try {
    const receipt = file === undefined
      ? await guideCall(transport, 'guide_preview', { sourceId, requestId }, storedOptions(signal, canceller))
      : await uploadAndPreview(transport, sourceId, requestId, file, signal, canceller, upload);
    if (signal?.aborted) {
      await client.discard(receipt.ticket).catch(() => undefined);
      throw signal.reason;
    }
    return receipt;
  } catch (error) {
    await canceller.cancel();
    throw error;
  } finally {
    signal?.removeEventListener('abort', onAbort);
    if (upload.id !== undefined) await transport.invoke('guide_file_discard', { uploadId: upload.id }).catch(() => undefined);
  }
}

// A stored preview ignores a failed cancel and keeps a receipt that arrives after an abort, to discard it.
const storedOptions = (signal: AbortSignal | undefined, canceller: Canceller) =>
  ({ signal, canceller, failures: { ignoreCancel: true }, keepLateReply: true });

async function uploadAndPreview(
  transport: GuideTransport,
  sourceId: string,
  requestId: string,
  file: GuideFile,
  signal: AbortSignal | undefined,
  canceller: Canceller,
  upload: { id?: string },
): Promise<PreviewReceipt> {
  const platform = await platformOf(transport);
  const options = storedOptions(signal, canceller);
  if (DESKTOP_PLATFORMS.has(platform)) {
    const raw = transport.invokeRaw;
    if (raw === undefined) throw new Error(TRANSPORT_UNAVAILABLE);
    const body = await readSlice(file, 0, file.size);
    if (body.length !== file.size) throw new Error(CHUNK_INCOMPLETE);
    const headers = { 'x-zorv-guide-source': sourceId, 'x-zorv-guide-request': requestId };
    return guideCall(transport, 'guide_preview_file', { sourceId, requestId }, {
      ...options, invoke: (command) => raw(command, headers, body),
    });
  }
  if (platform !== 'android') throw new Error(TRANSPORT_UNAVAILABLE);
  const admission = await guideCall(transport, 'guide_file_begin', { sourceId, requestId, totalBytes: file.size }, {
    ...options,
    // The upload id is owned as soon as it is seen, so that it is discarded even when the rest is refused.
    onRaw: (reply) => {
      const id = typeof reply === 'object' && reply !== null ? (reply as { uploadId?: unknown }).uploadId : undefined;
      if (typeof id === 'string' && TICKET.test(id)) upload.id = id;
    },
  });
  for (let offset = 0; offset < file.size;) {
    if (signal?.aborted) throw signal.reason;
    const end = Math.min(file.size, offset + admission.chunkBytes);
    const slice = await readSlice(file, offset, end);
    if (slice.length !== end - offset) throw new Error(CHUNK_INCOMPLETE);
    const received = await callNative(transport, 'guide_file_append', { uploadId: admission.uploadId, offset, bytes: [...slice] });
    if (received !== end) throw new Error('The guide upload acknowledgment is invalid.');
    offset = end;
  }
  if (signal?.aborted) throw signal.reason;
  return callNative(transport, 'guide_file_finish', { uploadId: admission.uploadId });
}

// ---------------------------------------------------------------------------------------------
// Location preview (the automatic build's)

async function previewLocation(
  client: GuideClient,
  permission: LocationPermission,
  name: string,
  signal: AbortSignal | undefined,
  onTicket: (ticket: string) => void,
): Promise<PreviewReceipt> {
  const entry = sourceIndex(await client.sources()).lookup(permission.location);
  if (permission.status === 'ambiguous' || entry.status === 'ambiguous') throw new Error(PERMISSION_INVALID);
  const indexed = entry.source;
  if (permission.source !== null &&
    (indexed === null || indexed.id !== permission.source.id || indexed.kind !== permission.source.kind)) {
    throw configurationChange('configuration');
  }
  const http = new URL(permission.location).protocol === 'http:';
  if (http && (!permission.allowHttp || !entry.allowHttp || indexed === null)) throw configurationChange('permission');
  if (indexed !== null) {
    const receipt = await client.previewStored(indexed.id, signal);
    onTicket(receipt.ticket);
    return receipt;
  }
  return client.previewProposedSource(permission.location, name, signal, onTicket);
}
