// The core's saved channel checks: per-channel check marks that drive the channel list's "not
// responding" and "slow" markings. This client checks what it sends and every reply it gets;
// a reply of another shape is never used, so a marking is only ever drawn from a valid read.
import { exactRecord, requestNative, type CommandArgs, type CommandReply, type NativeBridge } from '../native/bridge';
import { START_RECEIPT_INVALID } from '../native/commands';
import type { Verdict } from '../records/health_record';

export const CHECK_MARK_VERDICTS = ['Reachable', 'PlayedHere', 'TimedOut', 'AccessDenied', 'UnsupportedHere', 'TemporaryUnavailable'] as const;
export type CheckMarkVerdict = (typeof CHECK_MARK_VERDICTS)[number];

export interface CheckMark {
  channelId: string;
  checkedMs: number;
  okMs: number | null;
  firstFailMs: number | null;
  lastFailMs: number | null;
  verdict: CheckMarkVerdict;
  notResponding: boolean;
}

export interface CheckMarks {
  nowMs: number;
  checks: CheckMark[];
  slowChannels: string[];
}

export interface ChannelCheckObservation {
  channelId: string;
  verdict: Verdict;
  /** Every address of a channel with backups, when none of them responded. */
  checkedUrls?: string[];
}

export const MARKS_UNREADABLE = 'Saved channel checks could not be read.';
export const CHECKS_INVALID = 'Saved channel checks are invalid.';
export const CHECKS_RECEIPT_INVALID = 'Saved channel check receipt is invalid.';
export const SCAN_CHECK_TIME_INVALID = 'Scan check time is invalid.';
export const SCAN_CHECK_RECEIPT_INVALID = 'Scan check receipt is invalid.';
export const START_TIME_INVALID = 'Channel start time is invalid.';
export { START_RECEIPT_INVALID };
export const CHECKS_NOT_RECORDED = 'Saved channel checks could not be recorded.';

const MAX_MARKS = 200_000;
export const CHECK_BATCH_LIMIT = 200;
const MAX_START_MS = 120_000;

/** 1 to 16,384 characters without C0 or C1 control characters, as the core keeps them. */
export function isChannelIdentity(value: unknown): value is string {
  return typeof value === 'string' && value.length >= 1 && value.length <= 16_384 && !/[\u0000-\u001f\u007f-\u009f]/.test(value);
}

const isTime = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;
const isTimeOrNull = (value: unknown) => value === null || isTime(value);
const isCount = isTime;

function checkMark(value: unknown): CheckMark {
  const keys = ['channelId', 'checkedMs', 'okMs', 'firstFailMs', 'lastFailMs', 'verdict', 'notResponding'];
  if (!exactRecord(value, keys) || !isChannelIdentity(value['channelId']) || !isTime(value['checkedMs']) ||
    !isTimeOrNull(value['okMs']) || !isTimeOrNull(value['firstFailMs']) || !isTimeOrNull(value['lastFailMs']) ||
    !(CHECK_MARK_VERDICTS as readonly unknown[]).includes(value['verdict']) || typeof value['notResponding'] !== 'boolean') {
    throw new Error(MARKS_UNREADABLE);
  }
  return value as unknown as CheckMark;
}

/** The marks of a `read_channel_checks` reply; anything else is unreadable. */
export function readCheckMarks(value: unknown): CheckMarks {
  if (!exactRecord(value, ['schemaVersion', 'nowMs', 'checks'], ['slowChannels']) || value['schemaVersion'] !== 1 ||
    !isTime(value['nowMs']) || !Array.isArray(value['checks']) || value['checks'].length > MAX_MARKS) {
    throw new Error(MARKS_UNREADABLE);
  }
  const slow = value['slowChannels'] ?? [];
  if (!Array.isArray(slow) || slow.length > MAX_MARKS || !slow.every(isChannelIdentity)) throw new Error(MARKS_UNREADABLE);
  return { nowMs: value['nowMs'] as number, checks: value['checks'].map(checkMark), slowChannels: [...slow] };
}

