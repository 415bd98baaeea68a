// "Export channels": the saved channels (without the removed ones) as an extended M3U playlist
// that other players open. The file is rendered in a worker and checked again on the page
// before it is saved, through the shell's save dialog in the installed application or as a
// browser download.
import { callNative, type Invoke } from '../native/bridge';
import { validateCatalog, type CatalogChannel, type CatalogSource } from '../records/catalog_document';
import { callWorker, type OneShotWorker } from '../native/worker_call';

export const EXPORT_FILENAME = 'zorv-channels.m3u';
const TEXT_LIMIT = 20_971_520;
const LINE_LIMIT = 16_384;
const ENTRY_LIMIT = 100_000;
const HEADER = '#EXTM3U\n';

export type ExportCode =
  | 'playlist-export-catalog-invalid' | 'playlist-export-metadata-unrepresentable' | 'playlist-export-url-invalid'
  | 'playlist-export-line-limit' | 'playlist-export-size-limit' | 'playlist-export-entry-limit'
  | 'playlist-export-worker-failed' | 'playlist-export-worker-protocol';

export class PlaylistExportError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = 'PlaylistExportError';
  }
}

export interface ExportInput {
  channels: CatalogChannel[];
  sources: CatalogSource[];
}

export interface ExportResult {
  schemaVersion: 1;
  text: string;
  mimeType: 'audio/x-mpegurl';
  filename: typeof EXPORT_FILENAME;
  channelCount: number;
  streamCount: number;
  byteLength: number;
}

const utf8 = (text: string) => new TextEncoder().encode(text).length;
const fail = (code: ExportCode): never => {
  throw new PlaylistExportError(code);
};

// Control characters, the C1 range and the two Unicode line separators break an entry line.
const UNREPRESENTABLE = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/;

function metadata(value: string, quoted: boolean): string {
  if (UNREPRESENTABLE.test(value) || value !== value.trim() || (quoted && value.includes('"'))) {
    fail('playlist-export-metadata-unrepresentable');
  }
  return value;
}

function address(value: string): string {
  if (/[\s\\]/.test(value) || UNREPRESENTABLE.test(value) || /%(?![0-9a-fA-F]{2})/.test(value)) fail('playlist-export-url-invalid');
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return fail('playlist-export-url-invalid');
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.hostname === '' || url.username !== '' || url.password !== '') {
    fail('playlist-export-url-invalid');
  }
  return url.href;
}

function entryLine(channel: CatalogChannel): string {
  const attributes: string[] = [];
  if (channel.providerId !== undefined) attributes.push(`tvg-id="${metadata(channel.providerId, true)}"`);
  attributes.push(`group-title="${metadata(channel.category, true)}"`);
  const geography = channel.geography;
  if (geography?.country !== undefined) attributes.push(`tvg-country="${geography.country}"`);
  if (geography?.region !== undefined) attributes.push(`tvg-region="${geography.region}"`);
  if (geography?.state !== undefined) attributes.push(`tvg-state="${geography.state}"`);
  return `#EXTINF:-1 ${attributes.join(' ')},${metadata(channel.name, false)}`;
}

/** The playlist of `input`; throws a `PlaylistExportError` with its code. */
export function renderPlaylist(input: ExportInput): ExportResult {
  let channels: CatalogChannel[];
  try {
    channels = validateCatalog({ schemaVersion: 1, sources: input.sources, channels: input.channels }).channels;
  } catch {
    return fail('playlist-export-catalog-invalid');
  }
  const lines = [HEADER];
  let size = utf8(HEADER);
  let streams = 0;
  const add = (line: string) => {
    const bytes = utf8(line);
    if (bytes > LINE_LIMIT) fail('playlist-export-line-limit');
    size += bytes + 1;
    if (size > TEXT_LIMIT) fail('playlist-export-size-limit');
    lines.push(line, '\n');
  };
  for (const channel of channels) {
    const entry = entryLine(channel);
    for (const url of channel.urls) {
      streams += 1;
      if (streams > ENTRY_LIMIT) fail('playlist-export-entry-limit');
      add(entry);
      add(address(url));
    }
  }
  const text = lines.join('');
  return {
    schemaVersion: 1, text, mimeType: 'audio/x-mpegurl', filename: EXPORT_FILENAME,
    channelCount: channels.length, streamCount: streams, byteLength: size,
  };
}

