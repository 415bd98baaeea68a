// The replies of the saved channel checks: the marks read back and the receipts of recorded
// checks, checked here once for every caller.
import { exactRecord } from './reply_checks';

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

export const MARKS_UNREADABLE = 'Saved channel checks could not be read.';
export const CHECKS_RECEIPT_INVALID = 'Saved channel check receipt is invalid.';
export const SCAN_CHECK_RECEIPT_INVALID = 'Scan check receipt is invalid.';

const MAX_MARKS = 200_000;

/** 1 to 16,384 characters without C0 or C1 control characters, as the core keeps them. */
export function isChannelIdentity(value: unknown): value is string {
  return typeof value === 'string' && value.length >= 1 && value.length <= 16_384 && !/[\u0000-\u001f\u007f-\u009f]/.test(value);
}

export const isTime = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;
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

/** How many checks a `record_channel_checks` receipt says the core kept. */
export function readChecksReceipt(value: unknown): number {
  return readRecorded(value, CHECKS_RECEIPT_INVALID);
}

/** How many checks a `record_scan_channel_checks` receipt says the core recorded. */
export function readScanChecksReceipt(value: unknown): number {
  return readRecorded(value, SCAN_CHECK_RECEIPT_INVALID, ['marked']);
}

function readRecorded(value: unknown, message: string, optional: string[] = []): number {
  if (!exactRecord(value, ['schemaVersion', 'recorded'], optional) || value['schemaVersion'] !== 1 ||
    !isCount(value['recorded']) || optional.some((key) => key in value && !isCount(value[key]))) {
    throw new Error(message);
  }
  return value['recorded'] as number;
}

