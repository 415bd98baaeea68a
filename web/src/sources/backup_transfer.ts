// The full backup of the channel library (catalog, preferences and saved channel checks) and
// its import. Reading, checking and preparing the records happens in the transfer worker; the
// page shows a preview and writes the prepared records as one record pair, so the saved library
// is replaced completely or not at all.
import { canonicalCatalogText, normalizeSource, validateCatalog, type CatalogDocument, type CatalogSource } from '../records/catalog_document';
import { validatePreferences, type Preferences } from '../records/preferences';
import { encodeHealthPayload } from '../records/health_payload';
import { validateHealthRecord, type HealthRecord } from '../records/health_record';
import { importLegacy, LEGACY_TEXT_LIMIT, type LegacyOptions, type LegacyPreview } from './legacy_import';
import { callWorker, type OneShotWorker } from '../native/worker_call';

export const BACKUP_FILENAME = 'zorvex-backup.json';
export const BACKUP_TEXT_LIMIT = 62_918_656;
const RECORD_LIMIT = 20_971_520;
const ROOT_KEYS = new Set(['format', 'schemaVersion', 'catalog', 'preferences', 'health']);

export interface BackupRecord {
  format: 'zorv-tv-backup';
  schemaVersion: 1;
  catalog: CatalogDocument;
  preferences: Preferences;
  health?: HealthRecord[];
}

export interface TransferPreview {
  sources: number;
  channels: number;
  favorites: number;
  removedChannels: number;
  missingFavoriteIdentities: number;
  missingRemovedIdentities: number;
  httpSourceGrants: number;
}

export interface PreparedTransfer {
  record: BackupRecord;
  backupText: string;
  catalogText: string;
  preferencesText: string;
  healthText?: string;
  preview: TransferPreview;
  legacyPreview?: LegacyPreview;
}

const utf8 = (text: string) => new TextEncoder().encode(text).length;
const sourceKey = (s: CatalogSource) =>
  JSON.stringify([s.id, s.name, s.location, s.kind, s.allowHttp === true, s.contentKind ?? null, s.mediaMime ?? null]);

/** The backup as a checked record; throws the sentence that says what is wrong. */
export function checkBackupRecord(value: unknown): BackupRecord {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error('Unsupported backup format or schema.');
  const root = value as Record<string, unknown>;
  if (root['format'] !== 'zorv-tv-backup' || root['schemaVersion'] !== 1) throw new Error('Unsupported backup format or schema.');
  if (Object.keys(root).some((key) => !ROOT_KEYS.has(key)) || !('catalog' in root) || !('preferences' in root)) {
    throw new Error('Backup contains unsupported root fields.');
  }
  const catalog = validateCatalog(root['catalog']);
  const preferences = validatePreferences(root['preferences']);
  const catalogSources = new Set(catalog.sources.map(sourceKey));
  const preferenceSources = new Set(preferences.sources.map(sourceKey));
  if (catalogSources.size !== preferenceSources.size || [...catalogSources].some((key) => !preferenceSources.has(key))) {
    throw new Error('Backup source records disagree. Export a consistent catalog and preferences snapshot.');
  }
  const record: BackupRecord = { format: 'zorv-tv-backup', schemaVersion: 1, catalog, preferences };
  if ('health' in root) {
    if (!Array.isArray(root['health'])) throw new Error('Backup health references a missing channel or stream.');
    const channels = new Map(catalog.channels.map((channel) => [channel.id, channel]));
    record.health = root['health'].map((entry) => {
      const health = validateHealthRecord(entry);
      const channel = channels.get(health.channelId);
      if (!channel || channel.sourceId !== health.sourceId || channel.urls.length <= health.checkedUrlOrdinal) {
        throw new Error('Backup health references a missing channel or stream.');
      }
      return health;
    });
  }
  return record;
}

/** Checked records, their canonical texts and the preview; imported checks are marked so. */
export function prepareTransfer(record: BackupRecord, imported: boolean): PreparedTransfer {
  const catalogText = canonicalCatalogText(record.catalog);
  const preferencesText = JSON.stringify(record.preferences);
  if (utf8(preferencesText) > RECORD_LIMIT) throw new Error('Preferences record exceeds the 20 MiB limit.');
  const health = record.health?.map((entry) => (imported ? { ...entry, origin: 'imported' as const } : entry));
  const prepared: PreparedTransfer = {
    record: health ? { ...record, health } : record,
    backupText: '',
    catalogText,
    preferencesText,
    preview: previewOf(record),
  };
  if (health) prepared.healthText = encodeHealthPayload(health);
  prepared.backupText = JSON.stringify(prepared.record);
  return prepared;
}

function previewOf({ catalog, preferences }: BackupRecord): TransferPreview {
  const ids = new Set(catalog.channels.map((channel) => channel.id));
  return {
    sources: catalog.sources.length,
    channels: catalog.channels.length,
    favorites: preferences.favorites.length,
    removedChannels: preferences.removedChannels.length,
    missingFavoriteIdentities: preferences.favorites.filter((id) => !ids.has(id)).length,
    missingRemovedIdentities: preferences.removedChannels.filter((id) => !ids.has(id)).length,
    httpSourceGrants: catalog.sources.filter((source) => source.allowHttp === true).length,
  };
}