/** The worker's answer for one request; never throws. */
export function handleExportRequest(request: unknown): { ok: true; result: ExportResult } | { ok: false; code: string } {
  try {
    return { ok: true, result: renderPlaylist(request as ExportInput) };
  } catch (error) {
    return { ok: false, code: error instanceof PlaylistExportError ? error.code : 'playlist-export-catalog-invalid' };
  }
}

/** Whether `value` is a result the page may save: every member as rendering makes it. */
export function isExportResult(value: unknown): value is ExportResult {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const r = value as Record<string, unknown>;
  const keys = ['schemaVersion', 'text', 'mimeType', 'filename', 'channelCount', 'streamCount', 'byteLength'];
  if (Object.keys(r).length !== keys.length || !keys.every((key) => key in r)) return false;
  const count = (n: unknown, min: number, max: number) => Number.isSafeInteger(n) && (n as number) >= min && (n as number) <= max;
  return r['schemaVersion'] === 1 && r['mimeType'] === 'audio/x-mpegurl' && r['filename'] === EXPORT_FILENAME &&
    typeof r['text'] === 'string' && r['text'].startsWith(HEADER) && r['text'].endsWith('\n') &&
    count(r['channelCount'], 0, ENTRY_LIMIT) && count(r['streamCount'], r['channelCount'] as number, ENTRY_LIMIT) &&
    count(r['byteLength'], 8, TEXT_LIMIT) && utf8(r['text']) === r['byteLength'];
}

export const startExportWorker = (): OneShotWorker =>
  new Worker(new URL('../workers/playlist-export-worker.ts', import.meta.url), { type: 'module', name: 'playlist-export-worker' });

/** Renders `input` in a fresh worker and checks its reply. */
export function renderInWorker(input: ExportInput, signal?: AbortSignal, factory = startExportWorker): Promise<ExportResult> {
  return callWorker(factory, input, {
    signal,
    check: (data) => {
      const reply = data as { ok?: unknown; result?: unknown; code?: unknown } | null;
      if (reply?.ok === true && isExportResult(reply.result)) return reply.result;
      if (reply?.ok === false && typeof reply.code === 'string' && reply.code.startsWith('playlist-export-')) {
        throw new PlaylistExportError(reply.code);
      }
      throw new PlaylistExportError('playlist-export-worker-protocol');
    },
    canceled: () => new DOMException('Playlist export canceled.', 'AbortError'),
    failed: () => new PlaylistExportError('playlist-export-worker-failed'),
    unstarted: () => new PlaylistExportError('playlist-export-worker-failed'),
  });
}

export interface SaveTarget {
  installed: boolean;
  invoke: Invoke;
  download: (text: string, type: string, filename: string) => void;
}

/** Saves a checked result: the shell's save dialog and text write, or a browser download. */
export async function savePlaylist(
  result: ExportResult,
  target: SaveTarget,
  signal?: AbortSignal,
): Promise<{ status: 'saved' | 'download-started' | 'canceled'; filename: string }> {
  if (!isExportResult(result)) throw new PlaylistExportError('playlist-save-invalid-export');
  if (signal?.aborted) return { status: 'canceled', filename: result.filename };
  if (!target.installed) {
    try {
      target.download(result.text, result.mimeType, result.filename);
    } catch {
      throw new PlaylistExportError('playlist-save-download-failed');
    }
    return { status: 'download-started', filename: result.filename };
  }
  let path: unknown;
  try {
    path = await callNative(target, 'plugin:dialog|save', {
      title: 'Export channels', defaultPath: EXPORT_FILENAME, filters: [{ name: 'M3U channel list', extensions: ['m3u'] }],
    });
  } catch {
    throw new PlaylistExportError('playlist-save-picker-failed');
  }
  if (path === null || path === undefined || path === '' || signal?.aborted) return { status: 'canceled', filename: result.filename };
  if (typeof path !== 'string' || utf8(path) > LINE_LIMIT || /[\r\n]/.test(path)) throw new PlaylistExportError('playlist-save-picker-invalid');
  try {
    await callNative(target, 'plugin:fs|write_text_file', { path, contents: result.text });
  } catch {
    throw new PlaylistExportError('playlist-save-write-failed');
  }
  return { status: 'saved', filename: path.split(/[\\/]/).pop() ?? result.filename };
}
