// Playback failures: every way a stream can fail (an HTTP status, a failed core command, an
// element or library error, a deadline) becomes one failure record. The record decides whether
// the controller retries and how long it waits; the view turns it into a title and explanation.

export type FailureCode =
  | 'network'
  | 'dns'
  | 'tls'
  | 'timeout'
  | 'decode'
  | 'unsupported'
  | 'missing'
  | 'access'
  | 'policy'
  | 'unknown';

export type FailurePhase =
  | 'connect'
  | 'headers'
  | 'body'
  | 'decode'
  | 'capability'
  | 'unknown'
  | 'startup-progress'
  | 'buffering-progress';

export type FailureEvidence = 'http' | 'native' | 'media' | 'opaque' | 'observed-progress';

export interface PlaybackFailure {
  code: FailureCode;
  message: string;
  retryable: boolean;
  phase?: FailurePhase;
  evidence?: FailureEvidence;
  httpStatus?: number;
  retryAfterMs?: number;
  nativeFormat?: 'mpeg2';
}

export type TransportPhase = 'connect' | 'headers' | 'body' | 'unknown';

/** Attached to every failing loader response so that the classifier sees the core's category. */
export interface TransportError {
  category: string;
  phase: TransportPhase;
}

const UNREACHABLE = 'The stream could not be reached. Check your connection or try another channel.';

// ---------------------------------------------------------------------------------------------
// Retry-After

const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const LONG_DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

interface DateParts {
  weekday: number;
  day: number;
  month: number;
  year: number;
  twoDigitYear: boolean;
  hour: number;
  minute: number;
  second: number;
}

function matchHttpDate(text: string): DateParts | undefined {
  const time = '(\\d{2}):(\\d{2}):(\\d{2})';
  const imf = new RegExp(`^(${DAYS.join('|')}), (\\d{2}) (${MONTHS.join('|')}) (\\d{4}) ${time} GMT$`).exec(text);
  if (imf) {
    return {
      weekday: DAYS.indexOf(imf[1]!),
      day: Number(imf[2]),
      month: MONTHS.indexOf(imf[3]!),
      year: Number(imf[4]),
      twoDigitYear: false,
      hour: Number(imf[5]),
      minute: Number(imf[6]),
      second: Number(imf[7]),
    };
  }
  const rfc850 = new RegExp(
    `^(${LONG_DAYS.join('|')}), (\\d{2})-(${MONTHS.join('|')})-(\\d{2}) ${time} GMT$`,
  ).exec(text);
  if (rfc850) {
    return {
      weekday: LONG_DAYS.indexOf(rfc850[1]!),
      day: Number(rfc850[2]),
      month: MONTHS.indexOf(rfc850[3]!),
      year: Number(rfc850[4]),
      twoDigitYear: true,
      hour: Number(rfc850[5]),
      minute: Number(rfc850[6]),
      second: Number(rfc850[7]),
    };
  }
  const asctime = new RegExp(
    `^(${DAYS.join('|')}) (${MONTHS.join('|')}) ([ \\d]\\d) ${time} (\\d{4})$`,
  ).exec(text);
  if (asctime) {
    return {
      weekday: DAYS.indexOf(asctime[1]!),
      day: Number(asctime[3]!.trim()),
      month: MONTHS.indexOf(asctime[2]!),
      year: Number(asctime[7]),
      twoDigitYear: false,
      hour: Number(asctime[4]),
      minute: Number(asctime[5]),
      second: Number(asctime[6]),
    };
  }
  return undefined;
}

/** Milliseconds to wait from a Retry-After text, or undefined when it gives none. */
export function retryAfterMs(text: unknown, now: number): number | undefined {
  if (typeof text !== 'string' || text.length > 128) return undefined;
  const trimmed = text.replace(/^[ \t]+|[ \t]+$/g, '');
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(trimmed) || trimmed.length === 0) return undefined;
  if (/^\d+$/.test(trimmed)) {
    const seconds = Number(trimmed);
    return Number.isSafeInteger(seconds * 1000) ? seconds * 1000 : undefined;
  }
  const parts = matchHttpDate(trimmed);
  if (!parts) return undefined;
  // A two-digit year is read as the nearest century that keeps it within 50 years of now.
  let year = parts.year;
  if (parts.twoDigitYear) {
    const current = new Date(now).getUTCFullYear();
    year = Math.floor(current / 100) * 100 + parts.year;
    if (year > current + 50) year -= 100;
  }
  const at = Date.UTC(year, parts.month, parts.day, parts.hour, parts.minute, parts.second);
  const date = new Date(at);
  // Only a date that reproduces every written component counts (no 31 Feb, no wrong weekday).
  if (
    date.getUTCDay() !== parts.weekday ||
    date.getUTCDate() !== parts.day ||
    date.getUTCMonth() !== parts.month ||
    date.getUTCFullYear() !== year ||
    date.getUTCHours() !== parts.hour ||
    date.getUTCMinutes() !== parts.minute ||
    date.getUTCSeconds() !== parts.second
  ) {
    return undefined;
  }
  return Math.max(0, at - now);
}

