// Evidence of a stream check and the verdict it implies: the verdict is always derived from the
// evidence, never taken from outside. Kept here because the core's replies carry observations,
// and they are checked before any area reads them.
const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export type Verdict =
  | 'NotChecked'
  | 'Reachable'
  | 'PlayedHere'
  | 'TimedOut'
  | 'AccessDenied'
  | 'UnsupportedHere'
  | 'TemporaryUnavailable'
  | 'Canceled';

export interface DecoderSample {
  mediaTime: number;
  decodedFrames: number;
  width: number;
  height: number;
}

export type Evidence =
  | { kind: 'http'; status: number; contentRecognized?: boolean }
  | { kind: 'decoded'; before: DecoderSample; after: DecoderSample; elapsedMilliseconds: number }
  | {
      kind:
        | 'recognized-media-response'
        | 'timeout'
        | 'slow'
        | 'unsupported'
        | 'canceled'
        | 'network-failure'
        | 'host-down'
        | 'local-network-unavailable'
        | 'not-checked';
    };

/** What one check of one address slot saw, and the verdict that follows from it. */
export interface Observation {
  channelId: string;
  sourceId: string;
  fingerprint: string;
  platform: string;
  observedAt: number;
  evidence: Evidence;
  verdict: Verdict;
}

const PLAIN_VERDICTS: Record<string, Verdict> = {
  'recognized-media-response': 'Reachable',
  timeout: 'TimedOut',
  slow: 'TimedOut',
  unsupported: 'UnsupportedHere',
  canceled: 'Canceled',
  'network-failure': 'TemporaryUnavailable',
  'host-down': 'TemporaryUnavailable',
  'local-network-unavailable': 'NotChecked',
  'not-checked': 'NotChecked',
};

const hasOnly = (value: Record<string, unknown>, keys: readonly string[]) => Object.keys(value).every((key) => keys.includes(key));

const MAX_SAFE = Number.MAX_SAFE_INTEGER;

function validSample(value: unknown): value is DecoderSample {
  if (!isRecord(value) || !hasOnly(value, ['mediaTime', 'decodedFrames', 'width', 'height'])) return false;
  const { mediaTime, decodedFrames, width, height } = value;
  const dimension = (n: unknown) => Number.isInteger(n) && (n as number) >= 1 && (n as number) <= 32_768;
  return (
    typeof mediaTime === 'number' && Number.isFinite(mediaTime) && mediaTime >= 0 && mediaTime <= MAX_SAFE &&
    Number.isSafeInteger(decodedFrames) && (decodedFrames as number) >= 0 && dimension(width) && dimension(height)
  );
}

/** A normalised copy of valid evidence; throws on any other value or member. */
export function checkEvidence(value: unknown): Evidence {
  if (!isRecord(value)) throw new Error('Health evidence is invalid.');
  const { kind } = value;
  if (kind === 'http') {
    const { status, contentRecognized } = value;
    if (!Number.isInteger(status) || (status as number) < 100 || (status as number) > 599) throw new Error('Health HTTP status is invalid.');
    if (!hasOnly(value, ['kind', 'status', 'contentRecognized']) || (contentRecognized !== undefined && typeof contentRecognized !== 'boolean')) {
      throw new Error('Health HTTP evidence is invalid.');
    }
    return contentRecognized === undefined ? { kind, status: status as number } : { kind, status: status as number, contentRecognized };
  }
  if (kind === 'decoded') {
    const { before, after, elapsedMilliseconds } = value;
    if (!hasOnly(value, ['kind', 'before', 'after', 'elapsedMilliseconds']) || !validSample(before) || !validSample(after)) {
      throw new Error('Health decoder sample is invalid.');
    }
    if (typeof elapsedMilliseconds !== 'number' || !(elapsedMilliseconds > 0) || elapsedMilliseconds > 120_000) {
      throw new Error('Health decoder interval is invalid.');
    }
    return { kind, before: { ...before }, after: { ...after }, elapsedMilliseconds };
  }
  if (typeof kind !== 'string' || !(kind in PLAIN_VERDICTS) || !hasOnly(value, ['kind'])) {
    throw new Error('Unsupported health evidence.');
  }
  return { kind } as Evidence;
}

export function verdictOf(evidence: Evidence): Verdict {
  switch (evidence.kind) {
    case 'http': {
      const { status, contentRecognized } = evidence;
      if (status >= 200 && status <= 299 && contentRecognized === true) return 'Reachable';
      if (status === 401 || status === 403 || status === 451) return 'AccessDenied';
      return status >= 400 ? 'TemporaryUnavailable' : 'NotChecked';
    }
    case 'decoded': {
      const { before, after } = evidence;
      return after.mediaTime > before.mediaTime && after.decodedFrames > before.decodedFrames ? 'PlayedHere' : 'NotChecked';
    }
    default:
      return PLAIN_VERDICTS[evidence.kind]!;
  }
}

export const responded = (verdict: Verdict) => verdict === 'Reachable' || verdict === 'PlayedHere';
