// Replies of the archive playback and bookmark commands: the started session (or the file found
// gone), its renewal and stop, and the saved position of the session's file.
import { exactRecord, isRevisionText, utf8Length } from './reply_checks';
import { isIntIn, nextRevision } from './archive_catalog_replies';

export const PLAYBACK_INVALID = 'The Archive playback request or response is invalid.';

export interface PlaybackStarted {
  kind: 'started';
  schemaVersion: 1;
  sessionGeneration: string;
  mediaUrl: string;
  leaseMs: 60_000;
  cleanupPending: false;
  mimeType?: 'video/mp4' | 'video/webm';
}

export interface PlaybackConfirmedDead {
  kind: 'confirmedDead';
  schemaVersion: 1;
  committed: true;
  revision: string;
  confirmedDead: number;
  titleCount: number;
}

export type PlaybackStart = PlaybackStarted | PlaybackConfirmedDead;

export interface PlaybackRenewed { schemaVersion: 1; sessionGeneration: string; renewed: true; leaseMs: 60_000 }
export interface PlaybackStopped { schemaVersion: 1; sessionGeneration: string; stopped: true; cleanupPending: false }

export interface BookmarkPosition { positionMs: number; durationMs: number | null; completed: boolean; observedMs: number }

export interface BookmarkRead {
  schemaVersion: 1;
  sessionGeneration: string;
  supported: boolean;
  revision: string;
  position: BookmarkPosition | null;
}

export interface BookmarkSaved { schemaVersion: 1; sessionGeneration: string; committed: true; revision: string; changed: boolean }

export interface StartRequest { schemaVersion: 1; fileRef: string; expectedRevision: string }
export interface SavedStartRequest { schemaVersion: 1; downloadRef: string; expectedRevision: string }
export interface SessionRequest { schemaVersion: 1; sessionGeneration: string }
export interface BookmarkSaveRequest extends SessionRequest {
  expectedRevision: string;
  positionMs: number;
  durationMs: number | null;
  completed: boolean;
}

function confirm(condition: boolean): asserts condition {
  if (!condition) throw new Error(PLAYBACK_INVALID);
}

const MAX_GENERATION = 18446744073709551615n;

/** A session generation: decimal 1 to 2^64 - 1 without leading zeros. */
export function isGeneration(value: unknown): value is string {
  return typeof value === 'string' && /^[1-9][0-9]{0,19}$/.test(value) && BigInt(value) <= MAX_GENERATION;
}

const MEDIA_PATH = /^\/archive\/[0-9a-f]{64}\/[0-9a-f]{64}\.(mp4|webm)$/;