// ---------------------------------------------------------------------------------------------
// Classification

const REDIRECTS = new Set([300, 301, 302, 303, 305, 307, 308]);

/** The failure record of an HTTP status (0: no status). */
export function statusFailure(status: number, retryAfter: unknown, now: number): PlaybackFailure {
  const withStatus = (failure: PlaybackFailure): PlaybackFailure =>
    status >= 300 && status <= 599 ? { ...failure, httpStatus: status } : failure;
  const withWait = (failure: PlaybackFailure): PlaybackFailure => {
    const wait = retryAfterMs(retryAfter, now);
    return wait === undefined ? failure : { ...failure, retryAfterMs: wait };
  };
  const evidence: FailureEvidence = status === 0 ? 'opaque' : 'http';
  if (status >= 300 && status <= 399) {
    return withStatus({
      code: 'unsupported',
      retryable: false,
      evidence,
      message: REDIRECTS.has(status)
        ? 'The source returned a redirect the app could not follow. Check its address or choose another stream.'
        : 'The source returned an unsupported response. Check its address or choose another stream.',
    });
  }
  if (status === 401 || status === 403) {
    return withStatus({
      code: 'access',
      retryable: false,
      evidence,
      message: 'Access to this stream was refused. Check the source or choose another channel.',
    });
  }
  if (status === 404 || status === 410) {
    return withStatus({
      code: 'missing',
      retryable: false,
      evidence,
      message: 'The source could not find this stream. Refresh saved sources or choose another channel.',
    });
  }
  if (status === 429 || status === 503) {
    return withWait(
      withStatus({ code: 'network', retryable: true, evidence, message: 'The source is busy. Try again later.' }),
    );
  }
  if (status === 408 || (status >= 500 && status <= 599)) {
    return withWait(withStatus({ code: 'network', retryable: true, evidence, message: UNREACHABLE }));
  }
  if (status >= 400 && status <= 499) {
    return withWait(withStatus({ code: 'network', retryable: false, evidence, message: UNREACHABLE }));
  }
  return withWait({ code: 'unknown', retryable: true, evidence: 'opaque', message: UNREACHABLE });
}

const PHASES = new Set<TransportPhase>(['connect', 'headers', 'body', 'unknown']);
const POLICY_CATEGORIES = new Set([
  'url-policy-refused',
  'redirect-refused',
  'range-refused',
  'http-refused',
  'invalid-url',
]);
const OVERSIZED_CATEGORIES = new Set([
  'media-too-large',
  'playlist-too-large',
  'playlist-invalid-utf8',
  'invalid-json',
  'invalid-text',
  'json-too-large',
]);

function isTimeoutAbort(error: unknown): boolean {
  return (
    typeof error === 'object' &&
    error !== null &&
    (error as { name?: unknown }).name === 'TimeoutError'
  );
}

function categoryFailure(category: string, phase: TransportPhase, fromObject: boolean): PlaybackFailure {
  const native = (failure: Omit<PlaybackFailure, 'phase' | 'evidence'>): PlaybackFailure => ({
    ...failure,
    phase,
    evidence: 'native',
  });
  switch (category) {
    case 'tls-failure':
      return native({
        code: 'tls',
        retryable: false,
        message: 'The source has a secure connection problem. Choose another stream or contact its provider.',
      });
    case 'dns-failure':
      return native({
        code: 'dns',
        retryable: true,
        message: 'The source address could not be found. Check your connection or try another stream.',
      });
    case 'connectivity-failure':
      return native({
        code: 'network',
        retryable: true,
        message: 'The source could not be connected. Check your connection or try another stream.',
      });
    case 'network-failure':
      return native({
        code: 'network',
        retryable: true,
        message: 'The stream connection failed. Check your connection or try another stream.',
      });
    case 'timeout':
      return native({ code: 'timeout', retryable: true, message: timeoutMessage(phase) });
    default:
      break;
  }
  if (POLICY_CATEGORIES.has(category) || (fromObject && category === 'source-policy-refused')) {
    return native({
      code: 'policy',
      retryable: false,
      message:
        'This source request is refused by the network policy. Check its source settings or choose another stream.',
    });
  }
  if (OVERSIZED_CATEGORIES.has(category)) {
    return native({
      code: 'unsupported',
      retryable: false,
      message: 'The source returned unsupported or oversized playback data. Choose another stream.',
    });
  }
  return { code: 'unknown', retryable: true, phase: 'unknown', evidence: 'opaque', message: UNREACHABLE };
}

