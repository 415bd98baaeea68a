import { describe, expect, it } from 'vitest';
import {
  detectMpeg2,
  failureCopy,
  libraryDetail,
  nativeFailure,
  retryAfterMs,
  statusFailure,
} from './failure';

const NOW = Date.UTC(2026, 0, 1, 12, 0, 0);

describe('Retry-After', () => {
  it.each([
    ['120', 120_000],
    [' \t30\t ', 30_000],
    ['Sun, 06 Nov 1994 08:49:37 GMT', 0],
    ['Thu, 01 Jan 2026 12:00:10 GMT', 10_000],
    ['Thursday, 01-Jan-26 12:00:05 GMT', 5_000],
    ['Thu Jan  1 12:00:20 2026', 20_000],
    ['Fri, 01 Jan 2026 12:00:10 GMT', undefined], // wrong weekday
    ['Sat, 31 Feb 2026 12:00:10 GMT', undefined], // no such day
    ['soon', undefined],
    ['1\u00072', undefined],
    ['9'.repeat(129), undefined],
  ])('%j gives %j', (text, expected) => {
    expect(retryAfterMs(text, NOW)).toBe(expected);
  });
});

describe('status failures', () => {
  it.each([
    [302, 'unsupported', false, 'redirect the app could not follow'],
    [399, 'unsupported', false, 'unsupported response'],
    [403, 'access', false, 'Access to this stream was refused'],
    [410, 'missing', false, 'could not find this stream'],
    [503, 'network', true, 'The source is busy'],
    [500, 'network', true, 'could not be reached'],
    [418, 'network', false, 'could not be reached'],
    [0, 'unknown', true, 'could not be reached'],
  ])('%i is %s', (status, code, retryable, text) => {
    const failure = statusFailure(status, undefined, NOW);
    expect(failure.code).toBe(code);
    expect(failure.retryable).toBe(retryable);
    expect(failure.message).toContain(text);
    expect(failure.evidence).toBe(status === 0 ? 'opaque' : 'http');
    expect(failure.httpStatus).toBe(status === 0 ? undefined : status);
  });

  it('keeps the wait of a busy source and none of a refusal', () => {
    expect(statusFailure(503, '10', NOW).retryAfterMs).toBe(10_000);
    expect(statusFailure(403, '10', NOW).retryAfterMs).toBeUndefined();
  });
});

describe('native failures', () => {
  it.each([
    ['tls-failure', 'tls', false, 'secure connection problem'],
    ['dns-failure', 'dns', true, 'could not be found'],
    ['connectivity-failure', 'network', true, 'could not be connected'],
    ['network-failure', 'network', true, 'stream connection failed'],
    ['timeout', 'timeout', true, 'did not respond in time'],
    ['{"category":"timeout","phase":"body"}', 'timeout', true, 'media download did not finish'],
    ['{"category":"timeout","phase":"headers"}', 'timeout', true, 'response did not arrive'],
    ['url-policy-refused', 'policy', false, 'network policy'],
    ['source-policy-refused', 'unknown', true, 'could not be reached'],
    ['{"category":"source-policy-refused"}', 'policy', false, 'network policy'],
    ['media-too-large', 'unsupported', false, 'oversized'],
    ['{"status":404}', 'missing', false, 'could not find'],
    ['{broken', 'unknown', true, 'could not be reached'],
    ['something-new', 'unknown', true, 'could not be reached'],
  ])('%s is %s', (error, code, retryable, text) => {
    const failure = nativeFailure(error, NOW);
    expect(failure.code).toBe(code);
    expect(failure.retryable).toBe(retryable);
    expect(failure.message).toContain(text);
  });

  it('reads a timeout abort and never throws on odd values', () => {
    expect(nativeFailure(new DOMException('late', 'TimeoutError')).code).toBe('timeout');
    for (const odd of [null, undefined, 5, [], { status: 'x' }, Symbol('x')]) {
      expect(nativeFailure(odd).code).toBe('unknown');
    }
  });
});