/** The loopback media address of a started session, whose extension matches its type. */
export function isArchiveMediaUrl(value: unknown, mimeType: string): value is string {
  if (typeof value !== 'string' || (utf8Length(value) ?? Infinity) > 1_024 || /[\s\u0000-\u001f\u007f?#]/.test(value)) return false;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  if (url.protocol !== 'http:' || url.hostname !== '127.0.0.1' || url.username !== '' || url.password !== '') return false;
  if (!/^[1-9][0-9]{0,4}$/.test(url.port) || Number(url.port) > 65_535 || url.href !== value) return false;
  const match = MEDIA_PATH.exec(url.pathname);
  return match !== null && `video/${match[1]!}` === mimeType;
}

export function readPlaybackStart(reply: unknown, expectedRevision: string): PlaybackStart {
  confirm(typeof reply === 'object' && reply !== null);
  const kind = (reply as Record<string, unknown>)['kind'];
  if (kind === 'confirmedDead') {
    confirm(exactRecord(reply, ['kind', 'schemaVersion', 'committed', 'revision', 'confirmedDead', 'titleCount']));
    confirm(reply['schemaVersion'] === 1 && reply['committed'] === true && isRevisionText(reply['revision']));
    confirm(BigInt(reply['revision']) > BigInt(expectedRevision));
    const dead = reply['confirmedDead'];
    const titles = reply['titleCount'];
    confirm(Number.isSafeInteger(dead) && (dead as number) >= 1 && (dead as number) <= 1_000);
    confirm(Number.isSafeInteger(titles) && (titles as number) >= 0 && (titles as number) <= 1_400);
    return reply as unknown as PlaybackConfirmedDead;
  }
  confirm(exactRecord(reply, ['kind', 'schemaVersion', 'sessionGeneration', 'mediaUrl', 'leaseMs', 'cleanupPending'], ['mimeType']));
  const mime = reply['mimeType'] ?? 'video/mp4';
  confirm(kind === 'started' && reply['schemaVersion'] === 1 && isGeneration(reply['sessionGeneration']));
  confirm(mime === 'video/mp4' || mime === 'video/webm');
  confirm(reply['leaseMs'] === 60_000 && reply['cleanupPending'] === false && isArchiveMediaUrl(reply['mediaUrl'], mime as string));
  return reply as unknown as PlaybackStarted;
}

/** The generation a started-shaped reply names, so that a refused start can still be stopped. */
export function startedGeneration(reply: unknown): string | undefined {
  if (typeof reply !== 'object' || reply === null) return undefined;
  const record = reply as Record<string, unknown>;
  return record['kind'] === 'started' && isGeneration(record['sessionGeneration']) ? record['sessionGeneration'] : undefined;
}

export function readPlaybackRenewed(reply: unknown, request: SessionRequest): PlaybackRenewed {
  confirm(exactRecord(reply, ['schemaVersion', 'sessionGeneration', 'renewed', 'leaseMs']));
  confirm(reply['schemaVersion'] === 1 && reply['sessionGeneration'] === request.sessionGeneration);
  confirm(reply['renewed'] === true && reply['leaseMs'] === 60_000);
  return reply as unknown as PlaybackRenewed;
}

export function readPlaybackStopped(reply: unknown, request: SessionRequest): PlaybackStopped {
  confirm(exactRecord(reply, ['schemaVersion', 'sessionGeneration', 'stopped', 'cleanupPending']));
  confirm(reply['schemaVersion'] === 1 && reply['sessionGeneration'] === request.sessionGeneration);
  confirm(reply['stopped'] === true && reply['cleanupPending'] === false);
  return reply as unknown as PlaybackStopped;
}

const WEEK_MS = 604_800_000;

/** A position the bookmark rules accept. */
export function isBookmarkPosition(positionMs: unknown, durationMs: unknown, completed: unknown): boolean {
  return isIntIn(positionMs, 0, WEEK_MS) && (durationMs === null || isIntIn(durationMs, 1, WEEK_MS)) &&
    (durationMs === null || (positionMs as number) <= (durationMs as number)) && typeof completed === 'boolean';
}

export function readBookmark(reply: unknown, request: SessionRequest): BookmarkRead {
  confirm(exactRecord(reply, ['schemaVersion', 'sessionGeneration', 'supported', 'revision', 'position']));
  confirm(reply['schemaVersion'] === 1 && reply['sessionGeneration'] === request.sessionGeneration);
  confirm(typeof reply['supported'] === 'boolean' && isRevisionText(reply['revision']));
  const position = reply['position'];
  if (position !== null) {
    confirm(reply['supported'] === true && exactRecord(position, ['positionMs', 'durationMs', 'completed', 'observedMs']));
    confirm(isBookmarkPosition(position['positionMs'], position['durationMs'], position['completed']));
    confirm(isIntIn(position['observedMs'], 0, Number.MAX_SAFE_INTEGER));
  }
  return reply as unknown as BookmarkRead;
}

export function readBookmarkSaved(reply: unknown, request: BookmarkSaveRequest): BookmarkSaved {
  confirm(exactRecord(reply, ['schemaVersion', 'sessionGeneration', 'committed', 'revision', 'changed']));
  confirm(reply['schemaVersion'] === 1 && reply['sessionGeneration'] === request.sessionGeneration && reply['committed'] === true);
  confirm(typeof reply['changed'] === 'boolean');
  const expected = reply['changed'] ? nextRevision(request.expectedRevision) : request.expectedRevision;
  confirm(reply['revision'] === expected);
  return reply as unknown as BookmarkSaved;
}
