// Replies of the account playback commands: a session start (the loopback media address of the
// core's account proxy), a stop, the equivalent feeds of a channel and the proxy's start timing.
// The requests are checked here too, so that nothing malformed reaches the core.
import { isChannelText, type AccountChannel } from './account_channel_replies';
import { exactRecord } from './reply_checks';

export const PLAYBACK_INVALID = 'The account playback request or response is invalid.';
export const EQUIVALENTS_UNAVAILABLE = 'Equivalent account feeds are unavailable.';
export const EQUIVALENTS_INVALID = 'Equivalent account feeds are invalid.';

const HEX32 = /^[0-9a-f]{32}$/;
const HEX64 = /^[0-9a-f]{64}$/;
const ACCOUNT_CHANNEL = /^account-[0-9a-f]{32}-[0-9a-f]{64}$/;
const MAX_REVISION = 9223372036854775807n;
const MAX_GENERATION = 18446744073709551615n;

/** A decimal text from 1 to `max` without leading zeros. */
const positiveDecimal = (value: unknown, max: bigint): value is string =>
  typeof value === 'string' && /^[1-9][0-9]{0,19}$/.test(value) && BigInt(value) <= max;

/** The state an account channel was seen in: what every playback start is fenced by. */
export interface AccountScope {
  accountId: string;
  accountRevision: string;
  mediaRevision: string;
}

/** An account channel as the account views list it: what a live start needs of it. */
export type PlayableAccountChannel = Pick<AccountChannel, 'id' | 'name' | 'category' | 'providerId' | 'epgId' | 'streamReference'>;

export interface LiveStartRequest {
  schemaVersion: 1;
  accountId: string;
  expectedAccountRevision: string;
  expectedMediaRevision: string;
  streamReference: string;
}

export interface VodStartRequest {
  schemaVersion: 1;
  accountId: string;
  expectedRevision: string;
  kind: 'movie' | 'episode';
  itemId: string;
  extension: string;
}

export interface PlaybackStartReply {
  schemaVersion: 1;
  sessionGeneration: string;
  mediaUrl: string;
  mediaHint?: 'hls' | 'mpegts' | 'file';
  alternateAvailable?: true;
}

export interface PlaybackStopReply {
  schemaVersion: 1;
  stopped: true;
  sessionGeneration: string;
}

/** Throws the playback failure text unless `scope` is exactly a fence of an account. */
export function checkScope(scope: unknown): asserts scope is AccountScope {
  const fits = exactRecord(scope, ['accountId', 'accountRevision', 'mediaRevision']) && typeof scope['accountId'] === 'string' &&
    HEX32.test(scope['accountId']) && positiveDecimal(scope['accountRevision'], MAX_REVISION) &&
    positiveDecimal(scope['mediaRevision'], MAX_REVISION);
  if (!fits) throw new Error(PLAYBACK_INVALID);
}

const isText = isChannelText;

/** True for an account channel of the scope's account with its stream handle. */
export function isPlayableChannel(channel: unknown, accountId: string): channel is PlayableAccountChannel {
  return exactRecord(channel, ['id', 'name', 'category', 'providerId', 'epgId', 'streamReference']) &&
    typeof channel['id'] === 'string' && ACCOUNT_CHANNEL.test(channel['id']) && channel['id'].startsWith(`account-${accountId}-`) &&
    isText(channel['name'], false) && isText(channel['category'], true) &&
    (channel['providerId'] === null || isText(channel['providerId'], false)) && (channel['epgId'] === null || isText(channel['epgId'], false)) &&
    typeof channel['streamReference'] === 'string' && HEX32.test(channel['streamReference']);
}

export function isLiveStartRequest(request: unknown): request is LiveStartRequest {
  return exactRecord(request, ['schemaVersion', 'accountId', 'expectedAccountRevision', 'expectedMediaRevision', 'streamReference']) &&
    request['schemaVersion'] === 1 && typeof request['accountId'] === 'string' && HEX32.test(request['accountId']) &&
    positiveDecimal(request['expectedAccountRevision'], MAX_REVISION) && positiveDecimal(request['expectedMediaRevision'], MAX_REVISION) &&
    typeof request['streamReference'] === 'string' && HEX32.test(request['streamReference']);
}

export function isVodStartRequest(request: unknown): request is VodStartRequest {
  return exactRecord(request, ['schemaVersion', 'accountId', 'expectedRevision', 'kind', 'itemId', 'extension']) &&
    request['schemaVersion'] === 1 && typeof request['accountId'] === 'string' && HEX32.test(request['accountId']) &&
    positiveDecimal(request['expectedRevision'], MAX_REVISION) && (request['kind'] === 'movie' || request['kind'] === 'episode') &&
    typeof request['itemId'] === 'string' && /^[0-9]{1,32}$/.test(request['itemId']) &&
    typeof request['extension'] === 'string' && /^(?:|[a-z0-9]{2,5})$/.test(request['extension']);
}