describe('library details', () => {
  it.each([
    ['fragLoadError', 'segment-error', 'network'],
    ['fragLoadTimeOut', 'segment-timeout', 'timeout'],
    ['UnrecoverableEarlyEof', 'early-eof', 'upstream-eof'],
    ['bufferAppendError', 'mse-error', 'decode'],
    ['manifestIncompatibleCodecsError', 'unsupported-codec', 'unsupported'],
    ['bufferStalledError', 'buffer-stalled', 'unknown'],
    ['aborted', 'cancelled', 'cancelled'],
    ['somethingElse', 'unknown', 'unknown'],
  ])('%s → %s / %s', (name, detail, code) => {
    expect(libraryDetail('hls', name)).toMatchObject({ detail, code });
  });

  it('reads element errors and statuses', () => {
    expect(libraryDetail('html5', 3)).toMatchObject({ code: 'decode', mediaErrorCode: 3 });
    expect(libraryDetail('html5', 4)).toMatchObject({ code: 'unsupported', mediaErrorCode: 4 });
    expect(libraryDetail('hls', 'fragLoadError', { code: 404 }).httpStatus).toBe(404);
    expect(libraryDetail('hls', 'fragLoadError', { code: 200 }).httpStatus).toBeUndefined();
  });
});

/** A transport stream of a PAT and a PMT listing the given stream types. */
function transportStream(streamTypes: number[], junk = 0): Uint8Array {
  const packet = (pid: number, section: number[]): number[] => {
    const bytes = [0x47, 0x40 | (pid >> 8), pid & 0xff, 0x10, 0x00, ...section];
    while (bytes.length < 188) bytes.push(0xff);
    return bytes;
  };
  const pat = [0x00, 0xb0, 13, 0x00, 0x01, 0xc1, 0x00, 0x00, 0x00, 0x01, 0xe1, 0x00, 0, 0, 0, 0];
  const entries = streamTypes.flatMap((type, i) => [type, 0xe1, 0x01 + i, 0xf0, 0x00]);
  const pmtLength = 9 + entries.length + 4;
  const pmt = [0x02, 0xb0, pmtLength, 0x00, 0x01, 0xc1, 0x00, 0x00, 0xe1, 0x01, 0xf0, 0x00, ...entries, 0, 0, 0, 0];
  return new Uint8Array([...new Array<number>(junk).fill(0), ...packet(0, pat), ...packet(0x100, pmt), ...packet(0x1fff, [])]);
}

describe('MPEG-2 detector', () => {
  it.each([
    [[2, 15], 'mpeg2'],
    [[1], 'mpeg2'],
    [[2, 27], undefined],
    [[27, 15], undefined],
    [[36], undefined],
  ])('stream types %j give %j', (types, expected) => {
    expect(detectMpeg2(transportStream(types))).toBe(expected);
    expect(detectMpeg2(transportStream(types, 7))).toBe(expected);
  });

  it('finds nothing in bytes that are not a transport stream', () => {
    expect(detectMpeg2(new TextEncoder().encode('#EXTM3U\n'))).toBeUndefined();
    expect(detectMpeg2(new Uint8Array(1000))).toBeUndefined();
  });
});

describe('failure copy', () => {
  it.each([
    [statusFailure(503, undefined, NOW), 'The source is busy'],
    [statusFailure(404, undefined, NOW), 'The stream was not found'],
    [{ code: 'missing', retryable: false, message: 'gone' } as const, 'The stream became unavailable'],
    [nativeFailure('dns-failure'), 'The source address could not be found'],
    [nativeFailure('{"category":"timeout","phase":"body"}'), 'The stream took too long'],
    [statusFailure(301, undefined, NOW), 'The redirected stream could not be opened'],
    [statusFailure(0, undefined, NOW), 'Playback could not start'],
  ])('%j has the title %s', (failure, title) => {
    expect(failureCopy(failure, false).title).toBe(title);
  });

  it('says "video" for on-demand titles', () => {
    expect(failureCopy(nativeFailure('network-failure'), true).explanation).toBe(
      'The connection to the source failed. Check your connection, retry, or choose another video.',
    );
  });
});
