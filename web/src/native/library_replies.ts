// The replies of the library's commands besides the catalog pages: a group edit's receipt, the
// channel logos the core fetched and verified, and the equivalent channels of a live channel.
// Checked here member by member; the callers compare a reply with the channels, revision and
// question they sent.
import { utf8Length } from './catalog_page';
import { exactRecord, isRevisionText } from './reply_checks';

// ---------------------------------------------------------------------------------------------
// Group edits

export const GROUP_RECEIPT_INVALID = 'Group write acknowledgment is invalid.';
const MAX_AFFECTED = 100_000;

export interface GroupReceipt {
  schemaVersion: 1;
  committed: true;
  catalogRevision: string;
  viewRevision: string;
  affectedCount: number;
}

/** A failed group edit; `stale` when the saved channels moved under it. */
export class GroupEditError extends Error {
  readonly stale: boolean;
  constructor(message: string, stale = false) {
    super(message);
    this.name = 'GroupEditError';
    this.stale = stale;
  }
}

export function checkGroupReceipt(reply: unknown): GroupReceipt {
  if (!exactRecord(reply, ['affectedCount', 'catalogRevision', 'committed', 'schemaVersion', 'viewRevision']) ||
    reply['schemaVersion'] !== 1 || reply['committed'] !== true || !isRevisionText(reply['catalogRevision']) ||
    !isRevisionText(reply['viewRevision']) || typeof reply['affectedCount'] !== 'number' ||
    !Number.isSafeInteger(reply['affectedCount']) || reply['affectedCount'] < 1 || reply['affectedCount'] > MAX_AFFECTED) {
    throw new GroupEditError(GROUP_RECEIPT_INVALID);
  }
  return { ...(reply as unknown as GroupReceipt) };
}

// ---------------------------------------------------------------------------------------------
// Channel logos

const ARTWORK_FAILED = 'Channel artwork could not be verified.';
export const MAX_LOGO_IDS = 32;
const MAX_IMAGE_BYTES = 262_144;
export const MAX_LOGO_BYTES = 8_388_608;
const MIME_TYPES = ['image/png', 'image/jpeg'];

export class LogoError extends Error {
  constructor() {
    super(ARTWORK_FAILED);
    this.name = 'LogoError';
  }
}

export interface LogoImage {
  channelId: string;
  providerId: string;
  mimeType: string;
  width: number;
  height: number;
  byteLength: number;
  dataUrl: string;
}

export interface LogoReply {
  schemaVersion: 1;
  catalogRevision: string;
  attemptedChannelIds: string[];
  images: LogoImage[];
}

/** A channel id as the logo request carries it: 1 to 16,384 UTF-8 bytes. */
export function logoIdValid(id: unknown): id is string {
  if (typeof id !== 'string' || id === '') return false;
  const length = utf8Length(id);
  return length > 0 && length <= 16_384;
}

/** Bytes that standard padded Base64 of this text decodes to, or -1 when it is not that. */
export function base64Length(text: string): number {
  if (text.length === 0 || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return -1;
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return (text.length / 4) * 3 - padding;
}

function imageValid(value: unknown, attempted: Set<string>, seen: Set<string>): value is LogoImage {
  if (!exactRecord(value, ['channelId', 'providerId', 'mimeType', 'width', 'height', 'byteLength', 'dataUrl'])) return false;
  const { channelId, providerId, mimeType, width, height, byteLength, dataUrl } = value;
  if (typeof channelId !== 'string' || !attempted.has(channelId) || seen.has(channelId)) return false;
  seen.add(channelId);
  if (typeof providerId !== 'string' || providerId === '' || utf8Length(providerId) > 1024) return false;
  if (typeof mimeType !== 'string' || !MIME_TYPES.includes(mimeType)) return false;
  const side = (n: unknown): n is number => Number.isSafeInteger(n) && (n as number) >= 1 && (n as number) <= 2048;
  if (!side(width) || !side(height) || width * height > 262_144) return false;
  if (!Number.isSafeInteger(byteLength) || (byteLength as number) < 1 || (byteLength as number) > MAX_IMAGE_BYTES) return false;
  const prefix = `data:${mimeType};base64,`;
  return typeof dataUrl === 'string' && dataUrl.startsWith(prefix) && base64Length(dataUrl.slice(prefix.length)) === byteLength;
}

/** A logo reply: each channel attempted once, an image only of an attempted channel, within the byte bounds. */
export function readLogoReply(reply: unknown): LogoReply {
  const bad = (): never => { throw new LogoError(); };
  if (!exactRecord(reply, ['schemaVersion', 'catalogRevision', 'attemptedChannelIds', 'images'])) return bad();
  if (reply['schemaVersion'] !== 1 || !isRevisionText(reply['catalogRevision'])) bad();
  const attemptedList = reply['attemptedChannelIds'];
  const images = reply['images'];
  if (!Array.isArray(attemptedList) || attemptedList.length > MAX_LOGO_IDS || !Array.isArray(images) || images.length > MAX_LOGO_IDS) {
    return bad();
  }
  const attempted = new Set<string>();
  for (const id of attemptedList) {
    if (!logoIdValid(id) || attempted.has(id)) bad();
    attempted.add(id as string);
  }
  const seen = new Set<string>();
  let total = 0;
  for (const image of images) {
    if (!imageValid(image, attempted, seen)) bad();
    total += (image as LogoImage).byteLength;
  }
  if (total > MAX_LOGO_BYTES) bad();
  return reply as unknown as LogoReply;
}

// ---------------------------------------------------------------------------------------------
// Equivalent channels

export const EQUIVALENTS_INVALID = 'Invalid equivalent feed set.';
const MAX_CANDIDATES = 16;
const MAX_ID_LENGTH = 16_384;

export interface EquivalentSet {
  channelId: string;
  catalogRevision: string;
  candidates: string[];
  validUntilMs: number;
}

const isChannelId = (id: unknown): id is string => typeof id === 'string' && id.length >= 1 && id.length <= MAX_ID_LENGTH;

/** The channels that carry the same programme, the asked one first, each once. */
export function readEquivalentSet(value: unknown): EquivalentSet {
  const invalid = () => new Error(EQUIVALENTS_INVALID);
  if (!exactRecord(value, ['candidates', 'catalogRevision', 'channelId', 'validUntilMs'])) throw invalid();
  const { channelId, catalogRevision, candidates, validUntilMs } = value;
  if (!isChannelId(channelId) || !isRevisionText(catalogRevision)) throw invalid();
  if (!Array.isArray(candidates) || candidates.length < 1 || candidates.length > MAX_CANDIDATES || candidates[0] !== channelId) {
    throw invalid();
  }
  if (!candidates.every(isChannelId) || new Set(candidates).size !== candidates.length) throw invalid();
  if (typeof validUntilMs !== 'number') throw invalid();
  return { channelId, catalogRevision, candidates: [...candidates], validUntilMs };
}