export const isSessionGeneration = (value: unknown): value is string => positiveDecimal(value, MAX_GENERATION);

/**
 * The proxy's media address: http, host 127.0.0.1 with a port, "/account/" 64 hex "/media/" 64
 * hex, nothing else, and serialising back to the same text.
 */
export function isProxyMediaAddress(value: unknown): value is string {
  if (typeof value !== 'string' || new TextEncoder().encode(value).length > 1024 || /[\u0000-\u0020\u007f?#]/.test(value)) return false;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  const parts = /^\/account\/([0-9a-f]{64})\/media\/([0-9a-f]{64})$/.exec(url.pathname);
  return url.protocol === 'http:' && url.hostname === '127.0.0.1' && /^[1-9][0-9]{0,4}$/.test(url.port) && Number(url.port) <= 65535 &&
    url.username === '' && url.password === '' && url.search === '' && url.hash === '' && parts !== null && url.href === value;
}

/** A start reply; the session generation it names, when it has one, is handed to `named` first. */
export function readStartReply(value: unknown, named?: (generation: string) => void): PlaybackStartReply {
  if (typeof value === 'object' && value !== null && isSessionGeneration((value as Record<string, unknown>)['sessionGeneration'])) {
    named?.((value as Record<string, string>)['sessionGeneration']!);
  }
  const fits = exactRecord(value, ['schemaVersion', 'sessionGeneration', 'mediaUrl'], ['mediaHint', 'alternateAvailable']) &&
    value['schemaVersion'] === 1 && isSessionGeneration(value['sessionGeneration']) && isProxyMediaAddress(value['mediaUrl']) &&
    (value['mediaHint'] === undefined || value['mediaHint'] === 'hls' || value['mediaHint'] === 'mpegts' || value['mediaHint'] === 'file') &&
    (value['alternateAvailable'] === undefined || value['alternateAvailable'] === true);
  if (!fits) throw new Error(PLAYBACK_INVALID);
  return value as unknown as PlaybackStartReply;
}

export function readStopReply(value: unknown, generation: string): PlaybackStopReply {
  const fits = exactRecord(value, ['schemaVersion', 'stopped', 'sessionGeneration']) && value['schemaVersion'] === 1 &&
    value['stopped'] === true && value['sessionGeneration'] === generation;
  if (!fits) throw new Error(PLAYBACK_INVALID);
  return value as unknown as PlaybackStopReply;
}

export interface PaidEquivalentQuery extends AccountScope {
  channelId: string;
}

export interface PaidEquivalents extends PaidEquivalentQuery {
  validUntilMs: number | null;
  candidates: PlayableAccountChannel[];
}

/** The equivalent feeds of a channel; throws the unavailable or the invalid text. */
export function readPaidEquivalents(value: unknown, query: PaidEquivalentQuery): PaidEquivalents {
  const shaped = exactRecord(value, ['accountId', 'accountRevision', 'mediaRevision', 'channelId', 'validUntilMs', 'candidates']) &&
    value['accountId'] === query.accountId && value['accountRevision'] === query.accountRevision &&
    value['mediaRevision'] === query.mediaRevision && value['channelId'] === query.channelId &&
    (value['validUntilMs'] === null || Number.isSafeInteger(value['validUntilMs'])) &&
    Array.isArray(value['candidates']) && value['candidates'].length >= 1 && value['candidates'].length <= 16;
  if (!shaped) throw new Error(EQUIVALENTS_UNAVAILABLE);
  const candidates = value['candidates'] as unknown[];
  const valid = candidates.every((candidate) => isPlayableChannel(candidate, query.accountId)) &&
    (candidates[0] as PlayableAccountChannel).id === query.channelId &&
    new Set(candidates.map((candidate) => (candidate as PlayableAccountChannel).id)).size === candidates.length;
  if (!valid) throw new Error(EQUIVALENTS_INVALID);
  return value as unknown as PaidEquivalents;
}

/** What the proxy measured of the last start; null when it has nothing. */
export interface ProxyStartTiming {
  requestMs?: number | null;
  playerRequestMs?: number | null;
  upstreamHeadersMs?: number | null;
  upstreamFirstByteMs?: number | null;
  playerFirstByteMs?: number | null;
  preopened?: boolean;
  freshRuns?: number;
  busyRetries?: number;
  hops?: Array<{ dnsMs?: number | null; connectMs?: number | null; serverWaitMs?: number | null }>;
}

/** The timing record, read leniently: its owner takes only the numbers it finds. */
export function readStartTiming(value: unknown): ProxyStartTiming | null {
  if (value === null) return null;
  if (typeof value !== 'object' || Array.isArray(value)) throw new Error(PLAYBACK_INVALID);
  return value as ProxyStartTiming;
}

export const isStreamHandle = (value: unknown): value is string => typeof value === 'string' && HEX64.test(value);
