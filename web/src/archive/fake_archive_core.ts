// A stand-in for the core's archive commands over an in-memory library, for unit tests and for
// pages drawn without the archive core: it answers the documented reply shapes, keeps revisions
// as the core does, emits download progress, and records every command it received.
import type { ArchiveFile, ArchiveTitle, TitleFileProgress } from '../native/archive_catalog_replies';
import type { DownloadEntry, DownloadPhase } from '../native/archive_download_replies';
import type { BookmarkPosition } from '../native/archive_playback_replies';
import type { ArchiveDecoder } from './archive_player';

type Args = Record<string, unknown>;
type Request = Record<string, unknown>;

export interface FakeArchiveCore {
  invoke(command: string, args: Args): Promise<unknown>;
  /** Registers a core event handler (only "archive-download-progress" is emitted). */
  listen(event: string, handler: (event: { event: string; id: number; payload: unknown }) => void): Promise<() => Promise<void>>;
  calls: Array<{ command: string; args: Args }>;
  titles: ArchiveTitle[];
  files: Map<string, ArchiveFile[]>;
  pending: TitleFileProgress[];
  downloads: DownloadEntry[];
  bookmarks: Map<string, BookmarkPosition>;
  revision: string;
  downloadRevision: string;
  bookmarkRevision: string;
  /** Codes the next calls of a command fail with, one per call. */
  failures: Map<string, string[]>;
  /** Commands whose replies wait until `release` is called. */
  held: Set<string>;
  release(command: string): void;
  /** Replaces the next reply of a command with this value (for refused replies). */
  replies: Map<string, unknown>;
  /** The media addresses' loopback port. */
  port: number;
  /** Sessions started and not stopped, by generation. */
  sessions: Map<string, string>;
}

/** A reference of 64 hexadecimal digits made from a label and a number. */
export function fakeRef(label: number, n: number): string {
  return (label.toString(16).padStart(8, '0') + n.toString(16).padStart(8, '0')).repeat(4);
}

const NAMES = ['Harbor Lights', 'The Quiet Orchard', 'Rocket Parade', 'Midnight Tram', 'Copper Valley', 'Signal Hill', 'Paper Moons',
  'The Long Meadow', 'Stations of Summer', 'Lantern Street', 'Blue Ridge Radio', 'The Clockmaker', 'Northbound', 'Salt and Cedar',
  'Weather Report', 'Glass Lake', 'The Night Ferry', 'Open Range', 'City of Kites', 'The Last Matinee'];