/** The preview as the dialog reads it; a legacy import adds what it could not carry over. */
export function previewText(preview: TransferPreview, legacy?: LegacyPreview): string {
  const text = `${preview.sources} sources · ${preview.channels} channels · ${preview.favorites} favorites · ` +
    `${preview.removedChannels} removed channels. ${preview.httpSourceGrants} sources permit HTTP.`;
  if (!legacy) return text;
  return `${text} ${legacy.unresolvedPreferenceIdentities} unresolved preferences remain recoverable. ` +
    `${legacy.unselectedSourceEntries} old source entries were not added.`;
}

export type TransferRequest =
  | { kind: 'backup'; text: string }
  | { kind: 'legacy'; text: string; options: LegacyOptions }
  | { kind: 'export'; record: unknown };
export type TransferReply = { ok: true; result: PreparedTransfer } | { ok: false; error: string };

/** The file's JSON: a leading byte-order mark is ignored, a text over the limit is not read. */
function readJson(given: unknown, limit: number, tooLarge: string): unknown {
  if (typeof given !== 'string') throw new Error('Import is not valid JSON.');
  // Every UTF-16 unit takes at least one byte, so a text this long is refused without encoding it.
  if (given.length > limit || utf8(given) > limit) throw new Error(tooLarge);
  const text = given.startsWith('\uFEFF') ? given.slice(1) : given;
  try {
    return JSON.parse(text);
  } catch {
    throw new Error('Import is not valid JSON.');
  }
}

const failed = (error: unknown): TransferReply =>
  ({ ok: false, error: error instanceof Error ? error.message : 'Import preparation failed.' });

async function prepareLegacy(request: { text?: unknown; options?: Partial<LegacyOptions> }): Promise<TransferReply> {
  try {
    const value = readJson(request.text, LEGACY_TEXT_LIMIT, 'File exceeds the 20 MiB limit.');
    const options = request.options ?? {};
    const base = options.base === undefined ? undefined : checkBackupRecord(options.base);
    const { record, legacyPreview } = await importLegacy(value, { ...options, base, source: normalizeSource(options.source) });
    // Checked as a backup would be, so a library the import would break is refused before Apply.
    return { ok: true, result: { ...prepareTransfer(checkBackupRecord(record), false), legacyPreview } };
  } catch (error) {
    return failed(error);
  }
}

/** The transfer worker's answer for one request; never throws. A legacy import answers later. */
export function handleTransferRequest(request: { kind: 'backup' | 'export'; text?: unknown; record?: unknown }): TransferReply;
export function handleTransferRequest(request: unknown): TransferReply | Promise<TransferReply>;
export function handleTransferRequest(request: unknown): TransferReply | Promise<TransferReply> {
  try {
    const { kind } = (request ?? {}) as { kind?: unknown };
    if (kind === 'export') return { ok: true, result: prepareTransfer(checkBackupRecord((request as { record: unknown }).record), false) };
    if (kind === 'legacy') return prepareLegacy(request as { text?: unknown; options?: Partial<LegacyOptions> });
    if (kind !== 'backup') throw new Error('Unsupported import operation.');
    const value = readJson((request as { text?: unknown }).text, BACKUP_TEXT_LIMIT, 'Backup exceeds the 60 MiB + 4 KiB limit.');
    return { ok: true, result: prepareTransfer(checkBackupRecord(value), true) };
  } catch (error) {
    return failed(error);
  }
}

export const startTransferWorker = (): OneShotWorker =>
  new Worker(new URL('../workers/transfer-worker.ts', import.meta.url), { type: 'module', name: 'transfer-worker' });

/** One transfer preparation in a fresh worker, its reply checked. */
export function prepareInWorker(request: TransferRequest, signal?: AbortSignal, factory = startTransferWorker): Promise<PreparedTransfer> {
  return callWorker(factory, request, {
    signal,
    check: (data) => {
      const reply = data as { ok?: unknown; result?: unknown; error?: unknown } | null;
      if (reply?.ok === false) throw new Error(typeof reply.error === 'string' && reply.error !== '' ? reply.error : 'Import preparation failed.');
      const result = reply?.result as Partial<PreparedTransfer> | undefined;
      if (reply?.ok !== true || typeof result?.catalogText !== 'string' || typeof result.preferencesText !== 'string' ||
        typeof result.backupText !== 'string' || typeof result.preview !== 'object' || result.record === undefined) {
        throw new Error('Import worker returned invalid data.');
      }
      return result as PreparedTransfer;
    },
    canceled: () => new DOMException('Import canceled.', 'AbortError'),
    failed: () => new Error('Import worker failed. No records were written.'),
    unstarted: () => new Error('Import preparation could not start.'),
  });
}
