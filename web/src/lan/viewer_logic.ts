// What the LAN viewer page decides, kept apart from the page: the reading of the server's replies,
// the request failures as the status line says them, the channel search and what a state reply
// does to playback. The page (viewer.ts) only wires these to the document and the network.

export const TEXT = {
  initial: 'Ask the host for a viewing invitation.',
  expired: 'Your invitation has expired. Connect again.',
  refused: 'The host could not confirm this request.',
  incomplete: 'The host returned an incomplete response.',
  tooLarge: 'The host response exceeded its safe limit.',
  unsupported: 'The host returned an unsupported response.',
  timeout: 'The host did not respond in time. Try again.',
  failed: 'The host could not complete this request. Try again.',
  badRole: 'The host returned an unsupported invitation.',
  badChannels: 'The host returned unsupported channels.',
  duplicateChannels: 'The host returned duplicate channels.',
  badState: 'The host returned an unsupported channel state.',
  viewerConnected: 'Connected. Press Watch to follow the host.',
  controllerConnected: 'Controller connected. Channel changes need host confirmation.',
  playing: 'Following the host channel.',
  playerFailed: 'Playback stopped. Ask the host to check this channel.',
  noHls: 'This browser cannot play this stream. Use a supported browser.',
  startTimeout: 'Playback did not begin in time. Press Watch to try again.',
  startRefused: 'Press Watch to begin watching.',
  applied: 'The host confirmed your request.',
  notApplied: 'The host could not confirm your request.',
  viewerBack: 'Press Watch to resume following the host.',
  controllerBack: 'Controller connected.',
  inactive: 'This connection is no longer active.',
} as const;

/** The texts a failed request may carry through unchanged. */
const REQUEST_TEXTS: ReadonlySet<string> = new Set([TEXT.expired, TEXT.refused, TEXT.incomplete, TEXT.tooLarge, TEXT.unsupported]);

export const REPLY_LIMIT = 16_384;
export const CHANNELS_LIMIT = 8_388_608;
export const REQUEST_TIMEOUT_MS = 10_000;
export const START_TIMEOUT_MS = 10_000;
export const POLL_INTERVAL_MS = 2_000;
export const SECRET_LIMIT = 64;
const MAX_CHANNELS = 100_000;
const MAX_ID = 256;
const MAX_NAME = 160;
export const SHOWN_MATCHES = 50;

export type Role = 'viewer' | 'controller';

export interface ViewerChannel {
  id: string;
  name: string;
}

export interface RelayState {
  revision: number | null;
  mediaPath: string | null;
}

/** The abort error of a request or start that belongs to a past epoch; never shown. */
export function inactiveError(): DOMException {
  return new DOMException(TEXT.inactive, 'AbortError');
}

export const isAbort = (error: unknown): boolean => error instanceof DOMException && error.name === 'AbortError';

/** The failure text of a non-success status. */
export function statusFailure(status: number): string {
  return status === 401 ? TEXT.expired : TEXT.refused;
}

/** Reads a body in pieces up to `limit` bytes; the reader is released in every case. */
export async function readLimited(body: ReadableStream<Uint8Array> | null, limit: number): Promise<Uint8Array> {
  if (!body) throw new Error(TEXT.incomplete);
  const reader = body.getReader();
  const pieces: Uint8Array[] = [];
  let total = 0;
  try {
    for (;;) {
      let piece: ReadableStreamReadResult<Uint8Array>;
      try {
        piece = await reader.read();
      } catch (error) {
        if (isAbort(error)) throw error;
        throw new Error(TEXT.incomplete);
      }
      if (piece.done) break;
      total += piece.value.byteLength;
      if (total > limit) throw new Error(TEXT.tooLarge);
      pieces.push(piece.value);
    }
  } finally {
    void reader.cancel().catch(() => undefined);
    reader.releaseLock();
  }
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const piece of pieces) {
    bytes.set(piece, at);
    at += piece.byteLength;
  }
  return bytes;
}

/** Strict UTF-8 and JSON, or the "unsupported response" text. */
export function decodeJson(bytes: Uint8Array): unknown {
  try {
    return JSON.parse(new TextDecoder('utf-8', { fatal: true, ignoreBOM: false }).decode(bytes));
  } catch {
    throw new Error(TEXT.unsupported);
  }
}

/**
 * The text a failed request ends with: void epochs and aborts stay abort errors, a fired timer is
 * the time-out text, the request routine's own texts pass, and anything else is the generic one.
 */