function makeTitle(i: number): ArchiveTitle {
  const provider = i % 9 === 4;
  const year = 1960 + (i * 7) % 40;
  const title: ArchiveTitle = {
    titleRef: fakeRef(1, i),
    title: `${NAMES[i % NAMES.length]!}${i >= NAMES.length ? ` ${Math.floor(i / NAMES.length) + 1}` : ''}`,
    kind: i % 3 === 0 ? 'tv' : 'movie',
    contentType: i % 3 === 0 ? 'tv' : i % 5 === 0 ? 'short' : 'movie',
    contentTypeProvenance: 'provider-item',
    providerSeries: i % 3 === 0 ? `${NAMES[i % NAMES.length]!} Hour` : null,
    artwork: null,
    releaseYear: year,
    curated: !provider && i < 40,
    favorite: i % 4 === 1,
    titleProvenance: 'provider-item',
    providerLanguages: i % 6 === 5 ? [] : ['eng'],
    providerSubjects: ['Drama', 'Family', 'Classic television'].slice(0, 1 + (i % 3)),
    providerDescription: `A restored ${i % 3 === 0 ? 'series' : 'feature'} from ${year}, digitised from a public-domain print.`,
    languageProvenance: i % 6 === 5 ? 'unknown' : 'provider-item',
    matchBasis: 'browse',
    fileCount: 1 + (i % 4),
    durationSeconds: 1_320 + i * 31,
    rights: 'Public domain in the United States.',
    rank: provider ? i % 1_400 : i + 1,
    quality: provider ? 'metadata-listed' : 'metadata-h264',
    observedMs: 1_700_000_000_000 + i,
  };
  if (provider) {
    title.providerId = 'nasa';
    title.sourceUrl = `https://images-assets.nasa.gov/video/launch-${i}/collection.json`;
    title.curated = false;
  } else {
    title.dateAssessment = {
      version: 1, providerListedYear: year, originalReleaseYear: null, status: 'unverified-item-date', provenance: 'legacy-item-year', field: 'unknown',
    };
  }
  return title;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes: Uint8Array) => {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const be32 = (n: number) => [(n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];

/** A small PNG of two colour bands (uncompressed deflate), so that each title's artwork is a real image. */
export function bandedPng(width: number, height: number, top: [number, number, number], bottom: [number, number, number]): Uint8Array {
  const raw: number[] = [];
  for (let y = 0; y < height; y += 1) {
    raw.push(0);
    for (let x = 0; x < width; x += 1) raw.push(...(y < height / 2 ? top : bottom));
  }
  const deflate: number[] = [0x78, 0x01];
  for (let at = 0; at < raw.length; at += 65_535) {
    const block = raw.slice(at, at + 65_535);
    deflate.push(at + 65_535 >= raw.length ? 1 : 0, block.length & 0xff, block.length >>> 8, ~block.length & 0xff, (~block.length >>> 8) & 0xff, ...block);
  }
  let a = 1;
  let b = 0;
  for (const byte of raw) {
    a = (a + byte) % 65_521;
    b = (b + a) % 65_521;
  }
  deflate.push(...be32(((b << 16) | a) >>> 0));
  const chunk = (type: string, data: number[]) => {
    const body = new Uint8Array([...type].map((c) => c.charCodeAt(0)).concat(data));
    return [...be32(data.length), ...body, ...be32(crc32(body))];
  };
  return new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a,
    ...chunk('IHDR', [...be32(width), ...be32(height), 8, 2, 0, 0, 0]), ...chunk('IDAT', deflate), ...chunk('IEND', [])]);
}

const base64 = (bytes: Uint8Array) => {
  let text = '';
  for (const byte of bytes) text += String.fromCharCode(byte);
  return btoa(text);
};

const AVAILABILITY: ArchiveFile['availability'][] = ['reachable', 'unverified', 'played', 'dead'];

function makeFiles(title: ArchiveTitle, index: number): ArchiveFile[] {
  return Array.from({ length: title.fileCount }, (_, k) => {
    const file: ArchiveFile = {
      fileRef: fakeRef(2, index * 1_000 + k),
      title: title.kind === 'tv' ? `Episode ${k + 1}` : title.title,
      fileName: title.kind === 'tv' ? `episode_${k + 1}.mp4`
        : `${title.title.toLowerCase().replace(/[^a-z0-9]+/g, '_')}${title.fileCount > 1 ? `_reel_${k + 1}` : ''}.mp4`,
      itemId: `item-${index}`,
      format: 'h.264',
      durationSeconds: 1_200 + k * 60,
      sizeBytes: String(150_000_000 + k * 1_234_567),
      availability: AVAILABILITY[(index + k) % AVAILABILITY.length]!,
      observedMs: 1_700_000_000_000,
    };
    if (title.providerId) {
      file.itemId = `launch-${index}`;
      file.format = 'video/mp4';
      file.providerFacts = {
        providerId: 'nasa', sourceUrl: title.sourceUrl!, mimeType: 'video/mp4', videoCodec: 'h264', audioCodec: 'aac', representationRole: null,
        contentRole: null, width: 1_280, height: 720, rights: null, attribution: 'NASA', licenseUrl: null, downloadAllowed: true,
        accessRestricted: false, playbackCandidate: true, downloadSupported: false, unsupportedReason: null,
      };
    }
    return file;
  });
}

const next = (revision: string) => (BigInt(revision) + 1n).toString();
const decadeHolds = (decade: unknown, year: number | null) =>
  decade === undefined || decade === null || (year !== null && year >= (decade as number) && year <= ((decade as number) === 2020 ? 2100 : (decade as number) + 9));