function checkRecorded(value: unknown, message: string, max: number, optional: string[] = []): number {
  if (!exactRecord(value, ['schemaVersion', 'recorded'], optional) || value['schemaVersion'] !== 1 ||
    !isCount(value['recorded']) || (value['recorded'] as number) > max || optional.some((key) => key in value && !isCount(value[key]))) {
    throw new Error(message);
  }
  return value['recorded'] as number;
}

/** A batch the core takes: 1 to 200 observations of valid channels, with 2 to 16 addresses when given. */
export function checkObservations(observations: readonly ChannelCheckObservation[]): void {
  const valid = (entry: ChannelCheckObservation) =>
    isChannelIdentity(entry.channelId) && (CHECK_MARK_VERDICTS as readonly string[]).includes(entry.verdict) &&
    (entry.checkedUrls === undefined ||
      (entry.checkedUrls.length >= 2 && entry.checkedUrls.length <= 16 &&
        entry.checkedUrls.every((url) => typeof url === 'string' && url.length >= 1 && url.length <= 16_384)));
  if (observations.length < 1 || observations.length > CHECK_BATCH_LIMIT || !observations.every(valid)) throw new Error(CHECKS_INVALID);
}

/** The channel checks client over the core; every call carries a fresh request identity. */
export function channelChecksClient(bridge: NativeBridge) {
  // The core refuses what it judges invalid with "channel-check-invalid"; other failures are its own.
  const durable = <K extends 'record_channel_checks' | 'record_scan_channel_checks' | 'record_channel_start', T>(
    command: K, args: Omit<CommandArgs<K>, 'requestId'>, validate: (value: CommandReply<K>) => T, invalid: string, signal?: AbortSignal,
  ) =>
    requestNative(bridge, command, args, {
      ...(signal ? { signal } : {}),
      durable: true,
      validate,
      failure: (failure) => {
        throw new Error(failure === 'channel-check-invalid' ? invalid : CHECKS_NOT_RECORDED);
      },
    });
  return {
    read(signal?: AbortSignal): Promise<CheckMarks> {
      return requestNative(bridge, 'read_channel_checks', {}, {
        ...(signal ? { signal } : {}),
        validate: readCheckMarks,
        failure: () => {
          throw new Error(MARKS_UNREADABLE);
        },
      });
    },
    /** Records the checks; answers how many the core kept. */
    async record(observations: readonly ChannelCheckObservation[], signal?: AbortSignal): Promise<number> {
      checkObservations(observations);
      const request = { schemaVersion: 1, observations: observations.map((entry) => ({ ...entry })) };
      return durable('record_channel_checks', { request }, (value) => checkRecorded(value, CHECKS_RECEIPT_INVALID, observations.length),
        CHECKS_INVALID, signal);
    },
    /** Turns the checks of a scan since `sinceMs` into marks. */
    async recordScan(sinceMs: number, slowPass: boolean, signal?: AbortSignal): Promise<number> {
      if (!isTime(sinceMs)) throw new Error(SCAN_CHECK_TIME_INVALID);
      const args = { sinceMs, ...(slowPass ? { slowPass: true as const } : {}) };
      return durable('record_scan_channel_checks', args, (value) => checkRecorded(value, SCAN_CHECK_RECEIPT_INVALID, Number.MAX_SAFE_INTEGER, ['marked']),
        SCAN_CHECK_TIME_INVALID, signal);
    },
    /** Records how long a channel took to start; answers whether it is slow now (null: not saved). */
    async recordStart(channelId: string, startMs: number, signal?: AbortSignal): Promise<boolean | null> {
      if (!isChannelIdentity(channelId) || !Number.isSafeInteger(startMs) || startMs < 0 || startMs > MAX_START_MS) {
        throw new Error(START_TIME_INVALID);
      }
      return durable('record_channel_start', { channelId, startMs }, (slow) => slow, START_TIME_INVALID, signal);
    },
  };
}

export type ChannelChecksClient = ReturnType<typeof channelChecksClient>;