function timeoutMessage(phase: TransportPhase): string {
  if (phase === 'body') return 'The media download did not finish in time. Retry or choose another stream.';
  if (phase === 'headers') return 'The source response did not arrive in time. Retry or choose another stream.';
  return 'The source did not respond in time. Retry or choose another stream.';
}

/** The failure record of a failed core command or probe. Never throws. */
export function nativeFailure(error: unknown, now: number = Date.now()): PlaybackFailure {
  if (isTimeoutAbort(error)) {
    return {
      code: 'timeout',
      retryable: true,
      phase: 'unknown',
      evidence: 'opaque',
      message: 'The source did not respond in time. Retry or choose another stream.',
    };
  }
  let value: unknown = error;
  if (typeof value === 'string' && value.length <= 1024 && value.startsWith('{')) {
    try {
      value = JSON.parse(value) as unknown;
    } catch {
      // An unparsable text stays a text.
    }
  }
  if (typeof value === 'string') return categoryFailure(value, 'unknown', false);
  if (typeof value === 'object' && value !== null && !Array.isArray(value)) {
    const record = value as Record<string, unknown>;
    const phase: TransportPhase = PHASES.has(record['phase'] as TransportPhase)
      ? (record['phase'] as TransportPhase)
      : 'unknown';
    const status = record['status'];
    if (typeof status === 'number' && Number.isInteger(status) && status >= 300 && status <= 599) {
      const retryAfter =
        typeof record['retryAfter'] === 'string' && record['retryAfter'].length <= 256
          ? record['retryAfter']
          : undefined;
      return { ...statusFailure(status, retryAfter, now), phase };
    }
    if (typeof record['category'] === 'string') return categoryFailure(record['category'], phase, true);
  }
  return categoryFailure('', 'unknown', false);
}

/** The message of a live main segment that went missing (404 or 410). */
export const LIVE_SEGMENT_MISSING =
  'A media segment for this live stream was unavailable. Retry or choose another channel.';

export const DECODE_FAILURE: PlaybackFailure = {
  code: 'decode',
  retryable: false,
  phase: 'decode',
  evidence: 'media',
  message: 'This device could not decode the stream. Try another stream for this channel.',
};

export const UNSUPPORTED_FORMAT: PlaybackFailure = {
  code: 'unsupported',
  retryable: false,
  message: 'This format is not supported by this player. Choose another stream for this channel.',
};

export const MPEG2_FAILURE: PlaybackFailure = {
  code: 'unsupported',
  retryable: false,
  phase: 'decode',
  evidence: 'media',
  nativeFormat: 'mpeg2',
  message:
    'This channel sends its picture as MPEG-2, which this player cannot show. It plays in Zorv on Android TVs and phones.',
};

// ---------------------------------------------------------------------------------------------
// Library details for the trace

const DETAILS: Record<string, string> = {
  Exception: 'network-exception',
  HttpStatusCodeInvalid: 'http-status',
  ConnectingTimeout: 'connect-timeout',
  UnrecoverableEarlyEof: 'early-eof',
  EarlyEof: 'early-eof',
  MediaMSEError: 'mse-error',
  bufferAppendError: 'mse-error',
  bufferAppendingError: 'mse-error',
  bufferAddCodecError: 'mse-error',
  FormatError: 'format-error',
  fragParsingError: 'format-error',
  levelParsingError: 'format-error',
  manifestParsingError: 'format-error',
  FormatUnsupported: 'unsupported-format',
  CodecUnsupported: 'unsupported-codec',
  bufferIncompatibleCodecsError: 'unsupported-codec',
  manifestIncompatibleCodecsError: 'unsupported-codec',
  manifestLoadError: 'manifest-error',
  manifestLoadTimeOut: 'manifest-timeout',
  levelLoadError: 'playlist-error',
  levelSwitchError: 'playlist-error',
  levelLoadTimeOut: 'playlist-timeout',
  fragLoadError: 'segment-error',
  fragLoadTimeOut: 'segment-timeout',
  bufferStalledError: 'buffer-stalled',
  bufferSeekOverHole: 'buffer-gap',
  bufferNudgeOnStall: 'buffer-nudge',
  bufferFullError: 'buffer-full',
  fragGap: 'segment-gap',
  levelEmptyError: 'playlist-empty',
  playlistUnchangedError: 'playlist-unchanged',
  bufferAppendNoProgress: 'mse-no-progress',
  remuxAllocError: 'allocation-error',
  internalException: 'internal-exception',
  attachMediaError: 'attach-error',
  mediaSourceRequiresReset: 'mse-reset',
  aborted: 'cancelled',
  audioTrackLoadError: 'audio-track-error',
  audioTrackLoadTimeOut: 'audio-track-timeout',
  subtitleTrackLoadError: 'subtitle-track-error',
  subtitleTrackLoadTimeOut: 'subtitle-track-timeout',
  fragDecryptError: 'decrypt-error',
  keyLoadError: 'key-error',
  keyLoadTimeOut: 'key-timeout',
  assetListLoadError: 'asset-error',
  assetListParsingError: 'asset-error',
  interstitialAssetItemError: 'asset-error',
  assetListLoadTimeout: 'asset-timeout',
};