export function fakeArchiveCore(options: { titles?: number; port?: number; pending?: number } = {}): FakeArchiveCore {
  const titles = Array.from({ length: options.titles ?? 60 }, (_, i) => makeTitle(i));
  // Every third title has no artwork; the others a small banded picture of their own colour.
  titles.forEach((title, i) => {
    if (i % 3 === 2) return;
    title.artwork = {
      schemaVersion: 1, artworkRef: fakeRef(4, i), itemId: `item-${i}`, fileName: '__ia_thumb.png', sizeBytes: '4096', mimeType: 'image/png',
      provenance: 'provider-item',
    };
  });
  const files = new Map(titles.map((title, i) => [title.titleRef, makeFiles(title, i)]));
  const pending: TitleFileProgress[] = Array.from({ length: options.pending ?? 3 }, (_, i) => titles[i % titles.length]!).map((title, i) => ({
    titleRef: fakeRef(3, i), title: `${title.title} (more episodes)`, kind: 'tv', originalYear: title.releaseYear, providerFileCount: 12,
    nextOffset: 4, availableFileCount: 2, complete: false, capacityReached: false,
  }));
  const handlers = new Set<(event: { event: string; id: number; payload: unknown }) => void>();
  const waiting = new Map<string, Array<() => void>>();
  let nextGeneration = 1n;
  let nextJob = 1;
  let stopped = false;

  const core: FakeArchiveCore = {
    calls: [],
    titles,
    files,
    pending,
    downloads: [],
    bookmarks: new Map(),
    revision: '7',
    downloadRevision: '0',
    bookmarkRevision: '0',
    failures: new Map(),
    held: new Set(),
    replies: new Map(),
    port: options.port ?? 47_001,
    sessions: new Map(),
    release(command) {
      for (const resume of waiting.get(command)?.splice(0) ?? []) resume();
    },
    async listen(_event, handler) {
      handlers.add(handler);
      return async () => void handlers.delete(handler);
    },
    async invoke(command, args) {
      core.calls.push({ command, args });
      if (command === 'cancel_playlist') return null;
      const failure = core.failures.get(command)?.shift();
      if (core.held.has(command)) await new Promise<void>((resume) => waiting.set(command, [...(waiting.get(command) ?? []), resume]));
      if (failure !== undefined) throw failure;
      // A download the stop released ends as the core ends it: canceled, nothing saved.
      if (command === 'start_archive_download' && stopped) {
        stopped = false;
        throw 'canceled';
      }
      const answer = await answerOf(command, (args['request'] ?? {}) as Request, args);
      if (core.replies.has(command)) {
        const replaced = core.replies.get(command);
        core.replies.delete(command);
        return replaced;
      }
      return answer;
    },
  };

  const emit = (payload: unknown) => {
    for (const handler of [...handlers]) handler({ event: 'archive-download-progress', id: 1, payload });
  };

  function visible(request: Request): ArchiveTitle[] {
    const text = String(request['query'] ?? '').trim().toLowerCase();
    const type = request['contentType'] ?? 'all';
    const language = request['languageMode'] ?? 'all';
    return core.titles.filter((title) =>
      (text === '' || title.title.toLowerCase().includes(text)) &&
      (!request['favoritesOnly'] || title.favorite) &&
      (!request['curatedOnly'] || (title.curated && title.rank <= 10)) &&
      (type === 'all' || (title.contentType ?? 'unknown') === type) &&
      decadeHolds(request['decade'], title.releaseYear) &&
      (language !== 'english' || (title.providerLanguages ?? []).includes('eng')) &&
      (language !== 'unlisted' || (title.providerLanguages ?? []).length === 0));
  }

  function page<T>(rows: T[], request: Request) {
    const offset = request['offset'] as number;
    const size = request['pageSize'] as number;
    const items = rows.slice(offset, offset + size);
    return { schemaVersion: 1, revision: core.revision, totalCount: rows.length, offset, items, more: offset + items.length < rows.length };
  }

  const stale = (request: Request) => request['expectedRevision'] !== undefined && request['expectedRevision'] !== null &&
    request['expectedRevision'] !== core.revision;

  async function answerOf(command: string, request: Request, args: Args): Promise<unknown> {
    switch (command) {
      case 'archive_query_catalog':
        if (stale(request)) throw 'archive-revision-stale';
        return page(visible(request), request);
      case 'archive_title_files': {
        if (stale(request)) throw 'archive-revision-stale';
        const { items, ...rest } = page(core.files.get(request['titleRef'] as string) ?? [], request);
        return { schemaVersion: 1, revision: rest.revision, titleRef: request['titleRef'], totalCount: rest.totalCount, offset: rest.offset, files: items, more: rest.more };
      }
      case 'archive_item_files_progress':
        if (stale(request)) throw 'archive-revision-stale';
        return page(core.pending.filter((item) => decadeHolds(request['decade'], item.originalYear) &&
          item.title.toLowerCase().includes(String(request['query'] ?? '').trim().toLowerCase())), request);
      case 'series_identity_lookup': {
        const query = String(args['query'] ?? '').trim();
        return {
          shows: [
            { name: query, premieredYear: 1962 },
            { name: `${query} Hour`, premieredYear: 1961, endedYear: 1964, network: 'Channel Nine' },
            { name: `The ${query} Mysteries`, premieredYear: 1975, endedYear: 1975 },
          ],
          attribution: 'Show information from TVmaze (CC BY-SA 4.0)',
        };
      }
      case 'archive_title_artwork': {
        if (stale(request)) throw 'archive-revision-stale';
        const index = core.titles.findIndex((item) => item.titleRef === request['titleRef']);
        const title = core.titles[index];
        if (!title) throw 'archive-title-unavailable';
        if (!title.artwork) return null;
        const hue = (index * 47) % 360;
        const tone = (shift: number): [number, number, number] =>
          [0, 120, 240].map((offset) => Math.round(127 + 100 * Math.cos(((hue + offset + shift) * Math.PI) / 180))) as [number, number, number];
        const png = bandedPng(64, 36, tone(0), tone(60));
        return {
          schemaVersion: 1, titleRef: title.titleRef, revision: core.revision, artworkRef: title.artwork.artworkRef, mimeType: 'image/png',
          width: 64, height: 36, byteLength: png.length, dataUrl: `data:image/png;base64,${base64(png)}`,
        };
      }
      case 'archive_set_favorite': {
        const title = core.titles.find((item) => item.titleRef === request['titleRef']);
        if (!title) throw 'archive-title-unavailable';
        if (stale(request)) throw 'archive-revision-stale';
        if (title.favorite !== request['value']) {
          title.favorite = request['value'] as boolean;
          core.revision = next(core.revision);
        }
        return { schemaVersion: 1, committed: true, revision: core.revision, titleRef: title.titleRef, favorite: title.favorite };
      }
      case 'archive_clear_library':
      case 'archive_remove_title':
      case 'archive_remove_file': {
        if (stale(request)) throw 'archive-revision-stale';
        let removedTitles = 0;
        let removedFiles = 0;
        if (command === 'archive_clear_library') {
          removedTitles = core.titles.length;
          removedFiles = [...core.files.values()].reduce((sum, list) => sum + list.length, 0);
          core.titles.splice(0);
          core.files.clear();
        } else if (command === 'archive_remove_title') {
          const at = core.titles.findIndex((title) => title.titleRef === request['titleRef']);
          if (at >= 0) {
            removedTitles = 1;
            removedFiles = core.files.get(request['titleRef'] as string)?.length ?? 0;
            core.titles.splice(at, 1);
            core.files.delete(request['titleRef'] as string);
          }
        } else {
          const list = core.files.get(request['titleRef'] as string) ?? [];
          const at = list.findIndex((file) => file.fileRef === request['fileRef']);
          if (at >= 0) {
            list.splice(at, 1);
            removedFiles = 1;
          }
        }
        if (removedTitles + removedFiles > 0 || command === 'archive_clear_library') core.revision = next(core.revision);
        return { schemaVersion: 1, committed: true, revision: core.revision, removedTitles, removedFiles, removedFavorites: 0, clearedProgress: 0, cleanupPending: false };
      }
      case 'archive_discovery_progress':
        return { schemaVersion: 1, revision: core.revision, year: request['year'] ?? null, nextPage: 1, complete: false, capacityReached: false, retryAfterMs: null, titleCount: core.titles.length };
      case 'archive_discover_step': {
        if (stale(request)) throw 'archive-revision-stale';
        const text = String(request['query']);
        const admitted = text === '' ? 0 : 1;
        if (admitted) {
          const title = makeTitle(core.titles.length);
          title.title = `${text.trim()} (${title.releaseYear!})`;
          title.titleRef = fakeRef(4, core.titles.length);
          core.titles.push(title);
          core.files.set(title.titleRef, makeFiles(title, core.titles.length));
        }
        const viewed = request['view'] !== undefined;
        if (admitted || viewed) core.revision = next(core.revision);
        return {
          schemaVersion: 1, committed: true, revision: core.revision, year: request['year'] ?? null, page: request['page'], nextPage: null,
          examined: 12, admitted, ...(viewed ? { newVisibleMatches: admitted } : {}), excludedUnknownYear: 0, unavailable: 0,
          transientFailures: 0, confirmedDead: 0, titleCount: core.titles.length, capacityReached: false, retryAfterMs: null,
          rankingPolicy: 'archive-popularity-playable-v1', pendingFilePages: [],
        };
      }
      case 'public_archive_discover_step':
        return {
          schemaVersion: 1, committed: true, revision: core.revision, examined: 0, admitted: 0, more: false,
          providers: ['loc', 'nasa', 'commons'].map((providerId) => ({ providerId, state: 'complete', examined: 0, admitted: 0, retryAfterMs: null, reason: null })),
        };
      case 'archive_item_files_step': {
        const item = core.pending.find((entry) => entry.titleRef === request['titleRef']);
        if (!item) throw 'archive-title-unavailable';
        item.nextOffset = Math.min(item.providerFileCount, item.nextOffset + 4);
        item.complete = item.nextOffset === item.providerFileCount;
        core.revision = next(core.revision);
        return { schemaVersion: 1, committed: true, revision: core.revision, progress: { ...item }, admitted: 1, confirmedDead: 0 };
      }
      case 'list_archive_downloads':
        return { schemaVersion: 1, revision: core.downloadRevision, entries: core.downloads.map((entry) => ({ ...entry })) };
      case 'archive_download_status':
        return null;
      case 'start_archive_download':
        return download(request, args['requestId'] as string);
      case 'remove_archive_download': {
        if (request['expectedRevision'] !== core.downloadRevision) throw 'archive-download-revision-stale';
        const before = core.downloads.length;
        core.downloads = core.downloads.filter((entry) => entry.downloadRef !== request['downloadRef']);
        const changed = core.downloads.length !== before;
        if (changed) core.downloadRevision = next(core.downloadRevision);
        return { schemaVersion: 1, committed: true, revision: core.downloadRevision, changed, downloadRef: request['downloadRef'], cleanupPending: false };
      }
      case 'stop_archive_downloads':
        stopped = (waiting.get('start_archive_download')?.length ?? 0) > 0;
        core.release('start_archive_download');
        return { schemaVersion: 1, stopped: true, cleanupPending: false };
      case 'start_archive_playback':
      case 'start_archive_download_playback': {
        const fileRef = command === 'start_archive_playback' ? (request['fileRef'] as string)
          : core.downloads.find((entry) => entry.downloadRef === request['downloadRef'])?.fileRef;
        if (!fileRef) throw 'archive-download-file-missing';
        const generation = String(nextGeneration++);
        core.sessions.set(generation, fileRef);
        return {
          kind: 'started', schemaVersion: 1, sessionGeneration: generation,
          mediaUrl: `http://127.0.0.1:${core.port}/archive/${'a'.repeat(63)}${generation.slice(-1)}/${fileRef}.mp4`, leaseMs: 60_000, cleanupPending: false,
        };
      }
      case 'renew_archive_playback':
        if (!core.sessions.has(request['sessionGeneration'] as string)) throw 'archive-playback-expired';
        return { schemaVersion: 1, sessionGeneration: request['sessionGeneration'], renewed: true, leaseMs: 60_000 };
      case 'stop_archive_playback':
        core.sessions.delete(request['sessionGeneration'] as string);
        return { schemaVersion: 1, sessionGeneration: request['sessionGeneration'], stopped: true, cleanupPending: false };
      case 'read_archive_bookmark': {
        const fileRef = core.sessions.get(request['sessionGeneration'] as string);
        if (!fileRef) throw 'archive-playback-session-invalid';
        return { schemaVersion: 1, sessionGeneration: request['sessionGeneration'], supported: true, revision: core.bookmarkRevision, position: core.bookmarks.get(fileRef) ?? null };
      }
      case 'save_archive_bookmark': {
        const fileRef = core.sessions.get(request['sessionGeneration'] as string);
        if (!fileRef) throw 'archive-playback-session-invalid';
        if (request['expectedRevision'] !== core.bookmarkRevision) throw 'archive-bookmark-revision-stale';
        core.bookmarkRevision = next(core.bookmarkRevision);
        core.bookmarks.set(fileRef, {
          positionMs: request['positionMs'] as number, durationMs: request['durationMs'] as number | null, completed: request['completed'] as boolean, observedMs: 1,
        });
        return { schemaVersion: 1, sessionGeneration: request['sessionGeneration'], committed: true, revision: core.bookmarkRevision, changed: true };
      }
      default:
        throw 'not-implemented';
    }
  }

  async function download(request: Request, requestId: string): Promise<unknown> {
    const fileRef = request['fileRef'] as string;
    if (request['expectedRevision'] !== core.revision) throw 'archive-revision-stale';  // the catalog's, as the core checks it
    let owner: { title: ArchiveTitle; file: ArchiveFile } | undefined;
    for (const title of core.titles) {
      const file = core.files.get(title.titleRef)?.find((item) => item.fileRef === fileRef);
      if (file) owner = { title, file };
    }
    if (!owner) throw 'archive-download-file-changed';
    const jobId = fakeRef(5, nextJob++);
    const total = owner.file.sizeBytes ?? '1000';
    const steps: Array<[DownloadPhase, string, string | null]> = [
      ['preparing', '0', null], ['downloading', String(Math.floor(Number(total) / 2)), total], ['verifying', total, total], ['saving', total, total],
    ];
    for (const [phase, receivedBytes, totalBytes] of steps) emit({ schemaVersion: 1, requestId, fileRef, jobId, phase, receivedBytes, totalBytes });
    const entry: DownloadEntry = {
      downloadRef: fakeRef(6, core.downloads.length + nextJob), fileRef, titleRef: owner.title.titleRef, title: owner.title.title,
      fileTitle: owner.file.title, fileName: owner.file.fileName, sizeBytes: total, completedMs: 1_700_000_000_000, integrity: 'size-verified', available: true,
    };
    core.downloads.push(entry);
    core.downloadRevision = next(core.downloadRevision);
    return { schemaVersion: 1, committed: true, revision: core.downloadRevision, changed: true, entry };
  }

  return core;
}

/** The page's player as an archive player sees it, standing idle: for tests that need no picture. */
export const idleDecoder = (): ArchiveDecoder => ({
  select: async () => undefined,
  stop: async () => undefined,
  seekWhenReady: async () => ({ ok: true }),
  subscribeVODRelease: () => () => undefined,
  checkpointVODposition: () => 0,
  currentVODduration: () => null,
  snapshot: () => ({ state: 'idle', selection: null }),
  subscribe: () => () => undefined,
});