export function requestFailure(error: unknown, epochMoved: boolean, timedOut: boolean): Error {
  if (epochMoved) return inactiveError();
  if (timedOut) return new Error(TEXT.timeout);
  if (isAbort(error)) return inactiveError();
  if (error instanceof Error && REQUEST_TEXTS.has(error.message)) return new Error(error.message);
  return new Error(TEXT.failed);
}

const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export function readRole(reply: unknown): Role {
  const role = isPlainObject(reply) ? reply['role'] : undefined;
  if (role !== 'viewer' && role !== 'controller') throw new Error(TEXT.badRole);
  return role;
}

export function readChannels(reply: unknown): ViewerChannel[] {
  if (!Array.isArray(reply) || reply.length > MAX_CHANNELS) throw new Error(TEXT.badChannels);
  const channels: ViewerChannel[] = [];
  const ids = new Set<string>();
  for (const entry of reply) {
    if (!isPlainObject(entry)) throw new Error(TEXT.badChannels);
    const { id, name } = entry;
    if (typeof id !== 'string' || id.length === 0 || id.length > MAX_ID) throw new Error(TEXT.badChannels);
    if (typeof name !== 'string' || name.trim() === '' || name.length > MAX_NAME) throw new Error(TEXT.badChannels);
    if (ids.has(id)) throw new Error(TEXT.duplicateChannels);
    ids.add(id);
    channels.push({ id, name });
  }
  return channels;
}

export function readState(reply: unknown): RelayState {
  if (!isPlainObject(reply)) throw new Error(TEXT.badState);
  const { revision, mediaPath } = reply;
  if (revision === null) {
    if (mediaPath !== null) throw new Error(TEXT.badState);
    return { revision: null, mediaPath: null };
  }
  if (typeof revision !== 'number' || !Number.isSafeInteger(revision) || revision < 1) throw new Error(TEXT.badState);
  if (mediaPath === null) return { revision, mediaPath: null };
  if (typeof mediaPath !== 'string' || !new RegExp(`^/media/${revision}/[A-Za-z0-9_-]+$`).test(mediaPath)) {
    throw new Error(TEXT.badState);
  }
  return { revision, mediaPath };
}

export type PlaybackStep = { kind: 'keep' } | { kind: 'start'; mediaPath: string } | { kind: 'stop' };

/**
 * What a viewer's state reply does to playback: an unchanged revision keeps whatever plays; a new
 * one starts its media unless the viewer paused or nothing is published, when playback stops.
 */
export function playbackStep(remembered: number | null, paused: boolean, state: RelayState): PlaybackStep {
  if (state.revision === remembered) return { kind: 'keep' };
  if (state.mediaPath !== null && !paused) return { kind: 'start', mediaPath: state.mediaPath };
  return { kind: 'stop' };
}

export interface Matches {
  shown: ViewerChannel[];
  line: string;
}

export function searchChannels(channels: readonly ViewerChannel[], text: string): Matches {
  const needle = text.toLocaleLowerCase();
  const found = channels.filter((channel) => channel.name.toLocaleLowerCase().includes(needle));
  const line =
    found.length > SHOWN_MATCHES
      ? `Showing ${SHOWN_MATCHES} of ${found.length} matches. Type to narrow the list.`
      : `${found.length} matching channels`;
  return { shown: found.slice(0, SHOWN_MATCHES), line };
}

export type ControlAction = 'select' | 'next' | 'previous' | 'pause' | 'resume' | 'mute' | 'volume';

export interface ControlRequest {
  action: ControlAction;
  channelId?: string;
  muted?: boolean;
  volume?: number;
}

/** The body of one control command; `revision` is the last one a state reply carried, else 0. */
export function controlBody(sequence: number, revision: number | null, request: ControlRequest): Record<string, unknown> {
  const body: Record<string, unknown> = { sequence, revision: revision ?? 0, action: request.action };
  if (request.action === 'select') body['channelId'] = (request.channelId ?? '').trim();
  if (request.action === 'mute') body['muted'] = request.muted === true;
  if (request.action === 'volume') body['volume'] = request.volume;
  return body;
}

/** The request a remote button asks for, from its `data-action` and `data-muted`. */
export function buttonRequest(action: string | undefined, muted: string | undefined): ControlRequest | null {
  switch (action) {
    case 'next':
    case 'previous':
    case 'pause':
    case 'resume':
      return { action };
    case 'mute':
      return { action, muted: muted === 'true' };
    default:
      return null;
  }
}

export function controlOutcome(reply: unknown): string {
  return isPlainObject(reply) && reply['applied'] === true ? TEXT.applied : TEXT.notApplied;
}

/** The failure text of a playback start that did not begin. */
export function startFailure(deadlinePassed: boolean): string {
  return deadlinePassed ? TEXT.startTimeout : TEXT.startRefused;
}
