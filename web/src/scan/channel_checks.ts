// The core's saved channel checks: per-channel check marks that drive the channel list's "not
// responding" and "slow" markings. This client checks what it sends and the command map checks
// every reply, so a marking is only ever drawn from a valid read.
import { requestNative, type CommandArgs, type CommandReply, type NativeBridge } from '../native/bridge';
import {
  CHECK_MARK_VERDICTS, CHECKS_RECEIPT_INVALID, isChannelIdentity, isTime, MARKS_UNREADABLE, type CheckMarks,
} from '../native/channel_check_replies';
import { START_RECEIPT_INVALID } from '../native/commands';
import type { Verdict } from '../records/health_record';

export {
  CHECK_MARK_VERDICTS, CHECKS_RECEIPT_INVALID, isChannelIdentity, MARKS_UNREADABLE, readCheckMarks, SCAN_CHECK_RECEIPT_INVALID,
  type CheckMark, type CheckMarks, type CheckMarkVerdict,
} from '../native/channel_check_replies';

export interface ChannelCheckObservation {
  channelId: string;
  verdict: Verdict;
  /** Every address of a channel with backups, when none of them responded. */
  checkedUrls?: string[];
}

export const CHECKS_INVALID = 'Saved channel checks are invalid.';
export const SCAN_CHECK_TIME_INVALID = 'Scan check time is invalid.';
export const START_TIME_INVALID = 'Channel start time is invalid.';
export { START_RECEIPT_INVALID };
export const CHECKS_NOT_RECORDED = 'Saved channel checks could not be recorded.';

export const CHECK_BATCH_LIMIT = 200;
const MAX_START_MS = 120_000;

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
        failure: () => {
          throw new Error(MARKS_UNREADABLE);
        },
      });
    },
    /** Records the checks; answers how many the core kept. */
    async record(observations: readonly ChannelCheckObservation[], signal?: AbortSignal): Promise<number> {
      checkObservations(observations);
      const request = { schemaVersion: 1, observations: observations.map((entry) => ({ ...entry })) };
      // The core keeps at most what was sent.
      return durable('record_channel_checks', { request }, (recorded) => {
        if (recorded > observations.length) throw new Error(CHECKS_RECEIPT_INVALID);
        return recorded;
      }, CHECKS_INVALID, signal);
    },
    /** Turns the checks of a scan since `sinceMs` into marks. */
    async recordScan(sinceMs: number, slowPass: boolean, signal?: AbortSignal): Promise<number> {
      if (!isTime(sinceMs)) throw new Error(SCAN_CHECK_TIME_INVALID);
      const args = { sinceMs, ...(slowPass ? { slowPass: true as const } : {}) };
      return durable('record_scan_channel_checks', args, (recorded) => recorded, SCAN_CHECK_TIME_INVALID, signal);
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