const DECODE_DETAILS = new Set([
  'mse-error',
  'format-error',
  'mse-no-progress',
  'mse-reset',
  'attach-error',
  'allocation-error',
  'decrypt-error',
]);

export interface LibraryDetail {
  transport: 'hls' | 'mpegts' | 'html5';
  detail: string;
  code: string;
  httpStatus?: number;
  mediaErrorCode?: number;
}

/** What the trace records of a library detail name or an element error code. */
export function libraryDetail(
  transport: LibraryDetail['transport'],
  name: string | number,
  data?: { code?: unknown },
): LibraryDetail {
  const elementCode = typeof name === 'number' && name >= 1 && name <= 4 ? name : undefined;
  const detail = typeof name === 'string' ? (DETAILS[name] ?? 'unknown') : 'unknown';
  let code: string;
  if (detail === 'early-eof') code = 'upstream-eof';
  else if (detail.includes('timeout')) code = 'timeout';
  else if (detail.startsWith('unsupported') || elementCode === 4) code = 'unsupported';
  else if (DECODE_DETAILS.has(detail) || elementCode === 3) code = 'decode';
  else if (detail === 'cancelled' || elementCode === 1) code = 'cancelled';
  else if (detail === 'unknown' || detail === 'internal-exception' || detail.startsWith('buffer-')) code = 'unknown';
  else code = 'network';
  const result: LibraryDetail = { transport, detail, code };
  const status = data?.code;
  if (typeof status === 'number' && Number.isInteger(status) && status >= 300 && status <= 599) {
    result.httpStatus = status;
  }
  if (elementCode !== undefined) result.mediaErrorCode = elementCode;
  return result;
}

// ---------------------------------------------------------------------------------------------
// MPEG-2 detector

const PACKET = 188;

/** "mpeg2" when the first program map of a transport stream lists only MPEG-1/2 video. */
export function detectMpeg2(bytes: Uint8Array): 'mpeg2' | undefined {
  let start = -1;
  for (let i = 0; i + PACKET < bytes.length; i += 1) {
    if (bytes[i] === 0x47 && bytes[i + PACKET] === 0x47) {
      start = i;
      break;
    }
  }
  if (start < 0) return undefined;
  const pmtPids = new Set<number>();
  for (let packet = 0, at = start; packet < 2000 && at + PACKET <= bytes.length; packet += 1, at += PACKET) {
    if (bytes[at] !== 0x47) return undefined;
    const unitStart = (bytes[at + 1]! & 0x40) !== 0;
    if (!unitStart) continue;
    const pid = ((bytes[at + 1]! & 0x1f) << 8) | bytes[at + 2]!;
    if (pid !== 0 && !pmtPids.has(pid)) continue;
    const adaptation = (bytes[at + 3]! >> 4) & 0x3;
    if (adaptation === 2) continue;
    let offset = at + 4;
    if (adaptation === 3) offset += 1 + bytes[offset]!;
    if (offset >= at + PACKET) continue;
    offset += 1 + bytes[offset]!; // pointer field
    const end = at + PACKET;
    if (offset + 8 > end) continue;
    const tableId = bytes[offset]!;
    const sectionLength = ((bytes[offset + 1]! & 0x0f) << 8) | bytes[offset + 2]!;
    const sectionEnd = Math.min(end, offset + 3 + sectionLength - 4); // before the CRC
    if (pid === 0 && tableId === 0) {
      for (let entry = offset + 8; entry + 4 <= sectionEnd; entry += 4) {
        const program = (bytes[entry]! << 8) | bytes[entry + 1]!;
        if (program !== 0) pmtPids.add(((bytes[entry + 2]! & 0x1f) << 8) | bytes[entry + 3]!);
      }
    } else if (tableId === 2 && sectionLength >= 12) {
      const programInfo = ((bytes[offset + 10]! & 0x0f) << 8) | bytes[offset + 11]!;
      let mpeg2 = false;
      let modern = false;
      for (let entry = offset + 12 + programInfo; entry + 5 <= sectionEnd; ) {
        const type = bytes[entry]!;
        if (type === 1 || type === 2) mpeg2 = true;
        if (type === 27 || type === 36) modern = true;
        entry += 5 + (((bytes[entry + 3]! & 0x0f) << 8) | bytes[entry + 4]!);
      }
      return mpeg2 && !modern ? 'mpeg2' : undefined;
    }
  }
  return undefined;
}

// ---------------------------------------------------------------------------------------------
// Failure copy

export interface FailureCopy {
  title: string;
  explanation: string;
}

function copyFor(failure: PlaybackFailure): FailureCopy {
  const status = failure.httpStatus;
  if (failure.evidence === 'http' && (status === 429 || status === 503)) {
    return {
      title: 'The source is busy',
      explanation: 'The source is limiting requests or temporarily unavailable. Try again later or choose another channel.',
    };
  }
  switch (failure.code) {
    case 'access':
      return {
        title: 'The source refused access',
        explanation: 'The source refused this request. Check the source settings or choose another channel.',
      };
    case 'missing':
      return status === 404 || status === 410
        ? {
            title: 'The stream was not found',
            explanation: 'The source could not find the requested stream. Refresh saved sources or choose another channel.',
          }
        : {
            title: 'The stream became unavailable',
            explanation: 'The stream ended or became unavailable. Retry or choose another channel.',
          };
    case 'timeout': {
      const title = 'The stream took too long';
      if (failure.phase === 'buffering-progress') {
        return { title, explanation: 'Video stopped advancing within the allowed time. Retry or choose another channel.' };
      }
      if (failure.phase === 'startup-progress') {
        return {
          title,
          explanation:
            'The stream did not produce advancing video within the allowed time. Retry or choose another channel.',
        };
      }
      if (failure.phase === 'body') {
        return {
          title,
          explanation: 'The media download did not finish in time. Retry, check your connection, or choose another channel.',
        };
      }
      return {
        title,
        explanation: 'The source did not respond in time. Retry, check your connection, or choose another channel.',
      };
    }
    case 'dns':
      return {
        title: 'The source address could not be found',
        explanation: 'Check your connection and the saved source address, then retry or choose another channel.',
      };
    case 'tls':
      return {
        title: 'The secure connection failed',
        explanation:
          'The app could not establish a secure connection to the source. Check its address or contact its provider.',
      };
    case 'policy':
      return {
        title: 'The source request was blocked',
        explanation:
          'This request does not meet the app’s source or network rules. Review the source settings or choose another channel.',
      };
    case 'unsupported':
      if (status !== undefined && REDIRECTS.has(status)) {
        return {
          title: 'The redirected stream could not be opened',
          explanation:
            'The source redirected this request, but the app could not follow it. Check the saved source address or choose another channel.',
        };
      }
      if (failure.nativeFormat === 'mpeg2') {
        return {
          title: 'This channel’s picture is MPEG-2',
          explanation:
            'This player cannot show MPEG-2 video. The channel plays in Zorv on Android TVs and phones, or choose another stream for it.',
        };
      }
      return {
        title: 'The stream format could not be used',
        explanation:
          'This player could not use the stream’s format or playback data. Another stream may use a supported format.',
      };
    case 'decode':
      return {
        title: 'This device could not decode the video',
        explanation: 'The video could not be decoded on this device. Another stream may use a compatible format.',
      };
    case 'network':
      return {
        title: 'The stream connection failed',
        explanation: 'The connection to the source failed. Check your connection, retry, or choose another channel.',
      };
    default:
      return {
        title: 'Playback could not start',
        explanation:
          'The app could not confirm why this stream failed. Retry, check your connection, or choose another channel.',
      };
  }
}

/** Title and explanation for the view; on-demand titles say "video" for channel and stream. */
export function failureCopy(failure: PlaybackFailure, onDemand: boolean): FailureCopy {
  const copy = copyFor(failure);
  if (!onDemand) return copy;
  return { title: copy.title, explanation: copy.explanation.replace(/\b(channel|stream)\b/g, 'video') };
}

/** Controller texts name a "channel"; on-demand playback names a "video". */
export function noun(onDemand: boolean): 'channel' | 'video' {
  return onDemand ? 'video' : 'channel';
}
